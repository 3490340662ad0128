// The calibration table over device-memory record 12 of the simulated reader's flash.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "FakeReader.h"
#include "access/IMemory.h"
#include "ci/CCamVideoChip.h"
#include "logging/Logger.h"

namespace citest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Passes every call to the reader's memory and keeps the record of each read and write.
class RecordingMemory final : public IMemory {
public:
    // One entry per Read or Write call. The offset is not kept, so tests tell calls apart by
    // record number, length and order.
    struct Access {
        int record;
        int length;
    };
    // Holds a reference and does not own the memory, so the wrapped one must outlive this object.
    explicit RecordingMemory(IMemory& inner) : inner_(inner) {}
    int Initialize(IUsbDevice* usb, II2C* i2c) override { return inner_.Initialize(usb, i2c); }
    int GetSize(int* size) override { return inner_.GetSize(size); }
    int Write(int record, const std::uint8_t* data, int length, int offset) override {
        // The call is noted before the failure check, so a refused write still appears in writes.
        // The test of a status that cannot be reset relies on this: it expects one entry, for
        // record 7, though that write failed.
        writes.push_back({record, length});
        if (record == failRecord)
            return kWriteFailure;
        return inner_.Write(record, data, length, offset);
    }
    int Read(int record, std::uint8_t* buffer, int length, int offset) override {
        reads.push_back({record, length});
        return inner_.Read(record, buffer, length, offset);
    }
    int EraseTotalMemory(int confirm) override { return inner_.EraseTotalMemory(confirm); }
    int StartRamMapping() override { return inner_.StartRamMapping(); }
    int FinishRamMapping() override { return inner_.FinishRamMapping(); }
    // ReadAll and WriteAll pass through without an entry in reads or writes; the lists cover only
    // the record-wise calls.
    int ReadAll(std::uint8_t* buffer, int* length) override {
        return inner_.ReadAll(buffer, length);
    }
    int WriteAll(const std::uint8_t* image, int* length) override {
        return inner_.WriteAll(image, length);
    }
    // Differs from the -2 that the chip returns for an empty save or a refused entry, so a test
    // that gets -4 back knows the memory's own result was handed up unchanged.
    static constexpr int kWriteFailure = -4;
    std::vector<Access> reads;
    std::vector<Access> writes;
    // No call uses record -1, so this value lets all writes through. Tests set it back to -1
    // before the save that has to succeed.
    int failRecord = -1;  // writes to it fail

private:
    IMemory& inner_;
};

// A sensor driver's view of the base: it takes the memory at Initialize, here a recording one.
class TableChip final : public ci::CCamVideoChip {
public:
    // Replaces the pointer in the base without taking ownership. The tests call it after
    // Initialize, and the memory has to stay alive for as long as the chip uses it.
    int useMemory(IMemory* memory) {
        m_memory = memory;
        return 0;
    }
};

// Stores raw records (the head is added here) straight into record 12.
void storeRecords(IMemory& memory, const Bytes& records) {
    // The head is four bytes: 0, 16 (the size of one record), then the byte count of the records
    // with the high byte first. Five valid records and the end marker make 96 bytes, so the head
    // is 00 10 00 60; a full table of 960 bytes gives 00 10 03 C0.
    Bytes buffer = {0, 16, static_cast<std::uint8_t>(records.size() >> 8),
                    static_cast<std::uint8_t>(records.size())};
    buffer.insert(buffer.end(), records.begin(), records.end());
    // A failed ASSERT leaves only this helper, not the test that called it; the test is still
    // marked as failed.
    ASSERT_EQ(memory.Write(12, buffer.data(), static_cast<int>(buffer.size()), 0), 0);
}

// n valid records, record i with video mode 3, light mode i + 1, exposure 0x0100 + i, then an
// end marker unless the table is full.
Bytes validRecords(int n) {
    Bytes bytes;
    for (int i = 0; i < n; ++i) {
        // Sixteen bytes: one each for video and light mode, then seven 16-bit values with the high
        // byte first: exposure, gain index, blue, red, green-blue, green-red and camera group.
        // Each value is different, so a load that swaps two fields is noticed.
        const Bytes record = {3,    static_cast<std::uint8_t>(i + 1),
                              0x01, static_cast<std::uint8_t>(i),
                              0x00, 0x2A,
                              0x01, 0x10,
                              0x01, 0x20,
                              0x01, 0x30,
                              0x01, 0x40,
                              0x00, 0x02};
        bytes.insert(bytes.end(), record.begin(), record.end());
    }
    // Sixty records of 16 bytes fill the 960 bytes of the table, so a full one has no room for a
    // marker and its end is known only by its size.
    if (n < 60)
        bytes.insert(bytes.end(), 16, 0xFF);
    return bytes;
}

