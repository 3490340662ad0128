// The fourteen-megapixel sensor's driver against its model over the real transport: video modes
// and their line timings, exposure and gains under grouped hold, the sensor id, the frame grab's
// ladder and its ends, and the calibration with this sensor's record down to convergence.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ComponentFixture.h"
#include "SensorDriverFixture.h"
#include "access/IUsbDevice.h"
#include "access/ModelTables.h"
#include "camreader/SimMt9f002.h"
#include "chips/CCamMT9F002.h"
#include "chips/ParallelCalibration.h"
#include "ci/CCamFirmwareFX3.h"
#include "ci/CCamPort.h"

namespace citest {
namespace {

using namespace sim::camreader;

// The simulated reader's parts with the port and the bridge firmware component added, as the
// reader object hands them to its video chip.
class ChipReader final : public EmptyReader {
public:
    // Only a reference is kept, so the FakeReader must outlive this object; the fixture's TearDown
    // sees to that order.
    explicit ChipReader(FakeReader& reader) : reader_(reader) {}
    IUsbDevice* GetUsbDevice() override { return reader_.GetUsbDevice(); }
    II2C* GetI2C() override { return reader_.GetI2C(); }
    IMemory* GetMemory() override { return reader_.GetMemory(); }
    IFirmware* GetFirmware() override { return &firmware_; }
    IPort* GetPort() override { return &port; }
    // Public because start() initialises the port itself, with parameters that GetPort()'s users
    // do not supply.
    ci::CCamPort port;

private:
    FakeReader& reader_;
    ci::CCamFirmwareFX3 firmware_;
};

// What start() lets a test vary; everything else about the simulated reader is fixed there. The
// defaults give the 96 MHz clock on which the frame times worked out in the tests below rest.
struct StartOptions {
    std::uint8_t bridgeMode = 4;  // the FX3 bridge mode; 4 makes interface kind 1 (96 MHz)
    std::int32_t deviceType = 1;
    SimDriverVersion driver{};
    std::shared_ptr<SimFrameRenderer> renderer;  // null: a flat card
};

// Shared base of all the suites here. The chain of reader, bridge, model and driver is built by
// start() and not by a SetUp, because tests choose a clock, a driver version or a scene first; a
// test must therefore call start() before it touches chip_ or sensor_.
class Mt9f002Driver : public SensorDriverFixture<ci::CCamMT9F002, SimMt9f002> {
protected:
    // hub_ refers to the fixture's reader, so it is released before the base teardown runs.
    void TearDown() override {
        hub_.reset();
        ComponentFixture::TearDown();
    }
    // Builds the chain from the bottom up: reader, sensor model on its bus, frame path, then
    // firmware, port and video chip, each initialised on what stands below it. It ends with the
    // bring-up's register writes dropped, so a test sees only what its own calls write.
    void start(const StartOptions& options = {}) {
        FakeReaderConfig config = fakeReaderConfig(kFx3Product);
        config.reader.speedByte = options.bridgeMode;
        config.reader.driver = options.driver;
        FakeReader& reader = openReader(config);
        sensor_ = std::dynamic_pointer_cast<SimMt9f002>(
            simAttachSensor(reader.bus(), SimSensorKind::Mt9f002));
        // An ASSERT in a helper returns from the helper only: after a failure here the test body
        // still goes on, unless the caller wraps the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_NE(sensor_, nullptr) << "the reader configuration installs the model";
        // A null renderer is passed through as it stands and leaves the model with its default
        // picture.
        sensor_->connectFrames(
            {&reader.sim().frames(), &reader.bridge(), nullptr, options.renderer});
        hub_ = std::make_unique<ChipReader>(reader);
        ASSERT_EQ(hub_->GetFirmware()->Initialize(hub_.get()), 0);
        const PortInitParams port{reader.sim().config().firmwareVersion, options.deviceType};
        ASSERT_EQ(hub_->port.Initialize(reader.GetUsbDevice(), &port), 0);
        const VideoChipInitParams params{options.deviceType, 0, 0, 0, 0};
        ASSERT_EQ(chip_.Initialize(hub_.get(), &params), 0);
        sensor_->clearWrites();
        logLines();
    }
    // A dead stream through one whole ladder: the driver ends on its second line timing.
    void climbToSecondTiming(int videoMode = 3) {
        frames().setDefaultBehaviour(SimReadBehaviour::pending());
        EXPECT_EQ(capture(frameBytes(videoMode)), -13);
        frames().setDefaultBehaviour(SimReadBehaviour::complete());
        ASSERT_EQ(chip_.freqDiv(), 1);
        sensor_->clearWrites();
    }
    // Appends one pair with the same gain for all four colours. The default 63 (0x3F) is also the
    // gain the sensor starts with, so such an entry changes no colour. Exposure is in units of 100
    // us, so 860 means 86 ms; values must fit 16 bits or the casts cut them.
    void addEntry(int videoMode, int light, int exposure, int gain, int colour = 63) {
        CalibrationEntry e{};
        e.videoMode = videoMode;
        e.lightMode = light;
        e.exposure = static_cast<std::uint16_t>(exposure);
        e.gainIndex = static_cast<std::uint16_t>(gain);
        e.red = e.blue = e.greenRed = e.greenBlue = static_cast<std::uint16_t>(colour);
        ASSERT_EQ(chip_.AppendCalibrationEntry(e), 0);
    }
    // The entry appended last; the table must hold at least one, or the index falls below zero.
    CalibrationEntry stored() const { return chip_.calibrationEntry(chip_.calibrationCount() - 1); }

