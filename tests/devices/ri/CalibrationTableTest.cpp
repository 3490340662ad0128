// The calibration table on the simulated reader's storage: loading, saving, clearing, putting an
// entry on the sensor and the one-frame correction's guards.
#include <gtest/gtest.h>
#include <legacy/SimLegacyLights.h>
#include <legacy/SimLegacyVideo.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "LegacyReaderFixture.h"
#include "camreader/SimFrameOutput.h"
#include "camreader/SimMt9t001.h"

namespace legacytest {
namespace {

// First byte of the command that carries register writes. The tests filter the firmware log by it,
// and what follows in such a command is a run of register addresses and values.
constexpr std::uint8_t kWriteRegisters = 0xE4;

// A stored record: the given bytes, the rest erased.
Bytes record(std::initializer_list<std::uint8_t> head) {
    // A full record is 16 bytes and the copy below does not check its length, so a head may hold
    // at most 16. An empty head leaves 0xFF throughout, which the loader takes as the end of the
    // table.
    Bytes r(16, 0xFF);
    std::copy(head.begin(), head.end(), r.begin());
    return r;
}

// True when one single command contains the bytes of part next to each other and in that order. A
// sequence split over two commands does not match, so a test with several registers in part also
// checks that they were sent together.
bool holds(const std::vector<Bytes>& commands, const Bytes& part) {
    return std::any_of(commands.begin(), commands.end(), [&](const Bytes& c) {
        return std::search(c.begin(), c.end(), part.begin(), part.end()) != c.end();
    });
}

// Fixture for a reader together with its simulated video chip and lights controller. A test calls
// start() first; before that reader_, video_ and lights_ are not ready for use.
class CalibrationTableTest : public ReaderFixture {
protected:
    void TearDown() override {
        // The reader goes first, while the simulated chips that answer it still exist. The chips
        // were built on sim(), so they go before the base class tears down.
        reader_.reset();
        lights_.reset();
        video_.reset();
        ReaderFixture::TearDown();
    }
    // Opens a type-1 reader with the chip, stores the records and initialises it.
    void start(std::uint16_t chipId, const std::vector<Bytes>& records, bool light = false,
               bool sensor = false) {
        SimLegacyReaderConfig config = makerReader(0xC010);
        config.records.deviceType = 1;
        // The same chip id goes into the reader's own records and into the simulated video chip
        // below, so the reader drives the kind of sensor that is really attached.
        config.records.chipId = chipId;
        ASSERT_EQ(open(config), 0);
        sim::legacy::SimLegacyVideoConfig video;
        video.chipId = chipId;
        video_ = std::make_unique<sim::legacy::SimLegacyVideo>(sim(), video);
        lights_ = std::make_unique<sim::legacy::SimLegacyLights>(sim());
        // The records have to be in storage before Initialize, because that call loads the table:
        // tests read calibrationCount() straight after start(). The position in the vector becomes
        // the record's index.
        for (std::size_t i = 0; i < records.size(); ++i)
            sim().firmware().setCalibrationRecord(i, records[i]);
        // A failed ASSERT in this helper leaves start() but not the test that called it, so later
        // failures in the same test may merely follow from this one.
        ASSERT_EQ(reader_->Initialize(light ? 1 : 0, sensor ? 1 : 0, false, false, false), 0);
        // Commands and text lines of the start-up are dropped here, so what a test finds in either
        // log comes from its own calls.
        sim().firmware().clearLog();
        logLines();
    }
    std::unique_ptr<sim::legacy::SimLegacyVideo> video_;
    std::unique_ptr<sim::legacy::SimLegacyLights> lights_;
};

// Record 2 is erased and ends the table, so (10, 2) behind it is never loaded although it is in
// storage. Two entries remain, and a look-up for (10, 2) fails.
TEST_F(CalibrationTableTest, LoadStopsAtTheFirstErasedRecord) {
    start(0x2B01, {record({9, 1, 0x0B, 0x00, 0x20, 0x20}), record({9, 18, 0x04, 0x00}), record({}),
                   record({10, 2, 0x06, 0x00})});
    EXPECT_EQ(reader().calibrationCount(), 2);
    // For this chip the words are stored high byte first: bytes 2 and 3, 0x0B and 0x00, give the
    // exposure 0x0B00, and bytes 4 and 5 give the gain 0x2020.
    EXPECT_EQ(reader().calibrationEntry(0).exposure, 0x0B00);
    EXPECT_EQ(reader().calibrationEntry(0).gain, 0x2020);
    EXPECT_TRUE(reader().calibrationEntry(3).erased());
    std::uint8_t index = 0;
    EXPECT_TRUE(reader().FindCalibrationRecord(9, 4, &index));  // 4 shares 18's entry
    EXPECT_EQ(index, 1);
    EXPECT_FALSE(reader().FindCalibrationRecord(10, 2, &index));
}

// An erased record 0 hides the valid (9, 3) at index 1, so the restore for exactly that pair finds
// nothing.
TEST_F(CalibrationTableTest, AnErasedFirstRecordLoadsEmptyAndRestoreWritesNothing) {
    start(0x2B01, {record({}), record({9, 3, 0x04, 0x00})});
    EXPECT_EQ(reader().calibrationCount(), 0);
    // The restore returns 0 even when the pair is missing. The result cannot tell the two outcomes
    // apart, which is why this and later tests look for the error line in the log.
    EXPECT_EQ(reader_->RestoreSettings(9, 3, 2, 0), 0);
    const auto lines = logLines();
    EXPECT_TRUE(
        contains(lines, "CReaderDevice::RestoreSettings: ERROR - Calibration data was not found"));
    EXPECT_TRUE(contains(lines, "CReaderDevice::RestoreSettings: END(0)"));
    EXPECT_TRUE(commands(kWriteRegisters).empty());
}

TEST_F(CalibrationTableTest, Micron9LightThreeExposureFollowsTheGainLevel) {
    start(0x2B01, {record({9, 3, 0x08, 0x00, 0x20, 0x20, 0x00, 0x0A})});
    EXPECT_EQ(reader_->RestoreSettings(9, 3, 2, 0), 0);
    const auto writes = commands(kWriteRegisters);
    // The stored exposure is 0x0800, or 2048; at gain level 2 the restore writes 0x0450 to
    // register 0x3012 instead. Only the exposure follows the level here.
    EXPECT_TRUE(holds(writes, {0x30, 0x12, 0x04, 0x50}));  // 1104
    EXPECT_TRUE(holds(writes, {0x30, 0x5E, 0x20, 0x20}));  // the gain as stored
    // Blue is sent as the common gain plus the offset stored in bytes 6 and 7: 0x2020 + 0x000A =
    // 0x202A.
    EXPECT_TRUE(holds(writes, {0x30, 0x58, 0x20, 0x2A}));
}

// One gain level and the bytes the restore must send for it: shutter register 0x09 followed by its
// value, high byte first.
struct GainLevelCase {
    const char* name;
    int gainLevel;
    Bytes shutter;
};

class RestoreGainLevelTest : public CalibrationTableTest,
                             public ::testing::WithParamInterface<GainLevelCase> {};

// Light 18 is requested in both cases, but the gain level decides whose entry is used. Level 7
// takes light 22's exposure 0x0240; level 0 counts as level 1 and takes 18's own 0x0180.
TEST_P(RestoreGainLevelTest, EighteenPicksItsEntryByGainLevel) {
    // Both records carry the same gains, so the shutter value alone tells which entry was put on
    // the sensor.
    start(
        0x1621,
        {record({1, 18, 0x01, 0x80, 0x08, 0x20, 0x08, 0x20, 0x08, 0x20, 0x08, 0x20, 0x08, 0x20}),
         record({1, 22, 0x02, 0x40, 0x08, 0x20, 0x08, 0x20, 0x08, 0x20, 0x08, 0x20, 0x08, 0x20})});
    EXPECT_EQ(reader_->RestoreSettings(1, 18, GetParam().gainLevel, 0), 0);
    EXPECT_TRUE(holds(commands(kWriteRegisters), GetParam().shutter));
}

const GainLevelCase kGainLevelCases[] = {
    {"SevenLooksUpTwentyTwo", 7, {0x09, 0x02, 0x40}},
    {"ZeroUsesOneAndLooksUpEighteen", 0, {0x09, 0x01, 0x80}},
};

// The name field becomes part of the test's name, so it must be unique in the list and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Levels, RestoreGainLevelTest, ::testing::ValuesIn(kGainLevelCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Checks that a loaded entry is written back byte for byte, that an unknown pair is refused, and
// that clearing erases the first stored record alone.
TEST_F(CalibrationTableTest, SaveWritesTheChipsLayoutAndClearEndsTheTableAtZero) {
    start(0x9657, {record({1, 1, 0x14, 0x7E, 0x84, 0x7F, 0x07, 0x01, 0x23}), record({2, 1})});
    // This chip packs the exposure into bytes 5 and 6, the upper bits first and the lowest three
    // after them: 0x7F x 8 + 7 = 0x3FF.
    EXPECT_EQ(reader().calibrationEntry(0).exposure, 0x3FF);
    EXPECT_EQ(reader().SaveSettings(1, 1), 0);
    // The command is 0xE2, the record's index 0 and then the nine bytes this chip's layout uses.
    // The erased tail of the 16-byte record is not sent.
    EXPECT_EQ(commands(0xE2),
              (std::vector<Bytes>{{0xE2, 0, 1, 1, 0x14, 0x7E, 0x84, 0x7F, 0x07, 0x01, 0x23}}));
    // (3, 1) is not in the table. Saving does not create entries, so it returns -2.
    EXPECT_EQ(reader().SaveSettings(3, 1), -2);

    EXPECT_EQ(reader().ClearSettings(), 0);
    const auto stamps = commands(0xED);
    ASSERT_EQ(stamps.size(), 1u);
    EXPECT_EQ(stamps[0].size(), 18u);
    EXPECT_EQ(stamps[0][1], 0x00);
    // Erasing record 0 is enough to empty the table for the next load, since loading stops at the
    // first erased record. Record 1 stays in storage untouched, but can no longer be reached.
    EXPECT_EQ(sim().firmware().calibrationRecord(0)[0], 0xFF);
    EXPECT_EQ(sim().firmware().calibrationRecord(1), record({2, 1}));
    EXPECT_EQ(reader().calibrationCount(), 2);  // the entries in memory stay
}

// The reader is opened without start(), so no Initialize has read the table before the fault is
// set and the load under test is the first one.
TEST_F(CalibrationTableTest, AFailingReadEndsTheLoad) {
    SimLegacyReaderConfig config = makerReader(0xC010);
    config.records.chipId = 0x1621;
    ASSERT_EQ(open(config), 0);
    sim().firmware().failStatus(0xE1, 5);
    // The status of the failed read, 5, is passed on unchanged, and the line that closes a
    // complete load must be missing.
    EXPECT_EQ(reader().LoadSettings(0x1621), 5);
    EXPECT_FALSE(logged("CReaderDevice::LoadSettings: END"));
}

struct FastGuardCase {
    const char* name;
    // False makes the test pass a null pointer instead of its frame.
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
    // The table does hold an entry, so an empty table is not what the refusal could be put down
    // to.
    start(0x1621, {record({1, 1, 0x03, 0x00, 0x08, 0x20})});
    // The buffer really has 100 x 100 bytes. In the two size cases the width or height passed
    // along is therefore the one thing wrong with the call.
    const Bytes frame(100 * 100, 100);
    const FastGuardCase& c = GetParam();
    EXPECT_EQ(reader_->FastCalibrate(0, c.frame ? frame.data() : nullptr, c.width, c.height,
                                     nullptr, 150),
              -2);
    // No command of any kind may go out, not just no register write: the arguments are checked
    // before the device is touched.
    EXPECT_TRUE(commands().empty());
}

INSTANTIATE_TEST_SUITE_P(Frames, FastCalibrateGuardTest, ::testing::ValuesIn(kFastGuardCases),
                         [](const auto& info) { return std::string(info.param.name); });

// With light 3 on, the correction returns 0 and leaves both the entry and the sensor alone. A
// caller cannot tell from the result that nothing was corrected.
TEST_F(CalibrationTableTest, FastCalibrateOutsideLightsOneAndTwoChangesNothing) {
    start(0x1621, {record({1, 3, 0x03, 0x00, 0x08, 0x20})}, true);
    // The light that is switched on selects the pair, so it is set through the reader's own light
    // object. The log is cleared afterwards because switching the light is not what is being
    // tested.
    ASSERT_EQ(reader_->GetLight(true)->SetLight(3, 0xFF), 0);
    sim().firmware().clearLog();
    const Bytes frame(100 * 100, 250);
    EXPECT_EQ(reader_->FastCalibrate(0, frame.data(), 100, 100, nullptr, 250), 0);
    EXPECT_EQ(reader().calibrationEntry(0).exposure, 0x0300);
    EXPECT_TRUE(commands(kWriteRegisters).empty());
}

}  // namespace
}  // namespace legacytest

