// The bridge EEPROM model: limits of the loader's transfers, erased state and faults.
#include <gtest/gtest.h>

#include "legacy/SimLegacyEeprom.h"

namespace sim::legacy {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(SimLegacyEepromTest, StartsErasedAndKeepsWhatIsWritten) {
    SimLegacyEeprom eeprom;
    // The last two bytes of the 16 KB: 0x3FFE + 2 = 0x4000.
    EXPECT_EQ(eeprom.bytes(0x3FFE, 2), (Bytes{0xFF, 0xFF}));
    ASSERT_TRUE(eeprom.write(0x0100, {1, 2, 3}));
    // Reads one byte further on each side, to show that the write left its neighbours erased.
    EXPECT_EQ(eeprom.read(0x00FF, 5), (Bytes{0xFF, 1, 2, 3, 0xFF}));
    EXPECT_EQ(eeprom.writes(), (std::vector<SimEepromWrite>{{0x0100, {1, 2, 3}}}));
}

struct LimitCase {
    const char* name;
    bool isWrite;
    std::uint16_t address;
    std::size_t length;
    bool accepted;
};

class SimLegacyEepromLimitTest : public ::testing::TestWithParam<LimitCase> {};

// The outcome depends on both the length and the end address. A refused write must not show up in
// writes().
TEST_P(SimLegacyEepromLimitTest, RefusesWhatTheLoaderCannotCarry) {
    const LimitCase& c = GetParam();
    SimLegacyEeprom eeprom;
    if (c.isWrite) {
        EXPECT_EQ(eeprom.write(c.address, Bytes(c.length, 0x5A)), c.accepted);
        EXPECT_EQ(eeprom.writes().size(), c.accepted ? 1u : 0u);
    } else {
        EXPECT_EQ(eeprom.read(c.address, c.length).has_value(), c.accepted);
    }
}

// One write carries up to 32 bytes and one read up to 64. At the end of the memory 0x3FE0 + 32 =
// 0x4000 still fits, while 0x3FE1 + 32 and 0x3FF0 + 17 both come to 0x4001.
const LimitCase kLimitCases[] = {
    {"Write32", true, 0x0000, 32, true},       {"Write33", true, 0x0000, 33, false},
    {"WriteAtEnd", true, 0x3FE0, 32, true},    {"WritePastEnd", true, 0x3FE1, 32, false},
    {"Read64", false, 0x0000, 64, true},       {"Read65", false, 0x0000, 65, false},
    {"ReadPastEnd", false, 0x3FF0, 17, false},
};

INSTANTIATE_TEST_SUITE_P(Transfers, SimLegacyEepromLimitTest, ::testing::ValuesIn(kLimitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimLegacyEepromTest, RefusesTheWriteAfterTheGoodOnesThenRecovers) {
    SimLegacyEeprom eeprom;
    // Two writes succeed, the next one is refused, and then the fault is used up: the retry at
    // address 2 stores 4.
    eeprom.failWriteAfter(2, 1);
    EXPECT_TRUE(eeprom.write(0, {1}));
    EXPECT_TRUE(eeprom.write(1, {2}));
    EXPECT_FALSE(eeprom.write(2, {3}));
    EXPECT_TRUE(eeprom.write(2, {4}));
    EXPECT_EQ(eeprom.bytes(0, 3), (Bytes{1, 2, 4}));
}

TEST(SimLegacyEepromTest, StuckByteIgnoresWritesAndReadsBackItsValue) {
    SimLegacyEeprom eeprom;
    // The write still reports success, so a stuck byte is found only by reading back. Its
    // neighbours take their new values.
    eeprom.stick(5, 0x00);
    EXPECT_TRUE(eeprom.write(4, {0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(eeprom.read(4, 3), (Bytes{0xAA, 0x00, 0xCC}));
}

TEST(SimLegacyEepromTest, InjectedReadFailuresRunOut) {
    SimLegacyEeprom eeprom;
    // The count is used up by failing reads: the first read returns nothing and the same read then
    // works.
    eeprom.failReads(1);
    EXPECT_FALSE(eeprom.read(0, 1).has_value());
    EXPECT_TRUE(eeprom.read(0, 1).has_value());
}

}  // namespace
}  // namespace sim::legacy
