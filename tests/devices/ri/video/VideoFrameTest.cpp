// The older readers' video chip: frames, the chip's identity and set-up, and register access.
#include <gtest/gtest.h>

#include <algorithm>

#include "ChipRig.h"

namespace ritest {
namespace {

using sim::legacy::SimLegacyFrameEvent;
using sim::legacy::SimLegacyRead;
using Kind = SimLegacyFrameEvent::Kind;

// Where DividerTest puts the FrequencyDivider value that the chip takes up in Initialize.
const wchar_t* const kServiceKey = L"SYSTEM\\CurrentControlSet\\Services\\TarvikReader";

// Tests drive the chip through a ChipRig and check three records of the simulation: the frame log,
// the firmware's commands and the driver's ioctls. open leaves the chip uninitialised, so a test
// can prepare the registry or watch Initialize itself. rig.initialize() clears the logs, so what a
// test counts after it comes from its own calls.
class FrameTest : public devicetest::LoggedDeviceTest {
protected:
    // The registry is reset here so that a divider set by one test does not reach the next one's
    // Initialize.
    void TearDown() override {
        rig_.reset();
        platform::registry::reset();
        LoggedDeviceTest::TearDown();
    }
    // The product id picks how frames are read: 0xC006 and 0xC012 post pieces and then trigger,
    // while 0xC001 makes one blocking read. idOverI2C is for a chip whose id the bridge does not
    // know.
    ChipRig& open(std::uint16_t chip, std::uint16_t productId, bool idOverI2C = false) {
        RigConfig config;
        config.productId = productId;
        config.video.chipId = chip;
        config.video.idOverI2C = idOverI2C;
        rig_ = std::make_unique<ChipRig>(config);
        return *rig_;
    }
    // Resynchronisations since the last clear.
    std::size_t resyncs() const { return rig_->sim->firmware().commandsWith(0xF1).size(); }
    std::unique_ptr<ChipRig> rig_;
};

// Picks the events of one kind and keeps their order.
std::vector<SimLegacyFrameEvent> of(const std::vector<SimLegacyFrameEvent>& log, Kind kind) {
    std::vector<SimLegacyFrameEvent> picked;
    std::copy_if(log.begin(), log.end(), std::back_inserter(picked),
                 [kind](const SimLegacyFrameEvent& e) { return e.kind == kind; });
    return picked;
}

// The 3145728 bytes are cut into eight reads of 393216. The log must hold events 0 to 7 as posted,
// 8 as the trigger and 9 to 16 as completed, so each read is already waiting when the sensor
// starts to send.
TEST_F(FrameTest, TriggeredFrameIsPostedInPiecesBeforeTheTrigger) {
    ChipRig& rig = open(0x1621, 0xC006);
    ASSERT_EQ(rig.initialize(), 0);
    ASSERT_EQ(rig.chip.GetVideoMode(), 1);
    std::vector<std::uint8_t> frame(3145728, 0);

    ASSERT_EQ(rig.chip.GetRawFrame(frame.data(), static_cast<unsigned>(frame.size())), 0);

    const auto log = rig.video->frames().log();
    ASSERT_EQ(log.size(), 17u);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(log[i], (SimLegacyFrameEvent{Kind::Posted, i, 393216, 0})) << i;
        EXPECT_EQ(log[9 + i], (SimLegacyFrameEvent{Kind::Completed, i, 393216, 0})) << i;
    }
    EXPECT_EQ(log[8].kind, Kind::Trigger);
    EXPECT_EQ(rig.video->frames().pendingCount(), 0u);
    // Every byte of the frame arrived (the grey card is never 0).
    EXPECT_EQ(std::count(frame.begin(), frame.end(), 0), 0);
    EXPECT_EQ(rig.chip.GetVideoFrequency(), 0);
}

// 768001 bytes make two pieces; half rounded down is 384000, and the odd byte goes to the last.
// 300000 bytes stay a single read. The first result is not checked, since just the cutting matters
// for that length.
TEST_F(FrameTest, LastPieceTakesTheRemainder) {
    ChipRig& rig = open(0x1621, 0xC006);
    ASSERT_EQ(rig.initialize(), 0);
    std::vector<std::uint8_t> frame(768001, 0);
    rig.chip.GetRawFrame(frame.data(), static_cast<unsigned>(frame.size()));
    const std::vector<DWORD> expected{384000, 384001};
    EXPECT_EQ(rig.video->frames().readSizes(), expected);
    EXPECT_EQ(rig.video->frames().pendingCount(), 0u);

    rig.clearLogs();
    std::vector<std::uint8_t> small(300000, 0);
    ASSERT_EQ(rig.chip.GetRawFrame(small.data(), static_cast<unsigned>(small.size())), 0);
    EXPECT_EQ(rig.video->frames().readSizes(), std::vector<DWORD>{300000});
}

// pauseMs is the time GetRawFrame itself must take on the platform clock.
struct PauseCase {
    const char* name;
    int frequency;
    int mode;
    unsigned bytes;
    std::uint64_t pauseMs;
};

class FramePauseTest : public FrameTest, public ::testing::WithParamInterface<PauseCase> {};

// The clock is read after the frequency and mode are set, so time spent on those calls does not
// count. The comparison is exact, so a frame without a pause must take 0 ms.
TEST_P(FramePauseTest, LargeFramesWithADividerAreFollowedByAPause) {
    const PauseCase& c = GetParam();
    ChipRig& rig = open(0x1621, 0xC006);
    ASSERT_EQ(rig.initialize(), 0);
    ASSERT_EQ(rig.chip.SetVideoFrequency(c.frequency, false), 0);
    ASSERT_EQ(rig.chip.SetVideoMode(c.mode), 0);
    std::vector<std::uint8_t> frame(c.bytes);
    const std::uint64_t start = platform::clock::nowMs();
    ASSERT_EQ(rig.chip.GetRawFrame(frame.data(), c.bytes), 0);
    EXPECT_EQ(platform::clock::nowMs() - start, c.pauseMs);
}

// The second case keeps the divider and shrinks the frame, the third keeps the frame and drops the
// divider. Neither pauses, so it takes both a large frame and a divider to get the 100 ms.
INSTANTIATE_TEST_SUITE_P(Frames, FramePauseTest,
                         ::testing::Values(PauseCase{"FullFrameDivider1", 1, 1, 3145728, 100},
                                           PauseCase{"StripDivider1", 1, 13, 768000, 0},
                                           PauseCase{"FullFrameNoDivider", 0, 1, 3145728, 0}),
                         [](const ::testing::TestParamInfo<PauseCase>& info) {
                             return info.param.name;
                         });

TEST_F(FrameTest, MinimumFrameIntervalDelaysTheNextTrigger) {
    ChipRig& rig = open(0x1621, 0xC006);
    ASSERT_EQ(rig.initialize(), 0);
    ASSERT_EQ(rig.chip.SetVideoMode(13), 0);
    std::vector<std::uint8_t> frame(768000);
    ASSERT_EQ(rig.chip.GetRawFrame(frame.data(), 768000), 0);
    // From the end of one frame to the next trigger: part waited by the shutter write (under
    // the mode's shorter shutter), the rest by the frame.
    const std::uint64_t start = platform::clock::nowMs();
    // One entry of this chip: register 0x09, then the high and low byte of its value, here 0x0400.
    const std::uint8_t shutter[] = {0x09, 0x04, 0x00};
    ASSERT_EQ(rig.chip.SetRegisters(shutter, sizeof shutter), 0);
    ASSERT_EQ(rig.chip.GetRawFrame(frame.data(), 768000), 0);
    EXPECT_EQ(platform::clock::nowMs() - start, 54u);
}

TEST_F(FrameTest, TimedOutFrameOnTheMt9t001RecoversTheSensorAndIsLost) {
    ChipRig& rig = open(0x1621, 0xC006);
    ASSERT_EQ(rig.initialize(), 0);
    // Five entries of register, high byte, low byte: 0x09 = 0x0300, then 0x2B to 0x2E = 0x0011 to
    // 0x0014. The values differ from one another so that the checks after the recovery show each
    // register holding its own.
    const std::uint8_t settings[] = {0x09, 0x03, 0x00, 0x2B, 0x00, 0x11, 0x2C, 0x00,
                                     0x12, 0x2D, 0x00, 0x13, 0x2E, 0x00, 0x14};
    ASSERT_EQ(rig.chip.SetRegisters(settings, sizeof settings), 0);
    rig.clearLogs();
    rig.video->frames().stallTriggers(sim::legacy::SimLegacyFrameEngine::kAlways);
    std::vector<std::uint8_t> frame(3145728);

    EXPECT_EQ(rig.chip.GetRawFrame(frame.data(), 3145728), -13);

    // No read outlives the call.
    EXPECT_EQ(rig.video->frames().pendingCount(), 0u);
    // The eight posted pieces are all cancelled. They point into the local frame vector, so a read
    // still pending after the call could write to freed memory.
    EXPECT_EQ(of(rig.video->frames().log(), Kind::Cancelled).size(), 8u);
    const auto aborts = rig.sim->driver().ioctlsWith(ri::IOCTL_READER_ABORT_PIPE);
    ASSERT_EQ(aborts.size(), 1u);
    // The abort's input is the pipe number 2 as a little-endian 32-bit value, the same pipe that
    // Initialize resets.
    EXPECT_EQ(aborts[0].input, (Bytes{2, 0, 0, 0}));
    sim::camreader::SimMt9t001& sensor = *rig.video->mt9t001();
    EXPECT_EQ(sensor.reg(0x09), 0x0300);
    EXPECT_EQ(sensor.reg(0x2B), 0x0011);
    EXPECT_EQ(sensor.reg(0x2C), 0x0012);
    EXPECT_EQ(sensor.reg(0x2D), 0x0013);
    EXPECT_EQ(sensor.reg(0x2E), 0x0014);
    EXPECT_EQ(resyncs(), 2u);
    FrameInfo info{};
    ASSERT_EQ(rig.chip.GetFrameInfo(&info), 0);
    // Two resynchronisations, yet one call to GetRawFrame counts as one bad frame.
    EXPECT_EQ(info.badFrames, 1);
}

// No stall is set up here; on this chip the frame of 2284544 bytes times out as the rig stands.
// The time has a lower bound only: 1500 ms for the wait and at least 200 ms more for the recovery.
TEST_F(FrameTest, TimedOutFrameOnOtherChipsIsLostAfterTwoResyncs) {
    ChipRig& rig = open(0x2B01, 0xC012);
    ASSERT_EQ(rig.initialize(), 0);
    std::vector<std::uint8_t> frame(2284544);
    const std::uint64_t start = platform::clock::nowMs();

    EXPECT_EQ(rig.chip.GetRawFrame(frame.data(), static_cast<unsigned>(frame.size())), -13);

    EXPECT_EQ(rig.video->frames().pendingCount(), 0u);
    EXPECT_EQ(resyncs(), 2u);
    EXPECT_GE(platform::clock::nowMs() - start, 1500u + 200u);
    FrameInfo info{};
    ASSERT_EQ(rig.chip.GetFrameInfo(&info), 0);
    EXPECT_EQ(info.badFrames, 1);
}

// Read 0 ends ten bytes short and read 2 would never end. The short piece is enough to lose the
// frame, and the call must then cancel read 2 instead of leaving it pending on the local buffer.
TEST_F(FrameTest, PieceEndingInFailureCancelsTheRestAndLosesTheFrame) {
    ChipRig& rig = open(0x1621, 0xC006);
    ASSERT_EQ(rig.initialize(), 0);
    rig.video->frames().setReadBehaviour(2, SimLegacyRead::never());
    rig.video->frames().setReadBehaviour(0, SimLegacyRead::shortBy(10));
    std::vector<std::uint8_t> frame(3145728);
    EXPECT_EQ(rig.chip.GetRawFrame(frame.data(), 3145728), -13);
    EXPECT_EQ(rig.video->frames().pendingCount(), 0u);
}

struct BadFrameCase {
    const char* name;
    bool nullBuffer;
    unsigned bytes;
};

class BadFrameTest : public FrameTest, public ::testing::WithParamInterface<BadFrameCase> {};

// Bad arguments give -2 before the hardware is touched: no read is posted and no command reaches
// the firmware. The firmware log is empty to begin with because rig.initialize() cleared it.
TEST_P(BadFrameTest, RefusedBeforeAnyRead) {
    const BadFrameCase& c = GetParam();
    ChipRig& rig = open(0x1621, 0xC006);
    ASSERT_EQ(rig.initialize(), 0);
    std::vector<std::uint8_t> frame(16);
    EXPECT_EQ(rig.chip.GetRawFrame(c.nullBuffer ? nullptr : frame.data(), c.bytes), -2);
    EXPECT_EQ(rig.video->frames().readCount(), 0u);
    EXPECT_TRUE(rig.sim->firmware().commands().empty());
}

INSTANTIATE_TEST_SUITE_P(Frames, BadFrameTest,
                         ::testing::Values(BadFrameCase{"NullBuffer", true, 1000},
                                           BadFrameCase{"NoBytes", false, 0},
                                           // 31 pieces; never read, so the buffer may be small.
                                           BadFrameCase{"ThirtyOnePieces", false, 11904000}),
                         [](const ::testing::TestParamInfo<BadFrameCase>& info) {
                             return info.param.name;
                         });

// What the one read of the frame does, and what GetRawFrame must make of it: its result, the time
// it takes and the resynchronisations it sends.
struct SyncCase {
    const char* name;
    SimLegacyRead read;
    int result;
    std::uint64_t elapsedMs;
    std::size_t resyncs;
};

class SyncFrameTest : public FrameTest, public ::testing::WithParamInterface<SyncCase> {};

// Product 0xC001 is not triggered, so the frame is asked for in a single read of 3145728 bytes,
// also when that read fails. The behaviour is set after Initialize and applies to read 0, the
// first frame's.
TEST_P(SyncFrameTest, OneBlockingReadAFrame) {
    const SyncCase& c = GetParam();
    ChipRig& rig = open(0x1621, 0xC001);
    ASSERT_EQ(rig.initialize(), 0);
    rig.video->frames().setReadBehaviour(0, c.read);
    std::vector<std::uint8_t> frame(3145728);
    const std::uint64_t start = platform::clock::nowMs();
    EXPECT_EQ(rig.chip.GetRawFrame(frame.data(), 3145728), c.result);
    EXPECT_EQ(platform::clock::nowMs() - start, c.elapsedMs);
    EXPECT_EQ(resyncs(), c.resyncs);
    EXPECT_EQ(rig.video->frames().readSizes(), std::vector<DWORD>{3145728});
}

// A frame one byte short is handled like ERROR_GEN_FAILURE, with 200 ms spent; another error costs
// 40 ms. A read that never ends is given 9 * 1500 = 13500 ms and then the same 40. Each failure
// resynchronises once and returns -13.
INSTANTIATE_TEST_SUITE_P(
    Frames, SyncFrameTest,
    ::testing::Values(
        SyncCase{"Whole", SimLegacyRead::complete(), 0, 0, 0},
        SyncCase{"Short", SimLegacyRead::shortBy(1), -13, 200, 1},
        SyncCase{"GeneralFailure", SimLegacyRead::fail(ERROR_GEN_FAILURE), -13, 200, 1},
        SyncCase{"OtherFailure", SimLegacyRead::fail(ERROR_INVALID_FUNCTION), -13, 40, 1},
        // Nine pieces' worth of the triggered frame's 1,500 ms, then as another failure.
        SyncCase{"NeverEnds", SimLegacyRead::never(), -13, 13500 + 40, 1}),
    [](const ::testing::TestParamInfo<SyncCase>& info) { return info.param.name; });

// The stall belongs to read 0, so the second frame's read completes. It must succeed without a new
// Initialize and with mode 1 still set, while the lost frame counts once in badFrames.
TEST_F(FrameTest, ASyncFrameThatNeverEndsIsCancelledAndTheChipStaysUsable) {
    ChipRig& rig = open(0x1621, 0xC001);
    ASSERT_EQ(rig.initialize(), 0);
    rig.video->frames().setReadBehaviour(0, SimLegacyRead::never());
    std::vector<std::uint8_t> frame(3145728);
    EXPECT_EQ(rig.chip.GetRawFrame(frame.data(), 3145728), -13);
    EXPECT_EQ(rig.video->frames().pendingCount(), 0u);
    EXPECT_EQ(of(rig.video->frames().log(), Kind::Cancelled).size(), 1u);
    FrameInfo info{};
    ASSERT_EQ(rig.chip.GetFrameInfo(&info), 0);
    EXPECT_EQ(info.badFrames, 1);
    EXPECT_EQ(rig.chip.GetRawFrame(frame.data(), 3145728), 0);
    EXPECT_EQ(rig.chip.GetVideoMode(), 1);
}

// Register 0x07 holds 2 with the output on and 0 with it off. While the default is on, a frame
// leaves the output running. SetDataBusDefault(false) turns it off at once, and from then on each
// frame writes 2 before its read and 0 after it.
TEST_F(FrameTest, OutputGoesOffAfterASyncFrameOnlyWithoutTheDefault) {
    ChipRig& rig = open(0x1621, 0xC001);
    ASSERT_EQ(rig.initialize(), 0);
    std::vector<std::uint8_t> frame(3145728);
    sim::camreader::SimMt9t001& sensor = *rig.video->mt9t001();

    // The first frame switches the output on once; later ones leave it.
    ASSERT_EQ(rig.chip.GetRawFrame(frame.data(), 3145728), 0);
    EXPECT_EQ(rig.writes(), (std::vector<Bytes>{{0xE4, 0x07, 0x00, 0x02}}));
    rig.clearLogs();
    ASSERT_EQ(rig.chip.GetRawFrame(frame.data(), 3145728), 0);
    EXPECT_TRUE(rig.writes().empty());
    EXPECT_EQ(sensor.effective(0x07), 2);

    rig.chip.SetDataBusDefault(false);
    EXPECT_EQ(sensor.effective(0x07), 0);
    rig.clearLogs();
    ASSERT_EQ(rig.chip.GetRawFrame(frame.data(), 3145728), 0);
    const std::vector<Bytes> expected{{0xE4, 0x07, 0x00, 0x02}, {0xE4, 0x07, 0x00, 0x00}};
    EXPECT_EQ(rig.writes(), expected);
    EXPECT_EQ(sensor.effective(0x07), 0);
}

// The data bus default is still on, so a request to switch off does not stop the output. Unforced,
// it finds nothing to change and writes nothing; forced, it writes the register again, with 2 and
// not 0.
TEST_F(FrameTest, EnableDataBusWritesOnlyChangesUnlessForced) {
    ChipRig& rig = open(0x1621, 0xC001);
    ASSERT_EQ(rig.initialize(), 0);
    ASSERT_EQ(rig.chip.EnableDataBus(true, 0), 0);
    rig.clearLogs();
    EXPECT_EQ(rig.chip.EnableDataBus(false, 0), 0);
    EXPECT_TRUE(rig.writes().empty());
    EXPECT_EQ(rig.chip.EnableDataBus(false, 1), 0);
    EXPECT_EQ(rig.writes(), (std::vector<Bytes>{{0xE4, 0x07, 0x00, 0x02}}));
}

// Opening the transport makes traffic of its own, so the logs are cleared before Initialize is
// called. With onlyEnumerate set it must succeed without a firmware command or an ioctl.
TEST_F(FrameTest, InitializeOnlyEnumeratingSendsNothing) {
    ChipRig& rig = open(0x1621, 0xC006);
    rig.clearLogs();
    VideoChipInitParams params{};
    params.onlyEnumerate = 1;
    EXPECT_EQ(rig.chip.Initialize(&rig.hub, &params), 0);
    EXPECT_TRUE(rig.sim->firmware().commands().empty());
    EXPECT_TRUE(rig.sim->driver().ioctlLog().empty());
}

// Calls the chip directly, because rig.initialize() would clear the logs under test. The reset
// comes first, as register 0x0D set to 1 and back to 0, then the output register, then the writes
// of the first mode; hence at least three writes, checked before they are indexed.
TEST_F(FrameTest, InitializeIdentifiesResetsAndAppliesTheFirstMode) {
    ChipRig& rig = open(0x1621, 0xC006);
    rig.clearLogs();
    VideoChipInitParams params{};
    ASSERT_EQ(rig.chip.Initialize(&rig.hub, &params), 0);
    EXPECT_TRUE(rig.chip.IsContinuousOutput());
    const std::vector<Bytes> writes = rig.writes();
    ASSERT_GE(writes.size(), 3u);
    EXPECT_EQ(writes[0], (Bytes{0xE4, 0x0D, 0x00, 0x01}));
    EXPECT_EQ(writes[1], (Bytes{0xE4, 0x0D, 0x00, 0x00}));
    // After its reset the sensor streams outside the triggered configuration.
    EXPECT_EQ(writes[2], (Bytes{0xE4, 0x07, 0x00, 0x00}));
    EXPECT_EQ(rig.sim->driver().pipeResets(), std::vector<std::uint32_t>{2});
    EXPECT_EQ(rig.chip.GetVideoMode(), 1);
    EXPECT_EQ(resyncs(), 1u);
    EXPECT_TRUE(contains(logLines(), "CCamMT9T001::SensorReset: END, nRes = 0"));
}

TEST_F(FrameTest, ChipIdComesFromTheSensorWhenTheBridgeDoesNotKnowIt) {
    ChipRig& rig = open(0x9657, 0xC001, true);
    ASSERT_EQ(rig.initialize(), 0);
    int id = 0;
    ASSERT_EQ(rig.chip.GetVersion(&id, nullptr), 0);
    EXPECT_EQ(id, 0x9657);
    // This chip starts in mode 2, where 0x1621 starts in mode 1.
    EXPECT_EQ(rig.chip.GetVideoMode(), 2);
    // rig.initialize() has cleared the log, so the one probe found here was sent by GetVersion,
    // which asks the sensor again.
    const auto probes = rig.sim->firmware().commandsWith(0xD3);
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0], (Bytes{0xD3, 0x90, 0x01, 0x00}));
}

