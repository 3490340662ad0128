// The stripe test of the older window sensors: the camera readers' bar judgement with the
// port-lamp sensor's own distances and weak-contrast count.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "ri/SensorBrightness.h"

namespace ritest {
namespace {

// Columns of one value, left to right; the last block fills the window.
using Blocks = std::vector<std::pair<std::uint8_t, int>>;

std::vector<std::uint8_t> columnWindow(const ci::StripProfileRules& rules, const Blocks& blocks) {
    std::vector<std::uint8_t> row;
    for (const auto& [value, width] : blocks)
        row.insert(row.end(), static_cast<std::size_t>(width), value);
    row.resize(static_cast<std::size_t>(rules.windowWidth), blocks.back().first);
    std::vector<std::uint8_t> window;
    for (int y = 0; y < rules.windowHeight; ++y)
        window.insert(window.end(), row.begin(), row.end());
    return window;
}

// Bright bars 250 and dark gaps 20, each block 3 columns per strip of distance.
Blocks spaced(int d1, int d2, int d3, int d4) {
    return {{250, 3 * d1}, {20, 3 * d2}, {250, 3 * d3}, {20, 3 * d4}, {250, 0}};
}

struct StripeCase {
    const char* name;
    const ci::StripProfileRules* rules;
    Blocks blocks;
    bool hidden;
};

class StripeTest : public ::testing::TestWithParam<StripeCase> {};

TEST_P(StripeTest, Judges) {
    const StripeCase& c = GetParam();
    const auto window = columnWindow(*c.rules, c.blocks);
    EXPECT_EQ(ci::TargetHidden(window.data(), c.rules->windowWidth, *c.rules), c.hidden);
}

// A dark lead keeps the window's mean low, so bars of 110 over gaps of 80 (a weak contrast)
// still lie above it.
const Blocks kOneWeak{{0, 60}, {250, 24}, {80, 24}, {250, 24}, {80, 24}, {110, 0}};
const Blocks kTwoWeak{{0, 60}, {110, 24}, {80, 24}, {250, 24}, {80, 24}, {110, 0}};

INSTANTIATE_TEST_SUITE_P(
    Windows, StripeTest,
    ::testing::Values(
        StripeCase{"Z11Bars", &ri::kZ11Rules, spaced(8, 8, 8, 8), false},
        StripeCase{"Z11OneWeakContrast", &ri::kZ11Rules, kOneWeak, false},
        StripeCase{"Z11TwoWeakContrasts", &ri::kZ11Rules, kTwoWeak, true},
        StripeCase{"Z11TwoDistancesOf21And22", &ri::kZ11Rules, spaced(21, 8, 22, 8), true},
        StripeCase{"Z11TwoDistancesOf23", &ri::kZ11Rules, spaced(8, 23, 8, 23), true},
        StripeCase{"Z11TwentyCountsNothing", &ri::kZ11Rules, spaced(20, 8, 21, 8), false},
        StripeCase{"Z11OneDistanceOf22CountsOnce", &ri::kZ11Rules, spaced(22, 8, 8, 8), false},
        StripeCase{"Z11OneDistanceOf23CountsOnce", &ri::kZ11Rules, spaced(8, 8, 23, 8), false},
        StripeCase{"Z11OneDistanceOf24", &ri::kZ11Rules, spaced(24, 8, 8, 8), true},
        StripeCase{"Z17OneWeakContrast", &ci::kBarTargetRules, kOneWeak, true},
        StripeCase{"Z17TwentyCounts", &ci::kBarTargetRules, spaced(20, 8, 21, 8), true},
        StripeCase{"Z16Bars", &ri::kZ16Rules, spaced(8, 8, 8, 8), false},
        StripeCase{"Z16Flat", &ri::kZ16Rules, Blocks{{70, 0}}, true}),
    [](const ::testing::TestParamInfo<StripeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace ritest