// Has no gtest base on purpose: it is combined with Test in one class and with TestWithParam in
// others, and deriving from Test here would give the latter two Test bases. Hence start and stop,
// which each test class calls from its own SetUp and TearDown.
class CalibrationTableFixture {
protected:
    // The reader must be open before its memory can be wrapped, and the recorder is put in after
    // Initialize. A failed ASSERT here is fatal within SetUp, so gtest skips the test body but
    // still runs TearDown.
    void start() {
        platform::clock::useVirtual(0);
        ASSERT_EQ(reader_.open(), 0);
        ASSERT_EQ(reader_.memoryResult(), 0);
        ASSERT_EQ(chip_.Initialize(&reader_, nullptr), 0);
        memory_ = std::make_unique<RecordingMemory>(*reader_.GetMemory());
        chip_.useMemory(memory_.get());
    }
    // Devices, device tree and clock are state of the whole platform layer, not of the fixture;
    // left as they are, they would carry over into the next test.
    void stop() {
        platform::devices::reset();
        platform::devicetree::reset();
        platform::clock::useReal();
    }
    // Declared first and so destroyed last: memory_ refers to memory that belongs to the reader.
    FakeReader reader_;
    TableChip chip_;
    std::unique_ptr<RecordingMemory> memory_;
};

// One stored table with the entry count and the number of block reads that loading it should give.
struct LoadCase {
    const char* name;
    Bytes stored;
    std::uint32_t count;
    std::size_t blockReads;
};

// A block of 320 bytes holds 20 records. Five entries and their marker fit in the first block.
// With 20 entries the first block is all valid, so the marker is only found by a second read.
// Sixty entries take three blocks, and no fourth read may follow.
const LoadCase kLoadCases[] = {
    {"EndMarkerFirstIsEmptyAfterOneRead", Bytes(32, 0xFF), 0, 1},
    {"FiveEntriesInTheFirstBlock", validRecords(5), 5, 1},
    {"TwentiethLastValidReadsSecondBlock", validRecords(20), 20, 2},
    {"FullTableReadsThreeBlocks", validRecords(60), 60, 3},
};

class LoadTest : public CalibrationTableFixture, public ::testing::TestWithParam<LoadCase> {
protected:
    void SetUp() override { start(); }
    void TearDown() override { stop(); }
};

TEST_P(LoadTest, CountsEntriesUpToTheEndMarker) {
    // Stored through the reader's own memory, past the recorder, so the preparation does not show
    // up in reads or writes.
    storeRecords(*reader_.GetMemory(), GetParam().stored);
    ASSERT_EQ(chip_.LoadCalibrationTable(), 0);
    EXPECT_EQ(chip_.calibrationCount(), GetParam().count);
    ASSERT_EQ(memory_->reads.size(), GetParam().blockReads);
    for (const auto& read : memory_->reads) {
        EXPECT_EQ(read.record, 12);
        EXPECT_EQ(read.length, 320);
    }
}

INSTANTIATE_TEST_SUITE_P(CCamVideoChip, LoadTest, ::testing::ValuesIn(kLoadCases),
                         [](const auto& info) { return std::string(info.param.name); });

class CalibrationTableTest : public CalibrationTableFixture, public ::testing::Test {
protected:
    void SetUp() override { start(); }
    void TearDown() override { stop(); }
};

TEST_F(CalibrationTableTest, LoadedEntryTakesEveryFieldBigEndian) {
    storeRecords(*reader_.GetMemory(), validRecords(2));
    ASSERT_EQ(chip_.LoadCalibrationTable(), 0);
    // Entry 1 rather than 0, because its light mode 2 and exposure 0x0101 differ from the first
    // entry's; a load that ignored the record index would fail here.
    const CalibrationEntry e = chip_.calibrationEntry(1);
    EXPECT_EQ(e.videoMode, 3);
    EXPECT_EQ(e.lightMode, 2);
    EXPECT_EQ(e.exposure, 0x0101);
    EXPECT_EQ(e.gainIndex, 0x002A);
    EXPECT_EQ(e.blue, 0x0110);
    EXPECT_EQ(e.red, 0x0120);
    EXPECT_EQ(e.greenBlue, 0x0130);
    EXPECT_EQ(e.greenRed, 0x0140);
    EXPECT_EQ(e.cameraGroup, 2);
}

