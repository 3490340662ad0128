// The MIPI sensors' calibration arithmetic: the frame analysis, one brightness step and one
// colour step, on the drivers' own calibration objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "LoggedDeviceTest.h"
#include "chips/CCamAR1335.h"
#include "chips/CCamAR1820HS.h"
#include "chips/MipiCalibration.h"

namespace citest {
namespace {

using ci::MipiCalibration;
using ci::MipiColourGains;
using ci::MipiFrameStats;

// Checks the arithmetic that turns a raw frame into statistics and the statistics into a new
// exposure or new colour gains. The step tests do not use the output of Analyse: they pass
// hand-picked means straight to CalibrateBrightness and CalibrateWB. Each step case runs on the
// calibration objects of both drivers held here, so one row of numbers must suit both, apart from
// a lower exposure limit on ar1335_. The brightness step carries an exposure and an error from one
// call to the next in memory(), so the test seeds that before every call.
class MipiCalibrationArithmetic : public devicetest::LoggedDeviceTest {
protected:
    ci::CCamAR1335 ar1335_;
    ci::CCamAR1820HS ar1820hs_;
};

// ---- Frame analysis ----

struct Pixel {
    int row, col, value;
};

// The frame is built in layers: background, then the filled square, then single pixels, so a pixel
// overrides the fill. Nothing checks bounds; coordinates and fillTo must stay inside width and
// height.
struct AnalyseCase {
    const char* name;
    int width, height;
    int background;
    std::vector<Pixel> pixels;
    int fillValue;         // the value of the square [fillFrom, fillTo) of rows and columns
    int fillFrom, fillTo;  // an empty range: none
    double margin;
    MipiFrameStats expected;
};

// Takes the fields in a fixed order so that an expected result fits on one line of the table; red
// and green-red come before blue and green-blue.
MipiFrameStats stats(double up, int avr, int avrUv, int red, int greenRed, int blue,
                     int greenBlue) {
    MipiFrameStats s;
    s.up = up;
    s.avr = avr;
    s.avrUv = avrUv;
    s.red = red;
    s.greenRed = greenRed;
    s.blue = blue;
    s.greenBlue = greenBlue;
    return s;
}

class AnalyseTest : public ::testing::TestWithParam<AnalyseCase> {};

TEST_P(AnalyseTest, GivesTheStatistics) {
    const AnalyseCase& c = GetParam();
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(c.width) * c.height,
                                    static_cast<std::uint8_t>(c.background));
    for (int r = c.fillFrom; r < c.fillTo; ++r) {
        for (int col = c.fillFrom; col < c.fillTo; ++col)
            frame[static_cast<std::size_t>(r) * c.width + col] =
                static_cast<std::uint8_t>(c.fillValue);
    }
    for (const Pixel& p : c.pixels)
        frame[static_cast<std::size_t>(p.row) * c.width + p.col] =
            static_cast<std::uint8_t>(p.value);
    MipiFrameStats s;
    // Fatal on purpose: after a refusal the statistics below would say nothing about the frame.
    ASSERT_TRUE(MipiCalibration::Analyse(frame.data(), static_cast<unsigned>(frame.size()), c.width,
                                         c.height, c.margin, &s));
    const MipiFrameStats& e = c.expected;
    // The share is a quotient such as 25/75, so it is compared with a slack; the means are whole
    // numbers and must match exactly.
    EXPECT_NEAR(s.up, e.up, 1e-9);
    EXPECT_EQ(s.avr, e.avr);
    EXPECT_EQ(s.avrUv, e.avrUv);
    EXPECT_EQ(s.red, e.red);
    EXPECT_EQ(s.greenRed, e.greenRed);
    EXPECT_EQ(s.blue, e.blue);
    EXPECT_EQ(s.greenBlue, e.greenBlue);
}

// Ten of 100 pixels at 250 are exactly a tenth of the frame, and the expected highlight share is
// still 0. Blue and green-blue get five pixels each: 1250 / (5 + 1) gives 208, and 208 + 208 over
// four channels gives 104.
std::vector<Pixel> tenPercentBright() {
    // Row 3 is a blue row: blue at the even, green-blue at the odd columns.
    std::vector<Pixel> p;
    for (int col = 0; col < 10; ++col)
        p.push_back({3, col, 250});
    return p;
}

// Rows 0 to 4 hold 100, rows 5 and 6 and half of row 7 hold 250. Red has 15 x 100 + 5 x 250 = 2750
// over 20 + 1, so 130; blue has 10 x 100 + 8 x 250 = 3000 over 18 + 1, so 157.
std::vector<Pixel> quarterHighlights() {
    // 50 pixels of 100, then 25 of 250, in a 10 x 10 frame of 0: three quarters lit.
    std::vector<Pixel> p;
    for (int i = 0; i < 75; ++i)
        p.push_back({i / 10, i % 10, i < 50 ? 100 : 250});
    return p;
}

// The expected channel means fit a sum over the counted pixels divided by their count plus one,
// cut to a whole number, which also keeps an empty channel at 0: one red pixel of 200 gives 200 /
// 2 = 100. avr is the mean of the four channels, here 25, while avrUv is the plain mean of the
// window, 200 / 16 = 12. In the margin pair the 16 x 16 square of 100 gives 6400 / 65 = 98 per
// channel either way, but avrUv falls from 100 to 25600 / 400 = 64 once the dark border counts.
INSTANTIATE_TEST_SUITE_P(
    Frames, AnalyseTest,
    ::testing::Values(
        AnalyseCase{"AllDark", 8, 8, 50, {}, 0, 0, 0, 0, stats(0, 0, 50, 0, 0, 0, 0)},
        AnalyseCase{"LitTenPercentHasNoShare", 10, 10, 0, tenPercentBright(), 0, 0, 0, 0,
                    stats(0, 104, 25, 0, 0, 208, 208)},
        AnalyseCase{
            "OneRedPixelOf200", 4, 4, 0, {{0, 1, 200}}, 0, 0, 0, 0, stats(0, 25, 12, 100, 0, 0, 0)},
        AnalyseCase{
            "PixelsAt70AreLitButNotCounted", 4, 4, 70, {}, 0, 0, 0, 0, stats(0, 0, 70, 0, 0, 0, 0)},
        AnalyseCase{"HighlightShareOfTheLit", 10, 10, 0, quarterHighlights(), 0, 0, 0, 0,
                    stats(25.0 / 75.0, 142, 112, 130, 130, 157, 152)},
        AnalyseCase{"WindowLeavesTheMargin",
                    20,
                    20,
                    0,
                    {},
                    100,
                    2,
                    18,
                    0.1,
                    stats(0, 98, 100, 98, 98, 98, 98)},
        AnalyseCase{"WholeFrameWithoutMargin",
                    20,
                    20,
                    0,
                    {},
                    100,
                    2,
                    18,
                    0.0,
                    stats(0, 98, 64, 98, 98, 98, 98)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AnalyseInput, RefusesAFrameLargerThanTheBuffer) {
    std::vector<std::uint8_t> frame(15, 0);
    MipiFrameStats s;
    EXPECT_FALSE(MipiCalibration::Analyse(frame.data(), 15, 4, 4, 0, &s));
    // 3 x 4 needs only 12 of the 15 bytes, so this refusal comes from the frame's shape, not from
    // its size.
    EXPECT_FALSE(MipiCalibration::Analyse(frame.data(), 15, 3, 4, 0, &s));
}

// ---- Brightness step ----

struct BrightnessCase {
    const char* name;
    std::uint16_t previousExposure;
    int previousError;
    std::uint16_t exposure;
    int target, measured;
    double up, tolerance, upTarget;
    std::uint16_t expectedExposure;
    // The step's return value: the remaining error, or 0 to end. An ending does not imply the OK
    // line, since an error that comes out as 0 ends the steps too; hence the separate okLogged.
    int result;
    bool okLogged;
    std::uint16_t expectedPreviousExposure;
    int expectedPreviousError;
};

// Uses WithParamInterface because TestWithParam would bring in a second ::testing::Test base
// beside the fixture's own.
class BrightnessStepTest : public MipiCalibrationArithmetic,
                           public ::testing::WithParamInterface<BrightnessCase> {};

// The co-processor sensor's driver waits 3 s for a frame whose period is the exposure and 1 ms:
// two such periods end within it up to 1499 ms. The other sensor, before any mode, has only
// the field to bound it.
constexpr std::uint16_t kAr1335LongestExposure = 14990;

TEST_P(BrightnessStepTest, MovesTheExposure) {
    const BrightnessCase& c = GetParam();
    for (MipiCalibration* cal : {&ar1335_.calibration(), &ar1820hs_.calibration()}) {
        // Replaces whatever an earlier step left, so each case starts from its own history; 0, 0
        // stands for a first step.
        cal->memory() = {c.previousExposure, c.previousError};
        std::uint16_t exposure = c.exposure;
        EXPECT_EQ(cal->CalibrateBrightness(c.target, c.measured, c.up, &exposure, c.tolerance,
                                           c.upTarget),
                  c.result);
        // Only ClampsAtTheCeiling reaches this limit: 65535 is expected of one sensor and 14990 of
        // the other.
        EXPECT_EQ(exposure, cal == &ar1335_.calibration()
                                ? std::min(c.expectedExposure, kAr1335LongestExposure)
                                : c.expectedExposure);
        // An accepted frame leaves the memory as seeded; otherwise it takes the exposure that came
        // in, not the new one, with its error.
        EXPECT_EQ(cal->memory().previousExposure, c.expectedPreviousExposure);
        EXPECT_EQ(cal->memory().previousError, c.expectedPreviousError);
        EXPECT_EQ(contains(logLines(), "::CalibrateBrightness: CALIBRATION OK"), c.okLogged);
    }
}

// A first mean step goes half way to the proportional exposure: 300 x 150 / 140 is 321.4, so 311.
// After a sign change the line through both points is used: 300 + 11 x 10 / 15 gives 307. When
// rounding would leave 100 unchanged, it moves to 101. With a highlight target the upward rows fit
// a factor of 1 + 4 x the missing share: 0.05 against 0.15 turns 1000 into 1400, and the error is
// that gap in percent, 10. With almost no highlights (0.0005) the mean steers instead, and a
// difference of 1 still causes a step.
INSTANTIATE_TEST_SUITE_P(
    Steps, BrightnessStepTest,
    ::testing::Values(
        BrightnessCase{"MeanFirstStep", 0, 0, 300, 150, 140, 0, 0.025, 0, 311, 10, false, 300, 10},
        BrightnessCase{"MeanSignChangeInterpolates", 300, 10, 311, 150, 155, 0, 0.025, 0, 307, -5,
                       false, 311, -5},
        BrightnessCase{"MeanWithinTolerance", 0, 0, 300, 150, 148, 0, 0.025, 0, 300, 0, true, 0, 0},
        BrightnessCase{"MeanJustOutsideTolerance", 0, 0, 300, 150, 147, 0, 0.025, 0, 303, 3, false,
                       300, 3},
        BrightnessCase{"MeanEqualStepMovesOneMore", 100, 1, 100, 150, 149, 0, 0.005, 0, 101, 1,
                       false, 100, 1},
        BrightnessCase{"HighlightStep", 0, 0, 1000, 240, 200, 0.05, 0.005, 0.15, 1400, 10, false,
                       1000, 10},
        BrightnessCase{"HighlightWithinTolerance", 0, 0, 1000, 240, 200, 0.1496, 0.005, 0.15, 1000,
                       0, true, 0, 0},
        BrightnessCase{"HighlightNearlyMetEndsWithoutOk", 0, 0, 1000, 240, 200, 0.145, 0.005, 0.15,
                       1020, 0, false, 1000, 0},
        BrightnessCase{"NoHighlightsSteersByMeanWithoutTolerance", 0, 0, 1000, 240, 239, 0.0005,
                       0.025, 0.15, 1003, 1, false, 1000, 1},
        BrightnessCase{"NoHighlightsEndsOnEquality", 0, 0, 1000, 240, 240, 0.0005, 0.025, 0.15,
                       1000, 0, false, 1000, 0},
        BrightnessCase{"ClampsAtTheCeiling", 0, 0, 65000, 250, 10, 0, 0.005, 0, 65535, 240, false,
                       65000, 240},
        // Every lit pixel saturated against a highlight target of 0.01: 10 x 0.01 is 0.1, kept at
        // the shortest exposure, from which a later step can still lead back.
        BrightnessCase{"SaturatedStopsAtTheShortestExposure", 1000, -99, 10, 210, 255, 1.0, 0.005,
                       0.01, 1, -99, false, 10, -99},
        BrightnessCase{"MeanStepDownStopsAtTheShortestExposure", 0, 0, 1, 150, 255, 0, 0.025, 0, 1,
                       -105, false, 1, -105}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Colour step ----

struct ColourCase {
    const char* name;
    int avr, red, greenRed, blue, greenBlue;
    MipiColourGains gains;     // blue, red, green-blue, green-red
    MipiColourGains expected;  // blue, red, green-blue, green-red
    int result;
};

class ColourStepTest : public MipiCalibrationArithmetic,
                       public ::testing::WithParamInterface<ColourCase> {};

TEST_P(ColourStepTest, MovesTheGains) {
    const ColourCase& c = GetParam();
    for (MipiCalibration* cal : {&ar1335_.calibration(), &ar1820hs_.calibration()}) {
        MipiColourGains gains = c.gains;
        const int r = cal->CalibrateWB(c.avr, c.red, c.greenRed, c.blue, c.greenBlue, &gains);
        // Only zero against non-zero is compared, so the 1 in the table means "a step was made",
        // not an exact return value.
        EXPECT_EQ(r != 0, c.result != 0);
        EXPECT_EQ(gains, c.expected);
        // A balanced frame logs nothing; every step logs the new gains.
        EXPECT_EQ(contains(logLines(), "::CalibrateWB: gR:"), c.result != 0);
    }
}

// One step changes one gain, that of the channel furthest from avr. Red at 100 against 150 gives
// 128 x 150 / 100 = 192; a mean of 0 is taken as 1, and 128 x 150 is held at 383. In the tie blue
// is 4 below and green-blue 4 above, and blue moves. A gain of 0 cannot grow by a factor, so it is
// nudged by one; nudged down it stays at 0, yet still counts as a step.
INSTANTIATE_TEST_SUITE_P(
    Steps, ColourStepTest,
    ::testing::Values(
        ColourCase{"BalancedWithinThree",
                   150,
                   152,
                   151,
                   149,
                   150,
                   {128, 128, 64, 64},
                   {128, 128, 64, 64},
                   0},
        ColourCase{
            "DarkRedRaisesRed", 150, 100, 150, 150, 150, {128, 128, 64, 64}, {128, 192, 64, 64}, 1},
        ColourCase{"ZeroMeanCountsAsOneAndClamps",
                   150,
                   0,
                   150,
                   150,
                   150,
                   {128, 128, 64, 64},
                   {128, 383, 64, 64},
                   1},
        ColourCase{"BlueWinsTheTie", 150, 150, 150, 146, 154, {0, 0, 0, 0}, {1, 0, 0, 0}, 1},
        ColourCase{"GreenBlueNudgedDown", 150, 150, 150, 150, 160, {0, 0, 0, 0}, {0, 0, 0, 0}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace citest
