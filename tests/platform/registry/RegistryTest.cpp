// The in-memory registry: names, order, length rules, error codes and injected faults.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <string>
#include <thread>
#include <vector>

namespace {

namespace reg = platform::registry;

// Exercises the Win32 registry calls against an in-memory registry that stands in for the
// machine's own. A test seeds keys, values and faults through the reg functions, then reads them
// back through the Reg calls and compares status codes, lengths, spelling and order. The seeded
// state is shared by the whole process, so both fixtures reset it before and after a test. The
// helpers here open a key, which the test then closes, and turn an index-by-index enumeration into
// a vector that can be compared whole.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { reg::reset(); }
    void TearDown() override { reg::reset(); }

    // Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed open is
    // recorded and the test goes on. The caller owns the returned handle and closes it.
    HKEY open(HKEY root, const wchar_t* path, REGSAM access = KEY_READ) {
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyExW(root, path, 0, access, &key), ERROR_SUCCESS) << "open";
        return key;
    }

    static std::vector<std::wstring> subkeys(HKEY key) {
        std::vector<std::wstring> names;
        for (DWORD i = 0;; ++i) {
            wchar_t name[256];
            // The length goes in as the room offered, terminator included, and comes back as the
            // name's length without it. It must be set again on each pass, or a short name would
            // shrink the room for the next one.
            DWORD length = 256;
            const LSTATUS status =
                RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
            if (status == ERROR_NO_MORE_ITEMS)
                break;
            EXPECT_EQ(status, ERROR_SUCCESS);
            // Builds the string from the returned length, not from the terminator, so a wrong
            // length shows up as a wrong name.
            names.emplace_back(name, length);
        }
        return names;
    }

    static std::vector<std::wstring> valueNames(HKEY key) {
        std::vector<std::wstring> names;
        for (DWORD i = 0;; ++i) {
            wchar_t name[64];
            // Set on each pass for the same reason as in subkeys. Sixty-four units are ample for
            // these tests: "LogToDebugView" takes 15 with its terminator.
            DWORD length = 64;
            const LSTATUS status =
                RegEnumValueW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
            if (status == ERROR_NO_MORE_ITEMS)
                break;
            EXPECT_EQ(status, ERROR_SUCCESS);
            names.emplace_back(name, length);
        }
        return names;
    }
};

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheirSpelling) {
    reg::setDword(HKEY_CURRENT_USER, L"Software\\Tarvik\\Orlenda", L"LogToDebugView", 1);
    // The path differs in case from the one that was seeded, and so does the value name in the
    // query below. The enumeration must still give back the stored spelling, not the one last
    // asked for.
    HKEY key = open(HKEY_CURRENT_USER, L"SOFTWARE\\tarvik\\ORLENDA");
    DWORD type = 0;
    BYTE data[4] = {};
    DWORD size = sizeof data;
    EXPECT_EQ(RegQueryValueExW(key, L"logtodebugview", nullptr, &type, data, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(size, 4u);
    // A REG_DWORD is stored low byte first, so the value 1 is in the first byte.
    EXPECT_EQ(data[0], 1);
    EXPECT_EQ(valueNames(key), std::vector<std::wstring>{L"LogToDebugView"});
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(RegistryTest, SubkeysEnumerateSortedAndValuesInInsertionOrder) {
    // Created out of order on purpose. In upper case the names sort as ALPHA, BETA, GAMMA, _UNDER;
    // a lower-case comparison would put "_" (0x5F) before "a" (0x61) and fail the check.
    for (const wchar_t* name : {L"beta", L"Alpha", L"_under", L"gamma"})
        reg::createKey(HKEY_LOCAL_MACHINE, std::wstring(L"Software\\T\\") + name);
    reg::setDword(HKEY_LOCAL_MACHINE, L"Software\\T", L"zeta", 1);
    reg::setDword(HKEY_LOCAL_MACHINE, L"Software\\T", L"Alpha", 2);
    reg::setDword(HKEY_LOCAL_MACHINE, L"Software\\T", L"ZETA", 3);  // replaces, keeps place
    HKEY key = open(HKEY_LOCAL_MACHINE, L"Software\\T");
    // Windows sorts upper-cased names, so "_" (after "Z") follows the letters.
    EXPECT_EQ(subkeys(key), (std::vector<std::wstring>{L"Alpha", L"beta", L"gamma", L"_under"}));
    // Three writes leave two values: "ZETA" matches "zeta", which keeps its first spelling as well
    // as its place.
    EXPECT_EQ(valueNames(key), (std::vector<std::wstring>{L"zeta", L"Alpha"}));
    RegCloseKey(key);
}

TEST_F(RegistryTest, OpenReportsWindowsErrors) {
    reg::createKey(HKEY_CURRENT_USER, L"Software\\Tarvik\\Locked");
    reg::denyOpen(HKEY_CURRENT_USER, L"software\\tarvik\\locked");
    // Starts as a non-null value so that the null check after the failed open proves the call
    // cleared it.
    HKEY key = reinterpret_cast<HKEY>(std::uintptr_t{1});
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Missing", 0, KEY_READ, &key),
              static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Tarvik\\Locked", 0, KEY_READ, &key),
              static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
    // The narrow call must meet the same injected refusal as the wide one.
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Tarvik\\Locked", 0, KEY_READ, &key),
              static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
    const HKEY bogus = reinterpret_cast<HKEY>(std::uintptr_t{0x7777});
    EXPECT_EQ(RegOpenKeyExW(bogus, L"x", 0, KEY_READ, &key),
              static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(RegCloseKey(bogus), static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
    // The parent of a refused key still opens.
    HKEY parent = open(HKEY_CURRENT_USER, L"Software\\Tarvik");
    // Refusing to open a key does not hide it: its parent still lists it.
    EXPECT_EQ(subkeys(parent), std::vector<std::wstring>{L"Locked"});
    RegCloseKey(parent);
}

// One call to RegEnumValueW: the room offered, the index asked for, and the status and both
// lengths expected back. The lengths are checked on failure too.
struct EnumValueCase {
    const char* name;
    DWORD nameBuffer;  // units offered for the name, terminator included
    bool withData;
    DWORD dataBuffer;  // bytes offered for the data
    DWORD index;
    LSTATUS expected;
    DWORD nameLengthOut;  // as the call leaves it
    DWORD dataLengthOut;
};

class RegEnumValueLengthTest : public ::testing::TestWithParam<EnumValueCase> {
protected:
    void SetUp() override {
        reg::reset();
        // "Version": 8 units of UTF-16 with the terminator, 16 bytes.
        reg::setString(HKEY_CURRENT_USER, L"Software\\Tarvik", L"Version", L"1.2.3.4");
    }
    void TearDown() override { reg::reset(); }
};

TEST_P(RegEnumValueLengthTest, FollowsWindowsLengthRules) {
    const EnumValueCase& c = GetParam();
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Tarvik", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    // Both buffers are one element longer than the call is told. The extra data byte is a guard
    // that must still be 0xEE afterwards, and it exists even when dataBuffer is 0.
    std::vector<wchar_t> name(c.nameBuffer + 1, L'#');
    std::vector<BYTE> data(c.dataBuffer + 1, 0xEE);
    DWORD nameLength = c.nameBuffer;
    DWORD dataLength = c.dataBuffer;
    DWORD type = 0;
    // Without a data buffer the call is a size query: it succeeds and reports the bytes needed,
    // here 16.
    EXPECT_EQ(RegEnumValueW(key, c.index, name.data(), &nameLength, nullptr, &type,
                            c.withData ? data.data() : nullptr, &dataLength),
              c.expected);
    EXPECT_EQ(nameLength, c.nameLengthOut);
    EXPECT_EQ(dataLength, c.dataLengthOut);
    EXPECT_EQ(data[c.dataBuffer], 0xEE) << "wrote past the data buffer";
    if (c.expected == ERROR_SUCCESS) {
        EXPECT_EQ(std::wstring(name.data()), L"Version");
        EXPECT_EQ(type, REG_SZ);
    }
    RegCloseKey(key);
}

const EnumValueCase kEnumValueCases[] = {
    {"SizeOnly", 16383, false, 0, 0, ERROR_SUCCESS, 7, 16},
    {"ExactBuffers", 8, true, 16, 0, ERROR_SUCCESS, 7, 16},
    {"NameOneShort", 7, true, 16, 0, ERROR_MORE_DATA, 7, 16},
    {"DataOneShort", 8, true, 15, 0, ERROR_MORE_DATA, 7, 16},
    {"PastTheEnd", 8, true, 16, 1, ERROR_NO_MORE_ITEMS, 8, 16},
};

// The case name becomes part of the test name, so it must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Registry, RegEnumValueLengthTest, ::testing::ValuesIn(kEnumValueCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryTest, EnumKeyNeedsRoomForTheTerminator) {
    reg::createKey(HKEY_CURRENT_USER, L"Software\\Tarvik\\Orlenda");
    HKEY key = open(HKEY_CURRENT_USER, L"Software\\Tarvik");
    wchar_t name[8];
    DWORD length = 7;  // "Orlenda" is 7 units
    EXPECT_EQ(RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
              static_cast<LSTATUS>(ERROR_MORE_DATA));
    // The length is set afresh because the failed call may have changed it. The array had 8 units
    // all along; the call must go by the length it is given.
    length = 8;
    EXPECT_EQ(RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(std::wstring(name), L"Orlenda");
    RegCloseKey(key);
}

TEST_F(RegistryTest, QueryInfoCountsAndLongestNames) {
    reg::createKey(HKEY_CURRENT_USER, L"K\\ab");
    reg::createKey(HKEY_CURRENT_USER, L"K\\abcd");
    reg::setDword(HKEY_CURRENT_USER, L"K", L"one", 1);
    reg::setString(HKEY_CURRENT_USER, L"K", L"three", L"xyz");
    HKEY key = open(HKEY_CURRENT_USER, L"K");
    DWORD subKeys = 0, maxSubKey = 0, values = 0, maxValueName = 0, maxValue = 0;
    EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, &maxSubKey, nullptr,
                               &values, &maxValueName, &maxValue, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 2u);
    // The longest names are counted without a terminator: 4 for "abcd", and 5 for "three" below.
    EXPECT_EQ(maxSubKey, 4u);
    EXPECT_EQ(values, 2u);
    EXPECT_EQ(maxValueName, 5u);
    EXPECT_EQ(maxValue, 8u);  // "xyz" and its null, two bytes a unit
    RegCloseKey(key);
}

TEST_F(RegistryTest, InjectedListingFaultsFailOnlyTheirListing) {
    reg::setDword(HKEY_CURRENT_USER, L"K", L"v", 1);
    reg::createKey(HKEY_CURRENT_USER, L"K\\child");
    // With no code given, the fault shows up as ERROR_KEY_DELETED; the next line chooses its own
    // code. Neither stops the key from being opened.
    reg::failListing(HKEY_CURRENT_USER, L"K", reg::Listing::Values);
    reg::failListing(HKEY_CURRENT_USER, L"K", reg::Listing::Subkeys, ERROR_ACCESS_DENIED);
    HKEY key = open(HKEY_CURRENT_USER, L"K");
    wchar_t name[16];
    DWORD length = 16;
    EXPECT_EQ(RegEnumValueW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
              static_cast<LSTATUS>(ERROR_KEY_DELETED));
    length = 16;
    EXPECT_EQ(RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
              static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
    DWORD values = 0;
    EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(values, 1u);
    // Set while the key is already open, so the fault must also reach existing handles. Until then
    // the count worked although listing the values failed.
    reg::failListing(HKEY_CURRENT_USER, L"K", reg::Listing::Info);
    EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                               nullptr, nullptr, nullptr, nullptr),
              static_cast<LSTATUS>(ERROR_KEY_DELETED));
    RegCloseKey(key);
}

TEST_F(RegistryTest, QueryValueLengthRulesAndNarrowStrings) {
    reg::setString(HKEY_CURRENT_USER, L"K", L"Name", L"r\u00e9der");
    HKEY key = open(HKEY_CURRENT_USER, L"K");
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(key, L"Name", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    // Five UTF-16 units, the accented letter being one of them, and the null: 6 units of 2 bytes.
    EXPECT_EQ(size, 12u);
    BYTE small[4];
    size = sizeof small;
    EXPECT_EQ(RegQueryValueExW(key, L"Name", nullptr, nullptr, small, &size),
              static_cast<LSTATUS>(ERROR_MORE_DATA));
    // The failed call still reports the full size, so a caller can allocate 12 bytes and try
    // again.
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(RegQueryValueExW(key, L"Absent", nullptr, nullptr, nullptr, &size),
              static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
    char narrow[16] = {};
    size = sizeof narrow;
    DWORD type = 0;
    EXPECT_EQ(RegQueryValueExA(key, "name", nullptr, &type, reinterpret_cast<BYTE*>(narrow), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 7u);  // "r", two bytes for the accented letter, "der", the null
    // The literal is split because a hex escape takes in all hex digits that follow: "\xA9der"
    // would read the "d" and "e" as part of the escape.
    EXPECT_EQ(std::string(narrow),
              "r\xC3\xA9"
              "der");
    RegCloseKey(key);
}

TEST_F(RegistryTest, CreateSetAndDeleteThroughTheApi) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\New\\Deep", 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    const BYTE one[4] = {1, 0, 0, 0};
    EXPECT_EQ(RegSetValueExW(key, L"Flag", 0, REG_DWORD, one, 4), ERROR_SUCCESS);

    HKEY again = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"software\\new\\deep", 0, nullptr, 0, KEY_READ,
                              nullptr, &again, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    // Access belongs to the handle, not the key: this one was opened with KEY_READ, so it may not
    // write although the first handle could.
    EXPECT_EQ(RegSetValueExW(again, L"Flag", 0, REG_DWORD, one, 4),
              static_cast<LSTATUS>(ERROR_ACCESS_DENIED));

    HKEY software = open(HKEY_CURRENT_USER, L"Software", KEY_ALL_ACCESS);
    EXPECT_EQ(RegDeleteTreeW(software, L"New"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTreeW(software, L"New"), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
    DWORD size = 0;
    // The old handle outlives its key and reports ERROR_KEY_DELETED, while a new open by path
    // finds nothing. Closing such a handle must still succeed, as the loop below checks.
    EXPECT_EQ(RegQueryValueExW(key, L"Flag", nullptr, nullptr, nullptr, &size),
              static_cast<LSTATUS>(ERROR_KEY_DELETED));
    HKEY gone = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\New\\Deep", 0, KEY_READ, &gone),
              static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
    for (HKEY k : {key, again, software})
        EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
}

TEST_F(RegistryTest, ConcurrentWritersAndReadersKeepEveryValue) {
    constexpr int kThreads = 4;
    constexpr int kValues = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Captures t by value, since the loop changes it while earlier threads run. It makes the
        // names distinct, from "v0_0" to "v3_199", so no write replaces another.
        threads.emplace_back([t] {
            for (int i = 0; i < kValues; ++i) {
                reg::setDword(HKEY_CURRENT_USER, L"Shared",
                              L"v" + std::to_wstring(t) + L"_" + std::to_wstring(i),
                              static_cast<DWORD>(i));
                HKEY key = nullptr;
                // The reads are there to overlap with the writes. Their count is not checked,
                // because other threads are still adding values.
                if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Shared", 0, KEY_READ, &key) ==
                    ERROR_SUCCESS) {
                    DWORD values = 0;
                    RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     &values, nullptr, nullptr, nullptr, nullptr);
                    RegCloseKey(key);
                }
            }
        });
    }
    // All writers must finish before the count, and destroying a thread that was not joined would
    // end the program.
    for (auto& thread : threads)
        thread.join();
    HKEY key = open(HKEY_CURRENT_USER, L"Shared");
    // 4 threads times 200 values is 800; a lost insertion would leave fewer.
    EXPECT_EQ(valueNames(key).size(), static_cast<std::size_t>(kThreads * kValues));
    RegCloseKey(key);
}

}  // namespace
