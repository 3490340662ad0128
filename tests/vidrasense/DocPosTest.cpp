// The document position's JSON form and the JSON text helpers.
#include "vidrasense/DocPos.h"

#include <string>

#include <gtest/gtest.h>
#include <json/value.h>

#include "vidrasense/JsonText.h"

namespace vidrasense {
namespace {

// Document positions are turned into JSON text and back, and the parsing helpers are tried on
// good, broken and null text. This helper chains the two writing steps, and its string starts
// non-empty to show that the writer replaces old content instead of appending. The reading tests
// go the other way, from text through a parsed value into a position, and mostly start from filled
// records to show which fields are overwritten.
std::string compact(const DocPos& pos) {
    Json::Value obj;
    docPosToJson(pos, obj);
    std::string text = "previous content";
    jsonToCompactString(obj, text);
    return text;
}

TEST(DocPosTest, ZeroRecordGivesCompactObject) {
    // Members come out in alphabetical order, floats keep a decimal point even at zero, and spare
    // is absent.
    EXPECT_EQ(compact(DocPos{}),
              "{\"area\":0.0,\"corners0x\":0.0,\"corners0y\":0.0,\"corners1x\":0.0,"
              "\"corners1y\":0.0,\"corners2x\":0.0,\"corners2y\":0.0,\"corners3x\":0.0,"
              "\"corners3y\":0.0,\"docType\":0,\"ugol\":0.0}");
}

TEST(DocPosTest, FloatIsWrittenWidenedAndReadsBackExactly) {
    DocPos pos{};
    pos.corners[0] = 0.1f;
    pos.docType = 2;
    const std::string text = compact(pos);
    // 0.1f has no exact binary form; widened to double it prints as 0.10000000149011612, and
    // narrowing that gives the same float again.
    EXPECT_NE(text.find("\"corners0x\":0.10000000149011612"), std::string::npos) << text;

    Json::Value parsed;
    ASSERT_EQ(parseJson(text, &parsed), 0);
    DocPos back{};
    back.spare = 77;
    ASSERT_EQ(docPosFromJson(parsed, back), 0);
    EXPECT_EQ(back.corners[0], 0.1f);
    EXPECT_EQ(back.docType, 2);
    EXPECT_EQ(back.spare, 77);  // not part of the JSON form
}

TEST(DocPosTest, MissingMembersReadAsZero) {
    DocPos pos{};
    ASSERT_EQ(docPosFromJson(jsonFromText("{\"docType\": 5}"), pos), 0);
    EXPECT_EQ(pos.docType, 5);
    for (float corner : pos.corners)
        EXPECT_EQ(corner, 0.0f);
    EXPECT_EQ(pos.ugol, 0.0f);
    EXPECT_EQ(pos.area, 0.0f);

    // pos still holds docType 5 from the first read, so the 0 below shows that a missing member is
    // reset, not left alone.
    ASSERT_EQ(docPosFromJson(jsonFromText("{\"corners0x\": 1}"), pos), 0);
    EXPECT_EQ(pos.corners[0], 1.0f);
    EXPECT_EQ(pos.docType, 0);
}

TEST(DocPosTest, NullValueReadsAsZeros) {
    // Every field starts non-zero, so a zero afterwards must have been written; spare, the last
    // one, keeps its 12.
    DocPos pos{{1, 2, 3, 4, 5, 6, 7, 8}, 9, 10, 11, 12};
    ASSERT_EQ(docPosFromJson(Json::Value()["DocPos"], pos), 0);
    for (float corner : pos.corners)
        EXPECT_EQ(corner, 0.0f);
    EXPECT_EQ(pos.docType, 0);
    EXPECT_EQ(pos.spare, 12);
}

TEST(DocPosTest, NonNumericMemberThrows) {
    DocPos pos{};
    EXPECT_THROW(docPosFromJson(jsonFromText("{\"ugol\": \"x\"}"), pos), Json::LogicError);
    // An array fails as well, since its elements cannot be looked up by member name.
    EXPECT_THROW(docPosFromJson(jsonFromText("[1, 2]"), pos), Json::LogicError);
}

TEST(DocPosTest, StateTailIsThePosition) {
    // The leading 5 and 11 belong to the state alone; the position starts at the corners, followed
    // by ugol, area and docType.
    VideoDetectionState state{5, 11, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f}, 3.5f, 0.25f,
                              1, 0};
    const DocPos pos = docPosFromState(state);
    EXPECT_EQ(pos.corners[0], 0.1f);
    EXPECT_EQ(pos.corners[7], 0.8f);
    EXPECT_EQ(pos.ugol, 3.5f);
    EXPECT_EQ(pos.area, 0.25f);
    EXPECT_EQ(pos.docType, 1);
}

struct ParseCase {
    const char* name;
    const char* text;
    int result;
};

class ParseJsonTextTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseJsonTextTest, ReportsWhetherTextParsed) {
    Json::Value root;
    EXPECT_EQ(parseJsonText(GetParam().text, &root), GetParam().result);
}

// Must stay above the table, which keeps a pointer into this string. 5000 open brackets exceed the
// parser's nesting limit, and the case expects result 1, not an escaping exception.
const std::string kDeepNesting(5000, '[');

// Result 0 means only that the text parsed: a bare null counts, though it is no object.
const ParseCase kParseCases[] = {
    {"NullPointer", nullptr, 1},
    {"EmptyText", "", 1},
    {"LoneBrace", "{", 1},
    {"EmptyObject", "{}", 0},
    {"NullText", "null", 0},
    {"Object", "{\"DetectMode\": 2}", 0},
    {"MissingValue", "{\"a\": }", 1},
    {"NestingBeyondStackLimit", kDeepNesting.c_str(), 1},
};

INSTANTIATE_TEST_SUITE_P(Texts, ParseJsonTextTest, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JsonTextTest, TextThatIsNotJsonGivesNoObject) {
    EXPECT_FALSE(jsonFromText("not json").isObject());
    EXPECT_TRUE(jsonFromText(nullptr).isNull());
    EXPECT_EQ(jsonFromText("{\"a\": 1}")["a"].asInt(), 1);
}

TEST(JsonTextTest, NullValueIsWrittenAsNull) {
    std::string text;
    jsonToCompactString(Json::Value(), text);
    EXPECT_EQ(text, "null");
}

}  // namespace
}  // namespace vidrasense
