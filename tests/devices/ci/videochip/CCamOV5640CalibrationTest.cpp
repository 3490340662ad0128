// The OV5640 driver's exposure and colour calibration against the simulated sensor, whose
// frames follow the exposure and gain the driver programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Ov5640Fixture.h"
#include "TestCharts.h"

namespace citest {
namespace ov5640test {
namespace {

constexpr int kMode = 6;  // 640 x 480: cheap frames

// A card of one level whatever the exposure: a search on it never converges.
class FixedRenderer final : public SimFrameRenderer {
public:
    explicit FixedRenderer(std::uint8_t level) : level_(level) {}
    void render(const SimFrameRequest& request, std::uint8_t* out) override {
        std::memset(out, level_, static_cast<std::size_t>(request.width) * request.height);
    }

private:
    const std::uint8_t level_;
};

Bytes table(std::initializer_list<Bytes> records) {
    Bytes t;
    for (const Bytes& r : records)
        t.insert(t.end(), r.begin(), r.end());
    return t;
}

class Ov5640Calibration : public Ov5640Driver {
protected:
    void startRaw(Bytes calibrationTable, std::shared_ptr<SimFrameRenderer> renderer,
                  int videoMode = kMode) {
        StartOptions options;
        options.calibration = std::move(calibrationTable);
        start(options);
        camera(1).connectFrames({&reader_->sim().frames(), &reader_->bridge(),
                                 [] {
                                     SimLitGroups lit;
                                     lit.white = true;
                                     return lit;
                                 },
                                 std::move(renderer)});
        simConnectFrameStart(reader_->bridge(), *pair_, false);
        ASSERT_EQ(chip_->SetVideoMode(videoMode), 0);
    }
    ::CalibrationEntry last() const {
        return chip_->calibrationEntry(chip_->calibrationCount() - 1);
    }
    // One frame of the calibration's mode.
    int capture(int videoMode = kMode) {
        std::int32_t width = 0, height = 0, bytes = 0;
        EXPECT_EQ(VideoModeToFrameSize(videoMode, &width, &height, &bytes), 0);
        std::vector<std::uint8_t> frame(static_cast<std::size_t>(bytes));
        return chip_->GetRawFrame(frame.data(), static_cast<unsigned>(frame.size()));
    }
};

TEST_F(Ov5640Calibration, Light12TakesTheAxialLeftEntryWithoutAFrame) {
    startRaw(table({calibration(7, 11, 321, 0x33, 0x201, 0x302, 0x403)}),
             std::make_shared<SimFlatRenderer>(120.0f));
    const std::size_t frames = camera(1).framesPutOut();
    ASSERT_EQ(chip_->calibrationCount(), 1u);

    EXPECT_EQ(chip_->CalibrateV(12, kMode, 1), 0);

    EXPECT_EQ(camera(1).framesPutOut(), frames);
    ASSERT_EQ(chip_->calibrationCount(), 2u);
    const ::CalibrationEntry e = last();
    EXPECT_EQ(e.videoMode, kMode);
    EXPECT_EQ(e.lightMode, 12);
    EXPECT_EQ(e.exposure, 321);
    EXPECT_EQ(e.gainIndex, 0x33);
    EXPECT_EQ(e.blue, 0x201);
    EXPECT_EQ(e.red, 0x302);
    EXPECT_EQ(e.greenRed, 0x403);
    EXPECT_EQ(e.greenBlue, 0x400);
    EXPECT_EQ(e.cameraGroup, 1);
}

TEST_F(Ov5640Calibration, AnEntryIsSavedAfterFiftyPassesWithoutConvergence) {
    // Light 2 keeps its colours, so only the brightness passes read frames; a card below the
    // dark threshold never reaches the target.
    startRaw({}, std::make_shared<FixedRenderer>(40));
    const std::size_t frames = camera(1).framesPutOut();

    EXPECT_EQ(chip_->CalibrateV(2, kMode, 1), 0);

    EXPECT_EQ(camera(1).framesPutOut() - frames, 50u);
    ASSERT_EQ(chip_->calibrationCount(), 1u);
    const ::CalibrationEntry e = last();
    EXPECT_EQ(e.videoMode, kMode);
    EXPECT_EQ(e.lightMode, 2);
    EXPECT_EQ(e.red, 0x5B0);
    EXPECT_EQ(e.blue, 0x5B0);
    EXPECT_EQ(e.gainIndex, 255);  // the search pushed the gain to its bound
}

TEST_F(Ov5640Calibration, ACentreMeanWithinTwoOfTheTargetEndsAfterOneFrame) {
    // Light 30 keeps its start colours and aims the centre mean at 230.
    startRaw({}, std::make_shared<FixedRenderer>(229));
    const std::size_t frames = camera(1).framesPutOut();

    EXPECT_EQ(chip_->CalibrateV(30, kMode, 1), 0);

    EXPECT_EQ(camera(1).framesPutOut() - frames, 1u);
    ASSERT_EQ(chip_->calibrationCount(), 1u);
    const ::CalibrationEntry e = last();
    EXPECT_EQ(e.lightMode, 30);
    EXPECT_EQ(e.exposure, 500);
    EXPECT_EQ(e.gainIndex, 128);
    EXPECT_EQ(e.red, 0x64C);
    EXPECT_EQ(e.blue, 0x462);
    EXPECT_EQ(e.greenRed, 0x400);
}

TEST_F(Ov5640Calibration, TheColourStepKeepsTheGainsTheSensorComputed) {
    startRaw({}, std::make_shared<SimFlatRenderer>(120.0f));
    camera(1).setAutoWhiteBalanceGains(0x612, 0x433, 0x521);

    EXPECT_EQ(chip_->CalibrateV(1, kMode, 1), 0);

    ASSERT_EQ(chip_->calibrationCount(), 1u);
    const ::CalibrationEntry e = last();
    EXPECT_EQ(e.lightMode, 1);
    EXPECT_EQ(e.red, 0x612);
    EXPECT_EQ(e.greenRed, 0x433);
    EXPECT_EQ(e.blue, 0x521);
    EXPECT_EQ(e.greenBlue, 0x5B0);          // the sensor has no gain of its own for it
    EXPECT_EQ(lastWrite(1, 0x3406), 0x01);  // back to manual balance
    EXPECT_TRUE(contains(logLines(), "CCamOV5640_2::CalibrateV:Wait WB calculation Stop"));
}

// The frame period stretches to the exposure, and the driver waits twice its read time-out for a
// frame. At the slowest frame timing (the full array's), a dark calibration stores an exposure two
// of whose periods end within that wait; a card saturated at every exposure fails its pair at the
// shortest exposure and stores nothing. Either way the pair then captures with the frame source
// giving up its reads when the driver does. One scene per case keeps each case's frames few.
class Ov5640SlowestMode : public Ov5640Calibration, public ::testing::WithParamInterface<int> {};

TEST_P(Ov5640SlowestMode, DarkAndBrightPairsCaptureWithinTheFrameWait) {
    constexpr int kSlowest = 7;
    const auto level = static_cast<std::uint8_t>(GetParam());
    startRaw({}, std::make_shared<FixedRenderer>(level), kSlowest);
    const unsigned waitMs = 2 * chip_->readTimeout();
    reader_->sim().frames().setReadLimitMs(waitMs);
    if (level == 255) {
        EXPECT_EQ(chip_->CalibrateV(2, kSlowest, 1), -13);
        EXPECT_EQ(chip_->calibrationCount(), 0u) << "no white pair stored";
        EXPECT_TRUE(contains(logLines(),
                             "CCamOV5640_2::CalibrateV: ERROR - the frame stays too bright at the "
                             "shortest exposure (1 * 100 us)"));
    } else {
        ASSERT_EQ(chip_->CalibrateV(2, kSlowest, 1), 0);
        const ::CalibrationEntry e = last();
        EXPECT_EQ(e.videoMode, kSlowest);
        EXPECT_LE(2 * e.exposure / 10.0, waitMs);
    }
    ASSERT_EQ(chip_->RestoreSettings(kSlowest, 2, 1, 1), 0);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(capture(kSlowest), 0) << "capture " << i;
    EXPECT_EQ(reader_->sim().frames().lateFrames(), 0u);
}

// A dark frame no exposure lifts, readable still, and a white one.
INSTANTIATE_TEST_SUITE_P(Scenes, Ov5640SlowestMode, ::testing::Values(20, 255),
                         [](const auto& info) { return info.param == 255 ? "Bright" : "Dark"; });

// Stored at the search's longest, or lengthened for its light (2.5 times for light 14, 6 times
// for light 39), an exposure past the frame wait is restored within it.
TEST_F(Ov5640Calibration, ExposuresPastTheFrameWaitAreRestoredWithinIt) {
    startRaw(table({calibration(kMode, 1, 2000), calibration(kMode, 2, 3000)}),
             std::make_shared<SimFlatRenderer>(120.0f));
    const unsigned waitMs = 2 * chip_->readTimeout();
    reader_->sim().frames().setReadLimitMs(waitMs);
    for (int light : {2, 14, 39}) {
        ASSERT_EQ(chip_->RestoreSettings(kMode, light, 1, 1), 0);
        EXPECT_EQ(capture(), 0) << "light " << light;
    }
    EXPECT_EQ(reader_->sim().frames().lateFrames(), 0u);
}

// Light 12 takes the axial left light's entry without a frame: copied from an entry stored at
// the search's longest, past the frame wait, what is stored still comes within it.
TEST_F(Ov5640Calibration, CopiedEntryIsStoredWithinTheFrameWait) {
    startRaw(table({calibration(7, 11, 3000)}), std::make_shared<SimFlatRenderer>(120.0f));
    const unsigned waitMs = 2 * chip_->readTimeout();
    ASSERT_EQ(chip_->CalibrateV(12, kMode, 1), 0);
    EXPECT_EQ(last().lightMode, 12);
    EXPECT_LE(2 * last().exposure / 10.0, waitMs);
}

TEST_F(Ov5640Calibration, AFullTableRefusesTheSixtyFirstEntry) {
    Bytes t;
    for (int i = 0; i < 60; ++i) {
        const Bytes r = calibration(7, 1 + i, 100 + i);
        t.insert(t.end(), r.begin(), r.end());
    }
    startRaw(t, std::make_shared<SimFlatRenderer>(120.0f));
    ASSERT_EQ(chip_->calibrationCount(), 60u);

    EXPECT_EQ(chip_->CalibrateV(12, kMode, 1), -2);

    EXPECT_EQ(chip_->calibrationCount(), 60u);
    EXPECT_EQ(last().lightMode, 60);
}

// One step of the brightness search from a fresh search state: gain 20, exposure 140.
struct BrightnessCase {
    const char* name;
    int target;
    int measured;
    double saturated;
    double tolerance;
    double saturationTarget;
    bool gainHeld;
    int result;
    int gain;
    int exposure;
};
class Ov5640Brightness : public Ov5640Driver,
                         public ::testing::WithParamInterface<BrightnessCase> {};

TEST_P(Ov5640Brightness, FirstStep) {
    const BrightnessCase& c = GetParam();
    start();
    std::uint16_t gain = 20;
    std::uint16_t exposure = 140;
    bool gainOnly = false;
    EXPECT_EQ(
        chip_->CalibrateBrightness(c.target, c.measured, c.saturated, &gain, &exposure, 255, 3000,
                                   c.gainHeld, &gainOnly, c.tolerance, c.saturationTarget),
        c.result);
    EXPECT_EQ(gain, c.gain);
    EXPECT_EQ(exposure, c.exposure);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Ov5640Brightness,
    ::testing::Values(
        BrightnessCase{"TwoBelowTargetIsDone", 150, 148, 0, 0.025, 0, false, 0, 20, 140},
        BrightnessCase{"TwoAboveTargetIsDone", 150, 152, 0, 0.025, 0, false, 0, 20, 140},
        BrightnessCase{"ThreeBelowMoves", 150, 147, 0, 0.025, 0, false, 3, 20, 141},
        BrightnessCase{"DarkMovesBoth", 150, 0, 0, 0.025, 0, false, 150, 22, 222},
        BrightnessCase{"HeldGainMovesExposure", 150, 0, 0, 0.025, 0, true, 150, 20, 222},
        // Dropped to the shortest exposure, not to 0, from which no step could lead back.
        BrightnessCase{"OverexposedDropsTheExposure", 0, 255, 0, 0.025, 0, false, -255, 15, 1},
        BrightnessCase{"SaturationOnTarget", 240, 200, 0.15, 0.005, 0.15, false, 0, 20, 140}),
    [](const auto& info) { return std::string(info.param.name); });

using citest::PatternCard;

// The settings of every pass's frame, from the pass lines of the log, in order.
struct PassSettings {
    int exposure;
    int gain;
};
std::vector<PassSettings> passesLogged(const std::vector<std::string>& lines) {
    std::vector<PassSettings> passes;
    for (const auto& line : lines) {
        const auto at = line.find("Calibrate: nExposure = ");
        PassSettings p{};
        if (at != std::string::npos &&
            std::sscanf(line.c_str() + at, "Calibrate: nExposure = %d, nGainAnalog = %d",
                        &p.exposure, &p.gain) == 2)
            passes.push_back(p);
    }
    return passes;
}

// How a search ends, and what is stored for it: the settings the last frame was measured with.
struct SearchEndCase {
    const char* name;
    int light;
    std::shared_ptr<SimFrameRenderer> scene;
    std::size_t passes;
    int gain;      // -1: not typed in
    int exposure;  // -1: not typed in
};
class Ov5640SearchEnd : public Ov5640Calibration,
                        public ::testing::WithParamInterface<SearchEndCase> {};

TEST_P(Ov5640SearchEnd, StoresTheSettingsTheLastFrameWasMeasuredWith) {
    const SearchEndCase& c = GetParam();
    startRaw({}, c.scene);
    logLines();
    EXPECT_EQ(chip_->CalibrateV(c.light, kMode, 1), 0);
    const std::vector<PassSettings> passes = passesLogged(logLines());
    ASSERT_EQ(passes.size(), c.passes);
    ASSERT_EQ(chip_->calibrationCount(), 1u);
    const ::CalibrationEntry e = last();
    EXPECT_EQ(e.exposure, passes.back().exposure);
    EXPECT_EQ(e.gainIndex, passes.back().gain);
    if (c.exposure >= 0) {
        EXPECT_EQ(e.exposure, c.exposure);
    }
    if (c.gain >= 0) {
        EXPECT_EQ(e.gainIndex, c.gain);
    }
}

INSTANTIATE_TEST_SUITE_P(Endings, Ov5640SearchEnd,
                         ::testing::Values(
                             // Light 2 aims the saturated share at 0.07: 0.065 leaves 0.5, which
                             // truncates to 0 after the exposure stepped from 140 to 142.
                             SearchEndCase{"SaturationErrorTruncatesToZero", 2,
                                           std::make_shared<PatternCard>(100, 65), 1, 40, 140},
                             // Light 30 aims the centre mean at 230; a card at 226 never gets
                             // there, and the step after the fiftieth frame is not stored.
                             SearchEndCase{"FiftiethPass", 30, std::make_shared<FixedRenderer>(226),
                                           50, 128, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Light 18 starts from the (mode, 4) entry when there is one, runs the colour step and measures:
// what it stores comes from a frame.
struct Light18Case {
    const char* name;
    bool withLight4;
    int firstExposure;  // of the first measured pass
};
class Ov5640Light18 : public Ov5640Calibration,
                      public ::testing::WithParamInterface<Light18Case> {};

TEST_P(Ov5640Light18, RunsTheColourStepAndMeasures) {
    const Light18Case& c = GetParam();
    startRaw({}, std::make_shared<SimFlatRenderer>(120.0f));
    if (c.withLight4) {
        // A light-4 entry of this mode; the table's own look-up would read 4 as 18.
        ASSERT_EQ(
            chip_->AppendCalibrationEntry({kMode, 4, 0x22, 0x400, 0x400, 0x400, 0x400, 321, 1}), 0);
    }
    camera(1).setAutoWhiteBalanceGains(0x612, 0x433, 0x521);
    const std::size_t frames = camera(1).framesPutOut();
    logLines();
    EXPECT_EQ(chip_->CalibrateV(18, kMode, 1), 0);
    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, "CCamOV5640_2::CalibrateV: COLOR CALIBRATION"));
    const std::vector<PassSettings> passes = passesLogged(lines);
    ASSERT_FALSE(passes.empty());
    EXPECT_GT(camera(1).framesPutOut(), frames);
    EXPECT_EQ(passes.front().exposure, c.firstExposure);
    const ::CalibrationEntry e = last();
    EXPECT_EQ(e.lightMode, 18);
    EXPECT_EQ(e.exposure, passes.back().exposure);
    EXPECT_EQ(e.gainIndex, passes.back().gain);
    EXPECT_EQ(e.red, 0x612);  // from the sensor's own balance
    EXPECT_EQ(e.blue, 0x521);
}

INSTANTIATE_TEST_SUITE_P(Entries, Ov5640Light18,
                         ::testing::Values(Light18Case{"WithALight4Entry", true, 321},
                                           Light18Case{"WithoutALight4Entry", false, 140}),
                         [](const auto& info) { return std::string(info.param.name); });

// Calibration started in JPEG mode measures raw frames: it stores what a raw-mode run stores,
// and JPEG is on again afterwards.
TEST_F(Ov5640Calibration, CalibrationInJpegModeMeasuresRawFrames) {
    startRaw({}, std::make_shared<SimFlatRenderer>(120.0f));
    camera(1).setAutoWhiteBalanceGains(0x612, 0x433, 0x521);
    ASSERT_EQ(chip_->CalibrateV(1, kMode, 1), 0);
    const ::CalibrationEntry raw = last();
    ASSERT_EQ(setJpeg(1), 0);
    ASSERT_EQ(chip_->CalibrateV(1, kMode, 1), 0);
    ASSERT_EQ(chip_->calibrationCount(), 2u);
    const ::CalibrationEntry fromJpeg = last();
    EXPECT_EQ(fromJpeg.exposure, raw.exposure);
    EXPECT_EQ(fromJpeg.gainIndex, raw.gainIndex);
    EXPECT_EQ(fromJpeg.red, raw.red);
    EXPECT_EQ(fromJpeg.greenRed, raw.greenRed);
    EXPECT_EQ(fromJpeg.blue, raw.blue);
    EXPECT_TRUE(chip_->jpeg());
}

// The brightness search over several steps against a scene in which the picture follows the
// gain times the exposure: mean = min(255, g x e / divisor) for the mean search; for the
// saturation search the pixels spread evenly from a quarter of b = g x e x scale up to b.
struct SearchScene {
    const char* name;
    double divisor;     // mean search; 0: the saturation search
    double scale;       // saturation search
    double saturation;  // the saturated share aimed at; 0: the mean search
    double tolerance;
    bool gainOnly;
    std::uint16_t gain;
    int maxSteps;  // steps until done, at most
    bool signChange;
};
class Ov5640BrightnessSearch : public Ov5640Driver,
                               public ::testing::WithParamInterface<SearchScene> {
protected:
    static constexpr int kTarget = 150;  // the mean search's
    static constexpr int kSaturationMean = 240;
    struct Picture {
        int mean;
        double saturated;
    };
    static Picture picture(const SearchScene& c, std::uint16_t g, std::uint16_t e) {
        if (c.saturation <= 0)
            return {static_cast<int>(std::min(255.0, g * e / c.divisor)), 0.0};
        const double b = g * e * c.scale;
        const double low = 0.25 * b;
        const auto share = [&](double v) {
            return v <= low ? 1.0 : v >= b ? 0.0 : (b - v) / (b - low);
        };
        const double lit = share(70);
        const double saturated = lit < 0.2 ? 0.0 : share(240) / lit;
        return {static_cast<int>(std::min(255.0, 0.625 * b)), std::round(saturated * 1e6) / 1e6};
    }
};

TEST_P(Ov5640BrightnessSearch, ConvergesOverSeveralSteps) {
    const SearchScene& c = GetParam();
    start();
    std::uint16_t gain = c.gain;
    std::uint16_t exposure = 140;
    bool gainOnly = c.gainOnly;
    int steps = 0;
    int previous = 0;
    bool signChanged = false;
    int result = 1;
    while (result != 0 && steps < 50) {
        ++steps;
        const Picture p = picture(c, gain, exposure);
        const int target = c.saturation > 0 ? kSaturationMean : kTarget;
        result = chip_->CalibrateBrightness(target, p.mean, p.saturated, &gain, &exposure, 255,
                                            3000, false, &gainOnly, c.tolerance, c.saturation);
        signChanged = signChanged || (previous < 0 && result > 0) || (previous > 0 && result < 0);
        if (result != 0)
            previous = result;
    }
    EXPECT_EQ(result, 0);
    EXPECT_GE(steps, 3);
    EXPECT_LE(steps, c.maxSteps);
    EXPECT_EQ(signChanged, c.signChange);
    const Picture end = picture(c, gain, exposure);
    if (c.saturation > 0) {
        EXPECT_NEAR(end.saturated, c.saturation, 0.02);
    } else {
        EXPECT_NEAR(end.mean, kTarget, 2);
    }
    if (c.gainOnly) {
        EXPECT_EQ(exposure, 140);  // the gain phase leaves the exposure alone
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, Ov5640BrightnessSearch,
    ::testing::Values(
        // The exposure passes 1200, where its steps grow by 1.4: the search overshoots and
        // comes back between its last two settings.
        SearchScene{"MeanOvershootsAndInterpolates", 400, 0, 0, 0.025, false, 20, 10, true},
        // Gain only, aiming at 15 % saturated: over, under, then done on the small step back.
        SearchScene{"GainPhaseAroundTheTarget", 0, 0.05, 0.15, 0.005, true, 40, 4, true},
        // Gain only from a dark picture: the gain climbs until highlights show, then a later
        // saturation step finishes.
        SearchScene{"GainPhaseFromDark", 0, 0.04, 0.15, 0.005, true, 30, 4, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ov5640test
}  // namespace citest
