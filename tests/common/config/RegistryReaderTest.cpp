// Registry values as text, and keys read into categories with their failure rules.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "config/RegistryReader.h"

namespace {

namespace reg = platform::registry;
using common::config::ConfigCategory;
using common::config::RegistryValue;

// Tests the registry reader at two levels: raw value bytes turned into text by type, and whole
// keys listed or loaded as categories. The second kind plants keys in the registry substitute, may
// tell it to refuse an open or fail a listing, and then reads through the ordinary calls. That
// substitute keeps its state between calls, so the fixture resets it before and after each test.
// Together the failure tests fix how much of a tree survives when one part of it cannot be read.
struct TextCase {
    const char* name;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
    std::string expected;
};

class ValueTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ValueTextTest, ConvertsByType) {
    const TextCase& c = GetParam();
    const auto texts =
        common::config::registryValuesToText({{L"V", RegistryValue{c.data, c.type}}});
    // A wrong count ends the test here, before at() could throw for a missing name.
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts.at("V"), c.expected);
}

// String bytes are 16-bit units, low byte first, so {'a', 0, 'b'} holds one whole unit and gives
// "a". Short numbers are filled with zero bytes at the end: {1, 1} is 1 + 256 = 257, while
// big-endian {0, 1} becomes 0, 1, 0, 0 = 65536. With all bits set, a DWORD reads as unsigned
// 4294967295 but a QWORD as signed -1.
const TextCase kTextCases[] = {
    {"String", REG_SZ, {'a', 0, 'b', 0, 0, 0}, "ab"},
    {"StringWithoutNull", REG_SZ, {'a', 0, 'b', 0}, "ab"},
    {"StringOddByteDropped", REG_SZ, {'a', 0, 'b'}, "a"},
    {"NonAsciiString", REG_SZ, {0xE9, 0, 0, 0}, "\xC3\xA9"},
    {"MultiStringFirstOnly", REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}, "a"},
    {"ExpandStringUnexpanded", REG_EXPAND_SZ, {'%', 0, 'P', 0, '%', 0, 0, 0}, "%P%"},
    {"LinkAsString", REG_LINK, {'x', 0}, "x"},
    {"DwordAllOnes", REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}, "4294967295"},
    {"DwordShort", REG_DWORD, {0x01, 0x01}, "257"},
    {"QwordAllOnes", REG_QWORD, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "-1"},
    {"QwordExtraBytesIgnored", REG_QWORD, {2, 0, 0, 0, 0, 0, 0, 0, 9}, "2"},
    {"BigEndianOne", REG_DWORD_BIG_ENDIAN, {0, 0, 0, 1}, "1"},
    {"BigEndianMissingBytesZero", REG_DWORD_BIG_ENDIAN, {0, 1}, "65536"},
    {"BigEndianAllOnes", REG_DWORD_BIG_ENDIAN, {0xFF, 0xFF, 0xFF, 0xFF}, "4294967295"},
    {"BinaryBytes", REG_BINARY, {'o', 'k', 0, 'x'}, std::string("ok\0x", 4)},
    {"EmptyData", REG_NONE, {}, ""},
};

INSTANTIATE_TEST_SUITE_P(Config, ValueTextTest, ::testing::ValuesIn(kTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The reset before a test guards against state left by others, and the one after it keeps planted
// keys and failures from reaching later tests.
class RegistryReaderTest : public ::testing::Test {
protected:
    void SetUp() override { reg::reset(); }
    void TearDown() override { reg::reset(); }
};

// A value planted as REG_DWORD without bytes must come back as REG_NONE, so the listed type cannot
// be used to learn what an empty value was stored as.
TEST_F(RegistryReaderTest, EmptyDataIsListedAsNoneWhateverItsType) {
    reg::setValue(HKEY_CURRENT_USER, L"K", L"Empty", REG_DWORD, {});
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"K", 0, KEY_READ, &key), ERROR_SUCCESS);
    const auto values = common::config::listRegistryValues(key);
    // Closed before the assertions, since a failing ASSERT returns at once and would leave the key
    // open.
    RegCloseKey(key);
    ASSERT_EQ(values.count(L"Empty"), 1u);
    EXPECT_EQ(values.at(L"Empty").type, REG_NONE);
    EXPECT_TRUE(values.at(L"Empty").data.empty());
}

