// The OV5640 driver's exposure and colour calibration against the simulated sensor, whose
// frames follow the exposure and gain the driver programs.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "Ov5640Fixture.h"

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
    void startRaw(Bytes calibrationTable, std::shared_ptr<SimFrameRenderer> renderer) {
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
        ASSERT_EQ(chip_->SetVideoMode(kMode), 0);
    }
    ::CalibrationEntry last() const {
        return chip_->calibrationEntry(chip_->calibrationCount() - 1);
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
        BrightnessCase{"OverexposedDropsTheExposure", 0, 255, 0, 0.025, 0, false, -255, 15, 0},
        BrightnessCase{"SaturationOnTarget", 240, 200, 0.15, 0.005, 0.15, false, 0, 20, 140}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ov5640test
}  // namespace citest
