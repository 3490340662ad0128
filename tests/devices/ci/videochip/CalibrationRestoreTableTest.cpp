// What a restore gives for every light a host may restore, on every calibrated sensor: a run
// calibrates some lights in some order (with and without 18, 19-22 and 30, ascending and
// descending), each under its own light, whose LEDs light the card more or less; then every
// light is restored, 3 and 18 at every gain level, under its own light. Judged on the frames:
// a light the run calibrated gives the level it read right after its calibration; a gain level
// lies between the frames of the two lights that bracket it, or gives the light's own when the
// run calibrated no light for the level; a restore that finds nothing of a calibrated light is
// a failure, whatever it answers.
//
// CI runs one composition per sensor family; CALIBRATION_TABLE=full runs every composition on
// every sensor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CalibrationRigs.h"

namespace citest {
namespace restoretable {
namespace {

using namespace sim::camreader;
using namespace calibrationrig;

// How much each light lights the card against light 1. Lights 11 and 12 light half the LEDs of
// 18; 13 is 4 under another number; 3 and 30 are the two UV lights, 19-22 18's levels.
double lightShare(int light) {
    switch (light) {
        case 2:
            return 0.8;
        case 3:
        case 30:
            return 0.5;
        case 4:
        case 13:
            return 0.9;
        case 11:
        case 12:
            return 0.6;
        case 18:
        case 19:
        case 20:
        case 21:
        case 22:
            return 1.2;
        default:
            return 1.0;
    }
}

constexpr float kCard = 60.0f;  // the card at the sensor's reference exposure and gains
constexpr int kBand = 6;
constexpr int kBlack = 16;

struct Calibration {
    int mode;
    int light;
};

struct SensorModes {
    Sensor sensor;
    int mode;          // the mode every light is calibrated and restored in
    int shortcutMode;  // a mode whose entries another mode's calibration copies; 0: none
};

const SensorModes kSensors[] = {
    {Sensor::Ar1335, 23, 50}, {Sensor::Ar1820hs, 40, 0}, {Sensor::Ov5640, 6, 0},
    {Sensor::Mt9t001, 3, 0},  {Sensor::Mt9p031, 7, 0},   {Sensor::Mt9f002, 22, 0},
    {Sensor::Mt9j003, 24, 0},
};

struct Composition {
    const char* name;
    std::vector<int> lights;  // in calibration order, in the sensor's mode
    bool viaShortcut;         // every light first calibrated in the shortcut mode
    bool inCi;
};

const Composition kCompositions[] = {
    {"AllAscending", {1, 3, 4, 11, 12, 13, 18, 19, 20, 21, 22, 30}, false, true},
    {"AllDescending", {30, 22, 21, 20, 19, 18, 13, 12, 11, 4, 3, 1}, false, false},
    {"Without18And30", {1, 3, 4, 11, 12, 13}, false, true},
    {"UvAscending", {1, 3, 30}, false, false},
    {"UvDescending", {30, 3, 1}, false, false},
    {"Light18Alone", {18, 1}, false, false},
    {"Light18And22", {18, 22, 3}, false, false},
    // 19-21 after both 18 and 22: the parallel sensors derive them without a frame.
    {"LevelsAfter18And22", {18, 22, 21, 20, 19}, false, true},
    {"Shortcut", {20, 1}, true, true},
};

// The lights a host restores after every run.
const int kRestored[] = {1, 2, 3, 4, 11, 12, 13, 17, 18, 19, 20, 21, 22, 30};

struct Row {
    SensorModes sensor;
    Composition composition;
};

std::vector<Row> rows() {
    const char* which = std::getenv("CALIBRATION_TABLE");
    const bool full = which != nullptr && std::string(which) == "full";
    std::vector<Row> all;
    for (const SensorModes& s : kSensors) {
        for (const Composition& c : kCompositions) {
            if (c.viaShortcut && s.shortcutMode == 0)
                continue;
            // CI: one MIPI sensor and one parallel one, and the shortcut.
            const bool ciSensor = s.sensor == Sensor::Ar1335 || s.sensor == Sensor::Mt9t001;
            if (full || (c.inCi && ciSensor))
                all.push_back({s, c});
        }
    }
    return all;
}

class CalibrationRestoreTable : public ComponentFixture, public ::testing::WithParamInterface<Row> {
protected:
    void TearDown() override {
        rig_.reset();
        ComponentFixture::TearDown();
    }

    void start() {
        FakeReader& reader = openReader(rigReaderConfig());
        frames_ = &reader.sim().frames();
        scene_ = std::make_shared<SceneLevel>(kCard);
        rig_ = makeRig(GetParam().sensor.sensor, reader, scene_);
        ASSERT_EQ(rig_->initialise(), 0);
        platform::clock::advance(10000);  // the lights settled long ago
        logLines();
    }

    void light(int l) { scene_->set(static_cast<float>(kCard * lightShare(l))); }

    // The second capture of the mode (the first may still hold the old settings' frames).
    int capture(int mode) {
        std::int32_t width = 0, height = 0, bytes = 0;
        EXPECT_EQ(VideoModeToFrameSize(mode, &width, &height, &bytes), 0);
        std::vector<std::uint8_t> frame(static_cast<std::size_t>(bytes));
        frames_->setReadLimitMs(rig_->waitMs());
        int level = -1;
        for (int i = 0; i < 2; ++i) {
            level = rig_->chip().GetRawFrame(frame.data(), static_cast<unsigned>(bytes)) == 0
                        ? analyse(frame, bytes / height, height).avrUv
                        : -1;
        }
        frames_->setReadLimitMs(0);
        return level;
    }

