// Records seeded by number into the simulated flash and EEPROM, and read back as the bridge
// would see them.
#include <camreader/SimEeprom.h>
#include <camreader/SimI2CBus.h>
#include <camreader/SimMemoryRecords.h>
#include <camreader/SimSpiFlash.h>
#include <gtest/gtest.h>

#include <string>

#include "sim/camreader/models/VendorRequests.h"

namespace {

using sim::camreader::SimEeprom;
using sim::camreader::SimI2CBus;
using sim::camreader::SimSpiFlash;
using namespace sim::camreader;
using simtest::readRequest;
using Bytes = std::vector<std::uint8_t>;

// Checks where numbered records sit in the simulated SPI flash and EEPROM, and that seeding and
// reading them keep to those places. Tables of cases drive the address functions and the flash
// area limits, and single tests then seed a record and look at the raw bytes, or fetch them with a
// bridge-style request. The EEPROM side covers two things an address table alone can't show:
// settings that run from the lower block into the upper one, and a record whose place depends on
// the device type already stored.
struct FlashAddressCase {
    const char* name;
    int record;
    std::uint32_t offset;
    // Holds nullopt when the record has no place in the flash, or when an offset is given for a
    // record that takes none, as with record 1 at offset 4.
    std::optional<std::uint32_t> address;
};

class SimFlashRecordAddressTest : public ::testing::TestWithParam<FlashAddressCase> {};

TEST_P(SimFlashRecordAddressTest, PlacesTheRecord) {
    const FlashAddressCase& c = GetParam();
    EXPECT_EQ(simFlashRecordAddress(c.record, c.offset), c.address);
}

// Offsets count in bytes from the record's start: calibration entry 20 of 16 bytes is offset
// 0x140, and 0x30100 + 0x140 gives 0x30240.
const FlashAddressCase kFlashAddressCases[] = {
    {"DeviceType", 1, 0, 0x2FFFC},
    {"Record2", 2, 0, 0x2FFDC},
    {"Record5", 5, 0, 0x2FFFE},
    {"Record7", 7, 0, 0x30000},
    {"Record8", 8, 0, 0x30001},
    {"SettingsAtOffset", 9, 0x20, 0x30520},
    {"Record10", 10, 0, 0x2FD28},
    {"CalibrationEntry20", 12, 20 * 16, 0x30240},
    {"BootImage", 13, 0, 0x00000},
    {"Record25", 25, 0, 0x2FCFE},
    {"Record30", 30, 0, 0x2F8B8},
    {"Record4NotKept", 4, 0, std::nullopt},
    {"Record23NotKept", 23, 0, std::nullopt},
    {"Record31", 31, 0, std::nullopt},
    {"OffsetOnPlainRecord", 1, 4, std::nullopt},
};

// gtest builds the test names from these strings, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Layout, SimFlashRecordAddressTest, ::testing::ValuesIn(kFlashAddressCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct EepromAddressCase {
    const char* name;
    int record;
    // Changes the result for record 5 only in these cases: type 7 gives 0x1FF0, type 11 gives
    // 0x1FF6.
    std::uint16_t deviceType;
    std::uint32_t offset;
    std::optional<std::uint16_t> address;
};

class SimEepromRecordAddressTest : public ::testing::TestWithParam<EepromAddressCase> {};

TEST_P(SimEepromRecordAddressTest, PlacesTheRecord) {
    const EepromAddressCase& c = GetParam();
    EXPECT_EQ(simEepromRecordAddress(c.record, c.deviceType, c.offset), c.address);
}

