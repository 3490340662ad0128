// The presence sensor of device type 12, which keeps one frame.
#pragma once

#include <cstdint>
#include <vector>

#include "sensors/PresenceSensorBase.h"

namespace ci {

class CCamSensorZ14 final : public PresenceSensorBase {
public:
    CCamSensorZ14() : m_frame(768000) {}

private:
    std::vector<std::uint8_t> m_frame;
};

}  // namespace ci