    // The light calibrated in the mode under its own light; the level the sensor shows right
    // after, or -1 when the calibration failed.
    int calibrate(int mode, int l) {
        light(l);
        const int r = rig_->chip().CalibrateV(l, mode, static_cast<std::uint8_t>(rig_->camera()));
        logLines();
        trace_ += "calibrated " + std::to_string(l) + " in mode " + std::to_string(mode) + ": " +
                  std::to_string(r);
        if (r != 0) {
            trace_ += "\n";
            return -1;
        }
        EXPECT_EQ(rig_->chip().SetVideoMode(mode), 0);
        const int level = capture(mode);
        trace_ += ", reads " + std::to_string(level) + "\n";
        return level;
    }

    std::unique_ptr<Rig> rig_;
    std::shared_ptr<SceneLevel> scene_;
    SimFrameSource* frames_ = nullptr;
    std::string trace_;
};

// The light a restore of `l` at `level` uses when the run calibrated it: 18's levels are 19-22,
// light 3's level 6 is light 30.
int levelLight(int l, int level) {
    if (l == 18 && level > 1)
        return level <= 5 ? 17 + level : 22;
    if (l == 3 && level == 6)
        return 30;
    return l;
}

TEST_P(CalibrationRestoreTable, EveryLightAndLevelGivesItsFrameOrAnError) {
    const Row& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(start());
    const int mode = row.sensor.mode;
    const Sensor sensor = row.sensor.sensor;
    std::map<int, int> read;  // the level each calibrated light read right after its calibration
    // The shortcut mode first, every light: the mode's calibrations then copy its entries.
    if (row.composition.viaShortcut) {
        for (int l : row.composition.lights)
            calibrate(row.sensor.shortcutMode, l);
    }
    for (int l : row.composition.lights) {
        const int level = calibrate(mode, l);
        if (level < 0)
            continue;
        EXPECT_GT(level, kBlack) << "a black frame from a light that reported success\n" << trace_;
        if (l > 18 && l < 22 && read.count(18) != 0 && read.count(22) != 0) {
            // A level of 18 calibrated after both ends lies between their frames.
            EXPECT_GE(level, std::min(read[18], read[22]) - kBand)
                << "light " << l << " darker than lights 18 and 22\n" << trace_;
            EXPECT_LE(level, std::max(read[18], read[22]) + kBand)
                << "light " << l << " brighter than lights 18 and 22\n" << trace_;
        }
        // 13 is kept as 4: the first of the two is what both restore.
        const int kept = l == 13 ? 4 : l;
        read.emplace(kept, level);
    }
    const auto calibrated = [&](int l) { return read.find(l == 13 ? 4 : l) != read.end(); };
    const auto levelOf = [&](int l) { return read.at(l == 13 ? 4 : l); };
    ASSERT_FALSE(read.empty()) << trace_;

    for (int l : kRestored) {
        const bool levelled = l == 3 || l == 18;
        for (int level = 1; level <= (levelled ? 10 : 1); ++level) {
            SCOPED_TRACE("light " + std::to_string(l) + " at level " + std::to_string(level) +
                         "\n" + trace_);
            light(l);
            const int r = rig_->chip().RestoreSettings(mode, l, level,
                                                       static_cast<std::uint8_t>(rig_->camera()));
            const bool missing = contains(logLines(), "Calibration data was not found");
            if (r != 0)
                continue;  // an error is an answer a host can act on
            EXPECT_EQ(rig_->chip().SetVideoMode(mode), 0);
            const int got = capture(mode);
            // The MT9F002's restore has no UV gain levels: light 3's entry at every level.
            const int own = l == 3 && sensor == Sensor::Mt9f002 ? 3 : levelLight(l, level);
            int low = -1, high = -1;
            if (l == 3 && level != 1 && level != 6 && calibrated(3) && calibrated(30) &&
                sensor != Sensor::Mt9f002) {
                // Between the two UV lights' frames toward level 6, and on past light 30.
                const int l3 = levelOf(3), l30 = levelOf(30);
                low = std::min(l3, l30);
                high = level < 6 ? std::max(l3, l30) : 255;
                if (level > 6 && l30 < l3) {
                    low = l30;
                    high = l3;
                }
            } else if (l == 3 && level != 1 && calibrated(3) && !calibrated(30)) {
                // No light brackets the level: light 3's own frame, or brighter where the sensor
                // has a rule of its own for it (the parallel sensors').
                low = levelOf(3);
                const bool parallel = sensor == Sensor::Mt9t001 || sensor == Sensor::Mt9p031 ||
                                      sensor == Sensor::Mt9j003;
                high = parallel ? 255 : levelOf(3);
            } else if (calibrated(own)) {
                low = high = levelOf(own);
            } else if (own != l && calibrated(l)) {
                low = high = levelOf(l);  // the level's light not calibrated: the light's own
            }
            if (low < 0)
                continue;  // nothing of this light calibrated in the run
            EXPECT_FALSE(missing) << "a restore that found nothing of a light the run calibrated";
            EXPECT_GE(got, low - kBand) << "darker than the light's calibration gives";
            EXPECT_LE(got, high + kBand) << "brighter than the light's calibration gives";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, CalibrationRestoreTable, ::testing::ValuesIn(rows()),
                         [](const auto& info) {
                             return std::string(sensorName(info.param.sensor.sensor)) +
                                    info.param.composition.name;
                         });

}  // namespace
}  // namespace restoretable
}  // namespace citest
