// The device list over simulated camera readers: what each record holds, readers that cannot be
// opened or read, and the list's own results.
#include <access/ModelTables.h>
#include <access/ReaderLibrary.h>
#include <gtest/gtest.h>
#include <platform/win32.h>
#include <sim_devicelist/SimDeviceList.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

using sim::devicelist::SimDeviceList;

// Reads the serial by byte offset, low byte first, so the record's binary layout is tested and not
// just a field name. Bytes CD AB 12 00 give 0x0012ABCD. The top byte is widened before the shift
// because shifting an int by 24 could reach its sign bit.
std::uint32_t serialAt748(const DeviceListRecord& record) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
    return bytes[748] | (bytes[749] << 8) | (bytes[750] << 16) | (std::uint32_t{bytes[751]} << 24);
}

// Looks at the whole record, padding included. A cleared record therefore also has size 0, while a
// filled one has 804.
bool allZero(const DeviceListRecord& record) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
    for (std::size_t i = 0; i < sizeof record; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

class DeviceListTest : public ::testing::Test {
protected:
    int list() { return GetDevicesListLocked(&list_); }

    SimDeviceList readers_;
    // The count starts at -1 so that a call that leaves the list untouched cannot pass for an
    // empty result. The array that comes back belongs to the library and is not freed here.
    DeviceList list_{nullptr, -1};
};

// A reader that cannot be opened does not fail the call: it keeps its place as a zeroed record,
// and the second reader stays at index 1 instead of moving up.
TEST_F(DeviceListTest, FirstReaderThatCannotBeOpenedLeavesItsRecordCleared) {
    ASSERT_TRUE(readers_.setSerials({0x0012ABCD, 0x00C0FFEE}));
    readers_.reader(0).driver().failIoctl(0x222018, ERROR_GEN_FAILURE,
                                          sim::camreader::SimCameraDriver::kAlways);

    ASSERT_EQ(list(), 0);

    ASSERT_EQ(list_.count, 2);
    EXPECT_TRUE(allZero(list_.records[0]));
    EXPECT_STREQ(list_.records[0].devicePath, "");
    const DeviceListRecord& second = list_.records[1];
    EXPECT_EQ(second.size, 804u);
    EXPECT_EQ(std::string(second.devicePath), readers_.reader(1).pathA());
    EXPECT_STREQ(second.description, "Camera reader 2");
    EXPECT_EQ(serialAt748(second), 0x00C0FFEEu);
    EXPECT_EQ(second.firmwareVersion, 0x3312u);
    EXPECT_EQ(second.flags & 1u, 1u);  // a type-coded product
}

// Serials whose identities call for different chips: none at all, a parallel-bus sensor, a
// sensor known only by its id, the co-processor; months below and above 9.
struct SerialCase {
    const char* name;
    std::uint32_t serial;
    std::uint16_t chipId;  // what the reader's chip answers
    WORD month;
};

// gtest finds this by argument lookup; without it a failing case would be printed as raw bytes.
void PrintTo(const SerialCase& c, std::ostream* os) {
    *os << c.name;
}

class DeviceListSerialTest : public DeviceListTest,
                             public ::testing::WithParamInterface<SerialCase> {};

// A round trip: the serial in the record must equal the one given, and so must the serial rebuilt
// from the record's own GUID and time with the chip id.
TEST_P(DeviceListSerialTest, SerialIsMadeFromTheStoredIdentityAndTheChip) {
    const SerialCase& c = GetParam();
    ASSERT_TRUE(readers_.setSerials({c.serial}));

    ASSERT_EQ(list(), 0);

    ASSERT_EQ(list_.count, 1);
    const DeviceListRecord& record = list_.records[0];
    EXPECT_EQ(record.size, 804u);
    EXPECT_EQ(serialAt748(record), c.serial);
    EXPECT_EQ(record.manufactureTime.wMonth, c.month);
    EXPECT_EQ(MakeDeviceSerial(&record.deviceGuid, &record.manufactureTime, c.chipId), c.serial);
}

// The top byte holds the month as two decimal digits, so 0x12 is December and not 18. The next
// nibble goes with the chip: 0x05212345 has 2 for chip 0x1621, and 0x10E00001 has E for 0x0265.
const SerialCase kSerialCases[] = {
    {"NoChip", 0x00000007, 0x0000, 0},
    {"Mt9t001", 0x05212345, 0x1621, 5},
    {"IdOnly", 0x0012ABCD, 0x96B1, 0},
    {"Mt9j003December", 0x12A2B3C4, 0x2C01, 12},
    {"CoProcessorOctober", 0x10E00001, 0x0265, 10},
};

INSTANTIATE_TEST_SUITE_P(Serials, DeviceListSerialTest, ::testing::ValuesIn(kSerialCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One bad serial refuses the whole set: 0x0012ABCD is good, yet no reader is made. The refusals
// leave the object usable, as the last call shows.
TEST(SimDeviceListTest, RefusesSerialsNoIdentityGives) {
    SimDeviceList readers;
    EXPECT_FALSE(readers.setSerials({0x0012ABCD, 0x0A000000}));  // month byte 10
    EXPECT_EQ(readers.size(), 0u);
    EXPECT_FALSE(readers.setSerials({0x13000000}));  // month 13
    EXPECT_FALSE(readers.setSerials({0x00F00000}));  // chip nibble 15: no chip has it
    // Months 9 and 12 sit on either side of the refused bytes 0x0A and 0x13.
    EXPECT_TRUE(readers.setSerials({0x09000000, 0x12000000}));
    EXPECT_EQ(readers.size(), 2u);
}

// What the list makes of the installed lights, the abilities and the display type.
struct CapabilityCase {
    const char* name;
    std::vector<std::uint8_t> lights;     // record 5, big-endian
    std::vector<std::uint8_t> abilities;  // record 3, big-endian
    // Empty means that the record is not seeded at all, which is different from a stored type of
    // zero.
    std::vector<std::uint8_t> display;    // record 21, host order; empty: erased
    std::uint32_t lightsCode;
    std::uint32_t abilityBits;
    std::uint32_t abilityBits2;
    std::uint32_t displayBit;  // flags bit 2
    std::uint32_t displayType;
};

void PrintTo(const CapabilityCase& c, std::ostream* os) {
    *os << c.name;
}

class DeviceListCapabilityTest : public DeviceListTest,
                                 public ::testing::WithParamInterface<CapabilityCase> {};

// Seeds the stored records of one reader and checks how the list repacks them. The readers have to
// be made first, since reader 0 exists only after setSerials.
TEST_P(DeviceListCapabilityTest, PacksTheCapabilityBits) {
    const CapabilityCase& c = GetParam();
    ASSERT_TRUE(readers_.setSerials({0x0012ABCD}));
    ASSERT_TRUE(readers_.seedRecord(0, 5, c.lights));
    ASSERT_TRUE(readers_.seedRecord(0, 3, c.abilities));
    if (!c.display.empty()) {
        ASSERT_TRUE(readers_.seedRecord(0, 21, c.display));
    }

    ASSERT_EQ(list(), 0);

    const DeviceListRecord& record = list_.records[0];
    // Many cases expect zeros, which a cleared record would also give, so the record must first be
    // shown to be filled.
    ASSERT_EQ(record.size, 804u);
    EXPECT_EQ(record.lightsCode, c.lightsCode);
    EXPECT_EQ(record.abilityBits, c.abilityBits);
    EXPECT_EQ(record.abilityBits2, c.abilityBits2);
    EXPECT_EQ(record.flags & 1u, 1u);
    // Only bit 2 is compared, so other flags cannot disturb the case.
    EXPECT_EQ(record.flags & 4u, c.displayBit);
    EXPECT_EQ(record.displayType, c.displayType);
}

// Lights 0x03FF, ten bits, become 0x183F: bits 0 to 5, 11 and 12. In 0x0441 bits 0, 6 and 10 are
// set but only bit 0 comes through. Ability bits 20 to 22 give 0xB and bit 23 gives 4. The display
// needs both ability bit 25 (0x02 in the first byte) and a type other than zero.
const CapabilityCase kCapabilityCases[] = {
    {"AllLights", {0x03, 0xFF}, {0x00, 0x00, 0x00, 0x00}, {}, 0x183F, 0, 0, 0, 0},
    {"LightsAboveBitNineDropped", {0x04, 0x41}, {0x00, 0x00, 0x00, 0x00}, {}, 0x0001, 0, 0, 0, 0},
    {"OnlyAbilityBit23", {0x00, 0x00}, {0x00, 0x80, 0x00, 0x00}, {}, 0, 4, 0, 0, 0},
    {"AbilityBits20To22", {0x00, 0x00}, {0x00, 0x70, 0x00, 0x00}, {}, 0, 0xB, 0, 0, 0},
    {"AbilityBits26And30", {0x00, 0x00}, {0x44, 0x00, 0x00, 0x00}, {}, 0, 0, 3, 0, 0},
    {"DisplayOfTypeZero", {0x00, 0x00}, {0x02, 0x00, 0x00, 0x00}, {0x00, 0x00}, 0, 0, 0, 0, 0},
    {"DisplayOfTypeThree", {0x00, 0x00}, {0x02, 0x00, 0x00, 0x00}, {0x03, 0x00}, 0, 0, 0, 4, 3},
    {"DisplayTypeWithoutDisplayBit",
     {0x00, 0x00},
     {0x00, 0x00, 0x00, 0x00},
     {0x03, 0x00},
     0,
     0,
     0,
     0,
     0},
};

INSTANTIATE_TEST_SUITE_P(Records, DeviceListCapabilityTest, ::testing::ValuesIn(kCapabilityCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A silent lights controller is not an error: the second record is still complete and only its
// version stays 0.
TEST_F(DeviceListTest, LightsVersionIsTheControllersAnswer) {
    ASSERT_TRUE(readers_.setSerials({0x0012ABCD, 7}));
    readers_.lights(0).setVersion(0x0517);
    readers_.lights(1).setAnswers(false, false);  // no controller answers: left 0

    ASSERT_EQ(list(), 0);

    EXPECT_EQ(list_.records[0].lightsVersion, 0x0517);
    EXPECT_EQ(list_.records[1].size, 804u);
    EXPECT_EQ(list_.records[1].lightsVersion, 0);
}

// Unlike a reader that cannot be opened, a failed label read stops the walk and is returned as an
// error. The count still covers all three readers, so a caller must tell filled records from
// cleared ones by their content.
TEST_F(DeviceListTest, FailedLabelReadEndsTheListAndClearsOnlyThatRecord) {
    ASSERT_TRUE(readers_.setSerials({0x0012ABCD, 0x00C0FFEE, 7}));
    readers_.failLabelSerialRead(1);

    EXPECT_EQ(list(), -19619);

    ASSERT_EQ(list_.count, 3);
    EXPECT_EQ(list_.records[0].size, 804u);
    EXPECT_EQ(serialAt748(list_.records[0]), 0x0012ABCDu);
    EXPECT_TRUE(allZero(list_.records[1]));
    EXPECT_TRUE(allZero(list_.records[2]));  // never visited
    // The reader was closed: the next list opens it again.
    EXPECT_EQ(list(), -19619);
    // One open per call: the second list opened the reader anew, and neither call tried it twice.
    EXPECT_EQ(readers_.reader(1).driver().opens(), 2);
}

// The text is 14 + 300 = 314 characters long, so it has to be cut.
TEST_F(DeviceListTest, LongDescriptionIsCutTo255Characters) {
    readers_.setDescription(L"Camera reader " + std::wstring(300, L'x'));
    ASSERT_TRUE(readers_.setSerials({0x0012ABCD}));

    ASSERT_EQ(list(), 0);

    const DeviceListRecord& record = list_.records[0];
    EXPECT_EQ(record.size, 804u);
    // strnlen stops at the end of the field, so a missing terminator gives a wrong length instead
    // of a read past it.
    EXPECT_EQ(strnlen(record.description, sizeof record.description), 255u);
    EXPECT_EQ(std::string(record.description, 14), "Camera reader ");
}

TEST_F(DeviceListTest, ListsAtMostFiftyInterfaces) {
    // Readers of a product no family takes: listed, never opened.
    std::vector<std::unique_ptr<sim::camreader::SimCameraReader>> plugged;
    // One more than the limit, each with its own instance string so that they count as separate
    // devices.
    for (int i = 0; i < 51; ++i) {
        sim::camreader::SimCameraReaderConfig config;
        config.productId = 0xE400;
        config.instance = L"7&0&" + std::to_wstring(i);
        plugged.push_back(std::make_unique<sim::camreader::SimCameraReader>(config));
        plugged.back()->plug();
    }

    ASSERT_EQ(list(), 0);

    // The extra reader is dropped silently: the call still returns 0.
    ASSERT_EQ(list_.count, 50);
    EXPECT_TRUE(allZero(list_.records[49]));
}

TEST_F(DeviceListTest, NoReaderLeavesTheCallersListAlone) {
    DeviceListRecord mine{};
    // The list points at a local record with count 1, so resetting either field to null or 0 would
    // be noticed.
    list_ = {&mine, 1};
    EXPECT_EQ(list(), -19621);
    EXPECT_EQ(list_.records, &mine);
    EXPECT_EQ(list_.count, 1);
}

TEST_F(DeviceListTest, NullListAfterSuccessGivesNoListAndUnavailableTouchesNothing) {
    ASSERT_TRUE(readers_.setSerials({0x0012ABCD}));
    ASSERT_EQ(list(), 0);
    // Copies the pointer and not the records, so kept is valid only as long as the library holds
    // on to that array.
    DeviceList kept = list_;

    EXPECT_EQ(GetDevicesListUnavailable(), -19618);
    EXPECT_EQ(serialAt748(kept.records[0]), 0x0012ABCDu);  // still the library's, still valid

    // A null list still frees the array of the previous call. From here on kept.records dangles:
    // its address may be tested, but its contents must not be read.
    EXPECT_EQ(GetDevicesListLocked(nullptr), -19618);
#if defined(__SANITIZE_ADDRESS__)
    // The earlier array is gone: the address sanitizer holds its memory as freed.
    EXPECT_TRUE(__asan_address_is_poisoned(kept.records));
#endif
    EXPECT_EQ(KD_LB_GetDevicesListAll(nullptr), -19618);
}

}  // namespace
