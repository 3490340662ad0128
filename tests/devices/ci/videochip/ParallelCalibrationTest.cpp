// The parallel-bus sensors' calibration procedure: frame analysis, the brightness and colour
// steps, CalibrateV's start values and derived lights, RestoreSettings and FastCalibrateV, for
// the MT9T001 and MT9P031 records.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "access/ModelTables.h"
#include "chips/ParallelCalibration.h"
#include "ci/CCamVideoChip.h"

namespace citest {
namespace {

using ci::BayerChannel;
using ci::CalibrationProfile;
using ci::ColourGains;
using ci::FrameAnalysis;
using ci::ParallelCalibration;

// The procedure's settling waits pass at once.
class VirtualClock : public ::testing::Test {
protected:
    void SetUp() override { platform::clock::useVirtual(); }
    // Puts the real clock back so that tests outside this fixture in the same process do not run
    // on virtual time.
    void TearDown() override { platform::clock::useReal(); }
};

// Gives each parameter row its readable test name. GoogleTest needs the names within a suite to be
// unique and made of letters, digits and underscores, so a new row must keep to that.
template <typename T>
std::string caseName(const ::testing::TestParamInfo<T>& info) {
    return info.param.name;
}

// A sensor with a flat scene: every pixel of a channel reads base x exposure x gain x colour
// gain x the channel's sensitivity, clipped to 255. The gain register forms are the sensors'.
class SceneChip final : public ci::CCamVideoChip, public ci::CalibrationSensor {
public:
    // The one object plays both roles the procedure needs, the chip with its calibration table and
    // the sensor it programs, so a test can watch both sides in one place.
    explicit SceneChip(const CalibrationProfile& profile)
        : calibration(profile, *this, *this, m_deviceMutex) {
        m_deviceMutex = &mutex_;
        // Chosen from the profile's name and used only for the gain register form; the scene
        // itself is the same for both sensors.
        p031_ = std::string(profile.name) == "CCamMT9P031";
    }

    // Logs every programmed exposure in order, so tests can check the start value, the last value
    // and the number of settings. Tests that preset an exposure through this call must clear the
    // log afterwards.
    int setCalibrationExposure(unsigned exposure) override {
        exposure_ = exposure;
        exposures.push_back(exposure);
        return 0;
    }
    unsigned calibrationExposure() const override { return exposure_; }
    // Bit 6 doubles the low six bits, and both forms pass into it without a gap. On the P031 gain
    // 23 gives 31, and gain 24 gives 0x50, which is 16 doubled, so 32. On the T001 gain 55 gives
    // 63, and gain 56 gives 0x60, which is 32 doubled, so 64. Above the switch one gain step is
    // worth two units. The colour gain goes into the high byte.
    std::uint16_t gainRegisterValue(int g, int c) const override {
        const int code = p031_ ? (g < 24 ? (g + 8) & 0x3F : (g + 56) & 0x7F)
                               : (g <= 55 ? (g + 8) & 0x3F : (g + 40) & 0x7F);
        return static_cast<std::uint16_t>((c & 0x3F) << 8 | code);
    }
    // A failing write leaves both the shadow and the log as they were, so the scene keeps its
    // previous gains.
    int writeGainRegister(int reg, std::uint16_t value) override {
        if (failWrites)
            return -5;
        shadow_[reg] = value;
        writes.push_back({reg, value});
        return 0;
    }
    // A register that was never written reads 0. That makes the analog factor 0 in pixel(), so a
    // channel stays black until its gain has been programmed.
    std::uint16_t gainRegisterShadow(int reg) const override {
        auto it = shadow_.find(reg);
        return it == shadow_.end() ? 0 : it->second;
    }
    // Renders the scene from the exposure and gains in force at the time of the call. With a
    // failing captureResult, or in a mode without a frame size, the buffer is left untouched.
    int captureFrame(void* buffer, unsigned byteCount) override {
        // Counted before the failure checks, so refused captures are included and a count of 0
        // proves that no capture was tried.
        ++frames;
        if (captureResult != 0)
            return captureResult;
        auto* out = static_cast<std::uint8_t*>(buffer);
        std::int32_t width = 0, height = 0, bytes = 0;
        if (VideoModeToFrameSize(videoMode_, &width, &height, &bytes) != 0)
            return -1;
        for (unsigned i = 0; i < byteCount; ++i) {
            // Only the parity of row and column matters, as it selects the Bayer channel. The
            // width must be the mode's own, or the channels would be mixed.
            const int row = static_cast<int>(i / width), col = static_cast<int>(i % width);
            out[i] = pixel(row & 1, col & 1);
        }
        return 0;
    }
    int currentVideoMode() override { return videoMode_; }
    int changeVideoMode(int mode) override {
        videoMode_ = mode;
        return 0;
    }
    int calibrationDeviceType() const override { return deviceType; }
    std::uint16_t lightVersion() override { return 0; }
    bool alternateInterface() const override { return false; }
    std::uint64_t lastFrameEndMs() const override { return 0; }

