/*
 * Checks ci::CCamLightZ13, which drives its lights by writing patterns to an I/O expander, while
 * diode, charge and version commands go to the light controller. Apart from the check of the
 * start-up writes, the cases run twice, over the reader's own bus and over the HID bridge, and
 * must give the same results. attachExpander picks the path and has to run before Initialize,
 * which already writes to the expander. Z13Started does both in that order and then clears the two
 * logs.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "LightRig.h"
#include "camreader/SimIoExpander.h"
#include "ci/CCamLightZ13.h"

namespace lighttest {
namespace {

using Commands = std::vector<Bytes>;

// Over the reader's own I2C or over the separate HID bridge, whose 7-bit addresses carry no
// bus selector.
enum class Over { Bridge, Hid };

std::string overName(Over over) { return over == Over::Hid ? "OverHid" : "OverBridge"; }

// On the HID path useHidBridge must come first: it creates the bridge that hid() dereferences and
// makes GetI2C hand out the HID accessor. EXPECT is used because GoogleTest's ASSERT doesn't
// compile in a function that returns a value.
SimIoExpander& attachExpander(LightRig& rig, Over over) {
    if (over == Over::Hid) {
        EXPECT_EQ(rig.useHidBridge(), 0);
        return rig.hid().attach<SimIoExpander>(static_cast<std::uint8_t>(SimIoExpander::kId));
    }
    return rig.bus().attach<SimIoExpander>(SimIoExpander::kId);
}

struct Z13Started {
    // The expander is attached through rig, so rig must stay declared before it; light comes after
    // both and is destroyed first.
    explicit Z13Started(std::uint16_t version, std::uint32_t abilities = 0x00800000,
                        Over over = Over::Bridge)
        : rig(version), expander(attachExpander(rig, over)) {
        const LightInitParams p{20, abilities, 0, 0, 0};
        initResult = light.Initialize(&rig, &p);
        rig.controller().clearCommands();
        expander.clearWrites();
    }
    LightRig rig;
    SimIoExpander& expander;
    ci::CCamLightZ13 light;
    int initResult = -99;
};

struct PatternCase {
    std::string name;
    std::uint16_t version;
    int mode;
    std::uint8_t pattern;
};

class Z13Patterns : public ::testing::TestWithParam<std::tuple<PatternCase, Over>> {};

// One register write is the whole effect: the mask 0x5A leaves no trace in it and, unlike with
// CCamLight, no light moment reaches the chip.
TEST_P(Z13Patterns, ModeWritesItsPattern) {
    const auto& [c, over] = GetParam();
    Z13Started s(c.version, 0x00800000, over);
    ASSERT_EQ(s.initResult, 0);
    EXPECT_EQ(s.light.SetLight(c.mode, 0x5A), 0);
    EXPECT_EQ(s.expander.writes(), (Commands{{0x09, c.pattern}}));
    EXPECT_EQ(s.expander.reg(SimIoExpander::kGpio), c.pattern);
    if (over == Over::Hid) {
        // The pattern went out as one HID write report to the expander's address.
        const auto reports = s.rig.hid().reports();
        ASSERT_FALSE(reports.empty());
        // In this report byte 6 is the device address, byte 8 the register and byte 9 the value.
        // The newest report is taken because Z13Started doesn't clear the ones from start-up.
        EXPECT_EQ(reports.back()[6], SimIoExpander::kId);
        EXPECT_EQ(reports.back()[8], 0x09);
        EXPECT_EQ(reports.back()[9], c.pattern);
    }
    EXPECT_TRUE(s.rig.chip().stamps().empty());
}

// Version 0x2B06 changes some patterns and keeps others: white goes from 0xD1 to 0x31 and off from
// 0xE0 to 0x00, while mode 12 stays at 0x04.
INSTANTIATE_TEST_SUITE_P(Modes, Z13Patterns,
                         ::testing::Combine(::testing::Values(PatternCase{"White2B05", 0x2B05, 1, 0xD1},
                                           PatternCase{"White2B06", 0x2B06, 1, 0x31},
                                           PatternCase{"Mode12On2B05", 0x2B05, 12, 0x04},
                                           PatternCase{"Mode12On2B06", 0x2B06, 12, 0x04},
                                           PatternCase{"Mode128Off2B05", 0x2B05, 128, 0xE0},
                                           PatternCase{"Mode7Off2B06", 0x2B06, 7, 0x00},
                                           PatternCase{"Infrared2B06", 0x2B06, 27, 0x51}),
                                            ::testing::Values(Over::Bridge, Over::Hid)),
                         [](const auto& info) {
                             return std::get<0>(info.param).name +
                                    overName(std::get<1>(info.param));
                         });

TEST(CCamLightZ13Start, DefaultsWrittenToTheExpander) {
    LightRig rig(0x2B05);
    auto& expander = rig.bus().attach<SimIoExpander>(SimIoExpander::kId);
    ci::CCamLightZ13 light;
    const LightInitParams p{20, 0, 0, 0, 0};
    ASSERT_EQ(light.Initialize(&rig, &p), 0);
    // Order counts here: 0xE0, the off pattern of version 0x2B05, is written before the other
    // registers and once more after them.
    EXPECT_EQ(expander.writes(), (Commands{{0x09, 0xE0},
                                           {0x02, 0x00},
                                           {0x05, 0x30},
                                           {0x06, 0x00},
                                           {0x07, 0x00},
                                           {0x00, 0x00},
                                           {0x09, 0xE0}}));
}

class Z13Start : public ::testing::TestWithParam<Over> {};

// Family 0x2A gets {0x35, 0x00} and a second version query; as the controller still isn't of
// another family, Initialize returns -1.
TEST_P(Z13Start, Family2AIsShutDownAskedAgainAndRefused) {
    LightRig rig(0x2A05);
    attachExpander(rig, GetParam());
    ci::CCamLightZ13 light;
    const LightInitParams p{20, 0, 0, 0, 0};
    EXPECT_EQ(light.Initialize(&rig, &p), -1);
    EXPECT_EQ(rig.controller().commandBytes(), (Commands{{0x11}, {0x35, 0x00}, {0x11}}));
}

struct DiodeCase {
    std::string name;
    std::uint32_t abilities;
    DiodeColorParams params;
    Commands expected;
};

INSTANTIATE_TEST_SUITE_P(Transports, Z13Start, ::testing::Values(Over::Bridge, Over::Hid),
                         [](const auto& info) { return overName(info.param); });

class Z13Diodes : public ::testing::TestWithParam<std::tuple<DiodeCase, Over>> {};

TEST_P(Z13Diodes, SendsTheDiodeCommands) {
    const auto& [c, over] = GetParam();
    Z13Started s(0x2B06, c.abilities, over);
    // ExecuteCommand takes a non-const pointer, so it gets a copy and the shared table row stays
    // unchanged.
    DiodeColorParams p = c.params;
    EXPECT_EQ(s.light.ExecuteCommand(LEC_DIODE_COLOR, &p), 0);
    EXPECT_EQ(s.rig.controller().commandBytes(), c.expected);
}

// For colour 1 on diode 0, mode 0 sends {0x20, 0x00} alone, but mode 5 sends {0x26, 0x00} and then
// {0x20, 0x05}. Colour 3 on diode 2 succeeds without a command, and on a one-diode device index 1
// falls back to diode 0.
INSTANTIATE_TEST_SUITE_P(
    Diodes, Z13Diodes,
    ::testing::Combine(::testing::Values(
        DiodeCase{"Diode0Colour1", 0x00800000, {1, 0, 0}, {{0x20, 0x00}}},
        DiodeCase{"Diode0Colour1Mode5", 0x00800000, {1, 0, 5}, {{0x26, 0x00}, {0x20, 0x05}}},
        DiodeCase{"Diode2Colour3", 0x00800000, {3, 2, 0}, {}},
        DiodeCase{"Diode2Colour2", 0x00800000, {2, 2, 7}, {{0x29, 0x07}}},
        DiodeCase{"Diode1OnOneDiodeIsDiode0", 0x00100000, {1, 1, 0}, {{0x20, 0x00}}}),
                       ::testing::Values(Over::Bridge, Over::Hid)),
    [](const auto& info) {
        return std::get<0>(info.param).name + overName(std::get<1>(info.param));
    });

class Z13Commands : public ::testing::TestWithParam<Over> {};

// LEC_GET_LAST_CHARGE answers from memory: 0xFF before any query, and afterwards what
// LEC_GET_CHARGE last read, here 57.
TEST_P(Z13Commands, LastChargeBeforeAnyQueryAndRefusals) {
    Z13Started s(0x2B06, 0x00800000, GetParam());
    std::uint8_t data[2] = {0, 0};
    EXPECT_EQ(s.light.ExecuteCommand(LEC_GET_LAST_CHARGE, data), 0);
    EXPECT_EQ(data[0], 0xFF);
    s.rig.controller().setCharge(57, 0);
    EXPECT_EQ(s.light.ExecuteCommand(LEC_GET_CHARGE, data), 0);
    EXPECT_EQ(data[0], 57);
    // Zeroed so that the 57 below must come from the light and not from the call before.
    data[0] = 0;
    EXPECT_EQ(s.light.ExecuteCommand(LEC_GET_LAST_CHARGE, data), 0);
    EXPECT_EQ(data[0], 57);
    DiodeColorParams p{0, 3, 0};
    EXPECT_EQ(s.light.ExecuteCommand(LEC_GET_DIODE_COLOR, &p), -2);
    EXPECT_EQ(s.light.ExecuteCommand(LEC_BEEP, nullptr), 0);
    EXPECT_EQ(s.light.ExecuteCommand(LEC_GET_CHARGE, nullptr), -2);
    EXPECT_EQ(s.light.ExecuteCommand(12, data), -2);
    ci::CCamLightZ13 fresh;
    EXPECT_EQ(fresh.SetLight(1, 0), -11);
    EXPECT_EQ(fresh.ExecuteCommand(LEC_GET_LIGHT_MODE, data), -11);
}

INSTANTIATE_TEST_SUITE_P(Transports, Z13Commands, ::testing::Values(Over::Bridge, Over::Hid),
                         [](const auto& info) { return overName(info.param); });

}  // namespace
}  // namespace lighttest
