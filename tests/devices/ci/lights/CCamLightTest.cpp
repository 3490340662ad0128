/*
 * Checks the bytes, return codes and light moments that ci::CCamLight produces against the
 * simulated controller of LightRig. Started builds a rig, initialises a light on it and wipes the
 * start-up traffic, so a test's logs hold just its own commands; tests about start-up itself use
 * LightRig directly and keep that traffic. The parameterised tests run one body over the rows of a
 * table, many of them sitting right next to a version limit. Time is virtual, so waits and retries
 * can be measured to the millisecond.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LightRig.h"
#include "ci/CCamLight.h"

namespace lighttest {
namespace {

using Commands = std::vector<Bytes>;

LightInitParams params(int deviceType, std::uint32_t abilities = 0, bool filter = false) {
    return LightInitParams{deviceType, abilities, 0, static_cast<std::uint8_t>(filter ? 1 : 0), 0};
}

// A light initialised on the rig, its start-up traffic forgotten.
struct Started {
    // The rig is the earlier member, so it is destroyed last and the pointer given to Initialize
    // stays valid for the light's whole life.
    explicit Started(std::uint16_t version, int deviceType = 21, std::uint32_t abilities = 0,
                     bool filter = false)
        : rig(version) {
        const LightInitParams p = params(deviceType, abilities, filter);
        initResult = light.Initialize(&rig, &p);
        // Initialize sends commands of its own, such as switching on a fitted filter; left in the
        // log, they would break the exact comparisons in the tests.
        rig.controller().clearCommands();
        rig.chip().clear();
    }
    LightRig rig;
    ci::CCamLight light;
    int initResult = -99;
};

// One SetLight call and the exact commands it must cause; an empty list means the call succeeds
// and sends nothing.
struct ModeCase {
    std::string name;
    std::uint16_t version;
    int deviceType;
    int mode;
    int mask;
    Commands expected;
};

class LightModeTable : public ::testing::TestWithParam<ModeCase> {};

// The mode must be remembered even where nothing is sent: Mode23On2C00Nothing expects no command,
// yet 23 is read back and stamped.
TEST_P(LightModeTable, SendsTheModesBytes) {
    const ModeCase& c = GetParam();
    Started s(c.version, c.deviceType);
    ASSERT_EQ(s.initResult, 0);
    EXPECT_EQ(s.light.SetLight(c.mode, c.mask), 0);
    EXPECT_EQ(s.rig.controller().commandBytes(), c.expected);
    int current = -1;
    EXPECT_EQ(s.light.ExecuteCommand(LEC_GET_LIGHT_MODE, &current), 0);
    EXPECT_EQ(current, c.mode);
    // A light that was asked (0, 0) when already off is skipped without a moment.
    const std::size_t stamps = c.expected.empty() && c.mode == 0 ? 0 : 1;
    ASSERT_EQ(s.rig.chip().stamps().size(), stamps);
    if (stamps == 1) {
        EXPECT_EQ(s.rig.chip().stamps()[0].value, c.mode);
    }
}

// Neighbouring versions pin the limits, so a comparison that is off by one fails a row. White
// sends 0x01 with 0xFF at 0x2C00 but with 0x00 at 0x2C01, and at 0x2D01 the second byte is the
// caller's mask 0x33. Modes 33 and 34 send nothing at 0x2C0F and start working at 0x2C10. Modes
// 31, 35 and 200 send the off command.
const ModeCase kModeCases[] = {
    {"NewLightOffWithMaskZeroIsSkipped", 0x2C10, 21, 0, 0, {}},
    {"NewLightOffWithFullMask", 0x2C10, 21, 0, 0xFF, {{0x00, 0x00}}},
    {"White2504", 0x2504, 21, 1, 0x33, {{0x01, 0xFF}}},
    {"White2505", 0x2505, 21, 1, 0x33, {{0x01, 0x0F}}},
    {"White2C00", 0x2C00, 21, 1, 0x33, {{0x01, 0xFF}}},
    {"White2C01", 0x2C01, 21, 1, 0x33, {{0x01, 0x00}}},
    {"White2D00", 0x2D00, 21, 1, 0x33, {{0x01, 0xFF}}},
    {"White2D01", 0x2D01, 21, 1, 0x33, {{0x01, 0x33}}},
    {"White2B03", 0x2B03, 21, 39, 0x33, {{0x01, 0x00}}},
    {"White2F", 0x2F00, 21, 1, 0x33, {{0x01, 0x00}}},
    {"White3101", 0x3101, 21, 1, 0x33, {{0x01, 0x00}}},
    {"White3100", 0x3100, 21, 1, 0x33, {{0x01, 0xFF}}},
    {"Infrared2505", 0x2505, 21, 2, 0x33, {{0x05, 0xF0}}},
    {"Infrared32", 0x3200, 21, 27, 0x33, {{0x05, 0x00}}},
    {"Infrared2D01", 0x2D01, 21, 2, 0x33, {{0x05, 0x33}}},
    {"Infrared2504", 0x2504, 21, 2, 0x33, {{0x05, 0xFF}}},
    {"Mode3", 0x2C10, 21, 3, 0x33, {{0x0B, 0x00}}},
    {"Mode30OnType30", 0x2C10, 30, 30, 0x33, {{0x0B, 0x33}}},
    {"Mode4", 0x2C10, 21, 4, 0x33, {{0x0F, 0x03}}},
    {"Mode22", 0x2C10, 21, 22, 0x33, {{0x0F, 0x03}}},
    {"Mode5Family0E", 0x0E00, 21, 5, 0, {{0x01, 0x02}}},
    {"Mode5On2505", 0x2505, 21, 5, 0, {{0x01, 0x0C}}},
    {"Mode5Otherwise", 0x2504, 21, 5, 0, {{0x01, 0xF0}}},
    {"Mode6On2A01", 0x2A01, 21, 6, 0, {{0x01, 0x01}}},
    {"Mode6On2505", 0x2505, 21, 6, 0, {{0x01, 0x03}}},
    {"Mode6Otherwise", 0x2A00, 21, 6, 0, {{0x01, 0x0F}}},
    {"Mode7On2505Folded", 0x2505, 21, 7, 0x11, {{0x01, 0x0A}}},
    {"Mode7On2504Mask", 0x2504, 21, 7, 0x11, {{0x01, 0x11}}},
    {"Mode7On2A01", 0x2A01, 21, 7, 0x11, {{0x01, 0xFF}}},
    {"Mode8On2505", 0x2505, 21, 8, 0, {{0x05, 0xC0}}},
    {"Mode9On2505", 0x2505, 21, 9, 0, {{0x05, 0x30}}},
    {"Mode9Otherwise", 0x2504, 21, 9, 0, {{0x05, 0x0F}}},
    {"Mode10On2505Folded", 0x2505, 21, 10, 0xFF, {{0x05, 0xF0}}},
    {"Mode10On2505OneBit", 0x2505, 21, 10, 0x40, {{0x05, 0x40}}},
    {"Mode10On2504Mask", 0x2504, 21, 10, 0xFF, {{0x05, 0xFF}}},
    {"Mode10On2C01", 0x2C01, 21, 10, 0x12, {{0x05, 0xFF}}},
    {"Mode11", 0x2C10, 21, 11, 0, {{0x0F, 0x02}}},
    {"Mode12", 0x2C10, 21, 12, 0, {{0x0F, 0x01}}},
    {"Mode13Mask", 0x2C10, 21, 13, 0x5A, {{0x0F, 0x5A}}},
    {"Mode14On2D01", 0x2D01, 21, 14, 0x5A, {{0x01, 0x5A}}},
    {"Mode14Otherwise", 0x2D00, 21, 14, 0x5A, {{0x19, 0x00}}},
    {"Mode15On2D01", 0x2D01, 21, 15, 0x5A, {{0x05, 0x5A}}},
    {"Mode15Otherwise", 0x2C10, 21, 15, 0x5A, {{0x18, 0x00}}},
    {"Mode16", 0x2C10, 21, 16, 0, {{0x1A, 0x00}}},
    {"Mode17", 0x2C10, 21, 17, 0, {{0x0C, 0x00}}},
    {"Mode23On2C01", 0x2C01, 21, 23, 0x5A, {{0x01, 1}}},
    {"Mode24On3001", 0x3001, 21, 24, 0x5A, {{0x01, 2}}},
    {"Mode24On2D01", 0x2D01, 21, 24, 0x5A, {{0x01, 0x5A}}},
    {"Mode23Family32", 0x3205, 21, 23, 0x5A, {{0x02, 1}}},
    {"Mode23On2C00Nothing", 0x2C00, 21, 23, 0x5A, {}},
    {"Mode25On2A01", 0x2A01, 21, 25, 0x5A, {{0x05, 1}}},
    {"Mode26Family32", 0x3200, 21, 26, 0x5A, {{0x03, 2}}},
    {"Mode26On2505Nothing", 0x2505, 21, 26, 0x5A, {}},
    {"Mode33On2C0FNothing", 0x2C0F, 21, 33, 0, {}},
    {"Mode34On2C0FNothing", 0x2C0F, 21, 34, 0, {}},
    {"Mode33On2C10", 0x2C10, 21, 33, 0, {{0x08, 1}}},
    {"Mode34On2C10", 0x2C10, 21, 34, 0, {{0x08, 2}}},
    {"Mode31Off", 0x2C10, 21, 31, 0, {{0x00, 0x00}}},
    {"Mode35Off", 0x2C10, 21, 35, 0, {{0x00, 0x00}}},
    {"Mode200Off", 0x2C10, 21, 200, 0, {{0x00, 0x00}}},
};

INSTANTIATE_TEST_SUITE_P(Modes, LightModeTable, ::testing::ValuesIn(kModeCases),
                         [](const auto& info) { return info.param.name; });

// The skip needs both the current mode and a mask of 0. Of the four calls the second is dropped;
// the other three each send {0x01, 0} and leave a stamp, though the last one changes nothing.
TEST(CCamLightRepeat, CurrentModeWithMaskZeroIsSkippedAnyOtherMaskIsSentAgain) {
    Started s(0x2C10);
    ASSERT_EQ(s.light.SetLight(1, 0x0F), 0);
    EXPECT_EQ(s.light.SetLight(1, 0), 0);
    EXPECT_EQ(s.light.SetLight(1, 0x0F), 0);
    EXPECT_EQ(s.light.SetLight(1, 0x0F), 0);
    EXPECT_EQ(s.rig.controller().commandBytes(), (Commands{{0x01, 0}, {0x01, 0}, {0x01, 0}}));
    EXPECT_EQ(s.rig.chip().stamps().size(), 3u);
}

// Without a fitted filter, mode 128 still answers 0, so the caller can't tell from the result that
// nothing happened.
TEST(CCamLightFilter, Mode128WithoutFilterSendsNothingAndStampsNothing) {
    Started s(0x2C10);
    EXPECT_EQ(s.light.SetLight(128, 1), 0);
    EXPECT_TRUE(s.rig.controller().commandBytes().empty());
    EXPECT_TRUE(s.rig.chip().stamps().empty());
}

// Started clears the command log but not the lit state, which is why the switch-on done by
// Initialize can still be seen. For mode 128 the mask is the wanted state: 0 sends {0x10, 0x00}
// and 1 sends {0x10, 0x01}, with no extra filter command for the mode 2 call in between.
TEST(CCamLightFilter, FittedFilterIsSwitchedOnAtStartAndFollowsTheMask) {
    Started s(0x2C10, 21, 0x01000000, true);
    ASSERT_EQ(s.initResult, 0);
    EXPECT_TRUE(s.rig.controller().litGroups().filter);
    EXPECT_EQ(s.light.SetLight(128, 0), 0);
    EXPECT_EQ(s.light.SetLight(2, 0xFF), 0);
    EXPECT_EQ(s.light.SetLight(128, 1), 0);
    EXPECT_EQ(s.rig.controller().commandBytes(),
              (Commands{{0x10, 0x00}, {0x05, 0x00}, {0x10, 0x01}}));
    EXPECT_EQ(s.rig.chip().stamps().size(), 3u);
}

// The first SetLight gets no answer at 0x422 and repeats its command at 0x0C22; the second goes
// straight to 0x0C22. That makes three stamps, 1, 1 and 2, but two logged commands, as the log
// leaves out the unanswered try.
TEST(CCamLightFailover, SilentAtTheControllerIdMovesToTheAlternateAndStaysThere) {
    Started s(0x2C10);
    s.rig.controller().setAnswers(false, true);
    EXPECT_EQ(s.light.SetLight(1, 0xFF), 0);
    EXPECT_EQ(s.light.SetLight(2, 0xFF), 0);
    EXPECT_EQ(s.light.controllerId(), 0x0C22);
    const auto commands = s.rig.controller().commands();
    ASSERT_EQ(commands.size(), 2u);
    for (const auto& c : commands)
        EXPECT_EQ(c.id, 0x0C22);
    const auto stamps = s.rig.chip().stamps();
    ASSERT_EQ(stamps.size(), 3u);  // the failed try at 0x422 is stamped too
    EXPECT_EQ(stamps[0].value, 1);
    EXPECT_EQ(stamps[1].value, 1);
    EXPECT_EQ(stamps[2].value, 2);
}

// Each try is stamped, so the stamps count the tries. Three pauses of 100 ms between the four
// tries at the alternate id make up the whole 300 ms, so moving over from 0x422 costs no time.
TEST(CCamLightFailover, NeverAnsweringRetriesThreeTimesThenFailsAtOnceNextTime) {
    Started s(0x2C10);
    s.rig.controller().setAnswers(false, false);
    const std::uint64_t start = platform::clock::nowMs();
    EXPECT_NE(s.light.SetLight(1, 0xFF), 0);
    EXPECT_EQ(platform::clock::nowMs() - start, 300u);
    const auto stamps = s.rig.chip().stamps();
    ASSERT_EQ(stamps.size(), 5u);  // one at 0x422, four at 0xC22
    // Starting at 2 compares the tries at the alternate id with each other; stamp times are in
    // nanoseconds, so 100'000'000 is one pause of 100 ms.
    for (std::size_t i = 2; i < stamps.size(); ++i)
        EXPECT_EQ(stamps[i].time - stamps[i - 1].time, 100'000'000);
    int current = -1;
    // A failed SetLight must not record its mode: the light still reports 0, as before the call.
    s.light.ExecuteCommand(LEC_GET_LIGHT_MODE, &current);
    EXPECT_EQ(current, 0);

    s.rig.chip().clear();
    const std::uint64_t again = platform::clock::nowMs();
    // After one full failure the retries are not repeated: one try, no pause, and the clock stands
    // still.
    EXPECT_NE(s.light.SetLight(2, 0xFF), 0);
    EXPECT_EQ(platform::clock::nowMs(), again);
    EXPECT_EQ(s.rig.chip().stamps().size(), 1u);
}

// The light keeps the version it read at start. The change to 0x2C11 goes unnoticed until a call
// with refresh true sends the one-byte query 0x11 and returns the new answer.
TEST(CCamLightVersion, CachedWithoutRefreshAskedAgainWithRefresh) {
    Started s(0x2C10);
    s.rig.controller().setVersion(0x2C11);
    std::uint16_t v = 0;
    EXPECT_EQ(s.light.GetVersion(&v, false), 0);
    EXPECT_EQ(v, 0x2C10);
    EXPECT_TRUE(s.rig.controller().commandBytes().empty());
    EXPECT_EQ(s.light.GetVersion(&v, true), 0);
    EXPECT_EQ(v, 0x2C11);
    EXPECT_EQ(s.rig.controller().commandBytes(), (Commands{{0x11}}));
}

// The rig is set up by hand because the boot loader has to be entered before Initialize runs.
TEST(CCamLightVersion, BootLoaderIsLeftAndTheVersionRead) {
    LightRig rig(0x2C10);
    rig.controller().enterBootLoader();
    ci::CCamLight light;
    const LightInitParams p = params(21);
    const std::uint64_t start = platform::clock::nowMs();
    EXPECT_EQ(light.Initialize(&rig, &p), 0);
    EXPECT_FALSE(rig.controller().inBootLoader());
    EXPECT_GE(platform::clock::nowMs() - start, 200u);
    std::uint16_t v = 0;
    EXPECT_EQ(light.GetVersion(&v, false), 0);
    EXPECT_EQ(v, 0x2C10);
}

struct FamilyCase {
    std::string name;
    SimLightController::FamilyWrite write;
    int result;
    std::size_t corrections;
};

class FamilyCorrection : public ::testing::TestWithParam<FamilyCase> {};

// Version 0x2B05 has the high byte 0x2B, so for device type 1 the light must write family 0x25. If
// the write takes effect, one is enough and Initialize returns 0; if the controller ignores it,
// the light stops after three and returns -30.
TEST_P(FamilyCorrection, DeviceTypeOneIsBroughtToFamily25OrGivenUp) {
    const FamilyCase& c = GetParam();
    LightRig rig(0x2B05);
    rig.controller().setFamilyWrite(c.write);
    ci::CCamLight light;
    const LightInitParams p = params(1);
    EXPECT_EQ(light.Initialize(&rig, &p), c.result);
    std::size_t sent = 0;
    for (const auto& b : rig.controller().commandBytes())
        sent += b == Bytes{0x30, 0x25};
    EXPECT_EQ(sent, c.corrections);
}

INSTANTIATE_TEST_SUITE_P(
    Families, FamilyCorrection,
    ::testing::Values(FamilyCase{"Corrected", SimLightController::FamilyWrite::Accept, 0, 1},
                      FamilyCase{"NeverCorrected", SimLightController::FamilyWrite::Ignore, -30,
                                 3}),
    [](const auto& info) { return info.param.name; });

// Diode indexes start at 0, so with four diodes index 4 is refused and 2 accepted. Colour 0 goes
// out both times, while the repeat of colour 2 with mode 3 is dropped: five successful colour
// calls, four commands.
TEST(CCamLightDiodes, GetDiodeColourAndColourZeroAlwaysSent) {
    Started s(0x2C10, 21, 0x00400000);  // four diodes
    DiodeColorParams p{7, 4, 7};
    EXPECT_EQ(s.light.ExecuteCommand(LEC_GET_DIODE_COLOR, &p), -2);
    p = {7, 2, 7};
    EXPECT_EQ(s.light.ExecuteCommand(LEC_GET_DIODE_COLOR, &p), 0);
    EXPECT_EQ(p.colour, -1);
    EXPECT_EQ(p.mode, 0);
    DiodeColorParams off{0, 0, 0};
    EXPECT_EQ(s.light.ExecuteCommand(LEC_DIODE_COLOR, &off), 0);
    EXPECT_EQ(s.light.ExecuteCommand(LEC_DIODE_COLOR, &off), 0);
    DiodeColorParams green{2, 0, 3};
    EXPECT_EQ(s.light.ExecuteCommand(LEC_DIODE_COLOR, &green), 0);
    EXPECT_EQ(s.light.ExecuteCommand(LEC_DIODE_COLOR, &green), 0);
    DiodeColorParams third{3, 3, 0};
    EXPECT_EQ(s.light.ExecuteCommand(LEC_DIODE_COLOR, &third), 0);
    EXPECT_EQ(s.rig.controller().commandBytes(),
              (Commands{{0x22, 0x00}, {0x22, 0x00}, {0x21, 0x03}, {0x2A, 0x43}}));
}

struct ChargeCase {
    std::string name;
    std::uint8_t deviceCharge;
    BYTE acLine;
    BYTE pcPercent;
    Commands expected;
};

class ChargeBalancing : public ::testing::TestWithParam<ChargeCase> {};

// For device type 36, LEC_GET_CHARGE is more than a query: after {0x1D} it may send a balancing
// command. With the device at 30, a PC at 45 on the AC line gives {0x1C, 0x00} and one at 20 on
// battery gives {0x1C, 0x01}; a device at 41 or a PC at 50 gives none.
TEST_P(ChargeBalancing, Type36BalancesAgainstThePc) {
    const ChargeCase& c = GetParam();
    Started s(0x2C10, 36);
    platform::host::setPowerStatus(c.acLine, c.pcPercent, false);
    s.rig.controller().setCharge(c.deviceCharge, 0);
    std::uint8_t data[2] = {0, 0};
    EXPECT_EQ(s.light.ExecuteCommand(LEC_GET_CHARGE, data), 0);
    EXPECT_EQ(data[0], c.deviceCharge);
    Commands expected{{0x1D}};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(s.rig.controller().commandBytes(), expected);
}

INSTANTIATE_TEST_SUITE_P(Charges, ChargeBalancing,
                         ::testing::Values(ChargeCase{"DeviceAt41NoBalancing", 41, 1, 45, {}},
                                           ChargeCase{"PcAheadOnAcLine", 30, 1, 45, {{0x1C, 0x00}}},
                                           ChargeCase{
                                               "PcBehindOnBattery", 30, 0, 20, {{0x1C, 0x01}}},
                                           ChargeCase{"PcAt50NoBalancing", 30, 1, 50, {}}),
                         [](const auto& info) { return info.param.name; });

// With the flag cleared LEC_BEEP still answers 0, so silence is not reported as a failure.
TEST(CCamLightBeep, ClearedFlagNeitherSendsNorBeeps) {
    Started s(0x2C10);
    std::uint8_t off = 0;
    EXPECT_EQ(s.light.ExecuteCommand(LEC_ENABLE_BEEP, &off), 0);
    EXPECT_EQ(s.light.ExecuteCommand(LEC_BEEP, nullptr), 0);
    EXPECT_TRUE(s.rig.controller().commandBytes().empty());
    EXPECT_TRUE(platform::host::beeps().empty());
}

// 0x2C02 is the last version below the limit: the PC sounds two beeps and the controller gets
// nothing.
TEST(CCamLightBeep, OldControllersBeepThePcNewOnesTheController) {
    Started old(0x2C02);
    EXPECT_EQ(old.light.ExecuteCommand(LEC_BEEP, nullptr), 0);
    EXPECT_EQ(platform::host::beeps().size(), 2u);
    EXPECT_TRUE(old.rig.controller().commandBytes().empty());
}

// 0x2C03 is the first version where the controller gets the command and the PC stays silent.
TEST(CCamLightBeep, NewControllerBeepsItself) {
    Started s(0x2C03);
    EXPECT_EQ(s.light.ExecuteCommand(LEC_BEEP, nullptr), 0);
    EXPECT_EQ(s.rig.controller().commandBytes(), (Commands{{0x2B, 0x00}}));
    EXPECT_TRUE(platform::host::beeps().empty());
}

struct RefusalCase {
    std::string name;
    int command;
    bool nullData;
    int result;
};

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

// 0x2C0F sits one below 0x2C10, where the power commands start to work, so those rows fail with
// -30 on the version. Unknown codes and null data give -2.
TEST_P(Refusals, BadCallsAreRefusedWithoutTraffic) {
    const RefusalCase& c = GetParam();
    Started s(0x2C0F);
    std::uint8_t data[8] = {};
    EXPECT_EQ(s.light.ExecuteCommand(c.command, c.nullData ? nullptr : data), c.result);
    EXPECT_TRUE(s.rig.controller().commandBytes().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Calls, Refusals,
    ::testing::Values(RefusalCase{"PowerLimitBelow2C10", LEC_SET_POWER_LIMIT, false, -30},
                      RefusalCase{"GetPowerLimitBelow2C10", LEC_GET_POWER_LIMIT, false, -30},
                      RefusalCase{"PowerStateBelow2C10", LEC_GET_POWER_STATE, false, -30},
                      RefusalCase{"UnknownCode", 15, false, -2},
                      RefusalCase{"CodeZero", 0, false, -2},
                      RefusalCase{"NullLightMode", LEC_GET_LIGHT_MODE, true, -2},
                      RefusalCase{"NullCharge", LEC_GET_CHARGE, true, -2},
                      RefusalCase{"NullBeepFlag", LEC_ENABLE_BEEP, true, -2},
                      RefusalCase{"NullDiode", LEC_DIODE_COLOR, true, -2},
                      RefusalCase{"NullFamily", LEC_SET_FAMILY, true, -2},
                      RefusalCase{"NullKeyboard", LEC_KEYBOARD_LIGHT, true, -2},
                      RefusalCase{"NullExternal", LEC_EXTERNAL_LIGHT, true, -2},
                      RefusalCase{"NullGetDiode", LEC_GET_DIODE_COLOR, true, -2}),
    [](const auto& info) { return info.param.name; });

// The limit read back is the 1 set just before, while the power state comes from the simulated
// controller. Both variables start false, so a query that wrote nothing would fail the test.
TEST(CCamLightPower, QueriesOn2C10) {
    Started s(0x2C10);
    s.rig.controller().setPowerState(1);
    std::uint8_t on = 1;
    EXPECT_EQ(s.light.ExecuteCommand(LEC_SET_POWER_LIMIT, &on), 0);
    bool limit = false, state = false;
    EXPECT_EQ(s.light.ExecuteCommand(LEC_GET_POWER_LIMIT, &limit), 0);
    EXPECT_EQ(s.light.ExecuteCommand(LEC_GET_POWER_STATE, &state), 0);
    EXPECT_TRUE(limit);
    EXPECT_TRUE(state);
}

// A new light is already at mode 0, and the skip for mode 0 with mask 0 is decided before the
// check that yields -11. That is why SetLight(0, 0) succeeds while the other calls fail.
TEST(CCamLightUninitialised, EveryOperationAnswersNoLockButTheSkippedOff) {
    ci::CCamLight light;
    EXPECT_EQ(light.SetLight(0, 0), 0);
    EXPECT_EQ(light.SetLight(1, 0), -11);
    std::uint16_t v = 0;
    EXPECT_EQ(light.GetVersion(&v, false), -11);
    int mode = 0;
    EXPECT_EQ(light.ExecuteCommand(LEC_GET_LIGHT_MODE, &mode), -11);
    EXPECT_EQ(light.ExecuteCommand(LEC_UNINITIALIZE, nullptr), -11);
    EXPECT_EQ(light.SwitchOff(), -11);
}

// This tests the simulator, whose lit groups other tests rely on. Going from mode 1 to mode 2 must
// put out the first group as it lights the second, and off must return to the default set.
TEST(SimLightControllerLit, GroupsFollowTheModes) {
    Started s(0x2C10);
    EXPECT_EQ(s.light.SetLight(1, 0xFF), 0);
    EXPECT_EQ(s.rig.controller().litGroups(), (SimLitGroups{true, false, false, false, false}));
    EXPECT_EQ(s.light.SetLight(2, 0xFF), 0);
    EXPECT_EQ(s.rig.controller().litGroups(), (SimLitGroups{false, true, false, false, false}));
    EXPECT_EQ(s.light.SetLight(0, 0xFF), 0);
    EXPECT_EQ(s.rig.controller().litGroups(), SimLitGroups{});
}

}  // namespace
}  // namespace lighttest
