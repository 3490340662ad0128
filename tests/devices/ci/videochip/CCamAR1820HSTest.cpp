// The 18-megapixel MIPI sensor's driver against its sensor model over the real transport: the
// bridge link commands, video modes and frame timing, exposure and gain, the recovery ladder,
// 12-bit frames and the lens-shading table of the device memory.
#include <gtest/gtest.h>
#include <platform/Time.h>
#include <platform/win32.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ComponentFixture.h"
#include "FirmwareHub.h"
#include "camreader/SimAr1820hs.h"
#include "camreader/SimReaderSeed.h"
#include "camscene/SimSceneRenderer.h"
#include "chips/CCamAR1820HS.h"
#include "chips/MipiLinkCommands.h"
#include "ci/CCamFirmwareFX3.h"
#include "ci/CCamPort.h"
#include "ci/TimeStamp.h"
#include "imaging/Packed12To8.h"

namespace citest {
namespace {

using namespace sim::camreader;

// Request codes as the bridge log records them in bRequest. The first two select log entries
// through requests(); kStartFifo is used to make that request fail in the ending tests.
constexpr std::uint8_t kBusLoad = 0xBC;
constexpr std::uint8_t kMipiLink = 0xBA;
constexpr std::uint8_t kStartFifo = 0xA4;

// The defaults describe a plain FX3 reader with no lens-shading table: a first status byte of 0xFF
// together with empty data means the flash is not seeded. Turn initialize off when a test has to
// see the traffic of Initialize itself, because start() clears the logs before it returns.
struct StartOptions {
    std::uint16_t productId = kFx3Product;
    SimDriverVersion driver{};
    std::array<std::uint8_t, 4> shadingStatus{0xFF, 0xFF, 0xFF, 0xFF};
    std::vector<std::uint8_t> shadingData;
    std::string shadingFile;                     // under data/lens-shading; replaces the two above
    std::shared_ptr<SimFrameRenderer> renderer;  // null: a flat grey card
    bool initialize = true;
};

class Ar1820hsDriver : public ComponentFixture {
protected:
    // hub_ was built over *reader_, so it has to go before the base fixture takes down what it
    // owns.
    void TearDown() override {
        hub_.reset();
        ComponentFixture::TearDown();
    }
    // Builds reader, sensor, hub and driver in that order. The flash is seeded before Initialize,
    // whose reset loads the shading table, and the sensor is attached to the bus before the driver
    // first talks to it. The function returns void because the ASSERT macros leave it with a plain
    // return.
    void start(const StartOptions& options = {}) {
        FakeReaderConfig config = fakeReaderConfig(options.productId);
        config.reader.driver = options.driver;
        reader_ = std::make_unique<FakeReader>(config);
        // Either a status that does not start with 0xFF or some data is enough to seed. A status
        // of {0, 2, 0, 0} is therefore stored, while the erased status with no data leaves the
        // flash as the reader model made it.
        if (options.shadingStatus[0] != 0xFF || !options.shadingData.empty()) {
            ASSERT_TRUE(SimReaderSeed(reader_->flash())
                            .lensShading(options.shadingStatus, options.shadingData)
                            .ok());
        }
        if (!options.shadingFile.empty()) {
            ASSERT_TRUE(SimReaderSeed(reader_->flash())
                            .lensShadingFile(std::string(PELLAW_DATA_DIR) + "/lens-shading/" +
                                             options.shadingFile)
                            .ok());
        }
        ASSERT_EQ(reader_->open(), 0);
        sensor_ = simAttachAr1820hs(reader_->bus());
        // The callback reads lit_ when it is called, so a test can switch lights on after start()
        // and the frames that follow see the change.
        sensor_->connectFrames({&reader_->sim().frames(), &reader_->bridge(),
                                [this] { return lit_; }, options.renderer});
        simConnectFrameStart(reader_->bridge(), sensor_);
        hub_ = std::make_unique<PortHub>(*reader_);
        if (options.initialize) {
            const VideoChipInitParams params{1, 0, 0, 0, 1};
            ASSERT_EQ(chip_.Initialize(hub_.get(), &params), 0);
        }
        // Drops the set-up traffic, so the empty-log and exact-count checks in the tests cover
        // just what the test itself causes.
        reader_->clearLogs();
        sensor_->clearWrites();
        logLines();
    }
    SimFrameSource& frames() { return reader_->sim().frames(); }
    // Chooses between 12-bit and 8-bit transfer. After Initialize the low bits are on, so mode 38
    // comes out 12 bits deep; passing 0 before SetVideoMode makes it 8.
    int setLowBits(std::uint8_t bits) { return chip_.ExecuteCommand(VEC_SET_LOW_BITS, &bits); }
    int capture(std::size_t bytes) {
        // The fill value tells three outcomes apart: 0xAB left everywhere means the call was
        // refused untouched, zeros mean the driver gave up, and anything else is a frame.
        buffer_.assign(bytes, 0xAB);
        return chip_.GetRawFrame(buffer_.data(), static_cast<unsigned>(bytes));
    }
    // Keeps the order of the writes and their repeats, so a register programmed twice shows up
    // twice. Tests compare the result as a whole and would miss a redundant write if duplicates
    // were dropped.
    std::vector<SimRegisterWrite> writesTo(std::initializer_list<std::uint16_t> regs) const {
        std::vector<SimRegisterWrite> picked;
        for (const auto& w : sensor_->writes()) {
            if (std::find(regs.begin(), regs.end(), w.reg) != regs.end())
                picked.push_back(w);
        }
        return picked;
    }
    // Requests that the bridge was told to fail are in this log as well; a load that fails once
    // and then succeeds gives two entries.
    std::vector<SimBridgeLogEntry> requests(std::uint8_t bRequest) const {
        std::vector<SimBridgeLogEntry> picked;
        for (const auto& e : reader_->bridge().log()) {
            if (e.bRequest == bRequest)
                picked.push_back(e);
        }
        return picked;
    }
    // The GetRawFrame lines of the log that name a recovery step, in order.
    static std::vector<std::string> steps(const std::vector<std::string>& lines) {
        // Each log line yields at most one step, the first text in this table that it contains. A
        // new text that overlaps an existing one must therefore stand in the right order, the
        // longer before the shorter.
        static const char* const kSteps[] = {
            "increase expose coefficient",
            "m_nFreqDivider = 1",
            "m_nFreqDivider = 2",
            "Can't get frame",
            "Late lights, skip one more frame",
            "Device ERROR, maybe it is disconnected",
            "Driver returns error during calling DeviceIoControl function",
        };
        std::vector<std::string> found;
        for (const auto& line : lines) {
            for (const char* step : kSteps) {
                if (line.find("CCamAR1820HS::GetRawFrame: ") != std::string::npos &&
                    line.find(step) != std::string::npos) {
                    found.emplace_back(step);
                    break;
                }
            }
        }
        return found;
    }
    // True for an empty buffer too, so it says something only after capture() has sized the
    // buffer.
    bool bufferIs(std::uint8_t value) const {
        return std::all_of(buffer_.begin(), buffer_.end(), [value](auto b) { return b == value; });
    }

