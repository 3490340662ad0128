// The calibration table on the simulated reader's storage: loading, saving, clearing, putting an
// entry on the sensor and the one-frame correction's guards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "LegacyReaderFixture.h"

namespace legacytest {
namespace {

constexpr std::uint8_t kWriteRegisters = 0xE4;

// A stored record: the given bytes, the rest erased.
Bytes record(std::initializer_list<std::uint8_t> head) {
    Bytes r(16, 0xFF);
    std::copy(head.begin(), head.end(), r.begin());
    return r;
}

bool holds(const std::vector<Bytes>& commands, const Bytes& part) {
    return std::any_of(commands.begin(), commands.end(), [&](const Bytes& c) {
        return std::search(c.begin(), c.end(), part.begin(), part.end()) != c.end();
    });
}

class CalibrationTableTest : public ReaderFixture {
protected:
    // Opens a type-1 reader with the chip, stores the records and initialises it.
    void start(std::uint16_t chipId, const std::vector<Bytes>& records, bool light = false) {
        SimLegacyReaderConfig config = makerReader(0xC010);
        config.records.deviceType = 1;
        config.records.chipId = chipId;
        ASSERT_EQ(open(config), 0);
        for (std::size_t i = 0; i < records.size(); ++i)
            sim().firmware().setCalibrationRecord(i, records[i]);
        ASSERT_EQ(reader_->Initialize(light ? 1 : 0, 0, false, false, false), 0);
        sim().firmware().clearLog();
        logLines();
    }
};

TEST_F(CalibrationTableTest, LoadStopsAtTheFirstErasedRecord) {
    start(0x2B01, {record({9, 1, 0x0B, 0x00, 0x20, 0x20}), record({9, 18, 0x04, 0x00}),
                   record({}), record({10, 2, 0x06, 0x00})});
    EXPECT_EQ(reader().calibrationCount(), 2);
    EXPECT_EQ(reader().calibrationEntry(0).exposure, 0x0B00);
    EXPECT_EQ(reader().calibrationEntry(0).gain, 0x2020);
    EXPECT_TRUE(reader().calibrationEntry(3).erased());
    std::uint8_t index = 0;
    EXPECT_TRUE(reader().FindCalibrationRecord(9, 4, &index));  // 4 shares 18's entry
    EXPECT_EQ(index, 1);
    EXPECT_FALSE(reader().FindCalibrationRecord(10, 2, &index));
}

TEST_F(CalibrationTableTest, AnErasedFirstRecordLoadsEmptyAndRestoreWritesNothing) {
    start(0x2B01, {record({}), record({9, 3, 0x04, 0x00})});
    EXPECT_EQ(reader().calibrationCount(), 0);
    EXPECT_EQ(reader_->RestoreSettings(9, 3, 2, 0), 0);
    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, "CReaderDevice::RestoreSettings: ERROR - Calibration data was not found"));
    EXPECT_TRUE(contains(lines, "CReaderDevice::RestoreSettings: END(0)"));
    EXPECT_TRUE(commands(kWriteRegisters).empty());
}

TEST_F(CalibrationTableTest, Micron9LightThreeExposureFollowsTheGainLevel) {
    start(0x2B01, {record({9, 3, 0x08, 0x00, 0x20, 0x20, 0x00, 0x0A})});
    EXPECT_EQ(reader_->RestoreSettings(9, 3, 2, 0), 0);
    const auto writes = commands(kWriteRegisters);
    EXPECT_TRUE(holds(writes, {0x30, 0x12, 0x04, 0x50}));  // 1104
    EXPECT_TRUE(holds(writes, {0x30, 0x5E, 0x20, 0x20}));  // the gain as stored
    EXPECT_TRUE(holds(writes, {0x30, 0x58, 0x20, 0x2A}));
}

struct GainLevelCase {
    const char* name;
    int gainLevel;
    Bytes shutter;
};

class RestoreGainLevelTest : public CalibrationTableTest,
                             public ::testing::WithParamInterface<GainLevelCase> {};

