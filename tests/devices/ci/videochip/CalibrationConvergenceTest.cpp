// The calibration procedure on the three-megapixel sensor's driver and model: it settles within
// its trial limits on moderate, very bright and very dark scenes and with unequal colour
// channels, and the stored pair, restored and captured, measures as the target table asks.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ComponentFixture.h"
#include "FirmwareHub.h"
#include "SensorDriverFixture.h"
#include "access/ModelTables.h"
#include "camreader/SimMt9p031.h"
#include "camreader/SimMt9t001.h"
#include "chips/CCamMT9P031.h"
#include "chips/CCamMT9T001.h"
#include "chips/ParallelCalibration.h"
#include "ci/CCamFirmware.h"

namespace citest {
namespace {

using namespace sim::camreader;

struct Scene {
    float level = 120;
    std::array<float, 4> sensitivity{1, 1, 1, 1};
};

class CalibrationConvergenceTest : public ComponentFixture {
protected:
    void TearDown() override {
        hub_.reset();
        ComponentFixture::TearDown();
    }
    void start(const Scene& scene) {
        FakeReaderConfig config = fakeReaderConfig(kFx3Product);
        FakeReader& reader = openReader(config);
        sensor_ = simAttachMt9t001(reader.bus());
        sensor_->connectFrames({&reader.sim().frames(), &reader.bridge(), nullptr,
                                std::make_shared<SpreadRenderer>(scene.level, scene.sensitivity)});
        hub_ = std::make_unique<FirmwareHub>(reader);
        ASSERT_EQ(hub_->GetFirmware()->Initialize(hub_.get()), 0);
        const VideoChipInitParams params{1, 0, 0, 0, 0};
        ASSERT_EQ(chip_.Initialize(hub_.get(), &params), 0);
        logLines();
    }
    // Restores the pair and measures one capture of it.
    ci::FrameAnalysis measure(int videoMode, int light, int brightCut = 240) {
        EXPECT_EQ(chip_.RestoreSettings(videoMode, light, 1, 1), 0);
        std::int32_t width = 0, height = 0, bytes = 0;
        EXPECT_EQ(VideoModeToFrameSize(videoMode, &width, &height, &bytes), 0);
        std::vector<std::uint8_t> frame(static_cast<std::size_t>(bytes));
        ci::FrameAnalysis a;
        EXPECT_EQ(chip_.calibration().GetFrameAndAnalyse(frame.data(), bytes, width, height,
                                                         brightCut, &a),
                  0);
        return a;
    }
    CalibrationEntry stored() const { return chip_.calibrationEntry(chip_.calibrationCount() - 1); }
    std::size_t frames() const { return sensor_->framesPutOut(); }

    std::shared_ptr<SimMt9t001> sensor_;
    std::unique_ptr<FirmwareHub> hub_;
    ci::CCamMT9T001 chip_;
};

TEST_F(CalibrationConvergenceTest, ModerateSceneMeetsThePlainTarget) {
    start({});
    ASSERT_EQ(chip_.CalibrateV(27, 15, 1), 0);
    EXPECT_LE(frames(), 50u);
    ASSERT_EQ(chip_.calibrationCount(), 1u);
    EXPECT_TRUE(contains(logLines(), "CCamMT9T001::CalibrateMicron: OK"));
    // Light 27: target 150 on AVR, tolerance 0.025.
    EXPECT_NEAR(measure(15, 27).avr, 150, 0.025 * 100 + 1);
}

TEST_F(CalibrationConvergenceTest, ModerateSceneMeetsTheUpTargetAfterTheColourPass) {
    start({});
    ASSERT_EQ(chip_.CalibrateV(1, 3, 1), 0);
    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, "CCamMT9T001::CalibrateMicron: COLOR CALIBRATION"));
    EXPECT_LE(frames(), 100u);  // two passes and the colour pass share their 50 trials
    // Light 1 with its colours known: 5 % of the lit pixels at 240 or above.
    EXPECT_NEAR(measure(3, 1).up * 100, 5, 0.5);
}

