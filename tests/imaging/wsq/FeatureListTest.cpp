// The NIST comment's name/value list: parsing, printing, updating and its limits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "wsq/FeatureList.h"

namespace imaging::wsq {
namespace {

// Lists are built from text or allocated empty, changed through updatefet_ret and mostly checked
// by printing them whole, which also pins the order of entries. FetPtr owns each list and releases
// it through freefet, while strings handed out by fet2string and extractfet_ret belong to the
// caller and go to free.
struct FetDeleter {
    void operator()(FeatureList* fet) const { freefet(fet); }
};
using FetPtr = std::unique_ptr<FeatureList, FetDeleter>;

// A failed parse leaves the pointer null, so callers test the result before using it or pass rc to
// see the code.
FetPtr parse(const std::string& text, int* rc = nullptr) {
    FeatureList* fet = nullptr;
    const int result = string2fet(&fet, text.c_str());
    if (rc != nullptr)
        *rc = result;
    return FetPtr(fet);
}

std::string print(const FeatureList* fet) {
    char* text = nullptr;
    // EXPECT is used because ASSERT can't return from a function with a result; a failed print
    // therefore goes on and yields whatever text was set.
    EXPECT_EQ(fet2string(&text, fet), 0);
    std::string result = text == nullptr ? "" : text;
    std::free(text);
    return result;
}

TEST(FeatureListTest, ParsesAndPrintsInOrder) {
    const FetPtr fet = parse("NIST_COM 3\nPIX_WIDTH 500\nPPI 500");
    ASSERT_TRUE(fet);
    EXPECT_EQ(fet->num, 3);
    // Capacity after a parse is 100 although only three entries are in use.
    EXPECT_EQ(fet->alloc, 100);
    EXPECT_STREQ(fet->names[1], "PIX_WIDTH");
    EXPECT_STREQ(fet->values[1], "500");
    EXPECT_EQ(print(fet.get()), "NIST_COM 3\nPIX_WIDTH 500\nPPI 500");
}

TEST(FeatureListTest, SkipsBlanksBetweenEntriesAndKeepsEmptyValuesAbsent) {
    const FetPtr fet = parse("  A\t1\n\n B   two words\nC\n");
    ASSERT_TRUE(fet);
    ASSERT_EQ(fet->num, 3);
    EXPECT_STREQ(fet->values[0], "1");
    EXPECT_STREQ(fet->values[1], "two words");
    // A name without a value is kept with a null value, yet it prints with the separating space,
    // hence "C " at the end.
    EXPECT_EQ(fet->values[2], nullptr);
    EXPECT_EQ(print(fet.get()), "A 1\nB two words\nC ");
}

TEST(FeatureListTest, UpdateReplacesByExactNameAndAppendsNewNames) {
    const FetPtr fet = parse("NIST_COM 3\nPPI 300\nOWNER lab");
    ASSERT_EQ(updatefet_ret("PPI", "500", fet.get()), 0);
    // Names match by case, so "ppi" becomes a new entry and PPI keeps 500. The null value given to
    // OWNER below clears its value but keeps the entry in place.
    ASSERT_EQ(updatefet_ret("ppi", "1", fet.get()), 0);
    ASSERT_EQ(updatefet_ret("LOSSY", "1", fet.get()), 0);
    ASSERT_EQ(updatefet_ret("OWNER", nullptr, fet.get()), 0);
    EXPECT_EQ(print(fet.get()), "NIST_COM 3\nPPI 500\nOWNER \nppi 1\nLOSSY 1");
}

TEST(FeatureListTest, GrowsByAtLeastTen) {
    FeatureList* raw = nullptr;
    ASSERT_EQ(allocfet_ret(&raw, 2), 0);
    const FetPtr fet(raw);
    ASSERT_EQ(updatefet_ret("A", "1", raw), 0);
    ASSERT_EQ(updatefet_ret("B", "2", raw), 0);
    EXPECT_EQ(raw->alloc, 2);
    ASSERT_EQ(updatefet_ret("C", "3", raw), 0);
    // A tenth of 2 rounds down to 0, so the minimum step of 10 applies: 2 + 10 = 12.
    EXPECT_EQ(raw->alloc, 12);
    EXPECT_EQ(raw->num, 3);
}

TEST(FeatureListTest, GrowsByATenthOfALargeCapacity) {
    FeatureList* raw = nullptr;
    ASSERT_EQ(allocfet_ret(&raw, 200), 0);
    const FetPtr fet(raw);
    // The loop runs 201 times: the first 200 entries fill the list and the last forces one growth
    // of 200 / 10 = 20.
    for (int i = 0; i <= 200; ++i)
        ASSERT_EQ(updatefet_ret(std::to_string(i).c_str(), "v", raw), 0);
    EXPECT_EQ(raw->alloc, 220);
}

TEST(FeatureListTest, ExtractCopiesValueOrReportsMissingName) {
    const FetPtr fet = parse("NIST_COM 2\nPPI\nLOSSY 1");
    char* value = nullptr;
    ASSERT_EQ(extractfet_ret(&value, "LOSSY", fet.get()), 0);
    EXPECT_STREQ(value, "1");
    std::free(value);
    // A non-null start value proves that the call itself stores null for an entry without a value.
    // This pointer must never be freed or read.
    value = reinterpret_cast<char*>(1);
    ASSERT_EQ(extractfet_ret(&value, "PPI", fet.get()), 0);
    EXPECT_EQ(value, nullptr);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(extractfet_ret(&value, "COLORSPACE", fet.get()), -2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "ERROR : extractfet_ret : feature COLORSPACE not found\n");
}

struct LengthCase {
    const char* name;
    int nameLength;
    int valueLength;
    int expected;
};

// For names and values alike, 511 characters is the longest accepted length; one more fails the
// whole parse with -2.
const LengthCase kLengthCases[] = {
    {"NameOf511Fits", 511, 3, 0},
    {"NameOf512Refused", 512, 3, -2},
    {"ValueOf511Fits", 4, 511, 0},
    {"ValueOf512Refused", 4, 512, -2},
};

class FeatureLengthTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(FeatureLengthTest, FieldsMustFitTheirBuffers) {
    const LengthCase& c = GetParam();
    const std::string text = "NIST_COM 2\n" + std::string(c.nameLength, 'N') + " " +
                             std::string(c.valueLength, 'v');
    // No row expects 1, so a code that was never stored would show up as a failure.
    int rc = 1;
    const FetPtr fet = parse(text, &rc);
    EXPECT_EQ(rc, c.expected);
    EXPECT_EQ(fet != nullptr, c.expected == 0);
}

INSTANTIATE_TEST_SUITE_P(Wsq, FeatureLengthTest, ::testing::ValuesIn(kLengthCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace imaging::wsq