namespace legacytest {
namespace {

// Global because the progress callback is a plain function that receives nothing but the
// percentage, so it has no way to reach the fixture. The values are kept as int so that a failed
// comparison prints numbers, not characters.
std::vector<int> g_progress;
void recordProgress(std::uint8_t percent) {
    g_progress.push_back(percent);
}

// Base for the tests that run a whole calibration: it builds requests and collects the progress
// reports.
class CalibrateRunTest : public CalibrationTableTest {
protected:
    void SetUp() override {
        CalibrationTableTest::SetUp();
        // The list outlives a test, so reports from an earlier test in the same process would
        // otherwise be counted in the next one.
        g_progress.clear();
    }
    // Builds a request with the progress callback set. The copies go into fixed arrays without a
    // length check, so the lists must fit; a test that needs too large a count changes the count
    // afterwards.
    static CalibrateParams request(std::vector<std::uint32_t> videoModes,
                                   std::vector<std::uint32_t> lightModes) {
        CalibrateParams p{};
        std::copy(videoModes.begin(), videoModes.end(), p.videoModes);
        p.videoModeCount = static_cast<std::uint32_t>(videoModes.size());
        std::copy(lightModes.begin(), lightModes.end(), p.lightModes);
        p.lightModeCount = static_cast<std::uint32_t>(lightModes.size());
        p.progress = recordProgress;
        return p;
    }
};

TEST_F(CalibrateRunTest, ReportsProgressPerPairAndSavesEveryPair) {
    start(0x2B01, {}, true);
    const CalibrateParams p = request({9, 10}, {2, 3, 5});
    EXPECT_EQ(reader_->Calibrate(&p), 0);
    // Two video modes times three lights make six pairs. After pair k the report is k x 100 / 6
    // with the fraction dropped: 16, 33, 50, 66, 83, 100.
    EXPECT_EQ(g_progress, (std::vector<int>{16, 33, 50, 66, 83, 100}));
    EXPECT_EQ(reader().calibrationCount(), 6);
    // Six pairs fill the records 0 to 5, so record 6 must be erased to mark the end of the table.
    EXPECT_EQ(sim().firmware().calibrationRecord(6)[0], 0xFF);
}

TEST_F(CalibrateRunTest, SeventeenIsSkippedAndThirtyOnlySetsThePixelMode) {
    start(0x2B01, {}, true);
    const CalibrateParams p = request({9}, {17, 3, 30});
    EXPECT_EQ(reader_->Calibrate(&p), 0);
    // All three lights count towards the percentage, but 17 and 30 report nothing themselves.
    // Light 3 is the second of three, hence a single 66.
    EXPECT_EQ(g_progress, (std::vector<int>{66}));
    EXPECT_EQ(reader().calibrationCount(), 1);
    EXPECT_EQ(reader().calibrationEntry(0).lightMode, 3);
}

TEST_F(CalibrateRunTest, Micron9WhiteLightInModeTenStartsBrighter) {
    start(0x2B01, {}, true);
    const CalibrateParams p = request({10}, {2});
    EXPECT_EQ(reader_->Calibrate(&p), 0);
    const auto writes = commands(kWriteRegisters);
    // The first frame's list: exposure 0xE00, blue at the gain 0x6020 plus offset 0.
    const Bytes first = {0x01, 0x04, 0x00, 0x01, 0x30, 0x12, 0x0E, 0x00, 0x30, 0x58, 0x60, 0x20};
    // Here an entry in the list is a two-byte address and a two-byte value: 0x0104 gets 1, 0x3012
    // gets 0x0E00 and 0x3058 gets 0x6020. They have to stand next to each other in one command.
    EXPECT_TRUE(holds(writes, first));
    EXPECT_EQ(reader().calibrationEntry(0).gain, 0x6020);
}

// videoModes and lightModes are the counts put into the request, not modes. With null set, the
// request itself is replaced by a null pointer.
struct RefusalCase {
    const char* name;
    bool null;
    std::uint32_t videoModes;
    std::uint32_t lightModes;
};

const RefusalCase kRefusalCases[] = {
    {"NullRequest", true, 1, 1},
    {"FiveVideoModes", false, 5, 1},
    {"ThirtyThreeLightModes", false, 1, 33},
};

class CalibrateRefusalTest : public CalibrateRunTest,
                             public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(CalibrateRefusalTest, TouchesNothingOnTheDevice) {
    const RefusalCase& c = GetParam();
    start(0x2B01, {record({9, 1, 0x0B, 0x00})}, true);
    CalibrateParams p = request({9}, {2});
    // Just the counts are raised; the arrays still hold one mode each. The request must therefore
    // be refused on its counts, before modes beyond the filled ones are used.
    p.videoModeCount = c.videoModes;
    p.lightModeCount = c.lightModes;
    EXPECT_EQ(reader_->Calibrate(c.null ? nullptr : &p), -2);
    EXPECT_TRUE(commands().empty());
    // A refused request must not report progress either, or a caller would take it for a run that
    // had begun.
    EXPECT_TRUE(g_progress.empty());
}

INSTANTIATE_TEST_SUITE_P(Requests, CalibrateRefusalTest, ::testing::ValuesIn(kRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A run over one pair must leave the other stored pairs as they were, both in number and in value.
TEST_F(CalibrateRunTest, PairsNotRecalibratedSurviveTheNextInitialize) {
    start(0x2B01,
          {record({9, 1, 0x0B, 0x00, 0x20, 0x20, 0, 10, 0, 0, 0xFF, 0xF6, 0xFF, 0xF6}),
           record({10, 3, 0x05, 0x00, 0x30, 0x20, 0, 10, 0, 0, 0xFF, 0xF6, 0xFF, 0xF6})},
          true);
    const CalibrateParams p = request({10}, {3});
    ASSERT_EQ(reader_->Calibrate(&p), 0);
    // Initialize reads the table from storage again, so the checks below see what was really saved
    // and not what the run left in memory.
    ASSERT_EQ(reader_->Initialize(1, 0, false, false, false), 0);
    EXPECT_EQ(reader().calibrationCount(), 2);
    std::uint8_t index = 0;
    EXPECT_TRUE(reader().FindCalibrationRecord(9, 1, &index));
    EXPECT_EQ(reader().calibrationEntry(index).exposure, 0x0B00);
    EXPECT_TRUE(reader().FindCalibrationRecord(10, 3, &index));
}

TEST_F(CalibrateRunTest, AFullTableLendsNoEntryToANewPair) {
    std::vector<Bytes> records;
    // Lights 100 to 158 cannot match the pair the run asks for. The cast is needed because 100 + i
    // is an int, which would be a narrowing conversion inside the braces.
    for (std::uint8_t i = 0; i < 59; ++i)
        records.push_back(record({9, static_cast<std::uint8_t>(100 + i), 0x0B, 0x00, 0x20, 0x20}));
    start(0x2B01, records, true);
    // These 59 entries fill the table, so the new pair (9, 2) gets no place. The run must return
    // -2 and not borrow the entry of another pair.
    ASSERT_EQ(reader().calibrationCount(), 59);
    const CalibrateParams p = request({9}, {2});
    EXPECT_EQ(reader_->Calibrate(&p), -2);
    EXPECT_EQ(reader().calibrationEntry(0).lightMode, 100);
    EXPECT_EQ(reader().calibrationEntry(0).exposure, 0x0B00);
    EXPECT_FALSE(holds(commands(kWriteRegisters), {0x30, 0x12, 0x0E, 0x00}));
    // The stored copy is compared as well as the one in memory: a wrongly borrowed entry could be
    // damaged in either place.
    EXPECT_EQ(sim().firmware().calibrationRecord(0), records[0]);
}

// A video mode the chip refuses fails its own pairs; the modes after it are still calibrated.
TEST_F(CalibrateRunTest, ARefusedVideoModeDoesNotEndTheRun) {
    start(0x2B01, {}, true);
    const CalibrateParams p = request({1, 9}, {2});
    // Mode 1 fails and makes the whole run return -2, although (9, 2) succeeded. A failure code
    // therefore does not mean that nothing was calibrated.
    EXPECT_EQ(reader_->Calibrate(&p), -2);
    std::uint8_t index = 0;
    ASSERT_TRUE(reader().FindCalibrationRecord(9, 2, &index));
    const ri::CalibrationEntry calibrated = reader().calibrationEntry(index);
    EXPECT_NE(calibrated.exposure, 0xFFFF);
    // The failed pair must not leave a half-filled entry that a later restore could find.
    EXPECT_FALSE(reader().FindCalibrationRecord(1, 2, &index));

    ASSERT_EQ(reader_->Initialize(1, 0, false, false, false), 0);
    EXPECT_EQ(reader().calibrationCount(), 1);
    ASSERT_TRUE(reader().FindCalibrationRecord(9, 2, &index));
    // After loading from storage, the values must equal those held in memory at the end of the
    // run, so the good pair was saved despite the failure before it.
    EXPECT_EQ(reader().calibrationEntry(index).exposure, calibrated.exposure);
    EXPECT_EQ(reader().calibrationEntry(index).gain, calibrated.gain);
}

// Three stored pairs; the run recalibrates one of them and adds two, in five record writes:
// (9, 5) in place, then for each new pair the end behind it and the pair itself.
struct WriteFailureCase {
    const char* name;
    int failingWrite;      // of the run's record writes, from 0
    int storedAfterwards;  // pairs a fresh start finds
};

// With three pairs stored, the writes go to the indexes 2, 4, 3, 5 and 4. If write 2 fails, record
// 3 is still erased and three pairs remain. If write 4 fails, (9, 2) is already at index 3 and
// record 4 still holds the end set by write 1, so four remain.
const WriteFailureCase kWriteFailureCases[] = {
    {"RecalibratedPair", 0, 3},       {"EndBehindFirstNewPair", 1, 3}, {"FirstNewPair", 2, 3},
    {"EndBehindSecondNewPair", 3, 4}, {"SecondNewPair", 4, 4},
};

class CalibrateWriteFailureTest : public CalibrateRunTest,
                                  public ::testing::WithParamInterface<WriteFailureCase> {};

// Whichever record write fails, the table in storage must still be readable to its end, with no
// gap and no half-written pair.
TEST_P(CalibrateWriteFailureTest, AFreshStartFindsAWholeTable) {
    const WriteFailureCase& c = GetParam();
    const std::vector<Bytes> stored = {
        record({9, 1, 0x0B, 0x00, 0x20, 0x20, 0, 10, 0, 0, 0xFF, 0xF6, 0xFF, 0xF6}),
        record({10, 3, 0x05, 0x00, 0x30, 0x20, 0, 10, 0, 0, 0xFF, 0xF6, 0xFF, 0xF6}),
        record({9, 5, 0x07, 0x00, 0x20, 0x20, 0, 10, 0, 0, 0xFF, 0xF6, 0xFF, 0xF6}),
    };
    start(0x2B01, stored, true);
    // Lets failingWrite record writes through and refuses the next with status 5, which Calibrate
    // must hand back. The run ends there; no further pair is added.
    sim().firmware().refuse(0xE2, 5, c.failingWrite);
    const CalibrateParams p = request({9}, {5, 2, 3});
    EXPECT_EQ(reader_->Calibrate(&p), 5);
    // The faults are removed before the reload, so that the second Initialize judges the stored
    // table and not the simulated error.
    sim().firmware().clearFaults();

    ASSERT_EQ(reader_->Initialize(1, 0, false, false, false), 0);
    EXPECT_EQ(reader().calibrationCount(), c.storedAfterwards);
    // Listed in table order: the three stored pairs, then the two new ones in the order requested.
    // Pair i must therefore be found at index i, and exactly when i is below the expected count.
    const std::pair<int, int> pairs[] = {{9, 1}, {10, 3}, {9, 5}, {9, 2}, {9, 3}};
    for (int i = 0; i < 5; ++i) {
        std::uint8_t index = 0;
        const bool found = reader().FindCalibrationRecord(pairs[i].first, pairs[i].second, &index);
        EXPECT_EQ(found, i < c.storedAfterwards) << i;
        if (!found)
            continue;
        const ri::CalibrationEntry e = reader().calibrationEntry(index);
        EXPECT_EQ(index, i) << i;
        // 0xFFFF is what an erased word reads as, so neither value may look like that in a pair
        // that was found.
        EXPECT_NE(e.exposure, 0xFFFF) << i;
        EXPECT_NE(e.gain, 0xFFFF) << i;
    }
    // Pairs the run did not reach keep their stored values.
    std::uint8_t index = 0;
    ASSERT_TRUE(reader().FindCalibrationRecord(9, 1, &index));
    EXPECT_EQ(reader().calibrationEntry(index).exposure, 0x0B00);
}

INSTANTIATE_TEST_SUITE_P(Writes, CalibrateWriteFailureTest, ::testing::ValuesIn(kWriteFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CalibrateRunTest, AWholeRunAppendsItsNewPairsBehindTheStoredOnes) {
    start(0x2B01, {record({9, 1, 0x0B, 0x00, 0x20, 0x20, 0, 10, 0, 0, 0xFF, 0xF6, 0xFF, 0xF6})},
          true);
    const CalibrateParams p = request({9}, {2, 3});
    ASSERT_EQ(reader_->Calibrate(&p), 0);
    // The end is moved on before each new pair is written over the old end.
    const auto writes = commands(0xE2);
    ASSERT_EQ(writes.size(), 4u);
    // The second byte of each command is the record's index. One pair is stored, so the old end is
    // at 1: the end goes to 2, the first pair to 1, the end to 3 and the second pair to 2.
    // Stopping between any two writes still leaves a terminated table.
    EXPECT_EQ(std::vector<int>({writes[0][1], writes[1][1], writes[2][1], writes[3][1]}),
              std::vector<int>({2, 1, 3, 2}));
    EXPECT_EQ(writes[0][2], 0xFF);
    EXPECT_EQ(writes[2][2], 0xFF);
    ASSERT_EQ(reader_->Initialize(1, 0, false, false, false), 0);
    EXPECT_EQ(reader().calibrationCount(), 3);
}

// The simulated scene has nothing at 229 and above: too dark whatever the settings.
TEST_F(CalibrateRunTest, OVTooDarkRunsOutOfExtraLinesAndKeepsTheWhiteColours) {
    // The stored white pair (6, 1) has gain 0x14, blue 0x70, red 0x90 and the exposure 0x3E x 8 +
    // 2 = 0x1F2. The run calibrates light 5, which has no entry yet.
    start(0x9657, {record({6, 1, 0x14, 0x70, 0x90, 0x3E, 0x02, 0x00, 0x00})}, true);
    const CalibrateParams p = request({6}, {5});
    // Running out of room to brighten counts as success here: the pair is saved with the settings
    // at their ends.
    EXPECT_EQ(reader_->Calibrate(&p), 0);
    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, "CReaderDevice::CalibrateOV: NOTHING WAS CHANGED"));
    std::uint8_t index = 0;
    ASSERT_TRUE(reader().FindCalibrationRecord(6, 5, &index));
    const ri::CalibrationEntry e = reader().calibrationEntry(index);
    EXPECT_EQ(e.exposure, 0x1F2);
    EXPECT_EQ(e.gain, 31);
    // 60 lines a frame (delta 3) while the next step stays below 0x2000: 136 x 60.
    EXPECT_EQ(e.extraLines, 0x1FE0);
    // Blue and red equal those of the stored white pair: this light sets the brightness and takes
    // its colours from there.
    EXPECT_EQ(e.blue, 0x70);
    EXPECT_EQ(e.red, 0x90);
}

// No setting reaches the target in the default scene, so the allowed deviation is widened step by
// step. 0.045 is the last value tried, 0.055 must not appear, and the run ends with -18 and no
// entry.
TEST_F(CalibrateRunTest, MicronUnreachableTargetGivesUpAfterThreeRelaxationsAndStoresNothing) {
    start(0x1621, {}, true);
    const CalibrateParams p = request({1}, {3});
    EXPECT_EQ(reader_->Calibrate(&p), -18);
    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, "CReaderDevice::CalibrateMicron: Change accuracy = 0.045000"));
    EXPECT_FALSE(contains(lines, "CReaderDevice::CalibrateMicron: Change accuracy = 0.055000"));
    EXPECT_EQ(reader().calibrationCount(), 0);
    EXPECT_EQ(sim().firmware().calibrationRecord(0)[0], 0xFF);
}

TEST_F(CalibrateRunTest, MicronEighteenStepWithoutItsEntryStartsFromTheLightsTable) {
    start(0x1621, {}, true);
    // CalibrateMicron is called directly, without Calibrate around it, so the test has to set the
    // video mode itself.
    ASSERT_EQ(reader_->GetVideoChip()->SetVideoMode(3), 0);
    sim().firmware().clearLog();
    // The result is ignored on purpose: the test is about the start values the step sends.
    reader().CalibrateMicron(0, 20, 3, 784);
    // E = 784 + 2 x 120, G = 5 x 2 + 100.
    EXPECT_TRUE(holds(commands(kWriteRegisters), {0x09, 0x04, 0x00, 0x35, 0x08, 0x6E}));
}

// When light 18's entry exists, light 20 is worked out from it and saved, so no register is
// written and no frame is needed.
TEST_F(CalibrateRunTest, MicronEighteenStepFromItsEntrySavesWithoutAFrame) {
    start(0x1621,
          {record({3, 18, 0x04, 0x00, 0x08, 0x28, 0x0A, 0x28, 0x0B, 0x28, 0x09, 0x28, 0x09, 0x28})},
          true);
    ASSERT_EQ(reader_->GetVideoChip()->SetVideoMode(3), 0);
    sim().firmware().clearLog();
    // Entry 0 holds light 18, so the derived pair goes to index 1.
    EXPECT_EQ(reader().CalibrateMicron(1, 20, 3, 784), 0);
    EXPECT_TRUE(commands(kWriteRegisters).empty());
    const ri::CalibrationEntry e = reader().calibrationEntry(1);
    // E = 0x400 + 2 x trunc((0 - 0x400) / 4); gain 5.0 x 1.25 = 6.25, register 50.
    EXPECT_EQ(e.exposure, 512);
    // The low byte carries the gain in eighths: 0x28 = 40 is 5.0, and 6.25 x 8 = 50 = 0x32. The
    // high byte differs from channel to channel and is kept, so 0x0A28 for blue becomes 0x0A32.
    EXPECT_EQ(e.gain, 0x0832);
    EXPECT_EQ(e.blue, 0x0A32);
    EXPECT_EQ(e.red, 0x0B32);
    EXPECT_EQ(e.greenBlue, 0x0932);
}

// A scene for the 0x2B01 sensor that answers its registers: a grey card of reflectance 0.5 over
// nine tenths of the frame and a ramp from 0.5 to 1 over the last tenth, exposed in proportion to
// 0x3012 (0x1000 puts the brightest pixel at the clip), each Bayer site scaled by its gain
// register's low byte over 32 and by a colour cast; the sensor clips at 229.
class Micron9Scene final : public sim::camreader::SimFrameRenderer {
public:
    // Keeps a reference to the sensor and copies the cast. The cast is in the order of the sites,
    // so its second value weakens or strengthens red.
    Micron9Scene(sim::legacy::SimLegacyWideSensor& sensor, std::array<double, 4> cast)
        : sensor_(sensor), cast_(cast) {}
    // The registers are read anew for each frame, so a frame shows the effect of the settings
    // written last. That closes the loop the calibration needs in order to converge.
    void render(const sim::camreader::SimFrameRequest& request, std::uint8_t* out) override {
        // Sites in row order: green in red rows, red, blue, green in blue rows.
        const std::uint16_t gainRegisters[4] = {0x3056, 0x305A, 0x3058, 0x305C};
        double scale[4];
        for (int i = 0; i < 4; ++i)
            scale[i] =
                (sensor_.reg(gainRegisters[i]) & 0xFF) / 32.0 * cast_[static_cast<std::size_t>(i)];
        const double exposure = sensor_.reg(0x3012) / 4096.0;
        const double pixels = static_cast<double>(request.width) * request.height;
        for (int y = 0; y < request.height; ++y) {
            for (int x = 0; x < request.width; ++x) {
                // Position of the pixel in reading order as a fraction of the frame, from 0 to
                // just under 1. The ramp therefore lies in the bottom rows.
                const double at = (static_cast<double>(y) * request.width + x) / pixels;
                const double reflectance = at < 0.9 ? 0.5 : 0.5 + 5 * (at - 0.9);
                // With gain 0x20, no cast and exposure 0x0E00, the flat part gives 229 x 0.5 x
                // 0.875 = 100.2, stored as 100. The end of the ramp is twice as bright.
                const double level = 229.0 * reflectance * exposure * scale[(y & 1) * 2 + (x & 1)];
                out[static_cast<std::size_t>(y) * request.width + x] =
                    static_cast<std::uint8_t>(std::min(229.0, std::trunc(level)));
            }
        }
    }

private:
    sim::legacy::SimLegacyWideSensor& sensor_;
    std::array<double, 4> cast_;
};

TEST_F(CalibrateRunTest, Micron9ExposesUntilThreePercentClip) {
    start(0x2B01, {}, true);
    video_->frames().setRenderer(
        std::make_shared<Micron9Scene>(*video_->wide(), std::array<double, 4>{1, 1, 1, 1}));
    const CalibrateParams p = request({10}, {2});
    EXPECT_EQ(reader_->Calibrate(&p), 0);
    EXPECT_TRUE(logged("CReaderDevice::CalibrateMicron9: CALIBRATION OK"));
    // Clipping starts at 4096 rows; 0.5 % of the frame clips near 4210.
    EXPECT_GT(reader().calibrationEntry(0).exposure, 4150);
    // The upper bound catches a run that goes on brightening once enough of the ramp has clipped.
    EXPECT_LT(reader().calibrationEntry(0).exposure, 4300);
}

TEST_F(CalibrateRunTest, Micron9BalancesAWeakRed) {
    start(0x2B01, {}, true);
    video_->frames().setRenderer(
        std::make_shared<Micron9Scene>(*video_->wide(), std::array<double, 4>{1.0, 0.8, 1.0, 1.0}));
    const CalibrateParams p = request({10}, {1});
    EXPECT_EQ(reader_->Calibrate(&p), 0);
    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, "CReaderDevice::CalibrateMicron9: CHECK AGAIN"));
    const ri::CalibrationEntry e = reader().calibrationEntry(0);
    // The entry stores a channel's offset as an unsigned word holding a signed value: 0xFFF6 means
    // -10. Without the cast, a lowered channel would look like a very large offset.
    const auto offset = [](std::uint16_t v) { return static_cast<std::int16_t>(v); };
    // Red raised against the cast, blue brought down from its start of 10.
    EXPECT_GT(offset(e.red), 4);
    EXPECT_LT(offset(e.blue), 4);
}

