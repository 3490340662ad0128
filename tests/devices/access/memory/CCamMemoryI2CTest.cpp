// The device memory on the I2C EEPROM over the real transport and the simulated blocks.
#include <gtest/gtest.h>

#include <numeric>

#include "MemoryFixture.h"
#include "access/CCamI2C.h"
#include "access/CCamMemoryI2C.h"
#include "camreader/SimMemoryRecords.h"

namespace {

using namespace memorytest;
using hwdevicetvk::CCamI2C;
using hwdevicetvk::CCamMemoryI2C;

// The memory object works through i2c_ on one or two simulated EEPROM blocks. Tests call start to
// choose how many blocks there are, then compare what the memory object reports with the contents
// and the log of the chips.
class CCamMemoryI2CTest : public MemoryFixture {
protected:
    // The blocks page and run write cycles as the chips do: a write wraps within its 128-byte
    // page, and the next transfers after one are not acknowledged.
    void attachBlocks(bool large) {
        lower_ = &bus_.attach<SimEeprom>(SimEeprom::kLowerBlockId);
        if (large)
            upper_ = &bus_.attach<SimEeprom>(SimEeprom::kUpperBlockId);
        // upper_ is null when only the lower block is attached, so loops over the pair have to
        // skip it.
        for (SimEeprom* block : {lower_, upper_}) {
            if (block == nullptr)
                continue;
            block->setPageSize(kPage);
            block->setBusyNacks(kBusyTransfers);
        }
    }
    // The blocks are attached first because Initialize probes for the upper one. The logs are
    // cleared last, so that a test which expects an empty bus log does not see that probe.
    void start(bool large) {
        attachBlocks(large);
        open(kFx2Product);
        // A failure here leaves only this helper, not the test; initResult_ then keeps its -100.
        ASSERT_EQ(i2c_.Initialize(transport_.get()), 0);
        initResult_ = memory_.Initialize(transport_.get(), &i2c_);
        clearLogs();
    }
    static constexpr std::size_t kPage = 128;
    static constexpr int kBusyTransfers = 2;
    // Bytes each block received through register writes, in order: {first register, count}.
    std::vector<std::pair<std::uint16_t, std::size_t>> writeRuns(std::uint16_t id) const {
        std::vector<std::pair<std::uint16_t, std::size_t>> runs;
        for (const auto& t : bus_.log()) {
            // Attempts the busy chip did not acknowledge stored nothing. Counting them would make
            // a repeated write look like two.
            if (t.id != id || t.operation != SimI2COperation::WriteReg || !t.acked)
                continue;
            // Joins pieces that follow each other: {0x2000, 128} and then a write of 128 at 0x2080
            // become {0x2000, 256}. A gap, an overlap or a piece out of order starts a new run.
            if (!runs.empty() && runs.back().first + runs.back().second == t.reg)
                runs.back().second += t.bytes.size();
            else
                runs.push_back({t.reg, t.bytes.size()});
        }
        return runs;
    }
    CCamI2C i2c_;
    CCamMemoryI2C memory_;
    SimEeprom* lower_ = nullptr;
    SimEeprom* upper_ = nullptr;
    int initResult_ = -100;
};

// size is the room for settings as GetSize reports it; image is the length of the whole memory
// image.
struct SizeCase {
    const char* name;
    bool large;
    int size;
    int image;
};

// Each block counts 0xFF00 bytes, as its last 0x100 are left out: 65280 for one, 130560 for two.
// The settings begin at 0x2000 in the lower block, so 8192 bytes less remain for them: 57088 and
// 122368.
const SizeCase kSizeCases[] = {
    {"UpperBlockAbsent", false, 57088, 65280},
    {"UpperBlockPresent", true, 122368, 130560},
};

class CCamMemoryI2CSizeTest : public CCamMemoryI2CTest,
                              public ::testing::WithParamInterface<SizeCase> {};

TEST_P(CCamMemoryI2CSizeTest, MeasuresTheBlocks) {
    start(GetParam().large);
    EXPECT_EQ(initResult_, 0);
    int size = 0;
    EXPECT_EQ(memory_.GetSize(&size), 0);
    EXPECT_EQ(size, GetParam().size);
    int image = 0;
    // With a null buffer ReadAll copies nothing and only reports the length.
    EXPECT_EQ(memory_.ReadAll(nullptr, &image), 0);
    EXPECT_EQ(image, GetParam().image);
}

INSTANTIATE_TEST_SUITE_P(Parts, CCamMemoryI2CSizeTest, ::testing::ValuesIn(kSizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CCamMemoryI2CTest, SettingsWriteAcrossTheBlocksSplitsAtTheBoundary) {
    start(true);
    // Longer by 0x100 than what the lower block can take: from 0x2000 up to 0xFEFF there is room
    // for 0xDF00 bytes, and the rest has to go to the start of the upper block.
    const Bytes data = pattern(0xE000, 3);
    ASSERT_EQ(memory_.Write(9, data.data(), 0xE000, 0), 0);
    // The data goes out in small pieces, but a single merged run shows that they were sent in
    // order, without gaps and without touching the end of the block.
    EXPECT_EQ(writeRuns(0x0351), (std::vector<std::pair<std::uint16_t, std::size_t>>{{0x2000, 0xDF00}}));
    EXPECT_EQ(writeRuns(0x0355), (std::vector<std::pair<std::uint16_t, std::size_t>>{{0x0000, 0x100}}));
    EXPECT_EQ(lower_->bytes(0x2000, 0xDF00), Bytes(data.begin(), data.begin() + 0xDF00));
    EXPECT_EQ(upper_->bytes(0, 0x100), Bytes(data.begin() + 0xDF00, data.end()));
    Bytes back(0xE000);
    ASSERT_EQ(memory_.Read(9, back.data(), 0xE000, 0), 0);
    EXPECT_EQ(back, data);
}

TEST_F(CCamMemoryI2CTest, SettingsWritePastTheSmallPartIsRefused) {
    start(false);
    const Bytes data(0x101, 0x44);
    EXPECT_EQ(memory_.Write(9, data.data(), 0x101, 0xDE00), -2);  // ends at 0xDF01
    EXPECT_TRUE(logged("CCamMemoryI2C::512ERROR! Incorrect length - (257)"));
    EXPECT_TRUE(bus_.log().empty());
}

// Record 5 has no fixed place: the two bytes of record 1 decide its address. 0x00, 0x0B is device
// type 11, with the high byte first.
struct Record5Case {
    const char* name;
    Bytes deviceType;
    std::uint16_t address;
};

const Record5Case kRecord5Cases[] = {
    {"DeviceType11MovesIt", {0x00, 0x0B}, 0x1FF6},
    {"OtherDeviceType", {0x00, 0x0C}, 0x1FF0},
};

class CCamMemoryI2CRecord5Test : public CCamMemoryI2CTest,
                                 public ::testing::WithParamInterface<Record5Case> {};

TEST_P(CCamMemoryI2CRecord5Test, GoesWhereTheDeviceTypePutsIt) {
    start(false);
    // Set after start, so the right address is found only if the device type is looked up after
    // Initialize has finished.
    lower_->setBytes(0x1FF2, GetParam().deviceType);  // record 1
    const Bytes value = {0x5A, 0xA5};
    ASSERT_EQ(memory_.Write(5, value.data(), 2, 0), 0);
    EXPECT_EQ(lower_->bytes(GetParam().address, 2), value);
}

INSTANTIATE_TEST_SUITE_P(DeviceTypes, CCamMemoryI2CRecord5Test, ::testing::ValuesIn(kRecord5Cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CCamMemoryI2CTest, RecordNotKeptHereAnswersMinusOneWithoutTraffic) {
    start(false);
    std::uint8_t buffer[4] = {};
    // -1 says that this memory does not hold the record, as distinct from the -2 for bad
    // arguments.
    EXPECT_EQ(memory_.Read(18, buffer, 4, 0), -1);
    EXPECT_TRUE(bus_.log().empty());
}

TEST_F(CCamMemoryI2CTest, EraseLeavesTheLastPageOfEachBlock) {
    start(true);
    // A value other than the erased 0xFF shows both what was erased and what was left alone.
    lower_->fill(0x5A);
    upper_->fill(0x5A);
    ASSERT_EQ(memory_.EraseTotalMemory(1), 0);
    for (SimEeprom* block : {lower_, upper_}) {
        // The first 65280 bytes must read as erased, while the final 256, the part not counted in
        // the sizes, must keep the fill value.
        EXPECT_EQ(block->bytes(0, 0xFF00), Bytes(0xFF00, 0xFF));
        EXPECT_EQ(block->bytes(0xFF00, 0x100), Bytes(0x100, 0x5A));
    }
}

TEST_F(CCamMemoryI2CTest, CalibrationWriteStoresThePayloadOnly) {
    start(false);
    lower_->fill(0x00);
    const Bytes data = calibration({0, 16, 0x00, 0x20}, 32);
    // The 36 bytes are a header of 4 and a payload of 32. Only the payload is stored, at 0x1C00 to
    // 0x1C1F; with the header it would run on to 0x1C23, past the byte checked last.
    ASSERT_EQ(memory_.Write(12, data.data(), 36, 0), 0);
    EXPECT_EQ(lower_->bytes(0x1C00, 32), Bytes(data.begin() + 4, data.end()));
    EXPECT_EQ(lower_->bytes(0x1C20, 1), Bytes{0x00});
}

class CCamMemoryI2CRefusalTest : public CCamMemoryI2CTest,
                                 public ::testing::WithParamInterface<RefusedWrite> {};

TEST_P(CCamMemoryI2CRefusalTest, RefusesBeforeAnyTraffic) {
    // Both blocks are present, so no refusal can be put down to a missing upper block.
    start(true);
    const RefusedWrite& c = GetParam();
    EXPECT_EQ(memory_.Write(c.record, c.data.data(), c.length, c.offset), -2);
    Bytes buffer(64);
    // A read with the same arguments must be refused too; negative lengths and record 12 are
    // checked for the write alone.
    if (c.length >= 0 && c.record != 12) {
        EXPECT_EQ(memory_.Read(c.record, buffer.data(), c.length, c.offset), -2);
    }
    EXPECT_TRUE(bus_.log().empty());
}

INSTANTIATE_TEST_SUITE_P(Arguments, CCamMemoryI2CRefusalTest, ::testing::ValuesIn(kRefusedWrites),
                         [](const auto& info) { return std::string(info.param.name); });

// Transfers that end exactly at the usable end of their area, and one byte past it.
struct BoundaryCase {
    const char* name;
    bool large;
    int record;
    int offset;
    int length;
    // Tells which half of the test applies: a full write and read back, or a refusal that changes
    // nothing.
    bool fits;
};

// The settings rows end at offset plus length: 0xDE00 + 0x100 is 0xDF00, the whole small part of
// 57088 bytes, and 0x1DD00 + 0x100 is 0x1DE00, the large part of 122368. The rows with fits false
// ask for one byte more.
const BoundaryCase kBoundaryCases[] = {
    // record 1 at 0x1FF2; the lower block is usable up to 0xFEFF
    {"FixedRecordToTheBlockEnd", false, 1, 0, 0xFF00 - 0x1FF2, true},
    {"FixedRecordOnePastTheBlockEnd", false, 1, 0, 0xFF00 - 0x1FF2 + 1, false},
    {"SettingsToTheSmallEnd", false, 9, 0xDE00, 0x100, true},
    {"SettingsOnePastTheSmallEnd", false, 9, 0xDE00, 0x101, false},
    {"SettingsToTheLargeEnd", true, 9, 0x1DD00, 0x100, true},
    {"SettingsOnePastTheLargeEnd", true, 9, 0x1DD00, 0x101, false},
};

class CCamMemoryI2CBoundaryTest : public CCamMemoryI2CTest,
                                  public ::testing::WithParamInterface<BoundaryCase> {};

TEST_P(CCamMemoryI2CBoundaryTest, WorksToTheUsableEndAndNotPast) {
    const BoundaryCase& c = GetParam();
    start(c.large);
    // A varied pattern rather than one value, so that a stray write anywhere is likely to show
    // against the copies taken next.
    for (SimEeprom* block : {lower_, upper_}) {
        if (block != nullptr)
            block->setBytes(0, pattern(SimEeprom::kSize, 5));
    }
    const Bytes lowerBefore = lower_->contents();
    const Bytes upperBefore = upper_ != nullptr ? upper_->contents() : Bytes{};
    const Bytes data = pattern(static_cast<std::size_t>(c.length), 0x61);
    Bytes back(data.size(), 0x00);
    // A transfer that is too long must be refused as a whole: no part that would fit is written,
    // and the chips are not even addressed.
    if (!c.fits) {
        EXPECT_EQ(memory_.Write(c.record, data.data(), c.length, c.offset), -2);
        EXPECT_EQ(memory_.Read(c.record, back.data(), c.length, c.offset), -2);
        EXPECT_TRUE(bus_.log().empty());
        EXPECT_EQ(lower_->contents(), lowerBefore);
        if (upper_ != nullptr) {
            EXPECT_EQ(upper_->contents(), upperBefore);
        }
        return;
    }
    ASSERT_EQ(memory_.Write(c.record, data.data(), c.length, c.offset), 0);
    ASSERT_EQ(memory_.Read(c.record, back.data(), c.length, c.offset), 0);
    EXPECT_EQ(back, data);
    for (SimEeprom* block : {lower_, upper_}) {
        if (block == nullptr)
            continue;
        EXPECT_EQ(block->bytes(0xFF00, 0x100), Bytes(lowerBefore.begin() + 0xFF00, lowerBefore.end()))
            << "the last 256 bytes of a block are never written";
    }
    EXPECT_EQ(lower_->bytes(0, 8), Bytes(lowerBefore.begin(), lowerBefore.begin() + 8))
        << "the boot record stays";
}

INSTANTIATE_TEST_SUITE_P(Ends, CCamMemoryI2CBoundaryTest, ::testing::ValuesIn(kBoundaryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A read right after a write meets the chip in its write cycle, when the bridge answers with
// its status byte in place of the data. A one-byte read must still return the stored byte, at
// either end of each area too.
struct OneByteCase {
    const char* name;
    bool large;
    int record;
    int offset;
};

// The last offsets are one below the sizes of the two parts: 0xDEFF is 57087 and 0x1DDFF is
// 122367.
const OneByteCase kOneByteCases[] = {
    {"Status", false, 7, 0},
    {"SettingsFirstByte", false, 9, 0},
    {"SettingsLastByteOfTheSmallPart", false, 9, 0xDEFF},
    {"SettingsLastByteOfTheLargePart", true, 9, 0x1DDFF},
};

class CCamMemoryI2COneByteTest : public CCamMemoryI2CTest,
                                 public ::testing::WithParamInterface<OneByteCase> {};

TEST_P(CCamMemoryI2COneByteTest, ReadRightAfterAWriteGetsTheWrittenByte) {
    const OneByteCase& c = GetParam();
    start(c.large);
    // Two values, because a status byte returned as data could match one of them by chance but not
    // both. The second write also exposes a read that returns the earlier value.
    for (const std::uint8_t value : {std::uint8_t{0x01}, std::uint8_t{0x5A}}) {
        ASSERT_EQ(memory_.Write(c.record, &value, 1, c.offset), 0);
        std::uint8_t back = 0;
        ASSERT_EQ(memory_.Read(c.record, &back, 1, c.offset), 0);
        EXPECT_EQ(back, value);
    }
}

INSTANTIATE_TEST_SUITE_P(Records, CCamMemoryI2COneByteTest, ::testing::ValuesIn(kOneByteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A probe that fails for another reason than the absent block's status measures nothing: the
// part counts as small meanwhile and is measured again at the next GetSize.
TEST_F(CCamMemoryI2CTest, FailedProbeCountsAsSmallUntilMeasuredAgain) {
    // The steps of start are spelled out here, as the failure has to be set up after the transport
    // is open and before Initialize probes.
    attachBlocks(true);
    open(kFx2Product);
    ASSERT_EQ(i2c_.Initialize(transport_.get()), 0);
    // Only one request fails, so the later measurement finds the upper block.
    reader_->bridge().failRequest(0xA1, ERROR_GEN_FAILURE, 1);
    EXPECT_EQ(memory_.Initialize(transport_.get(), &i2c_), -12);
    int image = 0;
    // ReadAll does not measure again: the upper block would answer by now, yet the image is still
    // that of the small part.
    EXPECT_EQ(memory_.ReadAll(nullptr, &image), 0);
    EXPECT_EQ(image, 65280);
    const Bytes data(0x100, 0x44);
    // 0xDE01 + 0x100 is 0xDF01, one byte past the small part. The upper block is there, but until
    // it has been measured its room must not be used.
    EXPECT_EQ(memory_.Write(9, data.data(), 0x100, 0xDE01), -2);  // ends past the small part
    EXPECT_TRUE(logged("CCamMemoryI2C::512ERROR! Incorrect length - (256)"));
    int size = 0;
    // This call repeats the probe and keeps the result, which is why ReadAll reports the larger
    // image right after it.
    EXPECT_EQ(memory_.GetSize(&size), 0);
    EXPECT_EQ(size, 122368);
    EXPECT_EQ(memory_.ReadAll(nullptr, &image), 0);
    EXPECT_EQ(image, 130560);
}

}  // namespace