TEST_F(RegistryReaderTest, ReadsTheWholeTreeAndCopiesDeeply) {
    reg::setString(HKEY_LOCAL_MACHINE, L"Software\\Tarvik", L"Top", L"t");
    reg::setDword(HKEY_LOCAL_MACHINE, L"Software\\Tarvik\\A\\Deep", L"Level", 3);
    reg::createKey(HKEY_LOCAL_MACHINE, L"Software\\Tarvik\\B");
    // Declared outside the block so that it outlives root. Reading A and Deep from it afterwards
    // works only if the assignment took the nested categories along.
    ConfigCategory copy;
    {
        const ConfigCategory root =
            common::config::loadConfigCategory(HKEY_LOCAL_MACHINE, L"Software\\Tarvik");
        EXPECT_EQ(root.GetStringValue("Top"), "t");
        EXPECT_EQ(root.categoryNames(), (std::vector<std::string>{"A", "B"}));
        copy = root;
    }
    EXPECT_EQ(copy.GetCategory("A").GetCategory("Deep").GetIntValue("Level"), 3);
    // B has neither values nor subkeys: it is listed by name, yet counts as empty.
    EXPECT_TRUE(copy.GetCategory("B").empty());
}

// One subkey that cannot be opened costs the key its whole list of subcategories, the readable
// Fine included, while its own value 7 stays.
TEST_F(RegistryReaderTest, UnopenableSubkeyLeavesValuesButNoSubcategories) {
    reg::setDword(HKEY_LOCAL_MACHINE, L"Software\\Tarvik", L"Kept", 7);
    reg::createKey(HKEY_LOCAL_MACHINE, L"Software\\Tarvik\\Fine");
    reg::denyOpen(HKEY_LOCAL_MACHINE, L"Software\\Tarvik\\Locked");
    const ConfigCategory root =
        common::config::loadConfigCategory(HKEY_LOCAL_MACHINE, L"Software\\Tarvik");
    EXPECT_EQ(root.GetIntValue("Kept"), 7);
    EXPECT_TRUE(root.categoryNames().empty());
}

// The loss stops at the direct parent: Middle keeps its value but loses both Fine and Locked,
// while the root still lists Middle and the sibling Fine keeps its Child.
TEST_F(RegistryReaderTest, UnopenableGrandchildCostsOnlyItsParent) {
    reg::createKey(HKEY_LOCAL_MACHINE, L"Software\\Tarvik\\Fine\\Child");
    reg::setDword(HKEY_LOCAL_MACHINE, L"Software\\Tarvik\\Middle", L"Kept", 7);
    reg::createKey(HKEY_LOCAL_MACHINE, L"Software\\Tarvik\\Middle\\Fine");
    reg::denyOpen(HKEY_LOCAL_MACHINE, L"Software\\Tarvik\\Middle\\Locked");
    const ConfigCategory root =
        common::config::loadConfigCategory(HKEY_LOCAL_MACHINE, L"Software\\Tarvik");
    EXPECT_EQ(root.categoryNames(), (std::vector<std::string>{"Fine", "Middle"}));
    EXPECT_EQ(root.GetCategory("Fine").categoryNames(), std::vector<std::string>{"Child"});
    EXPECT_EQ(root.GetCategory("Middle").GetIntValue("Kept"), 7);
    EXPECT_TRUE(root.GetCategory("Middle").categoryNames().empty());
}

// As deep as the registry goes (512 levels below the root), and a tree that claims to go
// further, which is read down to the same depth below the key asked for and no further.
TEST_F(RegistryReaderTest, ReadsDownToTheRegistrysDepth) {
    // Eight levels more than the 512 expected, so a reader without a limit would arrive at 520 and
    // fail the test.
    constexpr int kBelow = 520;
    std::wstring path = L"Software\\Tarvik";
    for (int level = 1; level <= kBelow; ++level) {
        path += L"\\a";
        // Each key stores its own depth below Tarvik, which lets the walk below report how far the
        // loaded tree reaches.
        reg::setDword(HKEY_LOCAL_MACHINE, path, L"Level", static_cast<DWORD>(level));
    }
    const ConfigCategory root =
        common::config::loadConfigCategory(HKEY_LOCAL_MACHINE, L"Software\\Tarvik");
    ConfigCategory at = root;
    int deepest = 0;
    // Follows the single child until a category has none. The last Level read is then the depth of
    // the deepest category loaded.
    while (!at.categoryNames().empty()) {
        at = at.GetCategory("a");
        deepest = static_cast<int>(at.GetIntValue("Level"));
    }
    EXPECT_EQ(deepest, 512);
}

