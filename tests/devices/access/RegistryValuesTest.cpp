// The readers' driver registry values and the host utilities beside them.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "access/RegistryValues.h"

namespace {

// Case tables print by their names, in test listings too.
template <typename Case, typename = decltype(std::declval<Case>().name)>
std::ostream& operator<<(std::ostream& os, const Case& c) {
    // Limited by the second template parameter to types with a name member, so that printing of
    // other types stays as it is.
    return os << c.name;
}

// The settings have two homes, the camera driver's key and the one of the older readers. Only some
// values are looked up in both.
constexpr const wchar_t* kCameraKey = L"SYSTEM\\CurrentControlSet\\Services\\TvkCamera";
constexpr const wchar_t* kReaderKey = L"SYSTEM\\CurrentControlSet\\Services\\TarvikReader";

// What a value reader gives for the values a test set.
struct ValueCase {
    const char* name;
    const wchar_t* value;
    std::optional<DWORD> camera;  // unset: the value is absent
    std::optional<DWORD> reader;
    // A plain function pointer without arguments, so that readers with an output parameter and
    // readers that return a bool fit into one table through the small wrappers below.
    std::uint32_t (*read)();
    std::uint32_t expected;
};

std::uint32_t readOut(void (*reader)(std::uint32_t*)) {
    // A start value that no row expects shows whether the reader writes its output at all; an
    // absent value must produce a written 0, not an untouched variable.
    std::uint32_t out = 0xDEADBEEF;
    reader(&out);
    return out;
}
std::uint32_t watchDogTimeout() {
    return readOut(ReadWatchDogTimerTimeout);
}
std::uint32_t extraTimeout() {
    return readOut(ReadExtraTimeout);
}
std::uint32_t frequencyDivider() {
    return readOut(ReadFrequencyDivider);
}
std::uint32_t useWatchDog() {
    return ReadUseWatchDogTimer() ? 1 : 0;
}
std::uint32_t cameraI2C() {
    return ReadCameraI2CforZ13() ? 1 : 0;
}

class RegistryValuesTest : public ::testing::TestWithParam<ValueCase> {
protected:
    // The simulated registry is shared by the whole process, so it is emptied before and after
    // each test to keep values from leaking into the next one.
    void SetUp() override { platform::registry::reset(); }
    void TearDown() override { platform::registry::reset(); }
};

TEST_P(RegistryValuesTest, AppliesTheValueRule) {
    const ValueCase& c = GetParam();
    // This asks whether the row sets a value, not whether the value is nonzero: a row with 0 still
    // writes that 0, which is a different case from an absent value.
    if (c.camera)
        platform::registry::setDword(HKEY_LOCAL_MACHINE, kCameraKey, c.value, *c.camera);
    if (c.reader)
        platform::registry::setDword(HKEY_LOCAL_MACHINE, kReaderKey, c.value, *c.reader);
    EXPECT_EQ(c.read(), c.expected);
}

// Timeouts outside their range read as 0 and are not clamped: 5 to 60 for the watchdog, at most 4
// for the extra timeout, where 0xFFFFFFFF must not pass as -1. The divider comes from the older
// readers' key when the camera's value is 0 or absent, whereas CameraI2CforZ13 is never taken from
// there. ReadUseWatchDogTimer answers the reverse of its value: true for 0 or absent, false for 1.
const ValueCase kValues[] = {
    {"WatchDogTimeoutBelowRange", L"WatchDogTimerTimeout", 4, {}, watchDogTimeout, 0},
    {"WatchDogTimeoutLowest", L"WatchDogTimerTimeout", 5, {}, watchDogTimeout, 5},
    {"WatchDogTimeoutHighest", L"WatchDogTimerTimeout", 60, {}, watchDogTimeout, 60},
    {"WatchDogTimeoutAboveRange", L"WatchDogTimerTimeout", 61, {}, watchDogTimeout, 0},
    {"WatchDogTimeoutAbsent", L"WatchDogTimerTimeout", {}, {}, watchDogTimeout, 0},
    {"ExtraTimeoutAboveRange", L"ExtraTimeout", 5, {}, extraTimeout, 0},
    {"ExtraTimeoutHighest", L"ExtraTimeout", 4, {}, extraTimeout, 4},
    {"ExtraTimeoutNegative", L"ExtraTimeout", 0xFFFFFFFF, {}, extraTimeout, 0},
    {"DividerFromOlderReaders", L"FrequencyDivider", 0, 2, frequencyDivider, 2},
    {"DividerCameraWins", L"FrequencyDivider", 3, 2, frequencyDivider, 3},
    {"DividerCameraKeyAbsent", L"FrequencyDivider", {}, 7, frequencyDivider, 7},
    {"DividerNowhere", L"FrequencyDivider", {}, {}, frequencyDivider, 0},
    {"WatchDogAbsentMeansUnused", L"UseWatchDogTimer", {}, {}, useWatchDog, 1},
    {"WatchDogSet", L"UseWatchDogTimer", 1, {}, useWatchDog, 0},
    {"WatchDogZero", L"UseWatchDogTimer", 0, {}, useWatchDog, 1},
    {"CameraI2CNoKey", L"CameraI2CforZ13", {}, {}, cameraI2C, 0},
    {"CameraI2CSet", L"CameraI2CforZ13", 1, {}, cameraI2C, 1},
    {"CameraI2COnlyUnderOlderReaders", L"CameraI2CforZ13", {}, 1, cameraI2C, 0},
};
INSTANTIATE_TEST_SUITE_P(Values, RegistryValuesTest, ::testing::ValuesIn(kValues),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RegistryValuesNullTest, NullOutputsAreIgnored) {
    ReadExtraTimeout(nullptr);
    ReadFrequencyDivider(nullptr);
    ReadWatchDogTimerTimeout(nullptr);
}

// The camera key holds values that would change both answers, a 1 that gives false and a divider
// of 3. With the key denied, the results are those of an absent key: true, and the older readers'
// 2.
TEST(RegistryValuesDeniedTest, AKeyThatCannotBeOpenedCountsAsMissing) {
    platform::registry::reset();
    platform::registry::setDword(HKEY_LOCAL_MACHINE, kCameraKey, L"UseWatchDogTimer", 1);
    platform::registry::setDword(HKEY_LOCAL_MACHINE, kCameraKey, L"FrequencyDivider", 3);
    platform::registry::setDword(HKEY_LOCAL_MACHINE, kReaderKey, L"FrequencyDivider", 2);
    platform::registry::denyOpen(HKEY_LOCAL_MACHINE, kCameraKey);
    EXPECT_TRUE(ReadUseWatchDogTimer());
    std::uint32_t divider = 0;
    ReadFrequencyDivider(&divider);
    EXPECT_EQ(divider, 2u);
    // This test has no fixture to clean up after it, so it must lift the denied key itself before
    // other tests use the registry.
    platform::registry::reset();
}

class HostUtilitiesTest : public ::testing::Test {
protected:
    void SetUp() override { platform::host::reset(); }
    void TearDown() override {
        platform::host::reset();
        // Puts the real clock back after a test that switched to the virtual one, so that later
        // tests do not run on frozen time.
        platform::clock::useReal();
    }
};

struct OsCase {
    const char* name;
    DWORD major, minor;
    WORD servicePack;
    std::uint16_t askedMinor;
    bool expected;
};

class WindowsVersionTest : public HostUtilitiesTest,
                           public ::testing::WithParamInterface<OsCase> {};

TEST_P(WindowsVersionTest, ComparesWithSixDotMinor) {
    const OsCase& c = GetParam();
    platform::host::setOsVersion(c.major, c.minor, c.servicePack);
    EXPECT_EQ(IsWindowsVersion6OrGreater(c.askedMinor), c.expected);
}

// The major version decides first, so 10.0 passes for 6.1 although its minor is lower. Service
// packs do not help: 6.0 with pack 2 is still below 6.1.
const OsCase kOsVersions[] = {
    {"Seven", 6, 1, 0, 1, true},
    {"Vista", 6, 0, 2, 1, false},
    {"Ten", 10, 0, 0, 1, true},
    {"EightAskedForEightOne", 6, 2, 0, 3, false},
    {"XpAskedForVista", 5, 1, 3, 0, false},
};
INSTANTIATE_TEST_SUITE_P(Versions, WindowsVersionTest, ::testing::ValuesIn(kOsVersions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostUtilitiesTest, DefaultHostIsWindowsSeven) {
    EXPECT_TRUE(IsWindowsVersion6OrGreater(1));
}

TEST_F(HostUtilitiesTest, BeepTwiceSoundsTwoTonesOverSixtyMilliseconds) {
    platform::clock::useVirtual(5000);
    BeepTwice();
    const std::vector<platform::host::BeepRecord> expected = {{500, 30}, {1000, 30}};
    EXPECT_EQ(platform::host::beeps(), expected);
    // The virtual clock starts at 5000 and each tone lasts 30 ms, so 5060 shows that the tones
    // sound one after the other and that the call returns only when both are over.
    EXPECT_EQ(platform::clock::nowMs(), 5060u);
}

TEST_F(HostUtilitiesTest, AmdVendorReadsBackThroughTheIdentificationWords) {
    platform::host::setCpuVendor("AuthenticAMD");
    int info[4] = {};
    // Leaf 0 fills the array in the order EAX, EBX, ECX, EDX, which is why the vendor text has to
    // be read from elements 1, 3 and 2.
    __cpuid(info, 0);
    // "Auth" "enti" "cAMD" in EBX, EDX, ECX, little-endian.
    EXPECT_EQ(static_cast<std::uint32_t>(info[1]), 0x68747541u);
    EXPECT_EQ(static_cast<std::uint32_t>(info[3]), 0x69746E65u);
    EXPECT_EQ(static_cast<std::uint32_t>(info[2]), 0x444D4163u);
}

}  // namespace
