// The reader's calibration over a simulated reader: the full run over cameras, video modes and
// light modes with the MT9P031 sensor, what a failed run leaves behind, and the focus record.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ComponentFixture.h"
#include "TestCharts.h"
#include "access/MakerIds.h"
#include "camreader/SimCameraReader.h"
#include "camreader/SimI2CBus.h"
#include "camreader/SimLightController.h"
#include "camreader/SimMemoryRecords.h"
#include "camreader/SimMt9f002.h"
#include "camreader/SimMt9p031.h"
#include "camreader/SimMt9t001.h"
#include "camreader/SimOv5640.h"
#include "camreader/SimReaderMemory.h"
#include "camreader/SimSpiFlash.h"
#include "chips/CCamMT9T001.h"
#include "ci/CCamReaderDevice.h"
#include "ci/ISensor.h"
#include "ci/IVideoChip.h"

namespace citest {
namespace {

using namespace sim::camreader;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kFocusProduct = 0xE222;

// A simulated FX3 reader with its flash seeded, and the reader object opened on it.
class ReaderCalibrationTest : public ComponentFixture {
protected:
    void build(int deviceType, std::uint16_t productId, std::uint32_t abilities = 0) {
        SimCameraReaderConfig config;
        config.vendorId = devices::access::kMakerVendorId;
        config.productId = productId;
        config.firmwareVersion = 0x3312;
        sim_ = std::make_unique<SimCameraReader>(config);
        simAttachI2CBus(sim_->bridge(), bus_);
        simAttachSpiFlash(sim_->bridge(), flash_);
        controller_.attachTo(bus_);
        seed(1,
             {static_cast<std::uint8_t>(deviceType >> 8), static_cast<std::uint8_t>(deviceType)});
        if (abilities != 0)
            seed(3,
                 {static_cast<std::uint8_t>(abilities >> 24),
                  static_cast<std::uint8_t>(abilities >> 16),
                  static_cast<std::uint8_t>(abilities >> 8), static_cast<std::uint8_t>(abilities)});
        sim_->plug();
        device_ = std::make_shared<ci::CCamReaderDevice>();
        ASSERT_EQ(device_->GetUsbDevice()->Open(sim_->pathA().c_str(), 1), 0);
    }
    void seed(int record, const Bytes& bytes) {
        ASSERT_TRUE(simSeedFlashRecord(flash_, record, bytes));
    }
    void TearDown() override {
        device_.reset();
        sim_.reset();
        platform::registry::reset();
        ComponentFixture::TearDown();
    }
    static int count(const std::vector<std::string>& lines, const std::string& text) {
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
            return l.find(text) != std::string::npos;
        }));
    }

    SimI2CBus bus_;
    SimLightController controller_;
    SimSpiFlash flash_{SimSpiFlash::Capacity::Small512K};
    std::unique_ptr<SimCameraReader> sim_;
    std::shared_ptr<ci::CCamReaderDevice> device_;
};

// ---- The calibration run ----

// A card of spread greys under the sensor's exposure and gains, dimmed to a twentieth while no
// light shines.
class SpreadRenderer final : public SimFrameRenderer {
public:
    void render(const SimFrameRequest& request, std::uint8_t* out) override {
        const bool lit = request.lit.white || request.lit.infrared || request.lit.ultraviolet ||
                         request.lit.others;
        const float level = lit ? 120.0f : 6.0f;
        for (int row = 0; row < request.height; ++row) {
            for (int col = 0; col < request.width; ++col) {
                const int cell = (row / 2) * 13 + (col / 2) * 7;
                const float reflectance = 0.25f + 0.75f * static_cast<float>(cell % 97) / 96.0f;
                const float v = level * reflectance * request.siteScale[(row & 1) * 2 + (col & 1)];
                out[static_cast<std::size_t>(row) * request.width + col] =
                    static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
            }
        }
    }
};

// What the progress function saw, and what it does at a chosen step.
struct ProgressLog {
    std::vector<int> values;
    int failAt = -1;  // the step (from 1) at which the frames start failing
    SimFrameSource* frames = nullptr;
    SimLightController* controller = nullptr;
    bool silenceLights = false;
};
ProgressLog* g_progress = nullptr;

void recordProgress(std::uint8_t percent) {
    g_progress->values.push_back(percent);
    if (static_cast<int>(g_progress->values.size()) != g_progress->failAt)
        return;
    if (g_progress->silenceLights)
        g_progress->controller->setAnswers(false, false);
    else
        g_progress->frames->setDefaultBehaviour(SimReadBehaviour::fail(ERROR_GEN_FAILURE));
}

CalibrateParams request(std::vector<std::uint32_t> modes, std::vector<std::uint32_t> lights,
                        std::uint8_t cameras) {
    CalibrateParams p{};
    p.videoModeCount = static_cast<std::uint32_t>(modes.size());
    p.lightModeCount = static_cast<std::uint32_t>(lights.size());
    std::copy(modes.begin(), modes.begin() + std::min<std::size_t>(modes.size(), 4), p.videoModes);
    std::copy(lights.begin(), lights.begin() + std::min<std::size_t>(lights.size(), 32),
              p.lightModes);
    p.progress = recordProgress;
    p.cameraCount = cameras;
    return p;
}

