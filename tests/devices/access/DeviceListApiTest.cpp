// The device list as the other subsystems call it.
#include <access/DeviceListApi.h>
#include <gtest/gtest.h>
#include <sim_devicelist/SimDeviceList.h>

namespace {

TEST(DeviceListApiTest, WithoutAnyReaderTheListIsEmpty) {
    DeviceList list{reinterpret_cast<DeviceListRecord*>(&list), 7};
    EXPECT_EQ(GetDevicesListLocked(&list), -19621);
    EXPECT_EQ(list.records, nullptr);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(GetDevicesListLocked(nullptr), -19618);
}

TEST(DeviceListApiTest, HandsOutTheListedRecords) {
    sim::devicelist::SimDeviceList cameras;
    cameras.setSerials({0x0012ABCD, 7});
    DeviceList list{nullptr, 0};
    ASSERT_EQ(GetDevicesListLocked(&list), 0);
    ASSERT_EQ(list.count, 2);
    EXPECT_EQ(list.records[0].size, 804u);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&list.records[0]);
    EXPECT_EQ(bytes[748], 0xCD);
    EXPECT_EQ(bytes[751], 0x00);
    EXPECT_EQ(list.records[1].serialNumber, 7u);

    cameras.setSerials({});
    cameras.setResult(-19621);
    EXPECT_EQ(GetDevicesListLocked(&list), -19621);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.records, nullptr);
}

}  // namespace
