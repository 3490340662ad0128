// The ten-megapixel sensor's driver against its model over the real transport: sensor ids and
// revisions, the clock set-up by interface kind, video modes and the refused ones, exposure and
// gain codes, the recovery ladder and its ends, and the lens-shading correction from device
// memory or the built-in table.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Mt9j003Fixture.h"

namespace citest {
namespace {

using namespace sim::camreader;

// Carries the tests without parameters; the parameterised ones derive from Mt9j003Driver directly.
// Each test calls start() itself, because options such as the bridge mode, the revision or the
// shading memory have to be in place before the driver initialises.
class Mt9j003Test : public Mt9j003Driver {};

// ---- Sensor id and revision ----

struct SensorIdCase {
    const char* name;
    SimDriverVersion driver;
    std::uint16_t id;
};

class Mt9j003SensorIdTest : public Mt9j003Driver,
                            public ::testing::WithParamInterface<SensorIdCase> {};

// The cases bracket the switch from both sides: 1.4.9 still gets the old id and 1.5.0 the new one.
// 2.0.0 guards the comparison order, since its minor number 0 is below 5 and a test of the minor
// alone would pick 0x0010.
const SensorIdCase kSensorIdCases[] = {
    {"OldDriverUsesTheOldId", {1, 4, 9}, 0x0010},
    {"NewerMinorUsesTheNewId", {1, 5, 0}, 0x0510},
    {"NewerMajorUsesTheNewId", {2, 0, 0}, 0x0510},
};

// The model answers at both ids, so a capture works whichever the driver picks.
TEST_P(Mt9j003SensorIdTest, DriverVersionPicksTheSensorsId) {
    StartOptions options;
    options.driver = GetParam().driver;
    start(options);
    EXPECT_EQ(chip_.sensorId(), GetParam().id);
    reader().bus().clearLog();
    ASSERT_EQ(chip_.SetVideoMode(28), 0);
    EXPECT_EQ(capture(frameBytes(28)), 0);
    const auto log = reader().bus().log();
    // all_of is true for an empty range, so without this line a log that recorded nothing would
    // pass.
    ASSERT_FALSE(log.empty());
    const std::uint16_t id = GetParam().id;
    EXPECT_TRUE(std::all_of(log.begin(), log.end(),
                            [id](const SimI2CTransaction& t) { return t.id == id; }));
}
INSTANTIATE_TEST_SUITE_P(Drivers, Mt9j003SensorIdTest, ::testing::ValuesIn(kSensorIdCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RevisionCase {
    const char* name;
    std::uint16_t revision;
    int expected;
};

class Mt9j003RevisionTest : public Mt9j003Driver,
                            public ::testing::WithParamInterface<RevisionCase> {};

const RevisionCase kRevisionCases[] = {
    {"First", 0x0003, 0},
    {"Second", 0x0032, 0},
    {"UnknownIsRefused", 0x0033, -19},
};

TEST_P(Mt9j003RevisionTest, OnlyKnownRevisionsStart) {
    StartOptions options;
    options.revision = GetParam().revision;
    options.expected = GetParam().expected;
    start(options);
    if (GetParam().expected == 0) {
        EXPECT_EQ(chip_.GetVideoMode(), 24);
        return;
    }
    // The table was loaded first; the sensor was only asked for its revision.
    EXPECT_TRUE(contains(initLines_, "CCamVideoChip::LoadSettings: START"));
    // No register write and no end line of the reset: a sensor of unknown revision is left as it
    // was found. Moving the reset ahead of the revision check would break this.
    EXPECT_TRUE(sensor_->writes().empty());
    EXPECT_FALSE(contains(initLines_, "CCamMT9J003::SensorReset: END"));
}
INSTANTIATE_TEST_SUITE_P(Revisions, Mt9j003RevisionTest, ::testing::ValuesIn(kRevisionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Clocks ----

struct ClockCase {
    const char* name;
    std::uint8_t bridgeMode;
    int kind;
    std::uint16_t systemDivider;
    // State of bit 19 (0x80000) in the bridge's GPIO value. It has to agree with the dividers:
    // line high goes with divider 1 and 80 MHz, line low with divider 2 and 40 MHz.
    bool fastLine;
    int pixelClock;
    // Cut, not rounded. At 80 MHz, 80 x 860 x 100 = 6880000, less 522 is 6879478, and divided by
    // 3776 that is 1821.9, so 1821. At 40 MHz, 3439478 / 3776 = 910.9 gives 910.
    std::uint16_t rows;  // of exposure 860 in mode 24
};

class Mt9j003ClockTest : public Mt9j003Driver, public ::testing::WithParamInterface<ClockCase> {};

// Rows = (clock x 860 x 100 - 0x020A) / 3776.
const ClockCase kClockCases[] = {
    {"BridgeModeFourRunsFast", 4, 1, 1, true, 80, 1821},
    {"OtherFx3ModeRunsSlow", 2, 2, 2, false, 40, 910},
};

TEST_P(Mt9j003ClockTest, InterfaceKindSetsDividersLineAndPixelClock) {
    const ClockCase& c = GetParam();
    StartOptions options;
    options.bridgeMode = c.bridgeMode;
    start(options);
    EXPECT_EQ(chip_.interfaceKind(), c.kind);
    EXPECT_EQ(chip_.shadow(0x0302), c.systemDivider);
    EXPECT_EQ(chip_.shadow(0x030A), c.systemDivider);
    EXPECT_EQ((reader().bridge().gpio().value & 0x80000) != 0, c.fastLine);
    EXPECT_EQ(chip_.pixelClock(), c.pixelClock);
    EXPECT_EQ(sensor_->pixelClockMHz(), c.pixelClock) << "the model follows the line";
    ASSERT_EQ(chip_.GetVideoMode(), 24);
    sensor_->clearWrites();
    chip_.SetExposure(860);
    const std::vector<SimRegisterWrite> expected = {{0x0104, 1}, {0x3012, c.rows}, {0x0104, 0}};
    EXPECT_EQ(sensor_->writes(), expected);
    EXPECT_EQ(chip_.exposure(), 860u);
}
INSTANTIATE_TEST_SUITE_P(Kinds, Mt9j003ClockTest, ::testing::ValuesIn(kClockCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RowsCase {
    const char* name;
    std::uint32_t exposure;
    std::uint16_t rows;
};

class Mt9j003RowsTest : public Mt9j003Driver, public ::testing::WithParamInterface<RowsCase> {};

// Zero has to come out as 0 although the formula subtracts 0x020A from the product. For 30932 the
// division gives 247455478 / 3776 = 65533.8, cut to 65533, which still fits. 30934 gives a
// quotient above 65537, more than a 16-bit register holds, so the result stays at 0xFFFF.
const RowsCase kRowsCases[] = {
    {"Zero", 0, 0},
    {"BelowTheEnd", 30932, 65533},
    {"LongerStaysAtTheLongestInsteadOfTwo", 30934, 0xFFFF},
    {"SixteenBitEnd", 0xFFFF, 0xFFFF},
};

// At 80 MHz and line length 3776 a row is 47.2 us: beyond 3.09 s the rows would wrap.
TEST_P(Mt9j003RowsTest, RowsSaturateInsteadOfWrapping) {
    start();
    std::uint16_t rows = 1;
    chip_.ExposureToRows(GetParam().exposure, &rows);
    EXPECT_EQ(rows, GetParam().rows);
}
INSTANTIATE_TEST_SUITE_P(Exposures, Mt9j003RowsTest, ::testing::ValuesIn(kRowsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Video modes ----

struct ModeCase {
    const char* name;
    int mode;
    int width;
    int height;
    std::uint16_t lineLength;
    std::uint16_t frameLength;
};

class Mt9j003ModeTest : public Mt9j003Driver, public ::testing::WithParamInterface<ModeCase> {};

const ModeCase kModeCases[] = {
    {"Full", 24, 3664, 2744, 3776, 2892},
    {"Half", 25, 1832, 1372, 1920, 1463},
    {"Preview", 28, 916, 686, 1022, 784},
};

TEST_P(Mt9j003ModeTest, ModelPutsOutAFullFrameOfTheModesSize) {
    start();
    const ModeCase& c = GetParam();
    chip_.setReapply(true);  // mode 24 is already set
    ASSERT_EQ(chip_.SetVideoMode(c.mode), 0);
    EXPECT_EQ(chip_.GetVideoMode(), c.mode);
    EXPECT_EQ(chip_.shadow(0x300C), c.lineLength);
    EXPECT_EQ(chip_.shadow(0x300A), c.frameLength);
    EXPECT_EQ(sensor_->outputWidth(), c.width);
    EXPECT_EQ(sensor_->outputHeight(), c.height);
    const std::size_t bytes = frameBytes(c.mode);
    // The raw frame holds one byte per pixel, so the preview needs 916 x 686 = 628376 bytes.
    // Asking capture() for exactly this size is what gives the check for zero lost bytes its
    // meaning.
    ASSERT_EQ(bytes, static_cast<std::size_t>(c.width) * c.height);
    EXPECT_EQ(capture(bytes), 0);
    EXPECT_EQ(frames().deliveredFrames(), 1u);
    EXPECT_EQ(frames().lostBytes(), 0u);
    EXPECT_FALSE(sensor_->streaming()) << "streaming stops after the frame";
    EXPECT_EQ(info().badFrames, 0);
}
INSTANTIATE_TEST_SUITE_P(Modes, Mt9j003ModeTest, ::testing::ValuesIn(kModeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Mt9j003Test, CurrentModeWritesNothingUnlessReapplied) {
    start();
    ASSERT_EQ(chip_.GetVideoMode(), 24);
    sensor_->clearWrites();
    EXPECT_EQ(chip_.SetVideoMode(24), 0);
    EXPECT_TRUE(sensor_->writes().empty());
    chip_.setReapply(true);
    EXPECT_EQ(chip_.SetVideoMode(24), 0);
    const auto writes = sensor_->writes();
    // Hold, the 18 registers, release; then the exposure in the mode's lines, under its own hold.
    ASSERT_EQ(writes.size(), 23u);
    EXPECT_EQ(writes.front(), (SimRegisterWrite{0x0104, 1}));
    EXPECT_EQ(writes[1], (SimRegisterWrite{0x3004, 112}));
    // The indexes follow from the order: 0 is the hold, 1 to 18 the mode's registers, 19 the
    // release, and 20 to 22 the exposure's hold, rows and release. A register added to the mode
    // moves the later indexes and the total of 23.
    EXPECT_EQ(writes[19], (SimRegisterWrite{0x0104, 0}));
    EXPECT_EQ(writes[21].reg, 0x3012);
    EXPECT_EQ(writes.back(), (SimRegisterWrite{0x0104, 0}));
    EXPECT_FALSE(chip_.reapply());
    sensor_->clearWrites();
    EXPECT_EQ(chip_.SetVideoMode(24), 0);
    EXPECT_TRUE(sensor_->writes().empty()) << "the flag serves one call";
}

TEST_F(Mt9j003Test, RefusedModeReleasesTheHoldKeepsTheModeAndIsRefusedAgain) {
    start();
    ASSERT_EQ(chip_.SetVideoMode(28), 0);
    sensor_->clearWrites();
    // Two attempts are needed: if the refused mode were remembered as the current one, the second
    // call would take the shortcut for an unchanged mode and return 0. Without the release after
    // each refusal, later register writes would stay pending in the sensor.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(chip_.SetVideoMode(26), -2) << "attempt " << attempt;
        EXPECT_EQ(chip_.GetVideoMode(), 28);
    }
    const std::vector<SimRegisterWrite> expected = {
        {0x0104, 1}, {0x0104, 0}, {0x0104, 1}, {0x0104, 0}};
    EXPECT_EQ(sensor_->writes(), expected);
    EXPECT_FALSE(sensor_->holding());
}

// ---- Gains ----

struct GainCase {
    const char* name;
    std::uint16_t global;
    std::uint16_t colour;
    std::uint16_t value;
};

class Mt9j003GainTest : public Mt9j003Driver, public ::testing::WithParamInterface<GainCase> {};

// The value is the global code | ((colour gain - 64) & 0x7F). Colour gain 5 gives -59, which in
// seven bits is 0x45, so 0x1C00 becomes 0x1C45; 63 gives -1 and so 0x7F; 40 gives -24 and so 0x68.
const GainCase kGainCases[] = {
    {"StartValues", 0x1C00, 5, 0x1C45},
    {"LargestColourGain", 0x1C00, 63, 0x1C7F},
    {"SmallestColourGain", 0x1C00, 9, 0x1C49},
    {"MiddleGlobal", 0x1800, 40, 0x1868},
};

TEST_P(Mt9j003GainTest, FourColourRegistersUnderOneHold) {
    start();
    sensor_->clearWrites();
    const GainCase& c = GetParam();
    // The four colours get the same gain here, so this fixes the order of the registers but not
    // which gain lands in which; the distinct gains 40 to 43 in the recovery test check two of
    // those.
    ASSERT_EQ(chip_.SetGains(c.global, c.colour, c.colour, c.colour, c.colour), 0);
    const std::vector<SimRegisterWrite> expected = {{0x0104, 1},       {0x305A, c.value},
                                                    {0x3058, c.value}, {0x305C, c.value},
                                                    {0x3056, c.value}, {0x0104, 0}};
    EXPECT_EQ(sensor_->writes(), expected);
    EXPECT_EQ(sensor_->effective(0x305A), c.value);
}
INSTANTIATE_TEST_SUITE_P(Codes, Mt9j003GainTest, ::testing::ValuesIn(kGainCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Mt9j003Test, HeldGainsTakeEffectTogetherAtTheRelease) {
    start();
    // WriteReg takes the high byte before the low one, so 0, 1 raises the hold and 0x1C, 0x7F is
    // the value 0x1C7F. effective() still reports the previous 0x1040 because the model applies
    // held writes at the release.
    ASSERT_EQ(chip_.WriteReg(0x0104, 0, 1), 0);
    ASSERT_EQ(chip_.WriteReg(0x305A, 0x1C, 0x7F), 0);
    EXPECT_EQ(sensor_->effective(0x305A), 0x1040) << "held";
    const std::uint16_t release = 0;
    ASSERT_EQ(chip_.WriteReg16(0x0104, &release, true), 0);
    EXPECT_EQ(sensor_->effective(0x305A), 0x1C7F);
}

TEST_F(Mt9j003Test, RegistersAndTheOtherOperations) {
    start();
    std::uint8_t high = 0, low = 0;
    ASSERT_EQ(chip_.ReadReg(0x0000, &high, &low), 0);
    EXPECT_EQ(high << 8 | low, 0x2C01);
    int chipId = 0, secondId = 9;
    EXPECT_EQ(chip_.GetVersion(&chipId, &secondId), 0);
    EXPECT_EQ(chipId, 0x2C01);
    EXPECT_EQ(secondId, 0);
    const int preferred[][2] = {{0, 28}, {1, 24}, {2, 25}, {3, 25}};
    int mode = 0;
    for (const auto& p : preferred) {
        EXPECT_EQ(chip_.GetPreferredVideoMode(p[0], &mode), 0);
        EXPECT_EQ(mode, p[1]) << "kind " << p[0];
    }
    std::int32_t jpeg = 5;
    EXPECT_EQ(chip_.ExecuteCommand(VEC_GET_JPEG_MODE, &jpeg), 0);
    EXPECT_EQ(jpeg, 0);
    EXPECT_EQ(chip_.ExecuteCommand(0, &jpeg), -2);
    EXPECT_EQ(chip_.GetFrameInfo(nullptr), -2);
    std::uint32_t exposure = 7;
    EXPECT_EQ(chip_.FastCalibrateV(0, 0, 0, 0, &exposure, 100), 0);
    EXPECT_EQ(exposure, 7u);
    EXPECT_FALSE(chip_.IsContinuousOutput());
}

// ---- Recovery ----

// Every transfer fails: its frame never comes (the wait times out), or it ends short while its
// wait succeeds (a short transfer is a bad frame all the same, never a frame).
struct FailingFrameCase {
    const char* name;
    SimReadBehaviour behaviour;
};
class Mt9j003FailingFrameTest : public Mt9j003Driver,
                                public ::testing::WithParamInterface<FailingFrameCase> {};

TEST_P(Mt9j003FailingFrameTest, ClimbsTheLadderOnceAndEnds) {
    start();
    ASSERT_EQ(chip_.SetVideoMode(28), 0);
    ASSERT_EQ(chip_.SetGains(0x1000, 40, 41, 42, 43), 0);
    chip_.SetExposure(130);
    frames().setDefaultBehaviour(GetParam().behaviour);
    sensor_->clearWrites();
    EXPECT_EQ(capture(frameBytes(28)), -13);
    EXPECT_TRUE(zeroed());
    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, "CCamMT9J003::GetRawFrame: increase expose coefficient"));
    EXPECT_TRUE(contains(lines, "CCamMT9J003::GetRawFrame: m_nFreqDivider = 1;"));
    EXPECT_TRUE(contains(lines, "CCamMT9J003::GetRawFrame: Can't get frame"));
    EXPECT_EQ(hub_->transport().transfers, 9);
    EXPECT_DOUBLE_EQ(chip_.exposeCoefficient(), 1.9);
    EXPECT_EQ(chip_.dividerIndex(), 1);
    FrameInfo after = info();
    // Nine failed transfers give nine bad frames, yet the run stands at 6. No frame succeeded in
    // between, so the recovery itself starts the run afresh on its way. The next capture continues
    // from there and ends after a single transfer.
    EXPECT_EQ(after.badFrames, 9);
    EXPECT_EQ(after.consecutiveBadFrames, 6);
    EXPECT_EQ(after.frequencyStep, 1);
    // The recovery reset the sensor and put the mode, the gains and the exposure back.
    EXPECT_EQ(writesTo({0x0103}).size(), 1u);
    EXPECT_EQ(chip_.GetVideoMode(), 28);
    // Same mode, longer timing: at divider index 1 the line length goes from 1022 to 2688 and the
    // frame length from 784 to 1536. Gains 41 and 43 come back as 0x1069 and 0x106B.
    EXPECT_EQ(chip_.shadow(0x300C), 2688);
    EXPECT_EQ(chip_.shadow(0x300A), 1536);
    EXPECT_EQ(sensor_->effective(0x305A), 0x1000 | ((41 - 64) & 0x7F));
    EXPECT_EQ(sensor_->effective(0x3056), 0x1000 | ((43 - 64) & 0x7F));
    EXPECT_EQ(chip_.exposure(), 130u);

    hub_->transport().transfers = 0;
    EXPECT_EQ(capture(frameBytes(28)), -13) << "the ladder is not climbed again";
    EXPECT_EQ(hub_->transport().transfers, 1) << "the run of bad frames goes on";

    frames().setDefaultBehaviour(SimReadBehaviour::complete());
    EXPECT_EQ(capture(frameBytes(28)), 0);
    EXPECT_EQ(info().consecutiveBadFrames, 0);
    EXPECT_EQ(sensor_->lastFrame().width, 916);
    EXPECT_EQ(sensor_->lastFrame().height, 686);
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, Mt9j003FailingFrameTest,
    ::testing::Values(FailingFrameCase{"NeverComes", SimReadBehaviour::pending()},
                      FailingFrameCase{"EndsShortWaitSucceeds", SimReadBehaviour::shortRead(100)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Mt9j003Test, FullLengthFramesFailingOtherwiseStillEnd) {
    start();
    ASSERT_EQ(chip_.SetVideoMode(28), 0);
    // These transfers deliver the full length and still report an error, so they are not counted
    // as bad frames. The counters cannot end the loop then; a limit on the attempts has to, and
    // the clock divider stays at index 0.
    hub_->transport().fullLengthFailure = -5;
    EXPECT_EQ(capture(frameBytes(28)), -13);
    EXPECT_TRUE(zeroed());
    EXPECT_EQ(hub_->transport().transfers, 9);
    EXPECT_EQ(info().badFrames, 0) << "such frames leave the counts alone";
    EXPECT_EQ(chip_.dividerIndex(), 0);
}

// ---- Lens shading ----

TEST_F(Mt9j003Test, StoredCorrectionIsWrittenBetweenOffAndOn) {
    StartOptions options;
    // Three entries of 16-bit address and value: 0x3600 := 0x1234, 0x3602 := 0xABCD,
    // 0x3784 := 0x0400.
    options.shadingHeader = {1, 3, 0, 3};
    // The header is a first byte marking stored data, the entry count with its low byte first, and
    // the flags. Three entries of 4 bytes need the 12 bytes here. Register 0x3780 is cleared
    // before them and set to 0x8000 after them, so the correction is not on while its table is
    // half written.
    options.shadingData = {0x00, 0x36, 0x34, 0x12, 0x02, 0x36, 0xCD, 0xAB, 0x84, 0x37, 0x00, 0x04};
    start(options);
    const std::vector<SimRegisterWrite> expected = {
        {0x3780, 0}, {0x3600, 0x1234}, {0x3602, 0xABCD}, {0x3784, 0x0400}, {0x3780, 0x8000}};
    EXPECT_EQ(writesIn(0x3600, 0x37FF), expected);
    EXPECT_EQ(chip_.shadow(0x3602), 0xABCD);
}

struct ShadingLayoutCase {
    const char* name;
    // Bit 0 makes the value two bytes wide, bit 1 the address; both are stored low byte first.
    // With flags 1 an entry is 3 bytes: 0x10, 0x22, 0x11 is register 0x10 with the value 0x1122.
    std::uint8_t flags;
    std::vector<std::uint8_t> data;
    std::vector<SimRegisterWrite> writes;
};

class Mt9j003ShadingLayoutTest : public Mt9j003Driver,
                                 public ::testing::WithParamInterface<ShadingLayoutCase> {};

// Two entries each; addresses of one byte reach registers 0x00-0xFF.
const ShadingLayoutCase kShadingLayoutCases[] = {
    {"ByteAddressByteValue", 0, {0x10, 0x22, 0x12, 0x33}, {{0x10, 0x22}, {0x12, 0x33}}},
    {"ByteAddressWordValue",
     1,
     {0x10, 0x22, 0x11, 0x12, 0x33, 0x44},
     {{0x10, 0x1122}, {0x12, 0x4433}}},
    {"WordAddressByteValue",
     2,
     {0x00, 0x36, 0x22, 0x02, 0x36, 0x33},
     {{0x3600, 0x22}, {0x3602, 0x33}}},
};

TEST_P(Mt9j003ShadingLayoutTest, EntrySizeFollowsTheFlags) {
    StartOptions options;
    options.shadingHeader = {1, 2, 0, GetParam().flags};
    options.shadingData = GetParam().data;
    start(options);
    // start() has already loaded the correction once. Clearing here isolates the explicit load:
    // command 1 fetches the header and command 4 writes the entries, without the off and on writes
    // that initialisation puts around them.
    sensor_->clearWrites();
    std::uint8_t header[4] = {};
    ASSERT_EQ(chip_.LSCCommands(1, header), 0);
    EXPECT_EQ(header[3], GetParam().flags);
    EXPECT_EQ(chip_.LSCCommands(4, header), 0);
    EXPECT_EQ(sensor_->writes(), GetParam().writes);
}
INSTANTIATE_TEST_SUITE_P(Layouts, Mt9j003ShadingLayoutTest,
                         ::testing::ValuesIn(kShadingLayoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Mt9j003Test, WithoutAStoredCorrectionTheBuiltInTableIsLoaded) {
    StartOptions options;
    // The first byte alone turns the stored data down: count and flags are the same as in the test
    // of a stored correction.
    options.shadingHeader = {0xFF, 3, 0, 3};
    start(options);
    const auto table = writesIn(0x3600, 0x3726);
    ASSERT_EQ(table.size(), 100u);
    EXPECT_EQ(table[0], (SimRegisterWrite{0x3600, 0x0550}));
    EXPECT_EQ(table[1], (SimRegisterWrite{0x3602, 0xF60A}));
    EXPECT_EQ(table[2], (SimRegisterWrite{0x3604, 0xFE46}));
    EXPECT_EQ(table[3], (SimRegisterWrite{0x3606, 0x746B}));
    // Checks the address only, as the value is compared with itself. Banks hold 20 registers two
    // addresses apart and start 0x40 apart, so index 20 is 0x3640, and index 99, the last of the
    // fifth bank, is 0x3700 + 19 x 2 = 0x3726.
    EXPECT_EQ(table[20], (SimRegisterWrite{0x3640, table[20].value})) << "the second bank";
    EXPECT_EQ(table[99], (SimRegisterWrite{0x3726, 0x760E}));
    const std::vector<SimRegisterWrite> framing = {
        {0x3782, 0x07FE}, {0x3784, 0x044A}, {0x3780, 0x8000}};
    EXPECT_EQ(writesIn(0x3780, 0x37FF), framing);
    EXPECT_EQ(sensor_->effective(0x301A), 0x0010) << "the table's framing leaves the sensor idle";
}

TEST_F(Mt9j003Test, AnOversizedStoredCountIsRefusedBeforeReading) {
    StartOptions options;
    options.shadingHeader = {1, 0x00, 0x02, 0};  // 0x200 entries of 2 bytes: 1024 bytes
    start(options);  // Initialize does not count the correction's result
    EXPECT_TRUE(writesIn(0x3600, 0x3726).empty());
    // The refused table does not cut the sequence short: off and on are both written, with nothing
    // between them.
    const std::vector<SimRegisterWrite> framing = {{0x3780, 0}, {0x3780, 0x8000}};
    EXPECT_EQ(writesIn(0x3780, 0x37FF), framing);
    sensor_->clearWrites();
    std::uint8_t header[4] = {};
    EXPECT_EQ(chip_.LSCCommands(4, header), -2);
    EXPECT_TRUE(sensor_->writes().empty());
    // The log prints the result as unsigned 32-bit hexadecimal, so -2 reads fffffffe.
    EXPECT_TRUE(contains(logLines(), "CCamMT9J003::LSCCommands: END, nRes = fffffffe"));
}

}  // namespace
}  // namespace citest
