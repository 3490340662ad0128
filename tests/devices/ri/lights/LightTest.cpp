// The older readers' lights: the lights controller's command table, diodes, beeper and status,
// and the port-driven lamps.
#include <gtest/gtest.h>

#include <thread>

#include "ChipRig.h"
#include "ri/CLightZ11.h"
#include "ri/CLightZ14.h"
#include "ri/CReaderDevice.h"

namespace ritest {
namespace {

using sim::legacy::SimLegacyLightCommand;
using Commands = std::vector<SimLegacyLightCommand>;

constexpr std::uint32_t kSingleDiode = 0x100000;

class LightTest : public devicetest::LoggedDeviceTest {
protected:
    void TearDown() override {
        // The light was initialised on the rig's hub, so it has to go first; the other order would
        // leave it pointing at a destroyed hub.
        light_.reset();
        rig_.reset();
        LoggedDeviceTest::TearDown();
    }
    // A reader whose controller has version; the light is initialised and the logs are empty.
    ri::CLight& open(std::uint16_t version, int deviceType = 1, std::uint32_t abilities = 0,
                     bool mode128 = false) {
        // A second call replaces both objects, so a reference returned by an earlier call must not
        // be used afterwards.
        light_.reset();
        rig_.reset();  // its simulated reader goes before the next one takes its names
        RigConfig config;
        config.lightsVersion = version;
        rig_ = std::make_unique<ChipRig>(config);
        EXPECT_EQ(rig_->initialize(), 0);
        light_ = std::make_unique<ri::CLight>();
        const LightInitParams params{deviceType, abilities, 0,
                                     static_cast<std::uint8_t>(mode128 ? 1 : 0), 0};
        EXPECT_EQ(light_->Initialize(&rig_->hub, &params), 0);
        // Initialize itself reads the version and sends commands. Dropping them here lets the
        // tests compare the whole command log with just what they caused.
        rig_->clearLogs();
        return *light_;
    }
    Commands sent() const { return rig_->lights->commands(); }
    int currentMode() {
        // Starts at -1, so a command that reports success without storing a mode doesn't pass for
        // mode 0.
        int mode = -1;
        EXPECT_EQ(light_->ExecuteCommand(LEC_GET_LIGHT_MODE, &mode), 0);
        return mode;
    }

