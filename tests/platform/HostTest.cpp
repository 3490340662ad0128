// Host facts, beeps, GUID texts and code-page conversion of the substitute.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <cstring>
#include <ostream>
#include <string>
#include <utility>

namespace {

// Case tables print by their names, in test listings too.
template <typename Case, typename = decltype(std::declval<Case>().name)>
std::ostream& operator<<(std::ostream& os, const Case& c) {
    // The template's second parameter needs a name member, so types without one drop out of
    // overload resolution and print as before.
    return os << c.name;
}

// Host facts are shared by all tests, so they are reset on both sides of each one. The clock goes
// back to real time because the beep test makes it virtual.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override { platform::host::reset(); }
    void TearDown() override {
        platform::host::reset();
        platform::clock::useReal();
    }
};

// Leaf 0 returns the vendor in EBX, EDX, ECX order, while info holds EAX, EBX, ECX, EDX. The words
// are therefore copied from index 1, 3 and 2; "Genu", "ineI" and "ntel" join to the full name.
std::string cpuVendor() {
    int info[4] = {};
    __cpuid(info, 0);
    // Twelve letters plus a null, which the zero fill supplies.
    char text[13] = {};
    std::memcpy(text, &info[1], 4);
    std::memcpy(text + 4, &info[3], 4);
    std::memcpy(text + 8, &info[2], 4);
    return text;
}

TEST_F(HostTest, ProcessorVendorReadsBackThroughTheIdentificationWords) {
    EXPECT_EQ(cpuVendor(), "GenuineIntel");
    platform::host::setCpuVendor("AuthenticAMD");
    EXPECT_EQ(cpuVendor(), "AuthenticAMD");
    platform::host::reset();
    EXPECT_EQ(cpuVendor(), "GenuineIntel");
}

// The first three numbers describe the simulated host, the next three the minimum that is asked
// for.
struct VersionCase {
    const char* name;
    DWORD major, minor;
    WORD servicePack;
    DWORD wantMajor, wantMinor;
    WORD wantServicePack;
    bool expected;
};

class VerifyVersionTest : public HostTest, public ::testing::WithParamInterface<VersionCase> {};

// A higher field decides before a lower one is looked at. Host 6.2 without service pack satisfies
// 6.1 SP1, because minor 2 is greater than 1, although the service pack alone would fail.
TEST_P(VerifyVersionTest, ComparesMajorMinorAndServicePackAsOneVersion) {
    const VersionCase& c = GetParam();
    platform::host::setOsVersion(c.major, c.minor, c.servicePack);
    OSVERSIONINFOEXW wanted{};
    wanted.dwOSVersionInfoSize = sizeof wanted;
    wanted.dwMajorVersion = c.wantMajor;
    wanted.dwMinorVersion = c.wantMinor;
    wanted.wServicePackMajor = c.wantServicePack;
    ULONGLONG mask = 0;
    // Each call adds the condition for one field to the mask it is given, so the result has to be
    // passed on to the next.
    mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    const BOOL ok = VerifyVersionInfoW(
        &wanted, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask);
    EXPECT_EQ(ok != FALSE, c.expected);
    if (!c.expected) {
        EXPECT_EQ(GetLastError(), ERROR_OLD_WIN_VERSION);
    }
}