    // Puts a pair straight into the table without measuring it. The default colour gain of 8 is
    // the neutral one, as pixel() turns it into a factor of (8 + 8) / 16 = 1. A failed assertion
    // here leaves only this helper; the calling test runs on.
    void add(int videoMode, int light, int exposure, int gain, int colour = 8) {
        CalibrationEntry e{};
        e.videoMode = videoMode;
        e.lightMode = light;
        e.exposure = static_cast<std::uint16_t>(exposure);
        e.gainIndex = static_cast<std::uint16_t>(gain);
        e.red = e.blue = e.greenRed = e.greenBlue = static_cast<std::uint16_t>(colour);
        ASSERT_EQ(AppendCalibrationEntry(e), 0);
    }

    ParallelCalibration calibration;
    int deviceType = 1;
    int frames = 0;
    int captureResult = 0;
    bool failWrites = false;
    double brightness = 0.6;  // grey level per unit of exposure x gain at the start values
    std::vector<unsigned> exposures;
    std::vector<std::pair<int, std::uint16_t>> writes;

private:
    std::uint8_t pixel(int rowOdd, int colOdd) const {
        // Even rows alternate 0x2B and 0x2D, odd rows 0x2C and 0x2E, which matches the Gr R / B Gb
        // order the analysis tests use.
        const int reg = rowOdd ? (colOdd ? 0x2E : 0x2C) : (colOdd ? 0x2D : 0x2B);
        const std::uint16_t value = gainRegisterShadow(reg);
        // Scaled so that gain 33, whose code is 41, gives a factor of exactly 1. With neutral
        // colour gains the grey level is then brightness x exposure, for example 0.6 x 200 = 120.
        const double analog = (value & 0x3F) * ((value & 0x40) ? 2 : 1) / 41.0;
        // Colour gain 0 still passes half the signal, and 15 gives 23 / 16, about 1.44.
        const double digital = ((value >> 8) + 8) / 16.0;
        const double v = brightness * exposure_ * analog * digital;
        // The clamp must come before the cast, since converting a double outside the range of the
        // target type is undefined. The fraction is cut off.
        return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
    }

