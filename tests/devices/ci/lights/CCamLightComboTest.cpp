/*
 * Checks which controller commands, port writes and chip stamps CCamLightCombo produces for a
 * light mode, on a LightRig that records all three. ComboStarted initialises the light and then
 * clears the records, so that what a test reads afterwards comes from its own calls. A table runs
 * SetLight over modes and rig versions, since the version decides whether a mode uses the port,
 * the controller, both or neither. Two further tests cover a failing port write and the light's
 * destruction.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LightRig.h"
#include "ci/CCamLight.h"

namespace lighttest {
namespace {

using Commands = std::vector<Bytes>;
using Writes = std::vector<PortWrite>;

// The rig is declared before the light and is therefore destroyed after it; the light's destructor
// still sends to the rig's port and controller.
struct ComboStarted {
    explicit ComboStarted(std::uint16_t version) : rig(version) {
        const LightInitParams p{21, 0, 0, 0, 0};
        initResult = light.Initialize(&rig, &p);
        rig.controller().clearCommands();
        rig.chip().clear();
        rig.port().clear();
    }
    LightRig rig;
    ci::CCamLightCombo light;
    // A value no assertion expects, so a result that was never assigned cannot pass for success.
    int initResult = -99;
};

struct ComboCase {
    std::string name;
    std::uint16_t version;
    int mode;
    Commands commands;
    Writes writes;
};

class ComboModes : public ::testing::TestWithParam<ComboCase> {};

TEST_P(ComboModes, ControllerCommandsAndPortWrites) {
    const ComboCase& c = GetParam();
    ComboStarted s(c.version);
    ASSERT_EQ(s.initResult, 0);
    EXPECT_EQ(s.light.SetLight(c.mode, 0xFF), 0);
    EXPECT_EQ(s.rig.controller().commandBytes(), c.commands);
    EXPECT_EQ(s.rig.port().writes(), c.writes);
    // The chip gets its stamp even for modes that send nothing, such as 23 on 0x2C00.
    ASSERT_EQ(s.rig.chip().stamps().size(), 1u);
    EXPECT_EQ(s.rig.chip().stamps()[0].value, c.mode);
}

// A write is port, value, mask. The mask 0x1FC0000 covers bits 18 to 24, so mode 3 with 0x1800000
// sets bits 23 and 24 and clears the other five. An empty list means the mode must leave that path
// alone.
const ComboCase kComboCases[] = {
    {"WhiteOn2C05", 0x2C05, 1, {{0x01, 0x00}}, {{3, 0, 0x1FC0000}}},
    {"WhiteOn2C00NoPort", 0x2C00, 1, {{0x01, 0xFF}}, {}},
    {"WhiteOn2505", 0x2505, 1, {{0x01, 0xFF}}, {}},
    {"InfraredFamily32", 0x3200, 2, {{0x05, 0x00}}, {}},
    {"Mode23On2C00Nothing", 0x2C00, 23, {}, {}},
    {"Mode23On2C01", 0x2C01, 23, {{0x00, 0x00}}, {{3, 0x840000, 0x1FC0000}}},
    {"Mode26On2C01", 0x2C01, 26, {{0x00, 0x00}}, {{3, 0xA00000, 0x1FC0000}}},
    {"Mode37On2C10", 0x2C10, 37, {{0x00, 0x00}, {0x01, 0x01}}, {}},
    {"Mode38On2C00Nothing", 0x2C00, 38, {}, {}},
    {"Mode3", 0x2C10, 3, {{0x00, 0x00}}, {{3, 0x1800000, 0x1FC0000}}},
    {"Mode13", 0x2C10, 13, {{0x00, 0x00}}, {{3, 0x4C0000, 0x1FC0000}}},
    {"Mode11", 0x2C10, 11, {{0x00, 0x00}}, {{3, 0x480000, 0x1FC0000}}},
    {"Mode12", 0x2C10, 12, {{0x00, 0x00}}, {{3, 0x440000, 0x1FC0000}}},
    {"Mode128StampedAndOff", 0x2C10, 128, {{0x00, 0x00}}, {{3, 0, 0x1FC0000}}},
    {"Mode5SwitchesOff", 0x2C10, 5, {{0x00, 0x00}}, {{3, 0, 0x1FC0000}}},
};

INSTANTIATE_TEST_SUITE_P(Modes, ComboModes, ::testing::ValuesIn(kComboCases),
                         [](const auto& info) { return info.param.name; });

TEST(CCamLightComboFailover, FailingPortWriteMovesToTheAlternateAndRetries) {
    ComboStarted s(0x2C05);
    s.rig.port().failNext(1);
    EXPECT_EQ(s.light.SetLight(3, 0xFF), 0);
    EXPECT_EQ(s.light.controllerId(), 0x0C22);
    // The failed write is not recorded, so the single entry is the retry. The command and the
    // stamp appear twice because the whole mode is repeated on the alternate controller.
    EXPECT_EQ(s.rig.port().writes(), (Writes{{3, 0x1800000, 0x1FC0000}}));
    const auto commands = s.rig.controller().commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].id, 0x0422);
    EXPECT_EQ(commands[1].id, 0x0C22);
    EXPECT_EQ(s.rig.chip().stamps().size(), 2u);
}

TEST(CCamLightComboLifecycle, DestructionClearsThePortThenTheController) {
    LightRig rig(0x2C05);
    {
        // The inner scope destroys the light while the rig is still there to be read; clearing the
        // records just before its end leaves only the destructor's traffic.
        ci::CCamLightCombo light;
        const LightInitParams p{21, 0, 0, 0, 0};
        ASSERT_EQ(light.Initialize(&rig, &p), 0);
        ASSERT_EQ(light.SetLight(4, 0xFF), 0);
        rig.controller().clearCommands();
        rig.port().clear();
    }
    EXPECT_EQ(rig.port().writes(), (Writes{{3, 0, 0x1FC0000}}));
    EXPECT_EQ(rig.controller().commandBytes(), (Commands{{0x00, 0x00}}));
}

}  // namespace
}  // namespace lighttest
