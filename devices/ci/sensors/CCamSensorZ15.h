// The presence sensor of the two-camera reader (device type 30).
#pragma once

#include <cstdint>

#include "sensors/PresenceSensorBase.h"

namespace ci {

class CCamSensorZ15 final : public PresenceSensorBase {
private:
    std::uint8_t m_flag = 1;
};

}  // namespace ci