// Two stored pairs the run must keep unless it completes.
const Bytes kOldTable = {1, 1, 0x01, 0x00, 0, 33, 0, 8, 0, 8, 0, 8, 0, 8, 0, 0,
                         1, 2, 0x02, 0x00, 0, 34, 0, 8, 0, 8, 0, 8, 0, 8, 0, 0};

class ReaderRunTest : public ReaderCalibrationTest {
protected:
    void SetUp() override {
        ReaderCalibrationTest::SetUp();
        g_progress = &progress_;
    }
    void TearDown() override {
        g_progress = nullptr;
        ReaderCalibrationTest::TearDown();
    }
    void open(std::uint32_t abilities = 0, bool presence = false, int lights = 1) {
        sensor_ = simAttachMt9t001(bus_);
        build(1, 0xE2A5, abilities);
        seed(12, kOldTable);
        sensor_->connectFrames({&sim_->frames(), &sim_->bridge(),
                                [this] { return controller_.litGroups(); },
                                std::make_shared<SpreadRenderer>()});
        ASSERT_EQ(device_->Initialize(lights, presence ? 1 : 0, false, false, false), 0);
        ASSERT_EQ(device_->GetVideoChip(), &device_->mt9t001());
        ASSERT_EQ(device_->mt9t001().calibrationCount(), 2u);
        progress_.frames = &sim_->frames();
        progress_.controller = &controller_;
        logLines();
    }
    void expectOldTableKept() {
        EXPECT_EQ(simFlashRecord(flash_, 12, kOldTable.size()), kOldTable);
        EXPECT_EQ(device_->mt9t001().calibrationCount(), 2u);
    }
    static bool lightsOff(const SimLitGroups& g) {
        return !g.white && !g.infrared && !g.ultraviolet && !g.others;
    }

    ProgressLog progress_;
    std::shared_ptr<SimMt9t001> sensor_;
};

TEST_F(ReaderRunTest, EveryCameraModeAndLightInOrderWithProgress) {
    open();
    const CalibrateParams p = request({15, 3}, {27, 4, 30}, 2);
    ASSERT_EQ(device_->Calibrate(&p), 0);
    EXPECT_EQ(progress_.values, (std::vector<int>{8, 16, 25, 33, 41, 50, 58, 66, 75, 83, 91, 100}));
    std::vector<std::string> order;
    for (const auto& line : logLines()) {
        for (const char* mark : {"Camera #= 1", "Camera #= 2", "Video mode = 15", "Video mode = 3"})
            if (line.find(mark) != std::string::npos)
                order.emplace_back(mark);
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{"Camera #= 1", "Video mode = 15", "Video mode = 3",
                                        "Camera #= 2", "Video mode = 15", "Video mode = 3"}));
    // Mode 15 measures light 27 only; mode 3 all three, once per camera.
    EXPECT_EQ(device_->mt9t001().calibrationCount(), 8u);
    EXPECT_TRUE(lightsOff(controller_.litGroups()));
}

TEST_F(ReaderRunTest, Light17IsSkippedWithoutAProgressStep) {
    open();
    const CalibrateParams p = request({15}, {27, 17, 4}, 1);
    ASSERT_EQ(device_->Calibrate(&p), 0);
    EXPECT_EQ(progress_.values, (std::vector<int>{33, 100}));
    EXPECT_FALSE(contains(logLines(), "Set light mode = 0x11"));
}

TEST_F(ReaderRunTest, TheFilterGoesWithEachLightOnReadersThatHaveIt) {
    open(0x01000000);
    const CalibrateParams p = request({15}, {2, 27}, 1);
    ASSERT_EQ(device_->Calibrate(&p), 0);
    std::vector<std::string> filter;
    for (const auto& line : logLines()) {
        if (line.find("Set filter") != std::string::npos)
            filter.push_back(line.substr(line.find("Set filter"), line.find_last_not_of("\n") + 1 -
                                                                      line.find("Set filter")));
    }
    EXPECT_EQ(filter, (std::vector<std::string>{"Set filter ON", "Set filter OFF"}));
}

TEST_F(ReaderRunTest, NoFilterCommandsWithoutTheAbility) {
    open();
    const CalibrateParams p = request({15}, {2, 27}, 1);
    ASSERT_EQ(device_->Calibrate(&p), 0);
    EXPECT_FALSE(contains(logLines(), "Set filter"));
    EXPECT_FALSE(contains(logLines(), "LightMode = 128"));
}

// The controller refuses light 4's command (0x0F) at both addresses: that light is left out
// without a progress step and the others are measured and saved.
TEST_F(ReaderRunTest, ALightTheControllerRefusesIsSkippedAndTheRunSaves) {
    open();
    controller_.refuseCommand(0x0F);
    const CalibrateParams p = request({3}, {27, 4, 30}, 1);
    ASSERT_EQ(device_->Calibrate(&p), 0);
    EXPECT_EQ(progress_.values, (std::vector<int>{33, 100}));
    EXPECT_EQ(device_->mt9t001().calibrationCount(), 2u);
    EXPECT_NE(simFlashRecord(flash_, 12, kOldTable.size()), kOldTable);
    const auto lines = logLines();
    EXPECT_EQ(count(lines, "CCamReaderDevice::Calibrate: Calibrate..."), 2);
    EXPECT_TRUE(contains(lines, "CCamReaderDevice::Calibrate: END(0)"));
    EXPECT_TRUE(lightsOff(controller_.litGroups()));
}

