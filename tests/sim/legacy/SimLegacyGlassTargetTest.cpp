// The older type 12 readers' strip frames: the glass target where the test put it, under the
// lamps that shine, and covered by a document.
#include <gtest/gtest.h>
#include <legacy/SimLegacyGlassTarget.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "scene/TargetPatterns.h"

namespace {

using sim::camreader::SimFrameRequest;
using sim::camreader::SimLitGroups;
using sim::legacy::SimLegacyGlassTarget;

// Renders frames with the glass target placed at a fixed spot, cuts out the window at that spot,
// and judges it by its pixel levels and by an exact match with the drawn target. The cases vary
// the infrared and white lamps and whether a document covers the glass. A last test sends a frame
// of another size and expects the fallback renderer to fill it.
constexpr int kX = 517;
constexpr int kY = 233;

// The exact width and height are what make the request a strip frame; other sizes go to the other
// renderer.
SimFrameRequest stripRequest(SimLitGroups lit) {
    SimFrameRequest request;
    request.width = SimLegacyGlassTarget::kWidth;
    request.height = SimLegacyGlassTarget::kHeight;
    request.lit = lit;
    return request;
}

// The 256 x 128 window of a strip frame at the target's place.
std::vector<std::uint8_t> windowOf(const std::vector<std::uint8_t>& frame) {
    std::vector<std::uint8_t> window;
    for (int r = 0; r < 128; ++r) {
        // Row r of the window starts (kY + r) full frame rows down and kX pixels in.
        const auto row = frame.begin() + (kY + r) * SimLegacyGlassTarget::kWidth + kX;
        window.insert(window.end(), row, row + 256);
    }
    return window;
}

struct LightCase {
    const char* name;
    bool infrared;
    bool white;
    bool document;
    int windowMin;  // levels the window's pixels lie between
    int windowMax;
    bool showsTemplate;
};

class SimLegacyGlassTargetTest : public ::testing::TestWithParam<LightCase> {};

TEST_P(SimLegacyGlassTargetTest, WindowFollowsLampsAndDocument) {
    const LightCase& c = GetParam();
    SimLegacyGlassTarget target;
    target.placeTarget(kX, kY);
    target.setDocument(c.document);
    SimLitGroups lit;
    lit.infrared = c.infrared;
    lit.white = c.white;
    std::vector<std::uint8_t> frame(SimLegacyGlassTarget::kWidth * SimLegacyGlassTarget::kHeight);
    target.render(stripRequest(lit), frame.data());
    const auto window = windowOf(frame);
    EXPECT_GE(*std::min_element(window.begin(), window.end()), c.windowMin);
    EXPECT_LE(*std::max_element(window.begin(), window.end()), c.windowMax);
    const auto glass = sim::scene::DrawTarget(sim::scene::TargetPattern::GlassTargetOld);
    // Compares all 32768 pixels, so the template must appear unscaled and at exactly this place.
    EXPECT_EQ(window == glass, c.showsTemplate);
}

// Only infrared brings out the template; adding white doesn't disturb it, and white alone gives
// dimmer levels without it. A document hides the target and leaves one even level, 170 under
// infrared and 8 in the dark.
INSTANTIATE_TEST_SUITE_P(
    Lamps, SimLegacyGlassTargetTest,
    ::testing::Values(LightCase{"Infrared", true, false, false, 80, 255, true},
                      LightCase{"InfraredAndWhite", true, true, false, 80, 255, true},
                      LightCase{"WhiteOnly", false, true, false, 40, 110, false},
                      LightCase{"Dark", false, false, false, 0, 9, false},
                      LightCase{"Covered", true, false, true, 170, 170, false},
                      LightCase{"CoveredInTheDark", false, false, true, 8, 8, false}),
    [](const ::testing::TestParamInfo<LightCase>& info) { return info.param.name; });

// Frames of another size are not strip frames: the renderer given draws them.
TEST(SimLegacyGlassTargetOthers, OtherSizesGoToTheOtherRenderer) {
    SimLegacyGlassTarget target(std::make_shared<sim::camreader::SimFlatRenderer>(77.0f));
    SimFrameRequest request;
    request.width = 64;
    request.height = 32;
    request.viewWidth = 64;
    request.viewHeight = 32;
    request.lit.white = true;
    // Starts at 0, so a count of 2048 pixels at 77 means the fallback drew them all.
    std::vector<std::uint8_t> frame(64 * 32, 0);
    target.render(request, frame.data());
    EXPECT_EQ(std::count(frame.begin(), frame.end(), 77), 64 * 32);
}

}  // namespace