TEST_F(CalibrationTableTest, SavingAnEmptyTableWritesNothing) {
    // The chip has been initialized but has loaded and appended nothing, so its table is empty.
    // The save must be refused before the memory is touched, or it would overwrite a stored table
    // with nothing.
    EXPECT_EQ(chip_.SaveSettingsV(), -2);
    EXPECT_TRUE(memory_->writes.empty());
}

TEST_F(CalibrationTableTest, SavedTableLoadsBack) {
    // A longer table stored before: the save replaces all of it.
    storeRecords(*reader_.GetMemory(), validRecords(3));
    // The three stored entries were not loaded, so the chip's table consists of this one alone,
    // and the stored table must shrink from three entries to one.
    CalibrationEntry entry{};
    entry.videoMode = 13;
    entry.lightMode = 18;
    entry.exposure = 0x1234;
    entry.cameraGroup = 2;
    ASSERT_EQ(chip_.AppendCalibrationEntry(entry), 0);
    ASSERT_EQ(chip_.SaveSettingsV(), 0);
    ASSERT_EQ(memory_->writes.size(), 1u);
    EXPECT_EQ(memory_->writes[0].length, 4 + 960);  // head and the whole table, padded

    // A second chip, reading without the recorder, shows what is in the flash and not what chip_
    // still holds in memory.
    TableChip other;
    ASSERT_EQ(other.Initialize(&reader_, nullptr), 0);
    other.useMemory(reader_.GetMemory());
    ASSERT_EQ(other.LoadCalibrationTable(), 0);
    ASSERT_EQ(other.calibrationCount(), 1u);
    const CalibrationEntry back = other.calibrationEntry(0);
    EXPECT_EQ(back.videoMode, 13);
    EXPECT_EQ(back.lightMode, 18);
    EXPECT_EQ(back.exposure, 0x1234);
    EXPECT_EQ(back.cameraGroup, 2);
}

TEST_F(CalibrationTableTest, AppendToAFullTableIsRefusedAndWritesNothing) {
    storeRecords(*reader_.GetMemory(), validRecords(60));
    ASSERT_EQ(chip_.LoadCalibrationTable(), 0);
    ASSERT_EQ(chip_.calibrationCount(), 60u);
    CalibrationEntry extra{};
    // Video mode 7 does not occur in the stored table, so the search below would find this entry
    // only if it had been added or had replaced another.
    extra.videoMode = 7;
    extra.lightMode = 1;
    EXPECT_EQ(chip_.AppendCalibrationEntry(extra), -2);
    EXPECT_EQ(chip_.calibrationCount(), 60u);
    EXPECT_TRUE(memory_->writes.empty());
    std::uint8_t index = 0;
    EXPECT_FALSE(chip_.FindCalibrationRecord(7, 1, &index, nullptr));
    EXPECT_EQ(chip_.calibrationEntry(59).lightMode, 60);
}

TEST_F(CalibrationTableTest, ClearedTableFindsNoPair) {
    storeRecords(*reader_.GetMemory(), validRecords(20));
    ASSERT_EQ(chip_.LoadCalibrationTable(), 0);
    ASSERT_EQ(chip_.ClearSettings(), 0);
    EXPECT_EQ(chip_.calibrationCount(), 0u);
    // The order matters: the status in record 7 is reset first and the table in record 12 is
    // cleared after it, so a failure at the status leaves the table alone. The table write is full
    // length, 4 + 60 * 16 = 964 bytes.
    ASSERT_EQ(memory_->writes.size(), 2u);
    EXPECT_EQ(memory_->writes[0].record, 7);
    EXPECT_EQ(memory_->writes[1].record, 12);
    EXPECT_EQ(memory_->writes[1].length, 964);
    // Loading again shows that the stored record is empty too, not just the copy in the chip.
    ASSERT_EQ(chip_.LoadCalibrationTable(), 0);
    EXPECT_EQ(chip_.calibrationCount(), 0u);
    // Starts at a value other than 0 so that the last check proves a failed search sets the index
    // to 0.
    std::uint8_t index = 9;
    for (int light = 1; light <= 20; ++light)
        EXPECT_FALSE(chip_.FindCalibrationRecord(3, light, &index, nullptr)) << light;
    EXPECT_EQ(index, 0);
}

