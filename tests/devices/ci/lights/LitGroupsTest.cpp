// What the scene sees: the groups each light leaves lit on its board, read back from the
// simulated controller, expander and bridge pins.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "LightRig.h"
#include "camreader/SimIoExpander.h"
#include "camreader/SimLitGroups.h"
#include "ci/CCamLight.h"
#include "ci/CCamLightPortDriven.h"
#include "ci/CCamLightZ13.h"

namespace lighttest {
namespace {

// Each value stands for one reader: setupOf turns it into ids, firmware, device type and pin
// wiring, and LitBoard builds a light by the same value. A new board needs a case in setupOf, and
// one in LitBoard too unless it carries the Z11 light, which is the default there.
enum class Board { Controller, Combined, ExpanderLow, Expander, PortDFour, PortDTwo, GpioFour,
                   GpioPair, GpioPairSwapped };

constexpr std::uint16_t kFx2Product = 0xE0A1;

struct BoardSetup {
    std::uint16_t controller;
    std::uint16_t productId;
    std::uint16_t firmware;
    std::int32_t deviceType;
    const SimLightWiring* wiring;
};

BoardSetup setupOf(Board b) {
    switch (b) {
        case Board::Controller:
            return {0x2C10, kFx3Product, 0x3312, 4, &wiring::kController};
        case Board::Combined:
            return {0x2C05, kFx3Product, 0x3312, 21, &wiring::kCombined};
        // The two expander boards differ only in the controller version, 0x2B05 here and 0x2B06
        // below; that alone goes with the low-active wiring.
        case Board::ExpanderLow:
            return {0x2B05, kFx3Product, 0x3312, 20, &wiring::kExpanderLowActive};
        case Board::Expander:
            return {0x2B06, kFx3Product, 0x3312, 20, &wiring::kExpander};
        case Board::PortDFour:
            return {0x2C10, kFx2Product, 0x2010, 23, &wiring::kPortDFour};
        case Board::PortDTwo:
            return {0x2C10, kFx2Product, 0x2010, 12, &wiring::kPortDTwo};
        case Board::GpioFour:
            return {0x2C10, kFx3Product, 0x3312, 32, &wiring::kGpioFour};
        // Same controller, product and type 32 as GpioFour. Only the firmware differs, 0x2010
        // against 0x3312, and the wiring changes with it.
        case Board::GpioPair:
            return {0x2C10, kFx3Product, 0x2010, 32, &wiring::kGpioPair};
        case Board::GpioPairSwapped:
            return {0x2C10, kFx3Product, 0x2010, 12, &wiring::kGpioPairSwapped};
    }
    // Reached only for a value outside the enumerators. The wiring is then null, and lit()
    // dereferences it.
    return {};
}

// The light each board carries, started on the simulated reader with the real port.
struct LitBoard {
    explicit LitBoard(Board b)
        : setup(setupOf(b)), rig(setup.controller, setup.productId, setup.firmware) {
        EXPECT_EQ(rig.useRealPort(setup.deviceType), 0);
        rig.bridge().setPortDLoopback(SimBridge::PortDLoopback::FollowsPin2);
        // The expander is attached on every board, also where the lights hang on other pins, so
        // lit() has a valid pointer to pass.
        expander = &rig.bus().attach<SimIoExpander>(SimIoExpander::kId);
        switch (b) {
            case Board::Controller:
                // Only the light this board needs is built; the other optionals stay empty.
                light = &controllerLight.emplace();
                break;
            case Board::Combined:
                light = &combined.emplace();
                break;
            case Board::ExpanderLow:
            case Board::Expander:
                light = &z13.emplace();
                break;
            case Board::PortDTwo:
            case Board::GpioPairSwapped:
                light = &z14.emplace();
                break;
            // PortDFour, GpioFour and GpioPair end up here.
            default:
                light = &z11.emplace();
                break;
        }
        const LightInitParams p{setup.deviceType, 0, 0, 0, 0};
        EXPECT_EQ(light->Initialize(&rig, &p), 0);
    }
    // Reads the pins afresh on each call, so one board can be checked after start, after a mode
    // and after switching off.
    SimLitGroups lit() {
        return simLitGroups(*setup.wiring, &rig.controller(), expander, &rig.bridge());
    }
    // Must stay ahead of rig: members are initialised in declaration order, and rig is built from
    // these values.
    BoardSetup setup;
    LightRig rig;
    SimIoExpander* expander = nullptr;
    std::optional<ci::CCamLight> controllerLight;
    std::optional<ci::CCamLightCombo> combined;
    std::optional<ci::CCamLightZ13> z13;
    std::optional<ci::CCamLightZ11> z11;
    std::optional<ci::CCamLightZ14> z14;
    // Points into one of the optionals above, so a copied LitBoard would still refer to the light
    // of the original.
    ILight* light = nullptr;
};

struct LitCase {
    std::string name;
    Board board;
    int mode;
    SimLitGroups expected;
};

// The flags are compared as a whole. None of these constants sets the fifth, so a board that
// lights it fails whatever else is lit.
constexpr SimLitGroups kNone{};
constexpr SimLitGroups kWhite{true, false, false, false, false};
constexpr SimLitGroups kInfrared{false, true, false, false, false};
constexpr SimLitGroups kUltraviolet{false, false, true, false, false};
constexpr SimLitGroups kOthers{false, false, false, true, false};

class LitGroups : public ::testing::TestWithParam<LitCase> {};

// Each case goes from dark to the mode and back to dark, so a group left on by the start or by the
// switch-off shows up as well.
TEST_P(LitGroups, FollowTheMode) {
    const LitCase& c = GetParam();
    LitBoard board(c.board);
    EXPECT_EQ(board.lit(), kNone) << "after start";
    // A refused mode ends the case here, since the pins would then say nothing about it.
    ASSERT_EQ(board.light->SetLight(c.mode, 0xFF), 0);
    EXPECT_EQ(board.lit(), c.expected);
    ASSERT_EQ(board.light->SetLight(0, 0xFF), 0);
    EXPECT_EQ(board.lit(), kNone) << "after off";
}

// The expected value is the group lit, not the mode: modes 2, 8 and 27 all give infrared on their
// boards, and 11 and 12 both give the others group.
INSTANTIATE_TEST_SUITE_P(
    Boards, LitGroups,
    ::testing::Values(LitCase{"ControllerWhite", Board::Controller, 1, kWhite},
                      LitCase{"ControllerInfrared", Board::Controller, 2, kInfrared},
                      LitCase{"ControllerOff", Board::Controller, 0, kNone},
                      LitCase{"ControllerMode3", Board::Controller, 3, kUltraviolet},
                      LitCase{"CombinedWhite", Board::Combined, 1, kWhite},
                      LitCase{"CombinedInfrared", Board::Combined, 2, kInfrared},
                      LitCase{"CombinedMode3OnThePins", Board::Combined, 3, kUltraviolet},
                      LitCase{"CombinedMode12OnThePins", Board::Combined, 12, kOthers},
                      LitCase{"ExpanderLowWhite", Board::ExpanderLow, 1, kWhite},
                      LitCase{"ExpanderLowInfrared", Board::ExpanderLow, 2, kInfrared},
                      LitCase{"ExpanderWhite", Board::Expander, 1, kWhite},
                      LitCase{"ExpanderInfrared", Board::Expander, 27, kInfrared},
                      LitCase{"ExpanderOthers", Board::Expander, 11, kOthers},
                      LitCase{"PortDFourWhite", Board::PortDFour, 1, kWhite},
                      LitCase{"PortDFourInfraredA", Board::PortDFour, 8, kInfrared},
                      LitCase{"PortDTwoWhite", Board::PortDTwo, 1, kWhite},
                      LitCase{"PortDTwoInfrared", Board::PortDTwo, 2, kInfrared},
                      LitCase{"GpioFourWhite", Board::GpioFour, 1, kWhite},
                      LitCase{"GpioFourInfrared", Board::GpioFour, 2, kInfrared},
                      LitCase{"GpioFourOthers", Board::GpioFour, 12, kOthers},
                      LitCase{"GpioPairWhite", Board::GpioPair, 1, kWhite},
                      LitCase{"GpioPairInfrared", Board::GpioPair, 2, kInfrared},
                      LitCase{"GpioPairSwappedWhite", Board::GpioPairSwapped, 1, kWhite},
                      LitCase{"GpioPairSwappedInfrared", Board::GpioPairSwapped, 2, kInfrared}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lighttest
