// The configuration root and LogToDebugView, over the registry substitute.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <functional>
#include <string>

#include "config/TarvikConfig.h"

namespace {

namespace reg = platform::registry;
using common::config::ConfigCategory;
using common::config::TarvikConfig;

// The key that holds the LogToDebugView setting, below HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE.
// The tests plant it under one or both roots of the registry substitute and then ask the
// configuration whether the switch is on. The table covers which stored forms count as on, and the
// later tests cover which of the two trees is used. The substitute is reset around each test,
// because a tree left under the current user would hide the local machine's.
const wchar_t* const kOrlenda = L"Software\\Tarvik\\Orlenda";

struct SwitchCase {
    const char* name;
    std::function<void()> seed;  // fills HKEY_CURRENT_USER
    bool expected;
};

class LogToDebugViewTest : public ::testing::TestWithParam<SwitchCase> {
protected:
    void SetUp() override { reg::reset(); }
    void TearDown() override { reg::reset(); }
};

TEST_P(LogToDebugViewTest, ReadsOrlendaSetting) {
    // Runs after SetUp has emptied the registry, so the row's seed is all that the look-up can
    // find.
    GetParam().seed();
    EXPECT_EQ(common::config::isLogToDebugViewEnabled(), GetParam().expected);
}

void setDword(DWORD value) {
    reg::setDword(HKEY_CURRENT_USER, kOrlenda, L"LogToDebugView", value);
}
void setText(const wchar_t* text) {
    reg::setString(HKEY_CURRENT_USER, kOrlenda, L"LogToDebugView", text);
}

// The switch is on just for the number 1, in whatever type it is stored; 2 counts as off. Text
// that is no number, a missing key or value, and 0x80000000 = 2147483648, which is above the
// 32-bit range, give false rather than an exception.
const SwitchCase kSwitchCases[] = {
    {"DwordOne", [] { setDword(1); }, true},
    {"StringOne", [] { setText(L"1"); }, true},
    {"StringBlanksThenOne", [] { setText(L"  1"); }, true},
    {"BigEndianOne",
     [] {
         reg::setValue(HKEY_CURRENT_USER, kOrlenda, L"LogToDebugView", REG_DWORD_BIG_ENDIAN,
                       {0, 0, 0, 1});
     },
     true},
    {"DwordZero", [] { setDword(0); }, false},
    {"DwordTwo", [] { setDword(2); }, false},
    {"StringNotANumber", [] { setText(L"abc"); }, false},
    {"DwordAboveInt32", [] { setDword(0x80000000); }, false},
    {"NoOrlendaKey",
     [] { reg::setDword(HKEY_CURRENT_USER, L"Software\\Tarvik\\Other", L"LogToDebugView", 1); },
     false},
    {"NoValue", [] { reg::setDword(HKEY_CURRENT_USER, kOrlenda, L"Other", 1); }, false},
    {"NothingAnywhere", [] {}, false},
};

INSTANTIATE_TEST_SUITE_P(TarvikConfig, LogToDebugViewTest, ::testing::ValuesIn(kSwitchCases),
                         [](const auto& info) { return std::string(info.param.name); });

class TarvikConfigTest : public ::testing::Test {
protected:
    void SetUp() override { reg::reset(); }
    void TearDown() override { reg::reset(); }
};

TEST_F(TarvikConfigTest, LocalMachineServesWhenCurrentUserHasNoTree) {
    reg::setDword(HKEY_LOCAL_MACHINE, kOrlenda, L"LogToDebugView", 1);
    EXPECT_TRUE(common::config::isLogToDebugViewEnabled());
}

// The two trees are not merged. A single unrelated subkey under the current user is enough to make
// the local machine's setting invisible.
TEST_F(TarvikConfigTest, AnyCurrentUserTreeHidesLocalMachine) {
    reg::setDword(HKEY_LOCAL_MACHINE, kOrlenda, L"LogToDebugView", 1);
    reg::createKey(HKEY_CURRENT_USER, L"Software\\Tarvik\\Unrelated");
    EXPECT_FALSE(common::config::isLogToDebugViewEnabled());
    const TarvikConfig config;
    EXPECT_EQ(config.categoryNames(), std::vector<std::string>{"Unrelated"});
}

// A current-user key that exists but holds nothing is treated as absent, in contrast to the test
// above, where one subkey made it count.
TEST_F(TarvikConfigTest, EmptyCurrentUserKeyFallsBackToLocalMachine) {
    reg::createKey(HKEY_CURRENT_USER, L"Software\\Tarvik");
    reg::setDword(HKEY_LOCAL_MACHINE, kOrlenda, L"LogToDebugView", 1);
    EXPECT_TRUE(common::config::isLogToDebugViewEnabled());
}

TEST_F(TarvikConfigTest, UnreadableOrUnknownRootGivesEmptyCategory) {
    reg::setDword(HKEY_LOCAL_MACHINE, kOrlenda, L"LogToDebugView", 1);
    reg::denyOpen(HKEY_CURRENT_USER, L"Software\\Tarvik");
    // A refused open gives an empty category here, not an exception.
    EXPECT_TRUE(
        TarvikConfig::GetConfigCategories(TarvikConfig::kCurrentUser, "Software\\Tarvik").empty());
    // The number 2 names neither root and must give an empty category too, without falling back to
    // the local machine's tree planted above.
    EXPECT_TRUE(TarvikConfig::GetConfigCategories(2, "Software\\Tarvik").empty());
    EXPECT_EQ(TarvikConfig::GetConfigCategories(TarvikConfig::kLocalMachine, "Software\\Tarvik")
                  .GetCategory("Orlenda")
                  .GetIntValue("LogToDebugView"),
              1);
    // The refused current-user key counts as absent.
    EXPECT_TRUE(common::config::isLogToDebugViewEnabled());
}

}  // namespace
