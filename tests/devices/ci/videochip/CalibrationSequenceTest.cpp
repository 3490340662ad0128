// What a restore gives whatever ran before it: per sensor, sequences of calibrations (of a black,
// dark, ordinary, bright or glaring scene, under a level light and a highlight light),
// calibrations that fail part way (a frame error, a dead stream, a reader gone), restores, mode
// changes, re-initialisations, recoveries from a dead stream, saves cut by a power loss, and the
// OV5640's focus searches and table reloads. After every restore the next captures read the
// level the pair read right after it was calibrated, within a fixed band, or the restore fails;
// a pair that reports success gives a frame a user can read; a failed calibration stores
// nothing; no save costs the host's record 7 or the table. Beside them: restores after a frame
// recovery's slower timing and after whatever changes what a restore programs, stored entries
// out of a sensor's ranges, and a restore from a second host thread during a calibration.
//
// The fixed sequences are the cases that once went wrong. CI runs one seeded sequence of ten
// steps on one sensor of each calibration family and a sample of the tables;
// CALIBRATION_SEQUENCES=<n> runs n seeds of 24 steps on every sensor and every table row.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CalibrationRigs.h"

namespace citest {
namespace calibrationsequence {
namespace {

using namespace sim::camreader;
using namespace calibrationrig;

// Levels of the flat card at the sensors' reference exposure and gains.
enum class Scene { Black, Dark, Card, Bright, Glare };
constexpr float kSceneLevels[] = {0, 3, 60, 4000, 1e6f};
const char* const kSceneNames[] = {"black", "dark", "card", "bright", "glare"};

// How a calibration fails part way: every read from some point on fails as a broken transfer,
// never completes, or fails as a reader that went.
enum class Failure { FrameError, DeadStream, Unplugged };
const char* const kFailureNames[] = {"frame error", "dead stream", "reader gone"};

// The fixed band around a pair's level: a few levels, whatever the exposure.
constexpr int kBand = 6;
constexpr int kBlack = 16;
constexpr int kWhite = 250;

struct Pair {
    int mode;
    int light;
};

struct SensorPlan {
    Sensor sensor;
    std::vector<Pair> pairs;  // the first is in the sensor's cheapest mode
    std::vector<int> modes;   // the modes a sequence sets
};

// A level light (20, or the only light of a mode) and a highlight light per sensor.
const SensorPlan kPlans[] = {
    {Sensor::Ar1335, {{23, 20}, {23, 2}, {50, 20}}, {23, 50}},
    {Sensor::Ar1820hs, {{40, 20}, {40, 2}, {38, 20}}, {40, 38}},
    {Sensor::Ov5640, {{6, 20}, {6, 21}, {6, 2}, {7, 20}}, {6, 7}},
    {Sensor::Mt9t001, {{15, 27}, {3, 20}, {3, 2}}, {15, 3}},
    {Sensor::Mt9p031, {{21, 27}, {7, 20}, {7, 2}}, {21, 7}},
    {Sensor::Mt9f002, {{22, 20}, {22, 2}, {3, 20}}, {22, 3}},
    {Sensor::Mt9j003, {{28, 2}, {24, 20}, {24, 24}}, {28, 24}},
};

const SensorPlan& planOf(Sensor sensor) {
    for (const SensorPlan& p : kPlans) {
        if (p.sensor == sensor)
            return p;
    }
    return kPlans[0];
}

enum class Act {
    Calibrate,
    FailCalibration,
    Restore,
    SetMode,
    Reinitialise,
    DeadStream,
    NewRun,
    SaveCut,           // a save whose flash loses power after count erases and programs
    FocusCalibration,  // OV5640
    ReloadTable,       // OV5640: the table loaded again from the flash
    FastCalibrate,     // the exposure nudged between captures (the MT9T001 and MT9P031)
};

struct Step {
    Act act;
    int pair = 0;  // index into the plan's pairs
    Scene scene = Scene::Card;
    Failure failure = Failure::FrameError;
    int count = 0;           // reads that go well before a failure; reads a dead stream holds
    int mode = 0;            // SetMode
    bool modeFirst = false;  // Restore: the pair's mode set before the restore
    int level = 1;           // Restore: the gain level asked (1-10); FastCalibrate: the frame's
    int kind = 0;            // FastCalibrate
};

// Past the plan's pairs, a step's pair index names one of its level lights: light 3, whose
// restore moves toward light 30 with the gain level (level 6 is light 30's entry), and light 30,
// in the mode of the plan's light-20 pair; past those, every other light a host may restore in
// that mode: 18 with its levels 19-22, the lights whose restore maps them to another (4, 11, 12,
// 13, 17, 39) and the white light.
constexpr int kLevelLights[] = {3, 30};
constexpr int kOtherLights[] = {1, 4, 11, 12, 13, 17, 18, 19, 20, 21, 22, 39};

// A calibrated light is kept under its own number, 13 under 4's.
int keptAs(int light) {
    return light == 13 ? 4 : light;
}

// The level a frame shows a user: the mean of its measuring window.
int levelOf(const std::vector<std::uint8_t>& frame, int bytes, int height) {
    return analyse(frame, bytes / height, height).avrUv;
}

class CalibrationSequence : public ComponentFixture {
protected:
    void TearDown() override {
        rig_.reset();
        ComponentFixture::TearDown();
    }

    void start(Sensor sensor) {
        plan_ = &planOf(sensor);
        FakeReader& reader = openReader(rigReaderConfig());
        reader_ = &reader;
        frames_ = &reader.sim().frames();
        scene_ = std::make_shared<SceneLevel>(kSceneLevels[static_cast<int>(Scene::Card)]);
        rig_ = makeRig(sensor, reader, scene_);
        ASSERT_EQ(rig_->initialise(), 0);
        // The host's own record beside the table, which no save may cost.
        const std::uint8_t settingsDone = 1;
        ASSERT_EQ(reader.GetMemory()->Write(7, &settingsDone, 1, 0), 0);
        platform::clock::advance(10000);  // the lights settled long ago
        logLines();
    }

    ci::CCamVideoChip& table() { return dynamic_cast<ci::CCamVideoChip&>(rig_->chip()); }

    Pair pairAt(int index) const {
        const int planned = static_cast<int>(plan_->pairs.size());
        if (index < planned)
            return plan_->pairs[static_cast<std::size_t>(index)];
        const int extra = index - planned;
        const int levelLights = static_cast<int>(std::size(kLevelLights));
        const int light =
            extra < levelLights ? kLevelLights[extra] : kOtherLights[extra - levelLights];
        for (const Pair& p : plan_->pairs) {
            if (p.light == 20)
                return {p.mode, light};
        }
        return {plan_->pairs[0].mode, light};
    }

