// What a user gets from a calibrated pair, on every sensor the reader calibrates: each sensor and
// video mode is calibrated on a flat card in the dark, an ordinary card, a bright card that needs
// the shortest exposure and a glare that saturates even that, and the pair is then restored in
// three orders (restored while another mode runs and the mode set after, the mode set first, and
// the driver initialised again in between). Four captures follow, with the frame source giving up
// its reads when the driver does. A pair that reports success gives frames within the driver's
// wait that keep one level within a fixed band, the target's on the ordinary card; a pair that
// cannot reach its target (a glare, a black scene) reports the failure and stores nothing. A
// highlight light is calibrated too, in the modes that calibrate every light.
//
// CI runs each sensor's cheapest mode without the highlight light; CALIBRATION_TABLE=full runs
// every mode and the highlight light.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "CalibrationRigs.h"

namespace citest {
namespace {

using namespace sim::camreader;
using namespace calibrationrig;

enum class Scene { Dark, Card, Bright, Glare, Black };
enum class Order { RestoreThenMode, ModeThenRestore, InitialiseBetween };

const char* sceneName(Scene s) {
    switch (s) {
        case Scene::Dark:
            return "Dark";
        case Scene::Card:
            return "Card";
        case Scene::Bright:
            return "Bright";
        case Scene::Glare:
            return "Glare";
        case Scene::Black:
            return "Black";
    }
    return "?";
}

const char* orderName(Order o) {
    switch (o) {
        case Order::RestoreThenMode:
            return "restored while another mode runs, then the mode set";
        case Order::ModeThenRestore:
            return "the mode set, then restored";
        case Order::InitialiseBetween:
            return "initialised again, restored, then the mode set";
    }
    return "?";
}

// One sensor and video mode: the light it is calibrated under (one whose target is a level),
// that target, the other mode the orders run, and the flat card's levels for the four scenes
// (the card's level at the sensor's reference exposure and gains).
struct PairCase {
    Sensor sensor;
    int mode;
    int otherMode;
    int light;
    int target;         // the level the pair's frames show
    bool byWindowMean;  // the target is the window's mean, else the channel means'
    bool inCi;          // the cheapest mode of its sensor
    float levels[4];    // dark, card, bright, glare
};

struct TableRow {
    PairCase pair;
    Scene scene;
    int light;  // a highlight light calibrated instead of the pair's own; 0: the pair's
};

// The flat card's level for the row's scene; the black scene stays black at every exposure.
float sceneLevel(const TableRow& row) {
    return row.scene == Scene::Black ? 0.0f : row.pair.levels[static_cast<int>(row.scene)];
}

int lightOf(const TableRow& row) {
    return row.light != 0 ? row.light : row.pair.light;
}

// Light 20 aims the channel mean at 190 on every sensor; the AR1335 measures it with its
// co-processor's output gain at 1.15, so that its frames show 190 / 1.15 = 165. The modes that
// calibrate one light only take theirs: MT9T001 mode 15 and MT9P031 mode 21 light 27, MT9J003 mode
// 28 light 2 (the window mean at 90).
const PairCase kPairs[] = {
    {Sensor::Ar1335, 23, 50, 20, 165, false, true, {3, 60, 4000, 1e6f}},
    {Sensor::Ar1335, 49, 23, 20, 165, false, false, {3, 60, 4000, 1e6f}},
    {Sensor::Ar1335, 50, 23, 20, 165, false, false, {3, 60, 4000, 1e6f}},
    {Sensor::Ar1335, 51, 23, 20, 165, false, false, {3, 60, 4000, 1e6f}},
    {Sensor::Ar1820hs, 40, 38, 20, 190, false, true, {3, 60, 4000, 1e6f}},
    {Sensor::Ar1820hs, 39, 40, 20, 190, false, false, {3, 60, 4000, 1e6f}},
    {Sensor::Ar1820hs, 38, 40, 20, 190, false, false, {3, 60, 4000, 1e6f}},
    {Sensor::Ov5640, 6, 7, 20, 190, false, true, {3, 60, 4000, 1e6f}},
    {Sensor::Ov5640, 7, 6, 20, 190, false, false, {3, 60, 4000, 1e6f}},
    {Sensor::Mt9t001, 15, 3, 27, 150, false, true, {3, 60, 4000, 1e6f}},
    {Sensor::Mt9t001, 3, 15, 20, 190, false, false, {3, 60, 4000, 1e6f}},
    {Sensor::Mt9t001, 1, 15, 20, 190, false, false, {3, 60, 4000, 1e6f}},
    {Sensor::Mt9p031, 21, 7, 27, 170, false, true, {3, 60, 4000, 1e6f}},
    {Sensor::Mt9p031, 7, 21, 20, 190, false, false, {3, 60, 4000, 1e6f}},
    {Sensor::Mt9p031, 19, 21, 20, 190, false, false, {3, 60, 4000, 1e6f}},
    {Sensor::Mt9f002, 22, 3, 20, 190, false, true, {3, 60, 4000, 1e6f}},
    {Sensor::Mt9f002, 12, 22, 20, 190, false, false, {3, 60, 4000, 1e6f}},
    {Sensor::Mt9f002, 3, 22, 20, 190, false, false, {3, 60, 4000, 1e6f}},
    {Sensor::Mt9f002, 1, 22, 20, 190, false, false, {3, 60, 4000, 1e6f}},
    {Sensor::Mt9j003, 28, 24, 2, 90, true, true, {3, 60, 4000, 1e6f}},
    {Sensor::Mt9j003, 25, 28, 20, 190, false, false, {3, 60, 4000, 1e6f}},
    {Sensor::Mt9j003, 24, 28, 20, 190, false, false, {3, 60, 4000, 1e6f}},
};

// Levels a user cannot read: all but black, all but white.
constexpr int kBlack = 16;
constexpr int kWhite = 250;
// The band a pair's level keeps around its target and between captures: a few levels, whatever
// the exposure the pair stores.
constexpr int kBand = 8;

std::vector<TableRow> tableRows() {
    const char* which = std::getenv("CALIBRATION_TABLE");
    const bool full = which != nullptr && std::string(which) == "full";
    std::vector<TableRow> rows;
    for (const PairCase& p : kPairs) {
        if (!full && !p.inCi)
            continue;
        for (Scene s : {Scene::Dark, Scene::Card, Scene::Bright, Scene::Glare})
            rows.push_back({p, s, 0});
        // The MT9F002 waits out its frames: its black scene, the parallel search's rule that
        // three other sensors pin, runs with the whole table.
        if (full || p.sensor != Sensor::Mt9f002)
            rows.push_back({p, Scene::Black, 0});
        // A highlight light, whose search aims at the share of highlights: on the card, and
        // in the dark where no highlights come; in the modes that calibrate every light.
        if (full && p.light == 20) {
            for (Scene s : {Scene::Card, Scene::Dark})
                rows.push_back({p, s, 2});
        }
    }
    return rows;
}

class CalibrationOutcomeTable : public ComponentFixture,
                                public ::testing::WithParamInterface<TableRow> {
protected:
    void TearDown() override {
        rig_.reset();
        ComponentFixture::TearDown();
    }
    void start(const TableRow& row) {
        FakeReader& reader = openReader(rigReaderConfig());
        frames_ = &reader.sim().frames();
        auto scene = std::make_shared<SimFlatRenderer>(sceneLevel(row));
        rig_ = makeRig(row.pair.sensor, reader, scene);
        ASSERT_EQ(rig_->initialise(), 0);
        platform::clock::advance(10000);  // the lights settled long ago
        logLines();
    }
    // Four captures of the pair's mode with the read limit at the driver's wait: every one within
    // it, and each at the level the outcome allows. *reference is the level of the first capture
    // after the pair's first restore; every later one stays within the fixed band of it.
    void captureFour(const TableRow& row, bool stored, int* reference) {
        IVideoChip& chip = rig_->chip();
        std::int32_t width = 0, height = 0, bytes = 0;
        ASSERT_EQ(VideoModeToFrameSize(row.pair.mode, &width, &height, &bytes), 0);
        const unsigned waitMs = rig_->waitMs();
        frames_->setReadLimitMs(waitMs);
        const std::size_t late = frames_->lateFrames();
        std::vector<std::uint8_t> frame(static_cast<std::size_t>(bytes));
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE("capture " + std::to_string(i));
            ASSERT_EQ(chip.GetRawFrame(frame.data(), static_cast<unsigned>(bytes)), 0);
            const ci::MipiFrameStats a = analyse(frame, bytes / height, height);
            if (!stored)
                continue;
            EXPECT_GT(a.avrUv, kBlack) << "a black frame from a pair that reported success";
            EXPECT_LT(a.avrUv, kWhite) << "a white frame from a pair that reported success";
            const int level = row.pair.byWindowMean ? a.avrUv : a.avr;
            if (*reference < 0)
                *reference = level;
            EXPECT_NEAR(level, *reference, kBand) << "not the level the pair read first";
            // A level light's target on the ordinary card, within the fixed band; a dark card may
            // stay below it at the longest exposure the driver waits for, readable still. A
            // highlight light aims at a share of highlights, not a level. The bright card and the
            // glare store a few exposure units, whose whole steps the searches cannot split: they
            // keep the level they first read.
            const bool levelScene =
                row.scene == Scene::Card || (row.scene == Scene::Dark && level >= row.pair.target);
            if (row.light == 0 && levelScene) {
                EXPECT_NEAR(level, row.pair.target, kBand)
                    << "the level the pair was calibrated for";
            }
        }
        EXPECT_EQ(frames_->lateFrames(), late)
            << "a frame came after the driver's wait of " << waitMs << " ms";
    }

