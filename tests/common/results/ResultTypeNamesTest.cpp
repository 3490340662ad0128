// The number-to-name table of the result types.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modularity/ResultTypeNames.h"

namespace {

using common::modularity::ResultTypeNames;

// Looks up numbers in a ResultTypeNames table and compares the names that come back. Each row of
// kNameCases becomes one test: the fixture holds a fresh table, and the test body passes the row's
// type to names() and expects the row's list. The vectors are compared element by element, so the
// order of the names counts too.
struct NameCase {
    const char* name;
    int type;
    std::vector<std::string> names;
};

class ResultTypeNamesTest : public ::testing::TestWithParam<NameCase> {
protected:
    const ResultTypeNames table;
};

TEST_P(ResultTypeNamesTest, NamesOfAValue) {
    EXPECT_EQ(table.names(GetParam().type), GetParam().names);
}

// A number without a name gives an empty list, whether it lies between named ones (4, 48) or below
// zero.
const NameCase kNameCases[] = {
    {"EmptyHasTwoNames", 0, {"KDPM_ResultType_Empty", "RFID_ResultType_Empty"}},
    {"RawImage", 1, {"KDPM_ResultType_RawImage"}},
    {"Gap4", 4, {}},
    {"Gap11", 11, {}},
    {"Gap14", 14, {}},
    {"LexicalAnalysis", 15, {"KDPM_ResultType_OCRLexicalAnalyze"}},
    {"FaceDatabaseCheck", 40, {"KDPM_ResultType_FaceDatabaseCheck"}},
    {"Gap45", 45, {}},
    {"PdfImages", 46, {"KDPM_ResultType_Internal_PDFImagesTextJson"}},
    {"Gap48", 48, {}},
    {"Gap50", 50, {}},
    {"ProcessParams", 51, {"KDPM_ResultType_Internal_ProcessParams"}},
    {"DocumentPosition", 85, {"KDPM_ResultType_DocumentPosition"}},
    {"Custom", 100, {"KDPM_ResultType_Custom"}},
    {"RfidRawData", 101, {"RFID_ResultType_RFID_RawData"}},
    {"RfidOriginalGraphics", 105, {"RFID_ResultType_RFID_OriginalGraphics"}},
    {"Gap106", 106, {}},
    {"Negative", -1, {}},
};

INSTANTIATE_TEST_SUITE_P(Values, ResultTypeNamesTest, ::testing::ValuesIn(kNameCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ResultTypeNamesCountTest, HoldsEveryName) {
    // The total catches a name added or dropped at a number that has no row above.
    EXPECT_EQ(ResultTypeNames().nameCount(), 94u);
}

}  // namespace
