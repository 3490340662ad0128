// The ten-megapixel sensor's calibration: restoring stored pairs, the pairs it skips or derives,
// the brightness and colour steps, the frame analysis, and convergence on the sensor's model
// with the settling wait on the virtual clock.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Mt9j003Fixture.h"
#include "chips/ParallelCalibration.h"

namespace citest {
namespace {

using namespace sim::camreader;

CalibrationEntry entry(int videoMode, int light, std::uint16_t exposure, std::uint16_t colour,
                       std::uint16_t gain = 0x1C00) {
    CalibrationEntry e{};
    e.videoMode = videoMode;
    e.lightMode = light;
    e.gainIndex = gain;
    e.blue = colour;
    e.red = static_cast<std::uint16_t>(colour + 1);
    e.greenBlue = static_cast<std::uint16_t>(colour + 2);
    e.greenRed = static_cast<std::uint16_t>(colour + 3);
    e.exposure = exposure;
    return e;
}

std::uint16_t code(std::uint16_t global, int colour) {
    return static_cast<std::uint16_t>(global | ((colour - 64) & 0x7F));
}

class Mt9j003CalibrationTest : public Mt9j003Driver {
protected:
    void fill(const std::vector<CalibrationEntry>& entries) {
        for (const CalibrationEntry& e : entries)
            ASSERT_EQ(chip_.AppendCalibrationEntry(e), 0);
    }
    CalibrationEntry stored() const { return chip_.calibrationEntry(chip_.calibrationCount() - 1); }
};

// ---- RestoreSettings ----

struct RestoreCase {
    const char* name;
    int light;
    int level;
    std::vector<CalibrationEntry> table;
    std::uint32_t exposure;  // 0: nothing restored
    std::uint16_t blue;
};

class Mt9j003RestoreTest : public Mt9j003CalibrationTest,
                           public ::testing::WithParamInterface<RestoreCase> {};

const RestoreCase kRestoreCases[] = {
    {"UvLevelMovesTowardLight30", 3, 3, {entry(24, 3, 400, 10), entry(24, 30, 900, 20)}, 600, 10},
    {"UvLevelSixTakesLight30", 3, 6, {entry(24, 3, 400, 10), entry(24, 30, 900, 20)}, 900, 20},
    {"UvLevelOneKeepsLight3", 3, 1, {entry(24, 3, 400, 10), entry(24, 30, 900, 20)}, 400, 10},
    {"UvWithoutLight30KeepsLight3", 3, 3, {entry(24, 3, 400, 10)}, 400, 10},
    {"UvLevelSixWithoutLight30KeepsLight3", 3, 6, {entry(24, 3, 400, 10)}, 400, 10},
    {"Light18HighLevelIsLight22",
     18,
     8,
     {entry(24, 19, 500, 11), entry(24, 22, 1200, 12)},
     1200,
     12},
    {"Light18LevelTwoIsLight19", 18, 2, {entry(24, 19, 500, 11), entry(24, 22, 1200, 12)}, 500, 11},
    // A light's own entry first (13 is kept as 4); without one, the table's look-up as before.
    {"Light13TakesItsOwnEntry", 13, 1, {entry(24, 4, 300, 13), entry(24, 18, 700, 14)}, 300, 13},
    {"Light13WithoutItsEntryIsLight18", 13, 1, {entry(24, 18, 700, 14)}, 700, 14},
    {"Light27TakesItsOwnEntry", 27, 1, {entry(24, 27, 300, 15), entry(24, 2, 800, 16)}, 300, 15},
    {"Light27WithoutItsEntryIsLight2", 27, 1, {entry(24, 2, 800, 16)}, 800, 16},
    {"Light17IsLight1AsStored", 17, 4, {entry(24, 1, 250, 17)}, 250, 17},
    {"OtherModeNotFound", 1, 1, {entry(25, 1, 250, 17)}, 0, 0},
};

TEST_P(Mt9j003RestoreTest, AppliesTheEntryTheLightMapsTo) {
    start();
    const RestoreCase& c = GetParam();
    fill(c.table);
    chip_.SetExposure(77);
    sensor_->clearWrites();
    EXPECT_EQ(chip_.RestoreSettings(24, c.light, c.level, 0), 0);
    if (c.exposure == 0) {
        EXPECT_TRUE(sensor_->writes().empty());
        EXPECT_TRUE(contains(
            logLines(), "CCamMT9J003::RestoreSettings: ERROR - Calibration data was not found"));
        return;
    }
    EXPECT_EQ(chip_.exposure(), c.exposure);
    EXPECT_EQ(sensor_->effective(0x3058), code(0x1C00, c.blue));
    EXPECT_EQ(sensor_->effective(0x305A), code(0x1C00, c.blue + 1));
    EXPECT_EQ(sensor_->effective(0x305C), code(0x1C00, c.blue + 2));
    EXPECT_EQ(sensor_->effective(0x3056), code(0x1C00, c.blue + 3));
}
INSTANTIATE_TEST_SUITE_P(Lights, Mt9j003RestoreTest, ::testing::ValuesIn(kRestoreCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Pairs without a measurement ----

TEST_F(Mt9j003CalibrationTest, PreviewModeCalibratesLight2OnlyAndLeavesTheSensorAlone) {
    start();
    sensor_->clearWrites();
    EXPECT_EQ(chip_.CalibrateV(1, 28, 0), 0);
    EXPECT_TRUE(sensor_->writes().empty());
    EXPECT_EQ(chip_.calibrationCount(), 0u);
    EXPECT_EQ(chip_.GetVideoMode(), 24);
}

struct DerivedCase {
    const char* name;
    int light;
    bool with22;
    std::uint16_t exposure;
};

class Mt9j003DerivedTest : public Mt9j003CalibrationTest,
                           public ::testing::WithParamInterface<DerivedCase> {};

// From light 18 at 1000 toward light 22 at 3000 in quarters; without light 22 toward 0.
const DerivedCase kDerivedCases[] = {
    {"Light19", 19, true, 1500},
    {"Light20", 20, true, 2000},
    {"Light21", 21, true, 2500},
    {"Light19WithoutLight22", 19, false, 750},
};

TEST_P(Mt9j003DerivedTest, LightsBetween18And22AreInterpolatedWithoutAFrame) {
    start();
    std::vector<CalibrationEntry> table = {entry(24, 18, 1000, 30)};
    if (GetParam().with22)
        table.push_back(entry(24, 22, 3000, 50));
    fill(table);
    EXPECT_EQ(chip_.CalibrateV(GetParam().light, 24, 0), 0);
    EXPECT_EQ(sensor_->framesPutOut(), 0u);
    EXPECT_EQ(frames().readCount(), 0u);
    const CalibrationEntry e = stored();
    EXPECT_EQ(e.lightMode, GetParam().light);
    EXPECT_EQ(e.exposure, GetParam().exposure);
    EXPECT_EQ(e.gainIndex, 0x1C00);
    EXPECT_EQ(e.blue, 30);
    EXPECT_EQ(e.red, 31);
    EXPECT_EQ(e.greenBlue, 32);
    EXPECT_EQ(e.greenRed, 33);
}
INSTANTIATE_TEST_SUITE_P(Lights, Mt9j003DerivedTest, ::testing::ValuesIn(kDerivedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Mt9j003CalibrationTest, Light18CopiesLight4AndOnlyBalancesTheColours) {
    start();  // the flat card without light: every channel below the dark cut is balanced
    fill({entry(24, 4, 400, 20, 0x1800)});
    ASSERT_EQ(chip_.CalibrateV(18, 24, 0), 0);
    const auto lines = logLines();
    EXPECT_FALSE(contains(lines, "CCamMT9J003::Calibrate:Set Params")) << "no brightness pass";
    EXPECT_TRUE(contains(lines, "CCamMT9J003::CalibrateMicron: COLOR CALIBRATION"));
    const CalibrationEntry e = stored();
    EXPECT_EQ(e.lightMode, 18);
    EXPECT_EQ(e.exposure, 400);
    EXPECT_EQ(e.gainIndex, 0x1C00) << "the gain stays this pass's own";
    EXPECT_EQ(e.blue, 20);
    EXPECT_EQ(e.red, 21);
    EXPECT_EQ(e.greenBlue, 22);
    EXPECT_EQ(e.greenRed, 23);
}

TEST_F(Mt9j003CalibrationTest, AFullTableRefusesTheSixtyFirstPair) {
    start();
    std::vector<CalibrationEntry> table = {entry(24, 18, 1000, 30), entry(24, 22, 3000, 50)};
    for (int i = 0; i < 58; ++i)
        table.push_back(entry(25, 40 + i, 100, 10));
    fill(table);
    ASSERT_EQ(chip_.calibrationCount(), 60u);
    EXPECT_EQ(chip_.CalibrateV(19, 24, 0), -2);
    EXPECT_EQ(chip_.calibrationCount(), 60u);
    EXPECT_EQ(chip_.calibrationEntry(59).lightMode, 97) << "the last entry stays as it was";
}

// ---- Start values ----

struct StartCase {
    const char* name;
    int light;
    int videoMode;
    std::int32_t deviceType;
    std::vector<CalibrationEntry> table;
    int exposure;
    std::uint16_t global;
    int red;
    int blue;
};

class Mt9j003StartTest : public Mt9j003CalibrationTest,
                         public ::testing::WithParamInterface<StartCase> {};

const StartCase kStartCases[] = {
    {"FullLight2Type21", 2, 24, 21, {}, 1000, 0x1C00, 40, 40},
    {"FullLight2", 2, 24, 1, {}, 1500, 0x1C00, 40, 40},
    {"FullLight22", 22, 24, 1, {}, 3000, 0x1C00, 5, 5},
    {"FullLight23", 23, 24, 1, {}, 150, 0x1800, 5, 5},
    {"FullLight4TakesLight1Colours", 4, 24, 1, {entry(24, 1, 300, 20)}, 400, 0x1C00, 21, 20},
    {"HalfLight1Type21", 1, 25, 21, {}, 40, 0x1800, 5, 5},
    {"HalfLight1", 1, 25, 1, {}, 170, 0x1800, 5, 5},
    {"HalfLight1TakesTheFullModesColours", 1, 25, 1, {entry(24, 1, 300, 20)}, 170, 0x1800, 21, 20},
    {"HalfLight2TakesFortyAfterAll", 2, 25, 1, {entry(24, 2, 300, 20)}, 770, 0x1800, 40, 40},
    {"HalfLight24", 24, 25, 1, {}, 60, 0x1000, 5, 5},
    {"HalfLight25", 25, 25, 1, {}, 750, 0x1800, 20, 20},
    {"HalfLight3TakesLight30Colours", 3, 25, 1, {entry(24, 30, 300, 30)}, 200, 0x1800, 31, 30},
    {"PreviewLight2", 2, 28, 1, {}, 130, 0x1000, 40, 40},
};

// The first trial shows the start values; frames that never come end the run there.
TEST_P(Mt9j003StartTest, FirstTrialUsesTheRecordsStartValues) {
    const StartCase& c = GetParam();
    StartOptions options;
    options.deviceType = c.deviceType;
    start(options);
    fill(c.table);
    hub_->transport().fullLengthFailure = -5;
    EXPECT_EQ(chip_.CalibrateV(c.light, c.videoMode, 0), -13);
    const auto lines = logLines();
    const auto first = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("CCamMT9J003::Calibrate:Set Params  Expose:") != std::string::npos;
    });
    ASSERT_NE(first, lines.end());
    char expected[128];
    std::snprintf(expected, sizeof expected, "Expose:%-6d  GainR:%-3d GainB:%-3d", c.exposure,
                  c.red, c.blue);
    EXPECT_NE(first->find(expected), std::string::npos) << *first;
    EXPECT_EQ(sensor_->effective(0x305A), code(c.global, c.red));
    EXPECT_EQ(chip_.calibrationCount(), c.table.size()) << "nothing stored";
}
INSTANTIATE_TEST_SUITE_P(Pairs, Mt9j003StartTest, ::testing::ValuesIn(kStartCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Brightness step ----

struct BrightnessStep {
    int target;
    int measure;
    double up;
    double tolerance;
    double upTarget;
    int result;
    std::uint16_t exposure;  // after the step
};

struct BrightnessCase {
    const char* name;
    std::uint16_t exposure;
    std::vector<BrightnessStep> steps;
};

class Mt9j003BrightnessTest : public Mt9j003CalibrationTest,
                              public ::testing::WithParamInterface<BrightnessCase> {};

const BrightnessCase kBrightnessCases[] = {
    // 1000 x (1 + 100 / 255); then the sign changes: (1392 x 100 + 1000 x 50) / 150.
    {"PlainRuleThenFalsePosition",
     1000,
     {{200, 100, 0, 0.025, 0, 100, 1392}, {200, 250, 0, 0.025, 0, -50, 1261}}},
    {"WithinTolerance", 1000, {{200, 198, 0, 0.025, 0, 0, 1000}}},
    // 100 x (1 + 1 / 255) truncates to 100: moved by one.
    {"StuckExposureIsNudgedUp", 100, {{200, 199, 0, 0.005, 0, 1, 101}}},
    // No step goes beyond what the frame wait allows in the mode the sensor runs (24 at 80 MHz
    // after the start) at either of its line timings: 3000 ms less two frames of the slower
    // one, 3488 lines of 4608 pixel clocks.
    {"LongestExposureStaysWithinTheFrameWait", 0xFFFF, {{200, 0, 0, 0.025, 0, 200, 25981}}},
    // Up 2 % for a target of 7 %: factor 1 + 5 / 25.
    {"UpGuided", 1000, {{240, 200, 0.02, 0.005, 0.07, 5, 1200}}},
    // Without a reading of up: 1 + (240 - 100) / 255; the next step falls back in between.
    {"UpGuidedWithoutUp",
     1000,
     {{240, 100, 0, 0.005, 0.07, 140, 1549}, {240, 250, 0, 0.005, 0.07, -10, 1512}}},
};

TEST_P(Mt9j003BrightnessTest, MovesOnlyTheExposure) {
    start();
    ci::ParallelCalibration& calibration = chip_.calibration();
    calibration.memory() = {};
    std::uint16_t gain = 0x1C00;
    std::uint16_t exposure = GetParam().exposure;
    int index = 0;
    for (const BrightnessStep& s : GetParam().steps) {
        EXPECT_EQ(calibration.CalibrateBrightness(s.target, s.measure, s.up, &gain, &exposure,
                                                  false, s.tolerance, s.upTarget),
                  s.result)
            << "step " << index;
        EXPECT_EQ(exposure, s.exposure) << "step " << index;
        EXPECT_EQ(gain, 0x1C00) << "step " << index;
        ++index;
    }
}
INSTANTIATE_TEST_SUITE_P(Steps, Mt9j003BrightnessTest, ::testing::ValuesIn(kBrightnessCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Colour step ----

struct ColourCase {
    const char* name;
    std::array<int, 4> means;  // red, green-red, blue, green-blue
    int result;                // 0 balanced, else non-zero
    ci::ColourGains gains;     // after the step, from 5 each
};

class Mt9j003ColourTest : public Mt9j003CalibrationTest,
                          public ::testing::WithParamInterface<ColourCase> {};

const ColourCase kColourCases[] = {
    {"WithinTwoIsBalanced", {126, 130, 128, 127}, 0, {5, 5, 5, 5}},
    // (5 + 15) x 128 / 1 - 15 is far above 63; the others propose 5, raised to 9.
    {"DarkRedTakesTheLargestGain", {0, 128, 128, 128}, 1, {63, 9, 9, 9}},
    // Red: (20 x 128 / 100) - 15 + 0.5 = 11.1; blue: 20 x 128 / 150 - 14.5 = 2.6; the greens
    // stay at 5: every proposal below 10 becomes 9.
    {"ProposalsAreClampedToNineAtTheLeast", {100, 128, 150, 128}, 1, {11, 9, 9, 9}},
};

TEST_P(Mt9j003ColourTest, OffsetFifteenAndClampNineToSixtyThree) {
    start();
    ci::FrameAnalysis means;
    means.red = GetParam().means[0];
    means.greenRed = GetParam().means[1];
    means.blue = GetParam().means[2];
    means.greenBlue = GetParam().means[3];
    ci::ColourGains gains{5, 5, 5, 5};
    const int r = chip_.calibration().CalibrateWB(128, means, &gains);
    EXPECT_EQ(r != 0, GetParam().result != 0);
    EXPECT_EQ(gains.red, GetParam().gains.red);
    EXPECT_EQ(gains.greenRed, GetParam().gains.greenRed);
    EXPECT_EQ(gains.blue, GetParam().gains.blue);
    EXPECT_EQ(gains.greenBlue, GetParam().gains.greenBlue);
}
INSTANTIATE_TEST_SUITE_P(Means, Mt9j003ColourTest, ::testing::ValuesIn(kColourCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Frame analysis ----

TEST(Mt9j003AnalysisTest, SaturatedFrameCountsEveryPixelBright) {
    const int width = 64, height = 48;
    const std::vector<std::uint8_t> frame(width * height, 255);
    ci::FrameAnalysis a;
    ASSERT_TRUE(ci::ParallelCalibration::Analyse(ci::mt9j003CalibrationProfile(), frame.data(),
                                                 frame.size(), width, height, 240, 1, &a));
    EXPECT_DOUBLE_EQ(a.up, 1.0);
    EXPECT_EQ(a.avruv, 255);
    // 768 pixels a channel: 255 x 768 / 769.
    EXPECT_EQ(a.red, 254);
    EXPECT_EQ(a.greenRed, 254);
    EXPECT_EQ(a.blue, 254);
    EXPECT_EQ(a.greenBlue, 254);
    EXPECT_EQ(a.avr, 254);
}

TEST(Mt9j003AnalysisTest, ChannelsFollowTheSensorsBayerOrder) {
    const int width = 8, height = 8;
    std::vector<std::uint8_t> frame(width * height);
    const std::uint8_t site[2][2] = {{100, 150}, {200, 250}};  // Gr R / B Gb
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < width; ++col)
            frame[row * width + col] = site[row & 1][col & 1];
    ci::FrameAnalysis a;
    ASSERT_TRUE(ci::ParallelCalibration::Analyse(ci::mt9j003CalibrationProfile(), frame.data(),
                                                 frame.size(), width, height, 240, 1, &a));
    // 16 pixels a channel: v x 16 / 17.
    EXPECT_EQ(a.greenRed, 94);
    EXPECT_EQ(a.red, 141);
    EXPECT_EQ(a.blue, 188);
    EXPECT_EQ(a.greenBlue, 235);
}

struct MarginCase {
    const char* name;
    int deviceType;
    int avruv;
};

class Mt9j003MarginTest : public ::testing::TestWithParam<MarginCase> {};

// 200 inside rows and columns 13-86, 100 around it; the narrow window (10-89) takes some of
// the ring.
const MarginCase kMarginCases[] = {
    {"WideMarginOnType21", 21, 200},
    {"NarrowMarginElsewhere", 20, 185},
};

TEST_P(Mt9j003MarginTest, CentreWindowMargin) {
    const int size = 100;
    std::vector<std::uint8_t> frame(size * size, 100);
    for (int row = 13; row < 87; ++row)
        for (int col = 13; col < 87; ++col)
            frame[row * size + col] = 200;
    ci::FrameAnalysis a;
    ASSERT_TRUE(ci::ParallelCalibration::Analyse(ci::mt9j003CalibrationProfile(), frame.data(),
                                                 frame.size(), size, size, 240,
                                                 GetParam().deviceType, &a));
    EXPECT_EQ(a.avruv, GetParam().avruv);
}
INSTANTIATE_TEST_SUITE_P(Types, Mt9j003MarginTest, ::testing::ValuesIn(kMarginCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Convergence on the model ----

struct Scene {
    float level = 120;
    std::array<float, 4> sensitivity{1, 1, 1, 1};
};

class Mt9j003ConvergenceTest : public Mt9j003CalibrationTest {
protected:
    void startWith(const Scene& scene, std::int32_t deviceType = 1) {
        StartOptions options;
        options.deviceType = deviceType;
        start(options);
        sensor_->connectFrames({&frames(), &reader().bridge(), nullptr,
                                std::make_shared<SpreadRenderer>(scene.level, scene.sensitivity)});
    }
    ci::FrameAnalysis measure(int videoMode, int light) {
        EXPECT_EQ(chip_.RestoreSettings(videoMode, light, 1, 0), 0);
        std::int32_t width = 0, height = 0, bytes = 0;
        EXPECT_EQ(VideoModeToFrameSize(videoMode, &width, &height, &bytes), 0);
        std::vector<std::uint8_t> frame(static_cast<std::size_t>(bytes));
        ci::FrameAnalysis a;
        EXPECT_EQ(
            chip_.calibration().GetFrameAndAnalyse(frame.data(), bytes, width, height, 240, &a), 0);
        return a;
    }
    static int count(const std::vector<std::string>& lines, const std::string& text) {
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
            return l.find(text) != std::string::npos;
        }));
    }
    // A frame that never comes: the driver's recovery moves the mode to its slower line timing.
    void climbToSlowerTiming(int videoMode) {
        frames().setDefaultBehaviour(SimReadBehaviour::pending());
        EXPECT_EQ(capture(frameBytes(videoMode)), -13);
        frames().setDefaultBehaviour(SimReadBehaviour::complete());
        ASSERT_EQ(chip_.dividerIndex(), 1);
    }
};

struct PreviewCase {
    const char* name;
    std::int32_t deviceType;
    int target;
};

class Mt9j003PreviewConvergenceTest : public Mt9j003ConvergenceTest,
                                      public ::testing::WithParamInterface<PreviewCase> {};

const PreviewCase kPreviewCases[] = {
    {"Type21", 21, 80},
    {"OtherTypes", 1, 90},
};

TEST_P(Mt9j003PreviewConvergenceTest, PreviewLight2MeetsItsCentreTarget) {
    startWith({}, GetParam().deviceType);
    const std::uint64_t before = platform::clock::nowMs();
    ASSERT_EQ(chip_.CalibrateV(2, 28, 0), 0);
    const std::uint64_t elapsed = platform::clock::nowMs() - before;
    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, "CCamMT9J003::CalibrateMicron: OK"));
    EXPECT_FALSE(contains(lines, "COLOR CALIBRATION")) << "light 2 starts with known colours";
    const int passes = count(lines, "CCamMT9J003::Calibrate:Set Params  Expose:");
    EXPECT_GE(passes, 1);
    EXPECT_EQ(static_cast<std::size_t>(passes), sensor_->framesPutOut());
    EXPECT_GE(elapsed, 150u * passes) << "each pass settles before its frame";
    const CalibrationEntry e = stored();
    EXPECT_EQ(e.videoMode, 28);
    EXPECT_EQ(e.lightMode, 2);
    EXPECT_EQ(e.gainIndex, 0x1000);
    EXPECT_EQ(e.red, 40);
    EXPECT_NEAR(measure(28, 2).avruv, GetParam().target, 0.025 * 100 + 1);
}
INSTANTIATE_TEST_SUITE_P(Types, Mt9j003PreviewConvergenceTest, ::testing::ValuesIn(kPreviewCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Mode 24's lines are long: the integration the register holds (65535 rows) lasts beyond the
// driver's fixed frame wait of 3 s, and the model's frames end after their exposure. The
// longer frame of the mode's two line timings (the recovery's slower one) bounds it.
TEST_F(Mt9j003ConvergenceTest, DarkSceneStaysWithinWhatTheFrameWaitAllows) {
    start();
    sensor_->connectFrames(
        {&frames(), &reader().bridge(), nullptr, std::make_shared<SimFlatRenderer>(9.0f)});
    frames().setReadLimitMs(3000);
    sensor_->clearWrites();  // from here on the trials' integrations
    ASSERT_EQ(chip_.CalibrateV(3, 24, 0), 0);
    EXPECT_EQ(sensor_->framesPutOut(), 50u) << "the search runs out of passes";
    EXPECT_EQ(info().badFrames, 0) << "no frame timed out";
    EXPECT_EQ(frames().lateFrames(), 0u);
    EXPECT_LE(frames().longestWaitMs(), 3000u);
    const double frameMs = 3488.0 * 4608 / 80e3;
    const CalibrationEntry e = stored();
    EXPECT_LE(e.exposure / 10.0 + 2 * frameMs, 3000.0);
    EXPECT_GT(e.exposure / 10.0 + 2 * frameMs, 2999.0) << "as long as the wait allows";
    // Each trial's integration is at least the one before: nothing wrapped to a short one.
    int previous = -1;
    for (const auto& w : sensor_->writes()) {
        if (w.reg != 0x3012)
            continue;
        EXPECT_GE(static_cast<int>(w.value), previous);
        previous = w.value;
    }
}

// Mode 28's lines are short: the integration register's 65535 rows last less than the frame
// wait would allow. The stored exposure is what the last measured frame integrated, and after
// the driver's recovery moved to the slower line timing, the restored pair integrates the same
// and its frame still comes within the wait.
TEST_F(Mt9j003ConvergenceTest, DarkPreviewStoresWhatTheLastFrameIntegrated) {
    start();
    sensor_->connectFrames(
        {&frames(), &reader().bridge(), nullptr, std::make_shared<SimFlatRenderer>(9.0f)});
    frames().setReadLimitMs(3000);
    ASSERT_EQ(chip_.CalibrateV(2, 28, 0), 0);
    const CalibrationEntry e = stored();
    EXPECT_NEAR(e.exposure / 10.0, sensor_->exposureSeconds() * 1000, 0.1);
    ASSERT_NO_FATAL_FAILURE(climbToSlowerTiming(28));
    ASSERT_EQ(chip_.RestoreSettings(28, 2, 1, 0), 0);
    EXPECT_NEAR(sensor_->exposureSeconds() * 1000, e.exposure / 10.0, 0.1);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(capture(frameBytes(28)), 0) << "capture " << i;
    EXPECT_EQ(frames().lateFrames(), 0u);
}

TEST_F(Mt9j003ConvergenceTest, HalfModeBalancesWeakerChannelsAndMeetsTheUpTarget) {
    // Red and blue weaker than green: gains of at least 9 can only raise a channel.
    startWith({120, {1.0f, 0.75f, 0.9f, 1.0f}});
    ASSERT_EQ(chip_.CalibrateV(1, 25, 0), 0);
    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, "CCamMT9J003::CalibrateMicron: COLOR CALIBRATION"));
    EXPECT_LE(sensor_->framesPutOut(), 100u);
    const CalibrationEntry e = stored();
    EXPECT_EQ(e.gainIndex, 0x1800);
    EXPECT_GT(e.red, e.blue) << "the weaker red site gets more gain";
    const ci::FrameAnalysis a = measure(25, 1);
    // Within about one gain unit (1/24 of the response) of each other; red started 25 % low.
    for (int mean : {a.red, a.greenRed, a.blue, a.greenBlue})
        EXPECT_NEAR(mean, a.avr, 0.05 * a.avr);
    // Light 1 with its colours known: 15 % of the lit pixels at 240 or above.
    EXPECT_NEAR(a.up * 100, 15, 1);
}

// Light 3 moves from its own exposure toward light 30's by the UV level, which may lie past the
// frame wait; so may an exposure a table stored by an earlier version holds. Restored at every
// level, on both line timings of the mode, each captures.
TEST_F(Mt9j003ConvergenceTest, Light3RestoredAtEveryUvLevelCapturesOnBothTimings) {
    start();
    sensor_->connectFrames(
        {&frames(), &reader().bridge(), nullptr, std::make_shared<SimFlatRenderer>(60.0f)});
    ASSERT_EQ(chip_.SetVideoMode(24), 0);
    // A dark light 30 and a lit light 3 as calibrations measured them, and an older table's
    // light 1.
    const CalibrationEntry entries[] = {{24, 30, 0x1000, 40, 40, 40, 40, 25981, 0},
                                        {24, 3, 0x1000, 40, 40, 40, 40, 497, 0},
                                        {24, 1, 0x1000, 40, 40, 40, 40, 65535, 0}};
    for (const CalibrationEntry& e : entries)
        ASSERT_EQ(chip_.AppendCalibrationEntry(e), 0);
    frames().setReadLimitMs(3000);
    for (int timing = 0; timing < 2; ++timing) {
        SCOPED_TRACE("timing " + std::to_string(timing));
        if (timing == 1) {
            ASSERT_NO_FATAL_FAILURE(climbToSlowerTiming(24));
        }
        for (int level = 1; level <= 10; ++level) {
            ASSERT_EQ(chip_.RestoreSettings(24, 3, level, 0), 0);
            EXPECT_EQ(capture(frameBytes(24)), 0) << "level " << level;
        }
        ASSERT_EQ(chip_.RestoreSettings(24, 1, 1, 0), 0);
        EXPECT_EQ(capture(frameBytes(24)), 0) << "the older table's light 1";
    }
    EXPECT_EQ(frames().lateFrames(), 0u);
}

// A pair of mode 24, the mode of the longest lines, restored while mode 28 runs (as a reader's
// calibration ends, or a caller restores before it sets the mode): mode 28 gets what its frames
// come with, and once mode 24 is programmed it integrates the pair's whole exposure, as restored
// while mode 24 runs, and its frames come within the wait on the first line timing.
TEST_F(Mt9j003ConvergenceTest, PairRestoredWhileAnotherModeRunsGetsItsWholeExposureInItsMode) {
    start();
    sensor_->connectFrames(
        {&frames(), &reader().bridge(), nullptr, std::make_shared<SimFlatRenderer>(9.0f)});
    frames().setReadLimitMs(3000);
    ASSERT_EQ(chip_.AppendCalibrationEntry({24, 3, 0x1000, 40, 40, 40, 40, 25981, 0}), 0);
    ASSERT_EQ(chip_.RestoreSettings(24, 3, 1, 0), 0);
    ASSERT_NEAR(sensor_->exposureSeconds() * 1000, 2598.1, 0.1);
    ASSERT_EQ(capture(frameBytes(24)), 0);
    const std::vector<std::uint8_t> reference = sensor_->lastFrameBytes();

    ASSERT_EQ(chip_.SetVideoMode(28), 0);
    ASSERT_EQ(chip_.RestoreSettings(24, 3, 1, 0), 0);
    EXPECT_EQ(capture(frameBytes(28)), 0) << "mode 28 within its own bound";
    ASSERT_EQ(chip_.SetVideoMode(24), 0);
    EXPECT_NEAR(sensor_->exposureSeconds() * 1000, 2598.1, 0.1) << "the pair's whole exposure";
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(capture(frameBytes(24)), 0) << "capture " << i;
    EXPECT_EQ(frames().lateFrames(), 0u);
    EXPECT_EQ(info().badFrames, 0);
    EXPECT_EQ(chip_.dividerIndex(), 0) << "no recovery moved the line timing";
    EXPECT_EQ(sensor_->lastFrameBytes(), reference) << "the frame the pair was calibrated for";
}

// Light 18 takes light 4's exposure, and lights 19-21 lie between lights 18 and 22: taken over
// or derived from entries an earlier version stored past the wait, what is stored still comes
// within it at the slower of the mode's line timings.
struct TakenOverCase {
    const char* name;
    int light;
    std::vector<CalibrationEntry> table;
};
class Mt9j003TakenOverTest : public Mt9j003ConvergenceTest,
                             public ::testing::WithParamInterface<TakenOverCase> {};

TEST_P(Mt9j003TakenOverTest, StoredWithinTheFrameWait) {
    start();
    sensor_->connectFrames(
        {&frames(), &reader().bridge(), nullptr, std::make_shared<SimFlatRenderer>(60.0f)});
    frames().setReadLimitMs(3000);
    ASSERT_EQ(chip_.SetVideoMode(24), 0);
    fill(GetParam().table);
    ASSERT_EQ(chip_.CalibrateV(GetParam().light, 24, 0), 0);
    EXPECT_EQ(stored().lightMode, GetParam().light);
    const double slowerFrameMs = 3488.0 * 4608 / 80e3;
    EXPECT_LE(stored().exposure / 10.0 + 2 * slowerFrameMs, 3000.0);
    EXPECT_EQ(frames().lateFrames(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Lights, Mt9j003TakenOverTest,
    ::testing::Values(TakenOverCase{"Light18FromLight4", 18, {entry(24, 4, 65535, 40)}},
                      TakenOverCase{"Light20Between18And22",
                                    20,
                                    {entry(24, 18, 65535, 40), entry(24, 22, 65535, 40)}}),
    [](const auto& info) { return std::string(info.param.name); });

// Mode 24 has the longest lines. A dark and a bright calibration there store an exposure whose
// frame comes within the driver's fixed wait at the slower of the mode's two line timings, and
// the restored pair captures four times on each timing the recovery reaches.
class Mt9j003SlowestModeTest : public Mt9j003ConvergenceTest,
                               public ::testing::WithParamInterface<float> {};

TEST_P(Mt9j003SlowestModeTest, DarkAndBrightPairsCaptureWithinTheFrameWaitOnBothTimings) {
    start();
    sensor_->connectFrames(
        {&frames(), &reader().bridge(), nullptr, std::make_shared<SimFlatRenderer>(GetParam())});
    frames().setReadLimitMs(3000);
    ASSERT_EQ(chip_.CalibrateV(3, 24, 0), 0);
    const CalibrationEntry e = stored();
    const double slowerFrameMs = 3488.0 * 4608 / 80e3;
    EXPECT_LE(e.exposure / 10.0 + 2 * slowerFrameMs, 3000.0);
    for (int timing = 0; timing < 2; ++timing) {
        SCOPED_TRACE("timing " + std::to_string(timing));
        if (timing == 1) {
            ASSERT_NO_FATAL_FAILURE(climbToSlowerTiming(24));
        }
        ASSERT_EQ(chip_.RestoreSettings(24, 3, 1, 0), 0);
        EXPECT_NEAR(sensor_->exposureSeconds() * 1000, e.exposure / 10.0, 0.1);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(capture(frameBytes(24)), 0) << "capture " << i;
    }
    EXPECT_EQ(frames().lateFrames(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Scenes, Mt9j003SlowestModeTest, ::testing::Values(9.0f, 1000.0f),
                         [](const auto& info) { return info.param < 10 ? "Dark" : "Bright"; });

}  // namespace
}  // namespace citest