    // The driver is initialised with this raw pointer, and some tests initialise it a second time
    // with the same one, so it lives until TearDown.
    std::unique_ptr<ChipReader> hub_;
};

class Mt9f002Test : public Mt9f002Driver {};

// Names each instance by its case. GoogleTest wants these names unique within a suite and made of
// letters, digits and underscores, which binds the name field of every case table here.
template <typename T>
std::string caseName(const ::testing::TestParamInfo<T>& info) {
    return info.param.name;
}

// ---- Video modes ----

struct ModeCase {
    const char* name;
    int mode;
    int width;
    int height;
    // Pixel clocks per row. At 96 MHz mode 3 goes from 0x0550 (1360 clocks, 14.17 us) to 0x1358
    // (4952 clocks, 51.58 us), while mode 1 goes from 5200 clocks down to 4952: the second timing
    // is not the slower one in every mode.
    std::uint16_t lineLength[2];  // by FreqDiv
    std::uint16_t frameLength[2];
};

const ModeCase kModeCases[] = {
    {"Full", 1, 2048, 1536, {0x1450, 0x1358}, {0x0FA0, 0x0FA0}},
    {"Half", 3, 1024, 768, {0x0550, 0x1358}, {0x0FA0, 0x0FA0}},
    {"Scaled", 12, 1280, 960, {0x0550, 0x1358}, {0x0FA0, 0x0FA0}},
    {"Whole", 22, 4384, 3288, {0x1450, 0x1700}, {0x0FA0, 0x11A0}},
};

class Mt9f002ModeTest : public Mt9f002Driver, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(Mt9f002ModeTest, ModeProgramsItsTimingAndDeliversFramesOfItsSize) {
    start();
    const ModeCase& c = GetParam();
    ASSERT_EQ(chip_.SetVideoMode(c.mode), 0);
    EXPECT_EQ(chip_.GetVideoMode(), c.mode);
    // The vector comparison also fixes the order and the number of writes: line length first,
    // frame length second, each once.
    EXPECT_EQ(
        writesTo({0x300C, 0x300A}),
        (std::vector<SimRegisterWrite>{{0x300C, c.lineLength[0]}, {0x300A, c.frameLength[0]}}));
    EXPECT_EQ(sensor_->outputWidth(), c.width);
    EXPECT_EQ(sensor_->outputHeight(), c.height);
    const std::size_t bytes = frameBytes(c.mode);
    // One byte per pixel: mode 3 asks for 1024 * 768 = 786432 bytes.
    ASSERT_EQ(bytes, static_cast<std::size_t>(c.width) * c.height);
    EXPECT_EQ(capture(bytes), 0);
    EXPECT_EQ(sensor_->lastFrame().width, c.width);
    EXPECT_EQ(sensor_->lastFrame().height, c.height);
    EXPECT_FALSE(sensor_->streaming()) << "streaming stops after the frame";
}

// The ladder is climbed in mode 3 whatever the case, which shows that the second timing belongs to
// the driver and not to the mode it was reached in: a mode programmed later takes it too.
TEST_P(Mt9f002ModeTest, AfterTheLadderTheModeTakesItsSecondTiming) {
    start();
    ASSERT_EQ(chip_.SetVideoMode(3), 0);
    climbToSecondTiming();
    const ModeCase& c = GetParam();
    // The ladder leaves mode 3 current, and asking for the current mode returns without a write;
    // the flag forces the programming that the other cases get by changing mode.
    if (c.mode == 3)
        chip_.setReapply();
    ASSERT_EQ(chip_.SetVideoMode(c.mode), 0);
    EXPECT_EQ(
        writesTo({0x300C, 0x300A}),
        (std::vector<SimRegisterWrite>{{0x300C, c.lineLength[1]}, {0x300A, c.frameLength[1]}}));
    EXPECT_EQ(capture(frameBytes(c.mode)), 0);
}
INSTANTIATE_TEST_SUITE_P(Modes, Mt9f002ModeTest, ::testing::ValuesIn(kModeCases),
                         caseName<ModeCase>);

TEST_F(Mt9f002Test, UnknownModeWritesOnlyTheHoldAndKeepsTheMode) {
    start();
    ASSERT_EQ(chip_.SetVideoMode(12), 0);
    sensor_->clearWrites();
    // The refusal is found only after the hold was opened, so the hold must still be closed on
    // this path; left open, later exposure and gain writes would not take effect.
    EXPECT_EQ(chip_.SetVideoMode(2), -1);
    EXPECT_EQ(sensor_->writes(), (std::vector<SimRegisterWrite>{{0x0104, 1}, {0x0104, 0}}));
    EXPECT_EQ(chip_.GetVideoMode(), 12);
}

TEST_F(Mt9f002Test, SameModeReturnsWithoutTheMutexUnlessReapplied) {
    start();
    ASSERT_EQ(chip_.SetVideoMode(3), 0);
    sensor_->clearWrites();

    // Another thread holds the device mutex while the same mode is asked for.
    std::recursive_mutex* deviceMutex = reader().GetUsbDevice()->GetMutex();
    std::mutex m;
    std::condition_variable cv;
    bool held = false, done = false;
    // The device mutex is recursive, so holding it on this thread would block nothing; it takes a
    // second thread to show whether SetVideoMode waits for it.
    std::thread holder([&] {
        std::lock_guard device(*deviceMutex);
        std::unique_lock lock(m);
        held = true;
        cv.notify_all();
        // The wait lets go of m but keeps the device mutex, so the mutex stays held until done is
        // set.
        cv.wait(lock, [&] { return done; });
    });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return held; });
    }
    // done is set only after this call returns, so a SetVideoMode that took the mutex would hang
    // here and not merely fail.
    EXPECT_EQ(chip_.SetVideoMode(3), 0);
    {
        std::lock_guard lock(m);
        done = true;
    }
    cv.notify_all();
    holder.join();
    EXPECT_TRUE(sensor_->writes().empty());

    chip_.setReapply();
    ASSERT_EQ(chip_.SetVideoMode(3), 0);
    EXPECT_EQ(writesTo({0x300C}), (std::vector<SimRegisterWrite>{{0x300C, 0x0550}}));
    sensor_->clearWrites();
    ASSERT_EQ(chip_.SetVideoMode(3), 0);
    EXPECT_TRUE(sensor_->writes().empty()) << "the re-apply flag was cleared";
}

// After a reset the sensor no longer holds the mode, so a driver that still remembered mode 3
// would return early and leave it unprogrammed. Initialize must forget the mode, which the new
// line length write shows.
TEST_F(Mt9f002Test, InitializeAgainLetsTheSameModeProgramTheResetSensor) {
    start();
    ASSERT_EQ(chip_.SetVideoMode(3), 0);
    const VideoChipInitParams params{1, 0, 0, 0, 0};
    ASSERT_EQ(chip_.Initialize(hub_.get(), &params), 0);
    sensor_->clearWrites();
    ASSERT_EQ(chip_.SetVideoMode(3), 0);
    EXPECT_EQ(writesTo({0x300C}), (std::vector<SimRegisterWrite>{{0x300C, 0x0550}}));
    EXPECT_EQ(capture(frameBytes(3)), 0);
}

// ---- Exposure and gains ----

struct ExposureCase {
    const char* name;
    std::uint8_t bridgeMode;
    int mode;
    std::uint32_t exposure;
    // Exposure time over row time, rounded down. In mode 22 at 96 MHz a row lasts 5200 / 96 =
    // 54.17 us, so 86 ms gives 1587.7, hence 1587; at 48 MHz the row lasts twice as long and 793.8
    // becomes 793.
    std::uint16_t rows;
    double pixelClockMHz;
};

const ExposureCase kExposureCases[] = {
    {"FastClock", 4, 22, 860, 1587, 96},
    {"SlowClock", 3, 22, 860, 793, 48},
    {"ZeroStaysAtZeroRows", 4, 22, 0, 0, 96},
    // At the longest exposure, in whole 100 us units, that the integration register holds.
    {"LongestSaturates", 4, 3, 0xFFFF, 0xFFFD, 96},
};

class Mt9f002ExposureTest : public Mt9f002Driver,
                            public ::testing::WithParamInterface<ExposureCase> {};

TEST_P(Mt9f002ExposureTest, RowsFollowThePixelClockAndLineLengthUnderHold) {
    StartOptions options;
    options.bridgeMode = GetParam().bridgeMode;
    start(options);
    // The driver's clock and the model's are checked apart: the driver turns time into rows with
    // its own figure while the sensor integrates with the other, so a mismatch would make every
    // exposure wrong by their ratio.
    EXPECT_EQ(chip_.pixelClockMHz(), GetParam().pixelClockMHz);
    EXPECT_EQ(sensor_->pixelClockMHz(), GetParam().pixelClockMHz) << "the GPIO line";
    ASSERT_EQ(chip_.SetVideoMode(GetParam().mode), 0);
    sensor_->clearWrites();
    chip_.SetExposure(GetParam().exposure);
    EXPECT_EQ(sensor_->writes(),
              (std::vector<SimRegisterWrite>{{0x0104, 1}, {0x3012, GetParam().rows}, {0x0104, 0}}));
    // The driver remembers the exposure asked for, even where the register saturates and the
    // sensor integrates less.
    EXPECT_EQ(chip_.exposure(), GetParam().exposure);
    EXPECT_EQ(sensor_->effective(0x3012), GetParam().rows);
}
INSTANTIATE_TEST_SUITE_P(Exposures, Mt9f002ExposureTest, ::testing::ValuesIn(kExposureCases),
                         caseName<ExposureCase>);