// present says whether the registry value exists at all; value counts only when it does. result is
// what Initialize returns and frequency the divider in force afterwards.
struct DividerCase {
    const char* name;
    std::uint16_t chip;
    bool present;
    DWORD value;
    int result;
    int frequency;
};

class DividerTest : public FrameTest, public ::testing::WithParamInterface<DividerCase> {};

// The value has to be in the registry before Initialize, which reads it. For an unknown chip the
// outcome of that read becomes the result: 2 without a value, 0 with 3, 13 with 0xFFFFFFFF. A
// known chip returns 0 even with 0xFFFFFFFF, and the divider stays 0.
TEST_P(DividerTest, RegistryDividerAndTheResultOfAnUnknownChip) {
    const DividerCase& c = GetParam();
    if (c.present)
        platform::registry::setDword(HKEY_LOCAL_MACHINE, kServiceKey, L"FrequencyDivider", c.value);
    ChipRig& rig = open(c.chip, 0xC001);
    EXPECT_EQ(rig.initialize(), c.result);
    EXPECT_EQ(rig.chip.GetVideoFrequency(), c.frequency);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, DividerTest,
    ::testing::Values(DividerCase{"UnknownChipWithoutValue", 0x1234, false, 0, 2, 0},
                      DividerCase{"UnknownChipWithValue", 0x1234, true, 3, 0, 3},
                      DividerCase{"UnknownChipWithAllOnes", 0x1234, true, 0xFFFFFFFF, 13, 0},
                      DividerCase{"KnownChipWithAllOnes", 0x1621, true, 0xFFFFFFFF, 0, 0},
                      DividerCase{"KnownChipWithByte", 0x1621, true, 255, 0, 255}),
    [](const ::testing::TestParamInfo<DividerCase>& info) { return info.param.name; });

