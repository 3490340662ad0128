// The readers' driver installation's logging switch.
#include <access/DeviceListApi.h>
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <ostream>
#include <string>

namespace {

// Sets the Logging values of two service keys and checks what IsLoggingEnabled makes of them. Each
// row gives a camera and a reader value; the test writes those that are present, then asks for the
// switch.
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
    // The registry outlives a single test, so it is cleared on both sides: no row sees the values
    // of another, and none are left behind.
    void SetUp() override { platform::registry::reset(); }
    void TearDown() override { platform::registry::reset(); }
};

TEST_P(LoggingSwitchTest, ReadsTheServiceKeys) {
    const LoggingCase& c = GetParam();
    // An absent value and a stored 0 are separate cases, so -1 skips the write.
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

// Either key is enough: camera 0 with reader 2 gives true, which also shows that values other than
// 1 count as on.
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
