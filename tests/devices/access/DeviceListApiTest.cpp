// The device list as the other subsystems call it.
#include <access/DeviceListApi.h>
#include <gtest/gtest.h>
#include <platform/win32.h>
#include <sim_devicelist/SimDeviceList.h>

#include <ostream>
#include <string>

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

namespace {

struct LoggingCase {
    const char* name;
    int camera;  // -1: no value
    int reader;
    bool expected;
};

void PrintTo(const LoggingCase& c, std::ostream* os) {
    *os << c.name;
}

class LoggingSwitchTest : public ::testing::TestWithParam<LoggingCase> {
protected:
    void SetUp() override { platform::registry::reset(); }
    void TearDown() override { platform::registry::reset(); }
};

TEST_P(LoggingSwitchTest, ReadsTheServiceKeys) {
    const LoggingCase& c = GetParam();
    if (c.camera >= 0)
        platform::registry::setDword(HKEY_LOCAL_MACHINE,
                                     L"SYSTEM\\CurrentControlSet\\Services\\TvkCamera", L"Logging",
                                     static_cast<DWORD>(c.camera));
    if (c.reader >= 0)
        platform::registry::setDword(HKEY_LOCAL_MACHINE,
                                     L"SYSTEM\\CurrentControlSet\\Services\\TarvikReader",
                                     L"Logging", static_cast<DWORD>(c.reader));
    EXPECT_EQ(IsLoggingEnabled(), c.expected);
}

const LoggingCase kLoggingCases[] = {
    {"NoKeys", -1, -1, false},
    {"CameraDriverOn", 1, -1, true},
    {"CameraDriverOffReaderDriverOn", 0, 2, true},
    {"OnlyReaderDriverOn", -1, 1, true},
    {"BothOff", 0, 0, false},
};

INSTANTIATE_TEST_SUITE_P(Values, LoggingSwitchTest, ::testing::ValuesIn(kLoggingCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