// The divider's range is 0 to 255. One step outside at either end is refused, whatever the second
// argument, with the old divider kept and nothing sent.
TEST_F(FrameTest, FrequencyOutsideAByteIsRefused) {
    ChipRig& rig = open(0x1621, 0xC001);
    ASSERT_EQ(rig.initialize(), 0);
    EXPECT_EQ(rig.chip.SetVideoFrequency(-1, false), -2);
    EXPECT_EQ(rig.chip.SetVideoFrequency(256, true), -2);
    EXPECT_EQ(rig.chip.GetVideoFrequency(), 0);
    EXPECT_TRUE(rig.sim->firmware().commands().empty());
}

struct PictureCase {
    int mode;
    int bytes;
    int width;
    int height;
};

// Most sizes are width times height, such as 2048 * 1536 = 3145728. Modes 9 and 10 are larger:
// 3488 * 2616 is 9124608 against 9131008 bytes, and 1744 * 1308 is 2281152 against 2284544. Size a
// buffer from bytes, not from the dimensions.
TEST(VideoMode2PictureSizeTest, SizesOfTheModesWithPictures) {
    const PictureCase cases[] = {
        {1, 3145728, 2048, 1536},  {2, 1310720, 1280, 1024}, {3, 786432, 1024, 768},
        {6, 307200, 640, 480},     {7, 5038848, 2592, 1944}, {9, 9131008, 3488, 2616},
        {10, 2284544, 1744, 1308}, {13, 768000, 1536, 500},  {15, 196608, 512, 384}};
    for (const PictureCase& c : cases) {
        int bytes = 0, width = 0, height = 0;
        EXPECT_EQ(ri::VideoMode2PictureSize(c.mode, &bytes, &width, &height), 0) << c.mode;
        EXPECT_EQ(bytes, c.bytes);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
    }
}