    // Declared before the light, so that even without TearDown the light would be destroyed first.
    std::unique_ptr<ChipRig> rig_;
    std::unique_ptr<ri::CLight> light_;
};

struct TableCase {
    const char* name;
    std::uint16_t version;
    int mode;
    // Used by some modes only; the rows that pass 0 expect a fixed argument.
    int mask;
    // The command code followed by its one argument byte.
    SimLegacyLightCommand expected;
};

class LightTableTest : public LightTest, public ::testing::WithParamInterface<TableCase> {};

TEST_P(LightTableTest, SendsTheControllerCommandAndStoresTheMode) {
    const TableCase& c = GetParam();
    ri::CLight& light = open(c.version);
    EXPECT_EQ(light.SetLight(c.mode, c.mask), 0);
    // The whole log is compared, so a mode change must cost exactly one command and nothing extra.
    EXPECT_EQ(sent(), Commands{c.expected});
    EXPECT_EQ(currentMode(), c.mode);
}

// The rows cover three groups of controller versions: 0x0Exx, 0x25xx below 0x2505, and 0x25xx from
// 0x2505 on. White shows the boundary: 0x2504 gets the argument 0xFF and 0x2505 gets 0x0F. Where a
// mask is used directly it is cut to its low byte, so 0x1AB becomes 0xAB and 0x1234 becomes 0x34;
// newer controllers translate it for modes 7 and 10, as 0x81 to 0x60. Unknown and negative modes
// send the off command and succeed, yet the requested number is what gets stored.
INSTANTIATE_TEST_SUITE_P(
    Modes, LightTableTest,
    ::testing::Values(TableCase{"WhiteOn2505", 0x2505, 1, 0, {0x01, 0x0F}},
                      TableCase{"WhiteOn250C", 0x250C, 1, 0, {0x01, 0x0F}},
                      TableCase{"WhiteOn2504", 0x2504, 1, 0, {0x01, 0xFF}},
                      TableCase{"InfraredNew", 0x2510, 2, 0, {0x05, 0xF0}},
                      TableCase{"InfraredOld", 0x2504, 2, 0, {0x05, 0xFF}},
                      TableCase{"Mode3", 0x2510, 3, 0, {0x0B, 0x00}},
                      TableCase{"Mode4", 0x2510, 4, 0, {0x0F, 0x03}},
                      TableCase{"Mode22", 0x2510, 22, 0, {0x0F, 0x03}},
                      TableCase{"Mode5E0", 0x0E12, 5, 0, {0x01, 0x02}},
                      TableCase{"Mode5New", 0x2510, 5, 0, {0x01, 0x0C}},
                      TableCase{"Mode5Old", 0x2504, 5, 0, {0x01, 0xF0}},
                      TableCase{"Mode6E0", 0x0E12, 6, 0, {0x01, 0x01}},
                      TableCase{"Mode6Old", 0x2504, 6, 0, {0x01, 0x0F}},
                      TableCase{"Mode7New", 0x2510, 7, 0x30, {0x01, 0x08}},
                      TableCase{"Mode7Old", 0x2504, 7, 0x1AB, {0x01, 0xAB}},
                      TableCase{"Mode8New", 0x2510, 8, 0, {0x05, 0xC0}},
                      TableCase{"Mode9E0", 0x0E12, 9, 0, {0x05, 0x01}},
                      TableCase{"Mode9New", 0x2510, 9, 0, {0x05, 0x30}},
                      TableCase{"Mode10New", 0x2510, 10, 0x81, {0x05, 0x60}},
                      TableCase{"Mode10E0", 0x0E12, 10, 0x81, {0x05, 0x81}},
                      TableCase{"Mode11", 0x2510, 11, 0, {0x0F, 0x02}},
                      TableCase{"Mode12", 0x2510, 12, 0, {0x0F, 0x01}},
                      TableCase{"Mode13", 0x2510, 13, 0x1234, {0x0F, 0x34}},
                      TableCase{"Mode14", 0x2510, 14, 0, {0x19, 0x00}},
                      TableCase{"Mode15", 0x2510, 15, 0, {0x18, 0x00}},
                      TableCase{"Mode16", 0x2510, 16, 0, {0x1A, 0x00}},
                      TableCase{"Mode17", 0x2510, 17, 0, {0x0C, 0x00}},
                      TableCase{"UnknownModeSwitchesOff", 0x2510, 200, 0, {0x00, 0x00}},
                      TableCase{"NegativeModeSwitchesOff", 0x2510, -3, 0, {0x00, 0x00}}),
    [](const ::testing::TestParamInfo<TableCase>& info) { return info.param.name; });

TEST_F(LightTest, InitializeReadsTheVersionAndSwitchesOff) {
    // Built by hand instead of through open(), which would clear the very commands this test looks
    // at.
    RigConfig config;
    config.lightsVersion = 0x2510;
    rig_ = std::make_unique<ChipRig>(config);
    ASSERT_EQ(rig_->initialize(), 0);
    ri::CLight light;
    const LightInitParams params{1, 0, 0, 1, 0};
    ASSERT_EQ(light.Initialize(&rig_->hub, &params), 0);
    // The off command goes first, then mode 128 is set to 0. From then on the controller's state
    // is known, which is what lets later calls skip a setting that hasn't changed.
    EXPECT_EQ(sent(), (Commands{{0x00, 0x00}, {0x10, 0x00}}));
    EXPECT_EQ(rig_->sim->firmware().commandsWith(0xEF).size(), 1u);
    std::uint16_t version = 0;
    EXPECT_EQ(light.GetVersion(&version, false), 0);
    EXPECT_EQ(version, 0x2510);
    EXPECT_TRUE(contains(logLines(), "CLight::GetVersion: nVersion = 0x2510"));
}

TEST_F(LightTest, Mode128IsSentOnlyWhenItChanges) {
    // The last argument turns on the mode 128 ability. Initialize has left the setting at 0, so
    // the first call is a change and is sent, and the second is a repeat and is not.
    ri::CLight& light = open(0x2510, 1, 0, true);
    EXPECT_EQ(light.SetLight(128, 1), 0);
    EXPECT_EQ(light.SetLight(128, 1), 0);
    EXPECT_EQ(sent(), (Commands{{0x10, 0x01}}));
    EXPECT_EQ(rig_->lights->lamps().mode128, 1);
}

TEST_F(LightTest, Mode128WithoutTheFilterSendsNothing) {
    ri::CLight& light = open(0x2510);
    // Asking for mode 128 on a reader without it is not an error: the result is 0 and the
    // controller hears nothing.
    EXPECT_EQ(light.SetLight(128, 1), 0);
    EXPECT_TRUE(sent().empty());
}

TEST_F(LightTest, AControllerStatusIsReturnedAndTheModeKept) {
    ri::CLight& light = open(0x2510);
    ASSERT_EQ(light.SetLight(2, 0), 0);
    // Mode 1 uses command 0x01 and mode 2 uses 0x05, so the injected failure hits only the second
    // switch. The stored mode must remain the last one the controller accepted.
    rig_->lights->failCommand(0x01, 3);
    EXPECT_EQ(light.SetLight(1, 0), 3);
    EXPECT_EQ(currentMode(), 2);
}

TEST_F(LightTest, XgaFramesOnTheOldestNewControllerWaitForTheLeds) {
    ri::CLight& light = open(0x2503);
    // The wait depends on the video mode, so it has to be set on the chip before the light is
    // switched.
    ASSERT_EQ(rig_->chip.SetVideoMode(3), 0);
    std::uint64_t start = platform::clock::nowMs();
    ASSERT_EQ(light.SetLight(1, 0), 0);
    // The times are compared exactly, which relies on a clock that advances by the waits the code
    // requests. Switching to mode 1 costs 7 ms here, and the following switch to mode 3 costs
    // nothing.
    EXPECT_EQ(platform::clock::nowMs() - start, 7u);
    start = platform::clock::nowMs();
    ASSERT_EQ(light.SetLight(3, 0), 0);
    EXPECT_EQ(platform::clock::nowMs() - start, 0u);
}

TEST_F(LightTest, SingleDiodeReaderMovesDiodeOneAndCachesItsSetting) {
    ri::CLight& light = open(0x2510, 1, kSingleDiode);
    // The request names diode 1, but the command sent is 0x21, the one diode 0 uses for colour 2;
    // on a reader without this ability diode 1 gets 0x24. The second, identical call is answered
    // from the stored setting and only leaves a log line.
    EXPECT_EQ(light.DiodeColor(1, 2, 0), 0);
    EXPECT_EQ(light.DiodeColor(1, 2, 0), 0);
    EXPECT_EQ(sent(), (Commands{{0x21, 0x00}}));
    EXPECT_TRUE(contains(logLines(), "CLight::DiodeColor: Exit - mode is the same"));
}

struct DiodeCase {
    const char* name;
    std::uint16_t version;
    std::uint8_t diode;
    int colour;
    std::uint8_t mode;
    // Empty when the version can't drive the diode; the call still succeeds.
    Commands expected;
};

class DiodeTest : public LightTest, public ::testing::WithParamInterface<DiodeCase> {};

TEST_P(DiodeTest, ColourCommandsThroughExecuteCommand) {
    const DiodeCase& c = GetParam();
    ri::CLight& light = open(c.version);
    // The structure takes the colour before the diode, whereas DiodeColor takes the diode first.
    // Swapping them would compile without complaint.
    DiodeColorParams params{c.colour, c.diode, c.mode};
    EXPECT_EQ(light.ExecuteCommand(LEC_DIODE_COLOR, &params), 0);
    EXPECT_EQ(sent(), c.expected);
}

// For diode 0 the command depends on the colour and the mode is its argument: colour 1 with mode 4
// gives 0x20, 0x04. Switching off drops the mode, so Diode0Off sends 0x00 although 5 was passed.
// An unknown colour such as 7 turns diode 1 off. Version 0x0905 first sends 0x26 and then the
// colour for diode 0. Versions 0x0805, 0x2502 and 0x0E00 send nothing for diode 1.
INSTANTIATE_TEST_SUITE_P(
    Diodes, DiodeTest,
    ::testing::Values(DiodeCase{"Diode0Off", 0x2510, 0, 0, 5, {{0x22, 0x00}}},
                      DiodeCase{"Diode0Colour1", 0x2510, 0, 1, 4, {{0x20, 0x04}}},
                      DiodeCase{"Diode0Colour3", 0x2510, 0, 3, 1, {{0x22, 0x01}}},
                      DiodeCase{"Diode0On09", 0x0905, 0, 2, 1, {{0x26, 0x00}, {0x21, 0x01}}},
                      DiodeCase{"Diode1Colour2", 0x2510, 1, 2, 3, {{0x24, 0x03}}},
                      DiodeCase{"Diode1Off", 0x2510, 1, 7, 3, {{0x26, 0x00}}},
                      DiodeCase{"Diode1On08", 0x0805, 1, 1, 1, {}},
                      DiodeCase{"Diode1OnLowRevision", 0x2502, 1, 1, 1, {}},
                      DiodeCase{"Diode1OnE00", 0x0E00, 1, 1, 1, {}}),
    [](const ::testing::TestParamInfo<DiodeCase>& info) { return info.param.name; });

TEST_F(LightTest, DiodesAboveOneAndNullDataAreRefused) {
    ri::CLight& light = open(0x2510);
    EXPECT_EQ(light.DiodeColor(2, 1, 1), -2);
    // These commands need data and refuse null, as does 11 below.
    for (int command : {1, 2, 3, 5, 6})
        EXPECT_EQ(light.ExecuteCommand(command, nullptr), -2) << command;
    EXPECT_EQ(light.ExecuteCommand(11, nullptr), -2);
    // These numbers succeed with null, and the empty log at the end shows that they send nothing
    // to the controller.
    for (int command : {7, 8, 9, 10})
        EXPECT_EQ(light.ExecuteCommand(command, nullptr), 0) << command;
    EXPECT_TRUE(sent().empty());
}

TEST_F(LightTest, StatusByteOnlyFromReadersThatHaveOne) {
    // Device type 5 has no status byte, so the answer is 0xFF without a single firmware command.
    // The value starts at 0, which proves that 0xFF was really stored.
    ri::CLight& light = open(0x2510, 5);
    std::uint8_t value = 0;
    EXPECT_EQ(light.ExecuteCommand(LEC_GET_CHARGE, &value), 0);
    EXPECT_EQ(value, 0xFF);
    EXPECT_TRUE(rig_->sim->firmware().commands().empty());

    // This replaces the rig, so the first reference is dead from here on. Type 4 does ask the
    // controller.
    ri::CLight& charged = open(0x2510, 4);
    rig_->lights->setStatusByte(0x42);
    EXPECT_EQ(charged.ExecuteCommand(LEC_GET_CHARGE, &value), 0);
    EXPECT_EQ(value, 0x42);
    rig_->sim->firmware().failStatus(0xFD, 1);
    // The firmware's status 1 is not passed through here; the caller gets -12 instead.
    EXPECT_EQ(charged.ExecuteCommand(LEC_GET_CHARGE, &value), -12);
}

struct BeepCase {
    const char* name;
    std::uint16_t version;
    bool enabled;
    bool speaker;
    int controllerBeeps;
    // Both ways of beeping take time: two speaker tones of 30 ms each make 60, and a controller
    // beep takes 100.
    std::uint64_t elapsedMs;
};

class BeepTest : public LightTest, public ::testing::WithParamInterface<BeepCase> {};

TEST_P(BeepTest, BeepsThroughTheSpeakerOrTheController) {
    const BeepCase& c = GetParam();
    ri::CLight& light = open(c.version);
    // Beeping is set explicitly in each case, so no row depends on the state Initialize leaves
    // behind.
    std::uint8_t enable = c.enabled ? 1 : 0;
    ASSERT_EQ(light.ExecuteCommand(LEC_ENABLE_BEEP, &enable), 0);
    const std::uint64_t start = platform::clock::nowMs();
    // The result is 0 even when beeping is disabled; only the records and the elapsed time tell
    // the cases apart.
    EXPECT_EQ(light.ExecuteCommand(LEC_BEEP, nullptr), 0);
    const std::vector<platform::host::BeepRecord> speaker =
        c.speaker ? std::vector<platform::host::BeepRecord>{{500, 30}, {1000, 30}}
                  : std::vector<platform::host::BeepRecord>{};
    EXPECT_EQ(platform::host::beeps(), speaker);
    EXPECT_EQ(rig_->lights->beeps(), c.controllerBeeps);
    EXPECT_EQ(platform::clock::nowMs() - start, c.elapsedMs);
}

// Only version 0x2510 beeps through its controller. At 0x2505, 0x2502 and 0x0905 the host's
// speaker is used instead and the controller stays silent, so the two counts are never both
// non-zero.
INSTANTIATE_TEST_SUITE_P(
    Beeps, BeepTest,
    ::testing::Values(BeepCase{"Disabled", 0x2510, false, false, 0, 0},
                      BeepCase{"Controller", 0x2510, true, false, 1, 100},
                      BeepCase{"Speaker2505", 0x2505, true, true, 0, 60},
                      BeepCase{"Speaker09", 0x0905, true, true, 0, 60},
                      BeepCase{"SpeakerLowRevision", 0x2502, true, true, 0, 60}),
    [](const ::testing::TestParamInfo<BeepCase>& info) { return info.param.name; });

TEST_F(LightTest, FamilyCommandRereadsTheVersion) {
    ri::CLight& light = open(0x2510);
    std::uint8_t family = 0x07;
    EXPECT_EQ(light.ExecuteCommand(LEC_SET_FAMILY, &family), 0);
    EXPECT_EQ(sent(), (Commands{{0x30, 0x07}}));
    // The log was emptied by open(), so this one version request comes from the family command and
    // not from Initialize.
    EXPECT_EQ(rig_->sim->firmware().commandsWith(0xEF).size(), 1u);
}

TEST_F(LightTest, FramesShowTheLightsThatShine) {
    ri::CLight& light = open(0x2510);
    // The callback works out the lit groups when it is called, so a later SetLight shows up in the
    // next frame without registering it again. It captures the fixture and reads its rig, which
    // must therefore still exist when a frame is made.
    rig_->video->frames().setLights(
        [this] { return sim::legacy::simLegacyLitGroups(rig_->lights.get(), *rig_->sim, 1); });
    std::vector<std::uint8_t> frame(3145728);
    ASSERT_EQ(rig_->chip.GetRawFrame(frame.data(), 3145728), 0);
    EXPECT_EQ(frame[1000], 5);  // the grey card in the dark
    ASSERT_EQ(light.SetLight(LM_WHITE, 0), 0);
    // The same pixel goes from 5 to 100 once white is on, so the switch has travelled through the
    // controller into the picture.
    ASSERT_EQ(rig_->chip.GetRawFrame(frame.data(), 3145728), 0);
    EXPECT_EQ(frame[1000], 100);
}

// A sensor thread sets the diode while the host switches lights: each exchange stays whole.
TEST_F(LightTest, DiodesFromAnotherThreadInterleaveWholeCommands) {
    ri::CLight& light = open(0x2510);
    constexpr int kRounds = 50;
    std::thread sensor([&] {
        for (int i = 0; i < kRounds; ++i) {
            // Colours 1 and 2 take turns, which diode 0 turns into commands 0x20 and 0x21.
            // Neighbouring calls therefore always differ.
            DiodeColorParams params{1 + i % 2, 0, 0};
            EXPECT_EQ(light.ExecuteCommand(LEC_DIODE_COLOR, &params), 0);
        }
    });
    for (int i = 0; i < kRounds; ++i)
        EXPECT_EQ(light.SetLight(i % 2 == 0 ? LM_WHITE : LM_IR, 0), 0);
    // The log and the mode may be examined only after the sensor thread has finished.
    sensor.join();
    EXPECT_EQ(rig_->lights->commandsWith(0x20).size() + rig_->lights->commandsWith(0x21).size(),
              static_cast<std::size_t>(kRounds));
    // Each of the 50 rounds gives one command per thread, 100 in all. A lost, repeated or mixed-up
    // command would upset this total or the diode count above.
    EXPECT_EQ(sent().size(), static_cast<std::size_t>(2 * kRounds));
    // The last round has the odd index 49, which selects infrared. Diode commands in between must
    // not disturb the stored light mode.
    EXPECT_EQ(currentMode(), LM_IR);
}

TEST_F(LightTest, ALightWithoutTransportIsRefused) {
    // A reader with no transport behind it, which Initialize must refuse just as it refuses a null
    // reader.
    RigReader empty;
    ri::CLight light;
    const LightInitParams params{1, 0, 0, 0, 0};
    EXPECT_EQ(light.Initialize(&empty, &params), -2);
    EXPECT_EQ(light.Initialize(nullptr, &params), -2);
    // After a failed Initialize the light stays unusable: switching and even asking for the mode
    // give -2.
    EXPECT_EQ(light.SetLight(1, 0), -2);
    int mode = 0;
    EXPECT_EQ(light.ExecuteCommand(LEC_GET_LIGHT_MODE, &mode), -2);
    ri::CLightZ11 z11;
    EXPECT_EQ(z11.Initialize(&empty, &params), -2);
    ri::CLightZ14 z14;
    // This lamp was never initialised at all, and gives the same result.
    EXPECT_EQ(z14.SetLight(1, 0), -2);
}

class PortLightTest : public devicetest::LoggedDeviceTest {
protected:
    void TearDown() override {
        // The simulated reader is released before the base class finishes its own clean-up.
        rig_.reset();
        LoggedDeviceTest::TearDown();
    }
    ChipRig& open() {
        // Nothing is cleared here, so a test has to note the length of the port log and look only
        // at what follows it.
        rig_ = std::make_unique<ChipRig>(RigConfig{});
        EXPECT_EQ(rig_->initialize(), 0);
        return *rig_;
    }
    using Writes = std::vector<std::pair<std::uint8_t, std::uint8_t>>;
    // Nothing for a negative value, else that value under mask.
    static Writes written(int value, std::uint8_t mask) {
        // Lets a table row say "no write expected" with -1 and still be compared as a list.
        if (value < 0)
            return {};
        return {{static_cast<std::uint8_t>(value), mask}};
    }
    Writes writesSince(std::size_t first) const {
        // Works on one copy of the log, so both iterators belong to the same list. The start
        // position must not exceed its length.
        const Writes all = rig_->sim->bridge().portWrites();
        return Writes(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
    }
    std::unique_ptr<ChipRig> rig_;
};

struct PortCase {
    const char* name;
    int mode;
    int z11Result;
    int z11Value;  // -1: nothing written
    int z14Result;
    // Has the same meaning for -1 as the Z11 value above.
    int z14Value;
};

class PortTableTest : public PortLightTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortTableTest, EachLampSetUnderItsMask) {
    const PortCase& c = GetParam();
    ChipRig& rig = open();
    const LightInitParams params{5, 0, 1, 0, 0};
    // Both lamp objects are locals, so they are destroyed before TearDown removes the rig. That
    // matters because an initialised lamp writes to the port when it goes.
    ri::CLightZ11 z11;
    ASSERT_EQ(z11.Initialize(&rig.hub, &params), 0);
    ri::CLightZ14 z14;
    ASSERT_EQ(z14.Initialize(&rig.hub, &params), 0);