// The USB 2 reader keeps the table in its EEPROM, which takes a long write in pieces. A save
// that the chip stops taking at any of its writes reports the failure, and a fresh load finds
// the old table or none, never entries of both tables.
class EepromSaveTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::clock::useVirtual(0);
        ASSERT_EQ(reader_.open(), 0);
        ASSERT_EQ(reader_.memoryResult(), 0);
        reader_.eeprom().setPageSize(128);
        reader_.eeprom().setBusyNacks(2);
    }
    void TearDown() override {
        platform::devices::reset();
        platform::devicetree::reset();
        platform::clock::useReal();
    }
    // The old table: eight entries of video mode 3. The chip then holds eight of video mode 7.
    void prepare(TableChip& chip) {
        // Must run while the EEPROM takes writes, as it stores the old table anew; the loop in the
        // test therefore lifts its write limit before coming round again.
        storeRecords(*reader_.GetMemory(), validRecords(8));
        ASSERT_EQ(chip.Initialize(&reader_, nullptr), 0);
        chip.useMemory(reader_.GetMemory());
        // Empties what the chip holds, so that the eight entries appended next are its whole
        // table.
        ASSERT_EQ(chip.ClearCalibrationTable(), 0);
        for (int i = 0; i < 8; ++i) {
            CalibrationEntry entry{};
            entry.videoMode = 7;
            entry.lightMode = static_cast<std::uint8_t>(i + 1);
            entry.exposure = static_cast<std::uint16_t>(0x0200 + i);
            ASSERT_EQ(chip.AppendCalibrationEntry(entry), 0);
        }
    }
    // The video mode of every entry a fresh load finds.
    std::vector<int> storedModes() {
        // A new chip has no table of its own, so the result comes from the EEPROM alone. EXPECT is
        // used because ASSERT needs a function that returns void.
        TableChip fresh;
        EXPECT_EQ(fresh.Initialize(&reader_, nullptr), 0);
        fresh.useMemory(reader_.GetMemory());
        EXPECT_EQ(fresh.LoadCalibrationTable(), 0);
        std::vector<int> modes;
        for (std::uint32_t i = 0; i < fresh.calibrationCount(); ++i)
            modes.push_back(fresh.calibrationEntry(i).videoMode);
        return modes;
    }
    FakeReader reader_{fakeReaderConfig(kFx2Product)};
};

TEST_F(EepromSaveTest, ASaveRefusedAtAnyWriteLeavesTheOldTableOrNone) {
    TableChip chip;
    prepare(chip);
    // A first save without failures counts the writes one save takes. The loop then lets 0, 1, up
    // to writes - 1 of them land, which puts the failure at each write in turn.
    const int before = reader_.eeprom().writeCount();
    ASSERT_EQ(chip.SaveSettingsV(), 0);
    const int writes = reader_.eeprom().writeCount() - before;
    EXPECT_EQ(storedModes(), std::vector<int>(8, 7));
    // With a single write the loop would only try a save that fails before anything has landed,
    // and a half-written table would go untested.
    ASSERT_GT(writes, 1);
    for (int landed = 0; landed < writes; ++landed) {
        SCOPED_TRACE("writes that landed: " + std::to_string(landed));
        TableChip run;
        prepare(run);
        reader_.eeprom().refuseWritesAfter(landed);
        EXPECT_NE(run.SaveSettingsV(), 0);
        reader_.eeprom().refuseWritesAfter(-1);
        const std::vector<int> modes = storedModes();
        // An empty table is accepted. Otherwise it must be all eight old entries; a shorter list,
        // or one with a 7 in it, fails.
        if (!modes.empty()) {
            EXPECT_EQ(modes, std::vector<int>(8, 3));
        }
    }
}