// A refused mode leaves the caller's variable as it was, here 7, and the message gives the mode in
// hexadecimal, 11 as 0xB.
TEST_F(FrameTest, PictureSizeOfAModeWithoutOneIsRefusedWithItsMessage) {
    int bytes = 7;
    EXPECT_EQ(ri::VideoMode2PictureSize(11, &bytes, nullptr, nullptr), -2);
    EXPECT_EQ(bytes, 7);
    EXPECT_TRUE(contains(logLines(),
                         "CReaderDevice::VideoMode2PictureSize: ERROR - incorrect video mode 0xB"));
}

// Each register gets its own number as high byte and 1 as low byte, so 0x40 holds 0x4001 and a
// misplaced byte would show. The 64 bytes take two requests: 62 bytes for registers 0x40 to 0x5E,
// then 2 for 0x5F.
TEST_F(FrameTest, RegistersOfTheMt9t001AreReadTwoBytesARegister) {
    ChipRig& rig = open(0x1621, 0xC001);
    ASSERT_EQ(rig.initialize(), 0);
    for (std::uint16_t r = 0x40; r < 0x60; ++r)
        rig.video->mt9t001()->setReg(r, static_cast<std::uint16_t>(0x0100 * r + 1));
    std::vector<std::uint8_t> out(64, 0xEE);
    unsigned n = 64;
    ASSERT_EQ(rig.chip.GetRegisters(out.data(), &n, 0x40), 0);
    const auto asks = rig.sim->firmware().commandsWith(0xE3);
    const std::vector<Bytes> expected{{0xE3, 0x40, 62}, {0xE3, 0x5F, 2}};
    EXPECT_EQ(asks, expected);
    for (unsigned i = 0; i < 32; ++i) {
        EXPECT_EQ(out[2 * i], 0x40 + i) << i;
        EXPECT_EQ(out[2 * i + 1], 1) << i;
    }
}