// Names with a surrogate that has no partner: each keeps its other characters, so two such
// keys stay two categories.
TEST_F(RegistryReaderTest, NamesWithALoneSurrogateStayApart) {
    reg::createKey(HKEY_LOCAL_MACHINE, std::wstring(L"K\\a") + wchar_t(0xD800));
    reg::createKey(HKEY_LOCAL_MACHINE, std::wstring(L"K\\b") + wchar_t(0xDC00));
    const ConfigCategory key = common::config::loadConfigCategory(HKEY_LOCAL_MACHINE, L"K");
    // EF BF BD is U+FFFD in UTF-8, the replacement character. Both surrogates turn into it, so the
    // letters a and b are what keeps the names apart.
    EXPECT_EQ(key.categoryNames(), (std::vector<std::string>{"a\xEF\xBF\xBD", "b\xEF\xBF\xBD"}));
}

// When the values cannot be listed, the subkeys are not reported either: the result is empty
// although Child exists and could be opened.
TEST_F(RegistryReaderTest, FailedValueListingEndsTheKeyEarly) {
    reg::setDword(HKEY_LOCAL_MACHINE, L"K", L"Lost", 1);
    reg::createKey(HKEY_LOCAL_MACHINE, L"K\\Child");
    reg::failListing(HKEY_LOCAL_MACHINE, L"K", reg::Listing::Values);
    EXPECT_TRUE(common::config::loadConfigCategory(HKEY_LOCAL_MACHINE, L"K").empty());
}

// The reverse case: a failure while listing subkeys comes too late to cost the key its values.
TEST_F(RegistryReaderTest, FailedSubkeyListingKeepsValues) {
    reg::setDword(HKEY_LOCAL_MACHINE, L"K", L"Kept", 1);
    reg::createKey(HKEY_LOCAL_MACHINE, L"K\\Child");
    reg::failListing(HKEY_LOCAL_MACHINE, L"K", reg::Listing::Subkeys);
    const ConfigCategory key = common::config::loadConfigCategory(HKEY_LOCAL_MACHINE, L"K");
    EXPECT_EQ(key.values().size(), 1u);
    EXPECT_TRUE(key.categoryNames().empty());
}

TEST_F(RegistryReaderTest, ListingsThrowTheirExactTexts) {
    reg::createKey(HKEY_LOCAL_MACHINE, L"K");
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"K", 0, KEY_READ, &key), ERROR_SUCCESS);
    // Turns the outcome of a call into text, so that a call which throws nothing shows up as a
    // plain mismatch.
    auto message = [](const auto& call) {
        try {
            call();
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    // Gives both listings an entry to enumerate before they are told to fail.
    reg::setDword(HKEY_LOCAL_MACHINE, L"K", L"v", 1);
    reg::createKey(HKEY_LOCAL_MACHINE, L"K\\c");
    reg::failListing(HKEY_LOCAL_MACHINE, L"K", reg::Listing::Values);
    reg::failListing(HKEY_LOCAL_MACHINE, L"K", reg::Listing::Subkeys);
    EXPECT_EQ(message([&] { common::config::listRegistryValues(key); }), "RegEnumValueW() error");
    EXPECT_EQ(message([&] { common::config::listRegistrySubkeys(key); }), "RegEnumKeyExW() error");
    // The two earlier failures are still set, yet the expected text is now that of
    // RegQueryInfoKeyW, so the query must come before the enumeration in both listings.
    reg::failListing(HKEY_LOCAL_MACHINE, L"K", reg::Listing::Info);
    EXPECT_EQ(message([&] { common::config::listRegistryValues(key); }),
              "RegQueryInfoKeyW() error");
    EXPECT_EQ(message([&] { common::config::listRegistrySubkeys(key); }),
              "RegQueryInfoKeyW() error");
    RegCloseKey(key);
    // A missing key at the top is thrown to the caller, unlike a subkey that cannot be opened,
    // which just shortens the result.
    EXPECT_EQ(message([] { common::config::loadConfigCategory(HKEY_LOCAL_MACHINE, L"Missing"); }),
              "RegOpenKeyExW() error");
}

}  // namespace
