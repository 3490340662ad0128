// The OV5640 driver against the simulated sensor pair over the real transport: the sensor reset
// and its start-up sequence, the focus program and lens, video modes and their timing, flip,
// JPEG and colour matrix, the lens-shading patch, stored settings and exposure, the direct and
// the streamed frame paths.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "Ov5640Fixture.h"
#include "RaceCalls.h"
#include "devices/GaveUpLines.h"

namespace citest {
namespace {

using namespace sim::camreader;
using namespace ov5640test;

// ---- Sensor reset ----

struct ResetCase {
    const char* name;
    int deviceType;
    Bytes focus;
    int lens1;  // the start position of each camera
    int lens2;
};
class SensorResetTest : public Ov5640Driver, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(SensorResetTest, EachCameraGetsItsStartUpProgramLensAndModeSeven) {
    const ResetCase& c = GetParam();
    StartOptions options;
    options.deviceType = c.deviceType;
    options.focus = c.focus;
    start(options);
    const int cameras = c.deviceType == 30 ? 2 : 1;
    const Writes closing = {{0x5025, 0x00}, {0x5842, 0x01}, {0x5043, 0x2B}, {0x5844, 0x01},
                            {0x5045, 0xAA}, {0x3A0F, 0x30}, {0x3A10, 0x28}, {0x3A1B, 0x30},
                            {0x3A1E, 0x26}, {0x3A11, 0x60}, {0x3A1F, 0x14}, {0x3008, 0x02},
                            {0x503D, 0x00}, {0x3031, 0x00}, {0x4033, 0xD9}};
    const Writes matrix = {{0x5381, 0x1E}, {0x5382, 0x5B}, {0x5383, 0x08},
                           {0x5384, 0x0A}, {0x5385, 0x7E}, {0x5386, 0x88},
                           {0x5387, 0x7C}, {0x5388, 0x6C}, {0x5389, 0x10}};
    for (int cam = 1; cam <= cameras; ++cam) {
        SCOPED_TRACE(cam);
        const Writes start = startUpWrites(cam);
        ASSERT_EQ(start.size(), 252u + 9u);
        EXPECT_EQ(Writes(start.begin(), start.begin() + 4),
                  (Writes{{0x3103, 0x11}, {0x3008, 0x82}, {0x3008, 0x42}, {0x3103, 0x03}}));
        EXPECT_EQ(Writes(start.end() - 15, start.end()), closing);
        const auto at = std::search(start.begin(), start.end(), matrix.begin(), matrix.end());
        EXPECT_NE(at, start.end());
        const auto lens = std::count_if(start.begin(), start.end(), [](const auto& w) {
            return w.reg >= 0x5800 && w.reg <= 0x583D;
        });
        EXPECT_EQ(lens, 62);

        EXPECT_TRUE(camera(cam).focusProgramIntact());
        std::vector<std::pair<int, std::size_t>> blocks;
        for (const auto& t : reader_->bus().log()) {
            if (t.id == (cam == 1 ? kCam1 : kCam2) && t.operation == SimI2COperation::WriteReg &&
                t.reg >= 0x8000)
                blocks.emplace_back(t.reg, t.bytes.size());
        }
        ASSERT_EQ(blocks.size(), 16u);
        for (std::size_t i = 0; i < 15; ++i)
            EXPECT_EQ(blocks[i],
                      std::make_pair(0x8000 + 0x100 * static_cast<int>(i), std::size_t{256}));
        EXPECT_EQ(blocks[15], std::make_pair(0x8F00, std::size_t{35}));

        EXPECT_EQ(camera(cam).lensPosition(), cam == 1 ? c.lens1 : c.lens2);
        EXPECT_EQ(camera(cam).reg(0x3808), 0x0A);  // 2592 wide: mode 7
        EXPECT_EQ(camera(cam).reg(0x3809), 0x20);
        EXPECT_EQ(camera(cam).reg(0x3503), 0x03);
        EXPECT_EQ(camera(cam).reg(0x3406), 0x01);
        EXPECT_EQ(camera(cam).reg(0x350A), 0x00);
        EXPECT_EQ(camera(cam).reg(0x350B), 0x08);
        EXPECT_EQ(camera(cam).reg(0x4002), 0xC5);
        EXPECT_TRUE(camera(cam).running());
    }
    EXPECT_EQ(chip_->GetVideoMode(), 7);
}

const ResetCase kResetCases[] = {
    {"PlainReaderStartsAt150", 1, {}, 150, 0},
    {"Type21StartsAt75", 21, {}, 75, 0},
    {"Type32StartsAt100", 32, {}, 100, 0},
    {"StoredGroupOnePositionWins", 32, focusRecord({{2, 1, 0x30}, {1, 1, 0x44}}), 0x44, 0},
    {"TwoCamerasEachStartAtTheirOwn", 30, focusRecord({{1, 2, 0x55}}), 150, 0x55},
};
INSTANTIATE_TEST_SUITE_P(Cases, SensorResetTest, ::testing::ValuesIn(kResetCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ov5640Driver, ResetReportsSuccessButLogsWhatTheWritesDid) {
    StartOptions options;
    options.nackDuringStart = true;
    start(options);
    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, "CCamOV5640_2::SensorReset: END, nRes = "));
    EXPECT_FALSE(contains(lines, "CCamOV5640_2::SensorReset: END, nRes = 0"));
}

// ---- Video modes ----

TEST_F(Ov5640Driver, SameModeAgainWritesNothing) {
    start();
    quiet();
    EXPECT_EQ(chip_->SetVideoMode(7), 0);
    EXPECT_TRUE(camera(1).writes().empty());
    EXPECT_TRUE(reader_->bridge().log().empty());
    EXPECT_TRUE(contains(logLines(), "CCamOV5640_2::SetVideoMode: skip, already set"));
}

TEST_F(Ov5640Driver, UnknownModeIsRefusedBeforeAnything) {
    start();
    quiet();
    EXPECT_EQ(chip_->SetVideoMode(5), -2);
    EXPECT_TRUE(camera(1).writes().empty());
    EXPECT_TRUE(reader_->bridge().log().empty());
    EXPECT_EQ(chip_->GetVideoMode(), 7);
}

TEST_F(Ov5640Driver, LeavingARawModeRepeatsClockConfigurationAndWakeUp) {
    start();
    ASSERT_EQ(chip_->SetVideoMode(26), 0);
    EXPECT_EQ(chip_->busWidthFlag(), 1);
    EXPECT_EQ(chip_->frameBufferBytes(), 4147200u);
    quiet();
    const std::uint64_t before = platform::clock::nowMs();
    ASSERT_EQ(chip_->SetVideoMode(29), 0);
    // The interface load (200 ms) and the pause after the wake-up (200 ms).
    EXPECT_EQ(platform::clock::nowMs() - before, 400u);
    const Writes all = camera(1).writes();
    const auto powerDown = std::find(all.begin(), all.end(), SimRegisterWrite{0x3008, 0x40});
    const auto clock = std::find(all.begin(), all.end(), SimRegisterWrite{0x3036, 0x54});
    const auto wakeUp = std::find(all.begin(), all.end(), SimRegisterWrite{0x4740, 0x21});
    ASSERT_NE(powerDown, all.end());
    EXPECT_LT(powerDown, clock);
    EXPECT_LT(clock, wakeUp);
    EXPECT_NE(wakeUp, all.end());
    const auto configs = requests(kMipiLink);
    const auto config =
        std::find_if(configs.begin(), configs.end(), [](const auto& e) { return e.wValue == 1; });
    ASSERT_NE(config, configs.end());
    EXPECT_EQ(describe(*config), "BA out 0 [00 02 01 00 40 00 00 00 00 00 02 0A 20 00 64]");
    EXPECT_EQ(chip_->busWidthFlag(), 0);
    EXPECT_EQ(chip_->frameBufferBytes(), 1254528u);
}

TEST_F(Ov5640Driver, BetweenJpegCapableModesNoClockConfigurationOrWakeUp) {
    start();
    ASSERT_EQ(chip_->SetVideoMode(29), 0);
    quiet();
    const std::uint64_t before = platform::clock::nowMs();
    ASSERT_EQ(chip_->SetVideoMode(6), 0);
    EXPECT_EQ(platform::clock::nowMs() - before, 0u);
    EXPECT_TRUE(writesTo(1, {0x3036, 0x4740}).empty());
    for (const auto& w : camera(1).writes())
        EXPECT_FALSE(w == (SimRegisterWrite{0x3008, 0x40}));
    for (const auto& e : requests(kMipiLink))
        EXPECT_NE(e.wValue, 1);
    EXPECT_EQ(lastWrite(1, 0x3808), 0x02);  // 640 wide
    EXPECT_EQ(lastWrite(1, 0x3809), 0x80);
    EXPECT_EQ(chip_->GetVideoMode(), 6);
}

TEST_F(Ov5640Driver, RawModeLoadsTheWideInterfaceAndItsConfiguration) {
    start();
    quiet();
    ASSERT_EQ(chip_->SetVideoMode(27), 0);
    const auto loads = requests(0xBC);
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].wValue, 1);
    EXPECT_EQ(loads[0].wIndex, 1);
    const auto configs = requests(kMipiLink);
    const auto config =
        std::find_if(configs.begin(), configs.end(), [](const auto& e) { return e.wValue == 1; });
    ASSERT_NE(config, configs.end());
    EXPECT_EQ(describe(*config), "BA out 0 [26 02 01 00 40 00 00 00 00 00 02 0A 20 00 01]");
    EXPECT_EQ(chip_->frameBufferBytes(), 10077696u);
}