    std::unique_ptr<Rig> rig_;
    SimFrameSource* frames_ = nullptr;
};

TEST_P(CalibrationOutcomeTable, StoredPairGivesAReadableFrameInEveryOrder) {
    const TableRow& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(row));
    IVideoChip& chip = rig_->chip();
    const int camera = rig_->camera();
    const int light = lightOf(row);
    const int calibrated = chip.CalibrateV(light, row.pair.mode, camera);
    auto* table = dynamic_cast<ci::CCamVideoChip*>(&chip);
    ASSERT_NE(table, nullptr);
    const bool stored = calibrated == 0 && table->calibrationCount() == 1;
    SCOPED_TRACE("calibrated " + std::to_string(calibrated) + ", stored exposure " +
                 (stored ? std::to_string(table->calibrationEntry(0).exposure) : "none"));
    const std::vector<std::string> lines = logLines();
    if (row.scene == Scene::Black) {
        EXPECT_EQ(calibrated, -13) << "a black scene is no calibration a user can use";
        EXPECT_TRUE(contains(lines, "too dark at the longest exposure and highest gain"));
    }
    if (calibrated != 0) {
        EXPECT_EQ(calibrated, -13) << "a pair that cannot reach its target fails as a capture does";
        EXPECT_EQ(table->calibrationCount(), 0u) << "nothing stored for a failed pair";
    } else {
        ASSERT_TRUE(stored);
        ASSERT_EQ(chip.SaveSettingsV(), 0);  // what the driver loads again when initialised
    }
    int reference = -1;
    for (Order order : {Order::RestoreThenMode, Order::ModeThenRestore, Order::InitialiseBetween}) {
        SCOPED_TRACE(orderName(order));
        ASSERT_EQ(chip.SetVideoMode(row.pair.otherMode), 0);
        switch (order) {
            case Order::RestoreThenMode:
                ASSERT_EQ(chip.RestoreSettings(row.pair.mode, light, 1, camera), 0);
                ASSERT_EQ(chip.SetVideoMode(row.pair.mode), 0);
                break;
            case Order::ModeThenRestore:
                ASSERT_EQ(chip.SetVideoMode(row.pair.mode), 0);
                ASSERT_EQ(chip.RestoreSettings(row.pair.mode, light, 1, camera), 0);
                break;
            case Order::InitialiseBetween:
                ASSERT_EQ(chip.SetVideoMode(row.pair.mode), 0);
                ASSERT_EQ(rig_->initialise(), 0);
                ASSERT_EQ(chip.RestoreSettings(row.pair.mode, light, 1, camera), 0);
                ASSERT_EQ(chip.SetVideoMode(row.pair.mode), 0);
                break;
        }
        ASSERT_NO_FATAL_FAILURE(captureFour(row, stored, &reference));
    }
}

INSTANTIATE_TEST_SUITE_P(Pairs, CalibrationOutcomeTable, ::testing::ValuesIn(tableRows()),
                         [](const auto& info) {
                             const TableRow& r = info.param;
                             return std::string(sensorName(r.pair.sensor)) + "Mode" +
                                    std::to_string(r.pair.mode) + sceneName(r.scene) +
                                    (r.light != 0 ? "Light" + std::to_string(r.light) : "");
                         });

}  // namespace
}  // namespace citest
