// The port-driven lights against the real port on the simulated bridge: board variants found by
// the port D loopback, the group written per mode, bridge and variant, and the pins it leaves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LightRig.h"
#include "ci/CCamLightPortDriven.h"

namespace lighttest {
namespace {

using Writes = std::vector<PortWrite>;
using Loopback = SimBridge::PortDLoopback;

constexpr std::uint16_t kFx2Product = 0xE0A1;
constexpr std::uint16_t kOldFirmware = 0x2010;
constexpr std::uint16_t kNewFirmware = 0x3312;

struct Board {
    std::uint16_t productId;
    std::uint16_t firmware;
    std::int32_t deviceType;
    Loopback loopback;
};

// These boards make the Z11 light report three variants. Port D stuck low or stuck high both give
// 0x100, and only a loopback that follows pin 2 gives 0x101. On the FX3, device type 32 gives
// 0x102 with firmware 0x3312 but 0x100 with 0x2010.
constexpr Board kFx2Plain{kFx2Product, kOldFirmware, 5, Loopback::StuckLow};
constexpr Board kFx2StuckHigh{kFx2Product, kOldFirmware, 5, Loopback::StuckHigh};
constexpr Board kFx2Loopback{kFx2Product, kOldFirmware, 23, Loopback::FollowsPin2};
constexpr Board kNewBoard{kFx3Product, kNewFirmware, 32, Loopback::None};
constexpr Board kFx3Type5{kFx3Product, kOldFirmware, 5, Loopback::None};
constexpr Board kFx3Type32{kFx3Product, kOldFirmware, 32, Loopback::None};

// A light started on the board, with the port's writes and the chip's moments cleared.
template <typename Light>
struct Started {
    // The loopback and the real port have to be in place before Initialize, which probes the board
    // through them. The records are cleared last, so the probe's writes do not show up in a test's
    // expectations.
    explicit Started(const Board& b, std::uint32_t abilities = 0x00200000)
        : rig(0x2C10, b.productId, b.firmware) {
        rig.bridge().setPortDLoopback(b.loopback);
        portResult = rig.useRealPort(b.deviceType);
        const LightInitParams p{b.deviceType, abilities, 0, 0, 0};
        initResult = light.Initialize(&rig, &p);
        rig.port().clear();
        rig.chip().clear();
    }
    // The last write's bits are on the pins.
    void expectPins() {
        const Writes writes = rig.port().writes();
        if (writes.empty())
            return;
        const auto [port, value, mask] = writes.back();
        const std::uint32_t pins = port == 1 ? rig.bridge().port(SimBridge::kPortD).data
                                             : rig.bridge().gpio().value;
        EXPECT_EQ(pins & mask, value);
    }
    // Declared before the light so that it outlives it: the light's destructor still writes to the
    // port.
    LightRig rig;
    Light light;
    int portResult = -99;
    int initResult = -99;
};

struct Z11Case {
    std::string name;
    Board board;
    int mode;
    int mask;
    std::uint16_t variant;
    Writes expected;
    // 0 also tells the test not to check the current mode, since the call was ignored or skipped.
    int stamps;  // light moments handed to the chip
};

class Z11Modes : public ::testing::TestWithParam<Z11Case> {};

TEST_P(Z11Modes, WritesTheGroupOfTheVariant) {
    const Z11Case& c = GetParam();
    Started<ci::CCamLightZ11> s(c.board);
    ASSERT_EQ(s.portResult, 0);
    ASSERT_EQ(s.initResult, 0);
    std::uint16_t variant = 0;
    // Asks without a refresh, so the answer is the variant that Initialize found.
    EXPECT_EQ(s.light.GetVersion(&variant, false), 0);
    EXPECT_EQ(variant, c.variant);
    EXPECT_EQ(s.light.SetLight(c.mode, c.mask), 0);
    EXPECT_EQ(s.rig.port().writes(), c.expected);
    s.expectPins();
    const auto stamps = s.rig.chip().stamps();
    ASSERT_EQ(static_cast<int>(stamps.size()), c.stamps);
    // Starts at -1, which is not a mode in the table, so the command has to fill it in.
    int current = -1;
    EXPECT_EQ(s.light.ExecuteCommand(LEC_GET_LIGHT_MODE, &current), 0);
    if (c.stamps > 0) {
        EXPECT_EQ(stamps[0].value, c.mode);
        EXPECT_EQ(current, c.mode);
    }
}

// On port D the mask 0xE8 covers bits 3, 5, 6 and 7. Plain white is 0xC0, bits 6 and 7, while the
// loopback variant's mode 5 lights bit 6 alone. On the new board mode 0 keeps bit 24 set
// (0x1000000) and mode 3 clears the whole group. The last row repeats the state left by
// Initialize, mode 0 with mask 0xFF, and so causes neither write nor stamp; mode 0 with mask 0 is
// written.
INSTANTIATE_TEST_SUITE_P(
    Variants, Z11Modes,
    ::testing::Values(
        Z11Case{"Fx2PlainMode5IsWhite", kFx2Plain, 5, 0, 0x100, {{1, 0xC0, 0xE8}}, 1},
        Z11Case{"Fx2StuckHighMode5IsWhite", kFx2StuckHigh, 5, 0, 0x100, {{1, 0xC0, 0xE8}}, 1},
        Z11Case{"Fx2LoopbackMode5IsWhiteA", kFx2Loopback, 5, 0, 0x101, {{1, 0x40, 0xE8}}, 1},
        Z11Case{"Fx2LoopbackMode9IsInfraredB", kFx2Loopback, 9, 0, 0x101, {{1, 0x20, 0xE8}}, 1},
        Z11Case{"Fx2PlainMode2", kFx2Plain, 2, 0, 0x100, {{1, 0x28, 0xE8}}, 1},
        Z11Case{"Fx2PlainMode3WritesNothing", kFx2Plain, 3, 0, 0x100, {}, 1},
        Z11Case{"NewMode2", kNewBoard, 2, 0, 0x102, {{3, 0x1840000, 0x1E40024}}, 1},
        Z11Case{"NewMode0", kNewBoard, 0, 0, 0x102, {{3, 0x1000000, 0x1E40024}}, 1},
        Z11Case{"NewMode3", kNewBoard, 3, 0, 0x102, {{3, 0x00, 0x1E40024}}, 1},
        Z11Case{"NewMode12", kNewBoard, 12, 0, 0x102, {{3, 0x1000020, 0x1E40024}}, 1},
        Z11Case{"NewMode24IsWhiteB", kNewBoard, 24, 0, 0x102, {{3, 0x1400000, 0x1E40024}}, 1},
        Z11Case{"Fx3Type5DoesNothing", kFx3Type5, 1, 0, 0x100, {}, 0},
        Z11Case{"Fx3Type32Mode1", kFx3Type32, 1, 0, 0x100, {{3, 0x10, 0x30}}, 1},
        Z11Case{"Fx3Type32Mode8IsInfrared", kFx3Type32, 8, 0, 0x100, {{3, 0x20, 0x30}}, 1},
        Z11Case{"RepeatWithTheStartMaskSkipped", kNewBoard, 0, 0xFF, 0x102, {}, 0}),
    [](const auto& info) { return info.param.name; });

class Z11Uninitialize : public ::testing::TestWithParam<Board> {};

// The write sets bits 19 and 20 to one. It is the same on all three boards, including those where
// SetLight or LEC_DIODE_COLOR writes nothing.
TEST_P(Z11Uninitialize, ClearsTheDiodeBitsOnEveryVariant) {
    Started<ci::CCamLightZ11> s(GetParam());
    ASSERT_EQ(s.initResult, 0);
    EXPECT_EQ(s.light.ExecuteCommand(LEC_UNINITIALIZE, nullptr), 0);
    EXPECT_EQ(s.rig.port().writes(), (Writes{{3, 0x180000, 0x180000}}));
}

INSTANTIATE_TEST_SUITE_P(Boards, Z11Uninitialize,
                         ::testing::Values(kFx3Type32, kNewBoard, kFx3Type5));

TEST(CCamLightZ11Start, Fx2PortDDirectionAndProbe) {
    // Built by hand instead of with Started, which would clear the start-up writes examined here.
    LightRig rig(0x2C10, kFx2Product, kOldFirmware);
    rig.bridge().setPortDLoopback(Loopback::FollowsPin2);
    ASSERT_EQ(rig.useRealPort(23), 0);
    ci::CCamLightZ11 light;
    const LightInitParams p{23, 0, 0, 0, 0};
    ASSERT_EQ(light.Initialize(&rig, &p), 0);
    // 0xEC is the light group 0xE8 plus pin 2, the pin the probe drives.
    EXPECT_EQ(rig.bridge().port(SimBridge::kPortD).direction, 0xEC);
    // The order matters: pin 2 goes high and then low to see whether the loopback follows, and
    // only then is the light group cleared.
    EXPECT_EQ(rig.port().writes(), (Writes{{1, 4, 4}, {1, 0, 4}, {1, 0x00, 0xE8}}));
}

struct DiodeCase {
    std::string name;
    Board board;
    DiodeColorParams params;
    Writes expected;
    // -1 means that no colour has been recorded for diode 0.
    int colour;  // read back for diode 0
};

class Z11Diodes : public ::testing::TestWithParam<DiodeCase> {};

TEST_P(Z11Diodes, OnlyTheGpioBoardDrivesDiode0) {
    const DiodeCase& c = GetParam();
    Started<ci::CCamLightZ11> s(c.board);
    DiodeColorParams p = c.params;
    EXPECT_EQ(s.light.ExecuteCommand(LEC_DIODE_COLOR, &p), 0);
    EXPECT_EQ(s.rig.port().writes(), c.expected);
    // The colour starts at 99 so that an answer the command failed to fill in cannot match a row.
    DiodeColorParams q{99, 0, 9};
    EXPECT_EQ(s.light.ExecuteCommand(LEC_GET_DIODE_COLOR, &q), 0);
    EXPECT_EQ(q.colour, c.colour);
}

// Colour 1 sets bit 20 only and colour 3 sets bits 19 and 20, so the value is not simply the
// colour shifted into place. Colour 0 is remembered but causes no write. The row for diode 1
// succeeds, yet leaves diode 0 at -1.
INSTANTIATE_TEST_SUITE_P(
    Diodes, Z11Diodes,
    ::testing::Values(DiodeCase{"Colour1", kNewBoard, {1, 0, 0}, {{3, 0x100000, 0x180000}}, 1},
                      DiodeCase{"Colour3", kNewBoard, {3, 0, 0}, {{3, 0x180000, 0x180000}}, 3},
                      DiodeCase{"Colour0RecordedNotWritten", kNewBoard, {0, 0, 0}, {}, 0},
                      DiodeCase{"Diode1WritesNothing", kNewBoard, {2, 1, 0}, {}, -1},
                      DiodeCase{"OtherVariantIgnored", kFx3Type32, {1, 0, 0}, {}, -1}),
    [](const auto& info) { return info.param.name; });

TEST(CCamLightZ11Commands, RefusalsAndAnswers) {
    Started<ci::CCamLightZ11> s(kNewBoard);
    std::uint8_t data[2] = {0, 0};
    EXPECT_EQ(s.light.ExecuteCommand(LEC_GET_CHARGE, data), 0);
    EXPECT_EQ(data[0], 0xFF);
    DiodeColorParams p{0, 1, 0};
    // Reading diode 1 is refused, although setting its colour answers 0.
    EXPECT_EQ(s.light.ExecuteCommand(LEC_GET_DIODE_COLOR, &p), -2);
    EXPECT_EQ(s.light.ExecuteCommand(LEC_GET_CHARGE, nullptr), -2);
    EXPECT_EQ(s.light.ExecuteCommand(LEC_DIODE_COLOR, nullptr), -2);
    EXPECT_EQ(s.light.ExecuteCommand(12, data), -2);
    const std::uint8_t off = 0;
    // ExecuteCommand takes one non-const pointer for input and output alike, hence the cast on a
    // value that is only read.
    EXPECT_EQ(s.light.ExecuteCommand(LEC_ENABLE_BEEP, const_cast<std::uint8_t*>(&off)), 0);
    EXPECT_EQ(s.light.ExecuteCommand(LEC_BEEP, nullptr), 0);
    // While beeping is disabled LEC_BEEP still answers 0, so only the host's list shows that no
    // sound was made.
    EXPECT_TRUE(platform::host::beeps().empty());
    const std::uint8_t on = 1;
    EXPECT_EQ(s.light.ExecuteCommand(LEC_ENABLE_BEEP, const_cast<std::uint8_t*>(&on)), 0);
    EXPECT_EQ(s.light.ExecuteCommand(LEC_BEEP, nullptr), 0);
    EXPECT_EQ(platform::host::beeps().size(), 2u);
}

TEST(CCamLightZ11Commands, FailedWriteKeepsTheModeAndIsNotRetried) {
    Started<ci::CCamLightZ11> s(kNewBoard);
    // Only the first write fails. A retry would succeed and be recorded, so the empty list at the
    // end proves there was none, unlike the combo light, which repeats the mode.
    s.rig.port().failNext(1);
    EXPECT_EQ(s.light.SetLight(1, 0), -5);
    // The stamp is there although the write failed, so the chip is told of the light moment in
    // either case.
    EXPECT_EQ(s.rig.chip().stamps().size(), 1u);
    int current = -1;
    EXPECT_EQ(s.light.ExecuteCommand(LEC_GET_LIGHT_MODE, &current), 0);
    // Still the mode from Initialize: the new one is remembered only when its write succeeds.
    EXPECT_EQ(current, 0);
    EXPECT_TRUE(s.rig.port().writes().empty());
}

TEST(CCamLightZ11Commands, DestructionSwitchesOff) {
    LightRig rig(0x2C10, kFx3Product, kNewFirmware);
    ASSERT_EQ(rig.useRealPort(32), 0);
    {
        ci::CCamLightZ11 light;
        const LightInitParams p{32, 0, 0, 0, 0};
        ASSERT_EQ(light.Initialize(&rig, &p), 0);
        ASSERT_EQ(light.SetLight(1, 0), 0);
        // Drops the writes for mode 1, leaving only what the destructor sends: the same value that
        // mode 0 writes on this board.
        rig.port().clear();
    }
    EXPECT_EQ(rig.port().writes(), (Writes{{3, 0x1000000, 0x1E40024}}));
}

TEST(CCamLightPortDrivenUninitialised, AnswersMinus11ButSkipsTheOffRepeat) {
    ci::CCamLightZ11 z11;
    int mode = 0;
    std::uint16_t version = 0;
    // The repeat check comes before the check for an initialised light. A fresh object already
    // counts as mode 0 with mask 0, so this call is a repeat and answers 0, while mode 1 gets as
    // far as the refusal.
    EXPECT_EQ(z11.SetLight(0, 0), 0);
    EXPECT_EQ(z11.SetLight(1, 0), -11);
    EXPECT_EQ(z11.GetVersion(&version, false), -11);
    EXPECT_EQ(z11.ExecuteCommand(LEC_GET_LIGHT_MODE, &mode), -11);
    EXPECT_EQ(z11.ExecuteCommand(LEC_UNINITIALIZE, nullptr), -11);
    ci::CCamLightZ14 z14;
    // The Z14 light has no such shortcut and refuses mode 0 as well.
    EXPECT_EQ(z14.SetLight(0, 0), -11);
    EXPECT_EQ(z14.GetVersion(&version, true), -11);
    EXPECT_EQ(z14.ExecuteCommand(LEC_GET_LIGHT_MODE, &mode), -11);
}

struct Z14Case {
    std::string name;
    Board board;
    int mode;
    Writes expected;
};

class Z14Modes : public ::testing::TestWithParam<Z14Case> {};

TEST_P(Z14Modes, WritesTheGroupOfTheBridge) {
    const Z14Case& c = GetParam();
    Started<ci::CCamLightZ14> s(c.board);
    ASSERT_EQ(s.initResult, 0);
    EXPECT_EQ(s.light.SetLight(c.mode, 0), 0);
    EXPECT_EQ(s.rig.port().writes(), c.expected);
    s.expectPins();
    // This light hands no moments to the chip, whatever the mode, in contrast to the Z11.
    EXPECT_TRUE(s.rig.chip().stamps().empty());
}

constexpr Board kZ14Fx2{kFx2Product, kOldFirmware, 12, Loopback::None};
constexpr Board kZ14Fx3{kFx3Product, kOldFirmware, 12, Loopback::None};

// On the FX3 the two colours sit on the opposite pins from the Z11 with variant 0x100: white is
// 0x20 and infrared 0x10 here, against 0x10 and 0x20 there. Mode 0 right after the start is
// written again, since repeats are not skipped.
INSTANTIATE_TEST_SUITE_P(
    Bridges, Z14Modes,
    ::testing::Values(Z14Case{"Fx2Mode6IsWhite", kZ14Fx2, 6, {{1, 0x40, 0xC0}}},
                      Z14Case{"Fx2Mode9IsInfrared", kZ14Fx2, 9, {{1, 0x80, 0xC0}}},
                      Z14Case{"Fx2Mode3IsOff", kZ14Fx2, 3, {{1, 0x00, 0xC0}}},
                      Z14Case{"Fx2OffAgainIsWritten", kZ14Fx2, 0, {{1, 0x00, 0xC0}}},
                      Z14Case{"Fx3Mode1IsWhite", kZ14Fx3, 1, {{3, 0x20, 0x30}}},
                      Z14Case{"Fx3Mode27IsInfrared", kZ14Fx3, 27, {{3, 0x10, 0x30}}}),
    [](const auto& info) { return info.param.name; });

TEST(CCamLightZ14Commands, FixedVersionAndAnswers) {
    Started<ci::CCamLightZ14> s(kZ14Fx2);
    ASSERT_EQ(s.initResult, 0);
    // Only the two light pins are configured; there is no pin 2 as in the Z11's 0xEC.
    EXPECT_EQ(s.rig.bridge().port(SimBridge::kPortD).direction, 0xC0);
    // The version is a constant, so asking for a refresh must not change it.
    for (bool refresh : {false, true}) {
        std::uint16_t version = 0;
        EXPECT_EQ(s.light.GetVersion(&version, refresh), 0);
        EXPECT_EQ(version, 0xCCCC);
    }
    std::uint8_t data[2] = {0, 0};
    EXPECT_EQ(s.light.ExecuteCommand(LEC_GET_CHARGE, data), 0);
    EXPECT_EQ(data[0], 0xFF);
    // Filled with nonzero values to show that the answer overwrites them. Diode 3 is accepted
    // here, while the Z11 refuses to read diode 1.
    DiodeColorParams p{5, 3, 7};
    EXPECT_EQ(s.light.ExecuteCommand(LEC_GET_DIODE_COLOR, &p), 0);
    EXPECT_EQ(p.colour, 0);
    EXPECT_EQ(p.mode, 0);
    EXPECT_EQ(s.light.ExecuteCommand(15, data), -2);
    EXPECT_EQ(s.light.ExecuteCommand(LEC_GET_LIGHT_MODE, nullptr), -2);
}

}  // namespace
}  // namespace lighttest