// A light and the gain that the first command of its calibration must carry.
struct OVStartCase {
    const char* name;
    int lightMode;
    std::uint8_t gain;
};

const OVStartCase kOVStartCases[] = {
    {"LightThreeAtTheGainLimit", 3, 31},
    {"OtherLightsAtTen", 5, 10},
};

class OVStartTest : public CalibrateRunTest, public ::testing::WithParamInterface<OVStartCase> {};

TEST_P(OVStartTest, FirstSettingsWritten) {
    start(0x9657, {}, true);
    ASSERT_EQ(reader_->GetVideoChip()->SetVideoMode(6), 0);
    sim().firmware().clearLog();
    // Called directly, so the limits are passed by hand: exposure 0x1F2, gain 31 and 0x2000 extra
    // lines. The result does not matter, because just the first command is compared.
    reader().CalibrateOV(0, GetParam().lightMode, 0x1F2, 31, 0x2000);
    const auto writes = commands(kWriteRegisters);
    ASSERT_FALSE(writes.empty());
    // Pairs of register and value: 0x10 and 0x04 hold the exposure 0x1F2 as 0x3E and 2, 0x00 the
    // gain, 0x2E and 0x2D no extra lines, and 0x01 and 0x02 blue and red at their start of 0x80.
    const Bytes first = {0xE4, 0x10, 0x3E, 0x04, 0x02, 0x00, GetParam().gain, 0x2E, 0x00,
                         0x2D, 0x00, 0x01, 0x80, 0x02, 0x80};
    EXPECT_EQ(writes.front(), first);
}

