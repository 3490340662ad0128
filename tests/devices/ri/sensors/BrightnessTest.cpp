// The gain correction of the older target sensors, from the peaks of the bright runs and from
// whole windows.
#include <gtest/gtest.h>

#include <vector>

#include "LoggedDeviceTest.h"
#include "ri/SensorBrightness.h"

namespace ritest {
namespace {

// Checks the signed gain correction at two levels: from run peaks written out by hand, and from
// synthetic windows that must first be scanned into such peaks. Both suites are table-driven and
// share the bands in ri, so a changed band limit shows up in both. A positive result asks for more
// brightness, a negative one for less, and 0 leaves the gain alone. The window suite also checks
// the logged peaks.
struct PeaksCase {
    const char* name;
    const ri::BrightnessBand* band;
    ri::BrightnessRuns runs;
    int expected;
};

class BrightnessPeaksTest : public ::testing::TestWithParam<PeaksCase> {};

TEST_P(BrightnessPeaksTest, GivesTheFirstPeakOutsideTheBand) {
    EXPECT_EQ(ri::BrightnessDelta(GetParam().runs, *GetParam().band), GetParam().expected);
}

// Troughs for the cases that turn on the peaks alone; Z16NoTroughs swaps in 255 to test the
// troughs themselves.
constexpr std::array<double, 2> kDark{{10.0, 10.0}};

// The delta is the nearer band edge minus the first peak outside the band, cut toward zero. For
// Z17 (40 to 110), 115.7 gives 110 - 115.7 = -5.7, so -5. A peak of 39.5 gives 0.5, so 0, and the
// 20s after it are not consulted. Without runs the peaks count as 0: Z17 and Z11 answer 40, while
// Z16 answers 0.
INSTANTIATE_TEST_SUITE_P(
    Peaks, BrightnessPeaksTest,
    ::testing::Values(
        PeaksCase{"Z17JustBelowTruncates", &ri::kZ17Band, {{{39.5, 20, 20}}, kDark}, 0},
        PeaksCase{"Z17FirstLow", &ri::kZ17Band, {{{20, 60, 60}}, kDark}, 20},
        PeaksCase{"Z17SecondHigh", &ri::kZ17Band, {{{60, 115.7, 60}}, kDark}, -5},
        PeaksCase{"Z17Within", &ri::kZ17Band, {{{40, 110, 75}}, kDark}, 0},
        PeaksCase{"Z17NoRuns", &ri::kZ17Band, {}, 40},
        PeaksCase{"Z16JustBelowTruncates", &ri::kZ16Band, {{{79.5, 90, 90}}, kDark}, 0},
        PeaksCase{"Z16FirstLow", &ri::kZ16Band, {{{60, 90, 90}}, kDark}, 20},
        PeaksCase{"Z16ThirdHigh", &ri::kZ16Band, {{{90, 90, 111.9}}, kDark}, -1},
        PeaksCase{"Z16NoPeaks", &ri::kZ16Band, {{{0, 0, 0}}, kDark}, 0},
        PeaksCase{"Z16NoTroughs", &ri::kZ16Band, {{{20, 20, 20}}, {{255, 255}}}, 0},
        PeaksCase{"Z11FirstLow", &ri::kZ11Band, {{{30, 60, 60}}, kDark}, 10},
        PeaksCase{"Z11NoRuns", &ri::kZ11Band, {}, 40}),
    [](const ::testing::TestParamInfo<PeaksCase>& info) { return info.param.name; });

// A window with a dark ground and three bright bars, each 9 strips (27 columns) wide, their
// left edges at the given columns.
std::vector<std::uint8_t> barWindow(const ci::StripProfileRules& rules, std::uint8_t ground,
                                    std::uint8_t bar, std::array<int, 3> left) {
    // Rows are packed without padding, so the stride equals windowWidth. Each left edge plus 27
    // must stay within that width, or a bar spills into the next row and, on the last row, past
    // the buffer.
    std::vector<std::uint8_t> w(static_cast<std::size_t>(rules.windowWidth * rules.windowHeight),
                                ground);
    for (int y = 0; y < rules.windowHeight; ++y)
        for (int x0 : left)
            for (int x = x0; x < x0 + 27; ++x)
                w[static_cast<std::size_t>(y * rules.windowWidth + x)] = bar;
    return w;
}

struct WindowCase {
    const char* name;
    const ci::StripProfileRules* rules;
    const ri::BrightnessBand* band;
    std::uint8_t ground;
    std::uint8_t bar;  // equal to ground: a flat window
    int expected;
    const char* logged;  // null: no line
};

// Takes WithParamInterface, not TestWithParam, because the logging base already brings in the
// gtest Test class.
class BrightnessWindowTest : public devicetest::LoggedDeviceTest,
                             public ::testing::WithParamInterface<WindowCase> {};

TEST_P(BrightnessWindowTest, ScansTheStripsAndLogsThePeaks) {
    const WindowCase& c = GetParam();
    const auto window = barWindow(*c.rules, c.ground, c.bar, {{60, 120, 180}});
    EXPECT_EQ(ri::GetBrightnessDelta(window.data(), c.rules->windowWidth, *c.rules, *c.band),
              c.expected);
    const auto lines = logLines();
    if (c.logged != nullptr) {
        EXPECT_TRUE(contains(lines, c.logged));
    } else {
        // Any line mentioning fmax fails the case, whatever its numbers.
        EXPECT_FALSE(contains(lines, "fmax"));
    }
}

// Z17Flat sits at 70, inside the band, yet expects 40: a flat window has no bright run, so its
// peaks are 0.
INSTANTIATE_TEST_SUITE_P(
    Windows, BrightnessWindowTest,
    ::testing::Values(WindowCase{"Z17Flat", &ci::kBarTargetRules, &ri::kZ17Band, 70, 70, 40,
                                 "CSensorZ17::Calibrate:   fmax = {  0.00,   0.00,   0.00}"},
                      WindowCase{"Z17BarsInBand", &ci::kBarTargetRules, &ri::kZ17Band, 20, 100, 0,
                                 "CSensorZ17::Calibrate:   fmax = {100.00, 100.00, 100.00}"},
                      WindowCase{"Z17BarsTooBright", &ci::kBarTargetRules, &ri::kZ17Band, 20, 130,
                                 -20, "CSensorZ17::Calibrate:   fmax = {130.00, 130.00, 130.00}"},
                      WindowCase{"Z16Flat", &ri::kZ16Rules, &ri::kZ16Band, 70, 70, 0, nullptr},
                      WindowCase{"Z16BarsTooDark", &ri::kZ16Rules, &ri::kZ16Band, 20, 60, 20,
                                 "CSensorZ16::Calibrate:   fmax = { 60.00,  60.00,  60.00}"},
                      WindowCase{"Z11BarsTooDark", &ri::kZ11Rules, &ri::kZ11Band, 5, 30, 10,
                                 "CSensorZ11::Calibrate:   fmax = { 30.00,  30.00,  30.00}"}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return info.param.name; });

}  // namespace
}  // namespace ritest
