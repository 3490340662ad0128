// The library entry with older readers: opening one by its path, and listing it next to a
// camera reader.
#include <access/ModelTables.h>
#include <access/ReaderLibrary.h>
#include <camreader/SimCameraReader.h>
#include <sim_devicelist/SimDeviceList.h>

#include <cstring>
#include <ostream>
#include <string>

#include "LegacyReaderFixture.h"

namespace {

using namespace legacytest;

// Sixteen bytes counting up from first, so sequence(0x10) runs from 0x10 to 0x1F. The starts 0x10,
// 0x30 and 0x50 used below give ranges that do not overlap, so a list field filled from the wrong
// record fails its comparison.
std::array<std::uint8_t, 16> sequence(std::uint8_t first) {
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

class OlderReaderLibraryTest : public LegacyReaderFixture {};

TEST_F(OlderReaderLibraryTest, APathOfProductC001OpensAnOlderReader) {
    SimLegacyReader& sim = plug(makerReader(0xC001));

    std::shared_ptr<IReaderDevice> reader = OpenReaderDevice(sim.pathA().c_str(), 0);

    ASSERT_NE(reader, nullptr);
    EXPECT_NE(dynamic_cast<ri::CReaderDevice*>(reader.get()), nullptr);
    // Starts at -1, so the later check for 0 also proves that the call wrote its result.
    int isCamera = -1;
    EXPECT_EQ(reader->IsCamReader(&isCamera), 0);
    EXPECT_EQ(isCamera, 0);
    EXPECT_NE(reader->GetUsbDevice()->GetDeviceHandle(), INVALID_HANDLE_VALUE);
    // The reader is moved into the call, so this test holds no reference afterwards. The simulated
    // reader belongs to the fixture and can still be asked for its count: detecting, opening and
    // releasing together opened the driver once.
    ReleaseReaderDevice(std::move(reader), false);
    EXPECT_EQ(sim.driver().opens(), 1);
}

TEST_F(OlderReaderLibraryTest, AnOlderReaderWithAnOldDriverIsNotOpened) {
    SimLegacyReaderConfig config = makerReader(0xC001);
    // Major version 9 is refused, and the caller gets a null pointer instead of a reader object
    // that failed to open.
    config.driver = {9, 0, 0};
    SimLegacyReader& sim = plug(config);
    EXPECT_EQ(OpenReaderDevice(sim.pathA().c_str(), 0), nullptr);
}

struct ListCase {
    const char* name;
    std::uint16_t productId;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const ListCase& c, std::ostream* os) {
    *os << c.name;
}

class OlderReaderListTest : public OlderReaderLibraryTest,
                            public ::testing::WithParamInterface<ListCase> {};

TEST_P(OlderReaderListTest, TheListGoesOnPastTheFieldsAnOlderReaderDoesNotKeep) {
    sim::devicelist::SimDeviceList cameras;
    // This serial number is expected back in record 0, which makes the older reader record 1.
    ASSERT_TRUE(cameras.setSerials({0x05212345}));
    SimLegacyReaderConfig config = makerReader(GetParam().productId);
    // The older reader also appears under the camera interface class, and the path listed for it
    // is that extra interface's path, not pathA().
    config.extraInterfaceClass = &sim::camreader::kCameraInterfaceGuid;
    config.description = L"Older reader";
    config.records.chipId = 0x1621;
    config.records.guid = sequence(0x10);
    // Little-endian words in SYSTEMTIME order: E6 07 is 0x07E6 = 2022, the second word is month 5
    // and the fourth, 0B 00, is day 11.
    config.records.time = {0xE6, 0x07, 0x05, 0x00, 0x02, 0x00, 0x0B, 0x00,
                           0x0C, 0x00, 0x0D, 0x00, 0x0E, 0x00, 0x00, 0x00};  // 11.05.2022
    config.records.userData = sequence(0x30);
    config.records.fkds = sequence(0x50);
    const SimLegacyReader& older = plug(config);
    // Null records and a count of -1 are values the call has to replace.
    DeviceList list{nullptr, -1};

    ASSERT_EQ(GetDevicesListLocked(&list), 0);

    ASSERT_EQ(list.count, 2);
    EXPECT_EQ(list.records[0].size, 804u);
    EXPECT_EQ(list.records[0].serialNumber, 0x05212345u);
    const DeviceListRecord& record = list.records[1];
    EXPECT_EQ(record.size, 804u);
    EXPECT_EQ(std::string(record.devicePath), older.extraPathA());
    EXPECT_STREQ(record.description, "Older reader");
    EXPECT_EQ(record.firmwareVersion, 0x0812u);
    EXPECT_EQ(std::memcmp(&record.deviceGuid, config.records.guid.data(), 16), 0);
    EXPECT_EQ(record.manufactureTime.wYear, 2022);
    EXPECT_EQ(record.manufactureTime.wMonth, 5);
    // An older reader's serial number is computed from its GUID, manufacture time and chip id, so
    // the expected value is built from the listed fields and the chip id configured above.
    EXPECT_EQ(record.serialNumber,
              MakeDeviceSerial(&record.deviceGuid, &record.manufactureTime, 0x1621));
    EXPECT_EQ(std::memcmp(record.userData, config.records.userData.data(), 16), 0);
    EXPECT_EQ(std::memcmp(record.data2, config.records.fkds.data(), 16), 0);
    // From here on come the fields an older reader does not keep: they must read as zero or an
    // empty string, and they must not stop the listing.
    EXPECT_EQ(record.data1, 0u);
    EXPECT_STREQ(record.labelSerial, "");
    EXPECT_EQ(record.magneticData, 0u);
}

const ListCase kListCases[] = {
    {"C001", 0xC001},
    {"C002TypeCoded", 0xC002},
};

INSTANTIATE_TEST_SUITE_P(Products, OlderReaderListTest, ::testing::ValuesIn(kListCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