// A clear that the chip stops taking part way reports the failure and leaves the table the
// driver holds as it was: a later calibration's entry and save store that table, entries and
// all, and a fresh load finds exactly what the driver held.
TEST_F(EepromSaveTest, AClearRefusedPartWayLeavesATableALaterSaveStores) {
    const auto held = [](const TableChip& chip) {
        std::vector<int> modes;
        for (std::uint32_t i = 0; i < chip.calibrationCount(); ++i)
            modes.push_back(chip.calibrationEntry(i).videoMode);
        return modes;
    };
    // Unlike prepare, the chip loads the stored table, so at the start it holds the same eight
    // entries as the EEPROM.
    const auto loaded = [this](TableChip& chip) {
        storeRecords(*reader_.GetMemory(), validRecords(8));
        ASSERT_EQ(chip.Initialize(&reader_, nullptr), 0);
        chip.useMemory(reader_.GetMemory());
        ASSERT_EQ(chip.LoadCalibrationTable(), 0);
        ASSERT_EQ(chip.calibrationCount(), 8u);
    };
    TableChip whole;
    loaded(whole);
    const int before = reader_.eeprom().writeCount();
    ASSERT_EQ(whole.ClearSettings(), 0);
    const int writes = reader_.eeprom().writeCount() - before;
    // ClearSettings also writes the status record, so more than two writes are required for the
    // loop to reach failures within the table as well.
    ASSERT_GT(writes, 2);
    CalibrationEntry later{};
    later.videoMode = 7;
    later.lightMode = 2;
    later.exposure = 0x0300;
    for (int landed = 0; landed < writes; ++landed) {
        SCOPED_TRACE("writes that landed: " + std::to_string(landed));
        TableChip chip;
        loaded(chip);
        reader_.eeprom().refuseWritesAfter(landed);
        EXPECT_NE(chip.ClearSettings(), 0);
        // The limit has to go before the save below, which must succeed over whatever the broken
        // clear left in the EEPROM.
        reader_.eeprom().refuseWritesAfter(-1);
        EXPECT_EQ(held(chip), std::vector<int>(8, 3)) << "the table held stays whole";
        ASSERT_EQ(chip.AppendCalibrationEntry(later), 0);
        ASSERT_EQ(chip.SaveSettingsV(), 0);
        // Both lists should be eight 3s followed by one 7, in that order: the appended entry goes
        // to the end.
        EXPECT_EQ(storedModes(), held(chip));
    }
}

// The same on the flash of the USB 3 reader, whose table record is refused whole.
TEST_F(CalibrationTableTest, AClearWhoseTableWriteIsRefusedLeavesATableALaterSaveStores) {
    storeRecords(*reader_.GetMemory(), validRecords(5));
    ASSERT_EQ(chip_.LoadCalibrationTable(), 0);
    // Only record 12 fails, so the status write to record 7 gets through and the clear stops at
    // its second step.
    memory_->failRecord = 12;
    EXPECT_EQ(chip_.ClearSettings(), RecordingMemory::kWriteFailure);
    memory_->failRecord = -1;
    ASSERT_EQ(chip_.calibrationCount(), 5u);
    EXPECT_EQ(chip_.calibrationEntry(4).lightMode, 5);
    CalibrationEntry later{};
    later.videoMode = 7;
    later.lightMode = 2;
    ASSERT_EQ(chip_.AppendCalibrationEntry(later), 0);
    ASSERT_EQ(chip_.SaveSettingsV(), 0);
    TableChip fresh;
    ASSERT_EQ(fresh.Initialize(&reader_, nullptr), 0);
    fresh.useMemory(reader_.GetMemory());
    ASSERT_EQ(fresh.LoadCalibrationTable(), 0);
    // Five entries kept and one appended. The checks on entries 0 and 5 show that the old ones
    // stay in front and the new one comes last.
    ASSERT_EQ(fresh.calibrationCount(), 6u);
    EXPECT_EQ(fresh.calibrationEntry(0).lightMode, 1);
    EXPECT_EQ(fresh.calibrationEntry(5).videoMode, 7);
}

// An entry the stored record cannot keep as it stands is refused: a video mode of 0xFF would
// be saved as the table's end.
TEST_F(CalibrationTableTest, AppendRefusesModesTheRecordCannotKeep) {
    // Each mode has one byte in the record. Cut to a byte, -1 would become 0xFF and 0x100 would
    // become 0, so both are refused instead of being stored as another mode.
    const int modes[][2] = {{0xFF, 1}, {-1, 1}, {0x100, 1}, {3, -1}, {3, 0x100}};
    for (const auto& m : modes) {
        CalibrationEntry entry{};
        entry.videoMode = m[0];
        entry.lightMode = m[1];
        EXPECT_EQ(chip_.AppendCalibrationEntry(entry), -2) << m[0] << ", " << m[1];
    }
    EXPECT_EQ(chip_.calibrationCount(), 0u);
    CalibrationEntry last{};
    // The highest values allowed: 0xFE is the last video mode below the end marker, while a light
    // mode may be 0xFF because the end is told by the video mode.
    last.videoMode = 0xFE;
    last.lightMode = 0xFF;
    EXPECT_EQ(chip_.AppendCalibrationEntry(last), 0);
}