TEST_F(CalibrationConvergenceTest, VeryBrightSceneBringsTheGainDownWithoutWrapping) {
    start({2000, {1, 1, 1, 1}});
    ASSERT_EQ(chip_.CalibrateV(1, 3, 1), 0);
    const CalibrationEntry e = stored();
    EXPECT_LT(e.gainIndex, 38);  // the start gain of the mode
    // A step down from the smallest gains stops at 0: no code jumps from there to the top.
    int previous = -1;
    for (const auto& w : sensor_->writes()) {
        if (w.reg != 0x2C)
            continue;
        const int code = w.value & 0x7F;
        EXPECT_FALSE(previous >= 0 && previous <= 8 + 3 && code > 8 + 10)
            << "gain code " << previous << " then " << code;
        previous = code;
    }
}

// A scene no setting makes readable (a covered sensor): the search ends at its limits, and the
// pair fails rather than store settings that whiten every ordinary card.
TEST_F(CalibrationConvergenceTest, VeryDarkSceneFailsAtTheLimitsAndStoresNothing) {
    start({0.5f, {1, 1, 1, 1}});
    EXPECT_EQ(chip_.CalibrateV(27, 15, 1), -13);
    EXPECT_LE(frames(), 50u);
    EXPECT_TRUE(contains(logLines(), "too dark at the longest exposure and highest gain (3500"));
    EXPECT_EQ(chip_.calibrationCount(), 0u);
}

struct ColourCase {
    const char* name;
    std::array<float, 4> sensitivity;  // green-red, red, blue, green-blue
    int red, blue;                     // -1: balanced within 2 (or a repeat) is enough
};

class CalibrationColourTest : public CalibrationConvergenceTest,
                              public ::testing::WithParamInterface<ColourCase> {};

TEST_P(CalibrationColourTest, BalancesTheChannels) {
    const ColourCase& c = GetParam();
    start({120, c.sensitivity});
    ASSERT_EQ(chip_.CalibrateV(1, 3, 1), 0);
    const CalibrationEntry e = stored();
    if (c.red >= 0) {
        EXPECT_EQ(e.red, c.red);
        return;
    }
    const ci::FrameAnalysis a = measure(3, 1);
    const bool repeated = contains(logLines(), "STOP COLOR (REPEAT)");
    if (!repeated) {
        EXPECT_NEAR(a.red, a.avr, 2);
        EXPECT_NEAR(a.blue, a.avr, 2);
    }
    EXPECT_GT(e.red, 8);   // the weak red channel gained
    EXPECT_LT(e.blue, 8);  // the strong blue one gave up gain
}