    std::shared_ptr<SimAr1820hs> sensor_;
    std::unique_ptr<PortHub> hub_;
    ci::CCamAR1820HS chip_;
    SimLitGroups lit_;
    std::vector<std::uint8_t> buffer_;
};

// One frame of mode 40 at one byte per pixel, 1,126,080 bytes. Both sides are a quarter of the
// full 4896 x 3680. The size is the same at either depth, because 12-bit frames are delivered
// converted to 8 bits.
constexpr std::size_t kQuarterBytes = 1224 * 920;

// ---- Bridge link commands ----

struct TestTexts {
    // These two texts shape the log lines the link writes, as in "CCamAR1820HS::cxMIPIConfig: END,
    // nRes = 0": the class stands before the colons and the result name before the value.
    static constexpr const char* kClass = "CCamAR1820HS";
    static constexpr const char* kResult = "nRes";
};

class MipiLinkTest : public Ar1820hsDriver {
protected:
    // Ties link_ to the reader's USB device and that device's own mutex. It must run after
    // start(), which creates the reader.
    void bindLink() {
        IUsbDevice* usb = reader_->GetUsbDevice();
        link_.bind(usb, usb->GetMutex());
    }
    // Separate from the driver in chip_, with its own memory of the loaded bus width. The tests on
    // it start without Initialize, so the bridge log holds no link requests from the driver.
    ci::MipiLinkCommands<TestTexts> link_;
};

TEST_F(MipiLinkTest, ConfigurationCarriesTheModesLineWidthHighByteFirst) {
    StartOptions options;
    options.initialize = false;
    start(options);
    bindLink();
    BusConfiguration config{};
    ASSERT_TRUE(GetBusConfiguration(2, &config));
    ASSERT_EQ(link_.cxMIPIConfig(config, 2448), 0);
    const auto sent = requests(kMipiLink);
    ASSERT_EQ(sent.size(), 1u);
    // The line width sits in the twelfth and thirteenth bytes, high byte first: 2448 is 0x0990,
    // sent as 09 90. Swapped bytes would read as 0x9009, or 36873.
    EXPECT_EQ(describe(sent[0]), "BA out 0 [03 04 03 00 9F 00 00 00 00 00 02 09 90 00 14]");
    EXPECT_EQ(sent[0].wValue, 1);
    EXPECT_EQ(reader_->bridge().mipi().lineWidth, 2448);
    EXPECT_TRUE(contains(logLines(), "CCamAR1820HS::cxMIPIConfig: END, nRes = 0"));
}

TEST_F(MipiLinkTest, SleepAndWakeUpSwitchTheReceiver) {
    StartOptions options;
    options.initialize = false;
    start(options);
    bindLink();
    ASSERT_EQ(link_.cxMIPIWakeUp(), 0);
    EXPECT_TRUE(reader_->bridge().mipi().awake);
    ASSERT_EQ(link_.cxMIPISleep(), 0);
    EXPECT_FALSE(reader_->bridge().mipi().awake);
    const auto sent = requests(kMipiLink);
    ASSERT_EQ(sent.size(), 2u);
    // One request code serves three link operations, told apart by wValue: 1 configures, 2 wakes
    // the receiver and 3 puts it to sleep.
    EXPECT_EQ(sent[0].wValue, 2);
    EXPECT_EQ(sent[1].wValue, 3);
    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, "CCamAR1820HS::cxMIPIWakeUp: END, nRes = 0"));
    EXPECT_TRUE(contains(lines, "CCamAR1820HS::cxMIPISleep: END, nRes = 0"));
}

TEST_F(MipiLinkTest, SecondLoadSendsNothingAndEachLoadIsFollowedBy200Ms) {
    StartOptions options;
    options.initialize = false;
    start(options);
    bindLink();
    const std::uint64_t before = platform::clock::nowMs();
    ASSERT_EQ(link_.cxGPIFLoad(), 0);
    // An exact comparison is possible because the test clock moves when code waits on it, not with
    // real time. The second load below must leave the clock where it was, which shows that it
    // skips the wait along with the request.
    EXPECT_EQ(platform::clock::nowMs() - before, 200u);
    const auto sent = requests(kBusLoad);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].wValue, 2);
    EXPECT_EQ(sent[0].wIndex, 1);
    logLines();
    const std::uint64_t again = platform::clock::nowMs();
    EXPECT_EQ(link_.cxGPIFLoad(), 0);
    EXPECT_EQ(platform::clock::nowMs(), again);
    EXPECT_EQ(requests(kBusLoad).size(), 1u);
    EXPECT_TRUE(contains(logLines(), "CCamAR1820HS::cxGPIFLoad: eBusWidth is the same = 2"));
}