// Rows cannot be worked out before a mode gives the line length, so the call is dropped whole:
// neither the register nor the remembered value of 860 changes.
TEST_F(Mt9f002Test, ExposureBeforeAnyModeWritesNothing) {
    start();
    chip_.SetExposure(500);
    EXPECT_TRUE(sensor_->writes().empty());
    EXPECT_EQ(chip_.exposure(), 860u) << "the exposure stays";
}

// Unlike SetExposure, a restore without a mode does remember the exposure (700) although it cannot
// write it. The gains need no line length and go out under the hold; colour 50 is 0x32, hence
// 0x1C32.
TEST_F(Mt9f002Test, RestoreBeforeAnyModeSetsGainsOnly) {
    start();
    addEntry(22, 1, 700, 40, 50);
    EXPECT_EQ(chip_.RestoreSettings(22, 1, 1, 1), 0);
    const std::vector<SimRegisterWrite> expected = {{0x0104, 1},      {0x305A, 0x1C32},
                                                    {0x3058, 0x1C32}, {0x305C, 0x1C32},
                                                    {0x3056, 0x1C32}, {0x0104, 0}};
    EXPECT_EQ(sensor_->writes(), expected) << "no exposure without a line length";
    EXPECT_EQ(chip_.exposure(), 700u);
}

// Each gain goes into the low seven bits beside a fixed 0x1C00: 200 & 0x7F = 72 = 0x48 gives
// 0x1C48. The second argument reaches 0x305A and the first 0x3058, so the order of the writes is
// not that of the arguments.
TEST_F(Mt9f002Test, GainsAreMaskedToSevenBitsUnderHoldAndRememberedWhole) {
    start();
    ASSERT_EQ(chip_.SetGains(5, 200, 0, 0), 0);
    const std::vector<SimRegisterWrite> expected = {{0x0104, 1},      {0x305A, 0x1C48},
                                                    {0x3058, 0x1C05}, {0x305C, 0x1C00},
                                                    {0x3056, 0x1C00}, {0x0104, 0}};
    EXPECT_EQ(sensor_->writes(), expected);
    int gains[4] = {};
    chip_.lastGains(gains);
    EXPECT_EQ(std::vector<int>(gains, gains + 4), (std::vector<int>{5, 200, 0, 0}));
    // The model counts a field of 63 as a gain of one, so the masked 72 gives 72 / 63.
    EXPECT_DOUBLE_EQ(sensor_->channelGain(0x305A), 72 / 63.0);
}

// ---- Identity and commands ----

struct SensorIdCase {
    const char* name;
    SimDriverVersion driver;
    std::uint16_t id;
};

// The limit lies between 1.4 and 1.5. The 2.0.0 case has a minor number below 5 and still gets the
// new id, so the major number has to be compared first.
const SensorIdCase kSensorIdCases[] = {
    {"OldDriverUsesTheOldId", {1, 4, 9}, 0x0010},
    {"NewerMinorUsesTheNewId", {1, 5, 0}, 0x0510},
    {"NewerMajorUsesTheNewId", {2, 0, 0}, 0x0510},
};

class Mt9f002SensorIdTest : public Mt9f002Driver,
                            public ::testing::WithParamInterface<SensorIdCase> {};

TEST_P(Mt9f002SensorIdTest, DriverVersionPicksTheSensorsId) {
    StartOptions options;
    options.driver = GetParam().driver;
    start(options);
    EXPECT_EQ(chip_.sensorId(), GetParam().id);
    // Drops the bring-up's traffic, so the check below covers just the mode change and the frame
    // grab.
    reader().bus().clearLog();
    ASSERT_EQ(chip_.SetVideoMode(3), 0);
    EXPECT_EQ(capture(frameBytes(3)), 0);
    const auto log = reader().bus().log();
    // all_of holds for an empty log, so without this a driver that sent nothing would pass.
    ASSERT_FALSE(log.empty());
    const std::uint16_t id = GetParam().id;
    EXPECT_TRUE(std::all_of(log.begin(), log.end(),
                            [id](const SimI2CTransaction& t) { return t.id == id; }));
    // secondId starts at 9 so that the expected 0 shows that GetVersion wrote it.
    int chipId = 0, secondId = 9;
    EXPECT_EQ(chip_.GetVersion(&chipId, &secondId), 0);
    EXPECT_EQ(chipId, 0x2E01);
    EXPECT_EQ(secondId, 0);
}
INSTANTIATE_TEST_SUITE_P(Drivers, Mt9f002SensorIdTest, ::testing::ValuesIn(kSensorIdCases),
                         caseName<SensorIdCase>);

// The start values 7 and 77 tell an answer from silence: the JPEG query overwrites its argument
// with 0, while GetPreferredVideoMode reports success and leaves its argument as it was.
TEST_F(Mt9f002Test, CommandsAnswerOnlyTheJpegQuery) {
    start();
    std::int32_t jpeg = 7;
    EXPECT_EQ(chip_.ExecuteCommand(VEC_GET_JPEG_MODE, &jpeg), 0);
    EXPECT_EQ(jpeg, 0);
    EXPECT_EQ(chip_.ExecuteCommand(VEC_SET_LAST_LIGHT_TIME, &jpeg), -2);
    EXPECT_EQ(chip_.ExecuteCommand(15, &jpeg), -2);
    int mode = 77;
    EXPECT_EQ(chip_.GetPreferredVideoMode(0, &mode), 0);
    EXPECT_EQ(mode, 77);
    EXPECT_EQ(chip_.GetFrameInfo(nullptr), -2);
}

TEST_F(Mt9f002Test, BringUpLoadsItsTablesAndLeavesTheSensorStopped) {
    start();
    EXPECT_EQ(sensor_->dataPortWords(0, 3), (std::vector<std::uint16_t>{0xF873, 0x08AA, 0x3219}));
    EXPECT_EQ(sensor_->dataPortWords(68, 2), (std::vector<std::uint16_t>{0x85C4, 0x0000}));
    EXPECT_EQ(sensor_->reg(0x3600), 0x16F0);
    EXPECT_EQ(sensor_->reg(0x3606), 0xE668);
    EXPECT_EQ(sensor_->reg(0x3726), 0xE875);
    EXPECT_EQ(sensor_->reg(0x3780), 0x8000);
    EXPECT_EQ(sensor_->effective(0x3012), 0x0510);
    // 0x10D8 differs from the streaming value 0x10DC only in bit 2, so the sensor is set up but
    // stopped.
    EXPECT_EQ(sensor_->reg(0x301A), 0x10D8);
    EXPECT_FALSE(sensor_->streaming());
    EXPECT_EQ(sensor_->framesPutOut(), 0u) << "no frame without the bridge's start";
    EXPECT_EQ(chip_.shadow(0x3014), 0x0524);
    EXPECT_EQ(sensor_->reg(0x3178), 0x0000) << "its four fields cleared one by one";
    EXPECT_EQ(sensor_->reg(0x30D4), 0x7080);
}