    bool inTable(const Pair& p) {
        for (std::uint32_t i = 0; i < table().calibrationCount(); ++i) {
            const CalibrationEntry e = table().calibrationEntry(i);
            if (e.videoMode == p.mode && e.lightMode == keptAs(p.light))
                return true;
        }
        return false;
    }

    std::vector<CalibrationEntry> entries() {
        std::vector<CalibrationEntry> all;
        for (std::uint32_t i = 0; i < table().calibrationCount(); ++i)
            all.push_back(table().calibrationEntry(i));
        return all;
    }

    // One capture of the running mode; its level, or -1 when the capture failed.
    int capture(int mode) {
        std::int32_t width = 0, height = 0, bytes = 0;
        EXPECT_EQ(VideoModeToFrameSize(mode, &width, &height, &bytes), 0);
        std::vector<std::uint8_t> frame(static_cast<std::size_t>(bytes));
        const int r = rig_->chip().GetRawFrame(frame.data(), static_cast<unsigned>(bytes));
        logLines();
        if (r != 0)
            return -1;
        return levelOf(frame, bytes, height);
    }

    // The pair restored and its mode set, in either order; the levels of the next two captures
    // (empty when the restore failed).
    // *result and *missing (the restore found no entry) when given.
    std::vector<int> restoreAndCapture(const Pair& p, bool modeFirst, int level = 1,
                                       int* result = nullptr, bool* missing = nullptr) {
        IVideoChip& chip = rig_->chip();
        if (modeFirst) {
            EXPECT_EQ(chip.SetVideoMode(p.mode), 0);
        }
        logLines();
        const int r =
            chip.RestoreSettings(p.mode, p.light, level, static_cast<std::uint8_t>(rig_->camera()));
        const std::vector<std::string> lines = logLines();
        if (result != nullptr)
            *result = r;
        if (missing != nullptr) {
            *missing = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
                return l.find("Calibration data was not found") != std::string::npos;
            });
        }
        if (r != 0)
            return {};
        if (!modeFirst) {
            EXPECT_EQ(chip.SetVideoMode(p.mode), 0);
        }
        frames_->setReadLimitMs(rig_->waitMs());
        const int first = capture(p.mode);
        const int second = capture(p.mode);
        frames_->setReadLimitMs(0);
        return {first, second};
    }

    // A calibration under the step's scene; a pair already in the table starts a new run, as the
    // reader's calibration does (the table emptied first). Success: the pair's level right after
    // it is what later restores give back.
    void calibrate(const Step& s) {
        const Pair p = pairAt(s.pair);
        if (inTable(p)) {
            ASSERT_EQ(rig_->chip().ClearSettings(), 0);
            known_.clear();
            note("new run");
        }
        scene_->set(kSceneLevels[static_cast<int>(s.scene)]);
        const std::vector<CalibrationEntry> before = entries();
        const int r =
            rig_->chip().CalibrateV(p.light, p.mode, static_cast<std::uint8_t>(rig_->camera()));
        logLines();
        note("calibrated " + describe(p) + " on " + kSceneNames[static_cast<int>(s.scene)] + ": " +
             std::to_string(r));
        if (r != 0) {
            expectNothingStored(before);
            return;
        }
        ASSERT_TRUE(inTable(p)) << trace_;
        ASSERT_EQ(rig_->chip().SaveSettingsV(), 0);  // what the driver loads again
        // The sensor as the calibration left it: no restore comes between.
        ASSERT_EQ(rig_->chip().SetVideoMode(p.mode), 0);
        frames_->setReadLimitMs(rig_->waitMs());
        capture(p.mode);
        const int level = capture(p.mode);
        frames_->setReadLimitMs(0);
        note("  reads " + std::to_string(level));
        EXPECT_GT(level, kBlack) << "a black frame from a pair that reported success\n" << trace_;
        EXPECT_LT(level, kWhite) << "a white frame from a pair that reported success\n" << trace_;
        known_[key(p)] = {s.scene, level};
    }

    void expectNothingStored(const std::vector<CalibrationEntry>& before) {
        const std::vector<CalibrationEntry> after = entries();
        EXPECT_EQ(after.size(), before.size()) << "a failed calibration stored a pair\n" << trace_;
    }

    void failCalibration(const Step& s) {
        const Pair p = pairAt(s.pair);
        if (inTable(p)) {
            ASSERT_EQ(rig_->chip().ClearSettings(), 0);
            known_.clear();
            note("new run");
        }
        scene_->set(kSceneLevels[static_cast<int>(s.scene)]);
        const std::vector<CalibrationEntry> before = entries();
        frames_->clear();
        for (int i = 0; i < s.count; ++i)
            frames_->setReadBehaviour(static_cast<std::size_t>(i), SimReadBehaviour::complete());
        switch (s.failure) {
            case Failure::FrameError:
                frames_->setDefaultBehaviour(SimReadBehaviour::fail(ERROR_GEN_FAILURE));
                break;
            case Failure::DeadStream:
                frames_->setDefaultBehaviour(SimReadBehaviour::pending());
                break;
            case Failure::Unplugged:
                frames_->setDefaultBehaviour(SimReadBehaviour::fail(ERROR_DEVICE_NOT_CONNECTED));
                break;
        }
        const int r =
            rig_->chip().CalibrateV(p.light, p.mode, static_cast<std::uint8_t>(rig_->camera()));
        frames_->clear();
        frames_->setDefaultBehaviour(SimReadBehaviour::complete());
        logLines();
        note("calibration of " + describe(p) + " on " + kSceneNames[static_cast<int>(s.scene)] +
             " with a " + kFailureNames[static_cast<int>(s.failure)] + " after " +
             std::to_string(s.count) + " reads: " + std::to_string(r));
        if (r != 0) {
            expectNothingStored(before);
            return;
        }
        // The frames it needed came before the failure: an ordinary calibration.
        ASSERT_TRUE(inTable(p)) << trace_;
        ASSERT_EQ(rig_->chip().SaveSettingsV(), 0);
        ASSERT_EQ(rig_->chip().SetVideoMode(p.mode), 0);
        capture(p.mode);
        known_[key(p)] = {s.scene, capture(p.mode)};
    }