const ColourCase kColours[] = {
    {"HalfRedAndStrongBlue", {1.0f, 0.5f, 1.4f, 1.0f}, -1, -1},
    // Red sees a third of the light: few red pixels clear the dark cut.
    {"VeryDarkRedGetsTheLargestGain", {1.0f, 0.35f, 1.0f, 1.0f}, 15, -1},
};
INSTANTIATE_TEST_SUITE_P(Cases, CalibrationColourTest, ::testing::ValuesIn(kColours),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The five-megapixel sensor ----

class P031ConvergenceTest : public ComponentFixture {
protected:
    void TearDown() override {
        hub_.reset();
        ComponentFixture::TearDown();
    }
    void start(const Scene& scene) {
        FakeReader& reader = openReader(fakeReaderConfig(kFx3Product));
        sensor_ = simAttachMt9p031(reader.bus());
        sensor_->connectFrames({&reader.sim().frames(), &reader.bridge(), nullptr,
                                std::make_shared<SpreadRenderer>(scene.level, scene.sensitivity)});
        hub_ = std::make_unique<FirmwareHub>(reader);
        ASSERT_EQ(hub_->GetFirmware()->Initialize(hub_.get()), 0);
        const VideoChipInitParams params{1, 0x20000000, 0, 0, 0};
        ASSERT_EQ(chip_.Initialize(hub_.get(), &params), 0);
        logLines();
    }
    ci::FrameAnalysis measure(int videoMode, int light) {
        EXPECT_EQ(chip_.RestoreSettings(videoMode, light, 1, 1), 0);
        std::int32_t width = 0, height = 0, bytes = 0;
        EXPECT_EQ(VideoModeToFrameSize(videoMode, &width, &height, &bytes), 0);
        std::vector<std::uint8_t> frame(static_cast<std::size_t>(bytes));
        ci::FrameAnalysis a;
        EXPECT_EQ(
            chip_.calibration().GetFrameAndAnalyse(frame.data(), bytes, width, height, 240, &a), 0);
        return a;
    }
    CalibrationEntry stored() const { return chip_.calibrationEntry(chip_.calibrationCount() - 1); }

    std::shared_ptr<SimMt9p031> sensor_;
    std::unique_ptr<FirmwareHub> hub_;
    ci::CCamMT9P031 chip_;
};

TEST_F(P031ConvergenceTest, ModerateSceneMeetsThePlainTarget) {
    start({});
    ASSERT_EQ(chip_.CalibrateV(27, 21, 1), 0);
    EXPECT_LE(sensor_->framesPutOut(), 50u);
    // Light 27: target 170 on AVR, tolerance 0.025.
    EXPECT_NEAR(measure(21, 27).avr, 170, 0.025 * 100 + 1);
}

TEST_F(P031ConvergenceTest, ModerateSceneMeetsTheUpTargetAfterTheColourPass) {
    start({});
    ASSERT_EQ(chip_.CalibrateV(1, 19, 1), 0);
    EXPECT_TRUE(contains(logLines(), "CCamMT9P031::CalibrateMicron: COLOR CALIBRATION"));
    // Light 1 with its colours known: 15 % of the lit pixels at 240 or above. The search ends
    // once the error truncates to 0, that is below one point.
    EXPECT_NEAR(measure(19, 1).up * 100, 15, 1);
}

TEST_F(P031ConvergenceTest, VeryBrightSceneBringsTheGainDownWithoutWrapping) {
    start({2000, {1, 1, 1, 1}});
    ASSERT_EQ(chip_.CalibrateV(1, 19, 1), 0);
    EXPECT_LT(stored().gainIndex, 15);  // the start gain of the mode
    EXPECT_GE(stored().exposure, 1);
}

// The plain rule has no gain ceiling of its own, but from index 72 on the gain code wraps to
// the smallest analog gains: the search stops below, and the stored pair is the brighter one.
TEST_F(P031ConvergenceTest, VeryDarkSceneStopsTheGainBeforeItsCodeWraps) {
    start({0.5f, {1, 1, 1, 1}});
    ASSERT_EQ(chip_.CalibrateV(27, 21, 1), 0);
    EXPECT_LE(sensor_->framesPutOut(), 50u);
    const CalibrationEntry e = stored();
    EXPECT_LE(e.gainIndex, 71);
    EXPECT_LE(e.exposure, 21474) << "the exposure's only ceiling is the shutter's range";
    const int restored = measure(21, 27).avr;

    // The same exposure with the gain one index beyond, and with the one a wrapped search kept.
    for (int wrapped : {72, 255}) {
        std::uint16_t value = 0;
        ci::CCamMT9P031::GainRegisterValue(wrapped, e.red, &value);
        for (int reg : {0x2B, 0x2C, 0x2D, 0x2E})
            ASSERT_EQ(chip_.WriteReg(reg, static_cast<std::uint8_t>(value >> 8),
                                     static_cast<std::uint8_t>(value)),
                      0);
        std::vector<std::uint8_t> frame(648 * 486);
        ci::FrameAnalysis a;
        ASSERT_EQ(
            chip_.calibration().GetFrameAndAnalyse(frame.data(), 648 * 486, 648, 486, 240, &a), 0);
        EXPECT_GT(restored, a.avr) << "gain index " << wrapped;
    }
}

TEST_F(P031ConvergenceTest, UnequalChannelsAreBalanced) {
    start({120, {1.0f, 0.5f, 1.4f, 1.0f}});
    ASSERT_EQ(chip_.CalibrateV(1, 19, 1), 0);
    const CalibrationEntry e = stored();
    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, "CCamMT9P031::CalibrateWB: COLOR CALIBRATION OK") ||
                contains(lines, "STOP COLOR (REPEAT)"));
    // The brightness pass after the colours moves the levels a little.
    const ci::FrameAnalysis a = measure(19, 1);
    EXPECT_NEAR(a.red, a.avr, 4);
    EXPECT_NEAR(a.blue, a.avr, 4);
    EXPECT_GT(e.red, 5);
    EXPECT_LT(e.blue, 5);
}