// Addresses are 16 bits here, sent high byte first, and each request fetches the two bytes of one
// register. Values come back high byte first too, so 0x1234 and 0x5678 fill the buffer as 12 34 56
// 78. ReadReg must split the second in the same way.
TEST_F(FrameTest, RegistersOfTheWideChipAreReadOneAddressARequest) {
    ChipRig& rig = open(0x2B01, 0xC001);
    ASSERT_EQ(rig.initialize(), 0);
    rig.video->wide()->setReg(0x0010, 0x1234);
    rig.video->wide()->setReg(0x0011, 0x5678);
    std::uint8_t out[4] = {};
    unsigned n = 4;
    ASSERT_EQ(rig.chip.GetRegisters(out, &n, 0x10), 0);
    const std::vector<Bytes> expected{{0xE3, 0x00, 0x10, 2}, {0xE3, 0x00, 0x11, 2}};
    EXPECT_EQ(rig.sim->firmware().commandsWith(0xE3), expected);
    EXPECT_EQ(out[0], 0x12);
    EXPECT_EQ(out[3], 0x78);
    std::uint8_t high = 0, low = 0;
    ASSERT_EQ(rig.chip.ReadReg(0x0011, &high, &low), 0);
    EXPECT_EQ(high, 0x56);
    EXPECT_EQ(low, 0x78);
}

