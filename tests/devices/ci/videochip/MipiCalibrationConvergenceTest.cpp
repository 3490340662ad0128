// The MIPI sensors' calibration on simulated readers: a document on the glass under white and
// infrared light, the searches settling within their step bounds, and the stored pair, restored
// and captured, measuring as its target asks.
#include <gtest/gtest.h>
#include <platform/Time.h>
#include <platform/win32.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ComponentFixture.h"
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

class ChipReader final : public EmptyReader {
public:
    explicit ChipReader(FakeReader& reader) : reader_(reader) {}
    IUsbDevice* GetUsbDevice() override { return reader_.GetUsbDevice(); }
    II2C* GetI2C() override { return reader_.GetI2C(); }
    IMemory* GetMemory() override { return reader_.GetMemory(); }
    IFirmware* GetFirmware() override { return &firmware_; }
    IPort* GetPort() override { return &port_; }

private:
    FakeReader& reader_;
    ci::CCamFirmwareFX3 firmware_;
    ci::CCamPort port_;
};

// A document on the glass of a sensor's whole array.
std::shared_ptr<sim::camscene::SimSceneRenderer> documentScene(int arrayWidth, int arrayHeight) {
    sim::scene::SceneSettings settings;
    settings.frameSize = cv::Size(arrayWidth, arrayHeight);
    settings.noiseSigma = 6.0f;  // spreads the levels, so the highlight share moves smoothly
    auto renderer = std::make_shared<sim::camscene::SimSceneRenderer>(settings);
    renderer->withScene([&](sim::scene::SimScene& scene) {
        scene.addDocument(
            {sim::scene::kId3, {arrayWidth / 2.0f, arrayHeight / 2.0f}, -4.0f});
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
    // Restores the pair and measures one capture of it with the driver's own analysis.
    ci::MipiFrameStats measure(int videoMode, int light) {
        EXPECT_EQ(chip_.RestoreSettings(videoMode, light, 1, 1), 0);
        std::int32_t width = 0, height = 0, bytes = 0;
        EXPECT_EQ(VideoModeToFrameSize(videoMode, &width, &height, &bytes), 0);
        std::vector<std::uint8_t> frame(static_cast<std::size_t>(bytes));
        ci::MipiFrameStats s;
        EXPECT_EQ(chip_.calibration().GetFrameAndAnalyse(frame.data(),
                                                         static_cast<unsigned>(bytes), width,
                                                         height, &s),
                  0);
        return s;
    }
    CalibrationEntry stored() const {
        return chip_.calibrationEntry(chip_.calibrationCount() - 1);
    }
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

    std::unique_ptr<ChipReader> hub_;
    SimLitGroups lit_;
    Chip chip_;
};

// ---- The sensor behind the co-processor ----

class Ar1335Convergence : public MipiConvergence<ci::CCamAR1335>,
                          public ::testing::WithParamInterface<Light> {
protected:
    void start() {
        FakeReader& reader = openReader(fakeReaderConfig(kFx3Product));
        camera_ = simAttachAr1335Camera(reader.bus());
        camera_.sensor->connectFrames({&reader.sim().frames(), &reader.bridge(),
                                       [this] { return lit_; },
                                       documentScene(SimAr1335::kArrayWidth,
                                                     SimAr1335::kArrayHeight)});
        simConnectFrameStart(reader.bridge(), camera_.sensor);
        hub_ = std::make_unique<ChipReader>(reader);
        chip_.setFirmwareImages(loadImage("AP1302FirmwareA.bin"), loadImage("AP1302FirmwareB.bin"));
        const VideoChipInitParams params{1, 0, 0, 0, 0};
        ASSERT_EQ(chip_.Initialize(hub_.get(), &params), 0);
        platform::clock::advance(10000);  // the lights settled long ago
        logLines();
    }
    SimAr1335Camera camera_;
};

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
    // Measured as the brightness phase measured: with the co-processor's output gain at 1.15.
    ASSERT_EQ(chip_.WriteRegICP(0x1010, 0x01, 0x26), 0);
    const ci::MipiFrameStats s = measure(23, l.light);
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

// ---- The 18-megapixel sensor ----

class Ar1820hsConvergence : public MipiConvergence<ci::CCamAR1820HS>,
                            public ::testing::WithParamInterface<Light> {
protected:
    void start() {
        FakeReader& reader = openReader(fakeReaderConfig(kFx3Product));
        sensor_ = simAttachAr1820hs(reader.bus());
        sensor_->connectFrames({&reader.sim().frames(), &reader.bridge(), [this] { return lit_; },
                                documentScene(SimAr1820hs::kArrayWidth,
                                              SimAr1820hs::kArrayHeight)});
        simConnectFrameStart(reader.bridge(), sensor_);
        hub_ = std::make_unique<ChipReader>(reader);
        const VideoChipInitParams params{1, 0, 0, 0, 1};
        ASSERT_EQ(chip_.Initialize(hub_.get(), &params), 0);
        platform::clock::advance(10000);  // the lights settled long ago
        logLines();
    }
    std::shared_ptr<SimAr1820hs> sensor_;
};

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
TEST_F(Ar1820hsConvergence, Light13IsStoredAsLight4) {
    start();
    lightUp({"White", 13, true, false, 150, 2});
    ASSERT_EQ(chip_.CalibrateV(13, 40, 1), 0);
    ASSERT_EQ(chip_.calibrationCount(), 1u);
    EXPECT_EQ(stored().lightMode, 4);
    EXPECT_TRUE(contains(logLines(), "CCamAR1820HS::CalibrateMicron: OK"));
}

}  // namespace
}  // namespace citest
