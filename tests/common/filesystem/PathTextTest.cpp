// Text replacement and path normalisation.
#include <gtest/gtest.h>

#include <string>

#include "filesystem/PathText.h"

namespace {

using namespace common::fs;

// Covers the text functions beneath the path class: replacing, once or until nothing changes, and
// two forms of normalising that differ in how they treat blanks and closing slashes. Each has a
// table of inputs and exact results. The expected texts record edge behaviour, such as when a
// leading double slash survives, so a changed row means changed paths for callers.
struct ReplaceCase {
    const char* name;
    const char* text;
    const char* from;
    const char* to;
    const char* expected;
    const char* expectedRepeated;
};

class ReplaceAllTest : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ReplaceAllTest, ReplacesEveryOccurrence) {
    const ReplaceCase& c = GetParam();
    EXPECT_EQ(replaceAll(c.text, c.from, c.to), c.expected);
    EXPECT_EQ(replaceAllRepeated(c.text, c.from, c.to), c.expectedRepeated);
}

// After a shrinking replacement the search resumes where the new text starts: a////b becomes
// a///b, a//b, a/b. Growing text is not searched again, or "/" to "//" would never end.
// EqualLengthSwap shows the difference: one pass turns aab into aba and has moved past the new ab,
// while the repeated form starts over and reaches baa.
const ReplaceCase kReplaceCases[] = {
    {"ShrinkingCollapsesRuns", "a////b", "//", "/", "a/b", "a/b"},
    {"GrowingDoesNotRescan", "a////b", "/", "//", "a////////b", "a////////b"},
    {"SameTextUnchanged", "a//b", "/", "/", "a//b", "a//b"},
    {"EmptyFromUnchanged", "ab", "", "x", "ab", "ab"},
    {"RepeatedUntilStable", "abbb", "ab", "a", "a", "a"},
    {"EqualLengthSwap", "aab", "ab", "ba", "aba", "baa"},
};

INSTANTIATE_TEST_SUITE_P(PathText, ReplaceAllTest, ::testing::ValuesIn(kReplaceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReplaceAllWideTest, CollapsesRuns) {
    EXPECT_EQ(replaceAll(std::wstring(L"a\\\\\\b"), L"\\\\", L"\\"), L"a\\b");
}

struct NormalizeCase {
    const char* name;
    const char* path;
    const char* expected;
};

class NormalizePathTest : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizePathTest, NarrowAndWideAgree) {
    const NormalizeCase& c = GetParam();
    EXPECT_EQ(normalizePath(std::string(c.path)), c.expected);
    const std::string path = c.path;
    const std::string expected = c.expected;
    // Widening char by char is enough because the paths in the table are ASCII.
    EXPECT_EQ(normalizePath(std::wstring(path.begin(), path.end())),
              std::wstring(expected.begin(), expected.end()));
}

// The network lead counts just at the very start of the text: with a blank before it, the two
// slashes collapse to one. A double slash with nothing after it also becomes "/".
const NormalizeCase kNormalizeCases[] = {
    {"NetworkPath", "\\\\srv\\x", "//srv/x"},
    {"BlanksAroundNetworkPath", " \\\\srv\\x ", "/srv/x"},
    {"MixedSeparators", "C:\\a\\\\b/\\c", "C:/a/b/c"},
    {"TabsAndNewlinesTrimmed", "\ta/b\r\n", "a/b"},
    {"DoubleSlashAlone", "//", "/"},
    {"ForwardNetworkPath", "//srv//share", "//srv/share"},
    {"Empty", "", ""},
};

INSTANTIATE_TEST_SUITE_P(PathText, NormalizePathTest, ::testing::ValuesIn(kNormalizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct TextCase {
    const char* name;
    const char* separator;
    const char* text;
    const char* expected;
};

class NormalizePathTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(NormalizePathTextTest, GivesPathForm) {
    const TextCase& c = GetParam();
    EXPECT_EQ(normalizePathText(c.separator, c.text), c.expected);
}

// Unlike normalizePath, this form trims a leading blank but keeps a trailing one, and it drops a
// closing slash unless that is the whole path. The given separator is turned into a slash, so
// "a::b" gives "a/b".
const TextCase kTextCases[] = {
    {"TrailingSlashDropped", "/", "dir/", "dir"},
    {"LoneSlashKept", "/", "/", "/"},
    {"LeadingBlankOnly", "/", " a b ", "a b "},
    {"NetworkLeadKept", "/", "\\\\srv\\\\x\\", "//srv/x"},
    {"OtherSeparator", "::", "a::b", "a/b"},
};

INSTANTIATE_TEST_SUITE_P(PathText, NormalizePathTextTest, ::testing::ValuesIn(kTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