    std::recursive_mutex mutex_;
    bool p031_ = false;
    unsigned exposure_ = 0;
    int videoMode_ = 0;
    std::map<int, std::uint16_t> shadow_;
};

// ---- Frame analysis ----

TEST(FrameAnalysisTest, CountsBrightAndDarkPixelsAndSplitsTheBayerChannels) {
    // 4 x 4 frame: rows alternate Gr R / B Gb on the MT9T001.
    const std::uint8_t frame[16] = {100, 200, 100, 200,  //
                                    50,  250, 50,  250,  //
                                    100, 200, 100, 200,  //
                                    50,  250, 50,  250};
    FrameAnalysis a;
    ASSERT_TRUE(
        ParallelCalibration::Analyse(ci::mt9t001CalibrationProfile(), frame, 16, 4, 4, 240, 1, &a));
    // Dark: the four 50s; lit 12; bright: the four 250s.
    EXPECT_DOUBLE_EQ(a.up, 4.0 / 12);
    EXPECT_EQ(a.greenRed, 400 / 5);  // counters start at 1
    EXPECT_EQ(a.red, 800 / 5);
    // Blue is 0 because its pixels are all dark and dark pixels stay out of the channel sums; the
    // mean is not 50.
    EXPECT_EQ(a.blue, 0);
    EXPECT_EQ(a.greenBlue, 1000 / 5);
    EXPECT_EQ(a.avr, (80 + 160 + 0 + 200) / 4);
    // Unlike the channel means this one includes the dark pixels and divides by the true count:
    // 2400 / 16 = 150.
    EXPECT_EQ(a.avruv, 150);  // the whole 4 x 4 (margins truncate to 0)
}

// An odd width and height give the channels unequal pixel counts, so a count taken as a quarter of
// the frame would give wrong means.
TEST(FrameAnalysisTest, OddSizedFramesCountEveryPixel) {
    const std::uint8_t frame[15] = {100, 200, 100, 200, 100,  //
                                    50,  250, 50,  250, 50,   //
                                    100, 200, 100, 200, 100};
    FrameAnalysis a;
    ASSERT_TRUE(
        ParallelCalibration::Analyse(ci::mt9t001CalibrationProfile(), frame, 15, 5, 3, 240, 1, &a));
    EXPECT_DOUBLE_EQ(a.up, 2.0 / 12);
    // Columns 0, 2 and 4 of rows 0 and 2 make six pixels, and the counter starting at 1 gives the
    // divisor 7. Red has four pixels and greenBlue only two, hence 5 and 3.
    EXPECT_EQ(a.greenRed, 600 / 7);
    EXPECT_EQ(a.red, 800 / 5);
    EXPECT_EQ(a.blue, 0);
    EXPECT_EQ(a.greenBlue, 500 / 3);
    EXPECT_EQ(a.avr, (85 + 160 + 0 + 166) / 4);
    // All 15 pixels sum to 2050, and 2050 / 15 is cut to 136.
    EXPECT_EQ(a.avruv, 136);
}

TEST(FrameAnalysisTest, FewLitPixelsGiveNoUpReadingAndSmallFramesAreRefused) {
    std::vector<std::uint8_t> frame(100, 10);
    // The only lit pixel is also a bright one, so a plain ratio would read 1.0. The expected 0
    // shows that a minimum of lit pixels is required first.
    frame[0] = 255;
    FrameAnalysis a;
    ASSERT_TRUE(ParallelCalibration::Analyse(ci::mt9t001CalibrationProfile(), frame.data(), 100, 10,
                                             10, 240, 1, &a));
    EXPECT_EQ(a.up, 0);
    // A 10 x 10 frame needs 100 bytes; one byte less is refused by the return value.
    EXPECT_FALSE(ParallelCalibration::Analyse(ci::mt9t001CalibrationProfile(), frame.data(), 99, 10,
                                              10, 240, 1, &a));
}

// ---- CalibrateBrightness ----

struct BrightnessCase {
    const char* name;
    bool p031;
    // The grey level wanted and the one measured. Their difference drives the step when upTarget
    // is 0 or when there is no up reading.
    int target, measure;
    // up is the share of bright pixels as found by the analysis, and upTarget the share wanted. An
    // upTarget of 0 selects the plain steps by grey level.
    double up, tolerance, upTarget;
    int gain, exposure;
    // The previous step as gain, exposure and signed error. An error of opposite sign in the
    // current step makes the procedure interpolate between the two.
    ci::BrightnessMemory before;
    bool gainFixed;
    // result is 0 when the step has settled, otherwise the signed error. Plain steps give it in
    // grey levels (180 - 80 = 100), up steps in hundredths with the fraction cut off: 0.125 -
    // 0.3125 gives -18.
    int result, gainAfter, exposureAfter;
};

class CalibrateBrightnessTest : public VirtualClock,
                                public ::testing::WithParamInterface<BrightnessCase> {};

TEST_P(CalibrateBrightnessTest, StepsGainAndExposure) {
    const BrightnessCase& c = GetParam();
    SceneChip chip(c.p031 ? ci::mt9p031CalibrationProfile() : ci::mt9t001CalibrationProfile());
    // The memory normally carries over from one step to the next; setting it here lets a single
    // call be tested as a later step of a pass.
    chip.calibration.memory() = c.before;
    // Gain and exposure are passed in and out, so each case needs its own writable copies.
    std::uint16_t gain = static_cast<std::uint16_t>(c.gain);
    std::uint16_t exposure = static_cast<std::uint16_t>(c.exposure);
    EXPECT_EQ(chip.calibration.CalibrateBrightness(c.target, c.measure, c.up, &gain, &exposure,
                                                   c.gainFixed, c.tolerance, c.upTarget),
              c.result);
    EXPECT_EQ(gain, c.gainAfter);
    EXPECT_EQ(exposure, c.exposureAfter);
}

// A sign change is solved linearly. From {30, 1000, 20} to gain 33, exposure 1100, error -10, the
// zero lies two thirds of the way: gain 30 + 2 = 32, exposure 1000 + 66 = 1066. If the fractions
// cut off so that the result equals the previous step, the T001 ends with 0 while the P031 returns
// the error and goes on. The T001 also keeps at least 0.4 of the exposure in an up step, 1001 to
// 400, where the P031 drops to 250.
const BrightnessCase kBrightness[] = {
    {"PlainWithinWideTolerance", false, 150, 148, 0, 0.025, 0, 33, 210, {}, false, 0, 33, 210},
    {"PlainOutsideNarrowTolerance", false, 150, 148, 0, 0.005, 0, 33, 210, {}, false, 2, 33, 211},
    {"PlainDarkStopsAtTheLimits", false, 180, 80, 0, 0.005, 0, 60, 3400, {}, false, 100, 60, 3500},
    {"PlainInterpolatesAfterASignChange",
     false,
     150,
     160,
     0,
     0.025,
     0,
     33,
     1100,
     {30, 1000, 20},
     false,
     -10,
     32,
     1066},
    {"PlainLandingOnThePreviousStepEnds",
     false,
     150,
     250,
     0,
     0.025,
     0,
     33,
     1100,
     {30, 1000, 1},
     false,
     0,
     30,
     1000},
    {"PlainFixedGainStays", false, 180, 80, 0, 0.025, 0, 20, 1000, {}, true, 100, 20, 1392},
    {"UpStepDownStopsAtZero", false, 240, 240, 0.5, 0.005, 0.05, 2, 1001, {}, false, -45, 0, 550},
    {"UpExposureFactorHasAFloor",
     false,
     240,
     240,
     0.3125,
     0.005,
     0.125,
     20,
     1001,
     {},
     false,
     -18,
     17,
     400},
    {"UpWithinTenTimesTolerance",
     false,
     240,
     240,
     0.0704,
     0.005,
     0.07,
     20,
     1000,
     {},
     false,
     0,
     20,
     1000},
    {"UpBelowOnePointKeepsTheMeasuredSettings",
     false,
     240,
     240,
     0.0537,
     0.005,
     0.05,
     56,
     384,
     {},
     false,
     0,
     56,
     384},
    {"NoUpReadingStepsTheGainUpByAtLeastThree",
     false,
     240,
     100,
     0,
     0.005,
     0.07,
     20,
     1000,
     {},
     false,
     140,
     25,
     1549},
    {"P031PlainGainSlopeIsHalf", true, 180, 80, 0, 0.02, 0, 7, 140, {}, false, 100, 8, 194},
    {"P031UpExposureHasNoFloor",
     true,
     240,
     240,
     0.3125,
     0.005,
     0.125,
     20,
     1001,
     {},
     false,
     -18,
     17,
     250},
    {"P031StepDownStopsAtZero", true, 240, 240, 0.5, 0.005, 0.05, 1, 1001, {}, false, -45, 0, 550},
    {"P031LandingOnThePreviousStepGoesOn",
     true,
     150,
     250,
     0,
     0.025,
     0,
     33,
     1100,
     {30, 1000, 1},
     false,
     -100,
     30,
     1000},
    {"P031NoUpReadingInterpolatesAfterASignChange",
     true,
     240,
     250,
     0,
     0.005,
     0.07,
     20,
     1000,
     {10, 800, 30},
     false,
     -10,
     17,
     950},
};
INSTANTIATE_TEST_SUITE_P(Cases, CalibrateBrightnessTest, ::testing::ValuesIn(kBrightness),
                         caseName<BrightnessCase>);

// ---- CalibrateWB ----

struct WbCase {
    const char* name;
    int avr, red, greenRed, blue, greenBlue;
    // The order is red, greenRed, blue, greenBlue, the same as that of the means above.
    ColourGains before;
    bool balanced;
    ColourGains after;
};

class CalibrateWBTest : public VirtualClock, public ::testing::WithParamInterface<WbCase> {};

TEST_P(CalibrateWBTest, ProposesColourGains) {
    const WbCase& c = GetParam();
    SceneChip chip(ci::mt9t001CalibrationProfile());
    FrameAnalysis means;
    means.red = c.red;
    means.greenRed = c.greenRed;
    means.blue = c.blue;
    means.greenBlue = c.greenBlue;
    ColourGains gains = c.before;
    const int r = chip.calibration.CalibrateWB(c.avr, means, &gains);
    // Only zero or non-zero is checked, as the size of a non-zero result differs with the case.
    EXPECT_EQ(r == 0, c.balanced);
    EXPECT_EQ(gains, c.after);
}

// The numbers follow from a gain c acting as (c + 8) / 16. Red at 80 for a target of 100 needs 16
// x 100 / 80 - 8 = 12. Blue at 125 gives 4.8, rounded to 5, while greenRed at 90 gives 9.78, cut
// to 9. Red at 97 gives 8.49, which rounds back to 8, so it is moved by one to 9; without that
// step the colour loop could not progress.
const WbCase kWb[] = {
    {"AllWithinTwoIsBalanced", 100, 102, 98, 101, 99, {8, 8, 8, 8}, true, {8, 8, 8, 8}},
    {"AVeryDarkChannelGetsTheLargestGain",
     200,
     7,
     200,
     200,
     200,
     {8, 8, 8, 8},
     false,
     {15, 8, 8, 8}},
    {"ProportionalRedAndBlueRound", 100, 80, 100, 125, 100, {8, 8, 8, 8}, false, {12, 8, 5, 8}},
    {"GreensTruncate", 100, 100, 90, 100, 110, {8, 8, 8, 8}, false, {8, 9, 8, 6}},
    {"StuckChannelStepsByOne", 100, 97, 100, 100, 100, {8, 8, 8, 8}, false, {9, 8, 8, 8}},
    {"ABrightStuckChannelStepsDown", 100, 103, 100, 100, 100, {8, 8, 8, 8}, false, {7, 8, 8, 8}},
    {"AnEmptyChannelGetsZero", 100, 0, 100, 100, 100, {8, 8, 8, 8}, false, {0, 8, 8, 8}},
};
INSTANTIATE_TEST_SUITE_P(Cases, CalibrateWBTest, ::testing::ValuesIn(kWb), caseName<WbCase>);

// ---- CalibrateV ----

using CalibrateVTest = VirtualClock;

TEST_F(CalibrateVTest, DerivedLightIsInterpolatedWithoutAFrame) {
    SceneChip chip(ci::mt9t001CalibrationProfile());
    chip.add(1, 18, 1000, 20);
    chip.add(1, 22, 1800, 20);
    // CalibrateV takes the light first and the video mode second, the reverse of add() and
    // RestoreSettings.
    ASSERT_EQ(chip.calibration.CalibrateV(20, 1), 0);
    EXPECT_EQ(chip.frames, 0);
    ASSERT_EQ(chip.calibrationCount(), 3u);
    const CalibrationEntry e = chip.calibrationEntry(2);
    EXPECT_EQ(e.lightMode, 20);
    // Light 20 lies halfway between 18 and 22, so its exposure is the middle of 1000 and 1800. The
    // gain is not a plain mean: both neighbours have 20, and 25 is stored.
    EXPECT_EQ(e.exposure, 1400);
    EXPECT_EQ(e.gainIndex, 25);
}

TEST_F(CalibrateVTest, Light22OverTheGainLimitMovesTheExcessToTheExposure) {
    SceneChip chip(ci::mt9t001CalibrationProfile());
    chip.deviceType = 4;  // factor 1.8
    chip.add(6, 18, 1000, 50);
    // With no light at all no setting can reach the target, so the pass is driven into its limits
    // and its start value can be read from the log.
    chip.brightness = 0.0;  // a black scene
    // 2850, then the exposure limit, black still with the gain fixed: the pair fails.
    EXPECT_EQ(chip.calibration.CalibrateV(22, 6), -13);
    EXPECT_EQ(chip.frames, 2);
    // The one entry is the light 18 added above.
    EXPECT_EQ(chip.calibrationCount(), 1u) << "nothing stored";
    // Gain 50 x 1.5 = 75: 15 over 60 adds 1050 to 1000 + 800; the pass starts there, capped
    // at 3000, with the gain fixed at 60.
    ASSERT_EQ(chip.exposures.size(), 2u);
    EXPECT_EQ(chip.exposures.front(), 2850u);
    EXPECT_EQ(chip.exposures.back(), 3500u);
}

TEST_F(CalibrateVTest, UncalibratedPairsAndModesWithoutAFrameSize) {
    SceneChip chip(ci::mt9t001CalibrationProfile());
    // A pair that is not calibrated is answered with 0, like a success, so only the frame count
    // and the table show that nothing was done.
    EXPECT_EQ(chip.calibration.CalibrateV(5, 15), 0);
    EXPECT_EQ(chip.calibrationCount(), 0u);
    EXPECT_EQ(chip.frames, 0);
    // The window mode has no frame size; the answer comes before the device mutex is needed.
    std::recursive_mutex* none = nullptr;
    ParallelCalibration unlocked(ci::mt9t001CalibrationProfile(), chip, chip, none);
    EXPECT_EQ(unlocked.CalibrateV(1, 11), -1);
    SceneChip p031(ci::mt9p031CalibrationProfile());
    EXPECT_EQ(p031.calibration.CalibrateV(1, 21), 0);
    EXPECT_EQ(p031.frames, 0);
}

TEST_F(CalibrateVTest, Light27InItsOwnModeIsMeasuredAndStored) {
    SceneChip chip(ci::mt9t001CalibrationProfile());
    ASSERT_EQ(chip.calibration.CalibrateV(27, 15), 0);
    // Only a lower bound, since the number of frames depends on how fast the steps converge.
    EXPECT_GT(chip.frames, 0);
    ASSERT_EQ(chip.calibrationCount(), 1u);
    EXPECT_EQ(chip.calibrationEntry(0).lightMode, 27);
    EXPECT_EQ(chip.calibrationEntry(0).videoMode, 15);
}

TEST_F(CalibrateVTest, Light14HasAColourPassOnlyOnTheFiveMegapixelSensor) {
    SceneChip p031(ci::mt9p031CalibrationProfile());
    SceneChip t001(ci::mt9t001CalibrationProfile());
    // A brighter scene than the default, set alike for both sensors so that only their profiles
    // differ.
    p031.brightness = t001.brightness = 3.0;
    ASSERT_EQ(p031.calibration.CalibrateV(14, 6), 0);
    ASSERT_EQ(t001.calibration.CalibrateV(14, 6), 0);
    // A colour trial takes a frame without programming an exposure.
    EXPECT_GT(p031.frames, static_cast<int>(p031.exposures.size()));
    EXPECT_EQ(t001.frames, static_cast<int>(t001.exposures.size()));
}

TEST_F(CalibrateVTest, ACaptureOrWriteFailureEndsWithoutAnEntry) {
    SceneChip chip(ci::mt9t001CalibrationProfile());
    chip.captureResult = -13;
    EXPECT_EQ(chip.calibration.CalibrateV(27, 15), -13);
    // Cleared so that the second run can fail only through the register write; its -5 comes from
    // writeGainRegister and is passed on unchanged.
    chip.captureResult = 0;
    chip.failWrites = true;
    EXPECT_EQ(chip.calibration.CalibrateV(27, 15), -5);
    EXPECT_EQ(chip.calibrationCount(), 0u);
}

TEST_F(CalibrateVTest, AFullTableRefusesTheNextEntry) {
    SceneChip chip(ci::mt9t001CalibrationProfile());
    // 58 fillers and the two neighbours of light 20 fill the table's 60 places. The fillers use
    // another video mode and a different light each, so they cannot stand in for the pair under
    // test. Light 20 is derived without a frame, so the refusal comes from storing it.
    for (int i = 0; i < 58; ++i)
        chip.add(2, 31 + i, 100, 10);
    chip.add(1, 18, 1000, 20);
    chip.add(1, 22, 1800, 20);
    EXPECT_EQ(chip.calibration.CalibrateV(20, 1), -2);
    EXPECT_EQ(chip.calibrationCount(), 60u);
}

// ---- RestoreSettings ----

struct RestoreCase {
    const char* name;
    bool p031;
    // level is the brightness setting asked for. For light 18 it selects a neighbouring light's
    // entry, for example level 3 gives light 20.
    int videoMode, light, level;
    std::vector<std::array<int, 4>> entries;  // video mode, light, exposure, gain
    unsigned exposure;                        // 0: the sensor is not touched
    // -1 leaves the gain unchecked, and -2 switches to comparing the whole register.
    int gainCode;                             // low byte of the written blue register; -1: none
    std::uint16_t blueRegister;               // when gainCode is -2: the whole register
};

class RestoreSettingsTest : public VirtualClock,
                            public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(RestoreSettingsTest, LooksUpAndAdjusts) {
    const RestoreCase& c = GetParam();
    SceneChip chip(c.p031 ? ci::mt9p031CalibrationProfile() : ci::mt9t001CalibrationProfile());
    for (const auto& e : c.entries)
        chip.add(e[0], e[1], e[2], e[3]);
    EXPECT_EQ(chip.calibration.RestoreSettings(c.videoMode, c.light, c.level), 0);
    // A lookup without an entry still returns 0, so the empty logs are the only evidence that the
    // sensor kept its settings.
    if (c.exposure == 0) {
        EXPECT_TRUE(chip.exposures.empty());
        EXPECT_TRUE(chip.writes.empty());
        return;
    }
    ASSERT_EQ(chip.exposures.size(), 1u);
    EXPECT_EQ(chip.exposures[0], c.exposure);
    if (c.gainCode == -2) {
        // Two registers are compared in full, to show that the colour gain in the high byte is
        // raised as well and not in the blue channel alone.
        EXPECT_EQ(chip.gainRegisterShadow(0x2C), c.blueRegister);
        EXPECT_EQ(chip.gainRegisterShadow(0x2B), c.blueRegister);
    } else if (c.gainCode >= 0) {
        EXPECT_EQ(chip.gainRegisterShadow(0x2C) & 0xFF, c.gainCode);
    }
}

// The exposures of lights 18 to 22 are 100 apart and all gains are equal, so the exposure
// programmed tells which entry was used.
const std::vector<std::array<int, 4>> kLevels = {{1, 18, 1000, 10}, {1, 19, 1100, 10},
                                                 {1, 20, 1200, 10}, {1, 21, 1300, 10},
                                                 {1, 22, 1400, 10}, {1, 1, 500, 10}};

// Light 3 at level 3 has two outcomes. Without an entry for light 30 the gain rises from 50 to 55,
// written as 63, and the exposure grows to 1350. With one, the exposure moves two fifths of the
// way from 1000 to 1500, to 1200, and the gain stays at 50, written as 58. In the P031 row for
// light 17, 0x3F77 is colour gain 0x3F with code 0x77, which is gain 63.
const RestoreCase kRestore[] = {
    {"Light18HighLevelIsLight22", false, 1, 18, 8, kLevels, 1400, -1, 0},
    {"Light18Level3IsLight20", false, 1, 18, 3, kLevels, 1200, -1, 0},
    // 13 looks up 4, which the table lookup finds stored as 18.
    {"Light13IsLight4", false, 1, 13, 1, kLevels, 1000, -1, 0},
    {"Light3RaisesGainThenExposure",
     false,
     1,
     3,
     3,
     {{1, 3, 1000, 50}},
     1000 + 140 + 210,
     55 + 8,
     0},
    {"Light3TowardsLight30", false, 1, 3, 3, {{1, 3, 1000, 50}, {1, 30, 1500, 50}}, 1200, 58, 0},
    {"Light17BrightensEverything", false, 1, 17, 2, kLevels, 4400, -1, 0},
    {"NoEntryTouchesNothing", false, 1, 5, 1, kLevels, 0, -1, 0},
    {"P031Light18Level3IsLight20", true, 1, 18, 3, kLevels, 1200, -1, 0},
    {"P031Light18Level8IsLight22", true, 1, 18, 8, kLevels, 1400, -1, 0},
    {"P031Light17GainRegisters", true, 1, 17, 4, kLevels, 4096 + 800, -2, 0x3F77},
    {"P031Light3InMode19", true, 19, 3, 3, {{19, 3, 1000, 50}}, 1000 + 22 + 60, -1, 0},
};
INSTANTIATE_TEST_SUITE_P(Cases, RestoreSettingsTest, ::testing::ValuesIn(kRestore),
                         caseName<RestoreCase>);

// ---- FastCalibrateV ----

struct FastCase {
    const char* name;
    bool p031;
    // 0 steers by the level, 1 only reports the exposure, 2 steps it up and 3 steps it down
    // whatever the level.
    std::uint8_t kind;
    unsigned start, level;
    unsigned after;  // 0: no exposure written
};

class FastCalibrateVTest : public VirtualClock, public ::testing::WithParamInterface<FastCase> {};

TEST_P(FastCalibrateVTest, NudgesTheExposure) {
    const FastCase& c = GetParam();
    SceneChip chip(c.p031 ? ci::mt9p031CalibrationProfile() : ci::mt9t001CalibrationProfile());
    chip.setCalibrationExposure(c.start);
    // The start value went through the logging setter; without this the size check below would
    // count it as a step.
    chip.exposures.clear();
    std::uint32_t out = 0;
    EXPECT_EQ(chip.calibration.FastCalibrateV(c.kind, &out, c.level), 0);
    if (c.after == 0) {
        EXPECT_TRUE(chip.exposures.empty());
    } else {
        ASSERT_EQ(chip.exposures.size(), 1u);
        EXPECT_EQ(chip.exposures[0], c.after);
    }
    // The out value is checked for kind 1 only; the other kinds are judged by the exposure they
    // program.
    if (c.kind == 1) {
        EXPECT_EQ(out, c.start);
    }
}

// From 500 the step is 10 up but 20 down. On the P031 the levels 205 and 215 still count as inside
// the dead band. The end rows pin the limits: a step down stops at 1, never at 0 or below, where
// an unsigned value would wrap, and a step up from 21470 stops at 21474.
const FastCase kFast[] = {
    {"DeadBandChangesNothing", false, 0, 500, 210, 0},
    {"DarkStepsUp", false, 0, 500, 204, 510},
    {"BrightStepsDown", false, 0, 500, 216, 480},
    {"Kind3StaysAtOneOrMore", false, 3, 30, 0, 1},
    {"Kind2StaysWithinTheShutterRange", false, 2, 21470, 0, 21474},
    {"Kind1Reports", false, 1, 777, 0, 0},
    {"P031DeadBandLow", true, 0, 500, 205, 0},
    {"P031DeadBandHigh", true, 0, 500, 215, 0},
    {"P031Kind3StepsByTwenty", true, 3, 500, 0, 480},
    {"P031Kind3StaysAtOneOrMore", true, 3, 10, 0, 1},
};
INSTANTIATE_TEST_SUITE_P(Cases, FastCalibrateVTest, ::testing::ValuesIn(kFast), caseName<FastCase>);

}  // namespace
}  // namespace citest