// While the presence sensor polls the controller the run does not start; stopped, it does.
TEST_F(ReaderRunTest, ARunningPresenceSensorRefusesTheRun) {
    open(0, true);
    ISensor* presence = device_->GetSensor(false);
    ASSERT_EQ(presence, &device_->sensor());
    ASSERT_EQ(presence->RunSensor(), 0);
    const CalibrateParams p = request({15}, {27}, 1);
    EXPECT_EQ(device_->Calibrate(&p), -34);
    EXPECT_TRUE(progress_.values.empty());
    EXPECT_FALSE(contains(logLines(), "CCamReaderDevice::Calibrate: START"));
    expectOldTableKept();
    ASSERT_EQ(presence->StopSensor(), 0);
    EXPECT_EQ(device_->Calibrate(&p), 0);
}

TEST_F(ReaderRunTest, BadRequestsAreRefusedAndChangeNothing) {
    open();
    EXPECT_EQ(device_->Calibrate(nullptr), -2);
    CalibrateParams p = request({15, 15, 15, 15}, {27}, 1);
    p.videoModeCount = 5;
    EXPECT_EQ(device_->Calibrate(&p), -2);
    p = request({15}, {27}, 1);
    p.lightModeCount = 33;
    EXPECT_EQ(device_->Calibrate(&p), -2);
    EXPECT_TRUE(progress_.values.empty());
    expectOldTableKept();
}

TEST_F(ReaderRunTest, AFailedMeasurementKeepsTheStoredTableAndSwitchesTheLightsOff) {
    open();
    progress_.failAt = 2;
    const CalibrateParams p = request({15}, {27, 27}, 1);
    EXPECT_NE(device_->Calibrate(&p), 0);
    expectOldTableKept();
    EXPECT_TRUE(lightsOff(controller_.litGroups()));
    EXPECT_FALSE(contains(logLines(), "CCamReaderDevice::Calibrate: END"));
}

TEST_F(ReaderRunTest, AFailedSwitchOffKeepsTheStoredTable) {
    open();
    progress_.failAt = 1;
    progress_.silenceLights = true;
    const CalibrateParams p = request({15}, {27, 27}, 1);
    EXPECT_NE(device_->Calibrate(&p), 0);
    expectOldTableKept();
}

TEST_F(ReaderRunTest, ASixtyFirstPairStopsTheRunWithTheOldTableKept) {
    open();
    const CalibrateParams p = request({15, 15, 15, 15}, std::vector<std::uint32_t>(8, 27), 2);
    EXPECT_EQ(device_->Calibrate(&p), -2);
    EXPECT_EQ(progress_.values.size(), 61u);
    expectOldTableKept();
    EXPECT_TRUE(lightsOff(controller_.litGroups()));
}

// Runs that measure no pair at all: each is refused before the device memory is written, so
// the settings status and the stored table stay byte for byte.
struct EmptyRun {
    const char* name;
    int lights;   // the Initialize light flag
    bool silent;  // the light controller stops answering before the run
    std::uint8_t cameras;
    std::vector<std::uint32_t> lightModes;
};
class EmptyRunTest : public ReaderRunTest, public ::testing::WithParamInterface<EmptyRun> {};

TEST_P(EmptyRunTest, ARunWithoutAMeasuredPairLeavesTheStoredRecordsAlone) {
    const EmptyRun& run = GetParam();
    open(0, false, run.lights);
    seed(7, {1});
    const Bytes status = simFlashRecord(flash_, 7, 1);
    const Bytes table = simFlashRecord(flash_, 12, 960);
    if (run.silent)
        controller_.setAnswers(false, false);
    const CalibrateParams p = request({15}, run.lightModes, run.cameras);
    EXPECT_NE(device_->Calibrate(&p), 0);
    EXPECT_EQ(simFlashRecord(flash_, 7, 1), status);
    EXPECT_EQ(simFlashRecord(flash_, 12, 960), table);
    EXPECT_EQ(device_->mt9t001().calibrationCount(), 2u);
}
const EmptyRun kEmptyRuns[] = {
    {"NoLights", 0, false, 1, {27, 4}},
    {"SilentController", 1, true, 1, {27, 4}},
    {"NoCamera", 1, false, 0, {27, 4}},
    {"OnlyLight17", 1, false, 1, {17}},
};
INSTANTIATE_TEST_SUITE_P(Runs, EmptyRunTest, ::testing::ValuesIn(kEmptyRuns),
                         [](const auto& info) { return std::string(info.param.name); });