    void restore(const Step& s) {
        const Pair p = pairAt(s.pair);
        const Sensor sensor = plan_->sensor;
        const bool parallel =
            sensor == Sensor::Mt9t001 || sensor == Sensor::Mt9p031 || sensor == Sensor::Mt9j003;
        // What the restore is judged by: the level's light where the run calibrated it (light
        // 18's levels are 19-22, light 3's level 6 is light 30; the MT9F002 has no UV levels),
        // else the light's own calibration.
        Pair judged = p;
        if (p.light == 18 && s.level > 1) {
            const Pair levelLight{p.mode, s.level <= 5 ? 17 + s.level : 22};
            if (known_.count(key(levelLight)) != 0)
                judged = levelLight;
        }
        if (p.light == 3 && s.level == 6 && sensor != Sensor::Mt9f002 &&
            known_.count(key(Pair{p.mode, 30})) != 0)
            judged = Pair{p.mode, 30};
        const auto k = known_.find(key(judged));
        if (k != known_.end())
            scene_->set(kSceneLevels[static_cast<int>(k->second.scene)]);
        // Light 3 at another gain level, with light 30 calibrated in the run: between the two
        // lights' levels below level 6; from light 3's level on toward light 30's and past it
        // above it (as far as the frame wait lets the exposure go). Without light 30 nothing
        // brackets the level: light 3's own level, or brighter on the parallel sensors, whose
        // levels follow a rule of their own.
        int low = -1, high = -1;
        if (k != known_.end() && judged.light == 3 && s.level != 1 && sensor != Sensor::Mt9f002) {
            const int l3 = k->second.level;
            const auto k30 = known_.find(key(Pair{p.mode, 30}));
            if (k30 != known_.end()) {
                const int l30 = k30->second.level;
                if (s.level < 6) {
                    low = std::min(l3, l30);
                    high = std::max(l3, l30);
                } else {
                    low = l30 >= l3 ? l3 : 0;
                    high = l30 >= l3 ? 255 : l3;
                }
            } else {
                low = l3;
                high = parallel ? 255 : l3;
            }
        }
        int result = 0;
        bool missing = false;
        const std::vector<int> levels =
            restoreAndCapture(p, s.modeFirst, s.level, &result, &missing);
        std::string text = "restored " + describe(p) + (s.modeFirst ? " (mode first)" : "") +
                           (s.level != 1 ? " at gain level " + std::to_string(s.level) : "") +
                           ": " + std::to_string(result) + (missing ? " (not found)" : "") + ",";
        for (int l : levels)
            text += " " + std::to_string(l);
        note(text);
        if (k == known_.end())
            return;  // nothing of this light calibrated in the run
        EXPECT_EQ(result, 0) << "the restore of a pair the run calibrated failed\n" << trace_;
        EXPECT_FALSE(missing) << "the restore found nothing of a pair the run calibrated\n"
                              << trace_;
        // The parallel sensors restore light 17 with settings of its own rule, not its entry's.
        if (levels.empty() || (p.light == 17 && parallel))
            return;
        if (low < 0)
            low = high = k->second.level;
        for (std::size_t i = 0; i < levels.size(); ++i) {
            EXPECT_NE(levels[i], -1) << "capture " << i << " after the restore failed\n" << trace_;
            EXPECT_GE(levels[i], low - kBand)
                << "capture " << i << " after the restore: darker than the pair read right "
                << "after it was calibrated, at the gain level asked\n"
                << trace_;
            EXPECT_LE(levels[i], high + kBand)
                << "capture " << i << " after the restore: brighter than the pair read right "
                << "after it was calibrated, at the gain level asked\n"
                << trace_;
        }
    }

    void run(const Step& s) {
        switch (s.act) {
            case Act::Calibrate:
                calibrate(s);
                break;
            case Act::FailCalibration:
                failCalibration(s);
                break;
            case Act::Restore:
                restore(s);
                break;
            case Act::SetMode:
                EXPECT_EQ(rig_->chip().SetVideoMode(s.mode), 0) << trace_;
                note("mode " + std::to_string(s.mode));
                break;
            case Act::Reinitialise:
                EXPECT_EQ(rig_->initialise(), 0) << trace_;
                note("initialised again");
                break;
            case Act::NewRun:
                ASSERT_EQ(rig_->chip().ClearSettings(), 0);
                known_.clear();
                note("new run");
                break;
            case Act::SaveCut:
                saveCut(s.count);
                break;
            case Act::FocusCalibration: {
                std::uint16_t focus = 0;
                const int r = rig_->chip().CalibrateFocus(&focus);
                note("focus calibrated: " + std::to_string(r));
                // The flat card has nothing sharp: no position, and the lens moved all the same.
                EXPECT_EQ(r, -13) << trace_;
                break;
            }
            case Act::FastCalibrate: {
                std::uint32_t exposure = 0;
                const int r = rig_->chip().FastCalibrateV(static_cast<std::uint8_t>(s.kind), 0, 0,
                                                          0, &exposure, static_cast<unsigned>(s.level));
                note("fast calibration " + std::to_string(s.kind) + " at " +
                     std::to_string(s.level) + ": " + std::to_string(r));
                // The sensors without it say so; the two with it never fail.
                if (plan_->sensor == Sensor::Mt9t001 || plan_->sensor == Sensor::Mt9p031) {
                    EXPECT_EQ(r, 0) << trace_;
                }
                break;
            }
            case Act::ReloadTable: {
                const std::uint32_t count = table().calibrationCount();
                EXPECT_EQ(rig_->chip().LoadSettings(), 0) << trace_;
                EXPECT_EQ(table().calibrationCount(), count) << trace_;
                note("table loaded again");
                break;
            }
            case Act::DeadStream: {
                frames_->clear();
                for (int i = 0; i < s.count; ++i)
                    frames_->setReadBehaviour(static_cast<std::size_t>(i),
                                              SimReadBehaviour::pending());
                frames_->setDefaultBehaviour(SimReadBehaviour::complete());
                const int mode = rig_->chip().GetVideoMode();
                const int level = mode != 0 ? capture(mode) : 0;
                frames_->clear();
                note("stream dead for " + std::to_string(s.count) +
                     " reads: " + std::to_string(level));
                break;
            }
        }
        logLines();
    }

    // The table saved again (as it stands) while the flash loses power after `mutations` of its
    // erases and programs; the reader opened again. Record 7 (the host's, which only a clear
    // resets) reads as it was and the
    // table as it was saved before: the pairs' levels stay what later restores are judged by.
    void saveCut(int mutations) {
        const std::uint32_t count = table().calibrationCount();
        if (count == 0)
            return;
        IMemory* memory = reader_->GetMemory();
        std::uint8_t settingsBefore = 0;
        ASSERT_EQ(memory->Read(7, &settingsBefore, 1, 0), 0);
        SimSpiFlash& flash = reader_->flash();
        flash.powerCutAfter(mutations);
        const int r = rig_->chip().SaveSettingsV();
        flash.restorePower();
        note("save cut after " + std::to_string(mutations) +
             " flash requests: " + std::to_string(r));
        ASSERT_EQ(memory->Initialize(reader_->GetUsbDevice(), reader_->GetI2C()), 0) << trace_;
        std::uint8_t settingsDone = 0;
        ASSERT_EQ(memory->Read(7, &settingsDone, 1, 0), 0);
        EXPECT_EQ(settingsDone, settingsBefore) << "the save cost record 7\n" << trace_;
        EXPECT_EQ(rig_->initialise(), 0) << trace_;
        EXPECT_EQ(table().calibrationCount(), count) << "the save cost the table\n" << trace_;
    }