// ---- The model ----

TEST_F(Mt9f002Test, ModelStreamsOneFramePerVideoInterfaceStart) {
    start();
    ASSERT_EQ(chip_.SetVideoMode(3), 0);
    const auto stream = [&](std::uint16_t value) {
        EXPECT_EQ(sensor_->writeReg(0x301A, simBe16(value)), SimI2CAck::Ack);
    };
    stream(0x10DC);
    stream(0x10D8);
    EXPECT_EQ(sensor_->framesPutOut(), 0u) << "no start from the bridge";
    // The bridge command that starts its video interface; it arms exactly one frame.
    const std::uint8_t startGpif[] = {0x1F};
    ASSERT_EQ(reader().GetUsbDevice()->Command(startGpif, 1, nullptr, 0), 0);
    stream(0x10DC);
    EXPECT_EQ(sensor_->framesPutOut(), 1u);
    stream(0x10D8);
    stream(0x10DC);
    EXPECT_EQ(sensor_->framesPutOut(), 1u) << "each start serves one frame";
}

// reg() shows what was written and effective() what the sensor works with; under the hold they
// differ until 0x0104 goes back to 0. The old values 0x1C3F and 0x0510 are those the bring-up
// left.
TEST_F(Mt9f002Test, ModelHoldsExposureAndGainsUntilRelease) {
    start();
    ASSERT_EQ(sensor_->writeReg(0x0104, {1}), SimI2CAck::Ack);
    ASSERT_EQ(sensor_->writeReg(0x305A, simBe16(0x1C10)), SimI2CAck::Ack);
    ASSERT_EQ(sensor_->writeReg(0x3012, simBe16(0x0100)), SimI2CAck::Ack);
    EXPECT_EQ(sensor_->reg(0x305A), 0x1C10);
    EXPECT_EQ(sensor_->effective(0x305A), 0x1C3F);
    EXPECT_EQ(sensor_->effective(0x3012), 0x0510);
    std::vector<std::uint8_t> held;
    ASSERT_EQ(sensor_->readReg(0x0104, 1, held), SimI2CAck::Ack);
    EXPECT_EQ(held, std::vector<std::uint8_t>{1}) << "an 8-bit register reads one byte";
    ASSERT_EQ(sensor_->writeReg(0x0104, {0}), SimI2CAck::Ack);
    EXPECT_EQ(sensor_->effective(0x305A), 0x1C10);
    EXPECT_EQ(sensor_->effective(0x3012), 0x0100);
}

// A frame ends its exposure and the readout of its frame length after the stream start, on
// the virtual clock; a read given up before then never gets it, and the grab times out.
TEST_F(Mt9f002Test, ModelsFrameEndsAfterItsExposureAndReadout) {
    start();
    ASSERT_EQ(chip_.SetVideoMode(3), 0);
    chip_.SetExposure(5000);  // 0.5 s
    // Exposure plus readout: 4000 rows of 1360 clocks at 96 MHz take 56.7 ms, so with the 500 ms
    // exposure the frame ends after about 556.7 ms.
    const double frameMs = (sensor_->exposureSeconds() + 0x0FA0 * 0x0550 / 96e6) * 1000;
    ASSERT_GT(frameMs, 550.0);
    const std::uint64_t before = platform::clock::nowMs();
    ASSERT_EQ(capture(frameBytes(3)), 0);
    EXPECT_GE(static_cast<double>(platform::clock::nowMs() - before), frameMs - 1);
    EXPECT_NEAR(static_cast<double>(frames().longestWaitMs()), frameMs, 1.0);

    // About 546 ms, a little short of the frame's end, so the reads give up just before the frame
    // comes and the grab fails with -13.
    frames().setReadLimitMs(static_cast<std::uint64_t>(frameMs) - 10);
    EXPECT_EQ(capture(frameBytes(3)), -13);
    EXPECT_GT(frames().lateFrames(), 0u);
    EXPECT_GT(info().badFrames, 0);
}

// ---- Frame grab ----

struct ShortCase {
    const char* name;
    DWORD lastReadBytes;
};

const ShortCase kShortCases[] = {{"FewBytes", 100}, {"NoBytes", 0}};

class Mt9f002ShortTest : public Mt9f002Driver, public ::testing::WithParamInterface<ShortCase> {};

// The half frame is read in two parts; the second ends early without a transport error.
TEST_P(Mt9f002ShortTest, ShortTransferIsOneBadFrameAndAFifoRestart) {
    start();
    ASSERT_EQ(chip_.SetVideoMode(3), 0);
    frames().clear();
    // Read indexes count from 0, so 1 is the second part of the first attempt; the retry's reads
    // behave normally.
    frames().setReadBehaviour(1, SimReadBehaviour::shortRead(GetParam().lastReadBytes));
    const int stops = reader().bridge().fifo().stops;
    EXPECT_EQ(capture(frameBytes(3)), 0) << "the retry gets a whole frame";
    // A short read is counted as a bad frame even though the grab succeeds in the end, and that
    // one failure already raises the expose coefficient to 1.9.
    EXPECT_EQ(info().badFrames, 1);
    EXPECT_EQ(reader().bridge().fifo().stops, stops + 1) << "the FIFO was restarted";
    EXPECT_DOUBLE_EQ(chip_.exposeCoefficient(), 1.9);
}
INSTANTIATE_TEST_SUITE_P(Lengths, Mt9f002ShortTest, ::testing::ValuesIn(kShortCases),
                         caseName<ShortCase>);

// One grab climbs the whole ladder: a larger expose coefficient, then the second line timing with
// the mode programmed again, then giving up with the buffer zeroed. The consecutive count ends at
// 6 after nine failures in a row, so it must not be read as the number of attempts.
TEST_F(Mt9f002Test, DeadStreamTakesNineAttemptsThenOneAtATime) {
    start();
    ASSERT_EQ(chip_.SetVideoMode(3), 0);
    frames().setDefaultBehaviour(SimReadBehaviour::pending());
    EXPECT_EQ(capture(frameBytes(3)), -13);
    EXPECT_TRUE(zeroed());
    FrameInfo after = info();
    EXPECT_EQ(after.badFrames, 9);
    EXPECT_EQ(after.consecutiveBadFrames, 6);
    EXPECT_EQ(after.frequencyStep, 1);
    EXPECT_DOUBLE_EQ(chip_.exposeCoefficient(), 1.9);
    // Kept in a variable because three lines are looked for in the same log.
    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, "CCamMT9F002::GetRawFrame: increase expose coefficient"));
    EXPECT_TRUE(contains(lines, "CCamMT9F002::GetRawFrame: m_nFreqDivider = 1;"));
    EXPECT_TRUE(contains(lines, "CCamMT9F002::GetRawFrame: Can't get frame"));
    EXPECT_EQ(sensor_->outputWidth(), 1024) << "the recovery programmed the mode again";

    // The ladder is used up, so this grab makes a single attempt: the bad frames go from 9 to 10.
    // Only a good frame brings the consecutive count back to 0.
    EXPECT_EQ(capture(frameBytes(3)), -13);
    EXPECT_TRUE(zeroed());
    EXPECT_EQ(info().badFrames, 10) << "the next failing grab gives up at once";

    frames().setDefaultBehaviour(SimReadBehaviour::complete());
    EXPECT_EQ(capture(frameBytes(3)), 0);
    EXPECT_EQ(info().consecutiveBadFrames, 0);
}