    std::size_t first = rig.sim->bridge().portWrites().size();
    // The mask argument of 0x1FF has no influence: the values written are the fixed ones from the
    // table, under the lamp's own port mask.
    EXPECT_EQ(z11.SetLight(c.mode, 0x1FF), c.z11Result);
    EXPECT_EQ(writesSince(first), written(c.z11Value, 0xF0));
    // Taken again, so that the Z11 write just made is not counted as one by Z14.
    first = rig.sim->bridge().portWrites().size();
    EXPECT_EQ(z14.SetLight(c.mode, 0), c.z14Result);
    EXPECT_EQ(writesSince(first), written(c.z14Value, 0xC0));
    int mode = -1;
    ASSERT_EQ(z14.ExecuteCommand(LEC_GET_LIGHT_MODE, &mode), 0);
    // A refused mode leaves the stored one as Initialize set it, which is 0.
    EXPECT_EQ(mode, c.z14Result == 0 ? c.mode : 0);
}

// The same pin means different things to the two lamps: 0x40 is off for Z11 but white for Z14.
// Modes 7 and 10 act as plain white and infrared. Mode 3 works on Z11 only, modes 4 and 18 are
// refused by both with -1 and no write, and an unknown number such as 99 counts as off and
// succeeds.
INSTANTIATE_TEST_SUITE_P(
    Modes, PortTableTest,
    ::testing::Values(
        PortCase{"White", 1, 0, 0x80, 0, 0x40}, PortCase{"Mode7", 7, 0, 0x80, 0, 0x40},
        PortCase{"Infrared", 2, 0, 0x20, 0, 0x80}, PortCase{"Mode10", 10, 0, 0x20, 0, 0x80},
        PortCase{"Mode3", 3, 0, 0x10, -1, -1}, PortCase{"Mode4", 4, -1, -1, -1, -1},
        PortCase{"Mode18", 18, -1, -1, -1, -1}, PortCase{"Off", 0, 0, 0x40, 0, 0x00},
        PortCase{"Mode15", 15, 0, 0x40, 0, 0x00}, PortCase{"Unknown", 99, 0, 0x40, 0, 0x00}),
    [](const ::testing::TestParamInfo<PortCase>& info) { return info.param.name; });

TEST_F(PortLightTest, InitializeSetsTheLampsOffAndZ11WaitsWithoutContinuousOutput) {
    ChipRig& rig = open();
    ri::CLightZ11 z11;
    // The third field is 0 here and 1 in the other port tests; with 0, Z11 spends 5000 ms in
    // Initialize.
    const LightInitParams slow{5, 0, 0, 0, 0};
    const std::uint64_t start = platform::clock::nowMs();
    ASSERT_EQ(z11.Initialize(&rig.hub, &slow), 0);
    EXPECT_EQ(platform::clock::nowMs() - start, 5000u);
    // Off is 0x40 for Z11, not zero, and the mask 0xF0 leaves the four low pins alone.
    EXPECT_EQ(rig.sim->bridge().portWrites().back(),
              (std::pair<std::uint8_t, std::uint8_t>{0x40, 0xF0}));
    std::uint16_t version = 0;
    EXPECT_EQ(z11.GetVersion(&version, true), 0);
    EXPECT_EQ(version, 0x0100);
    ri::CLightZ14 z14;
    ASSERT_EQ(z14.Initialize(&rig.hub, &slow), 0);
    // For Z14 off really is zero, and its mask 0xC0 covers just the two top pins.
    EXPECT_EQ(rig.sim->bridge().portWrites().back(),
              (std::pair<std::uint8_t, std::uint8_t>{0x00, 0xC0}));
    EXPECT_EQ(z14.GetVersion(&version, true), 0);
    EXPECT_EQ(version, 0xCCCC);
    std::uint8_t charge = 0;
    EXPECT_EQ(z14.ExecuteCommand(LEC_GET_CHARGE, &charge), 0);
    // There is no status byte behind these lamps, so 0xFF is the answer, as for a type 5 reader
    // with a lights controller.
    EXPECT_EQ(charge, 0xFF);
    EXPECT_EQ(z14.ExecuteCommand(LEC_BEEP, nullptr), 0);
    // No enable command was sent before, and the beep still reaches the host's speaker as two
    // tones.
    EXPECT_EQ(platform::host::beeps().size(), 2u);
    EXPECT_EQ(z14.ExecuteCommand(11, nullptr), -2);
}

TEST_F(PortLightTest, DestroyingAnInitialisedLampDarkensIt) {
    ChipRig& rig = open();
    const LightInitParams params{5, 0, 1, 0, 0};
    {
        // The inner block ends the lamp's life while the rig is still there, so its last write can
        // be seen.
        ri::CLightZ11 z11;
        ASSERT_EQ(z11.Initialize(&rig.hub, &params), 0);
        ASSERT_EQ(z11.SetLight(1, 0), 0);
    }
    // The destructor writes 0x00 under the mask, not the 0x40 that means off during operation, so
    // all four lamp pins end up low.
    EXPECT_EQ(rig.sim->bridge().portWrites().back(),
              (std::pair<std::uint8_t, std::uint8_t>{0x00, 0xF0}));
    EXPECT_EQ(rig.sim->bridge().port() & 0xF0, 0);
}

TEST_F(PortLightTest, PortLampsLightTheScene) {
    ChipRig& rig = open();
    const LightInitParams params{12, 0, 1, 0, 0};
    ri::CLightZ14 z14;
    ASSERT_EQ(z14.Initialize(&rig.hub, &params), 0);
    // The null first argument means there is no lights controller, so the lit groups come from the
    // port pins alone.
    EXPECT_FALSE(sim::legacy::simLegacyLitGroups(nullptr, *rig.sim, 12).white);
    ASSERT_EQ(z14.SetLight(LM_WHITE, 0), 0);
    EXPECT_TRUE(sim::legacy::simLegacyLitGroups(nullptr, *rig.sim, 12).white);
    // White and infrared share the mask 0xC0, so writing 0x80 also clears 0x40. No separate off
    // step is needed in between.
    ASSERT_EQ(z14.SetLight(LM_IR, 0), 0);
    const auto lit = sim::legacy::simLegacyLitGroups(nullptr, *rig.sim, 12);
    EXPECT_FALSE(lit.white);
    EXPECT_TRUE(lit.infrared);
}

// The off value of a type 5 reader's lamps (0x40) leaves the glass dark, so an unlit frame is
// unlit; 0x20 is its infrared.
TEST_F(PortLightTest, TheOffValueOfTheType5LampsLeavesTheGlassDark) {
    ChipRig& rig = open();
    const LightInitParams params{5, 0, 1, 0, 0};
    ri::CLightZ11 z11;
    ASSERT_EQ(z11.Initialize(&rig.hub, &params), 0);
    // Infrared goes on first, so the darkness checked at the end is the work of the off value and
    // not just the starting state.
    ASSERT_EQ(z11.SetLight(LM_IR, 0), 0);
    EXPECT_TRUE(sim::legacy::simLegacyLitGroups(nullptr, *rig.sim, 5).infrared);
    ASSERT_EQ(z11.SetLight(0, 0), 0);
    EXPECT_EQ(rig.sim->bridge().port() & 0xF0, 0x40);
    // Compared with a default group set, so every group must be dark and not only infrared.
    EXPECT_EQ(sim::legacy::simLegacyLitGroups(nullptr, *rig.sim, 5), sim::camreader::SimLitGroups{});
}

// A whole reader of device type 5: its lamps go dark while its port still exists.
TEST_F(PortLightTest, TheReaderDarkensItsLampsBeforeItsPortGoes) {
    sim::legacy::SimLegacyReaderConfig config;
    config.vendorId = devices::access::kMakerVendorId;
    config.productId = 0xC010;
    config.records.deviceType = 5;
    config.records.chipId = 0x3610;
    sim::legacy::SimLegacyReader sim(config);
    sim.plug();
    {
        // Declared before the reader and so destroyed after it; the chip id is the same one the
        // configuration gives.
        sim::legacy::SimLegacyVideo video(sim, {0x3610, false});
        std::shared_ptr<IReaderDevice> reader = ri::CreateReaderDevice();
        ASSERT_EQ(reader->GetUsbDevice()->Open(sim.pathA().c_str(), 0), 0);
        ASSERT_EQ(reader->Initialize(1, 0, false, false, false), 0);
        ILight* light = reader->GetLight(true);
        // Confirms that device type 5 got the Z11 lamps. The values checked below would mean
        // something else with another lamp type.
        ASSERT_NE(dynamic_cast<ri::CLightZ11*>(light), nullptr);
        ASSERT_EQ(light->SetLight(1, 0), 0);
        // White is on before the reader goes, so the later zero can't be left over from start-up.
        ASSERT_EQ(sim.bridge().port() & 0xF0, 0x80);
        // This drops the test's hold on the reader, and the light pointer is not used after it. If
        // the port were torn down before the lamps, their final write could not arrive and the
        // last log entry would still be 0x80.
        reader.reset();
    }
    EXPECT_EQ(sim.bridge().portWrites().back(),
              (std::pair<std::uint8_t, std::uint8_t>{0x00, 0xF0}));
    EXPECT_EQ(sim.bridge().port() & 0xF0, 0);
}

}  // namespace
}  // namespace ritest