    void runAll(const std::vector<Step>& steps) {
        for (const Step& s : steps) {
            ASSERT_NO_FATAL_FAILURE(run(s));
            if (::testing::Test::HasFailure())
                return;  // the first finding, with the steps that led to it
        }
    }

    static std::string describe(const Pair& p) {
        return "(" + std::to_string(p.mode) + "," + std::to_string(p.light) + ")";
    }
    static int key(const Pair& p) { return p.mode * 100 + keptAs(p.light); }
    void note(const std::string& line) { trace_ += "  " + line + "\n"; }

    struct Known {
        Scene scene;
        int level;
    };
    const SensorPlan* plan_ = nullptr;
    std::unique_ptr<Rig> rig_;
    FakeReader* reader_ = nullptr;
    std::shared_ptr<SceneLevel> scene_;
    SimFrameSource* frames_ = nullptr;
    std::map<int, Known> known_;
    std::string trace_ = "steps:\n";
};

Step calibrateStep(int pair, Scene scene) {
    Step s{Act::Calibrate};
    s.pair = pair;
    s.scene = scene;
    return s;
}

Step failStep(int pair, Failure failure, int after, Scene scene = Scene::Card) {
    Step s{Act::FailCalibration};
    s.pair = pair;
    s.failure = failure;
    s.count = after;
    s.scene = scene;
    return s;
}

Step restoreStep(int pair, bool modeFirst = false) {
    Step s{Act::Restore};
    s.pair = pair;
    s.modeFirst = modeFirst;
    return s;
}

Step deadStreamStep(int reads) {
    Step s{Act::DeadStream};
    s.count = reads;
    return s;
}

// ---- The cases that once went wrong ----

// OV5640: a calibration programs the sensor behind the restore's back; the restore after it
// programs the pair whole, its exposure too, whether the calibration ended well or failed.
TEST_F(CalibrationSequence, Ov5640RestoreAfterACalibrationProgramsThePairAgain) {
    ASSERT_NO_FATAL_FAILURE(start(Sensor::Ov5640));
    // (6,20) on the card, restored; a new run calibrates it again and (6,21) on a dim card.
    runAll({calibrateStep(0, Scene::Card), restoreStep(0), calibrateStep(0, Scene::Card),
            calibrateStep(1, Scene::Dark), restoreStep(0), restoreStep(1), restoreStep(0)});
}

TEST_F(CalibrationSequence, Ov5640RestoreAfterAFailedCalibrationProgramsThePairAgain) {
    ASSERT_NO_FATAL_FAILURE(start(Sensor::Ov5640));
    runAll({calibrateStep(0, Scene::Card), restoreStep(0),
            failStep(1, Failure::FrameError, 2, Scene::Dark), restoreStep(0),
            failStep(1, Failure::FrameError, 2, Scene::Glare), restoreStep(0)});
}

// OV5640: whatever changes what a restore programs (the lens, the mode, the focus or the
// calibration table) forgets the restored pair; the same restore afterwards puts the pair's lens
// position and exposure back.
enum class Change {
    FocusCalibration,
    HostMovesTheLens,
    Autofocus,
    ModeAndBack,
    NewFocusTable,
    NewCalibrationTable
};

struct ChangeCase {
    const char* name;
    Change change;
};

const ChangeCase kChanges[] = {
    {"FocusCalibration", Change::FocusCalibration},
    {"HostMovesTheLens", Change::HostMovesTheLens},
    {"Autofocus", Change::Autofocus},
    {"ModeAndBack", Change::ModeAndBack},
    {"NewFocusTable", Change::NewFocusTable},
    {"NewCalibrationTable", Change::NewCalibrationTable},
};

class Ov5640RestoreAfterAChange : public CalibrationSequence,
                                  public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(Ov5640RestoreAfterAChange, ProgramsThePairAgain) {
    ASSERT_NO_FATAL_FAILURE(start(Sensor::Ov5640));
    auto& rig = dynamic_cast<Ov5640Rig&>(*rig_);
    auto& chip = dynamic_cast<ci::CCamOV5640_2&>(rig.chip());
    IMemory* memory = reader_->GetMemory();
    const auto writeFocus = [&](int position) {
        const ov5640test::Bytes record = ov5640test::focusRecord({{1, 1, position}});
        ASSERT_EQ(memory->Write(ci::CCamOV5640_2::kFocusRecord, record.data(),
                                static_cast<int>(record.size()), 0),
                  0);
    };
    ASSERT_NO_FATAL_FAILURE(writeFocus(100));
    ASSERT_EQ(chip.LoadSettings(), 0);
    // Light 5 takes its lens position from light group 1.
    const Pair pair{6, 5};
    ASSERT_EQ(chip.CalibrateV(pair.light, pair.mode, 1), 0);
    ASSERT_TRUE(inTable(pair));
    ASSERT_EQ(chip.SaveSettingsV(), 0);
    ASSERT_EQ(chip.SetVideoMode(pair.mode), 0);
    ASSERT_EQ(chip.RestoreSettings(pair.mode, pair.light, 1, 1), 0);
    ASSERT_EQ(rig.sensor().lensPosition(), 100);
    frames_->setReadLimitMs(rig.waitMs());
    capture(pair.mode);
    const int level = capture(pair.mode);
    frames_->setReadLimitMs(0);
    const CalibrationEntry stored = table().calibrationEntry(0);

    int lens = 100;
    unsigned exposure = stored.exposure;
    switch (GetParam().change) {
        case Change::FocusCalibration: {
            // The flat card has nothing sharp: the search fails, having moved the lens.
            std::uint16_t found = 0;
            ASSERT_EQ(chip.CalibrateFocus(&found), -13);
            ASSERT_EQ(chip.LoadSettings(), 0);
            ASSERT_EQ(chip.SetVideoMode(pair.mode), 0);
            break;
        }
        case Change::HostMovesTheLens: {
            ci::FocusCommand command{1, 0, 7};
            ASSERT_EQ(chip.ExecuteCommand(VEC_SET_FOCUS, &command), 0);
            break;
        }
        case Change::Autofocus: {
            ci::FocusCommand on{1, 0, 1};
            ASSERT_EQ(chip.ExecuteCommand(VEC_SET_AUTOFOCUS, &on), 0);
            ci::FocusCommand off{1, 0, 0};
            ASSERT_EQ(chip.ExecuteCommand(VEC_SET_AUTOFOCUS, &off), 0);
            ci::FocusCommand elsewhere{1, 0, 40};
            ASSERT_EQ(chip.ExecuteCommand(VEC_SET_FOCUS, &elsewhere), 0);
            break;
        }
        case Change::ModeAndBack:
            ASSERT_EQ(chip.SetVideoMode(7), 0);
            ASSERT_EQ(chip.SetVideoMode(pair.mode), 0);
            break;
        case Change::NewFocusTable:
            lens = 120;
            ASSERT_NO_FATAL_FAILURE(writeFocus(lens));
            ASSERT_EQ(chip.LoadSettings(), 0);
            break;
        case Change::NewCalibrationTable: {
            // The pair stored again with a shorter exposure, as another run would leave it.
            exposure = stored.exposure / 2;
            CalibrationEntry shorter = stored;
            shorter.exposure = static_cast<std::uint16_t>(exposure);
            ASSERT_EQ(chip.ClearCalibrationTable(), 0);
            ASSERT_EQ(chip.AppendCalibrationEntry(shorter), 0);
            ASSERT_EQ(chip.SaveSettingsV(), 0);
            ASSERT_EQ(chip.LoadSettings(), 0);
            break;
        }
    }
    logLines();
    ASSERT_EQ(chip.RestoreSettings(pair.mode, pair.light, 1, 1), 0);
    EXPECT_EQ(rig.sensor().lensPosition(), lens);
    EXPECT_EQ(chip.exposure(1), exposure);
    if (GetParam().change != Change::NewCalibrationTable) {
        frames_->setReadLimitMs(rig.waitMs());
        for (int i = 0; i < 2; ++i) {
            EXPECT_NEAR(capture(pair.mode), level, kBand) << "capture " << i;
        }
        frames_->setReadLimitMs(0);
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, Ov5640RestoreAfterAChange, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return std::string(info.param.name); });

// AR1335: a calibration that fails in its brightness phase leaves the co-processor's output gain
// raised; the restore takes the pair's frames back to the plain gain.
TEST_F(CalibrationSequence, Ar1335RestoreAfterAFailedCalibrationTakesThePlainOutputGain) {
    ASSERT_NO_FATAL_FAILURE(start(Sensor::Ar1335));
    runAll({calibrateStep(0, Scene::Card), restoreStep(0), calibrateStep(2, Scene::Glare),
            restoreStep(0), failStep(2, Failure::FrameError, 1), restoreStep(0, true)});
}

// A stored entry damaged in the flash or written by another sensor model: a restore refuses a
// value no calibration of the sensor stores with -2 and an ERROR line and programs nothing of
// it, so the frames stay those of the pair restored before. A value a calibration may have
// stored is restored with what it means: a gain the restore does not program leaves the pair's
// frames as they were, and a gain or exposure beyond the pair's own gives frames at least as
// bright (an exposure past the frame wait restored as the longest within it).
enum class Damage { Gain200, GainFFFF, ColoursFFFF, ExposureFFFF };
const char* const kDamageNames[] = {"Gain200", "GainFFFF", "ColoursFFFF", "ExposureFFFF"};

enum class Outcome { Refused, SameFrames, Brighter };

struct DamageCase {
    Sensor sensor;
    Damage damage;
    Outcome outcome;
};

class DamagedEntry : public CalibrationSequence,
                     public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedEntry, IsRefusedWhenOutOfTheSensorsRanges) {
    const DamageCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(c.sensor));
    // Two pairs of one mode: the good one calibrated on the card, the other a copy of it.
    std::size_t first = 0;
    while (first + 1 < plan_->pairs.size() &&
           plan_->pairs[first].mode != plan_->pairs[first + 1].mode)
        ++first;
    const Pair good = plan_->pairs[first];
    const Pair damaged = plan_->pairs[first + 1];
    ASSERT_EQ(good.mode, damaged.mode);
    IVideoChip& chip = rig_->chip();
    const auto camera = static_cast<std::uint8_t>(rig_->camera());
    ASSERT_EQ(chip.CalibrateV(good.light, good.mode, camera), 0);
    ASSERT_TRUE(inTable(good));
    CalibrationEntry entry = table().calibrationEntry(table().calibrationCount() - 1);
    ASSERT_EQ(table().ClearCalibrationTable(), 0);
    ASSERT_EQ(table().AppendCalibrationEntry(entry), 0);
    entry.videoMode = damaged.mode;
    entry.lightMode = damaged.light;
    switch (c.damage) {
        case Damage::Gain200:
            entry.gainIndex = 200;
            break;
        case Damage::GainFFFF:
            entry.gainIndex = 0xFFFF;
            break;
        case Damage::ColoursFFFF:
            entry.red = entry.greenRed = entry.blue = entry.greenBlue = 0xFFFF;
            break;
        case Damage::ExposureFFFF:
            entry.exposure = 0xFFFF;
            break;
    }
    ASSERT_EQ(table().AppendCalibrationEntry(entry), 0);
    ASSERT_EQ(rig_->chip().SaveSettingsV(), 0);
    ASSERT_EQ(rig_->initialise(), 0);  // the table as the flash holds it
    ASSERT_EQ(table().calibrationCount(), 2u);
    logLines();

    const std::vector<int> before = restoreAndCapture(good, true);
    ASSERT_EQ(before.size(), 2u);
    const int r = chip.RestoreSettings(damaged.mode, damaged.light, 1, camera);
    bool errorLine = false;
    for (const std::string& l : logLines())
        errorLine = errorLine || l.find("is out of the sensor's ranges") != std::string::npos;
    if (c.outcome == Outcome::Refused) {
        EXPECT_EQ(r, -2);
        EXPECT_TRUE(errorLine) << "no ERROR line for the refused entry";
    } else {
        EXPECT_EQ(r, 0);
        EXPECT_FALSE(errorLine);
    }
    frames_->setReadLimitMs(rig_->waitMs());
    for (int i = 0; i < 2; ++i) {
        const int level = capture(good.mode);
        if (c.outcome == Outcome::Brighter) {
            EXPECT_GE(level, before[1] - kBand) << "capture " << i << " after the restore";
        } else {
            EXPECT_NEAR(level, before[1], kBand) << "capture " << i << " after the restore";
        }
    }
    frames_->setReadLimitMs(0);
    EXPECT_EQ(frames_->lateFrames(), 0u);
}

