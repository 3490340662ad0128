// The presence sensor of the illumination controller.
#pragma once

#include <cstdint>

#include "sensors/PresenceSensorBase.h"

namespace ci {

class CCamSensor final : public PresenceSensorBase {
public:
    std::uint16_t deviceId() const { return m_deviceId; }

private:
    std::uint16_t m_deviceId = 0x422;
};

}  // namespace ci
