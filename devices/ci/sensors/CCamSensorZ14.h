// The presence sensor of device type 12, which keeps one frame.
#pragma once

#include <cstdint>
#include <vector>

#include "sensors/PresenceSensorBase.h"

namespace ci {

class CCamSensorZ14 final : public PresenceSensorBase {
public:
    CCamSensorZ14() : m_frame(768000) {}

    // True when the 256 x 128 window at (x, y) of a 1536 x 500 frame does not show the glass
    // target, that is a document covers it. A window that would leave the frame is not read and
    // counts as covered.
    static bool AnalyseTarget(const std::uint8_t* frame, int x, int y);

private:
    std::vector<std::uint8_t> m_frame;
};

}  // namespace ci