// The settings start at 0x2000, so offset 0xDF00 would be 0xFF00. The lower block's settings end
// just before that, and a 16-bit address can't name the upper block, hence nullopt.
const EepromAddressCase kEepromAddressCases[] = {
    {"DeviceType", 1, 0, 0, 0x1FF2},
    {"Record3", 3, 0, 0, 0x1BEC},
    {"Record5", 5, 7, 0, 0x1FF0},
    {"Record5OnType11", 5, 11, 0, 0x1FF6},
    {"Record7", 7, 0, 0, 0x1FF4},
    {"SettingsStart", 9, 0, 0, 0x2000},
    {"SettingsInUpperBlock", 9, 0, 0xDF00, std::nullopt},
    {"CalibrationEntry2", 12, 0, 32, 0x1C20},
    {"Record25", 25, 0, 0, 0x1B14},
    {"Record18NotKept", 18, 0, 0, std::nullopt},
    {"Record26NotKept", 26, 0, 0, std::nullopt},
    {"Record0", 0, 0, 0, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Layout, SimEepromRecordAddressTest,
                         ::testing::ValuesIn(kEepromAddressCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimMemoryRecordsTest, FlashRecordIsWhereThePageReadFindsIt) {
    SimSpiFlash flash(SimSpiFlash::Capacity::Large4M);
    ASSERT_TRUE(simSeedFlashRecord(flash, 1, {0x00, 0x0B}));
    // Page 0x02FF starts at 0x2FF00, so record 1 at 0x2FFFC shows up at index 0xFC of the reply.
    const auto page = flash.handle(readRequest(0xB5, 0, 0x02FF, 256));
    ASSERT_TRUE(page.ok);
    EXPECT_EQ(page.data[0xFC], 0x00);
    EXPECT_EQ(page.data[0xFD], 0x0B);
    EXPECT_EQ(page.data[0xFE], 0xFF);
    EXPECT_EQ(simFlashRecord(flash, 1, 2), (Bytes{0x00, 0x0B}));
    // Seeding is not an operation of the part.
    EXPECT_EQ(flash.programCount(2), 0);
    EXPECT_EQ(flash.log().size(), 1u);  // only the page read
}

struct FlashBoundsCase {
    const char* name;
    SimSpiFlash::Capacity capacity;
    int record;
    std::size_t length;
    std::uint32_t offset;
    bool fits;
};

class SimFlashRecordBoundsTest : public ::testing::TestWithParam<FlashBoundsCase> {};

TEST_P(SimFlashRecordBoundsTest, KeepsRecordsInTheirAreas) {
    const FlashBoundsCase& c = GetParam();
    SimSpiFlash flash(c.capacity);
    // The contents are compared after a refusal because a record that doesn't fit must be refused
    // whole, not written up to the limit.
    EXPECT_EQ(simSeedFlashRecord(flash, c.record, Bytes(c.length, 0x00), c.offset), c.fits);
    if (!c.fits) {
        EXPECT_EQ(flash.contents(), Bytes(flash.capacity(), 0xFF));
    }
}

// The limits come from the layout: calibration runs from 0x30100 up to the settings at 0x30500, so
// 0x3F0 + 16 just fits. On the small part, settings end with the chip: 0x30500 + 0x4FAFC + 4 =
// 0x80000. The huge offset would wrap to 0x304F0 in 32-bit arithmetic and look valid.
const FlashBoundsCase kFlashBoundsCases[] = {
    {"CalibrationToAreaEnd", SimSpiFlash::Capacity::Small512K, 12, 16, 0x3F0, true},
    {"CalibrationPastAreaEnd", SimSpiFlash::Capacity::Small512K, 12, 17, 0x3F0, false},
    {"SettingsToSmallEnd", SimSpiFlash::Capacity::Small512K, 9, 4, 0x4FAFC, true},
    {"SettingsPastSmallEnd", SimSpiFlash::Capacity::Small512K, 9, 5, 0x4FAFC, false},
    {"SettingsFitLargePart", SimSpiFlash::Capacity::Large4M, 9, 5, 0x4FAFC, true},
    {"BootImageFillsSectorZero", SimSpiFlash::Capacity::Small512K, 13, 65536, 0, true},
    {"BootImageIntoTheBackup", SimSpiFlash::Capacity::Small512K, 13, 65537, 0, false},
    {"RecordNotKept", SimSpiFlash::Capacity::Small512K, 11, 1, 0, false},
    {"HugeOffset", SimSpiFlash::Capacity::Large4M, 9, 1, 0xFFFFFFF0u, false},
};

INSTANTIATE_TEST_SUITE_P(Areas, SimFlashRecordBoundsTest, ::testing::ValuesIn(kFlashBoundsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimMemoryRecordsTest, SettingsSplitAcrossTheBlocksOfTheLargePart) {
    SimI2CBus bus;
    SimEeprom& lower = bus.attach<SimEeprom>(SimEeprom::kLowerBlockId);
    SimEeprom& upper = bus.attach<SimEeprom>(SimEeprom::kUpperBlockId);
    const Bytes data = simtest::pattern(0x100, 1);
    // Offset 0xDE80 is address 0xFE80, which leaves 0x80 bytes before 0xFF00. The other 0x80 bytes
    // go on at 0x0000 of the upper block, and 0xFF00 in the lower one stays erased.
    ASSERT_TRUE(simSeedEepromRecord(lower, &upper, 9, data, 0xDE80));
    EXPECT_EQ(lower.bytes(0xFE80, 0x80), Bytes(data.begin(), data.begin() + 0x80));
    EXPECT_EQ(lower.bytes(0xFF00, 1), (Bytes{0xFF}));
    EXPECT_EQ(upper.bytes(0x0000, 0x80), Bytes(data.begin() + 0x80, data.end()));
    EXPECT_EQ(simEepromRecord(lower, &upper, 9, 0x100, 0xDE80), data);
    const auto reply = bus.handle(readRequest(0xA1, 0x0355, 0x0000, 0x80));
    EXPECT_EQ(reply.data, Bytes(data.begin() + 0x80, data.end()));
    // The whole area of the large part is 0x1DE00 bytes.
    EXPECT_TRUE(simSeedEepromRecord(lower, &upper, 9, {0x01}, 0x1DDFF));
    EXPECT_EQ(upper.bytes(0xFEFF, 1), (Bytes{0x01}));
    EXPECT_FALSE(simSeedEepromRecord(lower, &upper, 9, {0x01, 0x02}, 0x1DDFF));
}

TEST(SimMemoryRecordsTest, SmallPartEndsItsSettingsAtTheLowerBlock) {
    SimEeprom lower;
    EXPECT_TRUE(simSeedEepromRecord(lower, nullptr, 9, {0x01}, 0xDEFF));
    EXPECT_EQ(lower.bytes(0xFEFF, 1), (Bytes{0x01}));
    // With no upper block the second byte has nowhere to go, so the whole record is refused.
    EXPECT_FALSE(simSeedEepromRecord(lower, nullptr, 9, {0x01, 0x02}, 0xDEFF));
    EXPECT_TRUE(simEepromRecord(lower, nullptr, 9, 1, 0xDF00).empty());
}

TEST(SimMemoryRecordsTest, Record5FollowsTheStoredDeviceType) {
    SimEeprom lower;
    ASSERT_TRUE(simSeedEepromRecord(lower, nullptr, 5, {0xAA, 0xBB}));
    EXPECT_EQ(lower.bytes(0x1FF0, 2), (Bytes{0xAA, 0xBB}));
    // Record 1 is stored high byte first, so these bytes make the device type 11 and move record 5
    // from 0x1FF0 to 0x1FF6. Seed the device type before record 5, or record 5 lands at the other
    // address.
    ASSERT_TRUE(simSeedEepromRecord(lower, nullptr, 1, {0x00, 0x0B}));
    ASSERT_TRUE(simSeedEepromRecord(lower, nullptr, 5, {0xCC, 0xDD}));
    EXPECT_EQ(lower.bytes(0x1FF6, 2), (Bytes{0xCC, 0xDD}));
    EXPECT_EQ(simEepromRecord(lower, nullptr, 5, 2), (Bytes{0xCC, 0xDD}));
    // A device type passed in takes the place of the stored one, so the bytes seeded earlier at
    // 0x1FF0 are still found.
    EXPECT_EQ(simEepromRecord(lower, nullptr, 5, 2, 0, 7), (Bytes{0xAA, 0xBB}));
}

TEST(SimMemoryRecordsTest, EepromCalibrationStopsBeforeRecord2) {
    SimEeprom lower;
    // Calibration starts at 0x1C00, so 16 bytes at 0x3C0 fill 0x1FC0 to 0x1FCF, and a seventeenth
    // is refused.
    EXPECT_TRUE(simSeedEepromRecord(lower, nullptr, 12, Bytes(16, 0x00), 0x3C0));
    EXPECT_EQ(lower.bytes(0x1FC0, 1), (Bytes{0x00}));
    EXPECT_FALSE(simSeedEepromRecord(lower, nullptr, 12, Bytes(17, 0x00), 0x3C0));
    EXPECT_FALSE(simSeedEepromRecord(lower, nullptr, 18, {0x01}));
}

TEST(SimMemoryRecordsTest, CalibrationHeadIsBigEndian) {
    EXPECT_EQ(simCalibrationHead(20, 16, 0x0140), (Bytes{20, 16, 0x01, 0x40}));
}

}  // namespace
