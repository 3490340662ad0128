#include "sensors/CCamSensorZ14.h"

#include <string>

#include "logging/Log.h"
#include "sensors/TargetAnalysis.h"

namespace ci {

namespace {

constexpr int kFrameWidth = 1536;
constexpr int kFrameHeight = 500;

}  // namespace

bool CCamSensorZ14::AnalyseTarget(const std::uint8_t* frame, int x, int y) {
    const StripProfileRules& rules = kGlassTargetRules;
    if (x < 0 || y < 0 || x > kFrameWidth - rules.windowWidth ||
        y > kFrameHeight - rules.windowHeight) {
        common::log::print(
            "", 3, "CI",
            std::string(
                "CCamSensorZ14::AnalyseTarget: ERROR - window at (%d, %d) outside the frame"),
            x, y);
        return true;
    }
    const std::uint8_t* window =
        frame + static_cast<std::size_t>(y) * kFrameWidth + static_cast<std::size_t>(x);
    return TargetHidden(window, kFrameWidth, rules);
}

}  // namespace ci
