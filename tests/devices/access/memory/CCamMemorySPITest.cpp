// The device memory on the SPI flash over the real transport and the simulated flash: the
// sector rewrites, the backup journal, record placement and the RAM mapping.
#include <gtest/gtest.h>

#include "MemoryFixture.h"
#include "access/CCamMemorySPI.h"

namespace {

using namespace memorytest;
using hwdevicetvk::CCamMemorySPI;
using Op = SimSpiOperation;
using Access = SimSpiFlashAccess;

// Drives the device memory through the real transport into a simulated SPI flash, then checks the
// flash contents and the requests it logged. The fixture's start() prepares the flash, opens the
// transport and initializes the memory before a test arms a failure or makes an access; two
// signature tests do these steps themselves. An update of sector 2 copies the sector to the backup
// at 0x10000, marks the journal 0x0F, rewrites the sector and confirms with 0x00. Power cuts and
// flipped bits stop this sequence part-way, and the tests check what a new instance or the next
// update restores.
constexpr std::uint32_t kSector2 = 0x20000;

class CCamMemorySPITest : public MemoryFixture {
protected:
    void TearDown() override {
        // The simulated reader's bridge refers to flash_, so the base class drops the transport
        // and the reader before the flash is freed.
        MemoryFixture::TearDown();
        flash_.reset();
    }
    // A flash whose sector 2 holds records (its first two bytes erased) and whose journal is
    // confirmed, as a reader leaves it.
    void start(SimSpiFlash::Capacity capacity = SimSpiFlash::Capacity::Large4M) {
        flash_ = std::make_unique<SimSpiFlash>(capacity);
        // The first two bytes stay erased because the backup copy of this sector keeps the
        // journal's state and sector number there and can be marked without another erase.
        flash_->setBytes(kSector2 + 2, records_);
        // State 0x00 means a finished update, so Initialize has nothing to restore.
        flash_->setBytes(0x10000, {0x00, 0x02});
        open(kFx3Product, flash_.get());
        initResult_ = memory_.Initialize(transport_.get(), nullptr);
        clearLogs(flash_.get());
    }
    // The flash log with consecutive requests of one operation over adjacent bytes joined, as
    // the transport cuts long transfers into parts.
    std::vector<Access> trace() const {
        std::vector<Access> joined;
        for (const Access& a : flash_->log()) {
            Access* last = joined.empty() ? nullptr : &joined.back();
            // Erases are kept apart so that their number stays visible. Two programs of 0x1000
            // bytes at 0x20000 and 0x21000 become one of 0x2000, while the mark at 0x10000 does
            // not join the copy before it, which ends at 0x20000.
            if (last != nullptr && a.operation != Op::Erase && last->operation == a.operation &&
                last->ok == a.ok && last->address + last->length == a.address)
                last->length += a.length;
            else
                joined.push_back(a);
        }
        return joined;
    }
    // Program requests the transport sends for one 64 KB sector.
    int sectorRequests() const { return static_cast<int>(0x10000 / transport_->blockSize()); }
    Bytes sector2() const { return flash_->bytes(kSector2, 0x10000); }
    // Takes an absolute address: 0x2FFFC becomes offset 0xFFFC. The value must end within the
    // sector, as the copy is not bounded. Passing {0xFF, 0xFF} at kSector2 gives the sector as
    // start() left it.
    Bytes expectedSector2(std::uint32_t at, const Bytes& value) const {
        Bytes image(2 + records_.size(), 0xFF);
        std::copy(records_.begin(), records_.end(), image.begin() + 2);
        std::copy(value.begin(), value.end(), image.begin() + (at - kSector2));
        return image;
    }

