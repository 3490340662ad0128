// The MT9P031 driver over the simulated reader and its sensor model: video modes and blanking,
// the register access, the frame timing on the virtual clock and the frame grab's recovery.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "ComponentFixture.h"
#include "camreader/SimFrameSource.h"
#include "camreader/SimI2CBus.h"
#include "camreader/SimMt9p031.h"
#include "camscene/SimSceneRenderer.h"
#include "chips/CCamMT9P031.h"
#include "ci/CCamFirmware.h"
#include "ci/CCamFirmwareFX3.h"

namespace citest {
namespace {

using namespace sim::camreader;

constexpr std::uint16_t kFx2FifoState = 0xE6A7;
constexpr std::uint8_t kFx2FifoEmpty = 0x02;
// Ability bit that switches the FX2 pacing off. It shows in the blanking table: mode 7 behind a
// USB 2 host gets a horizontal blank of 0x0450 without the bit and 0x0250 with it.
constexpr std::uint32_t kNoPacing = 0x20000000;
constexpr std::size_t kMode1Bytes = 2048 * 1536;
constexpr std::size_t kMode21Bytes = 648 * 486;

// The bridge and bus a reader gives the driver: FX3 in bridge mode 4 or 2, FX2 behind a USB 3
// host (the alternate interface) or a USB 2 host.
enum class Bridge { Fx3Mode4, Fx3Mode2, Fx2Alternate, Fx2 };

// Both FX2 bridges get the same speed byte 4, so the host controller is what separates them: EHCI
// for the USB 2 host, xHCI for the alternate interface. The two FX3 bridges share the xHCI host
// and differ in the speed byte, 2 or 4.
FakeReaderConfig readerConfig(Bridge bridge) {
    const bool fx3 = bridge == Bridge::Fx3Mode4 || bridge == Bridge::Fx3Mode2;
    FakeReaderConfig config = fakeReaderConfig(fx3 ? kFx3Product : kFx2Product);
    config.reader.speedByte = bridge == Bridge::Fx3Mode2 ? 2 : 4;
    config.reader.host = bridge == Bridge::Fx2 ? platform::devicetree::UsbHost::Ehci
                                               : platform::devicetree::UsbHost::Xhci;
    return config;
}

// The reader hub the driver binds to: the fake reader's transport, I2C and memory, and the
// bridge's firmware component.
class Mt9p031Hub final : public EmptyReader {
public:
    explicit Mt9p031Hub(FakeReader& reader) : reader_(reader) {
        // The cast gives both arms of the conditional a common pointer type. Both firmware
        // components exist as members, but bindFirmware() initialises just the chosen one, which
        // is also the one GetFirmware() hands out. The hub holds the reader by reference, which is
        // why TearDown() drops the hub first.
        firmware_ = reader.isFx3() ? static_cast<IFirmware*>(&fx3_) : &fx2_;
    }
    int bindFirmware() { return firmware_->Initialize(this); }
    IUsbDevice* GetUsbDevice() override { return reader_.GetUsbDevice(); }
    II2C* GetI2C() override { return reader_.GetI2C(); }
    IMemory* GetMemory() override { return reader_.GetMemory(); }
    IFirmware* GetFirmware() override { return firmware_; }

private:
    FakeReader& reader_;
    ci::CCamFirmware fx2_;
    ci::CCamFirmwareFX3 fx3_;
    IFirmware* firmware_ = nullptr;
};

class Mt9p031Fixture : public ComponentFixture {
protected:
    // Builds the chain in the order the parts need each other: reader, sensor on its bus, frame
    // path, hub with bound firmware, then the driver. The logs and writes of initialisation are
    // thrown away at the end, so that a test sees just what it causes itself.
    void start(Bridge bridge = Bridge::Fx3Mode4, std::uint32_t abilities = kNoPacing,
               std::shared_ptr<SimFrameRenderer> renderer = nullptr) {
        FakeReader& reader = openReader(readerConfig(bridge));
        sensor_ = simAttachMt9p031(reader.bus());
        sensor_->connectFrames(
            {&reader.sim().frames(), &reader.bridge(), [this] { return lit_; }, renderer});
        // The FX2 bridge reports its FIFO drained unless a test says otherwise.
        reader.bridge().writeRam(kFx2FifoState, {kFx2FifoEmpty});
        hub_ = std::make_unique<Mt9p031Hub>(reader);
        ASSERT_EQ(hub_->bindFirmware(), 0);
        const VideoChipInitParams params{1, abilities, 0, 0, 0};
        ASSERT_EQ(chip_.Initialize(hub_.get(), &params), 0);
        reader.clearLogs();
        sensor_->clearWrites();
        logLines();
    }
    void TearDown() override {
        hub_.reset();
        ComponentFixture::TearDown();
    }
    SimFrameSource& frames() { return reader_->sim().frames(); }
    std::vector<SimRegisterWrite> writesTo(std::uint16_t reg) {
        std::vector<SimRegisterWrite> found;
        for (const SimRegisterWrite& w : sensor_->writes()) {
            if (w.reg == reg)
                found.push_back(w);
        }
        return found;
    }
    // Frames that never arrive from the read with this index on (count of them, -1 for ever).
    void failReads(std::size_t first, int count,
                   SimReadBehaviour how = SimReadBehaviour::pending()) {
        if (count < 0) {
            frames().setDefaultBehaviour(how);
            return;
        }
        for (int i = 0; i < count; ++i)
            frames().setReadBehaviour(first + i, how);
    }
    int grab(std::vector<std::uint8_t>& frame) {
        return chip_.GetRawFrame(frame.data(), static_cast<unsigned>(frame.size()));
    }
    // Counts lines that contain the text, not exact matches, so a longer line with the same
    // beginning is counted too.
    static int countLines(const std::vector<std::string>& lines, const std::string& text) {
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
            return l.find(text) != std::string::npos;
        }));
    }

    std::shared_ptr<SimMt9p031> sensor_;
    SimLitGroups lit_;
    std::unique_ptr<Mt9p031Hub> hub_;
    ci::CCamMT9P031 chip_;
};