INSTANTIATE_TEST_SUITE_P(Lights, OVStartTest, ::testing::ValuesIn(kOVStartCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A grey card for the MT9T001 model: each site follows the model's exposure and channel gain,
// the first frame showing level 100 on every site before the colour cast; clipped at 255.
class Mt9t001Card final : public sim::camreader::SimFrameRenderer {
public:
    // A harsh card jumps from 100 to 255 at one and a half times the first frame's light.
    Mt9t001Card(sim::camreader::SimMt9t001& model, std::array<double, 4> cast, bool harsh = false)
        : model_(model), cast_(cast), harsh_(harsh) {}
    // How much the light that is on lights the card, against the first frame's.
    void lightShare(double share) { share_ = share; }
    void render(const sim::camreader::SimFrameRequest& request, std::uint8_t* out) override {
        // Sites in row order: green in red rows, red, blue, green in blue rows.
        const std::uint16_t gainRegisters[4] = {0x2B, 0x2D, 0x2C, 0x2E};
        double light[4];
        // Light collected by a site: the exposure time times the gain of its own channel, both as
        // the model has them at this moment.
        for (int i = 0; i < 4; ++i)
            light[i] = model_.exposureSeconds() * model_.channelGain(gainRegisters[i]);
        // The first frame's green light becomes the scale for later ones: twice that light gives
        // 200. Zero means that no frame has been rendered yet, so a card must not be shared
        // between runs that expect a fresh start.
        if (reference_ == 0.0)
            reference_ = light[0];
        for (int y = 0; y < request.height; ++y) {
            for (int x = 0; x < request.width; ++x) {
                const int site = (y & 1) * 2 + (x & 1);
                double level = 100.0 * light[site] / reference_ *
                               cast_[static_cast<std::size_t>(site)] * share_.load();
                // The harsh card ignores cast and share and knows two levels. No setting gives a
                // value between 100 and 255, so a target in between can only be jumped over.
                if (harsh_)
                    level = light[site] / reference_ > 1.5 ? 255 : 100;
                out[static_cast<std::size_t>(y) * request.width + x] =
                    static_cast<std::uint8_t>(std::min(255.0, std::trunc(level)));
            }
        }
    }

private:
    sim::camreader::SimMt9t001& model_;
    std::array<double, 4> cast_;
    bool harsh_;
    double reference_ = 0.0;
    std::atomic<double> share_{1.0};
};

TEST_F(CalibrateRunTest, MicronBrightensTheCardToItsTarget) {
    start(0x1621, {}, true);
    video_->frames().setRenderer(
        std::make_shared<Mt9t001Card>(*video_->mt9t001(), std::array<double, 4>{1, 1, 1, 1}));
    const CalibrateParams p = request({1}, {3});
    EXPECT_EQ(reader_->Calibrate(&p), 0);
    EXPECT_TRUE(logged("CReaderDevice::CalibrateMicron: OK"));
    EXPECT_EQ(reader().calibrationEntry(0).gain >> 8, 0x08);
    EXPECT_GT(reader().calibrationEntry(0).exposure, 776);  // brighter than it started
}

TEST_F(CalibrateRunTest, MicronBalancesAWeakRedAndChecksBrightnessAgain) {
    start(0x1621, {}, true);
    video_->frames().setRenderer(std::make_shared<Mt9t001Card>(
        *video_->mt9t001(), std::array<double, 4>{1.0, 0.8, 1.0, 1.0}));
    // Light 1 is one of those whose colours are balanced, and changing the red gain also changes
    // the brightness, so brightness has to be measured again afterwards.
    const CalibrateParams p = request({1}, {1});
    EXPECT_EQ(reader_->Calibrate(&p), 0);
    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, "CReaderDevice::CalibrateMicron: CHECK AGAIN"));
    const ri::CalibrationEntry e = reader().calibrationEntry(0);
    // The high byte of a channel's gain word is what the balance moves: red must end above blue
    // and above 8.
    EXPECT_GT(e.red >> 8, e.blue >> 8);
    EXPECT_GT(e.red >> 8, 8);
}