// The ladder still makes its nine attempts, but its recovery has no mode to program again, so no
// line length is written.
TEST_F(Mt9f002Test, LadderBeforeAnyModeEndsWithoutProgrammingOne) {
    start();
    frames().setDefaultBehaviour(SimReadBehaviour::pending());
    EXPECT_EQ(capture(frameBytes(3)), -13);
    EXPECT_EQ(info().badFrames, 9);
    EXPECT_TRUE(writesTo({0x300C}).empty());
}

TEST_F(Mt9f002Test, DeviceErrorEndsTheGrabAtOnce) {
    start();
    ASSERT_EQ(chip_.SetVideoMode(3), 0);
    frames().setDefaultBehaviour(SimReadBehaviour::fail(ERROR_GEN_FAILURE));
    // The Win32 error comes back negated: ERROR_GEN_FAILURE is 31. Unlike a timeout it is not
    // retried, hence the single bad frame.
    EXPECT_EQ(capture(frameBytes(3)), -31);
    EXPECT_TRUE(
        contains(logLines(), "CCamMT9F002::GetRawFrame: Device ERROR, maybe it is disconnected "));
    EXPECT_EQ(info().badFrames, 1);
}

// ---- Calibration table and steps ----

struct RestoreCase {
    const char* name;
    int light;
    int level;
    // The light is logged in hexadecimal, 0x16 being 22 and 0x13 being 19, and the level after it
    // was limited to 1 to 10. For light 27 the log shows 0x2 although the entry applied is that of
    // light 27.
    const char* lookedUp;  // the light and level logged
    int colour;            // the colour gain of the entry found, 0: none
};

// Entries (1, light) with colour gain = light, so the gains written tell which was found.
const RestoreCase kRestoreCases[] = {
    {"HighLevelOfLight18IsLight22", 18, 8, "Light Mode 0x16  (Gain = 8)", 22},
    {"LowLevelOfLight18", 18, 2, "Light Mode 0x13  (Gain = 2)", 19},
    {"Light27TakesItsOwnEntry", 27, 4, "Light Mode 0x2  (Gain = 4)", 27},
    {"Light3StaysWithoutLevelRules", 3, 6, "Light Mode 0x3  (Gain = 6)", 3},
    {"LevelZeroIsOne", 3, 0, "Light Mode 0x3  (Gain = 1)", 3},
    {"LevelAboveTenIsTen", 18, 40, "Light Mode 0x16  (Gain = 10)", 22},
    {"MissingEntryTouchesNothing", 5, 1, "Light Mode 0x5  (Gain = 1)", 0},
};

class Mt9f002RestoreTest : public Mt9f002Driver,
                           public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(Mt9f002RestoreTest, LooksUpItsLightAndAppliesTheEntryAsItStands) {
    start();
    ASSERT_EQ(chip_.SetVideoMode(1), 0);
    // Light 5 is left out on purpose for the missing-entry case. Light 2 is present so that light
    // 27, which is logged as 2, could be caught taking the wrong entry.
    for (int light : {2, 3, 4, 19, 22, 27, 30})
        addEntry(1, light, 1000 + light, 50, light);
    sensor_->clearWrites();
    logLines();
    const RestoreCase& c = GetParam();
    EXPECT_EQ(chip_.RestoreSettings(1, c.light, c.level, 1), 0);
    EXPECT_TRUE(contains(logLines(), c.lookedUp));
    if (c.colour == 0) {
        EXPECT_TRUE(sensor_->writes().empty());
        return;
    }
    // For light 22 this is 0x1C00 | 22 = 0x1C16, and the exposure checked further down is 1022, so
    // gains and exposure must come from the same entry.
    const std::uint16_t code = static_cast<std::uint16_t>(0x1C00 | c.colour);
    EXPECT_EQ(writesTo({0x305A, 0x3058, 0x305C, 0x3056}),
              (std::vector<SimRegisterWrite>{
                  {0x305A, code}, {0x3058, code}, {0x305C, code}, {0x3056, code}}));
    EXPECT_EQ(chip_.exposure(), 1000u + c.colour) << "no level adjustment";
}
INSTANTIATE_TEST_SUITE_P(Lights, Mt9f002RestoreTest, ::testing::ValuesIn(kRestoreCases),
                         caseName<RestoreCase>);

// The sensor has no mode 21. That mode calibrates light 2 only: another light is skipped
// without a frame after the mode change, and the run it belongs to goes on; light 2 would take
// frames of a mode that never comes, so it ends with the refusal before any frame.
TEST_F(Mt9f002Test, Mode21IsRefusedOnlyWhereAFrameWouldFollow) {
    start();
    ASSERT_EQ(chip_.SetVideoMode(3), 0);
    // The first number is the light, the second what CalibrateV must return for it. Both go
    // through the same refused mode change, so the writes and the log line are the same.
    for (const auto& [light, expected] : {std::pair{5, 0}, std::pair{2, -1}}) {
        sensor_->clearWrites();
        logLines();
        EXPECT_EQ(chip_.CalibrateV(light, 21, 1), expected) << "light " << light;
        EXPECT_TRUE(contains(logLines(), "CCamMT9F002::CalibrateV: setVideoMode - 21 "));
        EXPECT_EQ(sensor_->writes(), (std::vector<SimRegisterWrite>{{0x0104, 1}, {0x0104, 0}}))
            << "only the hold around the refused mode";
    }
    EXPECT_EQ(sensor_->framesPutOut(), 0u);
    EXPECT_EQ(chip_.calibrationCount(), 0u);
    EXPECT_EQ(chip_.GetVideoMode(), 3);
}

// Light 18 takes over the light-4 pair's exposure and gain without writing them; only its
// colour pass reaches the sensor, and only through the colour gains.
TEST_F(Mt9f002Test, Light18TakesLight4sValuesWithoutWritingThem) {
    start();
    // Mode 3 is set beforehand so that the calibration's own request for it returns early;
    // programming a mode there could write the exposure register and spoil the check.
    ASSERT_EQ(chip_.SetVideoMode(3), 0);
    addEntry(3, 4, 900, 40);
    sensor_->clearWrites();
    ASSERT_EQ(chip_.CalibrateV(18, 3, 1), 0);
    EXPECT_TRUE(writesTo({0x3012}).empty()) << "no exposure was written";
    EXPECT_TRUE(contains(logLines(), "CCamMT9F002::CalibrateMicron: COLOR CALIBRATION"));
    ASSERT_EQ(chip_.calibrationCount(), 2u);
    EXPECT_EQ(stored().lightMode, 18);
    EXPECT_EQ(stored().exposure, 900);
    EXPECT_EQ(stored().gainIndex, 40);
}