TEST_P(RestoreGainLevelTest, EighteenPicksItsEntryByGainLevel) {
    start(0x1621, {record({1, 18, 0x01, 0x80, 0x08, 0x20, 0x08, 0x20, 0x08, 0x20, 0x08, 0x20,
                           0x08, 0x20}),
                   record({1, 22, 0x02, 0x40, 0x08, 0x20, 0x08, 0x20, 0x08, 0x20, 0x08, 0x20,
                           0x08, 0x20})});
    EXPECT_EQ(reader_->RestoreSettings(1, 18, GetParam().gainLevel, 0), 0);
    EXPECT_TRUE(holds(commands(kWriteRegisters), GetParam().shutter));
}

const GainLevelCase kGainLevelCases[] = {
    {"SevenLooksUpTwentyTwo", 7, {0x09, 0x02, 0x40}},
    {"ZeroUsesOneAndLooksUpEighteen", 0, {0x09, 0x01, 0x80}},
};

INSTANTIATE_TEST_SUITE_P(Levels, RestoreGainLevelTest, ::testing::ValuesIn(kGainLevelCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CalibrationTableTest, SaveWritesTheChipsLayoutAndClearEndsTheTableAtZero) {
    start(0x9657, {record({1, 1, 0x14, 0x7E, 0x84, 0x7F, 0x07, 0x01, 0x23}), record({2, 1})});
    EXPECT_EQ(reader().calibrationEntry(0).exposure, 0x3FF);
    EXPECT_EQ(reader().SaveSettings(1, 1), 0);
    EXPECT_EQ(commands(0xE2),
              (std::vector<Bytes>{{0xE2, 0, 1, 1, 0x14, 0x7E, 0x84, 0x7F, 0x07, 0x01, 0x23}}));
    EXPECT_EQ(reader().SaveSettings(3, 1), -2);

    EXPECT_EQ(reader().ClearSettings(), 0);
    const auto stamps = commands(0xED);
    ASSERT_EQ(stamps.size(), 1u);
    EXPECT_EQ(stamps[0].size(), 18u);
    EXPECT_EQ(stamps[0][1], 0x00);
    EXPECT_EQ(sim().firmware().calibrationRecord(0)[0], 0xFF);
    EXPECT_EQ(sim().firmware().calibrationRecord(1), record({2, 1}));
    EXPECT_EQ(reader().calibrationCount(), 2);  // the entries in memory stay
}

TEST_F(CalibrationTableTest, AFailingReadEndsTheLoad) {
    SimLegacyReaderConfig config = makerReader(0xC010);
    config.records.chipId = 0x1621;
    ASSERT_EQ(open(config), 0);
    sim().firmware().failStatus(0xE1, 5);
    EXPECT_EQ(reader().LoadSettings(0x1621), 5);
    EXPECT_FALSE(logged("CReaderDevice::LoadSettings: END"));
}

struct FastGuardCase {
    const char* name;
    bool frame;
    int width;
    int height;
};

const FastGuardCase kFastGuardCases[] = {
    {"NullFrame", false, 100, 100},
    {"NoWidth", true, 0, 100},
    {"NegativeHeight", true, 100, -1},
};

class FastCalibrateGuardTest : public CalibrationTableTest,
                               public ::testing::WithParamInterface<FastGuardCase> {};

TEST_P(FastCalibrateGuardTest, RefusesAFrameItCannotRead) {
    start(0x1621, {record({1, 1, 0x03, 0x00, 0x08, 0x20})});
    const Bytes frame(100 * 100, 100);
    const FastGuardCase& c = GetParam();
    EXPECT_EQ(reader_->FastCalibrate(0, c.frame ? frame.data() : nullptr, c.width, c.height,
                                     nullptr, 150),
              -2);
    EXPECT_TRUE(commands().empty());
}

INSTANTIATE_TEST_SUITE_P(Frames, FastCalibrateGuardTest, ::testing::ValuesIn(kFastGuardCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CalibrationTableTest, FastCalibrateOutsideLightsOneAndTwoChangesNothing) {
    start(0x1621, {record({1, 3, 0x03, 0x00, 0x08, 0x20})}, true);
    ASSERT_EQ(reader_->GetLight(true)->SetLight(3, 0xFF), 0);
    sim().firmware().clearLog();
    const Bytes frame(100 * 100, 250);
    EXPECT_EQ(reader_->FastCalibrate(0, frame.data(), 100, 100, nullptr, 250), 0);
    EXPECT_EQ(reader().calibrationEntry(0).exposure, 0x0300);
    EXPECT_TRUE(commands(kWriteRegisters).empty());
}

}  // namespace
}  // namespace legacytest