    // Lies from offset 2, so index 0xFFFA is address 0x2FFFC (record 1) and index 0xFFFC is
    // 0x2FFFE (record 5).
    const Bytes records_ = pattern(0xFFFE, 9);
    std::unique_ptr<SimSpiFlash> flash_;
    CCamMemorySPI memory_;
    int initResult_ = -100;
};

// Pins the order of requests: the copy must be complete before the mark vouches for it, and sector
// 2 is erased only once the mark stands. The confirmation follows the read-back, so a failure
// after the mark still leads to a restore.
TEST_F(CCamMemorySPITest, IdentityRecordWriteGoesThroughTheJournal) {
    start();
    const Bytes value = {0xAB, 0xCD};
    const DWORD before = GetTickCount();
    ASSERT_EQ(memory_.Write(1, value.data(), 2, 0), 0);
    EXPECT_GE(GetTickCount() - before, 10u);
    const std::vector<Access> expected = {
        {Op::Read, 0x10000, 0x100, true},     // journal
        {Op::Read, 0x20000, 0x10000, true},   // sector 2
        {Op::Erase, 0x10000, 0x10000, true},  // backup sector
        {Op::Program, 0x10000, 0x10000, true},
        {Op::Program, 0x10000, 0x100, true},  // mark 0x0F, 0x02
        {Op::Erase, 0x20000, 0x10000, true},
        {Op::Program, 0x20000, 0x10000, true},
        {Op::Read, 0x20000, 0x10000, true},   // read back
        {Op::Program, 0x10000, 0x100, true},  // confirm 0x00
    };
    EXPECT_EQ(trace(), expected);
    // Going from 0x0F to 0x00 only clears bits, which flash can program without an erase.
    EXPECT_EQ(flash_->bytes(0x10000, 2), (Bytes{0x00, 0x02}));
    EXPECT_EQ(sector2(), expectedSector2(0x2FFFC, value));
}

// The journal is marked but sector 2 not yet erased, so the next Initialize copies the backup
// back. A direct write backs up the old content, hence the new value is gone afterwards.
TEST_F(CCamMemorySPITest, PowerCutAfterTheMarkIsRestoredAtTheNextInitialize) {
    start();
    // erase backup, program the copy (one request per transport block), mark
    flash_->powerCutAfter(1 + sectorRequests() + 1);
    const Bytes value = {0xAB, 0xCD};
    // The power goes at the erase of sector 2. With 4 KB blocks the allowance is 1 + 16 + 1 = 18
    // program and erase requests; the reads before them do not count.
    EXPECT_NE(memory_.Write(1, value.data(), 2, 0), 0);
    flash_->restorePower();
    EXPECT_EQ(flash_->bytes(0x10000, 2), (Bytes{0x0F, 0x02}));
    CCamMemorySPI next;
    EXPECT_EQ(next.Initialize(transport_.get(), nullptr), 0);
    EXPECT_EQ(sector2(), expectedSector2(kSector2, {0xFF, 0xFF}));
    EXPECT_EQ(flash_->bytes(0x10000, 2), (Bytes{0x00, 0x02}));
}

// The mark 0x0F asks for a restore, but following it into sector 0 would replace the content there
// with the backup. Initialize therefore succeeds, logs the fact and leaves the sector alone.
TEST_F(CCamMemorySPITest, JournalNamingAnotherSectorIsLeftAlone) {
    start();
    const Bytes boot = pattern(0x5000, 1);
    flash_->setBytes(0, boot);
    flash_->setBytes(0x10000, {0x0F, 0x00});  // names sector 0: damaged
    CCamMemorySPI next;
    EXPECT_EQ(next.Initialize(transport_.get(), nullptr), 0);
    EXPECT_EQ(flash_->bytes(0, 0x5000), boot);
    EXPECT_EQ(flash_->eraseCount(0), 0);
    EXPECT_TRUE(logged("journal names sector 0, left alone"));
}

// The programming reports no error; the read-back finds the difference and gives -37. The flip is
// set for 0x2FFFC, so the backup of that byte at 0x1FFFC is not affected.
TEST_F(CCamMemorySPITest, BitFlipOnProgramIsCaught) {
    start();
    flash_->flipBitOnProgram(0x2FFFC, 0x01);
    const Bytes value = {0xAB, 0xCD};
    EXPECT_EQ(memory_.Write(1, value.data(), 2, 0), -37);
    EXPECT_TRUE(logged("CCamMemorySPI::Write memory alarm, buffers not equal - "));
}

// The expected size is the number of bytes from 0x30500, where record 9 starts, to the end of the
// part, less one: 524288 - 197888 - 1 = 326399 for 512 KB. The image is the whole part.
struct GeometryCase {
    const char* name;
    SimSpiFlash::Capacity capacity;
    int size;
    int image;
};

const GeometryCase kGeometryCases[] = {
    {"SignatureOfTheLargePart", SimSpiFlash::Capacity::Large4M, 3996415, 4194304},
    {"AnyOtherSignature", SimSpiFlash::Capacity::Small512K, 326399, 524288},
};

class CCamMemorySPIGeometryTest : public CCamMemorySPITest,
                                  public ::testing::WithParamInterface<GeometryCase> {};

TEST_P(CCamMemorySPIGeometryTest, MeasuresBySignature) {
    start(GetParam().capacity);
    EXPECT_EQ(initResult_, 0);
    int size = 0;
    EXPECT_EQ(memory_.GetSize(&size), 0);
    EXPECT_EQ(size, GetParam().size);
    int image = 0;
    EXPECT_EQ(memory_.ReadAll(nullptr, &image), 0);
    EXPECT_EQ(image, GetParam().image);
}

INSTANTIATE_TEST_SUITE_P(Parts, CCamMemorySPIGeometryTest, ::testing::ValuesIn(kGeometryCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CCamMemorySPITest, FailedSignatureReadIsMeasuredAgain) {
    flash_ = std::make_unique<SimSpiFlash>(SimSpiFlash::Capacity::Large4M);
    // Armed before Initialize, which is why start() is not used here. One request fails, so the
    // signature read that GetSize causes later succeeds.
    flash_->failNext(Op::Signature);
    open(kFx3Product, flash_.get());
    EXPECT_EQ(memory_.Initialize(transport_.get(), nullptr), -12);
    int size = 0;
    EXPECT_EQ(memory_.GetSize(&size), 0);
    EXPECT_EQ(size, 3996415);
}

// An empty answer to the signature read is no signature: nothing is measured from it.
TEST_F(CCamMemorySPITest, EmptySignatureReplyIsMeasuredAgain) {
    flash_ = std::make_unique<SimSpiFlash>(SimSpiFlash::Capacity::Large4M);
    open(kFx3Product, flash_.get());
    reader_->bridge().shortReply(0xB7, 0);
    EXPECT_EQ(memory_.Initialize(transport_.get(), nullptr), -12);
    int size = 0;
    EXPECT_EQ(memory_.GetSize(&size), 0);
    EXPECT_EQ(size, 3996415);
    int image = 0;
    EXPECT_EQ(memory_.ReadAll(nullptr, &image), 0);
    EXPECT_EQ(image, 4194304);
}

// Byte 0 of the head times byte 1 is the offset from 0x30100; bytes 2 and 3 are the payload
// length, high byte first. {20, 16, 0x01, 0x40} gives 0x30100 + 320 = 0x30240 and 0x140 bytes.
// With 60 the entry would run from 0x304C0 to 0x30600, past 0x30500 where record 9 starts, and is
// refused.
struct CalibrationCase {
    const char* name;
    Bytes head;
    int result;
    std::uint32_t address;
};

const CalibrationCase kCalibrationCases[] = {
    {"EntryInsideTheArea", {20, 16, 0x01, 0x40}, 0, 0x30240},
    {"EntryRunningPastTheArea", {60, 16, 0x01, 0x40}, -2, 0},
};

class CCamMemorySPICalibrationTest : public CCamMemorySPITest,
                                     public ::testing::WithParamInterface<CalibrationCase> {};

TEST_P(CCamMemorySPICalibrationTest, HeadPlacesAndBoundsTheEntry) {
    start();
    const CalibrationCase& c = GetParam();
    const Bytes data = calibration(c.head, 0x140);
    EXPECT_EQ(memory_.Write(12, data.data(), static_cast<int>(data.size()), 0), c.result);
    if (c.result == 0)
        EXPECT_EQ(flash_->bytes(c.address, 0x140), Bytes(data.begin() + 4, data.end()));
    else
        EXPECT_TRUE(flash_->log().empty());
}

INSTANTIATE_TEST_SUITE_P(Heads, CCamMemorySPICalibrationTest,
                         ::testing::ValuesIn(kCalibrationCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The payload fills 0x30100 to 0x3011F. Its neighbours must stay erased, which also shows that the
// four head bytes are not stored.
TEST_F(CCamMemorySPITest, CalibrationWriteStoresThePayloadOnly) {
    start();
    const Bytes data = calibration({0, 16, 0x00, 0x20}, 32);
    ASSERT_EQ(memory_.Write(12, data.data(), 36, 0), 0);
    EXPECT_EQ(flash_->bytes(0x30100, 32), Bytes(data.begin() + 4, data.end()));
    EXPECT_EQ(flash_->bytes(0x300FF, 1), Bytes{0xFF});
    EXPECT_EQ(flash_->bytes(0x30120, 1), Bytes{0xFF});
}

// The offset is 326384, so 16 bytes end at 326400, one more than GetSize reports for this part.
TEST_F(CCamMemorySPITest, SettingsWritePastTheSmallPartIsRefusedWithoutTraffic) {
    start(SimSpiFlash::Capacity::Small512K);
    const Bytes data(16, 0x33);
    EXPECT_EQ(memory_.Write(9, data.data(), 16, 326399 - 15), -2);
    EXPECT_TRUE(flash_->log().empty());
}

// 0x100 is refused like 0, so a nonzero argument alone is not enough.
TEST_F(CCamMemorySPITest, EraseNeedsItsFlag) {
    start();
    EXPECT_EQ(memory_.EraseTotalMemory(0), -2);
    EXPECT_EQ(memory_.EraseTotalMemory(0x100), -2);
    EXPECT_TRUE(flash_->log().empty());
}

// The small part has 0x80000 / 0x10000 = 8 sectors. The first erase fails, the other seven are
// still sent, and the error is returned at the end.
TEST_F(CCamMemorySPITest, EraseGoesOnAfterAFailedSectorAndReportsIt) {
    start(SimSpiFlash::Capacity::Small512K);
    flash_->failNext(Op::Erase);
    EXPECT_EQ(memory_.EraseTotalMemory(1), -12);
    const auto log = flash_->log();
    ASSERT_EQ(log.size(), 8u);
    EXPECT_FALSE(log[0].ok);
    EXPECT_TRUE(log[7].ok);
}

TEST_F(CCamMemorySPITest, WriteAcrossASectorBoundaryRewritesBoth) {
    start();
    const Bytes data = pattern(16, 0x70);
    ASSERT_EQ(memory_.Write(9, data.data(), 16, 0xFAF8), 0);  // 0x3FFF8 to 0x40007
    EXPECT_EQ(flash_->bytes(0x3FFF8, 16), data);
    EXPECT_EQ(flash_->eraseCount(3), 1);
    EXPECT_EQ(flash_->eraseCount(4), 1);
}

// One byte more than a 64 KB sector holds.
TEST_F(CCamMemorySPITest, BootImageLongerThanItsSectorIsRefused) {
    start();
    const Bytes image(0x10001, 0x12);
    EXPECT_EQ(memory_.Write(13, image.data(), 0x10001, 0), -2);
    EXPECT_TRUE(flash_->log().empty());
}

class CCamMemorySPIRefusalTest : public CCamMemorySPITest,
                                 public ::testing::WithParamInterface<RefusedWrite> {};

TEST_P(CCamMemorySPIRefusalTest, RefusesBeforeAnyTraffic) {
    start();
    const RefusedWrite& c = GetParam();
    EXPECT_EQ(memory_.Write(c.record, c.data.data(), c.length, c.offset), -2);
    EXPECT_TRUE(flash_->log().empty());
}

INSTANTIATE_TEST_SUITE_P(Arguments, CCamMemorySPIRefusalTest, ::testing::ValuesIn(kRefusedWrites),
                         [](const auto& info) { return std::string(info.param.name); });

// RAM mapping.

TEST_F(CCamMemorySPITest, MappedRecordsShareOneLoadAndOneWriteBack) {
    start();
    ASSERT_EQ(memory_.StartRamMapping(), 0);
    const Bytes first = {0x11, 0x22};
    const Bytes second = {0x33, 0x44};
    ASSERT_EQ(memory_.Write(1, first.data(), 2, 0), 0);
    // Record 5 lies in the sector the first write loaded, so neither the journal nor the sector is
    // read again.
    ASSERT_EQ(memory_.Write(5, second.data(), 2, 0), 0);
    EXPECT_EQ(trace(), (std::vector<Access>{{Op::Read, 0x10000, 0x100, true},  // journal
                                            {Op::Read, 0x20000, 0x10000, true}}));
    Bytes back(2);
    ASSERT_EQ(memory_.Read(1, back.data(), 2, 0), 0);
    EXPECT_EQ(back, first);
    // the flash still holds the old value
    EXPECT_EQ(flash_->bytes(0x2FFFC, 2),
              Bytes(records_.begin() + 0xFFFA, records_.begin() + 0xFFFC));
    // One erase carries both changes to the flash, and the journal ends confirmed.
    EXPECT_EQ(memory_.FinishRamMapping(), 0);
    Bytes expected = expectedSector2(0x2FFFC, first);
    std::copy(second.begin(), second.end(), expected.begin() + 0xFFFE);
    EXPECT_EQ(sector2(), expected);
    EXPECT_EQ(flash_->eraseCount(2), 1);
    EXPECT_EQ(flash_->bytes(0x10000, 2), (Bytes{0x00, 0x02}));
}

// Starting loads nothing by itself, so a batch without an access has nothing to write back.
TEST_F(CCamMemorySPITest, FinishingWithNothingLoadedTouchesNothing) {
    start();
    ASSERT_EQ(memory_.StartRamMapping(), 0);
    EXPECT_EQ(memory_.FinishRamMapping(), 0);
    EXPECT_TRUE(flash_->log().empty());
}

// Record 9 starts at 0x30500, so this offset is the first address past the part. The bound is
// checked before a sector is loaded.
TEST_F(CCamMemorySPITest, MappedAccessPastTheSmallPartLoadsNothing) {
    start(SimSpiFlash::Capacity::Small512K);
    ASSERT_EQ(memory_.StartRamMapping(), 0);
    Bytes buffer(16);
    EXPECT_EQ(memory_.Read(9, buffer.data(), 16, 0x80000 - 0x30500), -2);
    EXPECT_EQ(memory_.FinishRamMapping(), 0);
    EXPECT_TRUE(flash_->log().empty());
}

// The 16 bytes span sectors 3 and 4. Taking the second half while the first sector is missing
// would let the finish store half a record.
TEST_F(CCamMemorySPITest, MappedWriteWhoseFirstSectorFailsToLoadCopiesNothing) {
    start();
    ASSERT_EQ(memory_.StartRamMapping(), 0);
    flash_->failNext(Op::Read);
    const Bytes data = pattern(16, 0x70);
    EXPECT_EQ(memory_.Write(9, data.data(), 16, 0xFAF8), -12);
    EXPECT_EQ(memory_.FinishRamMapping(), 0);
    EXPECT_EQ(flash_->bytes(0x3FFF8, 16), Bytes(16, 0xFF));
}

// Unlike a direct write, the write-back puts the updated sector into the backup, so the restore
// yields the new value although sector 2 was erased and not yet programmed.
TEST_F(CCamMemorySPITest, PowerCutDuringTheWriteBackIsRestored) {
    start();
    ASSERT_EQ(memory_.StartRamMapping(), 0);
    const Bytes value = {0xAB, 0xCD};
    ASSERT_EQ(memory_.Write(1, value.data(), 2, 0), 0);
    // erase backup, program the copy, mark, erase sector 2
    flash_->powerCutAfter(1 + sectorRequests() + 1 + 1);
    EXPECT_NE(memory_.FinishRamMapping(), 0);
    flash_->restorePower();
    CCamMemorySPI next;
    EXPECT_EQ(next.Initialize(transport_.get(), nullptr), 0);
    EXPECT_EQ(sector2(), expectedSector2(0x2FFFC, value));
}

// A sector-2 update that did not finish leaves the journal marked; whichever path updates the
// sector next restores it first, so no record is lost and none reads back erased.
enum class Interruption { AfterTheErase, ReadBackMismatch };
enum class NextUpdate { Direct, MappedBatch };

struct InterruptedCase {
    const char* name;
    Interruption interruption;
    NextUpdate next;
};

const InterruptedCase kInterruptedCases[] = {
    {"ErasedThenDirectWrite", Interruption::AfterTheErase, NextUpdate::Direct},
    {"ErasedThenMappedBatch", Interruption::AfterTheErase, NextUpdate::MappedBatch},
    {"MismatchThenDirectWrite", Interruption::ReadBackMismatch, NextUpdate::Direct},
    {"MismatchThenMappedBatch", Interruption::ReadBackMismatch, NextUpdate::MappedBatch},
};

class CCamMemorySPIInterruptedTest : public CCamMemorySPITest,
                                     public ::testing::WithParamInterface<InterruptedCase> {};

// Both interruptions leave the old sector 2 in the backup. An update that began by erasing the
// backup would destroy the last good copy, so it restores first and then applies its own value.
TEST_P(CCamMemorySPIInterruptedTest, NextUpdateKeepsEveryRecord) {
    const InterruptedCase& c = GetParam();
    start();
    const Bytes lost = {0xAB, 0xCD};
    if (c.interruption == Interruption::AfterTheErase) {
        // erase backup, program the copy, mark, erase sector 2: its programming never happens
        flash_->powerCutAfter(1 + sectorRequests() + 1 + 1);
        EXPECT_NE(memory_.Write(1, lost.data(), 2, 0), 0);
        flash_->restorePower();
        EXPECT_EQ(flash_->bytes(0x2FFFC, 2), (Bytes{0xFF, 0xFF}));
    } else {
        // This byte lies outside record 1, so the mismatch shows that the read-back covers more
        // than the bytes asked for.
        flash_->flipBitOnProgram(0x2FFF0, 0x01);
        EXPECT_EQ(memory_.Write(1, lost.data(), 2, 0), -37);
    }
    ASSERT_EQ(flash_->bytes(0x10000, 2), (Bytes{0x0F, 0x02}));

    const Bytes value = {0x77, 0x88};
    if (c.next == NextUpdate::Direct) {
        EXPECT_EQ(memory_.Write(5, value.data(), 2, 0), 0);
    } else {
        ASSERT_EQ(memory_.StartRamMapping(), 0);
        EXPECT_EQ(memory_.Write(5, value.data(), 2, 0), 0);
        Bytes first(2);
        EXPECT_EQ(memory_.Read(1, first.data(), 2, 0), 0);
        // The value from before the interrupted write: the restore ran before the sector was
        // loaded into RAM.
        EXPECT_EQ(first, Bytes(records_.begin() + 0xFFFA, records_.begin() + 0xFFFC));
        EXPECT_EQ(memory_.FinishRamMapping(), 0);
    }
    EXPECT_EQ(sector2(), expectedSector2(0x2FFFE, value));
    EXPECT_EQ(flash_->bytes(0x10000, 2), (Bytes{0x00, 0x02}));
}

INSTANTIATE_TEST_SUITE_P(Updates, CCamMemorySPIInterruptedTest,
                         ::testing::ValuesIn(kInterruptedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Without the journal an update cannot tell whether the backup is still needed, so it gives up
// with -12. Going on would erase the one good copy of sector 2.
TEST_F(CCamMemorySPITest, UnreadableJournalKeepsTheBackup) {
    start();
    flash_->powerCutAfter(1 + sectorRequests() + 1 + 1);
    const Bytes lost = {0xAB, 0xCD};
    EXPECT_NE(memory_.Write(1, lost.data(), 2, 0), 0);
    flash_->restorePower();
    const Bytes backup = flash_->bytes(0x10000, 0x10000);
    const int backupErases = flash_->eraseCount(1);
    const Bytes value = {0x77, 0x88};
    for (const NextUpdate next : {NextUpdate::Direct, NextUpdate::MappedBatch}) {
        flash_->failNext(Op::Read);  // the journal page
        if (next == NextUpdate::Direct) {
            EXPECT_EQ(memory_.Write(5, value.data(), 2, 0), -12);
        } else {
            ASSERT_EQ(memory_.StartRamMapping(), 0);
            EXPECT_EQ(memory_.Write(5, value.data(), 2, 0), -12);
            EXPECT_EQ(memory_.FinishRamMapping(), 0);
        }
        EXPECT_EQ(flash_->eraseCount(1), backupErases);
        EXPECT_EQ(flash_->bytes(0x10000, 0x10000), backup);
    }
}

// The host's records 7, 8 and 9 share sector 3 with the calibration table: a table save cut
// short by a power loss at any flash request leaves them as they were, and the table either
// old or new, never erased. The rows cut the power after the first erase or program an
// uninterrupted save sends, the second, those around its middle (where the sector's own erase
// falls once the backup is made) and all but its last.
class CCamMemorySPISettingsCutTest : public CCamMemorySPITest,
                                     public ::testing::WithParamInterface<int> {
protected:
    // Puts a head for offset 0 and length 0x20 before the payload, so a 32-byte table takes 36
    // bytes.
    static Bytes tableWrite(const Bytes& payload) {
        Bytes buffer = {0, 16, 0x00, 0x20};
        buffer.insert(buffer.end(), payload.begin(), payload.end());
        return buffer;
    }
    // Gives the measured and the interrupted save the same starting content. Its assertions return
    // from this function alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void startWithRecords() {
        start();
        ASSERT_EQ(memory_.Write(7, seven_.data(), 1, 0), 0);
        ASSERT_EQ(memory_.Write(8, eight_.data(), 1, 0), 0);
        ASSERT_EQ(memory_.Write(9, nine_.data(), 512, 0), 0);
        const Bytes buffer = tableWrite(oldTable_);
        ASSERT_EQ(memory_.Write(12, buffer.data(), 36, 0), 0);
        flash_->clearLog();
    }
    // Counts the raw log, as powerCutAfter counts single requests; trace() would join several into
    // one.
    int saveMutations() const {
        int count = 0;
        for (const Access& a : flash_->log())
            count += a.operation == Op::Program || a.operation == Op::Erase ? 1 : 0;
        return count;
    }

    const Bytes seven_ = {0x01};
    const Bytes eight_ = {0x5A};
    const Bytes nine_ = pattern(512, 0x33);
    const Bytes oldTable_ = pattern(32, 0x10);
    const Bytes newTable_ = pattern(32, 0x90);
};

TEST_P(CCamMemorySPISettingsCutTest, HostRecordsSurviveAnInterruptedTableSave) {
    ASSERT_NO_FATAL_FAILURE(startWithRecords());
    Bytes buffer = tableWrite(newTable_);
    // A complete save first, to learn how many requests it takes with this transport's block size.
    ASSERT_EQ(memory_.Write(12, buffer.data(), 36, 0), 0);
    const int whole = saveMutations();
    ASSERT_NO_FATAL_FAILURE(startWithRecords());
    const int half = whole / 2;
    // For a save of 40 requests the cuts fall after 1, 2, 19, 20, 21, 22 and 39. A cut after 40
    // would let the save finish, and the failure expected below would not occur.
    const int cuts[] = {1, 2, half - 1, half, half + 1, half + 2, whole - 1};
    flash_->powerCutAfter(cuts[GetParam()]);
    EXPECT_NE(memory_.Write(12, buffer.data(), 36, 0), 0);
    flash_->restorePower();

    CCamMemorySPI next;
    ASSERT_EQ(next.Initialize(transport_.get(), nullptr), 0);
    Bytes read7(1), read8(1), read9(512);
    ASSERT_EQ(next.Read(7, read7.data(), 1, 0), 0);
    ASSERT_EQ(next.Read(8, read8.data(), 1, 0), 0);
    ASSERT_EQ(next.Read(9, read9.data(), 512, 0), 0);
    EXPECT_EQ(read7, seven_);
    EXPECT_EQ(read8, eight_);
    EXPECT_EQ(read9, nine_);
    // Read finds the table by the head passed in the buffer and replaces it with payload, so the
    // 32 bytes compare directly with a table.
    Bytes table = {0, 16, 0x00, 0x20};
    table.resize(32);
    ASSERT_EQ(next.Read(12, table.data(), 32, 0), 0);
    EXPECT_TRUE(table == oldTable_ || table == newTable_) << "the table is neither old nor new";
    // The gap between record 8 and the table carried records 7 and 8 in the backup; it is
    // erased again, sector 2 is untouched, and a later update goes through as usual.
    EXPECT_EQ(flash_->bytes(0x30002, 2), (Bytes{0xFF, 0xFF}));
    EXPECT_EQ(sector2(), expectedSector2(kSector2, {0xFF, 0xFF}));
    const Bytes later = {0x02};
    EXPECT_EQ(next.Write(7, later.data(), 1, 0), 0);
    ASSERT_EQ(next.Read(9, read9.data(), 512, 0), 0);
    EXPECT_EQ(read9, nine_);
}

// Yields 0 to 6, the indexes of the cuts array; the two must change together.
INSTANTIATE_TEST_SUITE_P(Cuts, CCamMemorySPISettingsCutTest, ::testing::Range(0, 7),
                         [](const auto& info) { return "Cut" + std::to_string(info.param); });

}  // namespace