// The values lie on the line between the two stored pairs, by the light's distance from 18 in
// quarters. Light 20 is two quarters along: 1000 + 800 * 2 / 4 = 1400 for the exposure and 20 + 10
// * 2 / 4 = 25 for the gain.
TEST_F(Mt9f002Test, Lights19To21FollowLights18And22WithoutAFrame) {
    start();
    addEntry(1, 18, 1000, 20);
    addEntry(1, 22, 1800, 30);
    EXPECT_EQ(chip_.CalibrateV(20, 1, 1), 0);
    EXPECT_EQ(sensor_->framesPutOut(), 0u);
    ASSERT_EQ(chip_.calibrationCount(), 3u);
    EXPECT_EQ(stored().lightMode, 20);
    EXPECT_EQ(stored().exposure, 1400);
    EXPECT_EQ(stored().gainIndex, 25);
}

TEST_F(Mt9f002Test, Light22StartsFromLight18WithTheExcessGainInTheExposure) {
    // A flat card that meets light 22's target (230) at the derived start values.
    StartOptions options;
    options.renderer = std::make_shared<SimFlatRenderer>(20 * 231 / 6.4323f);
    start(options);
    addEntry(1, 18, 1000, 100);
    EXPECT_EQ(chip_.CalibrateV(22, 1, 1), 0);
    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, "CCamMT9F002::CalibrateMicron9: Correct Expose Value = 38"));
    EXPECT_TRUE(contains(lines, "Set Params  Expose:3860 "));
    // The start values already meet the target, so one measured frame is enough and the derived
    // pair is stored unchanged: the gain at its limit of 112, the exposure raised from 1000 to
    // 3860 for the rest.
    EXPECT_EQ(sensor_->framesPutOut(), 1u);
    ASSERT_EQ(chip_.calibrationCount(), 2u);
    EXPECT_EQ(stored().exposure, 3860);
    EXPECT_EQ(stored().gainIndex, 112);
}

TEST_F(Mt9f002Test, FullTableRefusesAnotherEntry) {
    start();
    addEntry(1, 18, 1000, 20);
    addEntry(1, 22, 1800, 30);
    // Fills the table to its 60 entries with pairs of another mode. Lights 18 and 22 of mode 1 are
    // there, so light 20 can be derived and only the storing fails; the table must come out
    // unchanged.
    for (int i = 2; i < 60; ++i)
        addEntry(3, 40 + i, 100, 10);
    EXPECT_EQ(chip_.CalibrateV(20, 1, 1), -2);
    EXPECT_EQ(chip_.calibrationCount(), 60u);
}

TEST_F(Mt9f002Test, BrightnessStepKeepsTheGainOnASmallError) {
    start();
    ci::ParallelCalibration& cal = chip_.calibration();
    std::uint16_t gain = 63, exposure = 600;
    // 148 against 150 is an error of 1.3 %, inside the tolerance of 2.5 %, so the step reports
    // success and changes nothing.
    EXPECT_EQ(cal.CalibrateBrightness(150, 148, 0, &gain, &exposure, false, 0.025, 0), 0);
    EXPECT_EQ(gain, 63);
    EXPECT_EQ(exposure, 600);
    // The step keeps a memory between calls; it is cleared so that the second call starts as a
    // first one.
    cal.memory() = ci::BrightnessMemory{};
    // The same error is outside 0.5 %, so the exposure moves, but only from 600 to 604, where a
    // full correction by 150 / 148 would give 608. The gain stays at 63.
    EXPECT_NE(cal.CalibrateBrightness(150, 148, 0, &gain, &exposure, false, 0.005, 0), 0);
    EXPECT_EQ(gain, 63);
    EXPECT_EQ(exposure, 604);
}

// The last four means belong to the four gains in order: the fourth value of means drives the
// first gain, the sixth the third.
struct BalanceCase {
    const char* name;
    int avr;
    ci::FrameAnalysis means;  // only the channel means count
    ci::ColourGains in;
    ci::ColourGains out;
    bool balanced;
};

const BalanceCase kBalanceCases[] = {
    {"WithinTwoIsBalanced",
     100,
     {0, 100, 0, 102, 98, 101, 99},
     {63, 63, 63, 63},
     {63, 63, 63, 63},
     true},
    {"ZeroMeanCountsAsOne",
     100,
     {0, 100, 0, 0, 100, 100, 100},
     {63, 63, 63, 63},
     {112, 63, 63, 63},
     false},
    {"DarkChannelTakesTheLargestGain",
     100,
     {0, 100, 0, 7, 100, 100, 100},
     {63, 63, 63, 63},
     {112, 63, 63, 63},
     false},
    {"BrightChannelStopsAtNine",
     100,
     {0, 100, 0, 100, 100, 250, 100},
     {63, 63, 10, 63},
     {63, 63, 9, 63},
     false},
    {"ProportionalWithItsOffset",
     100,
     {0, 100, 0, 120, 100, 100, 100},
     {63, 63, 63, 63},
     {50, 63, 63, 63},
     false},
};

class Mt9f002BalanceTest : public Mt9f002Driver,
                           public ::testing::WithParamInterface<BalanceCase> {};

// The new gain is (gain + 15) * avr / mean - 15, held within 9 to 112. A mean of 120 gives 78 *
// 100 / 120 - 15 = 50. A mean of 250 at gain 10 gives 25 * 100 / 250 - 15 = -5, so 9. A mean of 0
// is taken as 1 to avoid dividing by zero and ends at 112. A mean within 2 of avr leaves its gain
// alone.
TEST_P(Mt9f002BalanceTest, ColourStepUsesOffset15WithinNineTo112) {
    start();
    const BalanceCase& c = GetParam();
    ci::ColourGains gains = c.in;
    const int result = chip_.calibration().CalibrateWB(c.avr, c.means, &gains);
    EXPECT_EQ(result == 0, c.balanced);
    EXPECT_EQ(gains.red, c.out.red);
    EXPECT_EQ(gains.greenRed, c.out.greenRed);
    EXPECT_EQ(gains.blue, c.out.blue);
    EXPECT_EQ(gains.greenBlue, c.out.greenBlue);
}
INSTANTIATE_TEST_SUITE_P(Means, Mt9f002BalanceTest, ::testing::ValuesIn(kBalanceCases),
                         caseName<BalanceCase>);

// ---- Convergence on the model ----

class Mt9f002ConvergenceTest : public Mt9f002Driver {
protected:
    // The sensitivities run red, two greens, blue, which is not the order of the gains in an
    // entry. Mode 3 is programmed here and its writes dropped, so a test sees only the
    // calibration's.
    void startScene(float level, std::array<float, 4> sensitivity = {1, 1, 1, 1}) {
        StartOptions options;
        options.renderer = std::make_shared<SpreadRenderer>(level, sensitivity);
        start(options);
        ASSERT_EQ(chip_.SetVideoMode(3), 0);
        sensor_->clearWrites();
    }
    // Restores the pair and measures one capture of it.
    ci::FrameAnalysis measure(int light) {
        EXPECT_EQ(chip_.RestoreSettings(3, light, 1, 1), 0);
        std::vector<std::uint8_t> frame(frameBytes(3));
        ci::FrameAnalysis a;
        EXPECT_EQ(chip_.calibration().GetFrameAndAnalyse(
                      frame.data(), static_cast<unsigned>(frame.size()), 1024, 768, 240, &a),
                  0);
        return a;
    }
};