// ---- Video modes ----

struct ModeCase {
    const char* name;
    int mode;
    int width;
    int height;
    std::size_t bytes;
};

class Mt9p031ModeTest : public Mt9p031Fixture, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(Mt9p031ModeTest, SensorPutsOutTheModesSize) {
    const ModeCase& c = GetParam();
    start();
    ASSERT_EQ(chip_.SetVideoMode(c.mode), 0);
    EXPECT_EQ(chip_.GetVideoMode(), c.mode);
    EXPECT_EQ(sensor_->outputWidth(), c.width);
    EXPECT_EQ(sensor_->outputHeight(), c.height);
    // Every change reached the sensor at the synchronised release.
    EXPECT_EQ(sensor_->effective(0x07) & 1, 0);
    const auto sync = writesTo(0x07);
    ASSERT_EQ(sync.size(), 2u);
    EXPECT_EQ(sync[0].value, 0x1F83);
    EXPECT_EQ(sync[1].value, 0x1F82);

    std::vector<std::uint8_t> frame(c.bytes);
    EXPECT_EQ(grab(frame), 0);
    EXPECT_EQ(sensor_->framesPutOut(), 1u);
    EXPECT_EQ(frames().lostBytes(), 0u);
}

// The byte count is width x height at one byte per pixel. The binned modes are fractions of an
// unbinned one: mode 3 is half of mode 1 each way, mode 19 half and mode 21 a quarter of mode 7,
// as 2592 / 4 = 648 and 1944 / 4 = 486.
const ModeCase kModeCases[] = {
    {"Mode1", 1, 2048, 1536, 3145728},       {"Mode3Binned", 3, 1024, 768, 786432},
    {"Mode7Full", 7, 2592, 1944, 5038848},   {"Mode19Binned", 19, 1296, 972, 1259712},
    {"Mode21Binned4", 21, 648, 486, 314928}, {"Mode23", 23, 1920, 1080, 2073600},
    {"Mode30", 30, 2560, 1920, 4915200},
};
INSTANTIATE_TEST_SUITE_P(CCamMT9P031, Mt9p031ModeTest, ::testing::ValuesIn(kModeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Blanking by bridge, pixel-clock step and FX2 pacing.
struct BlankingCase {
    const char* name;
    Bridge bridge;
    std::uint32_t abilities;
    int clockSteps;  // pixel-clock steps down before the mode is set
    int mode;
    std::uint16_t horizontal;
    std::uint16_t vertical;
    std::uint16_t readMode2;
};

class Mt9p031BlankingTest : public Mt9p031Fixture,
                            public ::testing::WithParamInterface<BlankingCase> {
protected:
    // Failed grabs until the driver has stepped its pixel clock down n times: the first
    // failure raises the read timeout, then every second one steps.
    void stepClockDown(int n) {
        if (n == 0)
            return;
        // Mode 21's frames fit one read, so reads and attempts count alike.
        ASSERT_EQ(chip_.SetVideoMode(21), 0);
        // For n = 4 this is 9 failures. A grab gives up after six attempts, so the first call
        // reaches step 2, at the third and fifth failure. The run carries over into the second
        // call, where the seventh failure brings step 3 and the ninth step 4, and the read after
        // that succeeds. Three calls are thus enough.
        const int failures = 1 + 2 * n;
        failReads(0, failures);
        std::vector<std::uint8_t> frame(kMode21Bytes);
        for (int call = 0; call < 3 && chip_.freqDiv() < n; ++call)
            grab(frame);
        ASSERT_EQ(chip_.freqDiv(), n);
        frames().clear();
        sensor_->clearWrites();
    }
};

TEST_P(Mt9p031BlankingTest, ModeGetsItsBlanking) {
    const BlankingCase& c = GetParam();
    start(c.bridge, c.abilities);
    stepClockDown(c.clockSteps);
    // With clock steps the helper has already set mode 21, so for that case this repeats the
    // current mode. The checks read effective(), the values in force, and not the writes, because
    // the blanking may come from the recovery's own programming.
    ASSERT_EQ(chip_.SetVideoMode(c.mode), 0);
    EXPECT_EQ(sensor_->effective(0x05), c.horizontal);
    EXPECT_EQ(sensor_->effective(0x06), c.vertical);
    EXPECT_EQ(sensor_->effective(0x20), c.readMode2);
}

// Rows with the same mode show what moves the blanking. Mode 21 on FX3 goes from 0x0250 to 0x0750
// after four clock steps, the value the FX2 alternate interface has without a step. Paced mode 19
// gets 0x0500 behind a USB 2 host and 0x0600 on the alternate interface.
const BlankingCase kBlankingCases[] = {
    {"Mode21Fx2Alternate", Bridge::Fx2Alternate, kNoPacing, 0, 21, 0x0750, 8, 0x60},
    {"Mode21Fx3", Bridge::Fx3Mode4, kNoPacing, 0, 21, 0x0250, 8, 0x60},
    {"Mode21Fx3WideClock", Bridge::Fx3Mode4, kNoPacing, 4, 21, 0x0750, 8, 0x60},
    {"Mode1Fx3", Bridge::Fx3Mode4, kNoPacing, 0, 1, 0x008B, 0x18, 0x40},
    {"Mode1Fx2Alternate", Bridge::Fx2Alternate, kNoPacing, 0, 1, 0x0550, 0x19, 0x40},
    {"Mode3Fx3", Bridge::Fx3Mode4, kNoPacing, 0, 3, 0x0024, 7, 0x40},
    {"Mode7Fx3", Bridge::Fx3Mode4, kNoPacing, 0, 7, 0x0050, 8, 0x40},
    {"Mode7Fx3Mode2", Bridge::Fx3Mode2, kNoPacing, 0, 7, 0x01D0, 0x18, 0x40},
    {"Mode7Fx2Paced", Bridge::Fx2, 0, 0, 7, 0x0450, 8, 0x40},
    {"Mode7Fx2Unpaced", Bridge::Fx2, kNoPacing, 0, 7, 0x0250, 8, 0x40},
    {"Mode19Fx2Paced", Bridge::Fx2, 0, 0, 19, 0x0500, 8, 0x40},
    {"Mode19Fx2AlternatePaced", Bridge::Fx2Alternate, 0, 0, 19, 0x0600, 8, 0x40},
    {"Mode19Fx3", Bridge::Fx3Mode4, kNoPacing, 0, 19, 0x0250, 0x18, 0x60},
    {"Mode23Fx3", Bridge::Fx3Mode4, kNoPacing, 0, 23, 0x0450, 0x18, 0x40},
    {"Mode23Fx2Alternate", Bridge::Fx2Alternate, kNoPacing, 0, 23, 0x0750, 0x19, 0x40},
};
INSTANTIATE_TEST_SUITE_P(CCamMT9P031, Mt9p031BlankingTest, ::testing::ValuesIn(kBlankingCases),
                         [](const auto& info) { return std::string(info.param.name); });

class CCamMT9P031Test : public Mt9p031Fixture {};

TEST_F(CCamMT9P031Test, InitializeResetsTheSensorOntoItsFirstClock) {
    start();
    EXPECT_EQ(chip_.interfaceKind(), 1);
    EXPECT_EQ(sensor_->effective(0x11), 0x1802);  // M 24, N 3
    EXPECT_EQ(sensor_->effective(0x12), 1);       // P1 2
    EXPECT_EQ(sensor_->effective(0x10), 0x53);
    EXPECT_EQ(sensor_->effective(0x1E), 0x4306);
    EXPECT_DOUBLE_EQ(sensor_->pixelClockMHz(), 96.0);
    EXPECT_FALSE(sensor_->inReset());
    int chipId = 0;
    int second = -1;
    EXPECT_EQ(chip_.GetVersion(&chipId, &second), 0);
    EXPECT_EQ(chipId, 0x1801);
    EXPECT_EQ(second, 0);
}

TEST_F(CCamMT9P031Test, RejectedModeTogglesOnlyTheSynchroniseBitAndKeepsTheMode) {
    start();
    ASSERT_EQ(chip_.SetVideoMode(7), 0);
    sensor_->clearWrites();
    EXPECT_EQ(chip_.SetVideoMode(2), -2);
    const std::vector<SimRegisterWrite> expected = {{0x07, 0x1F83}, {0x07, 0x1F82}};
    EXPECT_EQ(sensor_->writes(), expected);
    EXPECT_EQ(chip_.GetVideoMode(), 7);
}

TEST_F(CCamMT9P031Test, CurrentModeLogsTheSpeedAndWritesNothing) {
    start(Bridge::Fx3Mode2);
    ASSERT_EQ(chip_.SetVideoMode(21), 0);
    sensor_->clearWrites();
    logLines();
    EXPECT_EQ(chip_.SetVideoMode(21), 0);
    EXPECT_TRUE(sensor_->writes().empty());
    EXPECT_TRUE(contains(logLines(), "USB device speed 2"));
}

// The shutter counts rows, and each mode has rows of its own: a pair restored while another mode
// runs integrates its exposure once its own mode is programmed.
TEST_F(CCamMT9P031Test, PairRestoredWhileAnotherModeRunsIntegratesItsExposureInItsMode) {
    start();
    ASSERT_EQ(chip_.SetVideoMode(1), 0);
    // Exposure 500 is 50 ms, in units of 100 us. In mode 1 that is about 1628 rows of 30.708 us,
    // in mode 21 about 1347 of 37.125 us. Keeping the 1628 rows across the mode change would
    // integrate about 60.4 ms, far outside the tolerance of one unit, so the exposure has to be
    // converted again.
    ASSERT_EQ(chip_.AppendCalibrationEntry({21, 27, 7, 20, 20, 20, 20, 500, 0}), 0);
    ASSERT_EQ(chip_.RestoreSettings(21, 27, 1, 1), 0);
    EXPECT_NEAR(sensor_->exposureSeconds() * 1e4, 500, 1.0);
    ASSERT_EQ(chip_.SetVideoMode(21), 0);
    EXPECT_NEAR(sensor_->exposureSeconds() * 1e4, 500, 1.0) << "in mode 21's rows";
}

TEST_F(CCamMT9P031Test, PreferredModesAndJpegAnswer) {
    start();
    struct Preferred {
        int kind;
        int mode;
    };
    for (const Preferred p :
         {Preferred{0, 21}, Preferred{1, 7}, Preferred{2, 19}, Preferred{3, -5}}) {
        // Starts at -5, which is no mode: kind 3 returns success but leaves the output untouched,
        // so the result code alone does not tell a caller that a mode was stored.
        int mode = -5;
        EXPECT_EQ(chip_.GetPreferredVideoMode(p.kind, &mode), 0);
        EXPECT_EQ(mode, p.mode) << p.kind;
    }
    std::int32_t jpeg = 7;
    EXPECT_EQ(chip_.ExecuteCommand(VEC_GET_JPEG_MODE, &jpeg), 0);
    EXPECT_EQ(jpeg, 0);
    EXPECT_EQ(chip_.ExecuteCommand(VEC_SET_LAST_LIGHT_TIME, &jpeg), -2);
    EXPECT_EQ(chip_.ExecuteCommand(0, &jpeg), -2);
    EXPECT_EQ(chip_.ExecuteCommand(15, &jpeg), -2);
    EXPECT_EQ(chip_.ExecuteCommand(VEC_GET_JPEG_MODE, nullptr), -2);
}

// ---- Register access and timing ----

struct GainCase {
    const char* name;
    int gainIndex;
    int colourGain;
    std::uint16_t value;
};

class Mt9p031GainTest : public ::testing::TestWithParam<GainCase> {};

TEST_P(Mt9p031GainTest, EncodesAnalogCodeDoublingBitAndDigitalGain) {
    const GainCase& c = GetParam();
    std::uint16_t value = 0;
    ci::CCamMT9P031::GainRegisterValue(c.gainIndex, c.colourGain, &value);
    EXPECT_EQ(value, c.value);
}

// The code counts from 8: index 0 gives 8 and index 23 gives 31. From 24 on, bit 6 (0x40) doubles
// a halved code: 24 + 8 = 32 = 2 x 16, so 0x40 | 0x10 = 0x50. The colour gain goes to the high
// byte with its low six bits, so 0x45 becomes 5.
const GainCase kGainCases[] = {
    {"Lowest", 0, 0, 0x0008},
    {"LastWithoutDoubling", 23, 0, 0x001F},
    {"FirstDoubled", 24, 0, 0x0050},
    {"ColourGainInHighByte", 7, 5, 0x050F},
    {"ColourGainCutToSixBits", 7, 0x45, 0x050F},
};
INSTANTIATE_TEST_SUITE_P(CCamMT9P031, Mt9p031GainTest, ::testing::ValuesIn(kGainCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CCamMT9P031Test, SetRegistersTakesHighByteFirstAndRetimesOnShutter) {
    start();
    ASSERT_EQ(chip_.SetVideoMode(1), 0);
    const std::uint32_t periodBefore = chip_.doubleFramePeriod();
    // Entries are triples of register, high byte and low byte, so the length has to be a multiple
    // of three; the length 4 further down is refused with -2.
    const std::uint8_t entries[] = {0x09, 0x01, 0x00};
    ASSERT_EQ(chip_.SetRegisters(entries, 3), 0);
    EXPECT_EQ(sensor_->reg(0x09), 256);
    EXPECT_EQ(chip_.shadow(0x09), 256);
    // Mode 1 at 96 MHz: rows of 2 x (1024 + 450) pixel periods; the mode programs its exposure
    // (860 units) in them, a frame longer than the window; a shutter of 256 rows makes one
    // 1536 + 0x18 + 1 rows long.
    EXPECT_EQ(periodBefore, 172u);
    // With rows of 2948 / 96 = 30.708 us, 1561 rows are 47.9 ms, doubled and cut to 95. For the
    // long shutter, 4097 rows exceed those 1561 and set the frame length instead: 125.8 ms,
    // doubled and cut to 251.
    EXPECT_EQ(chip_.doubleFramePeriod(), 95u);
    const std::uint8_t longShutter[] = {0x09, 0x10, 0x00};
    ASSERT_EQ(chip_.SetRegisters(longShutter, 3), 0);
    EXPECT_EQ(chip_.doubleFramePeriod(), 251u);  // 4096 + 1 rows

    EXPECT_EQ(chip_.SetRegisters(entries, 4), -2);
    EXPECT_EQ(chip_.SetRegisters(nullptr, 3), -2);
}

TEST_F(CCamMT9P031Test, GetRegistersStoresEachReadLowByteFirst) {
    start();
    sensor_->setReg(0x2C, 0x1234);
    std::uint8_t out[4] = {};
    // The count is in bytes and each 16-bit read fills two, so 4 bytes take two reads of the same
    // register; the address does not advance. The low byte comes first here, the opposite of what
    // SetRegisters takes.
    unsigned count = 4;
    ASSERT_EQ(chip_.GetRegisters(out, &count, 0x2C), 0);
    const std::uint8_t expected[] = {0x34, 0x12, 0x34, 0x12};
    EXPECT_TRUE(std::equal(out, out + 4, expected));
    const auto reads = reader_->bus().log();
    EXPECT_EQ(std::count_if(reads.begin(), reads.end(),
                            [](const SimI2CTransaction& t) { return t.id == 0x0448; }),
              2);
    EXPECT_EQ(chip_.GetRegisters(nullptr, &count, 0x2C), -2);
}

TEST_F(CCamMT9P031Test, WriteRegOfTheShutterRetimesAndReadRegReadsBack) {
    start();
    ASSERT_EQ(chip_.SetVideoMode(21), 0);
    ASSERT_EQ(chip_.WriteReg(0x09, 0x20, 0x00), 0);
    std::uint8_t high = 0;
    std::uint8_t low = 0;
    ASSERT_EQ(chip_.ReadReg(0x09, &high, &low), 0);
    EXPECT_EQ(high, 0x20);
    EXPECT_EQ(low, 0x00);
    // Mode 21 at 96 MHz: rows of 2 x (324 + 1458) pixel periods (the 4 x 4 binning's minimum
    // blank), 8192 + 1 of them a frame.
    EXPECT_EQ(chip_.doubleFramePeriod(), 608u);
}

struct ShutterCase {
    const char* name;
    int mode;
    std::uint32_t exposure;
    std::uint16_t rows;
};

class Mt9p031ShutterTest : public Mt9p031Fixture,
                           public ::testing::WithParamInterface<ShutterCase> {};

TEST_P(Mt9p031ShutterTest, ExposureBecomesShutterRows) {
    const ShutterCase& c = GetParam();
    start();
    ASSERT_EQ(chip_.SetVideoMode(c.mode), 0);
    std::uint16_t rows = 1;
    // The overhead is added and the quotient cut, not rounded: (10000 + 4.44) / 30.708 = 325.8
    // gives 325 rows, and (10000 + 17.44) / 37.125 = 269.8 gives 269. The two longest cases meet
    // the end of the 16-bit register, where a plain conversion would wrap to a short shutter.
    chip_.ExposureToShutterRows(c.exposure, &rows);
    EXPECT_EQ(rows, c.rows);
}

// Mode 1 at 96 MHz: a row is 2 x 1474 / 96 = 30.708 us, the overhead 426 / 96 = 4.44 us.
// Mode 21 (4 x 4 binned): a row is 2 x 1782 / 96 = 37.125 us, the overhead 1674 / 96 us.
const ShutterCase kShutterCases[] = {
    {"ZeroExposureZeroRows", 1, 0, 0},
    {"TenMilliseconds", 1, 100, 325},
    {"TwentyMilliseconds", 1, 200, 651},
    {"Binned", 21, 100, 269},
    {"LongestRepresentable", 1, 21474, 65535},
    {"BeyondTheRegisterIsTheLongestShutter", 1, 1000000, 65535},
};
INSTANTIATE_TEST_SUITE_P(CCamMT9P031, Mt9p031ShutterTest, ::testing::ValuesIn(kShutterCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CCamMT9P031Test, ExposureIsKeptWithinTheRangeTheShutterRepresents) {
    start();
    ASSERT_EQ(chip_.SetVideoMode(1), 0);
    // Zero is raised to 1 and a huge request cut to 21474, and exposure() reports the value used,
    // not the one asked for. The sensor ends at its longest shutter instead of a wrapped one.
    chip_.CalculateAndSetExpose(0);
    EXPECT_EQ(chip_.exposure(), 1u);
    chip_.CalculateAndSetExpose(4000000000u);
    EXPECT_EQ(chip_.exposure(), 21474u);
    EXPECT_EQ(sensor_->reg(0x09), 0xFFFF);
}

TEST_F(CCamMT9P031Test, ExposeRightAfterAFrameWaitsOutTheVerticalBlank) {
    start();
    ASSERT_EQ(chip_.SetVideoMode(1), 0);
    // Mode 1 on kind 1: 0x18 + 1 - 8 = 17 blank rows of 30.708 us.
    ASSERT_EQ(chip_.exposeDelay(), 0u);
    ASSERT_EQ(chip_.WriteReg(0x06, 0x03, 0x00), 0);  // 768 + 1 - 8 rows
    // The 17 rows of the plain mode are 0.52 ms and count as 0, which is why the blank is widened:
    // 761 x 30.708 us = 23.4 ms gives 23. The shutter is written after register 0x06 because a
    // shutter write re-times the driver.
    ASSERT_EQ(chip_.WriteReg(0x09, 0x00, 0x10), 0);
    ASSERT_EQ(chip_.exposeDelay(), 23u);
    std::vector<std::uint8_t> frame(kMode1Bytes);
    ASSERT_EQ(grab(frame), 0);
    logLines();
    // The clock is virtual, so the sleep moves it by exactly 23 ms. No time has passed since the
    // frame, hence a trigger time of 0 and the whole delay to wait. After advance(50) more time
    // has gone by than the delay, and nothing is slept.
    const std::uint64_t before = platform::clock::nowMs();
    chip_.CalculateAndSetExpose(100);
    EXPECT_EQ(platform::clock::nowMs() - before, 23u);
    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, "CCamMT9P031::CalculateAndSetExpose: m_nExposeDelay - 23 ms"));
    EXPECT_TRUE(contains(lines, "CCamMT9P031::CalculateAndSetExpose: nTriggerTime - 0 ms"));
    EXPECT_TRUE(contains(lines, "CCamMT9P031::CalculateAndSetExpose: Sleep - 23 ms"));

    platform::clock::advance(50);
    const std::uint64_t later = platform::clock::nowMs();
    chip_.CalculateAndSetExpose(120);
    EXPECT_EQ(platform::clock::nowMs(), later);
    EXPECT_FALSE(contains(logLines(), "Sleep"));
}

// ---- Frame grab and recovery ----

struct TimeoutCase {
    const char* name;
    int mode;
    std::uint32_t exposure;
    std::size_t bytes;
    std::uint32_t timeout;
};

class Mt9p031TimeoutTest : public Mt9p031Fixture,
                           public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(Mt9p031TimeoutTest, ReadTimeoutFollowsFramePeriodAndExposure) {
    const TimeoutCase& c = GetParam();
    start();
    ASSERT_EQ(chip_.SetVideoMode(c.mode), 0);
    // Has to follow SetVideoMode, which programs an exposure of its own and would overwrite this
    // one.
    chip_.CalculateAndSetExpose(c.exposure);
    std::vector<std::uint8_t> frame(c.bytes);
    ASSERT_EQ(grab(frame), 0);
    // The products are cut to whole milliseconds one by one. (95 + 33) x 1.4 = 179.2 gives 179.
    // For the short exposure, 41 x 1.4 = 57.4 is cut to 57 first and 57 x 1.5 = 85.5 to 85; a
    // single product would be 86.1 and give 86.
    EXPECT_EQ(chip_.readTimeout(), c.timeout);
}

// Mode 1: 1074 shutter rows stay inside the 1561-row frame, 95 ms for two; 33 ms exposure.
// Mode 21: 13 rows, a 495-row frame of 37.125 us rows, 36 ms for two; under 1 ms exposure.
const TimeoutCase kTimeoutCases[] = {
    {"FramePeriodPlusExposure", 1, 330, kMode1Bytes, 179},       // (95 + 33) x 1.4
    {"ShortExposureLengthenedByHalf", 21, 5, kMode21Bytes, 85},  // (36 + 5) x 1.4 x 1.5
};
INSTANTIATE_TEST_SUITE_P(CCamMT9P031, Mt9p031TimeoutTest, ::testing::ValuesIn(kTimeoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CCamMT9P031Test, GrabTriggersOneSnapshot) {
    start();
    ASSERT_EQ(chip_.SetVideoMode(21), 0);
    std::vector<std::uint8_t> frame(kMode21Bytes, 0x55);
    sensor_->clearWrites();
    ASSERT_EQ(grab(frame), 0);
    EXPECT_EQ(sensor_->snapshots(), 1);
    EXPECT_EQ(sensor_->framesPutOut(), 1u);
    EXPECT_EQ(frames().lostBytes(), 0u);
    EXPECT_EQ(sensor_->lastFrame().order, SimBayerOrder::GRBG);
    const std::vector<SimRegisterWrite> trigger = {{0x0B, 4}, {0x0B, 0}};
    EXPECT_EQ(writesTo(0x0B), trigger);
    FrameInfo info{-1, -1, -1};
    ASSERT_EQ(chip_.GetFrameInfo(&info), 0);
    EXPECT_EQ(info.badFrames, 0);
    EXPECT_EQ(info.consecutiveBadFrames, 0);
    EXPECT_EQ(info.frequencyStep, 0);
    EXPECT_EQ(chip_.GetFrameInfo(nullptr), -2);
}

// The sensor keeps putting out its 4 x 4 binned frames while the caller asks for mode 1's.
TEST_F(CCamMT9P031Test, ShortTransferRaisesTheTimeoutThenStepsTheClockNeverPastSix) {
    start();
    ASSERT_EQ(chip_.SetVideoMode(21), 0);
    // The buffer asks for mode 1's 3145728 bytes while mode 21 delivers 314928, so each attempt
    // ends short. Of the six attempts the first raises the coefficient, and the third and fifth
    // step the clock to 1 and 2. The grab then gives up with -13 and a zeroed buffer, which the
    // 0x77 fill makes visible.
    std::vector<std::uint8_t> frame(kMode1Bytes);

    std::fill(frame.begin(), frame.end(), 0x77);
    EXPECT_EQ(grab(frame), -13);
    EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [](auto b) { return b == 0; }));
    auto lines = logLines();
    EXPECT_EQ(countLines(lines,
                         "CCamMT9P031::GetRawFrameInternal: improper length  get 314928, "
                         "need 3145728"),
              6);
    EXPECT_EQ(countLines(lines, "CCamMT9P031::GetRawFrame: increase expose coefficient"), 1);
    EXPECT_DOUBLE_EQ(chip_.exposeCoefficient(), 1.9);
    EXPECT_TRUE(contains(lines, "CCamMT9P031::GetRawFrame: m_nFreqDivider = 1;"));
    EXPECT_TRUE(contains(lines, "CCamMT9P031::GetRawFrame: m_nFreqDivider = 2;"));
    EXPECT_EQ(countLines(lines, "CCamMT9P031::GetRawFrame: Can't get frame"), 1);
    EXPECT_EQ(chip_.freqDiv(), 2);

    // Each further grab gives up after its six attempts, stepping on to the slowest clock
    // and staying there.
    for (int call = 0; call < 4; ++call)
        EXPECT_EQ(grab(frame), -13);
    lines = logLines();
    // The run goes on over the calls: failures 7, 9, 11 and 13 take the divider from 3 to 6, and
    // the later ones leave it there. Five calls of six attempts are the 30 frames counted below.
    EXPECT_EQ(chip_.freqDiv(), 6);
    EXPECT_TRUE(contains(lines, "CCamMT9P031::GetRawFrame: m_nFreqDivider = 6;"));
    EXPECT_FALSE(contains(lines, "m_nFreqDivider = 7;"));
    EXPECT_EQ(countLines(lines, "CCamMT9P031::GetRawFrame: Can't get frame"), 4);
    EXPECT_EQ(sensor_->framesPutOut(), 30u);
    // The sensor keeps the mode through every reset.
    EXPECT_EQ(sensor_->outputWidth(), 648);
}

TEST_F(CCamMT9P031Test, GoodFrameEndsTheRunOfFailures) {
    start();
    ASSERT_EQ(chip_.SetVideoMode(21), 0);
    // Two failures stay short of the third, which would step the clock, so frequencyStep remains
    // 0. The third read succeeds: it clears the run but not the total of 2.
    failReads(0, 2);
    std::vector<std::uint8_t> frame(kMode21Bytes);
    EXPECT_EQ(grab(frame), 0);
    FrameInfo info{};
    ASSERT_EQ(chip_.GetFrameInfo(&info), 0);
    EXPECT_EQ(info.consecutiveBadFrames, 0);
    EXPECT_EQ(info.badFrames, 2);
    EXPECT_EQ(info.frequencyStep, 0);
    EXPECT_EQ(frames().readCount(), 3u);
}

TEST_F(CCamMT9P031Test, DeviceErrorMovesToTheAlternateInterfaceOnceThenEnds) {
    start(Bridge::Fx3Mode2);
    ASSERT_EQ(chip_.SetVideoMode(19), 0);
    // A device error is handled apart from bad frames: the first one moves the driver to interface
    // kind 3, programs mode 19 again and repeats the grab. The caller sees just the 0 of the
    // second try.
    failReads(0, 1, SimReadBehaviour::fail(ERROR_GEN_FAILURE));
    std::vector<std::uint8_t> frame(1296 * 972);
    EXPECT_EQ(grab(frame), 0);
    EXPECT_EQ(chip_.interfaceKind(), 3);
    auto lines = logLines();
    EXPECT_TRUE(contains(lines, "CCamMT9P031::GetRawFrameInternal: need to change Alt interface"));
    EXPECT_TRUE(contains(lines, "CCamMT9P031::GetRawFrame: Change Alt interface "));
    // Re-programmed for the alternate interface's blanking.
    EXPECT_EQ(sensor_->effective(0x05), 0x0250);
    EXPECT_EQ(sensor_->effective(0x06), 8);

    frames().clear();
    // Kind 3 is already in use, so the same error has no further interface to go to and ends the
    // grab with -31, the negated Windows code ERROR_GEN_FAILURE.
    failReads(0, 1, SimReadBehaviour::fail(ERROR_GEN_FAILURE));
    EXPECT_EQ(grab(frame), -31);
    EXPECT_TRUE(
        contains(logLines(), "CCamMT9P031::GetRawFrame: Device ERROR, maybe it is disconnected "));
}

TEST_F(CCamMT9P031Test, Fx2FifoIsDrainedInFivePassesWithThePipeResetAtTheFourth) {
    start(Bridge::Fx2);
    ASSERT_EQ(chip_.SetVideoMode(21), 0);
    // Overrides the drained state that start() stored. The value stays 0, so none of the passes
    // finds the FIFO empty; the driver gives up after five and still takes the frame, hence the
    // result 0.
    reader_->bridge().writeRam(kFx2FifoState, {0x00});
    std::vector<std::uint8_t> frame(kMode21Bytes);
    logLines();
    EXPECT_EQ(grab(frame), 0);
    const auto lines = logLines();
    // Five passes; the last one's closing line starts with the same words.
    EXPECT_EQ(countLines(lines, "CCamMT9P031::GetRawFrameInternal: clean FIFO "), 5 + 1);
    EXPECT_EQ(countLines(lines, "CCamMT9P031::GetRawFrameInternal: Reset Pipe"), 1);
    EXPECT_EQ(countLines(lines, "CCamMT9P031::GetRawFrameInternal: clean FIFO isn't clean"), 1);
}

// A white card over most of the view, unlit and lit, at two exposures below saturation.
TEST_F(CCamMT9P031Test, WhiteLightBrightensAndDoubledExposureDoublesTheFrame) {
    sim::scene::SceneSettings settings;
    settings.frameSize = cv::Size(SimMt9p031::kArrayWidth, SimMt9p031::kArrayHeight);
    settings.noiseSigma = 2.0f;
    auto renderer = std::make_shared<sim::camscene::SimSceneRenderer>(settings);
    renderer->withScene([](sim::scene::SimScene& scene) {
        scene.addDocument({sim::scene::kId3, {1296, 972}, 5.0f});
    });
    start(Bridge::Fx3Mode4, kNoPacing, renderer);
    ASSERT_EQ(chip_.SetVideoMode(1), 0);
    chip_.CalculateAndSetExpose(250);
    std::vector<std::uint8_t> frame(kMode1Bytes);
    const auto mean = [&frame] {
        return std::accumulate(frame.begin(), frame.end(), 0.0) / static_cast<double>(frame.size());
    };
    ASSERT_EQ(grab(frame), 0);
    const double dark = mean();
    lit_.white = true;
    ASSERT_EQ(grab(frame), 0);
    const double lit = mean();
    chip_.CalculateAndSetExpose(500);
    ASSERT_EQ(grab(frame), 0);
    // Noise averages out over some three million pixels, so the means can be compared. Doubling
    // holds only while pixels stay clear of the 8-bit limit of 255; clipped ones would pull the
    // ratio below 2, which is why the mean has to stay under 200.
    const double doubled = mean();
    EXPECT_GT(lit, 4 * dark);
    EXPECT_LT(doubled, 200.0) << "no longer below saturation";
    EXPECT_NEAR(doubled / lit, 2.0, 0.2);
}

TEST_F(CCamMT9P031Test, UninitialisedDriverRefusesWithoutFaulting) {
    // A driver without Initialize answers these calls with -11, while GetVideoMode has no error
    // channel and returns 0. Initialize itself tells a null hub (-2) from a hub that offers no
    // components (-32).
    ci::CCamMT9P031 fresh;
    std::uint8_t bytes[3] = {0x09, 0x01, 0x00};
    unsigned count = 2;
    FrameInfo info{};
    std::int32_t jpeg = 5;
    EXPECT_EQ(fresh.GetVideoMode(), 0);
    EXPECT_EQ(fresh.SetVideoMode(1), -11);
    EXPECT_EQ(fresh.GetRawFrame(bytes, 3), -11);
    EXPECT_EQ(fresh.SetRegisters(bytes, 3), -11);
    EXPECT_EQ(fresh.GetRegisters(bytes, &count, 0), -11);
    EXPECT_EQ(fresh.ReadReg(0, bytes, bytes + 1), -11);
    EXPECT_EQ(fresh.WriteReg(0, 0, 0), -11);
    EXPECT_EQ(fresh.GetFrameInfo(&info), -11);
    EXPECT_EQ(fresh.ExecuteCommand(VEC_GET_JPEG_MODE, &jpeg), -11);
    int chipId = 0;
    EXPECT_EQ(fresh.GetVersion(&chipId, nullptr), -11);
    EXPECT_EQ(fresh.Initialize(nullptr, nullptr), -2);
    EmptyReader empty;
    EXPECT_EQ(fresh.Initialize(&empty, nullptr), -32);
}

TEST_F(CCamMT9P031Test, NoBufferIsABadArgument) {
    start();
    // The driver is ready here, so -2 speaks for the arguments alone: a null buffer with a length,
    // then a valid buffer with length 0.
    EXPECT_EQ(chip_.GetRawFrame(nullptr, 16), -2);
    std::uint8_t byte = 0;
    EXPECT_EQ(chip_.GetRawFrame(&byte, 0), -2);
}

}  // namespace
}  // namespace citest