// When brightness swings between two levels around the target, the run stops and keeps its
// settings as a success. It must not widen the accuracy, as it does for a target that is out of
// reach.
TEST_F(CalibrateRunTest, MicronStopsOnASwingingScene) {
    start(0x1621, {}, true);
    video_->frames().setRenderer(
        std::make_shared<Mt9t001Card>(*video_->mt9t001(), std::array<double, 4>{1, 1, 1, 1}, true));
    const CalibrateParams p = request({1}, {3});
    EXPECT_EQ(reader_->Calibrate(&p), 0);
    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, "CReaderDevice::CalibrateMicron: STOP (SWING)"));
    EXPECT_FALSE(contains(lines, "CReaderDevice::CalibrateMicron: Change accuracy"));
    EXPECT_EQ(reader().calibrationCount(), 1);
}

// The mean level of a frame of the running mode, or -1 when none came.
int frameLevel(IReaderDevice& reader) {
    IVideoChip* chip = reader.GetVideoChip();
    int bytes = 0, width = 0, height = 0;
    if (chip == nullptr ||
        ri::VideoMode2PictureSize(chip->GetVideoMode(), &bytes, &width, &height) != 0)
        return -1;
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(bytes));
    if (chip->GetRawFrame(frame.data(), static_cast<unsigned>(bytes)) != 0)
        return -1;
    // The centre half of the frame, as a user looks at a card.
    double sum = 0;
    int n = 0;
    // Rows and columns from one quarter to three quarters, which is a quarter of the pixels: for a
    // height of 100, the rows 25 to 74.
    for (int row = height / 4; row < height * 3 / 4; ++row) {
        for (int column = width / 4; column < width * 3 / 4; ++column) {
            sum += frame[static_cast<std::size_t>(row) * width + column];
            ++n;
        }
    }
    // The mean is cut to a whole number. A frame too small to have a centre counts as no frame.
    return n > 0 ? static_cast<int>(sum / n) : -1;
}