TEST_F(Mt9f002ConvergenceTest, BrightnessIsReachedThroughTheExposureAlone) {
    startScene(120);
    ASSERT_EQ(chip_.CalibrateV(3, 3, 1), 0);
    // 50 is the number of passes after which the search stops by itself, as the dark scene below
    // shows.
    EXPECT_LE(sensor_->framesPutOut(), 50u);
    EXPECT_TRUE(contains(logLines(), "CCamMT9F002::CalibrateMicron: OK"));
    const auto gains = writesTo({0x305A, 0x3058, 0x305C, 0x3056});
    EXPECT_TRUE(std::all_of(gains.begin(), gains.end(), [](const SimRegisterWrite& w) {
        return w.value == 0x1C3F;
    })) << "the colour gains stay at their start; the search's gain reaches no register";
    EXPECT_NEAR(measure(3).avr, 150, 3.5);
}

TEST_F(Mt9f002ConvergenceTest, ColourPassBalancesUnequalChannels) {
    startScene(120, {0.8f, 1.0f, 1.0f, 1.25f});
    ASSERT_EQ(chip_.CalibrateV(1, 3, 1), 0);
    EXPECT_TRUE(contains(logLines(), "CCamMT9F002::CalibrateMicron: COLOR CALIBRATION"));
    const CalibrationEntry e = stored();
    for (int gain : {e.red, e.greenRed, e.blue, e.greenBlue}) {
        EXPECT_GE(gain, 9);
        EXPECT_LE(gain, 112);
    }
    EXPECT_GT(e.red, e.greenRed) << "the weak red channel gets more gain";
    EXPECT_LT(e.blue, e.greenBlue) << "the strong blue channel gets less";
    // Measured on a fresh frame after restoring the stored pair, so this tests the stored gains
    // and not just the search's last state.
    const ci::FrameAnalysis a = measure(1);
    for (int mean : {a.red, a.greenRed, a.blue, a.greenBlue})
        EXPECT_NEAR(mean, a.avr, 4);
}

TEST_F(Mt9f002ConvergenceTest, Light2ConvergesOnExposureWithTheGainsAtTheTop) {
    startScene(60);
    ASSERT_EQ(chip_.CalibrateV(2, 3, 1), 0);
    const CalibrationEntry e = stored();
    // 127 is the largest value the seven-bit gain field can hold.
    EXPECT_EQ(e.red, 127);
    EXPECT_EQ(e.blue, 127);
    // Light 2 with its colours known: 7 % of the lit pixels at 240 or above.
    EXPECT_NEAR(measure(2).up * 100, 7, 1.0);
}

// Mode 1's lines are long: the integration the register holds (65535 rows) lasts beyond the
// driver's fixed frame wait of 3 s, and the model's frames end after their exposure.
TEST_F(Mt9f002ConvergenceTest, DarkSceneStaysWithinWhatTheFrameWaitAllows) {
    StartOptions options;
    options.renderer = std::make_shared<SimFlatRenderer>(9.0f);
    start(options);
    ASSERT_EQ(chip_.SetVideoMode(1), 0);
    sensor_->clearWrites();
    frames().setReadLimitMs(3000);
    ASSERT_EQ(chip_.CalibrateV(3, 1, 1), 0);
    // Running out of passes is not a failure: CalibrateV still returns 0 and stores the pair it
    // reached.
    EXPECT_EQ(sensor_->framesPutOut(), 50u) << "the search runs out of passes";
    EXPECT_EQ(info().badFrames, 0) << "no frame timed out";
    EXPECT_EQ(frames().lateFrames(), 0u);
    EXPECT_LE(frames().longestWaitMs(), 3000u);
    const double frameMs = 0x0FA0 * 0x1450 / 96e3;
    const CalibrationEntry e = stored();
    // The limit leaves room for two whole frames beside the exposure. A mode 1 frame takes 4000 *
    // 5200 / 96 MHz = 216.7 ms, so 3000 - 433.3 leaves 2566.6 ms, stored as 25666.
    EXPECT_LE(e.exposure / 10.0 + 2 * frameMs, 3000.0);
    EXPECT_GT(e.exposure / 10.0 + 2 * frameMs, 2999.0) << "as long as the wait allows";
    int previous = 0;
    for (const auto& w : writesTo({0x3012})) {
        EXPECT_GE(w.value, previous) << "the exposure only grows in a dark scene";
        previous = w.value;
    }
}

// Mode 3's lines are short: the integration register's 65535 rows last less than the frame
// wait would allow. The stored exposure is what the last measured frame integrated, and after
// the driver's recovery moved to the slower line timing, the restored pair integrates the same
// and its frame still comes within the wait.
TEST_F(Mt9f002ConvergenceTest, DarkSceneStoresWhatTheLastFrameIntegrated) {
    StartOptions options;
    options.renderer = std::make_shared<SimFlatRenderer>(40.0f);
    start(options);
    ASSERT_EQ(chip_.SetVideoMode(3), 0);
    frames().setReadLimitMs(3000);
    ASSERT_EQ(chip_.CalibrateV(3, 3, 1), 0);
    const CalibrationEntry e = stored();
    // At the first timing 65535 rows of 14.17 us last 928.4 ms. The search may ask for more, but
    // the entry must hold the time really integrated, or the slower timing, with room for longer
    // exposures, would give a brighter picture for the same pair.
    EXPECT_NEAR(e.exposure / 10.0, sensor_->exposureSeconds() * 1000, 0.1);
    climbToSecondTiming();
    ASSERT_EQ(chip_.RestoreSettings(3, 3, 3, 1), 0);
    EXPECT_NEAR(sensor_->exposureSeconds() * 1000, e.exposure / 10.0, 0.1);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(capture(frameBytes(3)), 0) << "capture " << i;
    // A late frame could be hidden by a successful retry, since the capture would still return 0;
    // this shows that none was needed.
    EXPECT_EQ(frames().lateFrames(), 0u);
}

// Calibrated on the recovery's slower timing, a dark pair of mode 3 stores what the integration
// register holds at the first timing too: restored after a fresh start, the sensor integrates
// it whole, and its frames come within the wait.
TEST_F(Mt9f002ConvergenceTest, DarkPairCalibratedOnTheSlowerTimingIntegratesWholeAtTheFirst) {
    StartOptions options;
    options.renderer = std::make_shared<SimFlatRenderer>(40.0f);
    start(options);
    ASSERT_EQ(chip_.SetVideoMode(3), 0);
    // On this timing the register could hold 65535 * 51.58 us = 3380 ms, far beyond the 928.4 ms
    // of the first timing, so the calibration has to keep to the smaller limit itself.
    climbToSecondTiming();
    frames().setReadLimitMs(3000);
    ASSERT_EQ(chip_.CalibrateV(3, 3, 1), 0);
    const CalibrationEntry e = stored();
    const VideoChipInitParams params{1, 0, 0, 0, 0};
    // Takes the driver back to its first timing. The entry was copied before and is appended again
    // below, so the restore does not depend on what Initialize does to the table.
    ASSERT_EQ(chip_.Initialize(hub_.get(), &params), 0);
    ASSERT_EQ(chip_.freqDiv(), 0);
    ASSERT_EQ(chip_.SetVideoMode(3), 0);
    ASSERT_EQ(chip_.AppendCalibrationEntry(e), 0);
    ASSERT_EQ(chip_.RestoreSettings(3, 3, 1, 1), 0);
    EXPECT_NEAR(sensor_->exposureSeconds() * 1000, e.exposure / 10.0, 0.1);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(capture(frameBytes(3)), 0) << "capture " << i;
    EXPECT_EQ(frames().lateFrames(), 0u);
}

