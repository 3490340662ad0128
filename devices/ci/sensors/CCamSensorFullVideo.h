// The presence sensor that watches the video for a document.
#pragma once

#include <cstdint>
#include <memory>

#include "sensors/PresenceSensorBase.h"

namespace ci {

class CCamSensorFullVideo final : public PresenceSensorBase {
public:
    CCamSensorFullVideo() : m_block(new std::uint8_t[8]()) {}

    // Twelve 32-bit fields; 1-2 hold the float 0.5 and 9-10 the float 1.0 at construction.
    const float* bounds() const { return m_bounds; }

private:
    float m_bounds[12] = {0.0f, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f};
    std::int32_t m_period = 300;
    std::uint8_t m_flags[2] = {1, 1};
    std::unique_ptr<std::uint8_t[]> m_block;
};

}  // namespace ci