// The firmware's status 4 is passed on as the result. The buffer starts with non-zero bytes, so
// the OR is 0 only if the failed call cleared all four.
TEST_F(FrameTest, FailedRegisterReadLeavesZeros) {
    ChipRig& rig = open(0x3610, 0xC001);
    ASSERT_EQ(rig.initialize(), 0);
    rig.sim->firmware().failStatus(0xE3, 4);
    std::uint8_t out[4] = {1, 2, 3, 4};
    unsigned n = 4;
    EXPECT_EQ(rig.chip.GetRegisters(out, &n, 0), 4);
    EXPECT_EQ(out[0] | out[1] | out[2] | out[3], 0);
    EXPECT_EQ(rig.chip.GetRegisters(nullptr, &n, 0), -2);
    EXPECT_EQ(rig.chip.GetRegisters(out, nullptr, 0), -2);
}

// pieces are the lengths of the write commands expected, without the command code; an empty list
// means nothing may be sent.
struct EntryCase {
    const char* name;
    std::uint16_t chip;
    unsigned bytes;
    int result;
    std::vector<std::size_t> pieces;
};

class SetRegistersTest : public FrameTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(SetRegistersTest, CutsAtWholeEntriesOfTheChip) {
    const EntryCase& c = GetParam();
    ChipRig& rig = open(c.chip, 0xC001);
    ASSERT_EQ(rig.initialize(), 0);
    // The extra byte keeps the vector non-empty, so the case of 0 bytes still passes a real
    // pointer.
    std::vector<std::uint8_t> list(c.bytes + 1, 0x20);
    EXPECT_EQ(rig.chip.SetRegisters(list.data(), c.bytes), c.result);
    std::vector<std::size_t> pieces;
    for (const Bytes& w : rig.writes())
        pieces.push_back(w.size() - 1);
    EXPECT_EQ(pieces, c.pieces);
}

