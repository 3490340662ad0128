// The MIPI sensors' calibration on simulated readers: a document on the glass under white and
// infrared light, the searches settling within their step bounds, and the stored pair, restored
// and captured, measuring as its target asks.
#include <gtest/gtest.h>
#include <platform/Time.h>
#include <platform/win32.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ComponentFixture.h"
#include "FirmwareHub.h"
#include "TestCharts.h"
#include "access/ModelTables.h"
#include "camreader/SimAr1335.h"
#include "camreader/SimAr1820hs.h"
#include "camscene/SimSceneRenderer.h"
#include "chips/CCamAR1335.h"
#include "chips/CCamAR1820HS.h"
#include "ci/CCamFirmwareFX3.h"
#include "ci/CCamPort.h"

namespace citest {
namespace {

using namespace sim::camreader;

std::vector<std::uint8_t> loadImage(const std::string& name) {
    std::ifstream file(std::string(PELLAW_DATA_DIR) + "/coprocessor/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A document on the glass of a sensor's whole array.
std::shared_ptr<sim::camscene::SimSceneRenderer> documentScene(int arrayWidth, int arrayHeight) {
    sim::scene::SceneSettings settings;
    settings.frameSize = cv::Size(arrayWidth, arrayHeight);
    settings.noiseSigma = 6.0f;  // spreads the levels, so the highlight share moves smoothly
    auto renderer = std::make_shared<sim::camscene::SimSceneRenderer>(settings);
    renderer->withScene([&](sim::scene::SimScene& scene) {
        scene.addDocument({sim::scene::kId3, {arrayWidth / 2.0f, arrayHeight / 2.0f}, -4.0f});
    });
    return renderer;
}

struct Light {
    const char* name;
    int light;
    bool white;
    bool byWindowMean;  // the last brightness phase aims the window mean, else the channel mean
    int target;
    int tolerance;
};

template <typename Chip>
class MipiConvergence : public ComponentFixture {
protected:
    void TearDown() override {
        hub_.reset();
        ComponentFixture::TearDown();
    }
    void lightUp(const Light& l) {
        lit_.white = l.white;
        lit_.infrared = !l.white;
    }
    // Restores the pair and measures one capture of it with the driver's own analysis, after
    // what the test puts on the sensor once the restore is done.
    ci::MipiFrameStats measure(int videoMode, int light, const std::function<void()>& then = {}) {
        EXPECT_EQ(chip_.RestoreSettings(videoMode, light, 1, 1), 0);
        if (then)
            then();
        std::int32_t width = 0, height = 0, bytes = 0;
        EXPECT_EQ(VideoModeToFrameSize(videoMode, &width, &height, &bytes), 0);
        std::vector<std::uint8_t> frame(static_cast<std::size_t>(bytes));
        ci::MipiFrameStats s;
        EXPECT_EQ(chip_.calibration().GetFrameAndAnalyse(frame.data(), static_cast<unsigned>(bytes),
                                                         width, height, &s),
                  0);
        return s;
    }
    CalibrationEntry stored() const { return chip_.calibrationEntry(chip_.calibrationCount() - 1); }
    // The steps of each brightness or colour phase, from the step lines of the log.
    static std::vector<int> phaseSteps(const std::vector<std::string>& lines) {
        std::vector<int> steps;
        for (const auto& line : lines) {
            if (line.find("BRIGHTNESS CALIBRATION") != std::string::npos ||
                line.find("COLOR CALIBRATION") != std::string::npos)
                steps.push_back(0);
            if (!steps.empty() && line.find("::GetFrameAndAnalyse: Up =") != std::string::npos)
                ++steps.back();
        }
        return steps;
    }

    std::unique_ptr<PortHub> hub_;
    SimLitGroups lit_;
    Chip chip_;
};

// ---- The sensor behind the co-processor ----

class Ar1335Reader : public MipiConvergence<ci::CCamAR1335> {
protected:
    void start(std::shared_ptr<SimFrameRenderer> renderer = nullptr) {
        FakeReader& reader = openReader(fakeReaderConfig(kFx3Product));
        frames_ = &reader.sim().frames();
        camera_ = simAttachAr1335Camera(reader.bus());
        if (!renderer)
            renderer = documentScene(SimAr1335::kArrayWidth, SimAr1335::kArrayHeight);
        camera_.sensor->connectFrames(
            {&reader.sim().frames(), &reader.bridge(), [this] { return lit_; }, renderer});
        simConnectFrameStart(reader.bridge(), camera_.sensor);
        simConnectResetLine(reader.bridge(), camera_.coProcessor);
        hub_ = std::make_unique<PortHub>(reader);
        chip_.setFirmwareImages(loadImage("AP1302FirmwareA.bin"), loadImage("AP1302FirmwareB.bin"));
        const VideoChipInitParams params{1, 0, 0, 0, 0};
        ASSERT_EQ(chip_.Initialize(hub_.get(), &params), 0);
        platform::clock::advance(10000);  // the lights settled long ago
        logLines();
    }
    SimAr1335Camera camera_;
    SimFrameSource* frames_ = nullptr;
};

class Ar1335Convergence : public Ar1335Reader, public ::testing::WithParamInterface<Light> {};

TEST_P(Ar1335Convergence, SettlesAndTheRestoredPairMeetsItsTarget) {
    const Light& l = GetParam();
    start();
    lightUp(l);
    ASSERT_EQ(chip_.CalibrateV(l.light, 23, 1), 0);
    const auto lines = logLines();
    const std::vector<int> steps = phaseSteps(lines);
    ASSERT_EQ(steps.size(), 3u);  // brightness, colour, brightness again
    for (int n : steps)
        EXPECT_LE(n, 50);
    ASSERT_EQ(chip_.calibrationCount(), 1u);
    // Measured as the brightness phase measured: with the co-processor's output gain at 1.15
    // (a restore takes the plain one).
    const ci::MipiFrameStats s =
        measure(23, l.light, [&] { ASSERT_EQ(chip_.WriteRegICP(0x1010, 0x01, 0x26), 0); });
    EXPECT_NEAR(l.byWindowMean ? s.avrUv : s.avr, l.target, l.tolerance);
    // Balanced at the colour phase's exposure; the later exposure step scales the small
    // differences left.
    EXPECT_NEAR(s.red, s.avr, 4);
    EXPECT_NEAR(s.blue, s.avr, 4);
    EXPECT_NEAR(s.greenRed, s.avr, 4);
    EXPECT_NEAR(s.greenBlue, s.avr, 4);
}

// Light 25: channel mean 200 exactly; light 3: window mean 150 within 2.
INSTANTIATE_TEST_SUITE_P(Lights, Ar1335Convergence,
                         ::testing::Values(Light{"White", 25, true, false, 200, 0},
                                           Light{"Infrared", 3, false, true, 150, 2},
                                           Light{"WhiteWindow", 3, true, true, 150, 2},
                                           Light{"InfraredMean", 25, false, false, 200, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The model behind the co-processor: frames follow the exposure, the gains and the format.
class Ar1335Frames : public Ar1335Reader {
protected:
    static constexpr unsigned kHdBytes = 1920 * 1080;
    ci::MipiFrameStats captureStats() {
        frame_.assign(kHdBytes, 0);
        EXPECT_EQ(chip_.GetRawFrame(frame_.data(), kHdBytes), 0);
        ci::MipiFrameStats s;
        EXPECT_TRUE(ci::MipiCalibration::Analyse(frame_.data(), kHdBytes, 1920, 1080, 0, &s));
        return s;
    }
    std::vector<std::uint8_t> frame_;
};

// GPIO line 4 low holds the co-processor in reset; released, it is back in its boot ROM.
TEST_F(Ar1335Frames, ResetLineHoldsAndRebootsTheCoProcessor) {
    start();
    EXPECT_FALSE(camera_.coProcessor->downloadedImage().empty());
    EXPECT_EQ(camera_.coProcessor->bootStages().back(), 0xFFFF);
    const int resets = camera_.coProcessor->resets();
    std::uint32_t low = 0, high = 0x10;
    ASSERT_EQ(chip_.RWPortFX3(&low, 0, 0x10), 0);
    std::uint8_t hi = 0, lo = 0;
    EXPECT_NE(chip_.ReadRegICP(0x6002, &hi, &lo), 0);  // no answer while held
    ASSERT_EQ(chip_.RWPortFX3(&high, 0, 0x10), 0);
    EXPECT_EQ(camera_.coProcessor->resets(), resets + 1);
    ASSERT_EQ(chip_.ReadRegICP(0x6002, &hi, &lo), 0);
    EXPECT_EQ((hi << 8) | lo, 0);  // the boot stage of the boot ROM
    EXPECT_TRUE(camera_.coProcessor->downloadedImage().empty());
}

TEST_F(Ar1335Frames, BrightnessFollowsExposureGainAndColourGain) {
    start();
    lit_.white = true;
    ASSERT_EQ(chip_.SetVideoMode(23), 0);
    ASSERT_EQ(chip_.SetGain(5, 64, 64, 64, 64), 0);
    ASSERT_EQ(chip_.SetExposure(50), 0);
    const ci::MipiFrameStats base = captureStats();
    ASSERT_EQ(chip_.SetExposure(100), 0);
    const ci::MipiFrameStats longer = captureStats();
    EXPECT_NEAR(longer.avrUv, 2 * base.avrUv, 2);
    ASSERT_EQ(chip_.SetGain(20, 64, 64, 64, 64), 0);
    EXPECT_GT(captureStats().avrUv, longer.avrUv);
    ASSERT_EQ(chip_.SetGain(5, 64, 96, 64, 64), 0);  // red half as much again
    const ci::MipiFrameStats redder = captureStats();
    EXPECT_GT(redder.red, longer.red);
    EXPECT_NEAR(redder.greenRed, longer.greenRed, 1);
}

TEST_F(Ar1335Frames, ForcedFramesAreDarkOrSaturated) {
    start();
    lit_.white = true;
    ASSERT_EQ(chip_.SetVideoMode(23), 0);
    camera_.sensor->forceLevel(0);
    const ci::MipiFrameStats dark = captureStats();
    EXPECT_EQ(dark.avrUv, 0);
    EXPECT_EQ(dark.avr, 0);
    EXPECT_EQ(dark.up, 0);
    camera_.sensor->forceLevel(255);
    const ci::MipiFrameStats bright = captureStats();
    EXPECT_EQ(bright.avrUv, 255);
    EXPECT_EQ(bright.up, 1.0);
}

TEST_F(Ar1335Frames, JpegFrameArrivesWithItsLengthInsideTheBuffer) {
    start();
    lit_.white = true;
    ASSERT_EQ(chip_.SetVideoMode(23), 0);
    int on = 1;
    ASSERT_EQ(chip_.ExecuteCommand(VEC_SET_JPEG_MODE, &on), 0);
    frame_.assign(kHdBytes, 0xAB);  // exactly the byte count: the sanitizers see any overrun
    ASSERT_EQ(chip_.GetRawFrame(frame_.data(), kHdBytes), 0);
    std::uint32_t length = 0;
    std::memcpy(&length, frame_.data(), sizeof length);
    ASSERT_GT(length, 4u);
    ASSERT_LE(length, kHdBytes - 4);
    EXPECT_EQ(frame_[4], 0xFF);
    EXPECT_EQ(frame_[5], 0xD8);
    EXPECT_EQ(frame_[4 + length - 2], 0xFF);
    EXPECT_EQ(frame_[4 + length - 1], 0xD9);
}

// The driver waits 3 s for a frame, and the co-processor stretches its frame period to the
// exposure and 1 ms: a dark calibration at the full-array mode, the slowest, stores an exposure
// two of whose frame periods end within that wait (a read may start just after a frame began); a
// card saturated at every exposure fails its pair at the shortest exposure and stores nothing.
// Either way the pair then captures with the frame source giving up its reads when the driver
// does. One scene per case keeps each case's frames few.
class Ar1335SlowestMode : public Ar1335Frames, public ::testing::WithParamInterface<int> {};

TEST_P(Ar1335SlowestMode, DarkAndBrightPairsCaptureWithinTheFrameWait) {
    constexpr int kMode = ci::CCamAR1335::kModeFull;
    constexpr unsigned kBytes = 4200 * 3120;
    start(std::make_shared<SimFlatRenderer>());
    lit_.white = true;
    frames_->setReadLimitMs(3000);
    camera_.sensor->forceLevel(GetParam());
    if (GetParam() == 255) {
        EXPECT_EQ(chip_.CalibrateV(25, kMode, 1), -13);
        EXPECT_EQ(chip_.calibrationCount(), 0u) << "no white pair stored";
        EXPECT_TRUE(contains(logLines(),
                             "CCamAR1335::CalibrateV: ERROR - the frame stays too bright at the "
                             "shortest exposure (1 * 100 us)"));
    } else {
        ASSERT_EQ(chip_.CalibrateV(25, kMode, 1), 0);
        ASSERT_EQ(chip_.calibrationCount(), 1u);
        const CalibrationEntry e = stored();
        EXPECT_LE(2 * (e.exposure / 10.0 + 1), 3000.0);
    }
    ASSERT_EQ(chip_.RestoreSettings(kMode, 25, 1, 1), 0);
    frame_.assign(kBytes, 0);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(chip_.GetRawFrame(frame_.data(), kBytes), 0) << "capture " << i;
    EXPECT_EQ(frames_->lateFrames(), 0u);
}

// A dark frame no exposure lifts, readable still, and a white one.
INSTANTIATE_TEST_SUITE_P(Scenes, Ar1335SlowestMode, ::testing::Values(20, 255),
                         [](const auto& info) { return info.param == 255 ? "Bright" : "Dark"; });

// A table stored by an earlier version holds the field's longest exposure: it is restored within
// the frame wait, and each light derived or copied from it is stored within it too.
TEST_F(Ar1335Frames, StoredExposurePastTheWaitIsRestoredWithinIt) {
    start(std::make_shared<SimFlatRenderer>());
    lit_.white = true;
    ASSERT_EQ(chip_.SetVideoMode(23), 0);
    frames_->setReadLimitMs(3000);
    ASSERT_EQ(chip_.AppendCalibrationEntry({23, 25, 5, 64, 64, 64, 64, 65535, 0}), 0);
    ASSERT_EQ(chip_.AppendCalibrationEntry({23, 18, 5, 64, 64, 64, 64, 65535, 0}), 0);
    ASSERT_EQ(chip_.AppendCalibrationEntry({23, 22, 5, 64, 64, 64, 64, 65535, 0}), 0);
    ASSERT_EQ(chip_.CalibrateV(20, 23, 1), 0);
    EXPECT_LE(2 * (stored().exposure / 10.0 + 1), 3000.0);
    ASSERT_EQ(chip_.RestoreSettings(23, 25, 1, 1), 0);
    frame_.assign(kHdBytes, 0);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(chip_.GetRawFrame(frame_.data(), kHdBytes), 0) << "capture " << i;
    EXPECT_EQ(frames_->lateFrames(), 0u);
}

// Values a calibration takes over from entries an earlier version stored past the frame wait: a
// start exposure borrowed from light 24 (light 23), the light-4 exposure light 18 starts from,
// and the mode-50 entry another mode copies. Each is kept within the wait: the frames the
// calibration takes come in time, and what it stores is an exposure whose frames do.
struct TakenOverCase {
    const char* name;
    CalibrationEntry from;
    int light;
};
class Ar1335TakenOverTest : public Ar1335Frames,
                            public ::testing::WithParamInterface<TakenOverCase> {};

TEST_P(Ar1335TakenOverTest, StaysWithinTheFrameWait) {
    const TakenOverCase& c = GetParam();
    start(std::make_shared<SimFlatRenderer>());
    lit_.white = true;
    ASSERT_EQ(chip_.SetVideoMode(23), 0);
    frames_->setReadLimitMs(3000);
    ASSERT_EQ(chip_.AppendCalibrationEntry(c.from), 0);
    ASSERT_EQ(chip_.CalibrateV(c.light, 23, 1), 0);
    ASSERT_EQ(chip_.calibrationCount(), 2u);
    EXPECT_EQ(stored().lightMode, c.light);
    EXPECT_LE(2 * (stored().exposure / 10.0 + 1), 3000.0) << "the stored exposure's frames come";
    EXPECT_EQ(frames_->lateFrames(), 0u) << "the calibration's own frames came in time";
}

INSTANTIATE_TEST_SUITE_P(
    Entries, Ar1335TakenOverTest,
    ::testing::Values(TakenOverCase{"BorrowedStart", {23, 24, 5, 64, 64, 64, 64, 65535, 0}, 23},
                      TakenOverCase{"Light18FromLight4", {23, 4, 5, 64, 64, 64, 64, 65535, 0}, 18},
                      TakenOverCase{"Mode50Copy", {50, 25, 5, 64, 64, 64, 64, 65535, 0}, 25}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The 18-megapixel sensor ----

class Ar1820hsReader : public MipiConvergence<ci::CCamAR1820HS> {
protected:
    void start(std::shared_ptr<SimFrameRenderer> renderer = nullptr) {
        FakeReader& reader = openReader(fakeReaderConfig(kFx3Product));
        sensor_ = simAttachAr1820hs(reader.bus());
        frames_ = &reader.sim().frames();
        if (!renderer)
            renderer = documentScene(SimAr1820hs::kArrayWidth, SimAr1820hs::kArrayHeight);
        sensor_->connectFrames(
            {&reader.sim().frames(), &reader.bridge(), [this] { return lit_; }, renderer});
        simConnectFrameStart(reader.bridge(), sensor_);
        hub_ = std::make_unique<PortHub>(reader);
        const VideoChipInitParams params{1, 0, 0, 0, 1};
        ASSERT_EQ(chip_.Initialize(hub_.get(), &params), 0);
        platform::clock::advance(10000);  // the lights settled long ago
        logLines();
    }
    std::shared_ptr<SimAr1820hs> sensor_;
    SimFrameSource* frames_ = nullptr;
};

class Ar1820hsConvergence : public Ar1820hsReader, public ::testing::WithParamInterface<Light> {};

TEST_P(Ar1820hsConvergence, SettlesAndTheRestoredPairMeetsItsTarget) {
    const Light& l = GetParam();
    start();
    lightUp(l);
    ASSERT_EQ(chip_.CalibrateV(l.light, 40, 1), 0);
    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, "CCamAR1820HS::CalibrateMicron: OK"));
    int steps = 0;
    for (const auto& line : lines)
        steps += line.find("CCamAR1820HS::GetFrameAndAnalyse: Up =") != std::string::npos ? 1 : 0;
    EXPECT_LE(steps, 50);
    ASSERT_EQ(chip_.calibrationCount(), 1u);
    EXPECT_EQ(stored().gainIndex, 20);
    const ci::MipiFrameStats s = measure(40, l.light);
    EXPECT_NEAR(l.byWindowMean ? s.avrUv : s.avr, l.target, l.tolerance);
}

// Without entries to borrow from, one brightness phase on the channel mean, 200 exactly.
INSTANTIATE_TEST_SUITE_P(Lights, Ar1820hsConvergence,
                         ::testing::Values(Light{"White", 5, true, false, 200, 0},
                                           Light{"Infrared", 9, false, false, 200, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Light 13 aims the channel mean at 150 within 2 and is stored as light 4.
TEST_F(Ar1820hsReader, Light13IsStoredAsLight4) {
    start();
    lightUp({"White", 13, true, false, 150, 2});
    ASSERT_EQ(chip_.CalibrateV(13, 40, 1), 0);
    ASSERT_EQ(chip_.calibrationCount(), 1u);
    EXPECT_EQ(stored().lightMode, 4);
    EXPECT_TRUE(contains(logLines(), "CCamAR1820HS::CalibrateMicron: OK"));
}

// Dark frames drive the exposure up to where the integration still fits its register.
TEST_F(Ar1820hsReader, DarkFramesStopAtTheIntegrationCeiling) {
    start();
    lit_.white = true;
    sensor_->forceLevel(20);  // dark, readable still
    ASSERT_EQ(chip_.CalibrateV(5, 40, 1), 0);
    ASSERT_EQ(chip_.calibrationCount(), 1u);
    EXPECT_GE(sensor_->effective(0x3012), 65000);  // not wrapped to a short integration
    const double longest = sensor_->exposureSeconds();
    ASSERT_EQ(chip_.SetExposure(stored().exposure + 10), 0);
    EXPECT_NEAR(sensor_->exposureSeconds(), longest, 0.001);
}

// Calibrated after the recovery stretched the lines, the exposure is one the sensor still
// integrates whole at the unstretched lines it starts with again.
TEST_F(Ar1820hsReader, DarkPairCalibratedOnStretchedLinesIntegratesWholeAtTheFirstTiming) {
    start(std::make_shared<SimFlatRenderer>());
    lit_.white = true;
    ASSERT_EQ(chip_.SetVideoMode(40), 0);
    sensor_->failFrames(SimAr1820hs::FrameFault::Missing, 3);
    std::vector<std::uint8_t> frame(1224 * 920);
    ASSERT_EQ(chip_.GetRawFrame(frame.data(), static_cast<unsigned>(frame.size())), 0);
    ASSERT_EQ(chip_.freqDivider(), 2);
    sensor_->forceLevel(20);  // dark, readable still
    ASSERT_EQ(chip_.CalibrateV(5, 40, 1), 0);
    const CalibrationEntry e = stored();
    const VideoChipInitParams params{1, 0, 0, 0, 1};
    ASSERT_EQ(chip_.Initialize(hub_.get(), &params), 0);
    ASSERT_EQ(chip_.freqDivider(), 0);
    // The same mode again: programmed anew, on the first lines.
    ASSERT_EQ(chip_.SetVideoMode(40), 0);
    ASSERT_EQ(sensor_->effective(0x300C), 5000);
    ASSERT_EQ(chip_.AppendCalibrationEntry(e), 0);
    ASSERT_EQ(chip_.RestoreSettings(40, 5, 1, 1), 0);
    EXPECT_NEAR(sensor_->exposureSeconds() * 1e4, e.exposure, 1.0);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(chip_.GetRawFrame(frame.data(), static_cast<unsigned>(frame.size())), 0);
}

// Initialised again, the sensor was reset: the next SetVideoMode programs its mode, the same one
// too, so the first capture gets a whole frame of that mode on the first lines and no recovery
// lengthens them for good.
TEST_F(Ar1820hsReader, SameModeAfterInitializeIsProgrammedAgain) {
    start(std::make_shared<SimFlatRenderer>());
    lit_.white = true;
    ASSERT_EQ(chip_.SetVideoMode(40), 0);
    sensor_->failFrames(SimAr1820hs::FrameFault::Missing, 3);
    std::vector<std::uint8_t> frame(1224 * 920);
    ASSERT_EQ(chip_.GetRawFrame(frame.data(), static_cast<unsigned>(frame.size())), 0);
    ASSERT_EQ(chip_.freqDivider(), 2);
    const VideoChipInitParams params{1, 0, 0, 0, 1};
    ASSERT_EQ(chip_.Initialize(hub_.get(), &params), 0);
    ASSERT_EQ(chip_.SetVideoMode(40), 0);
    EXPECT_EQ(sensor_->effective(0x300C), 5000) << "the first line timing";
    EXPECT_EQ(sensor_->effective(0x034C), 1224) << "the mode's window";
    FrameInfo before{};
    ASSERT_EQ(chip_.GetFrameInfo(&before), 0);
    const std::size_t put = sensor_->framesPutOut();
    for (int i = 0; i < 4; ++i) {
        std::fill(frame.begin(), frame.end(), 0xAB);
        EXPECT_EQ(chip_.GetRawFrame(frame.data(), static_cast<unsigned>(frame.size())), 0);
        EXPECT_EQ(std::count(frame.begin(), frame.end(), 0xAB), 0) << "whole frame " << i;
    }
    FrameInfo after{};
    ASSERT_EQ(chip_.GetFrameInfo(&after), 0);
    EXPECT_EQ(after.badFrames, before.badFrames) << "no transfer failed";
    EXPECT_EQ(sensor_->framesPutOut() - put, 4u);
    EXPECT_EQ(chip_.freqDivider(), 0);
}

// A mode-38 pair restored while mode 40 runs (as a reader's calibration ends, or a caller restores
// before it sets the mode): mode 40 integrates what its shortest lines hold, and once mode 38 is
// programmed it integrates the pair's whole exposure, and captures within the driver's wait.
TEST_F(Ar1820hsReader, PairRestoredWhileAnotherModeRunsGetsItsWholeExposureInItsMode) {
    constexpr unsigned kFullBytes = 4896 * 3680;
    start(std::make_shared<SimFlatRenderer>(2.0f));
    lit_.white = true;
    std::uint8_t eightBits = 0;
    ASSERT_EQ(chip_.ExecuteCommand(VEC_SET_LOW_BITS, &eightBits), 0);
    ASSERT_EQ(chip_.SetVideoMode(38), 0);
    const int longest38 = static_cast<int>(65535.0 * 9216 / (100 * chip_.pixelClock()));
    ASSERT_EQ(chip_.AppendCalibrationEntry(
                  {38, 5, 20, 64, 64, 64, 64, static_cast<std::uint16_t>(longest38), 0}),
              0);
    ASSERT_EQ(chip_.SetVideoMode(40), 0);
    ASSERT_EQ(chip_.RestoreSettings(38, 5, 1, 1), 0);
    EXPECT_LT(sensor_->exposureSeconds() * 1e4, longest38) << "mode 40's lines hold less";
    ASSERT_EQ(chip_.SetVideoMode(38), 0);
    EXPECT_NEAR(sensor_->exposureSeconds() * 1e4, longest38, 1.0) << "the pair's whole exposure";
    const auto waitMs =
        static_cast<std::uint64_t>(chip_.framePeriod() * 2 * chip_.exposeCoefficient());
    frames_->setReadLimitMs(waitMs);
    std::vector<std::uint8_t> frame(kFullBytes);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(chip_.GetRawFrame(frame.data(), kFullBytes), 0) << "capture " << i;
    EXPECT_EQ(frames_->lateFrames(), 0u);
    EXPECT_EQ(chip_.freqDivider(), 0);
}

// The full-array mode has the longest lines. A dark calibration there stores an exposure the
// sensor integrates within the line count at the mode's shortest lines; a card saturated at every
// exposure fails its pair at the shortest exposure and stores nothing. Either way the pair then
// captures four times with the frame source giving up its reads when the driver does (twice the
// frame period, lengthened). One scene per case keeps each case's frames few.
class Ar1820hsSlowestMode : public Ar1820hsReader, public ::testing::WithParamInterface<int> {};

TEST_P(Ar1820hsSlowestMode, DarkAndBrightPairsCaptureWithinTheFrameWait) {
    constexpr int kMode = 38;
    constexpr unsigned kBytes = 4896 * 3680;
    start(std::make_shared<SimFlatRenderer>());
    lit_.white = true;
    ASSERT_EQ(chip_.SetVideoMode(kMode), 0);
    sensor_->forceLevel(GetParam());
    if (GetParam() == 255) {
        EXPECT_EQ(chip_.CalibrateV(5, kMode, 1), -13);
        EXPECT_EQ(chip_.calibrationCount(), 0u) << "no white pair stored";
        EXPECT_TRUE(contains(logLines(),
                             "CCamAR1820HS::Calibrate: ERROR - the frame stays too bright at the "
                             "shortest exposure (1 * 100 us)"));
        ASSERT_EQ(chip_.RestoreSettings(kMode, 5, 1, 1), 0);
    } else {
        ASSERT_EQ(chip_.CalibrateV(5, kMode, 1), 0);
        const CalibrationEntry e = stored();
        ASSERT_EQ(chip_.RestoreSettings(kMode, 5, 1, 1), 0);
        EXPECT_NEAR(sensor_->exposureSeconds() * 1e4, e.exposure, 1.0) << "integrated whole";
        const auto waitMs =
            static_cast<std::uint64_t>(chip_.framePeriod() * 2 * chip_.exposeCoefficient());
        EXPECT_LE(e.exposure / 10.0, waitMs);
    }
    const auto waitMs =
        static_cast<std::uint64_t>(chip_.framePeriod() * 2 * chip_.exposeCoefficient());
    frames_->setReadLimitMs(waitMs);
    std::vector<std::uint8_t> frame(kBytes);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(chip_.GetRawFrame(frame.data(), kBytes), 0) << "capture " << i;
    EXPECT_EQ(frames_->lateFrames(), 0u);
}

// A dark frame no exposure lifts, readable still, and a white one.
INSTANTIATE_TEST_SUITE_P(Scenes, Ar1820hsSlowestMode, ::testing::Values(20, 255),
                         [](const auto& info) { return info.param == 255 ? "Bright" : "Dark"; });

struct DerivedCase {
    const char* name;
    int light;
    bool withLight22;
    std::uint16_t exposure;
};

class Ar1820hsDerivedTest : public Ar1820hsReader,
                            public ::testing::WithParamInterface<DerivedCase> {};

TEST_P(Ar1820hsDerivedTest, LightsBetween18And22StoreWithoutCapture) {
    const DerivedCase& c = GetParam();
    start();
    ASSERT_EQ(chip_.AppendCalibrationEntry({40, 18, 20, 0x150, 0x1A0, 0x150, 0x150, 1000, 0}), 0);
    if (c.withLight22) {
        ASSERT_EQ(chip_.AppendCalibrationEntry({40, 22, 20, 64, 64, 64, 64, 2000, 0}), 0);
    }
    const std::size_t frames = sensor_->framesPutOut();
    ASSERT_EQ(chip_.CalibrateV(c.light, 40, 1), 0);
    EXPECT_EQ(sensor_->framesPutOut(), frames);
    const CalibrationEntry e = stored();
    EXPECT_EQ(e.lightMode, c.light);
    EXPECT_EQ(e.exposure, c.exposure);
    EXPECT_EQ(e.red, 0xA0);  // the light-18 gains, low 8 bits
    EXPECT_EQ(e.blue, 0x50);
}

INSTANTIATE_TEST_SUITE_P(Lights, Ar1820hsDerivedTest,
                         ::testing::Values(DerivedCase{"Light19", 19, true, 1250},
                                           DerivedCase{"Light20", 20, true, 1500},
                                           DerivedCase{"Light21", 21, true, 1750},
                                           DerivedCase{"Light19WithoutLight22", 19, false, 750}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ar1820hsReader, FullTableRefusesTheEntryAndStaysAsItWas) {
    start();
    ASSERT_EQ(chip_.AppendCalibrationEntry({40, 18, 20, 64, 64, 64, 64, 1000, 0}), 0);
    for (int i = 1; i < 60; ++i) {
        ASSERT_EQ(chip_.AppendCalibrationEntry({39, 1, 20, 64, 64, 64, 64, 300, 0}), 0);
    }
    const CalibrationEntry last = stored();
    EXPECT_EQ(chip_.CalibrateV(19, 40, 1), -2);
    EXPECT_EQ(chip_.calibrationCount(), 60u);
    EXPECT_EQ(stored().videoMode, last.videoMode);
    EXPECT_EQ(stored().exposure, last.exposure);
}

using citest::PatternCard;

// How a brightness search ends, and the exposure stored for it: one a frame was measured with.
struct SearchEndCase {
    const char* name;
    int light;
    std::uint8_t level;
    int highlights;
    std::uint16_t exposure;
};
class Ar1820hsSearchEndTest : public Ar1820hsReader,
                              public ::testing::WithParamInterface<SearchEndCase> {};

TEST_P(Ar1820hsSearchEndTest, StoresAnExposureAFrameWasMeasuredWith) {
    const SearchEndCase& c = GetParam();
    start(std::make_shared<PatternCard>(c.level, c.highlights));
    std::uint8_t eightBits = 0;
    ASSERT_EQ(chip_.ExecuteCommand(VEC_SET_LOW_BITS, &eightBits), 0);
    lit_.white = true;
    ASSERT_EQ(chip_.CalibrateV(c.light, 40, 1), 0);
    ASSERT_EQ(chip_.calibrationCount(), 1u);
    EXPECT_EQ(stored().exposure, c.exposure);
    // The last exposure a frame was taken with.
    constexpr const char* kSetParams = "Calibrate:Set Params  Expose:";
    int last = -1;
    for (const auto& line : logLines()) {
        const auto at = line.find(kSetParams);
        if (at != std::string::npos)
            last = std::atoi(line.c_str() + at + std::strlen(kSetParams));
    }
    EXPECT_EQ(static_cast<int>(stored().exposure), last);
}

const SearchEndCase kSearchEnds[] = {
    // Light 2 aims the highlights at 0.07; 0.065 leaves an error of 0.5, which truncates to 0
    // after the exposure stepped from 300 to 306.
    {"ErrorTruncatesToZero", 2, 100, 65, 300},
    // A card at 200 measures 199 (the channel counters start at 1): an error of 1 moves the
    // exposure one unit a step, 300 to 349 measured in 50 steps; the step after the 50th frame
    // is not stored.
    {"FiftiethStep", 5, 200, 0, 349},
};
INSTANTIATE_TEST_SUITE_P(Endings, Ar1820hsSearchEndTest, ::testing::ValuesIn(kSearchEnds),
                         [](const auto& info) { return std::string(info.param.name); });

// Calibration started in JPEG mode measures raw frames: it stores what a run in raw mode stores,
// and JPEG is on again afterwards.
TEST_F(Ar1335Frames, CalibrationInJpegModeMeasuresRawFrames) {
    start();
    lit_.white = true;
    ASSERT_EQ(chip_.CalibrateV(25, 23, 1), 0);
    const CalibrationEntry raw = stored();
    int on = 1;
    ASSERT_EQ(chip_.ExecuteCommand(VEC_SET_JPEG_MODE, &on), 0);
    ASSERT_EQ(chip_.CalibrateV(25, 23, 1), 0);
    ASSERT_EQ(chip_.calibrationCount(), 2u);
    const CalibrationEntry fromJpeg = stored();
    EXPECT_EQ(fromJpeg.exposure, raw.exposure);
    EXPECT_EQ(fromJpeg.gainIndex, raw.gainIndex);
    EXPECT_EQ(fromJpeg.red, raw.red);
    EXPECT_EQ(fromJpeg.blue, raw.blue);
    EXPECT_EQ(fromJpeg.greenRed, raw.greenRed);
    EXPECT_EQ(fromJpeg.greenBlue, raw.greenBlue);
    EXPECT_TRUE(chip_.jpegMode());
}

}  // namespace
}  // namespace citest
