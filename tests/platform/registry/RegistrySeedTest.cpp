// Seed files: every value form, and clear refusals of malformed seeds.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace reg = platform::registry;

// Feeds JSON text to the seed loader and checks the outcome through the ordinary registry calls.
// Three parameterised suites cover value encodings, malformed seeds and size limits, and a single
// test covers a missing file. The suites' fixtures reset the registry before and after each case,
// so a key loaded by one case can neither satisfy nor spoil the next. A refusal is expected as a
// runtime_error whose text names the seed's source.
struct SeedValueCase {
    const char* name;
    const char* json;  // the value's JSON, stored as "V" under HKLM\Seed
    DWORD type;
    std::vector<BYTE> bytes;
};

class RegistrySeedValueTest : public ::testing::TestWithParam<SeedValueCase> {
protected:
    void SetUp() override { reg::reset(); }
    void TearDown() override { reg::reset(); }
};

TEST_P(RegistrySeedValueTest, StoresTypeAndBytes) {
    const SeedValueCase& c = GetParam();
    // The fragment is pasted in as it stands, so it must be a complete JSON value, quotes
    // included: 258 gives {"HKLM": {"Seed": {"V": 258}}}.
    reg::loadSeedText(std::string(R"({"HKLM": {"Seed": {"V": )") + c.json + "}}}");
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Seed", 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD type = 0;
    BYTE data[64] = {};
    // Goes in as the buffer's 64 bytes and comes back as the value's length, so the comparison
    // below also catches a missing terminator or extra padding.
    DWORD size = sizeof data;
    ASSERT_EQ(RegQueryValueExW(key, L"V", nullptr, &type, data, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(std::vector<BYTE>(data, data + size), c.bytes);
    RegCloseKey(key);
}

// Numbers are expected low byte first, except the big-endian type: 258 is 0x0102, so its bytes are
// 2, 1, 0, 0. Strings are UTF-16LE with a two-byte terminator, and a multi-string has one more
// terminator after its last item.
const SeedValueCase kSeedValueCases[] = {
    {"PlainString", R"("ab")", REG_SZ, {'a', 0, 'b', 0, 0, 0}},
    {"PlainInteger", "258", REG_DWORD, {2, 1, 0, 0}},
    {"ExpandString",
     R"({"type": "REG_EXPAND_SZ", "data": "%A%"})",
     REG_EXPAND_SZ,
     {'%', 0, 'A', 0, '%', 0, 0, 0}},
    {"MultiString",
     R"({"type": "REG_MULTI_SZ", "data": ["a", "b"]})",
     REG_MULTI_SZ,
     {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
    {"NonAsciiString", R"("\u00e9")", REG_SZ, {0xE9, 0, 0, 0}},
    {"DwordMax",
     R"({"type": "REG_DWORD", "data": 4294967295})",
     REG_DWORD,
     {0xFF, 0xFF, 0xFF, 0xFF}},
    {"BigEndian",
     R"({"type": "REG_DWORD_BIG_ENDIAN", "data": 1})",
     REG_DWORD_BIG_ENDIAN,
     {0, 0, 0, 1}},
    {"QwordMinusOne",
     R"({"type": "REG_QWORD", "data": -1})",
     REG_QWORD,
     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {"QwordLarge",
     R"({"type": "REG_QWORD", "data": 4294967296})",
     REG_QWORD,
     {0, 0, 0, 0, 1, 0, 0, 0}},
    {"Binary",
     R"({"type": "REG_BINARY", "data": "de ad,BE EF"})",
     REG_BINARY,
     {0xDE, 0xAD, 0xBE, 0xEF}},
    {"NoneEmpty", R"({"type": "REG_NONE", "data": ""})", REG_NONE, {}},
};

// The lambda's result becomes part of the test's name, so row names must be unique and use only
// characters that GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Registry, RegistrySeedValueTest, ::testing::ValuesIn(kSeedValueCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadSeedCase {
    const char* name;
    const char* json;
    const char* message;  // part of the error text
};

class RegistryBadSeedTest : public ::testing::TestWithParam<BadSeedCase> {
protected:
    void SetUp() override { reg::reset(); }
    void TearDown() override { reg::reset(); }
};

TEST_P(RegistryBadSeedTest, IsRefusedWithAClearErrorAndLeavesTheTreeAlone) {
    const BadSeedCase& c = GetParam();
    try {
        reg::loadSeedText(c.json, "bad.json");
        // FAIL also returns from the test, so the key check at the end runs only after a refusal.
        FAIL() << "accepted";
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("bad.json"), std::string::npos) << text;
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
    // Where a row has a Good key, it is valid and stands ahead of the faulty part. A loader that
    // stored keys as it went would leave it behind and fail here.
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Good", 0, KEY_READ, &key),
              static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
}

// The two DWORD rows lie one step outside each end of the range, at -1 and 4294967296. A repeated
// key is expected to be refused as a JSON error, not merged.
const BadSeedCase kBadSeedCases[] = {
    {"NotJson", "{", "JSON"},
    {"TopLevelArray", "[]", "must be an object of roots"},
    {"UnknownRoot", R"({"HKEY_USERS": {}})", "unknown root"},
    {"KeyNotObject", R"({"HKLM": {"Good": {}, "K": 1}})", "must be an object of values"},
    {"NegativeDword", R"({"HKLM": {"Good": {}, "K": {"V": -1}}})", "0 to 4294967295"},
    {"DwordTooLarge", R"({"HKLM": {"Good": {}, "K": {"V": 4294967296}}})", "0 to 4294967295"},
    {"UnknownType", R"({"HKLM": {"Good": {}, "K": {"V": {"type": "REG_FOO", "data": 1}}}})",
     "unknown type"},
    {"OddHex", R"({"HKLM": {"Good": {}, "K": {"V": {"type": "REG_BINARY", "data": "abc"}}}})",
     "two digits per byte"},
    {"MissingData", R"({"HKLM": {"Good": {}, "K": {"V": {"type": "REG_SZ"}}}})",
     "\"type\" and \"data\""},
    {"Boolean", R"({"HKLM": {"Good": {}, "K": {"V": true}}})", "a value is"},
    {"DuplicateKey", R"({"HKLM": {"Good": {}, "Good": {}}})", "JSON"},
};

INSTANTIATE_TEST_SUITE_P(Registry, RegistryBadSeedTest, ::testing::ValuesIn(kBadSeedCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct SeedShapeCase {
    const char* name;
    std::size_t depth;       // names in the key path
    std::size_t nameLength;  // of the first name
    const char* refusal;     // part of the error text; null: the seed loads
};

// GoogleTest finds this overload by argument type; without it a case would be printed as raw
// bytes, pointers included.
void PrintTo(const SeedShapeCase& c, std::ostream* os) {
    *os << c.name;
}

class RegistrySeedShapeTest : public ::testing::TestWithParam<SeedShapeCase> {
protected:
    void SetUp() override { reg::reset(); }
    void TearDown() override { reg::reset(); }
};

// The registry's own limits: 512 levels, key names of 255 characters. A seed beyond them is
// refused before the tree is touched; one within them loads down to its last key.
TEST_P(RegistrySeedShapeTest, LoadsWhatTheRegistryHoldsAndRefusesTheRest) {
    const SeedShapeCase& c = GetParam();
    std::string path(c.nameLength, 'n');
    std::wstring widePath(c.nameLength, L'n');
    // Starts at 1 because the first name is already in the path: depth 3 adds two more names.
    for (std::size_t level = 1; level < c.depth; ++level) {
        // The JSON text needs an escaped backslash, two characters, where the registry path has
        // one. Both strings must grow together, or the lookup below would ask for a different key.
        path += "\\\\a";
        widePath += L"\\a";
    }
    const std::string json = R"({"HKLM": {")" + path + R"(": {"V": 7}}})";
    if (c.refusal != nullptr) {
        try {
            reg::loadSeedText(json, "deep.json");
            FAIL() << "accepted";
        } catch (const std::runtime_error& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find("deep.json"), std::string::npos) << text;
            EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
            // At 20000 levels the path alone is 39999 characters, so a message quoting it whole
            // would fail this.
            EXPECT_LT(text.size(), 300u) << "the path is shortened in the message";
        }
        // Looking for the first name is enough, since no deeper key can exist without it.
        HKEY top = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, std::wstring(c.nameLength, L'n').c_str(), 0,
                                KEY_READ, &top),
                  static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
        return;
    }
    reg::loadSeedText(json, "deep.json");
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, widePath.c_str(), 0, KEY_READ, &key),
              ERROR_SUCCESS);
    DWORD value = 0;
    DWORD size = sizeof value;
    EXPECT_EQ(RegQueryValueExW(key, L"V", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(value, 7u);
    RegCloseKey(key);
}

// The rows sit on both sides of each limit: 512 levels load and 513 do not, 255 characters load
// and 256 do not. The name rows are only 3 levels deep, so depth cannot be what refuses them.
const SeedShapeCase kSeedShapeCases[] = {
    {"Depth511", 511, 1, nullptr},
    {"Depth512", 512, 1, nullptr},
    {"Depth513", 513, 1, "key path is 513 levels deep; the registry holds at most 512"},
    {"Depth20000", 20000, 1, "key path is 20000 levels deep; the registry holds at most 512"},
    {"Name255", 3, 255, nullptr},
    {"Name256", 3, 256, "key name of 256 characters; the registry allows at most 255"},
};

INSTANTIATE_TEST_SUITE_P(Registry, RegistrySeedShapeTest, ::testing::ValuesIn(kSeedShapeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RegistrySeedFileTest, MissingFileIsNamedInTheError) {
    EXPECT_THROW(
        {
            try {
                reg::loadSeed("/nonexistent/seed.json");
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find("/nonexistent/seed.json"), std::string::npos);
                // Passes the exception on to EXPECT_THROW once its text has been checked; if it
                // stopped here, the test would fail for having thrown nothing.
                throw;
            }
        },
        std::runtime_error);
}

}  // namespace
