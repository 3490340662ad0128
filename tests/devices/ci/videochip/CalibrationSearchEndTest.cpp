// Where a brightness search leaves the sensor when it ends on a step other than the one its last
// frame was taken with: out of steps, or back on the step before by its own rule. A scripted card
// defeats each search's ending rule: it reads a fixed level below the target whatever the
// settings (the search walks on until it runs out of steps), or one level under an exposure and
// another from it on (the search swings between two neighbouring steps). The frames right after
// the calibration and those after a restore of the pair must then read alike: the sensor holds
// what the search stored.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "CalibrationRigs.h"

namespace citest {
namespace {

using namespace sim::camreader;
using namespace calibrationrig;

// Reads `below` under the exposure times gain `threshold` and `above` from it, whatever the
// settings within each side, until the test turns it into a plain card (level times the
// settings). A frame drawn between two register writes of one step reads as its side does.
class ScriptedCard final : public SimFrameRenderer {
public:
    ScriptedCard(float threshold, float below, float above)
        : threshold_(threshold), below_(below), above_(above) {}
    void toPlainCard(float level) { plain_.store(level); }
    float lastScale() const { return lastScale_.load(); }
    void render(const SimFrameRequest& request, std::uint8_t* out) override {
        const auto& s = request.siteScale;
        const float scale = (s[0] + s[1] + s[2] + s[3]) / 4;
        lastScale_.store(scale);
        const float plain = plain_.load();
        if (plain > 0) {
            SimFlatRenderer(plain).render(request, out);
            return;
        }
        SimFrameRequest flat = request;
        flat.siteScale = {1.0f, 1.0f, 1.0f, 1.0f};
        SimFlatRenderer(scale < threshold_ ? below_ : above_).render(flat, out);
    }

private:
    const float threshold_;
    const float below_;
    const float above_;
    std::atomic<float> plain_{0.0f};
    std::atomic<float> lastScale_{0.0f};
};

constexpr float kNever = std::numeric_limits<float>::max();

struct EndCase {
    const char* name;
    Sensor sensor;
    int mode;
    int light;        // a level light whose restore finds the entry the calibration stores
    float threshold;  // kNever: the card reads `below` at every setting
    float below;
    float above;
    // After the calibration the card becomes a plain one, read at this level with the
    // settings the sensor then holds; 0: it stays scripted.
    float plainLevel;
    bool outOfSteps;  // the search takes all its steps; else its rule ends it
};

// Light 3 aims the window's mean at 150 (the OV5640's light 30 at 230). A card a few levels
// below walks the parallel search up by under 3 % a step until its 50 steps end, short of the
// longest exposure. On a card whose frames jump far above the target at one exposure, the
// parallel and OV5640 searches end by their rule back on the step before the last frame, and the
// MIPI search swings between the two steps to the end: its last step goes back.
const EndCase kCases[] = {
    {"Mt9t001OutOfSteps", Sensor::Mt9t001, 1, 3, kNever, 143, 143, 150, true},
    {"Mt9t001BackOnTheStepBefore", Sensor::Mt9t001, 1, 3, 3.5f, 147, 250, 0, false},
    {"Ar1820hsOutOfStepsSwingingBack", Sensor::Ar1820hs, 40, 3, 3.99f, 41, 90, 0, true},
    {"Ov5640BackOnTheStepBefore", Sensor::Ov5640, 6, 30, 11.0f, 227, 250, 0, false},
};

class CalibrationSearchEnd : public ComponentFixture,
                             public ::testing::WithParamInterface<EndCase> {
protected:
    void TearDown() override {
        rig_.reset();
        ComponentFixture::TearDown();
    }
    // The level of one capture of the mode, by the channel means.
    int capture(int mode) {
        std::int32_t width = 0, height = 0, bytes = 0;
        EXPECT_EQ(VideoModeToFrameSize(mode, &width, &height, &bytes), 0);
        std::vector<std::uint8_t> frame(static_cast<std::size_t>(bytes));
        EXPECT_EQ(rig_->chip().GetRawFrame(frame.data(), static_cast<unsigned>(bytes)), 0);
        return analyse(frame, bytes / height, height).avr;
    }

    std::unique_ptr<Rig> rig_;
};

TEST_P(CalibrationSearchEnd, SensorHoldsWhatTheSearchStored) {
    const EndCase& c = GetParam();
    FakeReader& reader = openReader(rigReaderConfig());
    auto card = std::make_shared<ScriptedCard>(c.threshold, c.below, c.above);
    rig_ = makeRig(c.sensor, reader, card);
    ASSERT_EQ(rig_->initialise(), 0);
    platform::clock::advance(10000);  // the lights settled long ago
    IVideoChip& chip = rig_->chip();
    ASSERT_EQ(chip.SetVideoMode(c.mode), 0);
    logLines();
    ASSERT_EQ(chip.CalibrateV(c.light, c.mode, rig_->camera()), 0);
    auto* table = dynamic_cast<ci::CCamVideoChip*>(&chip);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->calibrationCount(), 1u);
    const CalibrationEntry stored = table->calibrationEntry(0);
    SCOPED_TRACE("stored exposure " + std::to_string(stored.exposure) + ", gain " +
                 std::to_string(stored.gainIndex));
    const std::vector<std::string> lines = logLines();
    const bool ruleEnded =
        contains(lines, "CalibrateMicron: OK") || contains(lines, "CCamOV5640_2::CalibrateV: OK");
    ASSERT_EQ(ruleEnded, !c.outOfSteps) << "the card no longer defeats the search as it should";
    if (c.plainLevel > 0)
        card->toPlainCard(c.plainLevel / card->lastScale());
    const int afterCalibration = capture(c.mode);
    ASSERT_EQ(chip.RestoreSettings(c.mode, c.light, 1, rig_->camera()), 0);
    EXPECT_FALSE(contains(logLines(), "Calibration data was not found"));
    const int afterRestore = capture(c.mode);
    EXPECT_NEAR(afterRestore, afterCalibration, 2)
        << "the frames after the calibration are not the stored pair's";
}

INSTANTIATE_TEST_SUITE_P(Cases, CalibrationSearchEnd, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace citest