// ---- Both sensors at their slowest mode ----

// Each driver waits for a frame its frame time and the exposure, lengthened: the stored exposure
// stays within the shutter's range, and the restored pair captures with the frame source giving
// up its reads when the driver does.
struct SlowestModeCase {
    const char* name;
    bool fiveMegapixel;
    int videoMode;  // the one with the longest frame
    float level;
};

class SlowestModeCalibrationTest : public ComponentFixture,
                                   public ::testing::WithParamInterface<SlowestModeCase> {
protected:
    void TearDown() override {
        hub_.reset();
        ComponentFixture::TearDown();
    }
    void start(const SlowestModeCase& c) {
        FakeReader& reader = openReader(fakeReaderConfig(kFx3Product));
        frames_ = &reader.sim().frames();
        const SimFrameOutput connection{
            frames_, &reader.bridge(), nullptr,
            std::make_shared<SpreadRenderer>(c.level, std::array<float, 4>{1, 1, 1, 1})};
        std::uint32_t options = 0;
        if (c.fiveMegapixel) {
            auto sensor = simAttachMt9p031(reader.bus());
            sensor->connectFrames(connection);
            wait_ = [this] { return p031_.readTimeout(); };
            chip_ = &p031_;
            options = 0x20000000;
        } else {
            auto sensor = simAttachMt9t001(reader.bus());
            sensor->connectFrames(connection);
            wait_ = [this] { return t001_.lastTimeoutMs(); };
            chip_ = &t001_;
        }
        hub_ = std::make_unique<FirmwareHub>(reader);
        ASSERT_EQ(hub_->GetFirmware()->Initialize(hub_.get()), 0);
        const VideoChipInitParams params{1, options, 0, 0, 0};
        ASSERT_EQ(chip_->Initialize(hub_.get(), &params), 0);
        logLines();
    }

    SimFrameSource* frames_ = nullptr;
    std::function<std::uint32_t()> wait_;
    std::unique_ptr<FirmwareHub> hub_;
    ci::CCamMT9T001 t001_;
    ci::CCamMT9P031 p031_;
    ci::CCamVideoChip* chip_ = nullptr;
};

TEST_P(SlowestModeCalibrationTest, StoredPairCapturesWithinTheFrameWait) {
    const SlowestModeCase& c = GetParam();
    start(c);
    ASSERT_EQ(chip_->CalibrateV(27, c.videoMode, 1), 0);
    const CalibrationEntry e = chip_->calibrationEntry(chip_->calibrationCount() - 1);
    EXPECT_LE(e.exposure, 21474) << "the shutter's range";
    // The last frame of the search was taken with the stored exposure: its wait is the pair's.
    const std::uint32_t waitMs = wait_();
    frames_->setReadLimitMs(waitMs);
    ASSERT_EQ(chip_->RestoreSettings(c.videoMode, 27, 1, 1), 0);
    std::int32_t width = 0, height = 0, bytes = 0;
    ASSERT_EQ(VideoModeToFrameSize(c.videoMode, &width, &height, &bytes), 0);
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(bytes));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(chip_->GetRawFrame(frame.data(), static_cast<unsigned>(bytes)), 0)
            << "capture " << i;
        EXPECT_EQ(wait_(), waitMs) << "capture " << i;
    }
    EXPECT_EQ(frames_->lateFrames(), 0u);
}

const SlowestModeCase kSlowestModeCases[] = {
    {"ThreeMegapixelDark", false, 1, 2.5f},
    {"ThreeMegapixelBright", false, 1, 2000},
    {"FiveMegapixelDark", true, 7, 0.5f},
    {"FiveMegapixelBright", true, 7, 2000},
};
INSTANTIATE_TEST_SUITE_P(Cases, SlowestModeCalibrationTest, ::testing::ValuesIn(kSlowestModeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace citest
