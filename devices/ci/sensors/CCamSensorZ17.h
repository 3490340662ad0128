// The presence sensor of device type 2 without the video sensor.
#pragma once

#include <cstdint>
#include <vector>

#include "sensors/PresenceSensorBase.h"

namespace ci {

class CCamSensorZ17 final : public PresenceSensorBase {
public:
    CCamSensorZ17() : m_buffer(16384, 0) {}

private:
    std::vector<std::uint8_t> m_buffer;
};

}  // namespace ci