// Lights 11, 12 and 13 keep an entry of their own (13 as 4's): a run that calibrates them keeps
// the pair there, and the restore puts it back on the sensor, after another pair changed it.
// The light aims the card's mean at 150.
class CalibratedLightRestoreTest : public CalibrateRunTest,
                                   public ::testing::WithParamInterface<int> {};

TEST_P(CalibratedLightRestoreTest, RestoreGivesTheLevelTheLightWasCalibratedFor) {
    const int light = GetParam();
    start(0x1621, {}, true);
    video_->frames().setRenderer(
        std::make_shared<Mt9t001Card>(*video_->mt9t001(), std::array<double, 4>{1, 1, 1, 1}));
    // Light 20 is calibrated after the light under test and so is the last to set the sensor.
    const CalibrateParams p = request({1}, {static_cast<std::uint32_t>(light), 20});
    ASSERT_EQ(reader_->Calibrate(&p), 0);
    ASSERT_EQ(reader_->RestoreSettings(1, 20, 1, 0), 0);
    const int other = frameLevel(*reader_);
    // Light 20 must be clearly off 150. Otherwise a restore that changed nothing would still pass
    // the check for 150 with its tolerance of 8.
    ASSERT_GT(std::abs(other - 150), 16) << "light 20's pair shows another level";
    // Empties the text log, so that an error line found below belongs to the next restore.
    logLines();
    ASSERT_EQ(reader_->RestoreSettings(1, light, 1, 0), 0);
    EXPECT_FALSE(logged("CReaderDevice::RestoreSettings: ERROR - Calibration data was not found"));
    EXPECT_NEAR(frameLevel(*reader_), 150, 8)
        << "the level light " << light << " was calibrated for";
    // The second half repeats the check with the table read back from storage, which shows that
    // the entry was saved and not just kept in memory.
    ASSERT_EQ(reader_->Initialize(1, 0, false, false, false), 0);
    ASSERT_EQ(reader_->GetVideoChip()->SetVideoMode(1), 0);
    // Puts light 20's settings on the sensor again, so the final level has to come from the
    // restore that follows.
    ASSERT_EQ(reader_->RestoreSettings(1, 20, 1, 0), 0);
    ASSERT_EQ(reader_->RestoreSettings(1, light, 1, 0), 0);
    EXPECT_NEAR(frameLevel(*reader_), 150, 8) << "from the stored table";
}

INSTANTIATE_TEST_SUITE_P(Lights, CalibratedLightRestoreTest, ::testing::Values(11, 12, 13),
                         [](const auto& info) { return "Light" + std::to_string(info.param); });

// Lights 11 and 12 light half the LEDs of 18, 4 and 13 all of them: each
// calibrated light keeps an entry of its own, so a run of one of them and then of 18 restores
// both to the level each was calibrated for, and 18's calibration borrows nothing of the other.
struct OwnEntryCase {
    int light;
    // Lights the card with this fraction, so the same sensor settings give half the level at 0.5
    // and a calibrated pair ends with more exposure or gain.
    double share;  // of 18's light
};

class OlderLightOwnEntryTest : public CalibrateRunTest,
                               public ::testing::WithParamInterface<OwnEntryCase> {};

TEST_P(OlderLightOwnEntryTest, EachLightRestoresItsOwnCalibration) {
    const OwnEntryCase& c = GetParam();
    start(0x1621, {}, true);
    auto card =
        std::make_shared<Mt9t001Card>(*video_->mt9t001(), std::array<double, 4>{1, 1, 1, 1});
    video_->frames().setRenderer(card);
    // The share is set before the run, as if this light were the one switched on. ASSERT leaves
    // just the lambda, so the calls below are wrapped to end the test as well.
    const auto calibrate = [&](int light, double share) {
        card->lightShare(share);
        const CalibrateParams p = request({1}, {static_cast<std::uint32_t>(light)});
        ASSERT_EQ(reader_->Calibrate(&p), 0);
    };
    // Restores the light's pair under its own share of light and returns the level of a frame. It
    // returns a value, so it has to use EXPECT: ASSERT works in void functions only.
    const auto restored = [&](int light, double share) {
        card->lightShare(share);
        logLines();
        EXPECT_EQ(reader_->RestoreSettings(1, light, 1, 0), 0);
        EXPECT_FALSE(
            logged("CReaderDevice::RestoreSettings: ERROR - Calibration data was not found"));
        return frameLevel(*reader_);
    };
    ASSERT_NO_FATAL_FAILURE(calibrate(c.light, c.share));
    ASSERT_NO_FATAL_FAILURE(calibrate(18, 1.0));
    // The light under test is checked before and after 18. If the two shared an entry, the later
    // calibration of 18 would have replaced the first and a light with half the share would miss
    // 150.
    EXPECT_NEAR(restored(c.light, c.share), 150, 8) << "light " << c.light;
    EXPECT_NEAR(restored(18, 1.0), 150, 8) << "light 18 after light " << c.light;
    EXPECT_NEAR(restored(c.light, c.share), 150, 8) << "light " << c.light << " after 18";
}

INSTANTIATE_TEST_SUITE_P(Lights, OlderLightOwnEntryTest,
                         ::testing::Values(OwnEntryCase{4, 1.0}, OwnEntryCase{11, 0.5},
                                           OwnEntryCase{12, 0.5}, OwnEntryCase{13, 1.0}),
                         [](const auto& info) {
                             return "Light" + std::to_string(info.param.light);
                         });

// Lights 19-21 are derived without a frame from 18's and 22's pairs: each lies between their
// frames, on a bright card and on one dim enough that the gains reach the sensor's limit.
class OlderLevelLightTest : public CalibrateRunTest, public ::testing::WithParamInterface<double> {
};

