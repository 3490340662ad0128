// The sensor driver behind the image co-processor against the simulated co-processor and sensor
// over the real transport: the firmware image by memory size, video modes and the JPEG switch,
// exposure and frame period, gains, and the JPEG stream scan.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ComponentFixture.h"
#include "access/IMemory.h"
#include "camreader/SimAp1302.h"
#include "camreader/SimSensorBase.h"
#include "chips/CCamAR1335.h"
#include "ci/CCamFirmwareFX3.h"
#include "ci/CCamPort.h"
#include "platform/Time.h"

namespace citest {
namespace {

using namespace sim::camreader;

// A file that cannot be opened gives an empty vector and no error, so a test that depends on the
// content has to check the size itself. Binary mode keeps the bytes unchanged on platforms that
// translate line ends.
std::vector<std::uint8_t> loadImage(const std::string& name) {
    std::ifstream file(std::string(PELLAW_DATA_DIR) + "/coprocessor/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The reader's device memory with the size the test chooses.
class SizedMemory final : public IMemory {
public:
    // Keeps a reference to the wrapped memory, which has to outlive this object.
    SizedMemory(IMemory& memory, int size) : memory_(memory), size_(size) {}
    int Initialize(IUsbDevice* usb, II2C* i2c) override { return memory_.Initialize(usb, i2c); }
    // The one answer that is not forwarded. The wrapped memory keeps its real size, so a test can
    // move the driver across a size limit without building another reader.
    int GetSize(int* size) override {
        *size = size_;
        return 0;
    }
    int Write(int record, const std::uint8_t* data, int length, int offset) override {
        return memory_.Write(record, data, length, offset);
    }
    int Read(int record, std::uint8_t* buffer, int length, int offset) override {
        return memory_.Read(record, buffer, length, offset);
    }
    int EraseTotalMemory(int confirm) override { return memory_.EraseTotalMemory(confirm); }
    int StartRamMapping() override { return memory_.StartRamMapping(); }
    int FinishRamMapping() override { return memory_.FinishRamMapping(); }
    int ReadAll(std::uint8_t* buffer, int* length) override {
        return memory_.ReadAll(buffer, length);
    }
    int WriteAll(const std::uint8_t* image, int* length) override {
        return memory_.WriteAll(image, length);
    }

private:
    IMemory& memory_;
    int size_;
};

// The reader the driver is given: transport, I2C and memory content come from the fake reader,
// while the firmware and port components are the real ones, owned here.
class ChipReader final : public EmptyReader {
public:
    // GetMemory() is dereferenced during construction, so the fake reader must already be able to
    // hand out its memory; start() opens it first.
    ChipReader(FakeReader& reader, int memorySize)
        : reader_(reader), memory_(*reader.GetMemory(), memorySize) {}
    IUsbDevice* GetUsbDevice() override { return reader_.GetUsbDevice(); }
    II2C* GetI2C() override { return reader_.GetI2C(); }
    IMemory* GetMemory() override { return &memory_; }
    IFirmware* GetFirmware() override { return &firmware_; }
    IPort* GetPort() override { return &port_; }

private:
    FakeReader& reader_;
    SizedMemory memory_;
    ci::CCamFirmwareFX3 firmware_;
    ci::CCamPort port_;
};

class Ar1335Driver : public ComponentFixture {
protected:
    // hub_ holds references into reader_, so it is destroyed before the base class takes down what
    // it owns.
    void TearDown() override {
        hub_.reset();
        ComponentFixture::TearDown();
    }
    // The images are handed over before Initialize, because Initialize picks one by memory size
    // and downloads it. The default of 524288 lies above the bound of 400000 and so selects image
    // B. Writes and traffic from the start-up are cleared at the end, so a test counts its own.
    // The function returns void because the ASSERT macros require it.
    void start(int memorySize = 524288) {
        reader_ = std::make_unique<FakeReader>(fakeReaderConfig(kFx3Product));
        ASSERT_EQ(reader_->open(), 0);
        setup_ = simAttachCoProcessor(reader_->bus(), 0x0153, 0x36);
        hub_ = std::make_unique<ChipReader>(*reader_, memorySize);
        chip_.setFirmwareImages(loadImage("AP1302FirmwareA.bin"), loadImage("AP1302FirmwareB.bin"));
        const VideoChipInitParams params{1, 0, 0, 0, 0};
        ASSERT_EQ(chip_.Initialize(hub_.get(), &params), 0);
        setup_.sensor->clearWrites();
        reader_->bus().clearLog();
        logLines();
    }
    SimAp1302& icp() { return *setup_.coProcessor; }
    // A 32-bit value lies in two 16-bit registers, high half first. 14080000 is 0x00D6D800: 0x00D6
    // at reg and 0xD800 at reg + 2.
    std::uint32_t icp32(std::uint16_t reg) {
        return (static_cast<std::uint32_t>(icp().reg16(reg)) << 16) |
               icp().reg16(static_cast<std::uint16_t>(reg + 2));
    }
    // The command takes its argument by address; here that is the address of the local copy, so
    // the caller can pass a literal.
    int setJpeg(int on) { return chip_.ExecuteCommand(VEC_SET_JPEG_MODE, &on); }

    SimCoProcessorSetup setup_;
    std::unique_ptr<ChipReader> hub_;
    ci::CCamAR1335 chip_;
};

// ---- Firmware image ----

struct ImageCase {
    const char* name;
    int memorySize;
    const char* file;
    std::size_t size;
};

class FirmwareImageTest : public Ar1335Driver, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(FirmwareImageTest, MemorySizePicksTheImage) {
    start(GetParam().memorySize);
    const auto expected = loadImage(GetParam().file);
    // Guards the comparison below: a missing data file would load as an empty vector, and the
    // exact size rules that out.
    ASSERT_EQ(expected.size(), GetParam().size);
    EXPECT_EQ(icp().downloadedImage(), expected);
}

// The two sizes sit on either side of the bound: 399999 still takes image A, and 400000 itself
// already takes image B.
INSTANTIATE_TEST_SUITE_P(
    Sizes, FirmwareImageTest,
    ::testing::Values(ImageCase{"JustUnder", 399999, "AP1302FirmwareA.bin", 78164},
                      ImageCase{"AtTheBound", 400000, "AP1302FirmwareB.bin", 78204}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Video modes ----

struct ModeCase {
    const char* name;
    int mode;
    bool jpeg;
    // jpegWidth is the expected content of register 0x2032: the line width with JPEG on, 0 with it
    // off.
    std::uint16_t width, height, jpegWidth;
    int outputSelect;  // -1: not checked (the mode leaves it as it was)
};

class VideoModeTest : public Ar1335Driver, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(VideoModeTest, ProgramsOutputSizeAndJpegWidth) {
    const ModeCase& c = GetParam();
    start();
    // JPEG is switched before the mode is set, because SetVideoMode writes the JPEG width
    // according to the switch: mode 50 gives 2100 with it on and 0 with it off.
    if (c.jpeg) {
        ASSERT_EQ(setJpeg(1), 0);
    }
    ASSERT_EQ(chip_.SetVideoMode(c.mode), 0);
    EXPECT_EQ(chip_.GetVideoMode(), c.mode);
    EXPECT_EQ(icp().reg16(0x2000), c.width);
    EXPECT_EQ(icp().reg16(0x2002), c.height);
    EXPECT_EQ(icp().reg16(0x2032), c.jpegWidth);
    // Only the low four bits belong to the check. Mode 23 does not set them, so there is no fixed
    // value to expect.
    if (c.outputSelect >= 0) {
        EXPECT_EQ(icp().reg16(0x2014) & 0xF, c.outputSelect);
    }
    // The bridge has to be told the same line width as the co-processor puts out, so one mode
    // change must reach both.
    EXPECT_EQ(reader_->bridge().mipi().lineWidth, c.width);
}

INSTANTIATE_TEST_SUITE_P(Modes, VideoModeTest,
                         ::testing::Values(ModeCase{"HalfJpeg", 50, true, 2100, 1560, 2100, 2},
                                           ModeCase{"HalfRaw", 50, false, 2100, 1560, 0, 2},
                                           ModeCase{"FullJpeg", 49, true, 4200, 3120, 4200, 0},
                                           ModeCase{"LargeRaw", 51, false, 3360, 2496, 0, 0},
                                           ModeCase{"HdJpeg", 23, true, 1920, 1080, 1920, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ar1335Driver, UnknownModeIsRefusedWithoutTraffic) {
    start();
    // A valid mode first, so that there is something to keep when the next calls are refused.
    ASSERT_EQ(chip_.SetVideoMode(50), 0);
    reader_->bus().clearLog();
    reader_->bridge().clearLog();
    EXPECT_EQ(chip_.SetVideoMode(52), -2);
    // The repeat shows that the first refusal did not record 52 as the current mode: a driver that
    // did so could take the second call for no change and return 0.
    EXPECT_EQ(chip_.SetVideoMode(52), -2);
    EXPECT_TRUE(reader_->bus().log().empty());
    EXPECT_TRUE(reader_->bridge().log().empty());
    EXPECT_EQ(chip_.GetVideoMode(), 50);
}

struct JpegSwitchCase {
    const char* name;
    int value;
    std::uint8_t format;
    std::uint16_t reg100C;
    int reported;
};

class JpegSwitchTest : public Ar1335Driver, public ::testing::WithParamInterface<JpegSwitchCase> {};

TEST_P(JpegSwitchTest, SendsFormatThenControlValue) {
    const JpegSwitchCase& c = GetParam();
    start();
    // The Off case first switches JPEG on, so that switching off is a real change and not the
    // state the driver started in.
    if (c.value == 0) {
        ASSERT_EQ(setJpeg(1), 0);
    }
    ASSERT_EQ(setJpeg(c.value), 0);
    EXPECT_EQ(icp().reg16(0x2012) & 0xFF, c.format);
    EXPECT_EQ(icp().reg16(0x100C), c.reg100C);
    // Starts at a value that neither case reports, so a command that succeeded without answering
    // would show.
    int mode = -1;
    ASSERT_EQ(chip_.ExecuteCommand(VEC_GET_JPEG_MODE, &mode), 0);
    EXPECT_EQ(mode, c.reported);
    EXPECT_TRUE(contains(logLines(), "CCamAR1335::ExecuteCommand: VEC_SET_JPEG_MODE(" +
                                         std::to_string(c.value) + ")"));
}

INSTANTIATE_TEST_SUITE_P(Values, JpegSwitchTest,
                         ::testing::Values(JpegSwitchCase{"On", 1, 0x01, 1, 1},
                                           JpegSwitchCase{"Off", 0, 0x8A, 3, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Exposure and gain ----

struct ExposureCase {
    const char* name;
    // In units of 100 us: 540 is 54 ms. The sensor period beside it is in microseconds.
    int exposure;
    std::uint32_t sensorPeriodUs;
    // Above the longer of the two times: 54 ms of exposure against 40 ms gives 55, and a sensor
    // period of 90 ms against the same exposure gives 95.
    unsigned periodMs;
};

class ExposureTest : public Ar1335Driver, public ::testing::WithParamInterface<ExposureCase> {};

TEST_P(ExposureTest, FramePeriodFollowsTheLongerOfExposureAndSensor) {
    const ExposureCase& c = GetParam();
    start();
    // The sensor's period must be in place before SetExposure, which takes it into account. It is
    // split into halves: 90000 is 0x15F90, so 0x0001 goes to 0x00E0 and 0x5F90 to 0x00E2.
    icp().setReg16(0x00E0, static_cast<std::uint16_t>(c.sensorPeriodUs >> 16));
    icp().setReg16(0x00E2, static_cast<std::uint16_t>(c.sensorPeriodUs));
    ASSERT_EQ(chip_.SetExposure(c.exposure), 0);
    EXPECT_EQ(chip_.framePeriod(), c.periodMs);
    // The register counts 1/256 of a microsecond, so a millisecond is 1000 x 256 = 256000.
    EXPECT_EQ(icp32(0x60E8), c.periodMs * 256000u);
    // The exposure register is in whole microseconds: 540 units of 100 us are 54000.
    EXPECT_EQ(icp32(0x500C), static_cast<std::uint32_t>(c.exposure) * 100u);
}

INSTANTIATE_TEST_SUITE_P(Periods, ExposureTest,
                         ::testing::Values(ExposureCase{"ExposureLonger", 540, 40000, 55},
                                           ExposureCase{"SensorLonger", 540, 90000, 95}),
                         [](const auto& info) { return std::string(info.param.name); });

// Same input as the ExposureLonger case, but with the register value written out: 55 x 256000 =
// 14080000. A mistake shared by the driver and the formula in the test above would show here.
TEST_F(Ar1335Driver, ExposureFramePeriodWritesFourteenMillion) {
    start();
    icp().setReg16(0x00E0, 0);
    icp().setReg16(0x00E2, 40000);
    ASSERT_EQ(chip_.SetExposure(540), 0);
    EXPECT_EQ(icp32(0x60E8), 14080000u);
}

struct GainCase {
    const char* name;
    std::uint16_t code;
    int result;
    std::uint16_t written;  // to 0x305E; 0 = nothing written
};

class GainTest : public Ar1335Driver, public ::testing::WithParamInterface<GainCase> {};

TEST_P(GainTest, CodeSelectsTheTableEntry) {
    const GainCase& c = GetParam();
    start();
    EXPECT_EQ(chip_.SetGain(c.code, 0x10, 0x20, 0x30, 0x40), c.result);
    std::vector<SimRegisterWrite> global;
    // SetGain also writes the four colour registers, so the global gain is picked out by its
    // address.
    for (const auto& w : setup_.sensor->writes())
        if (w.reg == 0x305E)
            global.push_back(w);
    if (c.written == 0) {
        // A code beyond the table is refused before the first write, so the colour gains stay as
        // they were too.
        EXPECT_TRUE(setup_.sensor->writes().empty());
    } else {
        ASSERT_EQ(global.size(), 1u);
        EXPECT_EQ(global[0].value, c.written);
    }
}

// Codes run from 0 to 27, and 28 is the first one refused. The register values do not follow one
// step over the whole range, which is why the cases are spread across it.
INSTANTIATE_TEST_SUITE_P(Codes, GainTest,
                         ::testing::Values(GainCase{"First", 0, 0, 0x2010},
                                           GainCase{"Five", 5, 0, 0x2022},
                                           GainCase{"Twenty", 20, 0, 0x2038},
                                           GainCase{"Last", 27, 0, 0x203F},
                                           GainCase{"BeyondTable", 28, -2, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The colour arguments are not written in the order they are passed: the last one, 0x44, goes to
// 0x3056, and the other three follow from 0x3058 on. The vectors are compared element by element,
// so the order of the writes counts as well. Shifted by seven, 0x11 becomes 0x880.
TEST_F(Ar1335Driver, ColourGainsGoAboveTheLowSevenBits) {
    start();
    ASSERT_EQ(chip_.SetGain(5, 0x11, 0x22, 0x33, 0x44), 0);
    std::vector<SimRegisterWrite> colours;
    for (const auto& w : setup_.sensor->writes())
        if (w.reg != 0x305E)
            colours.push_back(w);
    const std::vector<SimRegisterWrite> expected = {
        {0x3056, 0x44 << 7}, {0x3058, 0x11 << 7}, {0x305A, 0x22 << 7}, {0x305C, 0x33 << 7}};
    EXPECT_EQ(colours, expected);
}

TEST_F(Ar1335Driver, PreferredModeIsHalfForEveryKind) {
    for (int kind = 0; kind < 3; ++kind) {
        int mode = -1;
        ASSERT_EQ(chip_.GetPreferredVideoMode(kind, &mode), 0);
        EXPECT_EQ(mode, 50) << kind;
    }
}

// ---- Frame delivery ----

constexpr unsigned kFrameBytes = 8000;

// Shared by the capture tests: a buffer the driver fills, a frame source that scripts what the
// transfers deliver, and control over how long ago the lights changed.
class FrameDeliveryTest : public Ar1335Driver {
protected:
    SimFrameSource& frames() { return reader_->sim().frames(); }
    // A stream with the start of scan and the end marker at the given stream offsets.
    static std::vector<std::uint8_t> stream(std::size_t size, int startAt, int endAt) {
        // The filler holds no 0xFF, so the markers set below are the only ones a scan can find.
        std::vector<std::uint8_t> bytes(size, 0x22);
        if (startAt >= 0) {
            bytes[startAt] = 0xFF;
            bytes[startAt + 1] = 0xDA;
        }
        if (endAt >= 0) {
            bytes[endAt] = 0xFF;
            bytes[endAt + 1] = 0xD9;
        }
        return bytes;
    }
    // The driver puts the JPEG length into the first four bytes of the caller's buffer, in the
    // host's byte order; the stream itself follows from byte 4.
    std::uint32_t storedLength() const {
        std::uint32_t length = 0;
        std::memcpy(&length, buffer_.data(), sizeof length);
        return length;
    }
    int badFrames() {
        FrameInfo info{};
        chip_.GetFrameInfo(&info);
        return info.badFrames;
    }
    int capture() { return chip_.GetRawFrame(buffer_.data(), kFrameBytes); }
    // The clock moves on by ten seconds and the record gives the change a time of 0, so the lights
    // count as settled. Without this a capture could take extra transfers for late lights, and the
    // transfer counts in these tests would be off.
    void lightsChangedLongAgo() {
        platform::clock::advance(10000);
        std::uint8_t record[12] = {};
        ASSERT_EQ(chip_.ExecuteCommand(VEC_SET_LAST_LIGHT_TIME, record), 0);
    }

    // Exactly the byte count: the sanitizers catch any write past it.
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(kFrameBytes, 0);
};

TEST_F(FrameDeliveryTest, JpegStreamLengthStoredAndNothingWrittenPastTheCount) {
    start();
    ASSERT_EQ(setJpeg(1), 0);
    lightsChangedLongAgo();
    frames().clear();
    // The stream is four bytes shorter than the buffer, which leaves room for the length. The end
    // marker starts at stream offset 4996 and its two bytes count, so the length is 4998.
    frames().pushFrame(stream(kFrameBytes - 4, 6, 4996));
    ASSERT_EQ(capture(), 0);
    EXPECT_EQ(storedLength(), 4998u);
    ASSERT_EQ(frames().readSizes().size(), 1u);
    // The transfer itself must ask for no more than 7996 bytes: it starts behind the length word,
    // and four more would run past the end of the buffer.
    EXPECT_LE(frames().readSizes()[0], kFrameBytes - 4);
    EXPECT_EQ(badFrames(), 0);
}

struct BadJpegCase {
    const char* name;
    int startAt, endAt;  // stream offsets, -1 none
};

class BadJpegTest : public FrameDeliveryTest, public ::testing::WithParamInterface<BadJpegCase> {};

// A bad stream makes the driver capture again, up to six transfers, each counted as a bad frame.
// The source repeats the same stream, so no retry can succeed and the call ends with -13.
TEST_P(BadJpegTest, GivesUpAfterSixBadFrames) {
    const BadJpegCase& c = GetParam();
    start();
    ASSERT_EQ(setJpeg(1), 0);
    lightsChangedLongAgo();
    frames().clear();
    frames().pushFrame(stream(kFrameBytes - 4, c.startAt, c.endAt));
    frames().setRepeat(true);
    EXPECT_EQ(capture(), -13);
    EXPECT_EQ(frames().readCount(), 6u);
    EXPECT_EQ(badFrames(), 6);
}

INSTANTIATE_TEST_SUITE_P(Streams, BadJpegTest,
                         ::testing::Values(BadJpegCase{"NoMarkers", -1, -1},
                                           BadJpegCase{"EndBeforeStart", 2000, 100},
                                           BadJpegCase{"NoEnd", 6, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FrameDeliveryTest, OldEndMarkerBeyondTheTransferIsIgnored) {
    start();
    ASSERT_EQ(setJpeg(1), 0);
    lightsChangedLongAgo();
    // An end marker left over from an earlier, longer frame. The transfers stop after 5000 bytes
    // and bring a start marker without an end, so a scan of the whole buffer would pair the new
    // start with this old end and accept the frame.
    buffer_[7000] = 0xFF;
    buffer_[7001] = 0xD9;
    frames().clear();
    frames().setDefaultBehaviour(SimReadBehaviour::shortRead(5000));
    frames().pushFrame(stream(kFrameBytes - 4, 6, -1));
    frames().setRepeat(true);
    EXPECT_EQ(capture(), -13);
    // The length is set to 0 when no end is found, so a caller does not see a stale one.
    EXPECT_EQ(storedLength(), 0u);
}

struct SkipCase {
    const char* name;
    int skipFlag;
    bool lateLights;
    // One transfer for the frame itself and three more for each skip: 1 without a skip, 4 with the
    // flag, and 7 when the lights are found late twice (1 + 3 + 3).
    std::size_t reads;
    bool lightAhead = false;  // the last change stamped an hour ahead of the clock
};

class SkipFrameTest : public FrameDeliveryTest, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(SkipFrameTest, SkippedFrameLeadsToThreeMoreCaptures) {
    const SkipCase& c = GetParam();
    start();
    if (c.lateLights || c.lightAhead) {
        auto now = static_cast<std::int64_t>(platform::clock::nowNs());
        // An hour in nanoseconds. A change stamped in the future gives a negative age, which must
        // count as settled; taken for a recent change, it would cost extra transfers.
        if (c.lightAhead)
            now += std::int64_t{3600} * 1000 * 1000000;
        std::uint8_t record[12] = {};
        // The first eight bytes of the record are the time of the change, in nanoseconds on the
        // same clock the driver reads.
        std::memcpy(record, &now, sizeof now);
        ASSERT_EQ(chip_.ExecuteCommand(VEC_SET_LAST_LIGHT_TIME, record), 0);
    } else {
        lightsChangedLongAgo();
    }
    int flag = c.skipFlag;
    ASSERT_EQ(chip_.ExecuteCommand(VEC_SET_SKIP_FRAME_FLAG, &flag), 0);
    frames().clear();
    frames().pushFrame(std::vector<std::uint8_t>(kFrameBytes, 0x40));
    frames().setRepeat(true);
    EXPECT_EQ(capture(), 0);
    EXPECT_EQ(frames().readCount(), c.reads);
    // The flag alone also leads to a skip, but without this line, so the log tells the two reasons
    // apart.
    EXPECT_EQ(contains(logLines(), "CCamAR1335::GetRawFrame: Late lights, skip one more frame"),
              c.lateLights);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, SkipFrameTest,
    ::testing::Values(SkipCase{"NoSkip", 0, false, 1}, SkipCase{"SkipFlag", 1, false, 4},
                      SkipCase{"LateLightsRecheckedOnce", 0, true, 7},
                      SkipCase{"LightAnHourAheadIsSettled", 0, false, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Every raw transfer fails: the transport refuses it, or it ends short while its wait succeeds
// (a short transfer is a bad frame all the same, never a frame). Six tries, then the failure.
struct RawFailureCase {
    const char* name;
    SimReadBehaviour behaviour;
    int expected;
};
class RawFailureTest : public FrameDeliveryTest,
                       public ::testing::WithParamInterface<RawFailureCase> {};

TEST_P(RawFailureTest, IsBounded) {
    start();
    lightsChangedLongAgo();
    frames().clear();
    // Set as the default with no frame queued, so the retries meet the same failure as the first
    // transfer.
    frames().setDefaultBehaviour(GetParam().behaviour);
    EXPECT_EQ(capture(), GetParam().expected);
    EXPECT_EQ(frames().readCount(), 6u);
    EXPECT_EQ(badFrames(), 6);
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, RawFailureTest,
    ::testing::Values(
        RawFailureCase{"TransportRefuses", SimReadBehaviour::fail(ERROR_GEN_FAILURE), -13},
        RawFailureCase{"EndsShortWaitSucceeds", SimReadBehaviour::shortRead(kFrameBytes / 2), -13}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Calibration table ----

CalibrationEntry entry(int mode, int light, std::uint16_t gain, std::uint16_t red,
                       std::uint16_t exposure, std::uint16_t colours = 64) {
    // One value serves blue and both greens, and red is given apart, so a test can tell red from
    // the other colours in what the driver programs.
    return CalibrationEntry{mode, light, gain, colours, red, colours, colours, exposure, 0};
}

// Gain, red and exposure differ in each entry, so the values found in the registers show which
// entry was used. There is none for light 17 or 18: requests for those have to fall back to
// another light.
std::vector<CalibrationEntry> restoreTable() {
    return {entry(50, 3, 5, 100, 100), entry(50, 30, 6, 110, 600), entry(50, 20, 7, 120, 700),
            entry(50, 22, 8, 130, 800), entry(50, 1, 9, 140, 900)};
}

class CalibrationTableTest : public FrameDeliveryTest {
protected:
    void fill(const std::vector<CalibrationEntry>& table) {
        for (const CalibrationEntry& e : table)
            ASSERT_EQ(chip_.AppendCalibrationEntry(e), 0);
    }
    // Captures one frame of a repeated grey card and gives the number of transfers it took.
    std::size_t transfersOfOneCapture() {
        // With settled lights, the one thing that can add transfers is a pending skip: the count
        // is 1 without it and 4 with it.
        lightsChangedLongAgo();
        frames().clear();
        frames().pushFrame(std::vector<std::uint8_t>(kFrameBytes, 0x40));
        frames().setRepeat(true);
        EXPECT_EQ(capture(), 0);
        return frames().readCount();
    }
};

struct RestoreCase {
    const char* name;
    // For light 3 the level moves the exposure from its own entry toward light 30's in fifths:
    // level 1 is the entry itself, level 4 is three fifths of the way, and level 6 is light 30's
    // entry. For light 18 the level chooses between the entries of lights 20 and 22.
    int light, level;
    std::uint32_t exposure;  // 100 us units, as programmed
    std::uint16_t gainCode;
    std::uint16_t red;
    std::uint16_t preset52CA;
};

class RestoreSettingsTest : public CalibrationTableTest,
                            public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(RestoreSettingsTest, ProgramsTheEntryAndSkipsTheNextFrame) {
    const RestoreCase& c = GetParam();
    start();
    fill(restoreTable());
    logLines();
    EXPECT_EQ(chip_.RestoreSettings(50, c.light, c.level, 1), 0);
    EXPECT_EQ(icp32(0x500C), c.exposure * 100);
    EXPECT_EQ(setup_.sensor->reg(0x305E), 0x2018 + 2 * c.gainCode);
    // The colour gains are stored shifted left by seven, which is undone here to compare with the
    // table's value.
    EXPECT_EQ(setup_.sensor->reg(0x305A) >> 7, c.red);
    EXPECT_EQ(icp().reg16(0x52CA), c.preset52CA);
    EXPECT_FALSE(contains(logLines(), "Calibration data was not found"));
    // The frame after the restore is discarded: three more captures follow it.
    EXPECT_EQ(transfersOfOneCapture(), 4u);
}

// Gain codes 5-12 sit two apart in the sensor's table: 0x2018 + 2 x code.
INSTANTIATE_TEST_SUITE_P(
    Lights, RestoreSettingsTest,
    // Light 30's exposure taken at light 3's gains (its own are higher): 600 x 1.09 = 655, three
    // fifths of the way from 100.
    ::testing::Values(RestoreCase{"Light3Level4MovesTowardLight30", 3, 4, 433, 5, 100, 0x0402},
                      RestoreCase{"Light3Level6UsesLight30", 3, 6, 600, 6, 110, 0x0402},
                      RestoreCase{"Light3Level0CountsAs1", 3, 0, 100, 5, 100, 0x0402},
                      RestoreCase{"Light18Level3UsesLight20", 18, 3, 700, 7, 120, 0x0432},
                      RestoreCase{"Light18Level7UsesLight22", 18, 7, 800, 8, 130, 0x0432},
                      RestoreCase{"Light17UsesLight1", 17, 1, 900, 9, 140, 0x0432}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CalibrationTableTest, MissingEntryReturnsZeroAndSkipsTheNextFrame) {
    start();
    fill(restoreTable());
    logLines();
    // The table has no light 25. The call still returns 0, so the log line is what tells a
    // caller's mistake apart from a restore that worked.
    EXPECT_EQ(chip_.RestoreSettings(50, 25, 1, 1), 0);
    EXPECT_TRUE(contains(logLines(),
                         "CCamAR1335::RestoreSettings: ERROR - Calibration data was not found"));
    // 540 is the exposure of none of the entries, so no neighbouring light was used in place of
    // the missing one.
    EXPECT_EQ(icp32(0x500C), 540u * 100);
    EXPECT_EQ(transfersOfOneCapture(), 4u);
}

struct CopyCase {
    const char* name;
    std::vector<CalibrationEntry> table;
    int light, videoMode;
    int result;
    CalibrationEntry stored;  // videoMode 0: nothing stored
};

class CalibrateWithoutCaptureTest : public CalibrationTableTest,
                                    public ::testing::WithParamInterface<CopyCase> {};

// These lights are calibrated by calculation from entries already in the table, so not one frame
// may be read. The result is appended, and the checks look at the last entry.
TEST_P(CalibrateWithoutCaptureTest, StoresTheDerivedEntry) {
    const CopyCase& c = GetParam();
    start();
    fill(c.table);
    frames().clear();
    EXPECT_EQ(chip_.CalibrateV(c.light, c.videoMode, 1), c.result);
    EXPECT_EQ(frames().readCount(), 0u);
    const std::size_t count = c.table.size() + (c.stored.videoMode != 0 ? 1 : 0);
    ASSERT_EQ(chip_.calibrationCount(), count);
    // With nothing stored, the last entry would be one the test put in itself.
    if (c.stored.videoMode == 0)
        return;
    const CalibrationEntry e = chip_.calibrationEntry(count - 1);
    EXPECT_EQ(e.videoMode, c.stored.videoMode);
    EXPECT_EQ(e.lightMode, c.stored.lightMode);
    EXPECT_EQ(e.gainIndex, c.stored.gainIndex);
    EXPECT_EQ(e.blue, c.stored.blue);
    EXPECT_EQ(e.red, c.stored.red);
    EXPECT_EQ(e.greenBlue, c.stored.greenBlue);
    EXPECT_EQ(e.greenRed, c.stored.greenRed);
    EXPECT_EQ(e.exposure, c.stored.exposure);
}

// The gains exceed eight bits on purpose: a derived entry keeps the low byte of light 18's gains,
// 0x1A0 becoming 0xA0 and 0x150 becoming 0x50. Light 22 has other gains, so using them by mistake
// would show.
std::vector<CalibrationEntry> derivedTable(bool withLight22) {
    std::vector<CalibrationEntry> t{entry(50, 18, 5, 0x1A0, 1000, 0x150)};
    if (withLight22)
        t.push_back(entry(50, 22, 5, 0x120, 2000, 0x120));
    return t;
}

// Sixty entries fill the table. The padding is for mode 49 and does not match the lookup for mode
// 50, so the entry could be derived as before and is refused for lack of room alone.
std::vector<CalibrationEntry> fullTable() {
    std::vector<CalibrationEntry> t = derivedTable(true);
    while (t.size() < 60)
        t.push_back(entry(49, 1, 5, 128, 100));
    return t;
}

// Lights 19 to 21 lie at quarter steps between light 18 and light 22: 1000 + (2000 - 1000) / 4 =
// 1250 for light 19, then 1500 and 1750. Without light 22, light 19 takes three quarters of light
// 18's exposure, 750.
INSTANTIATE_TEST_SUITE_P(
    Derived, CalibrateWithoutCaptureTest,
    ::testing::Values(
        CopyCase{"Light19", derivedTable(true), 19, 50, 0, entry(50, 19, 5, 0xA0, 1250, 0x50)},
        CopyCase{"Light20", derivedTable(true), 20, 50, 0, entry(50, 20, 5, 0xA0, 1500, 0x50)},
        CopyCase{"Light21", derivedTable(true), 21, 50, 0, entry(50, 21, 5, 0xA0, 1750, 0x50)},
        CopyCase{"Light19WithoutLight22", derivedTable(false), 19, 50, 0,
                 entry(50, 19, 5, 0xA0, 750, 0x50)},
        CopyCase{"HdModeCopiesTheHalfModeEntry",
                 {entry(50, 1, 7, 0x1C8, 333, 0x155)},
                 1,
                 23,
                 0,
                 entry(23, 1, 7, 0xC8, 333, 0x55)},
        CopyCase{"FullTableRefusesTheEntry", fullTable(), 19, 50, -2, entry(0, 0, 0, 0, 0)}),
    [](const auto& info) { return std::string(info.param.name); });

// The calibration reads and appends the table while the reader's other threads restore from
// it: both under the device lock (the thread sanitizer checks the table's accesses).
TEST_F(CalibrationTableTest, CalibrationAppendsWhileAnotherThreadRestores) {
    start();
    fill(derivedTable(true));
    std::atomic<bool> done{false};
    // Light 18 at level 3 looks for light 20's entry, which the other thread appends during the
    // loop, so the lookup may or may not find it. Its result is therefore not checked.
    std::thread restorer([&] {
        while (!done.load())
            chip_.RestoreSettings(50, 18, 3, 1);
    });
    // EXPECT and not ASSERT: returning from the test while the thread is still joinable would end
    // the process.
    for (int light : {19, 20, 21}) {
        EXPECT_EQ(chip_.CalibrateV(light, 50, 1), 0);
    }
    done.store(true);
    restorer.join();
    // Read after the join, when the table no longer changes: two entries from the start and three
    // derived ones. Index 3 is light 20, halfway between 1000 and 2000.
    ASSERT_EQ(chip_.calibrationCount(), 5u);
    EXPECT_EQ(chip_.calibrationEntry(3).exposure, 1500);
}

// ---- JPEG stream scan ----

struct ScanCase {
    const char* name;
    // Offsets count from the start of the buffer, so they include the four bytes of the length
    // word.
    std::vector<std::pair<unsigned, std::uint8_t>> marks;  // offset of FF, second byte
    unsigned transferred;
    // End marker offset + 2 for the marker - 4 for the length word: an end at 5000 gives 4998.
    std::uint32_t length;
    bool good;
};

class JpegScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(JpegScanTest, StoresTheStreamLength) {
    const ScanCase& c = GetParam();
    std::vector<std::uint8_t> buffer(8000, 0x11);
    for (const auto& [at, second] : c.marks) {
        buffer[at] = 0xFF;
        buffer[at + 1] = second;
    }
    const ci::JpegScan scan = ci::scanJpegTransfer(buffer.data(), c.transferred);
    EXPECT_EQ(scan.length, c.length);
    // A length alone does not make a good frame. With the end at 100 and the start at 200 the scan
    // still reports 100 + 2 - 4 = 98, and it is startBeforeEnd that rejects the stream.
    EXPECT_EQ(scan.length != 0 && scan.startBeforeEnd, c.good);
    std::uint32_t stored = 0;
    std::memcpy(&stored, buffer.data(), sizeof stored);
    // The length also goes into the buffer when it is 0, replacing the filler; a scan that
    // returned early without writing would leave 0x11111111 there.
    EXPECT_EQ(stored, c.length);
}

// The last two cases fix the limit of the scan at 5000 bytes: an end marker in bytes 4998 and 4999
// is still found, and one at 6000 is not.
INSTANTIATE_TEST_SUITE_P(
    Streams, JpegScanTest,
    ::testing::Values(ScanCase{"StartThenEnd", {{10, 0xDA}, {5000, 0xD9}}, 8000, 4998, true},
                      ScanCase{"NoMarkers", {}, 8000, 0, false},
                      ScanCase{"EndBeforeStart", {{100, 0xD9}, {200, 0xDA}}, 8000, 98, false},
                      ScanCase{"OldEndBeyondTransfer", {{10, 0xDA}, {6000, 0xD9}}, 5000, 0, false},
                      ScanCase{"EndAtLastPair", {{10, 0xDA}, {4998, 0xD9}}, 5000, 4996, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace citest