// A table saved by an earlier version holds an exposure past what the wait allows: restored on
// either timing, it is bounded, integrates whole and its frames come.
TEST_F(Mt9f002ConvergenceTest, StoredExposurePastTheWaitIsRestoredWithinIt) {
    StartOptions options;
    options.renderer = std::make_shared<SimFlatRenderer>(60.0f);
    start(options);
    ASSERT_EQ(chip_.SetVideoMode(3), 0);
    // 28866 is 2886.6 ms. On the slower timing the readout alone adds 4000 * 51.58 us = 206.3 ms,
    // which takes the frame past the 3000 ms wait.
    addEntry(3, 3, 28866, 20);
    frames().setReadLimitMs(3000);
    for (int timing = 0; timing < 2; ++timing) {
        SCOPED_TRACE("timing " + std::to_string(timing));
        if (timing == 1)
            climbToSecondTiming();
        ASSERT_EQ(chip_.RestoreSettings(3, 3, 1, 1), 0);
        EXPECT_LT(sensor_->exposureSeconds() * 1000, 2886.0);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(capture(frameBytes(3)), 0) << "capture " << i;
    }
    EXPECT_EQ(frames().lateFrames(), 0u);
}

// A pair of mode 1 as long as that mode's frames allow, restored while mode 3 runs, whose
// integration register holds less: mode 3 gets what it holds, and once mode 1 is programmed it
// integrates the pair's whole exposure again and its frames come within the wait.
TEST_F(Mt9f002ConvergenceTest, PairRestoredWhileAnotherModeRunsGetsItsWholeExposureInItsMode) {
    StartOptions options;
    options.renderer = std::make_shared<SimFlatRenderer>(60.0f);
    start(options);
    frames().setReadLimitMs(3000);
    ASSERT_EQ(chip_.SetVideoMode(1), 0);
    // 65535 is more than mode 1 allows; restoring it makes the driver cut it down, and reading the
    // sensor back gives the longest exposure without writing the limit into the test.
    addEntry(1, 30, 65535, 20);
    ASSERT_EQ(chip_.RestoreSettings(1, 30, 1, 1), 0);
    const double longest1Ms = sensor_->exposureSeconds() * 1000;
    // The conversion to 100 us units rounds down and the rows round down again, which is why the
    // comparison at the end allows 0.2 ms.
    addEntry(1, 3, static_cast<std::uint16_t>(longest1Ms * 10), 20);
    ASSERT_EQ(chip_.SetVideoMode(3), 0);
    ASSERT_EQ(chip_.RestoreSettings(1, 3, 1, 1), 0);
    EXPECT_LT(sensor_->exposureSeconds() * 1000, longest1Ms - 100) << "mode 3 holds less";
    EXPECT_EQ(capture(frameBytes(3)), 0);
    // Programming the mode has to start from the exposure remembered from the pair. Working from
    // the shortened value mode 3 integrated would leave mode 1 at less than a second.
    ASSERT_EQ(chip_.SetVideoMode(1), 0);
    EXPECT_NEAR(sensor_->exposureSeconds() * 1000, longest1Ms, 0.2) << "the pair's whole exposure";
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(capture(frameBytes(1)), 0) << "capture " << i;
    EXPECT_EQ(frames().lateFrames(), 0u);
    EXPECT_EQ(chip_.freqDiv(), 0) << "no recovery moved the line timing";
}

// A video mode the sensor refuses ends a pair that would take frames in it, but not one derived
// from stored pairs without a frame: that one is stored, and the run goes on.
TEST_F(Mt9f002ConvergenceTest, RefusedModeEndsOnlyThePairsThatTakeFrames) {
    start();
    ASSERT_EQ(chip_.SetVideoMode(3), 0);
    constexpr int kRefused = 24;  // a frame size the model knows, a mode this sensor has not
    ASSERT_NE(chip_.SetVideoMode(kRefused), 0);
    addEntry(kRefused, 18, 400, 20);
    addEntry(kRefused, 22, 800, 20);
    // This count hides the fixture's frames() for the rest of the test.
    const std::size_t frames = sensor_->framesPutOut();
    EXPECT_EQ(chip_.CalibrateV(19, kRefused, 1), 0);
    EXPECT_EQ(stored().lightMode, 19);
    // Light 19 is a quarter of the way from 18 to 22: 400 + 400 / 4 = 500.
    EXPECT_EQ(stored().exposure, 500);
    EXPECT_NE(chip_.CalibrateV(1, kRefused, 1), 0);
    EXPECT_EQ(stored().lightMode, 19) << "nothing stored for a pair that takes frames";
    EXPECT_EQ(sensor_->framesPutOut(), frames);
}

// Mode 1 has the longest lines. A dark and a bright calibration there store an exposure whose
// frame comes within the driver's fixed wait at the slower of the mode's two line timings, and
// the restored pair captures four times on each timing the recovery reaches.
class Mt9f002SlowestModeTest : public Mt9f002ConvergenceTest,
                               public ::testing::WithParamInterface<float> {};

TEST_P(Mt9f002SlowestModeTest, DarkAndBrightPairsCaptureWithinTheFrameWaitOnBothTimings) {
    StartOptions options;
    options.renderer = std::make_shared<SimFlatRenderer>(GetParam());
    start(options);
    ASSERT_EQ(chip_.SetVideoMode(1), 0);
    frames().setReadLimitMs(3000);
    ASSERT_EQ(chip_.CalibrateV(3, 1, 1), 0);
    const CalibrationEntry e = stored();
    // For mode 1 the slower timing is the first one, 5200 clocks a row against 4952, so a pair
    // that fits here fits the second timing as well.
    const double slowerFrameMs = 0x0FA0 * 0x1450 / 96e3;
    EXPECT_LE(e.exposure / 10.0 + 2 * slowerFrameMs, 3000.0);
    for (int timing = 0; timing < 2; ++timing) {
        SCOPED_TRACE("timing " + std::to_string(timing));
        if (timing == 1) {
            // Stops the test if the second timing was not reached; otherwise the loop would check
            // the first timing twice and report it as the second.
            ASSERT_NO_FATAL_FAILURE(climbToSecondTiming(1));
        }
        ASSERT_EQ(chip_.RestoreSettings(1, 3, 1, 1), 0);
        EXPECT_NEAR(sensor_->exposureSeconds() * 1000, e.exposure / 10.0, 0.1);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(capture(frameBytes(1)), 0) << "capture " << i;
    }
    EXPECT_EQ(frames().lateFrames(), 0u);
}

// The parameter is the brightness of the flat card, and the lambda turns it into the name of the
// instance.
INSTANTIATE_TEST_SUITE_P(Scenes, Mt9f002SlowestModeTest, ::testing::Values(9.0f, 1000.0f),
                         [](const auto& info) { return info.param < 10 ? "Dark" : "Bright"; });

}  // namespace
}  // namespace citest