TEST_P(OlderLevelLightTest, LightsNineteenToTwentyOneLieBetweenEighteenAndTwentyTwo) {
    start(0x1621, {}, true);
    auto card =
        std::make_shared<Mt9t001Card>(*video_->mt9t001(), std::array<double, 4>{1, 1, 1, 1});
    card->lightShare(GetParam());
    video_->frames().setRenderer(card);
    // The order matters: 18 and 22 come first because the pairs of 21, 20 and 19 are worked out
    // from theirs.
    const CalibrateParams p = request({1}, {18, 22, 21, 20, 19});
    ASSERT_EQ(reader_->Calibrate(&p), 0);
    std::map<int, int> level;
    for (int light : {18, 22, 21, 20, 19}) {
        ASSERT_EQ(reader_->RestoreSettings(1, light, 1, 0), 0) << "light " << light;
        level[light] = frameLevel(*reader_);
    }
    // Either end may be the darker one, so the range is taken from the smaller to the larger level
    // and widened by 8 on both sides.
    const int low = std::min(level[18], level[22]), high = std::max(level[18], level[22]);
    for (int light : {19, 20, 21}) {
        EXPECT_GE(level[light], low - 8) << "light " << light << " darker than 18 and 22";
        EXPECT_LE(level[light], high + 8) << "light " << light << " brighter than 18 and 22 ("
                                          << level[18] << ", " << level[22] << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(Cards, OlderLevelLightTest, ::testing::Values(1.0, 0.25, 0.1),
                         [](const auto& info) {
                             // A test name cannot contain a decimal point, so the share is given
                             // in percent: 0.25 becomes Share25.
                             return "Share" + std::to_string(static_cast<int>(info.param * 100));
                         });

// A table stored before the lights kept entries of their own holds 18's only: 4, 11, 12 and 13
// restore it, as they did.
TEST_F(CalibrationTableTest, EarlierTablesRestoreLightsFourToThirteenFromEighteen) {
    start(
        0x1621,
        {record({1, 18, 0x01, 0x80, 0x08, 0x20, 0x08, 0x20, 0x08, 0x20, 0x08, 0x20, 0x08, 0x20})});
    ASSERT_EQ(reader_->RestoreSettings(1, 18, 1, 0), 0);
    // What light 18 sends serves as the model; the other lights must send exactly the same
    // commands.
    const auto expected = commands(kWriteRegisters);
    // Without this check, five restores that all sent nothing would compare as equal and pass.
    ASSERT_FALSE(expected.empty());
    for (int light : {4, 11, 12, 13}) {
        sim().firmware().clearLog();
        logLines();
        EXPECT_EQ(reader_->RestoreSettings(1, light, 1, 0), 0);
        EXPECT_FALSE(
            logged("CReaderDevice::RestoreSettings: ERROR - Calibration data was not found"))
            << "light " << light;
        EXPECT_EQ(commands(kWriteRegisters), expected) << "light " << light;
    }
}

// Every light a run calibrates (all but 17 and 30, which it passes over), one run each on the
// 0x1621 sensor's card: a pair that reports success is found by its restore, which gives the
// level the card showed right after the calibration, whatever the sensor ran in between (light 3
// adds its gain level's step); a pair that is not stored fails the run. CI runs the lights whose
// entry another light's look-up shares; CALIBRATION_TABLE=full every one.
std::vector<int> olderLights() {
    // Read while the tests are being registered, so the variable has to be in the environment when
    // the program starts. When it is unset, or set to anything but full, lights 7 and 10 are run.
    const char* which = std::getenv("CALIBRATION_TABLE");
    if (which == nullptr || std::string(which) != "full")
        return {7, 10};
    std::vector<int> lights;
    for (int light = 1; light <= 39; ++light) {
        if (light != 17 && light != 30)
            lights.push_back(light);
    }
    return lights;
}

class OlderLightTable : public CalibrateRunTest, public ::testing::WithParamInterface<int> {};

TEST_P(OlderLightTable, ACalibratedLightIsRestoredAtItsLevel) {
    const int light = GetParam();
    start(0x1621, {}, true);
    video_->frames().setRenderer(
        std::make_shared<Mt9t001Card>(*video_->mt9t001(), std::array<double, 4>{1, 1, 1, 1}));
    const CalibrateParams p = request({1}, {static_cast<std::uint32_t>(light)});
    const int calibrated = reader_->Calibrate(&p);
    if (calibrated != 0) {
        // A light that cannot be calibrated on this card is accepted as long as it reports failure
        // and leaves no entry behind.
        EXPECT_EQ(reader().calibrationCount(), 0) << "a failed pair stored";
        return;
    }
    ASSERT_EQ(reader_->GetVideoChip()->SetVideoMode(1), 0);
    const int level = frameLevel(*reader_);
    // Rules out a black frame and the -1 of a failed one, either of which would make the
    // comparison after the restore worthless.
    ASSERT_GT(level, 16) << "a black frame from a pair that reported success";
    // Another exposure on the sensor: a quarter of the shutter rows.
    std::uint8_t high = 0, low = 0;
    ASSERT_EQ(reader_->GetVideoChip()->ReadReg(0x09, &high, &low), 0);
    // Quartering the rows changes the picture strongly: 0x0400 becomes 0x0100, written as 0x01 and
    // 0x00. A restore that does nothing therefore leaves the frame far too dark.
    const int rows = ((high << 8) | low) / 4;
    ASSERT_EQ(reader_->GetVideoChip()->WriteReg(0x09, static_cast<std::uint8_t>(rows >> 8),
                                                static_cast<std::uint8_t>(rows)),
              0);
    logLines();
    ASSERT_EQ(reader_->RestoreSettings(1, light, 1, 0), 0);
    EXPECT_FALSE(logged("CReaderDevice::RestoreSettings: ERROR - Calibration data was not found"))
        << "a calibrated pair no restore finds";
    // Light 3's restore adds its UV gain level's step (level 1 included) to the entry.
    if (light != 3) {
        EXPECT_NEAR(frameLevel(*reader_), level, 8) << "the level right after the calibration";
    }
}

INSTANTIATE_TEST_SUITE_P(Lights, OlderLightTable, ::testing::ValuesIn(olderLights()),
                         [](const auto& info) { return "Light" + std::to_string(info.param); });

}  // namespace
}  // namespace legacytest

namespace legacytest {
namespace {

// One frame is enough for this correction: it changes the exposure of the entry for the current
// mode and light and sends the result to the sensor at once.
TEST_F(CalibrationTableTest, FastCalibrateCorrectsTheWhiteEntryAndPutsItOnTheSensor) {
    // Exposure 0x20 x 8 + 0 = 0x100 and gain 0x0A. The correction adds the delta of 2 and leaves
    // the gain alone.
    start(0x9657, {record({6, 1, 0x0A, 0x80, 0x80, 0x20, 0x00, 0x00, 0x00})}, true);
    // Mode 6 and light 1 together select the stored pair (6, 1), so both have to be set before the
    // correction.
    ASSERT_EQ(reader_->GetVideoChip()->SetVideoMode(6), 0);
    ASSERT_EQ(reader_->GetLight(true)->SetLight(1, 0xFF), 0);
    sim().firmware().clearLog();
    Bytes frame(100 * 100, 100);
    std::fill(frame.begin(), frame.begin() + 100, 229);  // 1 %: delta 2
    EXPECT_EQ(reader_->FastCalibrate(0, frame.data(), 100, 100, nullptr, 100), 0);
    EXPECT_EQ(reader().calibrationEntry(0).exposure, 0x102);
    // {0x10, 0x102 >> 3}, {0x04, 0x102 & 7}, {0x00, 10}
    EXPECT_TRUE(holds(commands(kWriteRegisters), {0x10, 0x20, 0x04, 0x02, 0x00, 0x0A}));
}

}  // namespace
}  // namespace legacytest

namespace legacytest {
namespace {

// Every pixel at 255, whatever the sensor is told.
class WhiteOut final : public sim::camreader::SimFrameRenderer {
public:
    // The picture does not react to the registers, so the calibration sees the same error in each
    // frame and keeps going down until its settings are used up.
    void render(const sim::camreader::SimFrameRequest& request, std::uint8_t* out) override {
        std::fill(out, out + static_cast<std::size_t>(request.width) * request.height, 255);
    }
};

TEST_F(CalibrateRunTest, OVTooBrightLowersGainBeforeExposureAndGivesUp) {
    start(0x9657, {}, true);
    video_->frames().setRenderer(std::make_shared<WhiteOut>());
    const CalibrateParams p = request({6}, {5});
    EXPECT_EQ(reader_->Calibrate(&p), -18);
    const auto lines = logLines();
    // Gain 10 falls by 3 a frame while the exposure stays; then the exposure falls.
    const auto at = [&](const std::string& text) {
        return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        });
    };
    const auto gainFirst = at("  1. Delta:-97.00  New E:498     New G:7 ");
    // The gain goes 10, 7, 4, 1 and then 0, since it is held at 0 and not taken to -2. That is the
    // fourth pass.
    const auto gainZero = at("  4. Delta:-97.00  New E:498     New G:0 ");
    // With the gain at 0, the exposure is next: 498 - 388 = 110.
    const auto exposureNext = at("  5. Delta:-97.00  New E:110     New G:0 ");
    EXPECT_NE(gainFirst, lines.end());
    EXPECT_NE(gainZero, lines.end());
    EXPECT_NE(exposureNext, lines.end());
    EXPECT_EQ(reader().calibrationCount(), 0);
}

}  // namespace
}  // namespace legacytest

