#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LightRig.h"
#include "camreader/SimIoExpander.h"
#include "ci/CCamLightZ13.h"

namespace lighttest {
namespace {

using Commands = std::vector<Bytes>;

struct Z13Started {
    explicit Z13Started(std::uint16_t version, std::uint32_t abilities = 0x00800000)
        : rig(version), expander(rig.bus().attach<SimIoExpander>(SimIoExpander::kId)) {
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

class Z13Patterns : public ::testing::TestWithParam<PatternCase> {};

TEST_P(Z13Patterns, ModeWritesItsPattern) {
    const PatternCase& c = GetParam();
    Z13Started s(c.version);
    ASSERT_EQ(s.initResult, 0);
    EXPECT_EQ(s.light.SetLight(c.mode, 0x5A), 0);
    EXPECT_EQ(s.expander.writes(), (Commands{{0x09, c.pattern}}));
    EXPECT_EQ(s.expander.reg(SimIoExpander::kGpio), c.pattern);
    EXPECT_TRUE(s.rig.chip().stamps().empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, Z13Patterns,
                         ::testing::Values(PatternCase{"White2B05", 0x2B05, 1, 0xD1},
                                           PatternCase{"White2B06", 0x2B06, 1, 0x31},
                                           PatternCase{"Mode12On2B05", 0x2B05, 12, 0x04},
                                           PatternCase{"Mode12On2B06", 0x2B06, 12, 0x04},
                                           PatternCase{"Mode128Off2B05", 0x2B05, 128, 0xE0},
                                           PatternCase{"Mode7Off2B06", 0x2B06, 7, 0x00},
                                           PatternCase{"Infrared2B06", 0x2B06, 27, 0x51}),
                         [](const auto& info) { return info.param.name; });

TEST(CCamLightZ13Start, DefaultsWrittenToTheExpander) {
    LightRig rig(0x2B05);
    auto& expander = rig.bus().attach<SimIoExpander>(SimIoExpander::kId);
    ci::CCamLightZ13 light;
    const LightInitParams p{20, 0, 0, 0, 0};
    ASSERT_EQ(light.Initialize(&rig, &p), 0);
    EXPECT_EQ(expander.writes(), (Commands{{0x09, 0xE0},
                                           {0x02, 0x00},
                                           {0x05, 0x30},
                                           {0x06, 0x00},
                                           {0x07, 0x00},
                                           {0x00, 0x00},
                                           {0x09, 0xE0}}));
}

TEST(CCamLightZ13Start, Family2AIsShutDownAskedAgainAndRefused) {
    LightRig rig(0x2A05);
    rig.bus().attach<SimIoExpander>(SimIoExpander::kId);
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

class Z13Diodes : public ::testing::TestWithParam<DiodeCase> {};

TEST_P(Z13Diodes, SendsTheDiodeCommands) {
    const DiodeCase& c = GetParam();
    Z13Started s(0x2B06, c.abilities);
    DiodeColorParams p = c.params;
    EXPECT_EQ(s.light.ExecuteCommand(LEC_DIODE_COLOR, &p), 0);
    EXPECT_EQ(s.rig.controller().commandBytes(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Diodes, Z13Diodes,
    ::testing::Values(
        DiodeCase{"Diode0Colour1", 0x00800000, {1, 0, 0}, {{0x20, 0x00}}},
        DiodeCase{"Diode0Colour1Mode5", 0x00800000, {1, 0, 5}, {{0x26, 0x00}, {0x20, 0x05}}},
        DiodeCase{"Diode2Colour3", 0x00800000, {3, 2, 0}, {}},
        DiodeCase{"Diode2Colour2", 0x00800000, {2, 2, 7}, {{0x29, 0x07}}},
        DiodeCase{"Diode1OnOneDiodeIsDiode0", 0x00100000, {1, 1, 0}, {{0x20, 0x00}}}),
    [](const auto& info) { return info.param.name; });

TEST(CCamLightZ13Commands, LastChargeBeforeAnyQueryAndRefusals) {
    Z13Started s(0x2B06);
    std::uint8_t data[2] = {0, 0};
    EXPECT_EQ(s.light.ExecuteCommand(LEC_GET_LAST_CHARGE, data), 0);
    EXPECT_EQ(data[0], 0xFF);
    s.rig.controller().setCharge(57, 0);
    EXPECT_EQ(s.light.ExecuteCommand(LEC_GET_CHARGE, data), 0);
    EXPECT_EQ(data[0], 57);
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

}  // namespace
}  // namespace lighttest