const VersionCase kVersions[] = {
    {"SameVersion", 6, 1, 0, 6, 1, 0, true},
    {"OlderMinor", 6, 0, 2, 6, 1, 0, false},
    {"NewerMinorLowerServicePack", 6, 2, 0, 6, 1, 1, true},
    {"NewerMajorLowerMinor", 10, 0, 0, 6, 1, 0, true},
    {"MissingServicePack", 6, 1, 0, 6, 1, 1, false},
    {"OlderMajor", 5, 2, 3, 6, 0, 0, false},
};
INSTANTIATE_TEST_SUITE_P(Versions, VerifyVersionTest, ::testing::ValuesIn(kVersions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostTest, BeepIsRecordedAndTakesItsTime) {
    // On virtual time the test need not sleep, and the 120 ms beep moves the clock from 1000 to
    // exactly 1120.
    platform::clock::useVirtual(1000);
    EXPECT_TRUE(Beep(750, 120));
    EXPECT_EQ(GetTickCount(), 1120u);
    // A frequency of 20 is below what Beep accepts. The refused call leaves no record, so the list
    // below has one entry.
    EXPECT_FALSE(Beep(20, 50));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    const std::vector<platform::host::BeepRecord> expected = {{750, 120}};
    EXPECT_EQ(platform::host::beeps(), expected);
}

TEST_F(HostTest, PowerStatusFollowsTheTest) {
    SYSTEM_POWER_STATUS status{};
    ASSERT_TRUE(GetSystemPowerStatus(&status));
    EXPECT_EQ(status.ACLineStatus, 1);
    EXPECT_EQ(status.BatteryFlag, 128);
    // The three arguments come back as ACLineStatus 0, BatteryLifePercent 15 and SystemStatusFlag
    // 1.
    platform::host::setPowerStatus(0, 15, true);
    ASSERT_TRUE(GetSystemPowerStatus(&status));
    EXPECT_EQ(status.ACLineStatus, 0);
    EXPECT_EQ(status.BatteryLifePercent, 15);
    EXPECT_EQ(status.SystemStatusFlag, 1);
    EXPECT_FALSE(GetSystemPowerStatus(nullptr));
}

TEST_F(HostTest, GuidTextIsUpperCaseWithBracesAndIsFreed) {
    constexpr GUID guid = {
        0xd27c4f81, 0x96be, 0x4a05, {0x83, 0xf2, 0x5e, 0x1b, 0x0c, 0x7a, 0x94, 0xd6}};
    // Compared as a difference, so allocations made earlier do not matter.
    const std::size_t before = platform::host::comAllocations();
    LPOLESTR text = nullptr;
    ASSERT_EQ(StringFromCLSID(guid, &text), S_OK);
    EXPECT_EQ(std::wstring(text), L"{D27C4F81-96BE-4A05-83F2-5E1B0C7A94D6}");
    EXPECT_EQ(platform::host::comAllocations(), before + 1);
    CoTaskMemFree(text);
    EXPECT_EQ(platform::host::comAllocations(), before);
    WCHAR buffer[39];
    // The text has 38 characters with dashes and braces. With its null it needs 39, so a buffer of
    // 38 gives 0.
    EXPECT_EQ(StringFromGUID2(guid, buffer, 38), 0);
    EXPECT_EQ(StringFromGUID2(guid, buffer, 39), 39);
}

struct WideCase {
    const char* name;
    std::wstring wide;  // UTF-16 units
    std::string narrow;
};

class CodePageTest : public HostTest, public ::testing::WithParamInterface<WideCase> {};

// Each direction runs twice: once with no buffer to learn the size, then with a buffer of exactly
// that size.
TEST_P(CodePageTest, AnsiIsUtf8BothWays) {
    const WideCase& c = GetParam();
    const int bytes =
        WideCharToMultiByte(CP_ACP, 0, c.wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    ASSERT_EQ(bytes, static_cast<int>(c.narrow.size()) + 1);  // with the null
    // The filler is not null, so a terminator that was not written would show up in the
    // comparison.
    std::string narrow(static_cast<std::size_t>(bytes), '\x7F');
    ASSERT_EQ(
        WideCharToMultiByte(CP_ACP, 0, c.wide.c_str(), -1, narrow.data(), bytes, nullptr, nullptr),
        bytes);
    EXPECT_EQ(narrow, c.narrow + '\0');

    const int units = MultiByteToWideChar(CP_ACP, 0, c.narrow.c_str(),
                                          static_cast<int>(c.narrow.size()), nullptr, 0);
    ASSERT_EQ(units, static_cast<int>(c.wide.size()));  // counted length: no null
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, c.narrow.c_str(), static_cast<int>(c.narrow.size()),
                                  wide.data(), units),
              units);
    EXPECT_EQ(wide, c.wide);
}

// Units and bytes differ in number: the Latin text has 5 units and 7 bytes, the surrogate pair
// case 3 units and 5 bytes. The final "e" is a literal of its own because it would otherwise be
// read as a further hex digit.
const WideCase kTexts[] = {
    {"Ascii", L"usbxhci", "usbxhci"},
    {"Latin", L"Gr\u00FC\u00DFe",
     "Gr\xC3\xBC\xC3\x9F"
     "e"},
    {"SurrogatePair", std::wstring{L'a', wchar_t(0xD83D), wchar_t(0xDE00)}, "a\xF0\x9F\x98\x80"},
};
INSTANTIATE_TEST_SUITE_P(Texts, CodePageTest, ::testing::ValuesIn(kTexts),
                         [](const auto& info) { return std::string(info.param.name); });

// "reader" needs 7 bytes with its null and gets 4; "abc" needs 3 units and gets 2.
TEST_F(HostTest, ConversionRefusesASmallBuffer) {
    char narrow[4];
    EXPECT_EQ(
        WideCharToMultiByte(CP_ACP, 0, L"reader", -1, narrow, sizeof narrow, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    WCHAR wide[2];
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 3, wide, 2), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // The buffer is too small here as well, but the code page is what gets reported.
    EXPECT_EQ(MultiByteToWideChar(1252, 0, "abc", 3, wide, 2), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