namespace legacytest {
namespace {

TEST_F(CalibrateRunTest, RefusedWhileTheSensorPollsAndSendsNothing) {
    start(0x2B01, {record({9, 1, 0x0B, 0x00, 0x20, 0x20})}, true, true);
    ISensor* sensor = reader_->GetSensor(true);
    ASSERT_NE(sensor, nullptr);
    ASSERT_EQ(sensor->RunSensor(), 0);
    // The polling thread's own queries show it is running.
    for (int i = 0; i < 20000 && lights_->presenceQueries().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(lights_->presenceQueries().size(), 2u);
    ASSERT_TRUE(sensor->IsRunning());
    // Both logs are cleared once the thread is running, so that commands from the start-up are not
    // blamed on Calibrate.
    sim().firmware().clearLog();
    lights_->clearLog();
    const CalibrateParams p = request({9}, {2});
    // The refusal has its own code, -34, and must come before the first progress report, register
    // write, clearing or record write.
    EXPECT_EQ(reader_->Calibrate(&p), -34);
    EXPECT_TRUE(g_progress.empty());
    EXPECT_TRUE(commands(kWriteRegisters).empty());
    EXPECT_TRUE(commands(0xED).empty());
    EXPECT_TRUE(commands(0xE2).empty());
    // Only the thread's presence queries reach the lights controller.
    for (const auto& c : lights_->commands())
        EXPECT_EQ(c.command, 0xE8);
    EXPECT_EQ(reader().calibrationCount(), 1);
    EXPECT_EQ(sim().firmware().calibrationRecord(0)[0], 9);
    // The polling thread is stopped here, while the reader and the simulated lights controller it
    // talks to still exist.
    EXPECT_EQ(sensor->StopSensor(), 0);
}

TEST_F(CalibrateRunTest, Micron9ColourItCannotBalanceFailsAfterFiftyPassesAndSavesNothing) {
    start(0x2B01, {}, true);
    // Red so weak that no offset lifts it over the darkness level of the colour measure.
    video_->frames().setRenderer(
        std::make_shared<Micron9Scene>(*video_->wide(), std::array<double, 4>{1.0, 0.1, 1.0, 1.0}));
    const CalibrateParams p = request({10}, {1});
    EXPECT_EQ(reader_->Calibrate(&p), -18);
    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, "CReaderDevice::CalibrateMicron9: COLOR CALIBRATION"));
    // Pass 50 is the last one measured. The brightness part has succeeded by then, yet the pair is
    // given up as a whole and nothing is saved.
    EXPECT_TRUE(contains(lines, "CReaderDevice::CalibrateMicron9:  50. ColAv:"));
    EXPECT_FALSE(contains(lines, "CReaderDevice::CalibrateMicron9:  51. ColAv:"));
    EXPECT_FALSE(contains(lines, "CReaderDevice::CalibrateMicron9: COLOR CALIBRATION OK"));
    EXPECT_FALSE(contains(lines, "CReaderDevice::Calibrate: Save settings"));
    EXPECT_EQ(reader().calibrationCount(), 0);
    EXPECT_EQ(sim().firmware().calibrationRecord(0)[0], 0xFF);
}

// A dark grey card until the sensor runs 120 extra lines; then a floodlight stays on and every
// pixel is white.
class Floodlight final : public sim::camreader::SimFrameRenderer {
public:
    explicit Floodlight(sim::legacy::SimLegacyEightBitSensor& sensor) : sensor_(sensor) {}
    void render(const sim::camreader::SimFrameRequest& request, std::uint8_t* out) override {
        // The count of extra lines is split over two registers, the high byte in 0x2E and the low
        // byte in 0x2D: 120 is 0x00 and 0x78.
        const int extraLines = ((sensor_.reg(0x2E) & 0xFF) << 8) | (sensor_.reg(0x2D) & 0xFF);
        // Once on, the light stays on, even when the extra lines fall below 120 again. The run is
        // thus driven all the way up first and all the way down afterwards.
        if (extraLines >= 120)
            on_ = true;
        std::fill(out, out + static_cast<std::size_t>(request.width) * request.height,
                  on_ ? 255 : 100);
    }

private:
    sim::legacy::SimLegacyEightBitSensor& sensor_;
    bool on_ = false;
};

// Exposure, gain and extra lines as one pass of the calibration logs them.
struct Settings {
    int exposure, gain, extraLines;
    bool operator==(const Settings& o) const {
        return exposure == o.exposure && gain == o.gain && extraLines == o.extraLines;
    }
};

// Lets a failed comparison print the values of a pass instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Settings& s) {
    return out << "{E " << s.exposure << ", G " << s.gain << ", X " << s.extraLines << "}";
}

TEST_F(CalibrateRunTest, OVTooBrightShrinksExtraLinesThenGainThenExposure) {
    start(0x9657, {}, true);
    video_->frames().setRenderer(std::make_shared<Floodlight>(*video_->eightBit()));
    const CalibrateParams p = request({6}, {5});
    EXPECT_EQ(reader_->Calibrate(&p), -18);
    std::vector<Settings> bright;
    bool darkReachedLines = false;
    for (const std::string& line : logLines()) {
        const auto at = line.find("Delta:");
        if (line.find("CReaderDevice::CalibrateOV:") == std::string::npos ||
            at == std::string::npos)
            continue;
        double delta = 0;
        Settings s{};
        // All four numbers must be read, so a change in the wording of the log line fails here
        // with the line shown and does not leave zeros in the comparison.
        ASSERT_EQ(std::sscanf(line.c_str() + at, "Delta:%lf New E:%d New G:%d New Acc:%d", &delta,
                              &s.exposure, &s.gain, &s.extraLines),
                  4)
            << line;
        // Exposure 498 and gain 31 are at their upper ends and the lines have grown to 120, so the
        // later descent really starts from the top of all three.
        if (delta > 0 && s == Settings{498, 31, 120})
            darkReachedLines = true;
        if (delta < 0)
            bright.push_back(s);
    }
    EXPECT_TRUE(darkReachedLines);
    // Extra lines go at once (1,940 a frame), the gain in threes, then the exposure 388 a frame.
    const std::vector<Settings> expected = {{498, 31, 0}, {498, 28, 0}, {498, 25, 0}, {498, 22, 0},
                                            {498, 19, 0}, {498, 16, 0}, {498, 13, 0}, {498, 10, 0},
                                            {498, 7, 0},  {498, 4, 0},  {498, 1, 0},  {498, 0, 0},
                                            {110, 0, 0},  {1, 0, 0},    {1, 0, 0}};
    // The run goes on at the lowest settings, so there may be more entries than expected. There
    // must not be fewer, or the range taken below would reach past the end.
    ASSERT_GE(bright.size(), expected.size());
    EXPECT_EQ(std::vector<Settings>(bright.begin(), bright.begin() + expected.size()), expected);
    EXPECT_EQ(reader().calibrationCount(), 0);
}

// Balanced brightness (a fortieth of the rows white), and sites no gain moves: blue bright, red
// dark, both greens at their mean.
class StuckCast final : public sim::camreader::SimFrameRenderer {
public:
    // Brightness already fits, so the run gets to the colours; there the picture ignores the gains
    // and the balance asks for the same correction in each pass.
    void render(const sim::camreader::SimFrameRequest& request, std::uint8_t* out) override {
        // Even rows: blue, green; odd rows: green, red.
        const std::uint8_t site[4] = {150, 100, 100, 50};
        for (int y = 0; y < request.height; ++y)
            for (int x = 0; x < request.width; ++x)
                out[static_cast<std::size_t>(y) * request.width + x] =
                    y >= request.height - request.height / 40 ? 255 : site[(y & 1) * 2 + (x & 1)];
    }
};

TEST_F(CalibrateRunTest, OVColourGainsStopAtTheirEnds) {
    start(0x9657, {}, true);
    video_->frames().setRenderer(std::make_shared<StuckCast>());
    const CalibrateParams p = request({6}, {1});
    EXPECT_EQ(reader_->Calibrate(&p), -18);
    EXPECT_TRUE(logged("CReaderDevice::CalibrateOV: Change color accuracy = 5"));
    std::vector<int> blues, reds;
    for (const Bytes& c : commands(kWriteRegisters)) {
        // Five bytes are the command and two pairs of register and value. This picks the writes
        // that change blue in 0x01 and red in 0x02 alone, and leaves out the longer lists that
        // also set the exposure.
        if (c.size() == 5 && c[1] == 0x01 && c[3] == 0x02) {
            blues.push_back(c[2]);
            reds.push_back(c[4]);
        }
    }
    // 300 passes from 0x80: both ends are reached and held, never wrapped.
    ASSERT_EQ(blues.size(), 300u);
    EXPECT_TRUE(std::is_sorted(reds.begin(), reds.end()));
    // Read backwards, blue must be rising, which means it never goes up during the run. A value
    // that wrapped from 0 to 255 would break this.
    EXPECT_TRUE(std::is_sorted(blues.rbegin(), blues.rend()));
    EXPECT_EQ(reds.front(), 0x80);
    EXPECT_EQ(blues.front(), 0x80);
    EXPECT_EQ(reds.back(), 255);
    EXPECT_EQ(blues.back(), 0);
    // Red rises by one a pass from 128, so 127 passes lie below 255 and the remaining 173 hold it
    // there. Blue needs 128 passes to get from 128 to 0, which leaves 172 at the end.
    EXPECT_EQ(std::count(reds.begin(), reds.end(), 255), 300 - 127);
    EXPECT_EQ(std::count(blues.begin(), blues.end(), 0), 300 - 128);
    EXPECT_EQ(reader().calibrationCount(), 0);
}

}  // namespace
}  // namespace legacytest
