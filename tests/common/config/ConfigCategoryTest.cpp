// Typed look-ups of a category and their exact failures.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "config/ConfigCategory.h"

namespace {

using common::config::ConfigCategory;

// Checks typed look-ups on categories built in memory, with no registry involved. withValue stores
// one text under the name V; the number cases read it back through GetIntValue, and the failure
// cases run a stored call and compare the text and kind of the exception it throws. Both sets are
// tables, and the name in a row becomes part of the test's name, so it must be unique within its
// table.
ConfigCategory withValue(const std::string& text) {
    ConfigCategory category;
    category.setValues({{"V", text}});
    return category;
}

struct IntCase {
    const char* name;
    const char* text;
    std::int64_t expected;
};

class GetIntValueTest : public ::testing::TestWithParam<IntCase> {};

TEST_P(GetIntValueTest, ReadsLeadingNumber) {
    EXPECT_EQ(withValue(GetParam().text).GetIntValue("V"), GetParam().expected);
}

const IntCase kIntCases[] = {
    {"Plain", "1", 1},
    {"LeadingBlanks", " \t 1", 1},
    {"Negative", "-5", -5},
    {"StopsAtNonDigit", "12abc", 12},
    {"Int32Max", "2147483647", 2147483647},
    {"Int32Min", "-2147483648", -2147483648LL},
};

INSTANTIATE_TEST_SUITE_P(Config, GetIntValueTest, ::testing::ValuesIn(kIntCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct LookupFailureCase {
    const char* name;
    std::function<void()> call;
    std::string message;
    bool invalidArgument;  // std::invalid_argument rather than a plain std::logic_error
};

class LookupFailureTest : public ::testing::TestWithParam<LookupFailureCase> {};

TEST_P(LookupFailureTest, ThrowsExactText) {
    // std::invalid_argument derives from std::logic_error, so one handler receives both kinds; an
    // exception of another type escapes and fails the test.
    try {
        GetParam().call();
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_EQ(e.what(), GetParam().message);
        // The cast succeeds just for std::invalid_argument, which separates a missing name from a
        // value that cannot be read as a number.
        EXPECT_EQ(dynamic_cast<const std::invalid_argument*>(&e) != nullptr,
                  GetParam().invalidArgument);
    }
}

// MissingInt expects GetStringValue's text although GetIntValue was called. AboveInt32 is
// 2147483647 + 1, the first number past the largest one accepted above.
const LookupFailureCase kLookupFailures[] = {
    {"MissingString", [] { ConfigCategory().GetStringValue("x"); },
     "ConfigCategory::GetStringValue() no such value name", true},
    {"MissingInt", [] { ConfigCategory().GetIntValue("x"); },
     "ConfigCategory::GetStringValue() no such value name", true},
    {"MissingCategory", [] { ConfigCategory().GetCategory("x"); },
     "ConfigCategory::GetCategory() no such category name", true},
    {"NotANumber", [] { withValue("abc").GetIntValue("V"); },
     "ConfigCategory::GetIntValue() value is not int", false},
    {"EmptyText", [] { withValue("").GetIntValue("V"); },
     "ConfigCategory::GetIntValue() value is not int", false},
    {"AboveInt32", [] { withValue("2147483648").GetIntValue("V"); },
     "ConfigCategory::GetIntValue() value is not int", false},
};

INSTANTIATE_TEST_SUITE_P(Config, LookupFailureTest, ::testing::ValuesIn(kLookupFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// The value is stored as V, so asking for v must fail as a missing name does.
TEST(ConfigCategoryTest, NamesCompareExactly) {
    ConfigCategory category = withValue("1");
    EXPECT_THROW(category.GetStringValue("v"), std::invalid_argument);
}

}  // namespace