TEST_F(MipiLinkTest, FailedLoadIsSentAgainNextTime) {
    StartOptions options;
    options.initialize = false;
    start(options);
    bindLink();
    // The last argument is the number of failures, so the first load is refused and the second
    // goes through.
    reader_->bridge().failRequest(kBusLoad, ERROR_GEN_FAILURE, 1);
    const std::uint64_t before = platform::clock::nowMs();
    EXPECT_NE(link_.cxGPIFLoad(), 0);
    EXPECT_EQ(platform::clock::nowMs() - before, 200u);
    // The width is remembered only after a load that worked. If the failed one had stored 2, the
    // next call would take the "same width" path and return 0 with the bridge still unloaded. The
    // 200 ms wait happens in both outcomes.
    EXPECT_EQ(link_.busWidth(), -1);
    EXPECT_EQ(link_.cxGPIFLoad(), 0);
    EXPECT_EQ(requests(kBusLoad).size(), 2u);
    // The model counts loads that took effect, one here, while the log above shows both attempts.
    EXPECT_EQ(reader_->bridge().mipi().loads, 1);
    EXPECT_EQ(link_.busWidth(), 2);
}

struct RefusedLoadCase {
    const char* name;
    std::uint16_t productId;
    SimDriverVersion driver;
    int expected;
};
class MipiLinkRefusalTest : public MipiLinkTest,
                            public ::testing::WithParamInterface<RefusedLoadCase> {};

const RefusedLoadCase kRefusedLoadCases[] = {
    {"NotAnFx3Bridge", kFx2Product, {}, -2},
    {"DriverWithoutBusLoad", kFx3Product, {10, 3, 0}, -15},
};