// The save is the run's one device-memory write: the table's sector is read, copied to the backup
// sector under the journal, erased, programmed and read back. Refused, or with the power gone at
// any of its requests, the failure is reported and a reader opened afresh finds the old table
// (the journal's copy put back where the sector was erased or half written) or the complete new
// one, never none and never a mix.
enum class SaveFault { RefusedRead, RefusedErase, RefusedProgram, PowerCut };
enum class Found { OldTable, NewTable };
struct SaveFaultCase {
    const char* name;
    SaveFault fault;
    int landed;   // PowerCut: the erases and programs that take effect before the power goes
    bool saved;   // what Calibrate returns: 0 or a failure
    Found found;  // what the fresh reader finds
};
class SaveFaultTest : public ReaderRunTest, public ::testing::WithParamInterface<SaveFaultCase> {};

TEST_P(SaveFaultTest, AFreshReaderFindsTheOldTableNoneOrTheNewOne) {
    const SaveFaultCase& c = GetParam();
    open();
    switch (c.fault) {
        case SaveFault::RefusedRead:
            flash_.failNext(SimSpiOperation::Read);
            break;
        case SaveFault::RefusedErase:
            flash_.failNext(SimSpiOperation::Erase);
            break;
        case SaveFault::RefusedProgram:
            flash_.failNext(SimSpiOperation::Program);
            break;
        case SaveFault::PowerCut:
            flash_.powerCutAfter(c.landed);
            break;
    }
    const CalibrateParams p = request({15}, {27}, 1);
    const int r = device_->Calibrate(&p);
    EXPECT_EQ(r == 0, c.saved) << r;
    flash_.restorePower();
    device_.reset();
    device_ = std::make_shared<ci::CCamReaderDevice>();
    ASSERT_EQ(device_->GetUsbDevice()->Open(sim_->pathA().c_str(), 1), 0);
    ASSERT_EQ(device_->Initialize(1, 0, false, false, false), 0);
    const ci::CCamMT9T001& chip = device_->mt9t001();
    switch (c.found) {
        case Found::OldTable:
            expectOldTableKept();
            break;
        case Found::NewTable:
            ASSERT_EQ(chip.calibrationCount(), 1u);
            EXPECT_EQ(chip.calibrationEntry(0).videoMode, 15);
            EXPECT_EQ(chip.calibrationEntry(0).lightMode, 27);
            break;
    }
}
const SaveFaultCase kSaveFaults[] = {
    {"RefusedRead", SaveFault::RefusedRead, 0, false, Found::OldTable},
    {"RefusedErase", SaveFault::RefusedErase, 0, false, Found::OldTable},
    {"RefusedProgramAfterTheErase", SaveFault::RefusedProgram, 0, false, Found::OldTable},
    {"PowerGoneBeforeTheSave", SaveFault::PowerCut, 0, false, Found::OldTable},
    {"PowerGoneAfterTheErase", SaveFault::PowerCut, 1, false, Found::OldTable},
    {"PowerGoneBeforeTheReadBack", SaveFault::PowerCut, 2, false, Found::OldTable},
    {"PowerGoneAfterTheSave", SaveFault::PowerCut, 64, true, Found::NewTable},
};
INSTANTIATE_TEST_SUITE_P(Faults, SaveFaultTest, ::testing::ValuesIn(kSaveFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// The MT9F002 calibrates its mode 21 with light 2 only, and has no such mode: the pair (21, 4)
// is skipped without a frame, the run goes on, and the pair it measured is saved.
class Mt9f002RunTest : public ReaderCalibrationTest {
protected:
    void SetUp() override {
        ReaderCalibrationTest::SetUp();
        g_progress = &progress_;
    }
    void TearDown() override {
        g_progress = nullptr;
        ReaderCalibrationTest::TearDown();
    }
    void open() {
        const auto sensor = simAttachMt9f002(bus_);
        build(1, 0xE2A5);
        sensor->connectFrames({&sim_->frames(), &sim_->bridge(),
                               [this] { return controller_.litGroups(); },
                               std::make_shared<SpreadRenderer>()});
        ASSERT_EQ(device_->Initialize(1, 0, false, false, false), 0);
        ASSERT_EQ(device_->GetVideoChip(), &device_->mt9f002());
        logLines();
    }
    ProgressLog progress_;
};

TEST_F(Mt9f002RunTest, APairTheSensorSkipsDoesNotEndTheRun) {
    open();
    const CalibrateParams p = request({3, 21}, {4}, 1);
    EXPECT_EQ(device_->Calibrate(&p), 0);
    EXPECT_TRUE(contains(logLines(), "CCamReaderDevice::Calibrate: END(0)"));
    device_.reset();
    device_ = std::make_shared<ci::CCamReaderDevice>();
    ASSERT_EQ(device_->GetUsbDevice()->Open(sim_->pathA().c_str(), 1), 0);
    ASSERT_EQ(device_->Initialize(1, 0, false, false, false), 0);
    ASSERT_EQ(device_->mt9f002().calibrationCount(), 1u);
    EXPECT_EQ(device_->mt9f002().calibrationEntry(0).videoMode, 3);
    EXPECT_EQ(device_->mt9f002().calibrationEntry(0).lightMode, 4);
}

// A table shorter than the stored one replaces it whole: no stored entry survives past its end.
TEST_F(ReaderRunTest, AShorterTableLeavesNoOldEntriesBehind) {
    open();
    const CalibrateParams p = request({15}, {27}, 1);
    ASSERT_EQ(device_->Calibrate(&p), 0);
    device_.reset();
    device_ = std::make_shared<ci::CCamReaderDevice>();
    ASSERT_EQ(device_->GetUsbDevice()->Open(sim_->pathA().c_str(), 1), 0);
    ASSERT_EQ(device_->Initialize(1, 0, false, false, false), 0);
    EXPECT_EQ(device_->mt9t001().calibrationCount(), 1u);
}

// The sensor's own driver, with the frame thread's play state answered by the test and every
// command the reader sends it recorded.
class RecordingMt9t001 final : public ci::CCamMT9T001 {
public:
    struct Command {
        int code;
        int value;
        bool operator==(const Command& o) const { return code == o.code && value == o.value; }
    };
    explicit RecordingMt9t001(std::int32_t playing) : playing_(playing) {}
    int ExecuteCommand(int code, void* data) override {
        if (code == VEC_SET_CAMERA) {
            commands_.push_back({code, *static_cast<std::uint8_t*>(data)});
            return 0;
        }
        if (code == VEC_GET_PLAY) {
            *static_cast<std::int32_t*>(data) = playing_;
            commands_.push_back({code, playing_});
            return 0;
        }
        if (code == VEC_SET_PLAY) {
            playing_ = *static_cast<std::int32_t*>(data);
            commands_.push_back({code, playing_});
            return 0;
        }
        return ci::CCamMT9T001::ExecuteCommand(code, data);
    }
    int SetVideoMode(int videoMode) override {
        commands_.push_back({-1, videoMode});
        return ci::CCamMT9T001::SetVideoMode(videoMode);
    }
    std::vector<Command> commands() const { return commands_; }

private:
    std::int32_t playing_;
    std::vector<Command> commands_;  // only the calibrating thread calls in
};
std::ostream& operator<<(std::ostream& os, const RecordingMt9t001::Command& c) {
    return os << "{" << c.code << "," << c.value << "}";
}

class RecordedRunTest : public ReaderRunTest {
protected:
    void openRecorded(std::int32_t playing) {
        open();
        chip_ = std::make_unique<RecordingMt9t001>(playing);
        const VideoChipInitParams params{1, 0, 0, 0, 0};
        ASSERT_EQ(chip_->Initialize(device_.get(), &params), 0);
        device_->useVideoChip(chip_.get());
        logLines();
    }
    void TearDown() override {
        if (chip_ != nullptr) {
            device_->useVideoChip(&device_->mt9t001());
            chip_->Uninitialize();
        }
        device_.reset();
        chip_.reset();
        ReaderRunTest::TearDown();
    }
    std::vector<RecordingMt9t001::Command> playAndCamera() const {
        std::vector<RecordingMt9t001::Command> out;
        for (const auto& c : chip_->commands())
            if (c.code == VEC_SET_CAMERA || c.code == VEC_GET_PLAY || c.code == VEC_SET_PLAY)
                out.push_back(c);
        return out;
    }

    std::unique_ptr<RecordingMt9t001> chip_;
};

// Each camera is selected by number before its video modes are measured.
TEST_F(RecordedRunTest, CamerasAreSelectedByNumberBeforeTheirModes) {
    openRecorded(0);
    const CalibrateParams p = request({15, 3}, {27}, 2);
    ASSERT_EQ(device_->Calibrate(&p), 0);
    std::vector<RecordingMt9t001::Command> seen;
    for (const auto& c : chip_->commands())
        if (c.code == VEC_SET_CAMERA || c.code == -1)
            seen.push_back(c);
    EXPECT_EQ(seen,
              (std::vector<RecordingMt9t001::Command>{
                  {VEC_SET_CAMERA, 1}, {-1, 15}, {-1, 3}, {VEC_SET_CAMERA, 2}, {-1, 15}, {-1, 3}}));
}

struct PlayCase {
    const char* name;
    std::int32_t playing;
    bool fail;
    std::vector<RecordingMt9t001::Command> expected;
};

class PlayStateTest : public RecordedRunTest, public ::testing::WithParamInterface<PlayCase> {};

TEST_P(PlayStateTest, AStreamIsPausedForTheRunAndResumedOnlyIfItPlayed) {
    const PlayCase& c = GetParam();
    openRecorded(c.playing);
    if (c.fail)
        progress_.failAt = 1;
    const CalibrateParams p = request({15}, {27}, 1);
    if (c.fail) {
        EXPECT_NE(device_->Calibrate(&p), 0);
    } else {
        EXPECT_EQ(device_->Calibrate(&p), 0);
    }
    EXPECT_EQ(playAndCamera(), c.expected);
}

const PlayCase kPlay[] = {
    {"PlayingResumesAfterSuccess",
     1,
     false,
     {{VEC_GET_PLAY, 1}, {VEC_SET_PLAY, 0}, {VEC_SET_CAMERA, 1}, {VEC_SET_PLAY, 1}}},
    {"PlayingResumesAfterFailure",
     1,
     true,
     {{VEC_GET_PLAY, 1}, {VEC_SET_PLAY, 0}, {VEC_SET_CAMERA, 1}, {VEC_SET_PLAY, 1}}},
    {"StoppedStaysStoppedAfterSuccess", 0, false, {{VEC_GET_PLAY, 0}, {VEC_SET_CAMERA, 1}}},
    {"StoppedStaysStoppedAfterFailure", 0, true, {{VEC_GET_PLAY, 0}, {VEC_SET_CAMERA, 1}}},
};
INSTANTIATE_TEST_SUITE_P(Cases, PlayStateTest, ::testing::ValuesIn(kPlay),
                         [](const auto& info) { return std::string(info.param.name); });

// The two-camera reader lights each camera's own units: light 30 (command 0x0B) carries the
// mask, 0x20 for the first camera and 0x10 for the second.
TEST_F(ReaderCalibrationTest, TwoCameraReaderLightsEachCamerasOwnUnits) {
    SimOv5640Pair pair([] { return true; });
    pair.attachTo(bus_);
    // The cameras were separated at an earlier start.
    ASSERT_EQ(pair.alwaysPowered().writeReg(SimOv5640::kRegBusAddress, {0x7A}), SimI2CAck::Ack);
    build(30, kFocusProduct);
    ASSERT_EQ(device_->Initialize(1, 0, false, false, false), 0);
    controller_.clearCommands();
    CalibrateParams p{};
    // Video mode 29 borrows mode 7's calibration: the chip measures nothing, and the run ends
    // without a table to save.
    p.videoModes[0] = 29;
    p.videoModeCount = 1;
    p.lightModes[0] = 30;
    p.lightModeCount = 1;
    p.cameraCount = 2;
    EXPECT_EQ(device_->Calibrate(&p), -2);
    std::vector<int> masks;
    for (const auto& bytes : controller_.commandBytes()) {
        if (bytes.size() >= 2 && bytes[0] == 0x0B)
            masks.push_back(bytes[1]);
    }
    EXPECT_EQ(masks, (std::vector<int>{0x20, 0x10}));
    device_.reset();
}

// ---- The focus record ----

Bytes focusRecord(std::initializer_list<std::array<int, 3>> entries) {
    Bytes record(40, 0xFF);
    std::size_t i = 0;
    for (const auto& e : entries) {
        record[i] = static_cast<std::uint8_t>(e[0]);
        record[i + 1] = static_cast<std::uint8_t>(e[1]);
        record[i + 2] = static_cast<std::uint8_t>(e[2] >> 8);
        record[i + 3] = static_cast<std::uint8_t>(e[2]);
        i += 4;
    }
    return record;
}

struct FocusCase {
    const char* name;
    bool stored;  // false: record 17 erased
    Bytes before;
    std::vector<FocusEntry> given;
    int result;
    Bytes after;
};

class ReaderFocusTest : public ReaderCalibrationTest,
                        public ::testing::WithParamInterface<FocusCase> {};

TEST_P(ReaderFocusTest, SetModeMergesIntoTheStoredRecord) {
    const FocusCase& c = GetParam();
    SimOv5640Pair pair([] { return false; });
    pair.attachTo(bus_);
    build(21, kFocusProduct);
    if (c.stored)
        seed(17, c.before);
    ASSERT_EQ(device_->Initialize(0, 0, false, false, false), 0);
    ASSERT_EQ(device_->GetVideoChip(), &device_->ov5640());
    EXPECT_EQ(device_->CalibrateReaderFocus(true, static_cast<std::uint8_t>(c.given.size()),
                                            c.given.data()),
              c.result);
    EXPECT_EQ(simFlashRecord(flash_, 17, 40), c.after);
    device_.reset();  // the pair must outlive the reader's use of the bus
}

const FocusCase kFocus[] = {
    {"MatchingEntryTakesTheValue",
     true,
     focusRecord({{1, 1, 0x0100}, {2, 1, 0x0200}}),
     {{2, 1, 0x0123}},
     0,
     focusRecord({{1, 1, 0x0100}, {2, 1, 0x0123}})},
    {"ErasedRecordTakesTheEntryInSlot0",
     false,
     {},
     {{2, 1, 0x0123}},
     0,
     focusRecord({{2, 1, 0x0123}})},
    {"NewEntryTakesTheFirstEmptySlot",
     true,
     focusRecord({{1, 1, 0x0100}, {2, 1, 0x0200}}),
     {{1, 2, 0x0300}},
     0,
     focusRecord({{1, 1, 0x0100}, {2, 1, 0x0200}, {1, 2, 0x0300}})},
    {"NoFreeSlotWritesNothing",
     true,
     focusRecord({{1, 1, 1}, {2, 1, 2}, {1, 2, 3}, {2, 2, 4}}),
     {{3, 1, 0x0123}},
     -2,
     focusRecord({{1, 1, 1}, {2, 1, 2}, {1, 2, 3}, {2, 2, 4}})},
};
INSTANTIATE_TEST_SUITE_P(Cases, ReaderFocusTest, ::testing::ValuesIn(kFocus),
                         [](const auto& info) { return std::string(info.param.name); });

// The OV5640's reload succeeds after a record-17 write the flash refused: the caller hears of
// the refusal, and the stored record is the old one.
TEST_F(ReaderCalibrationTest, FocusReportsARecordWriteTheMemoryRefused) {
    SimOv5640Pair pair([] { return false; });
    pair.attachTo(bus_);
    build(21, kFocusProduct);
    const Bytes before = focusRecord({{1, 1, 0x0100}, {2, 1, 0x0200}});
    seed(17, before);
    ASSERT_EQ(device_->Initialize(0, 0, false, false, false), 0);
    ASSERT_EQ(device_->GetVideoChip(), &device_->ov5640());
    flash_.failNext(SimSpiOperation::Erase, 4);
    const FocusEntry entry{2, 1, 0x0123};
    EXPECT_NE(device_->CalibrateReaderFocus(true, 1, &entry), 0);
    EXPECT_EQ(simFlashRecord(flash_, 17, 40), before);
    device_.reset();  // the pair must outlive the reader's use of the bus
}

// The reader's focus run over what the camera sees, record 17 holding a focus for both light
// groups: no frame at all, a flat scene and a chart sharp only between the search's coarse
// steps give no position, and the run fails with the stored record as it was; an ordinary chart
// stores the sharpest position for both groups (no lights of group 2: the first value serves
// both). Either way a later restore of lights 1 and 2 moves the lens to the record's position,
// wherever the search left it.
struct FocusRunCase {
    const char* name;
    std::shared_ptr<sim::camreader::SimFrameRenderer> scene;  // null: no frame comes
    int result;
    Bytes after;
};

class ReaderFocusRunTest : public ReaderCalibrationTest,
                           public ::testing::WithParamInterface<FocusRunCase> {};

TEST_P(ReaderFocusRunTest, StoresWhatTheSearchFound) {
    const FocusRunCase& c = GetParam();
    SimOv5640Pair pair([] { return false; });
    pair.attachTo(bus_);
    build(21, kFocusProduct);
    const Bytes before = focusRecord({{1, 1, 0x0065}, {2, 1, 0x0065}});
    seed(17, before);
    ASSERT_EQ(device_->Initialize(0, 0, false, false, false), 0);
    // Lights 1 and 2 have a pair of their own, which a restore programs with its lens position.
    ci::CCamOV5640_2& chip = device_->ov5640();
    ASSERT_EQ(chip.ClearCalibrationTable(), 0);
    for (int light : {1, 2})
        ASSERT_EQ(chip.AppendCalibrationEntry({7, light, 0x20, 0x400, 0x400, 0x400, 0x400, 500, 1}),
                  0);
    ASSERT_EQ(chip.SaveSettingsV(), 0);
    if (c.scene) {
        pair.alwaysPowered().connectFrames({&sim_->frames(), &sim_->bridge(), nullptr, c.scene});
        simConnectFrameStart(sim_->bridge(), pair, false);
        pair.alwaysPowered().setBestFocus(100);
    }
    EXPECT_EQ(device_->CalibrateReaderFocus(false, 0, nullptr), c.result);
    const Bytes& stored = c.after.empty() ? before : c.after;
    EXPECT_EQ(simFlashRecord(flash_, 17, 40), stored);
    const int lens = stored[2] << 8 | stored[3];
    for (std::uint8_t light : {1, 2}) {
        SCOPED_TRACE(static_cast<int>(light));
        // The lens elsewhere first, so that the restore has to move it.
        ci::FocusCommand elsewhere{1, 0, 7};
        ASSERT_EQ(chip.ExecuteCommand(VEC_SET_FOCUS, &elsewhere), 0);
        ASSERT_EQ(pair.alwaysPowered().lensPosition(), 7);
        EXPECT_EQ(device_->RestoreSettings(7, light, 1, 1), 0);
        EXPECT_EQ(pair.alwaysPowered().lensPosition(), lens);
    }
    device_.reset();
}

// The reader treats every failed search alike, and the sensor's own tests run each way a search
// sees nothing: CI runs no frame and the chart; CALIBRATION_TABLE=full every row.
std::vector<FocusRunCase> focusRunCases() {
    const char* which = std::getenv("CALIBRATION_TABLE");
    const bool full = which != nullptr && std::string(which) == "full";
    std::vector<FocusRunCase> cases{{"NoFrame", nullptr, -13, {}}};
    if (full) {
        cases.push_back(
            {"FlatScene", std::make_shared<sim::camreader::SimFlatRenderer>(120.0f), -13, {}});
        cases.push_back(
            {"NarrowChart", std::make_shared<citest::FocusChart>(100.0f, 4.0f), -13, {}});
    }
    cases.push_back({"Chart", std::make_shared<citest::FocusChart>(100.0f), 0,
                     focusRecord({{1, 1, 100}, {2, 1, 100}})});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Scenes, ReaderFocusRunTest, ::testing::ValuesIn(focusRunCases()),
                         [](const auto& info) { return std::string(info.param.name); });

using citest::FocusChart;

// A type-21 reader streams JPEG (mode 6, one frame taken) when its focus is measured: the stream
// stops before the device lock is taken, the search reads raw frames, and the record holds the
// sharpest position. With a second host thread taking frames all along, the same.
// Each in a suite of its own: a search takes 47 full-resolution frames, long under the
// ThreadSanitizer.
class ReaderStreamingFocusTest : public ReaderCalibrationTest {
protected:
    void measureWhileStreaming(bool secondReader);
};
class ReaderSharedStreamFocusTest : public ReaderStreamingFocusTest {};

TEST_F(ReaderStreamingFocusTest, MeasuresWhileStreaming) {
    measureWhileStreaming(false);
}

TEST_F(ReaderSharedStreamFocusTest, MeasuresWhileAnotherThreadTakesFrames) {
    measureWhileStreaming(true);
}

void ReaderStreamingFocusTest::measureWhileStreaming(bool secondReader) {
    SimOv5640Pair pair([] { return false; });
    pair.attachTo(bus_);
    build(21, kFocusProduct);
    ASSERT_EQ(device_->Initialize(0, 0, false, false, false), 0);
    ASSERT_EQ(device_->GetVideoChip(), &device_->ov5640());
    pair.alwaysPowered().connectFrames(
        {&sim_->frames(), &sim_->bridge(), nullptr, std::make_shared<FocusChart>()});
    // Once starved, the frame thread's reads get no frame: each waits out its time and then
    // needs the device lock for the recovery. The host threads' reads are served.
    std::atomic<bool> starve{false};
    std::atomic<int> starved{0};
    std::atomic<std::thread::id> secondId{};
    const std::thread::id mainId = std::this_thread::get_id();
    sim_->bridge().onRequest(0xB1, [&](const SimVendorRequest&) {
        const std::thread::id id = std::this_thread::get_id();
        if (starve && id != mainId && id != secondId.load())
            ++starved;
        else
            pair.alwaysPowered().startFrame();
        return SimVendorReply{};
    });
    pair.alwaysPowered().setBestFocus(101);
    IVideoChip* chip = device_->GetVideoChip();
    ASSERT_EQ(chip->SetVideoMode(6), 0);
    std::int32_t jpeg = 1;
    ASSERT_EQ(chip->ExecuteCommand(VEC_SET_JPEG_MODE, &jpeg), 0);
    Bytes frame(640 * 480);
    ASSERT_EQ(chip->GetRawFrame(frame.data(), static_cast<unsigned>(frame.size())), 0);
    ASSERT_TRUE(device_->ov5640().streaming());

    std::atomic<bool> done{false};
    std::atomic<int> taken{0};
    std::thread second;
    if (secondReader) {
        second = std::thread([&] {
            secondId = std::this_thread::get_id();
            Bytes local(5038848);
            while (!done) {
                chip->GetRawFrame(local.data(), static_cast<unsigned>(local.size()));
                ++taken;
            }
        });
        while (taken == 0)
            std::this_thread::yield();
    }
    starve = true;
    while (starved == 0)
        std::this_thread::yield();
    const int r = device_->CalibrateReaderFocus(false, 0, nullptr);
    starve = false;
    done = true;
    if (second.joinable())
        second.join();
    EXPECT_EQ(r, 0);
    const Bytes record = simFlashRecord(flash_, 17, 40);
    ASSERT_EQ(record.size(), 40u);
    EXPECT_EQ(record[0], 1);
    EXPECT_EQ(record[1], 1);
    const int position = record[2] << 8 | record[3];
    EXPECT_LE(std::abs(position - 101), 1);
    // JPEG is on again and the stream plays.
    ASSERT_EQ(chip->ExecuteCommand(VEC_GET_JPEG_MODE, &jpeg), 0);
    EXPECT_EQ(jpeg, 1);
    std::int32_t playing = 0;
    ASSERT_EQ(chip->ExecuteCommand(VEC_GET_PLAY, &playing), 0);
    EXPECT_EQ(playing, 1);
    device_.reset();  // the pair must outlive the reader's use of the bus
}

TEST_F(ReaderCalibrationTest, FocusOnAnotherChipStoresTheRecordAndAnswersMinusOne) {
    simAttachMt9p031(bus_);
    build(1, kFocusProduct);
    ASSERT_EQ(device_->Initialize(0, 0, false, false, false), 0);
    ASSERT_EQ(device_->GetVideoChip(), &device_->mt9p031());
    const FocusEntry entry{1, 1, 0x0456};
    EXPECT_EQ(device_->CalibrateReaderFocus(true, 1, &entry), -1);
    EXPECT_EQ(simFlashRecord(flash_, 17, 40), focusRecord({{1, 1, 0x0456}}));
}

TEST_F(ReaderCalibrationTest, FocusOnAProductWithoutFocusIsRefused) {
    simAttachMt9p031(bus_);
    build(1, 0xE2A5);
    ASSERT_EQ(device_->Initialize(0, 0, false, false, false), 0);
    const FocusEntry entry{1, 1, 0x0456};
    EXPECT_EQ(device_->CalibrateReaderFocus(true, 1, &entry), -2);
    EXPECT_EQ(simFlashRecord(flash_, 17, 40), Bytes(40, 0xFF));
}

}  // namespace
}  // namespace citest