// For a search that finds nothing the expected index is 0, which is also a valid position, so
// found has to be checked with it.
struct FindCase {
    const char* name;
    int videoMode;
    int lightMode;
    int cameraGroup;  // -1: none given
    bool found;
    std::uint8_t index;
};

// The table: {3, 4, camera 1}, {3, 18, camera 1}, {3, 1, camera 2}, {3, 1, camera 1}.
const FindCase kFindCases[] = {
    {"Light13FindsEntryStoredAs4", 3, 13, -1, true, 0},
    {"Light4FindsEntryStoredAs18", 3, 4, -1, true, 1},
    {"Light18FindsEntryStoredAs18", 3, 18, -1, true, 1},
    {"Light7FindsEntryStoredAs1", 3, 7, -1, true, 2},
    {"CameraGroupMismatchIsSkipped", 3, 7, 1, true, 3},
    {"CameraGroupMatchFirst", 3, 1, 2, true, 2},
    {"UnknownCameraGroupFindsNothing", 3, 1, 3, false, 0},
    {"OtherVideoModeFindsNothing", 5, 1, -1, false, 0},
};

class FindTest : public CalibrationTableFixture, public ::testing::TestWithParam<FindCase> {
protected:
    void SetUp() override {
        start();
        // The rows are chosen for the light modes that share an entry: a search for 13 looks for
        // 4, 4 looks for 18 and 7 looks for 1. A search for 4 therefore passes over row 0, though
        // it is stored as 4, and finds row 1. Rows 2 and 3 differ only in camera group, so without
        // a group the earlier one wins.
        const int table[][3] = {{3, 4, 1}, {3, 18, 1}, {3, 1, 2}, {3, 1, 1}};
        for (const auto& row : table) {
            CalibrationEntry entry{};
            entry.videoMode = row[0];
            entry.lightMode = row[1];
            entry.cameraGroup = static_cast<std::uint16_t>(row[2]);
            ASSERT_EQ(chip_.AppendCalibrationEntry(entry), 0);
        }
    }
    void TearDown() override { stop(); }
};

TEST_P(FindTest, FindsFirstMatchingEntry) {
    const FindCase& c = GetParam();
    // Neither an index in the table nor the 0 expected from a failed search, so an index left
    // unset shows up.
    std::uint8_t index = 0xEE;
    // For -1 this gives 0xFF, but that value is not used: the call below then passes a null
    // pointer, which means any camera group matches.
    const std::uint8_t group = static_cast<std::uint8_t>(c.cameraGroup);
    EXPECT_EQ(chip_.FindCalibrationRecord(c.videoMode, c.lightMode, &index,
                                          c.cameraGroup < 0 ? nullptr : &group),
              c.found);
    EXPECT_EQ(index, c.index);
}

INSTANTIATE_TEST_SUITE_P(CCamVideoChip, FindTest, ::testing::ValuesIn(kFindCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A settings status that cannot be reset ends the clearing at once: the table stays, in memory
// and in its record, and the closing line is not logged.
TEST_F(CalibrationTableTest, StatusThatCannotBeResetLeavesTheTableAndLogsNoEnd) {
    common::log::Logger::instance()->resetForTesting();
    // Without logging turned on no line would be captured, and the check that END is missing would
    // pass for the wrong reason; the check for START guards against that too.
    common::log::Logger::instance()->setEnabled(true);
    platform::debugOutput::startCapture();
    storeRecords(*reader_.GetMemory(), validRecords(20));
    ASSERT_EQ(chip_.LoadCalibrationTable(), 0);
    memory_->failRecord = 7;
    memory_->writes.clear();
    // Throws away what the load logged, so the lines taken next come from ClearSettings alone.
    platform::debugOutput::takeCaptured();
    EXPECT_EQ(chip_.ClearSettings(), RecordingMemory::kWriteFailure);
    const std::vector<std::string> lines = platform::debugOutput::takeCaptured();
    platform::debugOutput::stopCapture();
    // The logger is one shared instance, so it is reset before the checks, and a failing ASSERT
    // below cannot leave it enabled for later tests.
    common::log::Logger::instance()->resetForTesting();
    const auto has = [&](const char* text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("CCamVideoChip::ClearSettings: START"));
    EXPECT_FALSE(has("CCamVideoChip::ClearSettings: END"));
    EXPECT_EQ(chip_.calibrationCount(), 20u);
    ASSERT_EQ(memory_->writes.size(), 1u) << "record 12 is not touched";
    EXPECT_EQ(memory_->writes[0].record, 7);
}

}  // namespace
}  // namespace citest