// The same call is made twice to show that a refusal is not remembered as a loaded width;
// otherwise the second call would return 0. The empty log shows that the refusal comes before
// anything reaches the bridge.
TEST_P(MipiLinkRefusalTest, TransportRefusesTheLoadAndTheNextCallTriesAgain) {
    StartOptions options;
    options.initialize = false;
    options.productId = GetParam().productId;
    options.driver = GetParam().driver;
    start(options);
    bindLink();
    EXPECT_EQ(link_.cxGPIFLoad(), GetParam().expected);
    EXPECT_EQ(link_.cxGPIFLoad(), GetParam().expected);
    EXPECT_TRUE(requests(kBusLoad).empty());
}
INSTANTIATE_TEST_SUITE_P(Bridges, MipiLinkRefusalTest, ::testing::ValuesIn(kRefusedLoadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Neither bindLink() nor Initialize has run. The arguments are otherwise valid, a known mode and a
// buffer of the right size, so the -2 comes from the missing set-up and not from a parameter
// check.
TEST_F(MipiLinkTest, UnboundCommandsAndAnUninitialisedDriverSendNothing) {
    StartOptions options;
    options.initialize = false;
    start(options);
    BusConfiguration config{};
    EXPECT_EQ(link_.cxGPIFLoad(), -2);
    EXPECT_EQ(link_.cxMIPIConfig(config, 4896), -2);
    EXPECT_EQ(link_.cxMIPISleep(), -2);
    EXPECT_EQ(link_.cxMIPIWakeUp(), -2);
    std::uint8_t bits = 0;
    int chipId = 0;
    std::vector<std::uint8_t> buffer(kQuarterBytes);
    EXPECT_EQ(chip_.SetVideoMode(38), -2);
    EXPECT_EQ(chip_.GetRawFrame(buffer.data(), kQuarterBytes), -2);
    EXPECT_EQ(chip_.SetExposure(540), -2);
    EXPECT_EQ(chip_.SetGain(1, 2, 3, 4, 5), -2);
    EXPECT_EQ(chip_.ExecuteCommand(VEC_SET_LOW_BITS, &bits), -2);
    EXPECT_EQ(chip_.GetVersion(&chipId, nullptr), -2);
    EXPECT_TRUE(reader_->bridge().log().empty());
    EXPECT_TRUE(sensor_->writes().empty());
}

// ---- Set-up ----

class Ar1820hsTest : public Ar1820hsDriver {};

TEST_F(Ar1820hsTest, InitializeResetsTheSensorLoadsTheLinkAndReportsItsId) {
    start({});
    EXPECT_EQ(chip_.pixelClock(), 512.0);
    EXPECT_EQ(chip_.dataDepth(), 8);
    EXPECT_EQ(chip_.busWidth(), 2);
    EXPECT_EQ(reader_->bridge().mipi().loads, 1);
    // The clock the driver believes in is compared with the one the sensor model derives from its
    // registers. Exposure and frame period are computed from the driver's figure, so the two must
    // agree.
    EXPECT_EQ(sensor_->pixelClockMHz(), 512.0);
    // The second value starts at 9 so that the 0 expected below proves it was written and not just
    // left alone.
    int chipId = 0, second = 9;
    EXPECT_EQ(chip_.GetVersion(&chipId, &second), 0);
    EXPECT_EQ(chipId, 0x0050);
    EXPECT_EQ(second, 0);
}

TEST_F(Ar1820hsTest, SequencerLoadKeepsItsLengthOrderAndOddAddresses) {
    StartOptions options;
    options.initialize = false;
    start(options);
    // Initialize is called here and not in start(), which would have cleared the writes this test
    // counts.
    const VideoChipInitParams params{1, 0, 0, 0, 1};
    ASSERT_EQ(chip_.Initialize(hub_.get(), &params), 0);
    const auto writes = sensor_->writes();
    const auto inSequencer = std::count_if(writes.begin(), writes.end(), [](const auto& w) {
        return w.reg >= 0x3D00 && w.reg <= 0x3EC6;
    });
    // The range has just 228 even addresses, so 236 writes cannot all go to different ones of
    // them. The load is a sequence and not a map: 0x3E7A is written twice, and merging repeats or
    // sorting by address would change what the sensor receives.
    EXPECT_EQ(inSequencer, 236);
    EXPECT_EQ(
        std::count_if(writes.begin(), writes.end(), [](const auto& w) { return w.reg == 0x3E7A; }),
        2);
    const SimRegisterWrite first{0x3D00, 0x0465};
    EXPECT_NE(std::find(writes.begin(), writes.end(), first), writes.end());
    // Both addresses are odd and lie above the range counted above. Code that rounds register
    // addresses down to even would send them to 0x3F2E and 0x3F3E.
    const SimRegisterWrite odd1{0x3F2F, 0x1123}, odd2{0x3F3F, 0x0001};
    EXPECT_NE(std::find(writes.begin(), writes.end(), odd1), writes.end());
    EXPECT_NE(std::find(writes.begin(), writes.end(), odd2), writes.end());
}

// ---- Video modes ----

struct StretchCase {
    const char* name;
    int badFrames;  // missing frames before the good one
    // The divider expected after the bad frames. The first bad frame raises the exposure
    // coefficient, the second sets divider 1 and the third divider 2.
    int divider;
    std::uint16_t frameLength;
    std::uint16_t lineLength;
};
class Ar1820hsStretchTest : public Ar1820hsDriver,
                            public ::testing::WithParamInterface<StretchCase> {};

// Divider 1 stretches both lengths by one half and divider 2 doubles them: 2400 lines become 3600
// or 4800, and 6000 clocks per line become 9000 or 12000.
const StretchCase kStretchCases[] = {
    {"DividerOne", 2, 1, 3600, 9000},
    {"DividerTwo", 3, 2, 4800, 12000},
};

// The ladder raises the divider and re-applies mode 39 (8-bit) with the stretched timing.
TEST_P(Ar1820hsStretchTest, LadderStretchesTheFrameTiming) {
    start({});
    ASSERT_EQ(setLowBits(0), 0);
    ASSERT_EQ(chip_.SetVideoMode(39), 0);
    const std::vector<SimRegisterWrite> unstretched = {{0x300A, 2400}, {0x300C, 6000}};
    EXPECT_EQ(writesTo({0x300A, 0x300C}), unstretched);
    sensor_->clearWrites();
    sensor_->failFrames(SimAr1820hs::FrameFault::Missing, GetParam().badFrames);
    ASSERT_EQ(capture(2448 * 1840), 0);
    EXPECT_EQ(chip_.freqDivider(), GetParam().divider);
    const auto timing = writesTo({0x300A, 0x300C});
    // Guards the index arithmetic below. With two rungs climbed the mode is applied twice, so just
    // the final pair of writes is compared, and the earlier one is left open.
    ASSERT_GE(timing.size(), 2u);
    const std::vector<SimRegisterWrite> last = {timing[timing.size() - 2], timing.back()};
    const std::vector<SimRegisterWrite> expected = {{0x300A, GetParam().frameLength},
                                                    {0x300C, GetParam().lineLength}};
    EXPECT_EQ(last, expected);
    EXPECT_EQ(sensor_->effective(0x300A), GetParam().frameLength);
    EXPECT_EQ(sensor_->effective(0x300C), GetParam().lineLength);
}
INSTANTIATE_TEST_SUITE_P(Dividers, Ar1820hsStretchTest, ::testing::ValuesIn(kStretchCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Follows the driver's shortcut for an unchanged mode. Setting the low bits to their present value
// keeps the shortcut valid, while a real change of depth must cancel it, or mode 38 would go on
// sending 12-bit data to a caller who asked for 8.
TEST_F(Ar1820hsTest, SameModeProgramsOnceUntilTheLowBitsChange) {
    start({});
    ASSERT_EQ(chip_.SetVideoMode(38), 0);
    EXPECT_EQ(chip_.dataDepth(), 12);
    // Both bytes of this register carry the bit depth: 0x0C0C for 12 bits and 0x0808 for 8.
    EXPECT_EQ(sensor_->effective(0x0112), 0x0C0C);
    sensor_->clearWrites();
    reader_->clearLogs();
    EXPECT_EQ(chip_.SetVideoMode(38), 0);
    EXPECT_TRUE(sensor_->writes().empty());
    EXPECT_TRUE(reader_->bridge().log().empty());
    ASSERT_EQ(setLowBits(1), 0);
    EXPECT_TRUE(contains(logLines(), "CCamAR1820HS::ChangeLowBits: Mode is the same"));
    EXPECT_EQ(chip_.SetVideoMode(38), 0);
    EXPECT_TRUE(sensor_->writes().empty());
    ASSERT_EQ(setLowBits(0), 0);
    EXPECT_EQ(chip_.SetVideoMode(38), 0);
    EXPECT_FALSE(sensor_->writes().empty());
    EXPECT_EQ(chip_.dataDepth(), 8);
    EXPECT_EQ(sensor_->effective(0x0112), 0x0808);
    EXPECT_EQ(sensor_->effective(0x300C), 9216);
}

TEST_F(Ar1820hsTest, ModeChangeRunsTheLinkInOrderAroundTheSensor) {
    start({});
    ASSERT_EQ(chip_.SetVideoMode(40), 0);
    const auto link = requests(kMipiLink);
    ASSERT_EQ(link.size(), 3u);
    // The link goes to sleep (3), takes the new line width (1) and wakes up (2). Configuring comes
    // between the other two, so the receiver is not awake while its line width changes.
    EXPECT_EQ(link[0].wValue, 3);
    EXPECT_EQ(link[1].wValue, 1);
    EXPECT_EQ(link[2].wValue, 2);
    EXPECT_EQ(reader_->bridge().mipi().lineWidth, 1224);
    EXPECT_TRUE(reader_->bridge().mipi().awake);
    EXPECT_TRUE(sensor_->streaming());
    EXPECT_EQ(sensor_->effective(0x034C), 1224);
    EXPECT_EQ(sensor_->effective(0x034E), 920);
}

TEST_F(Ar1820hsTest, UnknownModeIsRefusedBeforeAnyTrafficAndKeepsTheMode) {
    start({});
    ASSERT_EQ(chip_.SetVideoMode(40), 0);
    sensor_->clearWrites();
    reader_->clearLogs();
    EXPECT_EQ(chip_.SetVideoMode(41), -2);
    // Asked twice on purpose. If the refused mode had been stored as current, the second call
    // would find it unchanged and return 0.
    EXPECT_EQ(chip_.SetVideoMode(41), -2);
    EXPECT_TRUE(sensor_->writes().empty());
    EXPECT_TRUE(reader_->bridge().log().empty());
    EXPECT_EQ(chip_.GetVideoMode(), 40);
}

// ---- Exposure, gain and the small operations ----

TEST_F(Ar1820hsTest, ExposureFollowsTheLineLengthAndClampsAtTheRegistersTop) {
    start({});
    ASSERT_EQ(setLowBits(0), 0);
    ASSERT_EQ(chip_.SetVideoMode(38), 0);
    ASSERT_EQ(sensor_->effective(0x300C), 9216);
    sensor_->clearWrites();
    ASSERT_EQ(chip_.SetExposure(540), 0);
    ASSERT_EQ(chip_.SetExposure(12000), 0);
    // A line takes 9216 clocks at 512 MHz, which is 18 microseconds. Exposure 540 means 54 ms, or
    // 3000 lines. Exposure 12000 means 1200 ms, about 66667 lines, which does not fit 16 bits and
    // is held at 65535 instead of wrapping round to 1131.
    const std::vector<SimRegisterWrite> expected = {{0x3012, 3000}, {0x3012, 0xFFFF}};
    EXPECT_EQ(writesTo({0x3012}), expected);
    // Writes inside the hold take effect together at its release.
    EXPECT_EQ(sensor_->effective(0x3012), 0xFFFF);
    // 4006 lines of 9216 clocks at 512 MHz, raised to the exposure's 1200 ms.
    EXPECT_EQ(chip_.framePeriod(), 1200u);
}

TEST_F(Ar1820hsTest, GainCodeSplitsIntoCoarseAndFineSteps) {
    start({});
    ASSERT_EQ(chip_.SetGain(0x57, 10, 20, 30, 40), 0);
    // For code 0x57 the low digit 7 lands in the fine bits, from bit 3 up, and the high digit 5
    // gives coarse step 6 in the lowest three bits. The mask leaves out the register's upper bits,
    // which this test does not judge.
    EXPECT_EQ(sensor_->effective(0x305E) & 0x7F, (7 << 3) | 6);
    // The four channel gains go to registers that do not follow the argument order: the last
    // argument is written to the lowest address, 0x3056. Each is shifted up by seven bits, with 1
    // in the low part.
    EXPECT_EQ(sensor_->effective(0x3058), (10 << 7) | 0x01);
    EXPECT_EQ(sensor_->effective(0x305A), (20 << 7) | 0x01);
    EXPECT_EQ(sensor_->effective(0x305C), (30 << 7) | 0x01);
    EXPECT_EQ(sensor_->effective(0x3056), (40 << 7) | 0x01);
}

TEST_F(Ar1820hsTest, PreferredModesFrameInfoAndCommands) {
    start({});
    int mode = -7;
    EXPECT_EQ(chip_.GetPreferredVideoMode(0, &mode), 0);
    EXPECT_EQ(mode, 40);
    EXPECT_EQ(chip_.GetPreferredVideoMode(1, &mode), 0);
    EXPECT_EQ(mode, 38);
    EXPECT_EQ(chip_.GetPreferredVideoMode(2, &mode), 0);
    EXPECT_EQ(mode, 39);
    EXPECT_EQ(chip_.GetPreferredVideoMode(3, &mode), 0);
    EXPECT_EQ(mode, 39);
    EXPECT_EQ(chip_.GetFrameInfo(nullptr), -2);
    std::int32_t jpeg = 5;
    EXPECT_EQ(chip_.ExecuteCommand(VEC_GET_JPEG_MODE, &jpeg), 0);
    EXPECT_EQ(jpeg, 0);
    // The argument is a valid pointer in these three calls, so the -2 is for the command itself.
    // The JPEG mode can be read, and is 0, but not set.
    EXPECT_EQ(chip_.ExecuteCommand(0, &jpeg), -2);
    EXPECT_EQ(chip_.ExecuteCommand(15, &jpeg), -2);
    EXPECT_EQ(chip_.ExecuteCommand(VEC_SET_JPEG_MODE, &jpeg), -2);
    std::uint8_t cameras = 0;
    EXPECT_EQ(chip_.GetCameraCount(&cameras), 0);
    EXPECT_EQ(cameras, 1);
}

// ---- Frames ----

// Every transfer fails: its frame never comes (the wait times out), or it ends short while its
// wait succeeds (a short transfer is a bad frame all the same, never a frame).
struct FailingTransferCase {
    const char* name;
    bool shortRead;
};
class Ar1820hsFailingTransferTest : public Ar1820hsDriver,
                                    public ::testing::WithParamInterface<FailingTransferCase> {};

TEST_P(Ar1820hsFailingTransferTest, ClimbsTheLadderThenGivesUpWithAZeroedBuffer) {
    start({});
    ASSERT_EQ(chip_.SetVideoMode(40), 0);
    ASSERT_EQ(setLowBits(1), 0);
    logLines();
    if (GetParam().shortRead)
        frames().setDefaultBehaviour(SimReadBehaviour::shortRead(100));
    else
        sensor_->failFrames(SimAr1820hs::FrameFault::Missing, 1000);
    EXPECT_EQ(capture(kQuarterBytes), -13);
    // A caller must not mistake old buffer contents for a picture, so giving up clears the whole
    // buffer; the 0xAB fill would show any byte left out.
    EXPECT_TRUE(bufferIs(0));
    const std::vector<std::string> expected = {"increase expose coefficient", "m_nFreqDivider = 1",
                                               "m_nFreqDivider = 2", "Can't get frame"};
    EXPECT_EQ(steps(logLines()), expected);
    // The coefficient goes up once, from 1.4 to 1.9, and does not return when the call fails. The
    // divider keeps its last value as well.
    EXPECT_DOUBLE_EQ(chip_.exposeCoefficient(), 1.9);
    EXPECT_EQ(chip_.freqDivider(), 2);
    FrameInfo info{};
    ASSERT_EQ(chip_.GetFrameInfo(&info), 0);
    // Six transfers are tried: the first three each climb one rung, and the rest run at divider 2
    // until the call gives up. Giving up clears the consecutive count, so the next request starts
    // afresh, but the total stays.
    EXPECT_EQ(info.badFrames, 6);
    EXPECT_EQ(info.consecutiveBadFrames, 0);
    EXPECT_EQ(info.frequencyStep, 2);
}

INSTANTIATE_TEST_SUITE_P(Transfers, Ar1820hsFailingTransferTest,
                         ::testing::Values(FailingTransferCase{"FrameNeverComes", false},
                                           FailingTransferCase{"EndsShortWaitSucceeds", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ar1820hsTest, ShortFrameIsABadFrameAndTheNextOneIsDelivered) {
    start({});
    ASSERT_EQ(chip_.SetVideoMode(40), 0);
    logLines();
    sensor_->failFrames(SimAr1820hs::FrameFault::Short, 1);
    EXPECT_EQ(capture(kQuarterBytes), 0);
    const std::vector<std::string> expected = {"increase expose coefficient"};
    EXPECT_EQ(steps(logLines()), expected);
    FrameInfo info{};
    ASSERT_EQ(chip_.GetFrameInfo(&info), 0);
    EXPECT_EQ(info.badFrames, 1);
    // The short frame and its replacement are both taken within one request. The caller gets 0 and
    // learns of the bad frame from the frame info.
    EXPECT_EQ(sensor_->framesPutOut(), 2u);
}

// Failures that more attempts would not cure. They end the call with their own code instead of
// using up the recovery steps.
struct EndingCase {
    const char* name;
    bool deviceError;  // else the FIFO restart fails
    int expected;
    const char* step;
};
class Ar1820hsEndingTest : public Ar1820hsDriver,
                           public ::testing::WithParamInterface<EndingCase> {};

const EndingCase kEndingCases[] = {
    {"DeviceError", true, -31, "Device ERROR, maybe it is disconnected"},
    {"FifoRestartFails", false, -4, "Driver returns error during calling DeviceIoControl function"},
};

TEST_P(Ar1820hsEndingTest, EndsTheCallAtOnce) {
    start({});
    ASSERT_EQ(chip_.SetVideoMode(40), 0);
    logLines();
    frames().clear();
    if (GetParam().deviceError) {
        frames().setDefaultBehaviour(SimReadBehaviour::fail(ERROR_GEN_FAILURE));
    } else {
        // The missing frame is what calls for a FIFO restart. The restart request is then set to
        // fail every time, so no repeat can rescue the call.
        sensor_->failFrames(SimAr1820hs::FrameFault::Missing, 1);
        reader_->bridge().failRequest(kStartFifo, ERROR_GEN_FAILURE, SimBridge::kAlways);
    }
    EXPECT_EQ(capture(kQuarterBytes), GetParam().expected);
    const std::vector<std::string> expected = {GetParam().step};
    EXPECT_EQ(steps(logLines()), expected);
    // Still the starting value of 1.4, so the first rung of the ladder was not taken.
    EXPECT_DOUBLE_EQ(chip_.exposeCoefficient(), 1.4);
}
INSTANTIATE_TEST_SUITE_P(Failures, Ar1820hsEndingTest, ::testing::ValuesIn(kEndingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// When the last light change lies against the clock, and what one request captures for it.
struct LateLightCase {
    const char* name;
    std::int64_t lightFromNowMs;  // the stamp, relative to the clock at the request
    int exposure;                 // sets the frame period the change must lie beyond
    std::size_t captures;
    int skips;  // "Late lights" lines
};
class Ar1820hsLateLightTest : public Ar1820hsDriver,
                              public ::testing::WithParamInterface<LateLightCase> {};

TEST_P(Ar1820hsLateLightTest, CapturesABoundedNumberOfFrames) {
    const LateLightCase& c = GetParam();
    start({});
    ASSERT_EQ(setLowBits(0), 0);
    ASSERT_EQ(chip_.SetVideoMode(40), 0);
    ASSERT_EQ(chip_.SetExposure(c.exposure), 0);
    TimeStamp light{};
    light.SetNow();
    // The stamp counts nanoseconds, so milliseconds are scaled by a million: -10000 becomes ten
    // seconds before now.
    light.time += c.lightFromNowMs * 1000000;
    ASSERT_EQ(chip_.ExecuteCommand(VEC_SET_LAST_LIGHT_TIME, &light), 0);
    logLines();
    const std::size_t before = sensor_->framesPutOut();
    EXPECT_EQ(capture(kQuarterBytes), 0);
    // In each row the captures are the skipped frames plus the one delivered, so a light change
    // costs two extra frames at most here.
    EXPECT_EQ(sensor_->framesPutOut() - before, c.captures);
    const auto late = steps(logLines());
    EXPECT_EQ(static_cast<int>(late.size()), c.skips);
    // The next request finds the light settled, or as ahead as before: one frame.
    if (c.lightFromNowMs > 0) {
        // Just the row stamped an hour ahead gets here. Its stamp is still in the future, and a
        // test that treated it as recent would skip frames on each request until the clock caught
        // up.
        EXPECT_EQ(capture(kQuarterBytes), 0);
        EXPECT_EQ(sensor_->framesPutOut() - before, c.captures + 1);
    }
}

const LateLightCase kLateLightCases[] = {
    {"LongAgoTakesOneFrame", -10000, 540, 1, 0},
    {"JustNowSkipsOneFrame", 0, 540, 2, 1},
    // A change stamped ahead of the clock counts as settled, not as ever recent.
    {"AnHourAheadTakesOneFrame", 3600 * 1000, 540, 1, 0},
    // Frames shorter than the settle time: the light is looked at again once, then the frame
    // after that is delivered.
    {"StillRecentIsRecheckedOnce", 0, 30000, 3, 2},
};
INSTANTIATE_TEST_SUITE_P(Stamps, Ar1820hsLateLightTest, ::testing::ValuesIn(kLateLightCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a renderer the scene is a flat card, so one pixel stands for the frame. Exposure
// doubles, then gain doubles, giving twice and four times the base. The base has to stay below 64,
// or the last reading would stop at 255. The tolerance grows with the factor because rounding in
// the base is multiplied too.
TEST_F(Ar1820hsTest, BrightnessFollowsExposureGainAndLight) {
    start({});
    ASSERT_EQ(setLowBits(0), 0);
    ASSERT_EQ(chip_.SetVideoMode(40), 0);
    ASSERT_EQ(chip_.SetGain(0, 64, 64, 64, 64), 0);
    lit_.white = true;
    ASSERT_EQ(chip_.SetExposure(200), 0);
    ASSERT_EQ(capture(kQuarterBytes), 0);
    const int base = buffer_[0];
    ASSERT_EQ(chip_.SetExposure(400), 0);
    ASSERT_EQ(capture(kQuarterBytes), 0);
    EXPECT_NEAR(buffer_[0], 2 * base, 2);
    ASSERT_EQ(chip_.SetGain(0x10, 64, 64, 64, 64), 0);  // coarse step 2: twice the gain
    ASSERT_EQ(capture(kQuarterBytes), 0);
    EXPECT_NEAR(buffer_[0], 4 * base, 4);
}

TEST_F(Ar1820hsTest, TwelveBitFrameArrivesConvertedFromThePackedBytes) {
    sim::scene::SceneSettings settings;
    settings.frameSize = cv::Size(SimAr1820hs::kArrayWidth, SimAr1820hs::kArrayHeight);
    // Noise and a document make neighbouring pixels differ, so a shifted or swapped byte shows up
    // in the comparison. A flat card would hide it.
    settings.noiseSigma = 2.0f;
    auto renderer = std::make_shared<sim::camscene::SimSceneRenderer>(settings);
    renderer->withScene([](sim::scene::SimScene& scene) {
        scene.addDocument({sim::scene::kId3, {2456, 1842}, -4.0f});
    });
    StartOptions options;
    options.renderer = renderer;
    start(options);
    lit_.white = true;
    ASSERT_EQ(chip_.SetVideoMode(38), 0);
    constexpr std::size_t kFull = 4896 * 3680;
    ASSERT_EQ(capture(kFull), 0);
    const std::vector<std::uint8_t> packed = sensor_->lastFrameBytes();
    // Two 12-bit pixels share three bytes: 18,017,280 pixels arrive as 27,025,920 bytes.
    ASSERT_EQ(packed.size(), kFull / 2 * 3);
    std::vector<std::uint8_t> expected(kFull);
    imaging::ConvertPacked12To8(packed.data(), expected.data(), 4896, 3680);
    EXPECT_TRUE(buffer_ == expected);
    const auto sizes = frames().readSizes();
    ASSERT_FALSE(sizes.empty());

    const std::size_t reads = frames().readCount();
    // One byte too few is refused before any transfer. The read count stays the same and the
    // buffer keeps its fill value.
    EXPECT_EQ(capture(kFull - 1), -2);
    EXPECT_TRUE(bufferIs(0xAB));
    EXPECT_EQ(frames().readCount(), reads);
}

// The lights post their records from their own thread while frames are taken: every record
// waits for the device lock, and every capture still ends with a frame.
TEST_F(Ar1820hsTest, LightRecordsFromAnotherThreadInterleaveWithCaptures) {
    start({});
    ASSERT_EQ(setLowBits(0), 0);
    ASSERT_EQ(chip_.SetVideoMode(40), 0);
    constexpr int kRounds = 6;
    // Atomic because the light thread raises it. The lambda holds references to locals of this
    // test, so the thread is joined before the totals are compared and before the locals go out of
    // scope.
    std::atomic<int> posted{0};
    std::thread lights([&] {
        for (int i = 0; i < kRounds; ++i) {
            TimeStamp light{};
            light.SetNow();
            if (chip_.ExecuteCommand(VEC_SET_LAST_LIGHT_TIME, &light) == 0)
                ++posted;
        }
    });
    std::vector<std::uint8_t> frame(kQuarterBytes);
    int good = 0;
    for (int i = 0; i < kRounds; ++i)
        good += chip_.GetRawFrame(frame.data(), static_cast<unsigned>(frame.size())) == 0 ? 1 : 0;
    lights.join();
    EXPECT_EQ(posted.load(), kRounds);
    EXPECT_EQ(good, kRounds);
}

// ---- Lens shading through the reset ----

struct ShadingCase {
    const char* name;
    // The first byte must be 1 for a table to be loaded; 0 and 0xFF both mean none, even with data
    // present. In the two rows that load, the second byte equals the number of entries, 3 and 2.
    std::array<std::uint8_t, 4> status;
    std::vector<std::uint8_t> data;
    std::vector<SimRegisterWrite> loaded;  // between correction off and on; none: not toggled
};
class Ar1820hsShadingTest : public Ar1820hsDriver,
                            public ::testing::WithParamInterface<ShadingCase> {};

// With wide entries each takes four bytes, address then value, low byte first: 00 36 34 12 writes
// 0x1234 to 0x3600. Narrow entries take two bytes: 10 20 writes 0x20 to 0x10.
const ShadingCase kShadingCases[] = {
    {"SixteenBitAddressesAndValues",
     {1, 3, 0, 3},
     {0x00, 0x36, 0x34, 0x12, 0x02, 0x36, 0x78, 0x56, 0x04, 0x36, 0xBC, 0x9A},
     {{0x3780, 0}, {0x3600, 0x1234}, {0x3602, 0x5678}, {0x3604, 0x9ABC}, {0x3780, 0x8000}}},
    {"OneByteEntries",
     {1, 2, 0, 0},
     {0x10, 0x20, 0x11, 0x21},
     {{0x3780, 0}, {0x0010, 0x0020}, {0x0011, 0x0021}, {0x3780, 0x8000}}},
    {"NoTable", {0, 2, 0, 0}, {0x10, 0x20, 0x11, 0x21}, {}},
    {"ErasedStatus", {0xFF, 0xFF, 0xFF, 0xFF}, {}, {}},
};

TEST_P(Ar1820hsShadingTest, ResetLoadsTheStoredTableBetweenCorrectionOffAndOn) {
    StartOptions options;
    options.shadingStatus = GetParam().status;
    options.shadingData = GetParam().data;
    options.initialize = false;
    start(options);
    const VideoChipInitParams params{1, 0, 0, 0, 1};
    ASSERT_EQ(chip_.Initialize(hub_.get(), &params), 0);
    const auto writes = sensor_->writes();
    const auto off = std::find(writes.begin(), writes.end(), SimRegisterWrite{0x3780, 0});
    // With no table the correction register must not be written at all, not even switched off, so
    // an empty list asks for the absence of any write to it.
    if (GetParam().loaded.empty()) {
        EXPECT_TRUE(writesTo({0x3780}).empty());
        return;
    }
    ASSERT_NE(off, writes.end());
    // Compares the writes from the switch-off onwards as one unbroken run. An extra write between
    // two entries, or a switch-on before the last entry, makes it fail.
    const std::vector<SimRegisterWrite> loaded(off, off + GetParam().loaded.size());
    EXPECT_EQ(loaded, GetParam().loaded);
    EXPECT_EQ(sensor_->effective(0x3780), 0x8000);
}
INSTANTIATE_TEST_SUITE_P(Tables, Ar1820hsShadingTest, ::testing::ValuesIn(kShadingCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ShadingFileCase {
    const char* name;
    const char* file;
    std::size_t entries;
    SimRegisterWrite first;
    SimRegisterWrite last;
};
class Ar1820hsShadingFileTest : public Ar1820hsDriver,
                                public ::testing::WithParamInterface<ShadingFileCase> {};

// The counts agree with the addresses. The grid runs from 0x3600 to 0x36BE in steps of two, 96
// registers; the short table runs from 0x40 to 0x4F in steps of one, 16 registers.
const ShadingFileCase kShadingFileCases[] = {
    {"Grid", "ar1820hs-grid-16bit.bin", 96, {0x3600, 0x019A}, {0x36BE, 0x019A}},
    {"Short", "ar1820hs-short-8bit.bin", 16, {0x40, 0x80}, {0x4F, 0xBC}},
};

TEST_P(Ar1820hsShadingFileTest, StoredTableReachesTheSensorWhole) {
    StartOptions options;
    options.shadingFile = GetParam().file;
    options.initialize = false;
    start(options);
    const VideoChipInitParams params{1, 0, 0, 0, 1};
    ASSERT_EQ(chip_.Initialize(hub_.get(), &params), 0);
    const auto writes = sensor_->writes();
    const auto off = std::find(writes.begin(), writes.end(), SimRegisterWrite{0x3780, 0});
    ASSERT_NE(off, writes.end());
    // The search starts at the switch-off, so a switch-on written earlier cannot be taken for the
    // end of the table.
    const auto on = std::find(off, writes.end(), SimRegisterWrite{0x3780, 0x8000});
    ASSERT_NE(on, writes.end());
    // The difference less one counts the writes strictly between the two switches, which leaves
    // both of them out.
    ASSERT_EQ(static_cast<std::size_t>(on - off - 1), GetParam().entries);
    EXPECT_EQ(*(off + 1), GetParam().first);
    EXPECT_EQ(*(on - 1), GetParam().last);
}
INSTANTIATE_TEST_SUITE_P(Files, Ar1820hsShadingFileTest, ::testing::ValuesIn(kShadingFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Calibration table ----

CalibrationEntry entry(int light, std::uint16_t red, std::uint16_t exposure) {
    return CalibrationEntry{40, light, 20, 64, red, 64, 64, exposure, 0};
}

class Ar1820hsCalibrationTable : public Ar1820hsDriver {
protected:
    void startWithTable() {
        start({});
        ASSERT_EQ(chip_.SetVideoMode(40), 0);
        for (const CalibrationEntry& e :
             {entry(33, 100, 800), entry(2, 110, 500), entry(3, 120, 100), entry(30, 130, 600)})
            ASSERT_EQ(chip_.AppendCalibrationEntry(e), 0);
        // Puts any earlier light change far in the past, so a frame skipped after this point comes
        // from RestoreSettings and not from the set-up.
        platform::clock::advance(10000);  // the lights settled long ago
        logLines();
    }
    // Frames one capture took.
    std::size_t framesOfOneCapture() {
        const std::size_t before = sensor_->framesPutOut();
        EXPECT_EQ(capture(kQuarterBytes), 0);
        return sensor_->framesPutOut() - before;
    }
};

struct Ar1820hsRestoreCase {
    const char* name;
    int light, level;
    double exposureSeconds;
    std::uint16_t red;
};

class Ar1820hsRestoreTest : public Ar1820hsCalibrationTable,
                            public ::testing::WithParamInterface<Ar1820hsRestoreCase> {};

TEST_P(Ar1820hsRestoreTest, ProgramsTheEntryAndSkipsTheNextFrame) {
    const Ar1820hsRestoreCase& c = GetParam();
    startWithTable();
    EXPECT_EQ(chip_.RestoreSettings(40, c.light, c.level, 1), 0);
    // Whole lines of integration: within one line of the exposure asked for.
    EXPECT_NEAR(sensor_->exposureSeconds(), c.exposureSeconds, 0.0001);
    // The shift drops the low seven bits and leaves the channel gain that SetGain placed above
    // them.
    EXPECT_EQ(sensor_->effective(0x305A) >> 7, c.red);
    EXPECT_EQ(framesOfOneCapture(), 2u);
}

// Light 33 stores 80 ms: level 1 gives a quarter, 20 ms, and level 3 the full 80. Light 27 borrows
// light 2's 50 ms and red 110. Light 3 stores 10 ms; level 4 gives 40 ms, on the way to light 30's
// 60 ms, but keeps its own red 120. Level 6 takes both exposure and red 130 from light 30.
INSTANTIATE_TEST_SUITE_P(
    Lights, Ar1820hsRestoreTest,
    ::testing::Values(Ar1820hsRestoreCase{"Light33Level1ProgramsAQuarter", 33, 1, 0.020, 100},
                      Ar1820hsRestoreCase{"Light33HigherLevelCountsAs2", 33, 3, 0.080, 100},
                      Ar1820hsRestoreCase{"Light27UsesLight2", 27, 1, 0.050, 110},
                      Ar1820hsRestoreCase{"Light3Level4MovesTowardLight30", 3, 4, 0.040, 120},
                      Ar1820hsRestoreCase{"Light3Level6UsesLight30", 3, 6, 0.060, 130}),
    [](const auto& info) { return std::string(info.param.name); });

// No entry exists for light 25, yet the call returns 0, so the log line is the sign of the miss
// that this test checks. The next capture still takes two frames, as after a restore that found
// its entry.
TEST_F(Ar1820hsCalibrationTable, MissingEntryReturnsZeroAndSkipsTheNextFrame) {
    startWithTable();
    EXPECT_EQ(chip_.RestoreSettings(40, 25, 1, 1), 0);
    EXPECT_TRUE(contains(logLines(),
                         "CCamAR1820HS::RestoreSettings: ERROR - Calibration data was not found"));
    EXPECT_EQ(framesOfOneCapture(), 2u);
}

}  // namespace
}  // namespace citest