// An entry takes 3, 4 or 2 bytes by chip, and a command carries the most whole entries that fit in
// 63 bytes: 21 * 3 = 63, 15 * 4 = 60, 31 * 2 = 62. An empty list still sends one command. A length
// that is no multiple of the entry, such as 64 = 21 * 3 + 1, is refused before any piece is
// written.
INSTANTIATE_TEST_SUITE_P(Registers, SetRegistersTest,
                         ::testing::Values(EntryCase{"Mt9t001", 0x1621, 3 * 30, 0, {63, 27}},
                                           EntryCase{"Wide", 0x2B01, 4 * 20, 0, {60, 20}},
                                           EntryCase{"EightBit", 0x3610, 2 * 40, 0, {62, 18}},
                                           EntryCase{"Empty", 0x3610, 0, 0, {0}},
                                           EntryCase{"Mt9t001Partial", 0x1621, 64, -2, {}},
                                           EntryCase{"WidePartial", 0x2B01, 6, -2, {}},
                                           EntryCase{"EightBitPartial", 0x3610, 3, -2, {}}),
                         [](const ::testing::TestParamInfo<EntryCase>& info) {
                             return info.param.name;
                         });

// Null outputs are refused with -2, while CalibrateV and this ExecuteCommand request answer -1.
// The preferred mode is 15 for both inputs tried. ready starts out non-null, so the last check
// proves that SetFrameWaitAbort wrote null to it.
TEST_F(FrameTest, SlotsWithoutBodiesAndNullOutputs) {
    ChipRig& rig = open(0x1621, 0xC001);
    ASSERT_EQ(rig.initialize(), 0);
    int mode = 99;
    EXPECT_EQ(rig.chip.GetPreferredVideoMode(0, &mode), 0);
    EXPECT_EQ(mode, 15);
    EXPECT_EQ(rig.chip.GetPreferredVideoMode(3, &mode), 0);
    EXPECT_EQ(mode, 15);
    EXPECT_EQ(rig.chip.GetPreferredVideoMode(1, nullptr), -2);
    EXPECT_EQ(rig.chip.GetFrameInfo(nullptr), -2);
    EXPECT_EQ(rig.chip.GetVersion(nullptr, nullptr), -2);
    EXPECT_EQ(rig.chip.GetCameraCount(nullptr), -2);
    std::uint8_t count = 0;
    EXPECT_EQ(rig.chip.GetCameraCount(&count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(rig.chip.CalibrateV(0, 0, 0), -1);
    EXPECT_EQ(rig.chip.ExecuteCommand(VEC_GET_JPEG_MODE, &mode), -1);
    std::condition_variable_any cv;
    std::condition_variable_any* ready = &cv;
    rig.chip.SetFrameWaitAbort(nullptr, &ready);
    EXPECT_EQ(ready, nullptr);
}

// Chip 0x3610 answers -2 where 0x1621 gives a preferred mode and 0x2B01 lets ReadReg through, so
// callers must be ready for a refusal by chip.
TEST_F(FrameTest, OtherChipsHaveNoPreferredModeNorSingleRegisterAccess) {
    ChipRig& rig = open(0x3610, 0xC001);
    ASSERT_EQ(rig.initialize(), 0);
    int mode = 0;
    EXPECT_EQ(rig.chip.GetPreferredVideoMode(0, &mode), -2);
    std::uint8_t high = 0, low = 0;
    EXPECT_EQ(rig.chip.ReadReg(1, &high, &low), -2);
    EXPECT_EQ(rig.chip.WriteReg(1, 0, 0), -2);
}

// Without a hub the chip has nothing to talk to, so the calls return -2. Initialize refuses a null
// hub, and also a RigReader whose parts are all still null.
TEST(UnboundVideoChipTest, OperationsBeforeInitializeAreRefused) {
    ri::CVideoChip chip;
    std::uint8_t buffer[4];
    EXPECT_EQ(chip.SetVideoMode(1), -2);
    EXPECT_EQ(chip.GetRawFrame(buffer, 4), -2);
    EXPECT_EQ(chip.SetRegisters(buffer, 2), -2);
    EXPECT_EQ(chip.Initialize(nullptr, nullptr), -2);
    RigReader empty;
    EXPECT_EQ(chip.Initialize(&empty, nullptr), -2);
}

}  // namespace
}  // namespace ritest