// Which values no calibration of each sensor stores: gains past the register's 8 bits
// (OV5640), 28 codes (AR1335), 112 codes (AR1820HS), 88 and 72 indices (MT9T001, MT9P031), gain
// bits outside the global gain's field (MT9J003; the MT9F002's restore programs no stored gain);
// colour gains of at most 12 bits everywhere; an exposure past the exposure arithmetic of the
// MT9T001 and MT9P031 or past the OV5640 search's 3000. The MIPI searches and the MT9F002 and
// MT9J003 ones keep the exposure in 16 bits with no other bound, so 0xFFFF is theirs.
std::vector<DamageCase> damageCases() {
    const bool all = std::getenv("CALIBRATION_SEQUENCES") != nullptr;
    std::vector<DamageCase> cases;
    for (const SensorPlan& p : kPlans) {
        const Sensor s = p.sensor;
        const bool gainNotProgrammed = s == Sensor::Mt9f002;
        const Outcome gain200 = s == Sensor::Ov5640 ? Outcome::Brighter
                                : gainNotProgrammed ? Outcome::SameFrames
                                                    : Outcome::Refused;
        const bool exposureRefused =
            s == Sensor::Mt9t001 || s == Sensor::Mt9p031 || s == Sensor::Ov5640;
        const DamageCase rows[] = {
            {s, Damage::Gain200, gain200},
            {s, Damage::GainFFFF, gainNotProgrammed ? Outcome::SameFrames : Outcome::Refused},
            {s, Damage::ColoursFFFF, Outcome::Refused},
            {s, Damage::ExposureFFFF, exposureRefused ? Outcome::Refused : Outcome::Brighter}};
        for (const DamageCase& row : rows) {
            // CI's sample: one sensor of each family, a gain and the colours; the OV5640's
            // exposure, the MT9J003's gain bits and the gain the MT9F002 does not program.
            const bool sampled =
                ((s == Sensor::Ar1335 || s == Sensor::Ov5640 || s == Sensor::Mt9t001) &&
                 (row.damage == Damage::Gain200 || row.damage == Damage::ColoursFFFF)) ||
                (s == Sensor::Ov5640 && row.damage == Damage::ExposureFFFF) ||
                (s == Sensor::Mt9j003 && row.damage == Damage::Gain200) ||
                (s == Sensor::Mt9f002 && row.damage == Damage::GainFFFF);
            if (all || sampled)
                cases.push_back(row);
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Rows, DamagedEntry, ::testing::ValuesIn(damageCases()),
                         [](const auto& info) {
                             return std::string(sensorName(info.param.sensor)) +
                                    kDamageNames[static_cast<int>(info.param.damage)];
                         });

// Whether the thread sleeps in the kernel (a lock it waits for, among others).
bool threadSleeps(long tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

// A restore of another pair from a second host thread while a calibration measures its frames:
// refused, or made after the calibration ended; either way the calibration stores what it stores
// alone. The restore is asked while the calibration reads its fourth frame; the frame is drawn
// once the restore has returned or waits (for the device lock the read holds).
class CalibrationAndRestore : public CalibrationSequence,
                              public ::testing::WithParamInterface<Sensor> {};

TEST_P(CalibrationAndRestore, RestoreFromAnotherThreadChangesNothingTheCalibrationStores) {
    ASSERT_NO_FATAL_FAILURE(start(GetParam()));
    const Pair pair = plan_->pairs[0];
    const Pair other = plan_->pairs[1];
    IVideoChip& chip = rig_->chip();
    const auto camera = static_cast<std::uint8_t>(rig_->camera());
    ASSERT_EQ(chip.CalibrateV(other.light, other.mode, camera), 0);
    ASSERT_EQ(chip.CalibrateV(pair.light, pair.mode, camera), 0);
    const CalibrationEntry alone = table().calibrationEntry(table().calibrationCount() - 1);
    logLines();

    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false;     // under mutex
    bool calling = false;   // under mutex
    bool returned = false;  // under mutex
    long restorerTid = 0;   // under mutex
    std::atomic<bool> calibrationEnded{false};
    bool endedBeforeTheRestore = false;
    int restored = 1;
    std::thread restorer([&] {
        std::unique_lock lock(mutex);
        restorerTid = static_cast<long>(syscall(SYS_gettid));
        changed.wait(lock, [&] { return asked; });
        calling = true;
        lock.unlock();
        const int r = chip.RestoreSettings(other.mode, other.light, 1, camera);
        const bool ended = calibrationEnded.load();
        lock.lock();
        restored = r;
        endedBeforeTheRestore = ended;
        returned = true;
        changed.notify_all();
    });
    scene_->atFrame(4, [&] {
        std::unique_lock lock(mutex);
        asked = true;
        changed.notify_all();
        // A hang guard only: the restore returns, or waits, at once.
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!returned && !(calling && threadSleeps(restorerTid))) {
            changed.wait_for(lock, std::chrono::milliseconds(1));
            if (std::chrono::steady_clock::now() > guard) {
                ADD_FAILURE() << "the restore neither returned nor waited";
                break;
            }
        }
    });
    const int calibrated = chip.CalibrateV(pair.light, pair.mode, camera);
    calibrationEnded = true;
    restorer.join();
    EXPECT_EQ(calibrated, 0);
    const CalibrationEntry together = table().calibrationEntry(table().calibrationCount() - 1);
    EXPECT_EQ(together.exposure, alone.exposure);
    EXPECT_EQ(together.gainIndex, alone.gainIndex);
    EXPECT_EQ(together.red, alone.red);
    EXPECT_EQ(together.blue, alone.blue);
    EXPECT_EQ(together.greenRed, alone.greenRed);
    EXPECT_EQ(together.greenBlue, alone.greenBlue);
    if (!endedBeforeTheRestore) {
        EXPECT_EQ(restored, ci::CCamVideoChip::kCalibrationRunning)
            << "a restore from another thread went through during the calibration";
        bool line = false;
        for (const std::string& l : logLines())
            line = line ||
                   l.find("ERROR - a calibration of this sensor is running") != std::string::npos;
        EXPECT_TRUE(line);
    }
}

// CI runs the sensor whose calibration took the restore's output gain; CALIBRATION_SEQUENCES
// every calibrated sensor.
std::vector<Sensor> calibrationAndRestoreSensors() {
    if (std::getenv("CALIBRATION_SEQUENCES") == nullptr)
        return {Sensor::Ar1335};
    std::vector<Sensor> all;
    for (const SensorPlan& p : kPlans)
        all.push_back(p.sensor);
    return all;
}

INSTANTIATE_TEST_SUITE_P(Sensors, CalibrationAndRestore,
                         ::testing::ValuesIn(calibrationAndRestoreSensors()),
                         [](const auto& info) { return std::string(sensorName(info.param)); });

// A frame recovery slows the pixel clock or lengthens the lines; a pair restored afterwards gives
// the frame it was calibrated with, on every sensor with such a recovery. The pair is one of a
// mode whose timing the recovery changes.
struct RecoveryCase {
    Sensor sensor;
    int pair;
};

class Recovery : public CalibrationSequence, public ::testing::WithParamInterface<RecoveryCase> {
protected:
    int timingStep() {
        if (GetParam().sensor != Sensor::Ov5640)
            return -1;
        return dynamic_cast<ci::CCamOV5640_2&>(rig_->chip()).frequencyDivider();
    }
};

TEST_P(Recovery, RestoreAfterTheSlowerTimingIntegratesTheStoredExposure) {
    const int pair = GetParam().pair;
    ASSERT_NO_FATAL_FAILURE(start(GetParam().sensor));
    runAll({calibrateStep(pair, Scene::Card), restoreStep(pair), deadStreamStep(12),
            restoreStep(pair), restoreStep(pair, true), calibrateStep(1, Scene::Card),
            restoreStep(pair)});
}

TEST_P(Recovery, RestoreAfterACalibrationWhoseStreamDiedIntegratesTheStoredExposure) {
    const int pair = GetParam().pair;
    ASSERT_NO_FATAL_FAILURE(start(GetParam().sensor));
    runAll({calibrateStep(pair, Scene::Card), restoreStep(pair),
            failStep(1, Failure::DeadStream, 1), restoreStep(pair), restoreStep(pair, true)});
    EXPECT_NE(timingStep(), 0) << "no recovery ran\n" << trace_;
}

// OV5640: a long-exposure pair on a dim card, then a calibration of another pair whose stream
// dies after its first reads (CI: at once; CALIBRATION_SEQUENCES: after 0, 1 or 2); the stored
// pair gives its frame back at the slower timing.
TEST_F(CalibrationSequence, Ov5640LongExposureRestoredAfterTheRecoveryTiming) {
    ASSERT_NO_FATAL_FAILURE(start(Sensor::Ov5640));
    const int lastReads = std::getenv("CALIBRATION_SEQUENCES") != nullptr ? 2 : 0;
    for (int reads = 0; reads <= lastReads; ++reads) {
        runAll({Step{Act::Reinitialise}, Step{Act::NewRun}, calibrateStep(3, Scene::Dark),
                restoreStep(3), failStep(1, Failure::DeadStream, reads, Scene::Dark),
                restoreStep(3, true), restoreStep(3)});
        EXPECT_EQ(dynamic_cast<ci::CCamOV5640_2&>(rig_->chip()).frequencyDivider(), 3) << trace_;
        if (HasFailure())
            return;
    }
}

// CI runs the sensors whose restores went wrong after their recovery; CALIBRATION_SEQUENCES
// every sensor with a recovery.
std::vector<RecoveryCase> recoveryCases() {
    if (std::getenv("CALIBRATION_SEQUENCES") == nullptr)
        return {{Sensor::Mt9t001, 0}, {Sensor::Ov5640, 3}};
    return {{Sensor::Mt9t001, 0}, {Sensor::Mt9p031, 0},  {Sensor::Mt9f002, 0}, {Sensor::Mt9j003, 0},
            {Sensor::Ov5640, 3},  {Sensor::Ar1820hs, 0}, {Sensor::Ar1335, 0}};
}

INSTANTIATE_TEST_SUITE_P(Sensors, Recovery, ::testing::ValuesIn(recoveryCases()),
                         [](const auto& info) {
                             return std::string(sensorName(info.param.sensor));
                         });

// Light 3 restored at every gain level after lights 30 and 3 were calibrated on one card, the
// other mode running between. CI runs the OV5640 (whose levels once went the wrong way) and the
// MT9T001; CALIBRATION_SEQUENCES every calibrated sensor.
class GainLevels : public CalibrationSequence, public ::testing::WithParamInterface<Sensor> {};

TEST_P(GainLevels, Light3AtEveryLevelReadsBetweenItsPairAndTheLevelAsked) {
    ASSERT_NO_FATAL_FAILURE(start(GetParam()));
    const int light3 = static_cast<int>(plan_->pairs.size());
    const int light30 = light3 + 1;
    std::vector<Step> steps = {calibrateStep(light30, Scene::Card),
                               calibrateStep(light3, Scene::Card)};
    for (int level = 1; level <= 10; ++level) {
        Step s = restoreStep(light3, level % 2 == 0);
        s.level = level;
        steps.push_back(s);
        Step other{Act::SetMode};
        other.mode = plan_->modes[level % plan_->modes.size()];
        steps.push_back(other);
    }
    runAll(steps);
}

std::vector<Sensor> gainLevelSensors() {
    if (std::getenv("CALIBRATION_SEQUENCES") == nullptr)
        return {Sensor::Ov5640, Sensor::Mt9t001};
    std::vector<Sensor> all;
    for (const SensorPlan& p : kPlans)
        all.push_back(p.sensor);
    return all;
}

INSTANTIATE_TEST_SUITE_P(Sensors, GainLevels, ::testing::ValuesIn(gainLevelSensors()),
                         [](const auto& info) { return std::string(sensorName(info.param)); });

// The exposure nudged between captures (each kind, a frame too dark, right and too bright), a
// restore after each: the pair's level again.
TEST_F(CalibrationSequence, Mt9t001RestoreAfterTheExposureWasNudgedGivesThePairsLevel) {
    ASSERT_NO_FATAL_FAILURE(start(Sensor::Mt9t001));
    std::vector<Step> steps = {calibrateStep(1, Scene::Card), restoreStep(1)};
    for (int kind = 0; kind < 4; ++kind) {
        for (int frameLevel : {150, 210, 250}) {
            Step nudge{Act::FastCalibrate};
            nudge.kind = kind;
            nudge.level = frameLevel;
            steps.push_back(nudge);
            steps.push_back(nudge);
            steps.push_back(restoreStep(1, frameLevel == 210));
        }
    }
    runAll(steps);
}

// MT9J003 light 30 on a glare: fifty steps down from its start exposure end before the shortest,
// on a white frame. The pair fails and stores nothing.
TEST_F(CalibrationSequence, Mt9j003GlareTheStepsDoNotGetThroughStoresNothing) {
    ASSERT_NO_FATAL_FAILURE(start(Sensor::Mt9j003));
    const int light30 = static_cast<int>(plan_->pairs.size()) + 1;
    runAll({calibrateStep(light30, Scene::Glare)});
}

// ---- Seeded random sequences ----

struct SequenceCase {
    Sensor sensor;
    unsigned seed;
    int steps;
};

std::vector<SequenceCase> sequenceCases() {
    const char* count = std::getenv("CALIBRATION_SEQUENCES");
    const int seeds = count != nullptr ? std::max(1, std::atoi(count)) : 1;
    const int steps = count != nullptr ? 24 : 10;
    std::vector<SequenceCase> cases;
    for (const SensorPlan& p : kPlans) {
        // CI's sample: one sensor of each calibration family, the ones whose restores went wrong.
        const bool sampled =
            p.sensor == Sensor::Ar1335 || p.sensor == Sensor::Ov5640 || p.sensor == Sensor::Mt9t001;
        if (count == nullptr && !sampled)
            continue;
        for (int seed = 1; seed <= seeds; ++seed)
            cases.push_back({p.sensor, static_cast<unsigned>(seed), steps});
    }
    return cases;
}

std::vector<Step> randomSteps(const SensorPlan& plan, unsigned seed, int count) {
    std::mt19937 random(seed * 7919u + static_cast<unsigned>(plan.sensor));
    const auto pick = [&random](int n) {
        return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(random));
    };
    const int pairs = static_cast<int>(plan.pairs.size());
    std::vector<Step> steps;
    // Something to restore first.
    steps.push_back(calibrateStep(pick(pairs), Scene::Card));
    // A run calibrates its pairs on one card, as the reader's calibration does (a pair may
    // borrow another's entry of the run); another card starts a new run.
    Scene runScene = Scene::Card;
    const auto onScene = [&](Step s) {
        if (s.scene != runScene) {
            steps.push_back(Step{Act::NewRun});
            runScene = s.scene;
        }
        steps.push_back(s);
    };
    // Steps of the level lights and the exposure nudges come from a stream of their own, between
    // the steps above, so that a seed draws the same steps as before they came.
    std::mt19937 extraRandom(seed * 104729u + static_cast<unsigned>(plan.sensor));
    const auto pickExtra = [&extraRandom](int n) {
        return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(extraRandom));
    };
    const int levelPairs = static_cast<int>(std::size(kLevelLights));
    int extras = 0;
    const auto addExtra = [&] {
        const int roll = pickExtra(100);
        if (roll < 14) {
            Step s{Act::Calibrate};
            s.pair = pairs + pickExtra(levelPairs);
            s.scene = runScene;
            steps.push_back(s);
            ++extras;
        } else if (roll < 30) {
            Step s{Act::Restore};
            s.pair = pairs + pickExtra(levelPairs);
            s.level = 1 + pickExtra(10);  // light 3 moves with it; light 30 keeps its entry
            s.modeFirst = pickExtra(2) == 1;
            steps.push_back(s);
            ++extras;
        } else if (roll < 40) {
            Step s{Act::FastCalibrate};
            s.kind = pickExtra(4);
            const int levels[] = {150, 210, 250};
            s.level = levels[pickExtra(3)];
            steps.push_back(s);
            ++extras;
        }
    };
    // The other lights, in every order, from a third stream: the earlier streams draw as before.
    std::mt19937 otherRandom(seed * 15485863u + static_cast<unsigned>(plan.sensor));
    const auto pickOther = [&otherRandom](int n) {
        return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(otherRandom));
    };
    const int otherPairs = static_cast<int>(std::size(kOtherLights));
    const auto addOther = [&] {
        const int roll = pickOther(100);
        if (roll >= 30)
            return;
        Step s{roll < 12 ? Act::Calibrate : Act::Restore};
        s.pair = pairs + levelPairs + pickOther(otherPairs);
        s.scene = runScene;
        s.level = 1 + pickOther(10);  // light 18 moves with it; the others keep their entry
        s.modeFirst = pickOther(2) == 1;
        steps.push_back(s);
        ++extras;
    };
    while (static_cast<int>(steps.size()) - extras < count) {
        addExtra();
        addOther();
        const int roll = pick(100);
        Step s{Act::Restore};
        s.pair = pick(pairs);
        if (roll < 28) {
            s.act = Act::Calibrate;
            s.scene = static_cast<Scene>(pick(5));
        } else if (roll < 40) {
            s.act = Act::FailCalibration;
            s.failure = static_cast<Failure>(pick(3));
            s.count = pick(8);  // late failures reach the colour phase and the search's end
            s.scene = pick(2) == 0 ? runScene : static_cast<Scene>(pick(5));
        } else if (roll < 66) {
            s.modeFirst = pick(2) == 1;
        } else if (roll < 70) {
            s.act = Act::SaveCut;
            s.count = pick(40);
        } else if (roll < 75) {
            // The OV5640's own reloads and focus search; elsewhere a restore.
            if (plan.sensor == Sensor::Ov5640)
                s.act = pick(2) == 0 ? Act::FocusCalibration : Act::ReloadTable;
            else
                s.modeFirst = pick(2) == 1;
        } else if (roll < 85) {
            s.act = Act::SetMode;
            s.mode =
                plan.modes[static_cast<std::size_t>(pick(static_cast<int>(plan.modes.size())))];
        } else if (roll < 91) {
            s.act = Act::Reinitialise;
        } else {
            s.act = Act::DeadStream;
            s.count = 1 + pick(12);
        }
        // A highlight light's search aims at a share of highlights, which a flat card brighter
        // than the sensor's range never shows in part: it flips between all and none.
        const int light = plan.pairs[static_cast<std::size_t>(s.pair)].light;
        const bool highlight =
            light == 2 || (light >= 8 && light <= 10) || (light >= 23 && light <= 26);
        if (highlight && (s.scene == Scene::Bright || s.scene == Scene::Glare))
            s.scene = Scene::Card;
        if (s.act == Act::Calibrate || s.act == Act::FailCalibration)
            onScene(s);
        else
            steps.push_back(s);
    }
    return steps;
}

class RandomCalibrationSequence : public CalibrationSequence,
                                  public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(RandomCalibrationSequence, EveryRestoreGivesThePairsLevelOrFails) {
    const SequenceCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(c.sensor));
    runAll(randomSteps(*plan_, c.seed, c.steps));
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomCalibrationSequence, ::testing::ValuesIn(sequenceCases()),
                         [](const auto& info) {
                             return std::string(sensorName(info.param.sensor)) + "Seed" +
                                    std::to_string(info.param.seed);
                         });

}  // namespace
}  // namespace calibrationsequence
}  // namespace citest
