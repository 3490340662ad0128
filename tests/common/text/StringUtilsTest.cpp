// Splitting and hexadecimal rendering.
#include <gtest/gtest.h>

#include "text/StringUtils.h"

namespace {

using common::text::bytesToHex;
using common::text::splitString;

// Checks how text is cut at a separator and how bytes are written as hexadecimal digits. The rows
// of kSplitCases run through one parameterized test with '/' as separator; wide text and the
// hexadecimal cases have tests of their own.
struct SplitCase {
    const char* name;
    std::string text;
    std::vector<std::string> pieces;
};

class SplitStringTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitStringTest, CutsAtEverySeparator) {
    EXPECT_EQ(splitString(GetParam().text, '/'), GetParam().pieces);
}

// Text with n separators gives n + 1 pieces, empty ones included: "a//b" has two and gives three.
// Empty text is the exception and gives none.
const SplitCase kSplitCases[] = {
    {"TwoPieces", "a/b", {"a", "b"}},
    {"LeadingSeparator", "/a", {"", "a"}},
    {"TrailingSeparator", "a/", {"a", ""}},
    {"LoneSeparator", "/", {"", ""}},
    {"Empty", "", {}},
    {"DoubleSeparator", "a//b", {"a", "", "b"}},
};

INSTANTIATE_TEST_SUITE_P(Split, SplitStringTest, ::testing::ValuesIn(kSplitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SplitStringWideTest, SplitsUtf16Text) {
    EXPECT_EQ(splitString(std::wstring(L"a\\b"), L'\\'), (std::vector<std::wstring>{L"a", L"b"}));
}

TEST(BytesToHexTest, LowerAndUpperCase) {
    // 0x0A keeps its leading zero, so two bytes give four digits.
    EXPECT_EQ(bytesToHex({0x0A, 0xFF}, false), "0aff");
    EXPECT_EQ(bytesToHex({0x0A, 0xFF}, true), "0AFF");
    EXPECT_EQ(bytesToHex({}, true), "");
}

}  // namespace