// The bridge refuses one interface load: the width is not remembered, so the next request for
// any width sends its load, and the one after it for the same width does not.
struct GpifLoadCase {
    const char* name;
    int refused;  // the width whose load the bridge refuses
    int next;     // the width asked for after it
};
class GpifLoadTest : public Ov5640Driver, public ::testing::WithParamInterface<GpifLoadCase> {};

TEST_P(GpifLoadTest, AFailedLoadIsSentAgain) {
    const GpifLoadCase& c = GetParam();
    start();  // the start-up loaded width 0
    quiet();
    reader_->bridge().failRequest(0xBC, ERROR_GEN_FAILURE, 1);
    EXPECT_NE(chip_->cxGPIFLoad(c.refused), 0);
    EXPECT_EQ(chip_->cxGPIFLoad(c.next), 0);
    EXPECT_EQ(chip_->cxGPIFLoad(c.next), 0);
    const auto loads = requests(0xBC);
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[0].wValue, c.refused);
    EXPECT_EQ(loads[1].wValue, c.next);
    EXPECT_TRUE(contains(logLines(), "CCamOV5640_2::cxGPIFLoad: nBusWidth is the same"));
}

INSTANTIATE_TEST_SUITE_P(Widths, GpifLoadTest,
                         ::testing::Values(GpifLoadCase{"SameWidthAgain", 1, 1},
                                           GpifLoadCase{"BackToTheLoadedWidth", 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Raw frames read directly: a transfer is a frame only when every byte of it arrived, however
// the wait ended; anything less is a bad frame, and the request ends with -13 once the recovery
// gives up.
struct RawTransferCase {
    const char* name;
    SimReadBehaviour read;
    int result;
    bool badFrames;
};
class RawTransferTest : public Ov5640Driver,
                        public ::testing::WithParamInterface<RawTransferCase> {};

TEST_P(RawTransferTest, OnlyAWholeTransferIsAFrame) {
    const RawTransferCase& c = GetParam();
    start();
    ASSERT_EQ(chip_->SetVideoMode(6), 0);
    SimFrameSource& frames = reader_->sim().frames();
    frames.clear();
    frames.pushFrame(Bytes(640 * 480, 0x5A));
    frames.setRepeat(true);
    frames.setDefaultBehaviour(c.read);
    Bytes buffer(640 * 480, 0xAB);
    EXPECT_EQ(chip_->GetRawFrame(buffer.data(), static_cast<unsigned>(buffer.size())), c.result);
    FrameInfo info{};
    ASSERT_EQ(chip_->GetFrameInfo(&info), 0);
    EXPECT_EQ(info.badFrames > 0, c.badFrames);
    if (c.result == 0) {
        EXPECT_EQ(buffer, Bytes(640 * 480, 0x5A));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Reads, RawTransferTest,
    ::testing::Values(RawTransferCase{"Full", SimReadBehaviour::complete(), 0, false},
                      RawTransferCase{"Short", SimReadBehaviour::shortRead(100), -13, true},
                      RawTransferCase{"Empty", SimReadBehaviour::shortRead(0), -13, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A light change stamped ahead of the clock counts as settled: the direct read does not wait
// for the clock to come round to it.
TEST_F(Ov5640Driver, ALightStampedAheadOfTheClockIsNotWaitedFor) {
    start();
    ASSERT_EQ(chip_->SetVideoMode(6), 0);
    TimeStamp light{};
    light.SetNow();
    light.time += std::int64_t{3600} * 1000 * 1000000;
    ASSERT_EQ(chip_->ExecuteCommand(VEC_SET_LAST_LIGHT_TIME, &light), 0);
    SimFrameSource& frames = reader_->sim().frames();
    frames.clear();
    frames.pushFrame(Bytes(640 * 480, 0x5A));
    logLines();
    Bytes buffer(640 * 480, 0xAB);
    EXPECT_EQ(chip_->GetRawFrame(buffer.data(), static_cast<unsigned>(buffer.size())), 0);
    EXPECT_FALSE(contains(logLines(), "GetRawFrameInternal: wait Time start"));
}

struct DividerCase {
    const char* name;
    int mode;
    int divider;
    bool jpeg;
    int hts;  // the high byte written to 0x380C
};
class DividerRuleTest : public Ov5640Driver, public ::testing::WithParamInterface<DividerCase> {};

TEST_P(DividerRuleTest, LineLengthFollowsTheDivider) {
    const DividerCase& c = GetParam();
    start();
    ASSERT_EQ(chip_->SetVideoMode(c.mode), 0);
    raiseDividerTo(c.divider);
    if (c.jpeg) {
        ASSERT_EQ(setJpeg(1), 0);
    }
    EXPECT_EQ(chip_->GetVideoMode(), c.mode);
    EXPECT_EQ(lastWrite(1, 0x380C), c.hts);
}

const DividerCase kDividerCases[] = {
    {"Mode7Divider1", 7, 1, false, 0x0E},
    {"Mode7Divider2", 7, 2, false, 0x0B},
    {"Mode7Divider3", 7, 3, false, 0x0E},
    {"Mode29Divider1RawIsLong", 29, 1, false, 0x0E},
    {"Mode29Divider1JpegKeepsItsLine", 29, 1, true, 0x07},
};
INSTANTIATE_TEST_SUITE_P(Cases, DividerRuleTest, ::testing::ValuesIn(kDividerCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ov5640Driver, ModeChangeReportsSuccessButLogsWhatTheWritesDid) {
    start();
    quiet();
    reader_->bus().nack(kCam1);
    EXPECT_EQ(chip_->SetVideoMode(29), 0);
    reader_->bus().clearNack(kCam1);
    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, "CCamOV5640_2::SetVideoMode: END, nRes = "));
    EXPECT_FALSE(contains(lines, "CCamOV5640_2::SetVideoMode: END, nRes = 0"));
}

// ---- Flip, JPEG, colour matrix, registers and version ----

struct FlipCase {
    const char* name;
    bool jpeg;
    int bits;  // bits 1-2 of 0x3820 after SetFlip(1)
};
class FlipTest : public Ov5640Driver, public ::testing::WithParamInterface<FlipCase> {};

TEST_P(FlipTest, VerticalFlipReadsTheOtherWayInJpeg) {
    start();
    if (GetParam().jpeg) {
        ASSERT_EQ(setJpeg(1), 0);
    }
    quiet();
    EXPECT_EQ(chip_->SetFlip(kCam1, 1), 0);
    EXPECT_EQ(lastWrite(1, 0x3820) & 0x06, GetParam().bits);
    EXPECT_EQ(lastWrite(1, 0x3821) & 0x06, 0);
}

const FlipCase kFlipCases[] = {{"JpegOffSetsTheBits", false, 0x06},
                               {"JpegOnClearsTheBits", true, 0x00}};
INSTANTIATE_TEST_SUITE_P(Cases, FlipTest, ::testing::ValuesIn(kFlipCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ov5640Driver, MirrorOnType21IsSetByTheModeChange) {
    StartOptions options;
    options.deviceType = 21;
    start(options);
    EXPECT_EQ(camera(1).reg(0x3821) & 0x06, 0x06);
    EXPECT_EQ(camera(1).reg(0x3820) & 0x06, 0x00);
}

TEST_F(Ov5640Driver, JpegOnWhenOnWritesNothing) {
    start();
    ASSERT_EQ(setJpeg(1), 0);
    EXPECT_EQ(camera(1).reg(0x3821) & 0x20, 0x20);
    int jpeg = 0;
    ASSERT_EQ(chip_->ExecuteCommand(VEC_GET_JPEG_MODE, &jpeg), 0);
    EXPECT_EQ(jpeg, 1);
    quiet();
    EXPECT_EQ(chip_->JpegControl(kCam1, true), 0);
    EXPECT_TRUE(camera(1).writes().empty());
    EXPECT_TRUE(contains(logLines(), "CCamOV5640_2::JpegControl: The same jpeg mode = 1"));
}

TEST_F(Ov5640Driver, ColourMatrixZeroAfterResetWritesNothing) {
    start();
    quiet();
    EXPECT_EQ(chip_->SetCMXMode(kCam1, 0), 0);
    EXPECT_TRUE(camera(1).writes().empty());
    EXPECT_EQ(chip_->SetCMXMode(kCam1, 1), 0);
    EXPECT_EQ(camera(1).writes(), (Writes{{0x5381, 0x30},
                                          {0x5382, 0x74},
                                          {0x5383, 0x18},
                                          {0x5384, 0x18},
                                          {0x5385, 0x78},
                                          {0x5386, 0xD8},
                                          {0x5387, 0xA8},
                                          {0x5388, 0x98},
                                          {0x5389, 0x10}}));
}

TEST_F(Ov5640Driver, RegisterSelectorOtherThanTwoReadsCameraOne) {
    StartOptions options;
    options.deviceType = 30;
    start(options);
    camera(1).setReg(0x5588, 0x11);
    camera(2).setReg(0x5588, 0x22);
    struct {
        std::uint8_t selector;
        std::uint8_t value;
    } cases[] = {{1, 0x11}, {2, 0x22}, {3, 0x11}, {0, 0x11}};
    for (auto c : cases) {
        std::uint8_t selector = c.selector, value = 0;
        EXPECT_EQ(chip_->ReadReg(0x5588, &selector, &value), 0);
        EXPECT_EQ(value, c.value) << int(c.selector);
    }
    EXPECT_EQ(chip_->WriteReg(0x5588, 2, 0x33), 0);
    EXPECT_EQ(camera(2).reg(0x5588), 0x33);
    EXPECT_EQ(camera(1).reg(0x5588), 0x11);
}

TEST_F(Ov5640Driver, VersionOfOneCameraClearsTheSecondId) {
    start();
    int first = 0, second = 0x1234;
    EXPECT_EQ(chip_->GetVersion(&first, &second), 0);
    EXPECT_EQ(first, 0x5640);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(chip_->GetVersion(&first, nullptr), 0);
}

TEST_F(Ov5640Driver, VersionOfTwoCamerasNeedsBothPointers) {
    StartOptions options;
    options.deviceType = 30;
    start(options);
    int first = 0, second = 0;
    EXPECT_EQ(chip_->GetVersion(&first, nullptr), -2);
    EXPECT_EQ(chip_->GetVersion(&first, &second), 0);
    EXPECT_EQ(first, 0x5640);
    EXPECT_EQ(second, 0x5640);
}

// ---- Lens-shading patch ----

struct LensCase {
    const char* name;
    std::uint8_t flags;
    Bytes data;
    Writes expected;
};
class LensPatchTest : public Ov5640Driver, public ::testing::WithParamInterface<LensCase> {};

TEST_P(LensPatchTest, ExactlyTheAnnouncedEntriesAreWritten) {
    const LensCase& c = GetParam();
    StartOptions options;
    options.lensHeader = {1, 3, 0, c.flags};
    options.lensData = c.data;
    start(options);
    const Writes start = startUpWrites(1);
    // The patch sits between the last effect write (0x5588) and the closing group (0x5025).
    const auto from = std::find(start.begin(), start.end(), SimRegisterWrite{0x5588, 0x76}) + 1;
    const auto to = std::find(from, start.end(), SimRegisterWrite{0x5025, 0x00});
    EXPECT_EQ(Writes(from, to), c.expected);
}

const LensCase kLensCases[] = {
    {"ByteRegistersByteValues",
     0,
     {0x10, 0xA1, 0x11, 0xA2, 0x12, 0xA3},
     {{0x0010, 0xA1}, {0x0011, 0xA2}, {0x0012, 0xA3}}},
    {"WordValuesWriteTheirSecondByte",
     1,
     {0x10, 0x01, 0xA1, 0x11, 0x02, 0xA2, 0x12, 0x03, 0xA3},
     {{0x0010, 0xA1}, {0x0011, 0xA2}, {0x0012, 0xA3}}},
    {"WordRegistersHighByteFirst",
     2,
     {0x58, 0x00, 0xA1, 0x58, 0x01, 0xA2, 0x58, 0x02, 0xA3},
     {{0x5800, 0xA1}, {0x5801, 0xA2}, {0x5802, 0xA3}}},
    // 13 bytes are read for three entries of four; the spare byte is no fourth entry.
    {"BothWideLeavesTheSpareByte",
     3,
     {0x58, 0x10, 0x00, 0xB1, 0x58, 0x11, 0x00, 0xB2, 0x58, 0x12, 0x00, 0xB3, 0x58},
     {{0x5810, 0xB1}, {0x5811, 0xB2}, {0x5812, 0xB3}}},
};
INSTANTIATE_TEST_SUITE_P(Cases, LensPatchTest, ::testing::ValuesIn(kLensCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ov5640Driver, PatchAnnouncingMoreThan512BytesWritesNothing) {
    StartOptions options;
    options.lensHeader = {1, 171, 0, 1};  // 513 bytes
    options.lensData = Bytes(513, 0x11);
    start(options);
    const Writes start = startUpWrites(1);
    EXPECT_EQ(start.size(), 252u + 9u - 62u);
    EXPECT_EQ(hub_->lensReads, 0);
    for (const auto& w : start)
        EXPECT_FALSE(w.reg >= 0x5800 && w.reg <= 0x583D) << std::hex << w.reg;
}

// ---- Stored settings ----

Bytes settingsTable() {
    Bytes t;
    for (const Bytes& r :
         {calibration(7, 1, 400, 0x20, 0x123, 0x456, 0x789), calibration(7, 2, 300, 0x21),
          calibration(7, 3, 100, 0x23), calibration(7, 30, 600, 0x23),
          calibration(7, 5, 2000, 0x24), calibration(29, 27, 222, 0x25)})
        t.insert(t.end(), r.begin(), r.end());
    return t;
}

struct RestoreCase {
    const char* name;
    int video;
    int light;
    int gain;
    bool jpeg;
    unsigned exposure;  // the camera's exposure afterwards
    int gainWritten;    // the last 0x350B write, -1 for none
};
class RestoreTest : public Ov5640Driver, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(RestoreTest, TheEntryOfTheCaseIsProgrammed) {
    const RestoreCase& c = GetParam();
    StartOptions options;
    options.calibration = settingsTable();
    start(options);
    if (c.jpeg) {
        ASSERT_EQ(setJpeg(1), 0);
    }
    quiet();
    EXPECT_EQ(chip_->RestoreSettings(c.video, c.light, c.gain, 1), 0);
    EXPECT_EQ(chip_->exposure(1), c.exposure);
    EXPECT_EQ(lastWrite(1, 0x350B), c.gainWritten);
}

const RestoreCase kRestoreCases[] = {
    {"LightOffDoesNothing", 7, 0, 1, false, 400, -1},
    {"Mode29UsesMode7", 29, 2, 1, false, 300, 0x21},
    {"Light27FallsBackToMode29", 7, 27, 1, false, 222, 0x25},
    {"Light3Gain1UsesItsOwnEntry", 7, 3, 1, false, 100, 0x23},
    {"Light3Gain3Interpolates", 7, 3, 3, false, 300, 0x23},
    {"Light3Gain6UsesLight30", 7, 3, 6, false, 600, 0x23},
    {"Light14ScalesWhite", 7, 14, 1, false, 1000, 0x20},
    {"Light15ScalesInfrared", 7, 15, 1, false, 750, 0x21},
    {"Light39RawSixTimes", 7, 39, 1, false, 2400, 0x00},
    {"Light39JpegFiveTimes", 7, 39, 1, true, 2000, 0x00},
    {"MissingEntryIsNoError", 7, 8, 1, false, 400, -1},
};
INSTANTIATE_TEST_SUITE_P(Cases, RestoreTest, ::testing::ValuesIn(kRestoreCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ov5640Driver, RestoreProgramsGainsAndColourOfTheEntry) {
    StartOptions options;
    options.calibration = settingsTable();
    start(options);
    // The reset restored white light: gain 0x20, red 0x456, green 0x789, blue 0x123.
    EXPECT_EQ(camera(1).reg(0x350B), 0x20);
    EXPECT_EQ(camera(1).reg(0x3400), 0x04);
    EXPECT_EQ(camera(1).reg(0x3401), 0x56);
    EXPECT_EQ(camera(1).reg(0x3402), 0x07);
    EXPECT_EQ(camera(1).reg(0x3403), 0x89);
    EXPECT_EQ(camera(1).reg(0x3404), 0x01);
    EXPECT_EQ(camera(1).reg(0x3405), 0x23);
}

TEST_F(Ov5640Driver, SameKeyTwiceIsSkippedAndGainZeroIsAnotherKey) {
    StartOptions options;
    options.calibration = settingsTable();
    start(options);
    ASSERT_EQ(chip_->RestoreSettings(7, 2, 1, 1), 0);
    quiet();
    EXPECT_EQ(chip_->RestoreSettings(7, 2, 1, 1), 0);
    EXPECT_TRUE(camera(1).writes().empty());
    EXPECT_TRUE(contains(logLines(), "CCamOV5640_2::RestoreSettings: Mode is the same - return"));
    EXPECT_EQ(chip_->RestoreSettings(7, 2, 0, 1), 0);
    auto lines = logLines();
    EXPECT_FALSE(contains(lines, "Mode is the same - return"));
    EXPECT_TRUE(contains(lines, "(Gain = 1)"));
    EXPECT_EQ(lastWrite(1, 0x350B), 0x21);
}

TEST_F(Ov5640Driver, MissingEntryLogsAndKeepsTheLastSettings) {
    StartOptions options;
    options.calibration = settingsTable();
    start(options);
    quiet();
    EXPECT_EQ(chip_->RestoreSettings(7, 8, 1, 1), 0);
    EXPECT_TRUE(contains(logLines(),
                         "CCamOV5640_2::RestoreSettings: ERROR - Calibration data was not found"));
    // Not remembered: the same call looks again.
    EXPECT_EQ(chip_->RestoreSettings(7, 8, 1, 1), 0);
    EXPECT_FALSE(contains(logLines(), "Mode is the same - return"));
}

TEST_F(Ov5640Driver, FrameLengthGrowsOnlyPastTheBaseAndIsPutBackOnce) {
    StartOptions options;
    options.calibration = settingsTable();
    start(options);
    ASSERT_EQ(chip_->baseFrameLength(), 0x0890);
    quiet();
    // 2000 x 100 us over a 67.7 us line: 2953 lines, past the mode's 2192.
    ASSERT_EQ(chip_->RestoreSettings(7, 5, 1, 1), 0);
    EXPECT_EQ(writesTo(1, {0x380E, 0x380F}), (Writes{{0x380E, 0x0B}, {0x380F, 0x89}}));
    EXPECT_EQ(writesTo(1, {0x3500, 0x3501, 0x3502}),
              (Writes{{0x3500, 0x00}, {0x3501, 0xB8}, {0x3502, 0x90}}));
    quiet();
    ASSERT_EQ(chip_->RestoreSettings(7, 2, 1, 1), 0);
    EXPECT_EQ(writesTo(1, {0x380E, 0x380F}), (Writes{{0x380E, 0x08}, {0x380F, 0x90}}));
    quiet();
    ASSERT_EQ(chip_->RestoreSettings(7, 1, 1, 1), 0);
    EXPECT_TRUE(writesTo(1, {0x380E, 0x380F}).empty());
    EXPECT_FALSE(writesTo(1, {0x3501}).empty());
}

// ---- Exposure ----

TEST_F(Ov5640Driver, ExposureOfAThousandLines) {
    start();
    // A line of 4200 pixels at the default 84 MHz clock: 100 us.
    ASSERT_EQ(chip_->WriteReg8(kCam1, 0x380C, 0x10), 0);
    ASSERT_EQ(chip_->WriteReg8(kCam1, 0x380D, 0x68), 0);
    chip_->CalculateAndSaveTRow(kCam1);
    EXPECT_DOUBLE_EQ(chip_->rowTime(kCam1), 100.0);
    std::uint8_t e[3] = {0xFF, 0xFF, 0xFF};
    chip_->ExposeConvert(kCam1, 1000, &e[0], &e[1], &e[2]);
    EXPECT_EQ(e[0], 0x00);
    EXPECT_EQ(e[1], 0x3E);
    EXPECT_EQ(e[2], 0x80);
}

TEST_F(Ov5640Driver, ZeroShadowsWriteNoExposure) {
    StartOptions options;
    options.nackDuringStart = true;  // nothing the start wrote reached the sensor
    start(options);
    quiet();
    chip_->CalculateAndSaveTRow(kCam1);
    EXPECT_EQ(chip_->rowTime(kCam1), 0.0);
    EXPECT_EQ(chip_->CalcAndSetExpose(kCam1, 500), 0);
    EXPECT_TRUE(writesTo(1, {0x3500, 0x3501, 0x3502, 0x380E, 0x380F}).empty());
}

struct DelayCase {
    const char* name;
    std::uint8_t link;
    bool jpeg;
    int mode;
    unsigned delay;
};
class ExposeDelayTest : public Ov5640Driver, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(ExposeDelayTest, DelayByLinkJpegAndMode) {
    const DelayCase& c = GetParam();
    StartOptions options;
    options.linkByte = c.link;
    start(options);
    if (c.jpeg) {
        ASSERT_EQ(setJpeg(1), 0);
    }
    ASSERT_EQ(chip_->SetVideoMode(c.mode), 0);
    chip_->CalcAndSetExposeDelay();
    EXPECT_EQ(chip_->exposeDelay(), c.delay);
    EXPECT_EQ(chip_->readTimeout(), 250u);
}

const DelayCase kDelayCases[] = {
    {"Link2JpegMode29", 2, true, 29, 40},  {"Link2JpegMode7", 2, true, 7, 70},
    {"Link2RawMode29", 2, false, 29, 60},  {"Link2RawMode7", 2, false, 7, 135},
    {"OtherLinkMode29", 4, false, 29, 30}, {"OtherLinkMode6", 4, true, 6, 40},
};
INSTANTIATE_TEST_SUITE_P(Cases, ExposeDelayTest, ::testing::ValuesIn(kDelayCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Focus ----

TEST_F(Ov5640Driver, ManualFocusSendsTheLowByteAndSkipsTheCurrentPosition) {
    start();
    quiet();
    EXPECT_EQ(chip_->ovSetManualFocus(kCam1, 0x1A0), 0);
    EXPECT_EQ(writesTo(1, {0x3027, 0x3028, 0x3022}),
              (Writes{{0x3027, 0x00}, {0x3028, 0xA0}, {0x3022, 0x1A}}));
    EXPECT_EQ(camera(1).lensPosition(), 0xA0);
    quiet();
    EXPECT_EQ(chip_->ovSetManualFocus(kCam1, 0x1A0), 0);
    EXPECT_TRUE(camera(1).writes().empty());
    EXPECT_TRUE(contains(logLines(), "CCamOV5640_2::ovSetManualFocus: Focus is the same, return"));
}

struct AckCase {
    const char* name;
    bool autofocus;
    int polls;  // reads the controller stays busy; -1 for ever
    int pollsSeen;
    std::uint64_t time;  // ms the call took
};
class FocusAckTest : public Ov5640Driver, public ::testing::WithParamInterface<AckCase> {};

TEST_P(FocusAckTest, PollsUntilAcknowledgedOrFifty) {
    const AckCase& c = GetParam();
    start();
    camera(1).setFocusPolls(c.polls);
    const std::uint64_t before = platform::clock::nowMs();
    const int r =
        c.autofocus ? chip_->SetAutoFocus(kCam1, true) : chip_->ovSetManualFocus(kCam1, 0x33);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(camera(1).focusPollsSeen(), c.pollsSeen);
    EXPECT_EQ(platform::clock::nowMs() - before, c.time);
}

const AckCase kAckCases[] = {
    {"ManualNeverAcknowledged", false, SimOv5640::kNeverAcknowledge, 50, 100},
    {"AutoNeverAcknowledged", true, SimOv5640::kNeverAcknowledge, 50, 500},
    {"ManualAfterThreePolls", false, 3, 4, 6},
    {"AutoAtOnce", true, 0, 1, 0},
};
INSTANTIATE_TEST_SUITE_P(Cases, FocusAckTest, ::testing::ValuesIn(kAckCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct FocusTableCase {
    const char* name;
    Bytes record;
    int count;
};
class FocusTableTest : public Ov5640Driver, public ::testing::WithParamInterface<FocusTableCase> {};

TEST_P(FocusTableTest, EntriesUpToTheFirstEmptyOne) {
    StartOptions options;
    options.focus = GetParam().record;
    start(options);
    EXPECT_EQ(chip_->focusCount(), GetParam().count);
}

Bytes fullFocusRecord() {
    Bytes r;
    for (int i = 0; i < 10; ++i)
        r.insert(r.end(),
                 {static_cast<std::uint8_t>(1 + i % 2), 1, 0, static_cast<std::uint8_t>(i)});
    return r;
}

const FocusTableCase kFocusTableCases[] = {
    {"ThreeThenEnd", focusRecord({{1, 1, 10}, {2, 1, 20}, {1, 2, 30}}), 3},
    {"Empty", focusRecord({}), 0},
    {"Full", fullFocusRecord(), 10},
};
INSTANTIATE_TEST_SUITE_P(Cases, FocusTableTest, ::testing::ValuesIn(kFocusTableCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ov5640Driver, FocusQueryByLightGroupOrCurrentPosition) {
    StartOptions options;
    options.deviceType = 21;
    options.focus = focusRecord({{2, 1, 0x0123}});
    start(options);
    std::int16_t position = 0;
    ci::FocusQuery query{1, 0, 9, &position};
    EXPECT_EQ(chip_->ExecuteCommand(VEC_GET_FOCUS, &query), 0);
    EXPECT_EQ(position, 0x0123);
    query.lightMode = 0;
    EXPECT_EQ(chip_->ExecuteCommand(VEC_GET_FOCUS, &query), 0);
    EXPECT_EQ(position, 75);
    query.camera = 3;
    EXPECT_EQ(chip_->ExecuteCommand(VEC_GET_FOCUS, &query), -2);
    ci::FocusCommand move{1, 0, 0x60};
    EXPECT_EQ(chip_->ExecuteCommand(VEC_SET_FOCUS, &move), 0);
    EXPECT_EQ(camera(1).lensPosition(), 0x60);
}

TEST_F(Ov5640Driver, FocusDifferencesOfInstalledGroupTwoLights) {
    StartOptions options;
    options.deviceType = 30;
    options.lights = 0x02;
    options.focus = focusRecord({{1, 1, 100}, {2, 1, 130}, {2, 2, 90}, {1, 2, 120}});
    start(options);
    ci::FocusDifferences out{};
    std::memset(&out, 0xEE, sizeof out);
    EXPECT_EQ(chip_->ExecuteCommand(VEC_GET_LIGHT_TIME, &out), 0);
    EXPECT_EQ(out.zero, 0);
    EXPECT_EQ(out.twoCameras, 1);
    EXPECT_EQ(out.camera1, 30);
    EXPECT_EQ(out.camera2, -30);
    EXPECT_EQ(out.cameraCount, 2);
}

// ---- Stored table load ----

TEST_F(Ov5640Driver, FullTableLoadsSixtyEntriesAndLogsTheEnd) {
    Bytes table;
    for (int i = 0; i < 60; ++i) {
        const Bytes r = calibration(7, 1 + i, 100 + i);
        table.insert(table.end(), r.begin(), r.end());
    }
    StartOptions options;
    options.calibration = table;
    start(options);
    logLines();
    EXPECT_EQ(chip_->LoadSettings(), 0);
    EXPECT_EQ(chip_->calibrationCount(), 60u);
    EXPECT_EQ(chip_->calibrationEntry(59).exposure, 159);
    EXPECT_TRUE(contains(logLines(), "CCamOV5640_2::LoadSettings: END(0)"));
}

TEST_F(Ov5640Driver, ShortTableEndsWithoutTheEndLine) {
    StartOptions options;
    options.calibration = settingsTable();
    start(options);
    logLines();
    EXPECT_EQ(chip_->LoadSettings(), 0);
    EXPECT_EQ(chip_->calibrationCount(), 6u);
    EXPECT_EQ(chip_->calibrationEntry(5).cameraGroup, 1);
    EXPECT_FALSE(contains(logLines(), "CCamOV5640_2::LoadSettings: END"));
}

// ---- Direct frame path ----

TEST_F(Ov5640Driver, TwoCameraReaderTakesTheFrameOfTheSelectedCamera) {
    StartOptions options;
    options.deviceType = 30;
    start(options);
    SimFrameSource& frames = reader_->sim().frames();
    for (int c = 1; c <= 2; ++c)
        camera(c).connectFrames({&frames, &reader_->bridge(), nullptr,
                                 std::make_shared<SimFlatRenderer>(c == 1 ? 40.0f : 200.0f)});
    simConnectFrameStart(reader_->bridge(), *pair_, true);
    ASSERT_EQ(chip_->SetVideoMode(6), 0);
    struct {
        std::uint8_t camera;
        std::uint32_t gpio23;
        std::size_t framesOfCamera1;
    } steps[] = {{2, 0, 0}, {1, 0x800000, 1}};
    for (const auto& step : steps) {
        std::uint8_t selected = step.camera;
        ASSERT_EQ(chip_->ExecuteCommand(VEC_SET_CAMERA, &selected), 0);
        EXPECT_EQ(reader_->bridge().gpio().value & 0x800000, step.gpio23);
        Bytes buffer(640 * 480, 0xAB);
        ASSERT_EQ(chip_->GetRawFrame(buffer.data(), 640 * 480), 0);
        EXPECT_EQ(camera(1).framesPutOut(), step.framesOfCamera1);
        EXPECT_EQ(camera(step.camera).lastFrame().width, 640);
    }
    std::uint8_t bad = 3;
    EXPECT_EQ(chip_->ExecuteCommand(VEC_SET_CAMERA, &bad), -2);
    std::uint8_t current = 0;
    EXPECT_EQ(chip_->ExecuteCommand(VEC_GET_CAMERA, &current), 0);
    EXPECT_EQ(current, 1);
}

TEST_F(Ov5640Driver, RawFrameIsReadAfterTheLightSettles) {
    start();
    quiet();
    Bytes frame(256);
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<std::uint8_t>(i);
    reader_->sim().frames().pushFrame(frame);
    TimeStamp light{};
    light.SetNow();
    ASSERT_EQ(chip_->ExecuteCommand(VEC_SET_LAST_LIGHT_TIME, &light), 0);
    const std::uint64_t before = platform::clock::nowMs();
    Bytes buffer(256, 0xAB);
    EXPECT_EQ(chip_->GetRawFrame(buffer.data(), 256), 0);
    EXPECT_EQ(buffer, frame);
    EXPECT_GE(platform::clock::nowMs() - before, chip_->exposeDelay());
    EXPECT_EQ(reader_->bridge().fifo().gpifStarts, 1);
}

TEST_F(Ov5640Driver, UncountedFailuresEndTheDirectPathAfterSix) {
    start();
    SimFrameSource& frames = reader_->sim().frames();
    frames.clear();
    frames.setDefaultBehaviour(SimReadBehaviour::fail(ERROR_GEN_FAILURE));
    Bytes buffer(64);
    EXPECT_EQ(chip_->GetRawFrame(buffer.data(), 64), -31);
    EXPECT_EQ(frames.readCount(), 6u);
    FrameInfo info{};
    ASSERT_EQ(chip_->GetFrameInfo(&info), 0);
    EXPECT_EQ(info.badFrames, 0);
}

TEST_F(Ov5640Driver, LostFramesRaiseTheDividerThenGiveUp) {
    start();
    SimFrameSource& frames = reader_->sim().frames();
    frames.clear();
    frames.setDefaultBehaviour(SimReadBehaviour::pending());
    Bytes buffer(64);
    EXPECT_EQ(chip_->GetRawFrame(buffer.data(), 64), -13);
    FrameInfo info{};
    ASSERT_EQ(chip_->GetFrameInfo(&info), 0);
    EXPECT_EQ(info.frequencyStep, 3);
    // Two lost frames per raise, then four more at the top step.
    EXPECT_EQ(info.badFrames, 10);
    EXPECT_EQ(info.consecutiveBadFrames, 4);
}

TEST_F(Ov5640Driver, JpegFrameLengthRunsThroughTheEndMarker) {
    start();
    ASSERT_EQ(setJpeg(1), 0);
    ASSERT_EQ(setPlay(0), 0);  // the caller reads the frame itself
    Bytes stream(200, 0x00);
    stream[0] = 0xFF;
    stream[1] = 0xD8;
    stream[20] = 0xFF;
    stream[21] = 0xDA;
    stream[96] = 0xFF;  // buffer index 100, past the 4-byte length
    stream[97] = 0xD9;
    reader_->sim().frames().pushFrame(stream);
    Bytes buffer(204, 0xAB);
    EXPECT_EQ(chip_->GetRawFrame(buffer.data(), 204), 0);
    std::uint32_t length = 0;
    std::memcpy(&length, buffer.data(), 4);
    EXPECT_EQ(length, 98u);
}

TEST_F(Ov5640Driver, JpegEndWithoutScanIsABadFrame) {
    start();
    ASSERT_EQ(setJpeg(1), 0);
    ASSERT_EQ(setPlay(0), 0);
    SimFrameSource& frames = reader_->sim().frames();
    frames.clear();
    Bytes stream(64, 0x00);
    stream[10] = 0xFF;
    stream[11] = 0xD9;
    frames.pushFrame(stream);
    frames.setRepeat(true);
    Bytes buffer(68);
    EXPECT_EQ(chip_->GetRawFrame(buffer.data(), 68), -13);
    FrameInfo info{};
    ASSERT_EQ(chip_->GetFrameInfo(&info), 0);
    EXPECT_GT(info.badFrames, 0);
    EXPECT_EQ(chip_->GetRawFrame(buffer.data(), 3), -2);
}

}  // namespace
}  // namespace citest

namespace citest {
namespace {

using namespace sim::camreader;
using namespace ov5640test;

// ---- Streamed frames ----

TEST_F(Ov5640Stream, FirstJpegReadPlaysTheThreadAndCopiesTheStream) {
    startStreaming(true);
    EXPECT_TRUE(chip_->threadRunning());
    EXPECT_FALSE(chip_->streaming());
    ASSERT_EQ(capture(640 * 480), 0);
    EXPECT_TRUE(chip_->streaming());
    // An eighth of the picture between the markers.
    const std::uint32_t length = jpegLength();
    EXPECT_EQ(length, 4u + 640u * 480u / 8u + 2u);
    EXPECT_EQ(buffer_[4], 0xFF);
    EXPECT_EQ(buffer_[5], 0xD8);
    EXPECT_EQ(buffer_[4 + length - 2], 0xFF);
    EXPECT_EQ(buffer_[4 + length - 1], 0xD9);
    EXPECT_EQ(buffer_[4 + length], 0xAB);  // nothing copied past the stream
    // A short buffer takes what fits.
    ASSERT_EQ(capture(100), 0);
    EXPECT_EQ(buffer_[4], 0xFF);
    EXPECT_EQ(buffer_[5], 0xD8);
}

TEST_F(Ov5640Stream, TheFirstStreamedFrameLandsInBufferZero) {
    startStreaming(true);
    // Only the thread's first read brings a frame: whatever the copy takes is that frame.
    SimFrameSource& frames = reader_->sim().frames();
    frames.clear();
    frames.setDefaultBehaviour(SimReadBehaviour::fail(ERROR_GEN_FAILURE));
    frames.setReadBehaviour(0, SimReadBehaviour::complete());
    logLines();
    ASSERT_EQ(capture(640 * 480), 0);
    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, "GetRawFrame: Copy buffer 0, size = "));
    EXPECT_FALSE(contains(lines, "GetRawFrame: Copy buffer 1,"));
    EXPECT_EQ(chip_->lastCopiedFrame().buffer, 0);
    EXPECT_EQ(jpegLength(), 4u + 640u * 480u / 8u + 2u);
}

TEST_F(Ov5640Stream, RawModeReadsDirectlyAfterTheLight) {
    startStreaming(false);
    TimeStamp light{};
    light.SetNow();
    ASSERT_EQ(chip_->ExecuteCommand(VEC_SET_LAST_LIGHT_TIME, &light), 0);
    const std::uint64_t before = platform::clock::nowMs();
    ASSERT_EQ(capture(640 * 480), 0);
    EXPECT_FALSE(chip_->streaming());
    EXPECT_GE(platform::clock::nowMs() - before, chip_->exposeDelay());
    EXPECT_EQ(camera(1).framesPutOut(), 1u);
    EXPECT_EQ(camera(1).lastFrame().width, 640);
}

TEST_F(Ov5640Stream, PauseStopsDeliveryAndPlayResumesIt) {
    startStreaming(true);
    ASSERT_EQ(capture(640 * 480), 0);
    chip_->pause();
    EXPECT_FALSE(chip_->streaming());
    int play = 1;
    ASSERT_EQ(chip_->ExecuteCommand(VEC_GET_PLAY, &play), 0);
    EXPECT_EQ(play, 0);
    const std::size_t frames = camera(1).framesPutOut();
    // Paused, the caller reads the frame itself.
    ASSERT_EQ(capture(640 * 480), 0);
    EXPECT_FALSE(chip_->streaming());
    EXPECT_EQ(camera(1).framesPutOut(), frames + 1);
    ASSERT_EQ(setPlay(1), 0);
    ASSERT_EQ(capture(640 * 480), 0);
    EXPECT_TRUE(chip_->streaming());
}

// A caller that holds the reader's device lock pauses the stream: the frame thread, wanting the
// lock for its next read, leaves the read to the pause instead of waiting for the lock.
TEST_F(Ov5640Stream, APauseUnderTheDeviceLockEndsWhileTheThreadWantsTheLock) {
    startStreaming(true);
    ASSERT_EQ(capture(640 * 480), 0);
    ASSERT_TRUE(chip_->streaming());
    // The lock is taken while the thread's read waits for its frame, so the thread cannot already
    // be stuck on it with its start line logged and gone.
    ASSERT_NO_FATAL_FAILURE(holdTheThreadsRead());
    std::recursive_mutex& device = *reader_->GetUsbDevice()->GetMutex();
    {
        std::lock_guard lock(device);
        logLines();
        // Delivered, the frame lets the thread round to its next read, which wants the lock.
        // A read that had already timed out gets nothing: the thread's recovery wants the lock
        // as well, and no line marks it.
        const Bytes picture = tinyJpeg();
        if (reader_->sim().frames().deliverFrame(picture.data(), picture.size()) != 0) {
            std::vector<std::string> lines;
            ASSERT_TRUE(hostsequences::waitForLine(lines, "GetRawFrameInternal: Start"));
        }
        chip_->pause();
        EXPECT_FALSE(chip_->streaming());
    }
    EXPECT_FALSE(chip_->streaming());
    sendFrames();
    ASSERT_EQ(setPlay(1), 0);
    ASSERT_EQ(capture(640 * 480), 0);
    EXPECT_TRUE(chip_->streaming());
    EXPECT_EQ(buffer_[4], 0xFF);
    EXPECT_EQ(buffer_[5], 0xD8);
}

// A pause another caller takes while a mode change has the stream paused is kept: the mode
// change does not resume the stream under it.
TEST_F(Ov5640Stream, AModeChangeKeepsAPauseTakenMeanwhile) {
    startStreaming(true);
    ASSERT_EQ(capture(640 * 480), 0);
    ASSERT_TRUE(chip_->streaming());
    std::recursive_mutex& device = *reader_->GetUsbDevice()->GetMutex();
    int changed = -1;
    std::thread change;
    {
        // The mode change pauses the stream, then waits here for the device lock.
        std::lock_guard lock(device);
        logLines();
        change = std::thread([&] { changed = chip_->SetVideoMode(29); });
        std::vector<std::string> lines;
        EXPECT_TRUE(hostsequences::waitForLine(lines, "SetVideoMode: paused"));
        chip_->pause();
    }
    change.join();
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(chip_->GetVideoMode(), 29);
    EXPECT_FALSE(chip_->streaming());
    EXPECT_FALSE(contains(logLines(), "CCamOV5640_2::play: End"));
    // Paused, a frame is read directly and the stream stays off until play.
    ASSERT_EQ(capture(1296 * 968), 0);
    EXPECT_FALSE(chip_->streaming());
    ASSERT_EQ(setPlay(1), 0);
    ASSERT_EQ(capture(1296 * 968), 0);
    EXPECT_TRUE(chip_->streaming());
}

// A reader started again while its chip streams starts the chip again under the running thread:
// each start pauses the stream, and the next copy plays it again with whole pictures.
TEST_F(Ov5640Stream, ASecondStartWhileStreamingKeepsTheFramesComing) {
    startStreaming(true);
    ASSERT_EQ(capture(640 * 480), 0);
    const VideoChipInitParams params{1, 0, 0, 0, 1};
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(chip_->Initialize(hub_.get(), &params), 0);
        EXPECT_TRUE(chip_->threadRunning());
        // The start puts the chip back in its first mode: a whole picture of that size.
        ASSERT_EQ(capture(2592 * 1944), 0);
        const std::uint32_t length = jpegLength();
        ASSERT_GT(length, 2u);
        ASSERT_LE(4u + length, buffer_.size());
        EXPECT_EQ(buffer_[4], 0xFF);
        EXPECT_EQ(buffer_[5], 0xD8);
        EXPECT_EQ(buffer_[4 + length - 2], 0xFF);
        EXPECT_EQ(buffer_[4 + length - 1], 0xD9);
    }
}

// On the real clock each pass of a waiting copy lasts a second; the abort ends the first.
TEST_F(Ov5640Stream, AbortByteEndsTheWaitAtOnce) {
    streamThenStarve();
    std::uint8_t abort = 0;
    std::condition_variable_any* frameReady = nullptr;
    platform::clock::useReal();
    logLines();
    int r = 0;
    // The abort is the registering thread's: the copier registers it.
    std::thread copier([&] {
        chip_->SetFrameWaitAbort(&abort, &frameReady);
        r = capture(640 * 480);
    });
    std::vector<std::string> lines = untilACopyWaits();
    __atomic_store_n(&abort, std::uint8_t{1}, __ATOMIC_RELEASE);
    if (frameReady != nullptr)
        frameReady->notify_all();
    copier.join();
    ASSERT_NE(frameReady, nullptr);
    EXPECT_EQ(r, -49);
    EXPECT_EQ(__atomic_load_n(&abort, __ATOMIC_ACQUIRE), 0);
    for (auto& line : logLines())
        lines.push_back(std::move(line));
    EXPECT_EQ(passesIn(lines), 1u);
    chip_->SetFrameWaitAbort(nullptr, nullptr);
}

TEST_F(Ov5640Stream, WithoutFramesTheCallGivesUpAfterTwentyPasses) {
    streamThenStarve();
    EXPECT_EQ(capture(640 * 480), -13);
    EXPECT_TRUE(chip_->streaming());
}

TEST_F(Ov5640Stream, ModeChangesWhileStreamingAndCopying) {
    startStreaming(true);
    ASSERT_EQ(capture(640 * 480), 0);
    std::atomic<bool> done{false};
    std::atomic<int> copies{0};
    std::thread copier([&] {
        Bytes local(5038848);
        while (!done) {
            if (chip_->GetRawFrame(local.data(), static_cast<unsigned>(local.size())) == 0)
                ++copies;
        }
    });
    int failed = 0;
    for (int i = 0; i < 40; ++i)
        failed += chip_->SetVideoMode(i % 2 == 0 ? 29 : 6) != 0 ? 1 : 0;
    // Frames come to the copier again after the last change.
    const int before = copies;
    // Only against a hang: frames come again within milliseconds.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (copies == before && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_NE(copies, before) << "no frame came to the copier after the last change";
    done = true;
    copier.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(chip_->GetVideoMode(), 6);
}

TEST_F(Ov5640Stream, UninitializeWhileStreamingEndsTheThread) {
    startStreaming(true);
    ASSERT_EQ(capture(640 * 480), 0);
    EXPECT_EQ(chip_->Uninitialize(), 0);
    EXPECT_FALSE(chip_->threadRunning());
    EXPECT_FALSE(chip_->streaming());
    // A later start runs a fresh thread.
    const VideoChipInitParams params{1, 0, 0, 0, 1};
    ASSERT_EQ(chip_->Initialize(hub_.get(), &params), 0);
    EXPECT_TRUE(chip_->threadRunning());
}

// On the real clock each pass of a waiting copy lasts a second: the copy must learn of the
// thread's end at once instead of running out its twenty passes.
TEST_F(Ov5640Stream, UninitializeEndsACopyWaitingForAFrame) {
    streamThenStarve();
    platform::clock::useReal();
    logLines();
    int r = 0;
    std::thread copier([&] { r = capture(640 * 480); });
    std::vector<std::string> lines = untilACopyWaits();
    EXPECT_EQ(chip_->Uninitialize(), 0);
    copier.join();
    EXPECT_EQ(r, -13);
    for (auto& line : logLines())
        lines.push_back(std::move(line));
    EXPECT_LT(passesIn(lines), 20u);
}

// The reader takes no lock around its chip's start and stop: two stops at once, and a stop
// beside a start, come from host threads of their own. Every call returns, and the thread a
// start leaves running is stopped by the next stop.
TEST_F(Ov5640Stream, StopsAndStartsFromSeveralThreadsAllReturn) {
    startStreaming(true);
    const VideoChipInitParams params{1, 0, 0, 0, 1};
    const auto stop = [this] { EXPECT_EQ(chip_->Uninitialize(), 0); };
    const auto begin = [this, &params] { EXPECT_EQ(chip_->Initialize(hub_.get(), &params), 0); };
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        raceCalls({stop, stop});
        EXPECT_FALSE(chip_->threadRunning());
        begin();
        raceCalls({stop, begin});
        stop();
        EXPECT_FALSE(chip_->threadRunning());
        begin();
        ASSERT_TRUE(chip_->threadRunning());
    }
}

TEST_F(Ov5640Stream, EnumerationAndTwoCameraReadersRunNoThread) {
    start();
    ASSERT_EQ(chip_->Uninitialize(), 0);
    const VideoChipInitParams enumerate{1, 0, 0, 1, 1};
    ASSERT_EQ(chip_->Initialize(hub_.get(), &enumerate), 0);
    EXPECT_FALSE(chip_->threadRunning());
}

TEST_F(Ov5640Stream, AReaderGoneWhileStreamingIsReported) {
    startStreaming(true);
    ASSERT_EQ(capture(640 * 480), 0);
    chip_->pause();
    reader_->sim().unplug();
    ASSERT_EQ(setPlay(1), 0);
    EXPECT_EQ(capture(640 * 480), -48);
}

// The numbers after "nStartVSLightTime=" and "nLightTime=" in an acceptance line.
bool timingOf(const std::string& line, long* s, long* l) {
    return std::sscanf(line.c_str() + line.find("nStartVSLightTime="),
                       "nStartVSLightTime=%ld, nLightTime=%ld", s, l) == 2;
}

// A light switch 1 ms after a frame's read began: that frame is refused under the first rule,
// and the next pass counts the 1 ms against the light time of the frame it judges. The test runs
// on the real clock, so that only the thread's reads and the copy's waits order the frames.
TEST_F(Ov5640Stream, ALightSwitchAfterTheReadBeganIsChargedToTheNextPass) {
    startStreaming(false);
    raiseDividerTo(3);  // no raise reprograms the sensor between the frames below
    ASSERT_EQ(setJpeg(1), 0);
    platform::clock::useReal();
    ASSERT_EQ(chip_->CalcAndSetExpose(kCam1, static_cast<int>(chip_->exposure(1))), 0);
    SimFrameSource& frames = reader_->sim().frames();
    frames.clear();
    // A short read has no markers: a bad frame, over as soon as the recovery is.
    frames.setDefaultBehaviour(SimReadBehaviour::shortRead(64));
    frames.setReadBehaviour(0, SimReadBehaviour::complete());
    logLines();
    // Frame A is the thread's first read, with the light switched 1 ms into it. The reads after
    // it fail until the copy has judged A; then one more frame, B, comes.
    std::mutex linesMutex;
    std::vector<std::string> lines;
    std::int64_t light = 0;
    bool bPlanned = false;
    SimOv5640& sensor = camera(1);
    reader_->bridge().onRequest(0xB1, [&](const SimVendorRequest&) {
        const std::size_t read = frames.readCount() - 1;
        std::lock_guard lock(linesMutex);
        for (auto& line : logLines())
            lines.push_back(std::move(line));
        if (read == 0) {
            TimeStamp stamp{};
            stamp.time = light = chip_->readStartNs() + 1000000;
            chip_->ExecuteCommand(VEC_SET_LAST_LIGHT_TIME, &stamp);
        } else if (!bPlanned && contains(lines, "Skip frame due to StartVSLight")) {
            frames.setReadBehaviour(read + 1, SimReadBehaviour::complete());
            bPlanned = true;
        }
        sensor.startFrame();
        return SimVendorReply{};
    });
    const int r = capture(640 * 480);
    chip_->pause();
    simConnectFrameStart(reader_->bridge(), *pair_, false);
    ASSERT_EQ(r, 0);
    std::lock_guard lock(linesMutex);
    for (auto& line : logLines())
        lines.push_back(std::move(line));
    std::vector<std::string> judged;
    for (const auto& line : lines) {
        if (line.find("nStartVSLightTime=") != std::string::npos)
            judged.push_back(line);
    }
    ASSERT_EQ(judged.size(), 2u);
    long s = 0;
    long l = 0;
    ASSERT_TRUE(timingOf(judged[0], &s, &l));
    EXPECT_EQ(s, 1);
    // The pass that refused A is the first or the second; the credit holds for the next one.
    const bool firstPass = contains(lines, "Skip frame due to StartVSLight frame = 0");
    EXPECT_TRUE(firstPass || contains(lines, "Skip frame due to StartVSLight frame = 1"));
    const ci::StreamedFrame b = chip_->lastCopiedFrame();
    ASSERT_TRUE(timingOf(judged[1], &s, &l));
    EXPECT_EQ(s, (light - b.readStart) / 1000000);
    EXPECT_EQ(l, (b.readEnd - light) / 1000000 - 1);
    EXPECT_TRUE(contains(lines, "Copy buffer " + std::to_string(b.buffer) + ","));
}

// The frame thread's divider raise over a run of its reads: B a failed read (the stream check
// finds no markers and the recovery counts it), G a frame.
struct ThreadDividerCase {
    const char* name;
    int from;
    const char* reads;
    int divider;
};
class ThreadDividerTest : public Ov5640Stream,
                          public ::testing::WithParamInterface<ThreadDividerCase> {};

TEST_P(ThreadDividerTest, BadFramesRaiseTheDivider) {
    const ThreadDividerCase& c = GetParam();
    startStreaming(false);
    if (c.from > 0)
        raiseDividerTo(c.from);
    ASSERT_EQ(setJpeg(1), 0);
    ASSERT_EQ(capture(640 * 480), 0);
    chip_->pause();
    // The last bad frame lies well back: only the run below counts.
    platform::clock::advance(2000);
    SimFrameSource& frames = reader_->sim().frames();
    frames.clear();
    // Read 0 is a frame that the copy starting the thread takes; the run follows it.
    const std::size_t n = std::strlen(c.reads) + 1;
    for (std::size_t i = 1; i < n; ++i) {
        if (c.reads[i - 1] == 'B')
            frames.setReadBehaviour(i, SimReadBehaviour::fail(ERROR_GEN_FAILURE));
    }
    ASSERT_EQ(setPlay(1), 0);
    ASSERT_EQ(capture(640 * 480), 0);
    // The thread reads on its own; no copy waits meanwhile, since a copy's wait would move
    // virtual time on and pull the bad frames apart. The run is over once a read past it began.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (frames.readCount() <= n && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(frames.readCount(), n);
    chip_->pause();
    EXPECT_EQ(chip_->frequencyDivider(), c.divider);
}

const ThreadDividerCase kThreadDividerCases[] = {
    {"LoneBadFrameAtZero", 0, "B", 0},       {"TwoInARowAtZero", 0, "BB", 1},
    {"SoonAfterTheLastAtZero", 0, "BGB", 1}, {"BadFramesApartAtOne", 1, "BGBG", 1},
    {"TwoInARowAtOne", 1, "BB", 2},          {"TwoInARowAtTwo", 2, "BB", 3},
    {"TopStepStays", 3, "BBBB", 3},
};
INSTANTIATE_TEST_SUITE_P(Cases, ThreadDividerTest, ::testing::ValuesIn(kThreadDividerCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct TimeoutCase {
    const char* name;
    unsigned before;
    unsigned after;
};
class ReadTimeoutGrowthTest : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(ReadTimeoutGrowthTest, ShortTimeoutsGrowByHalf) {
    EXPECT_EQ(ci::grownReadTimeout(GetParam().before), GetParam().after);
}

const TimeoutCase kTimeoutCases[] = {{"SixtyGrows", 60, 90},
                                     {"NinetyGrowsPastTheLimit", 90, 135},
                                     {"PastTheLimitStays", 135, 135},
                                     {"LongStays", 3000, 3000}};
INSTANTIATE_TEST_SUITE_P(Cases, ReadTimeoutGrowthTest, ::testing::ValuesIn(kTimeoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RuleCase {
    const char* name;
    ci::FrameTiming timing;  // S, L, P, E, V, R
    int rule;
};
class FrameRuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(FrameRuleTest, FirstRuleThatHoldsRejects) {
    EXPECT_EQ(ci::frameRejectedBy(GetParam().timing), GetParam().rule);
}

const RuleCase kRuleCases[] = {
    {"LightSwitchedAfterTheReadBegan", {1, 500, 500, 5, 50, 20}, 1},
    {"LightSwitchedWithinAFrameBefore", {-10, 500, 500, 5, 50, 20}, 2},
    {"NegativeBoundRejectsNothing", {-5, 500, 500, 5, 50, 60}, 0},
    {"ExposureChangedWithinAFrame", {-1000, 500, 30, 5, 50, 20}, 3},
    {"FrameEndedTooSoonAfterTheLight", {-1000, 20, 500, 5, 50, 20}, 4},
    {"NegativeLightTime", {-1000, -1, 500, 0, 50, 0}, 4},
    {"SettledFrameIsTaken", {-1000, 500, 500, 5, 50, 20}, 0},
};
INSTANTIATE_TEST_SUITE_P(Cases, FrameRuleTest, ::testing::ValuesIn(kRuleCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FrameRateMeterTest, OneStampGivesNoRate) {
    ci::FrameRateMeter meter;
    EXPECT_EQ(meter.GetRate(), 0u);
}

TEST(FrameRateMeterTest, RateInHundredthsOverTheStamps) {
    platform::clock::useVirtual(0);
    ci::FrameRateMeter meter;
    for (int i = 0; i < 60; ++i) {
        platform::clock::advance(40);
        meter.AddFrame();
    }
    // The first stamp stays: 49 frames over the 2.4 s since the meter began, raised.
    EXPECT_EQ(meter.GetRate(), 2042u);
    platform::clock::useReal();
}

}  // namespace
}  // namespace citest
