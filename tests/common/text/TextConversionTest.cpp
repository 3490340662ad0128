// UTF-8 / UTF-16 conversion, including malformed input on both sides.
#include <gtest/gtest.h>

#include "text/TextConversion.h"

namespace {

using common::text::utf8ToWide;
using common::text::wideToUtf8;
using common::text::wideToUtf8Units;

std::wstring units(std::initializer_list<std::uint32_t> list) {
    std::wstring s;
    for (std::uint32_t u : list)
        s.push_back(static_cast<wchar_t>(u));
    return s;
}

TEST(TextConversionTest, InvalidUtf8ByteBecomesReplacementCharacter) {
    EXPECT_EQ(utf8ToWide("a\xFF" "b"), units({'a', 0xFFFD, 'b'}));
}

TEST(TextConversionTest, FourByteCharacterRoundTripsAsSurrogatePair) {
    const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600
    const std::wstring pair = units({0xD83D, 0xDE00});
    EXPECT_EQ(utf8ToWide(grin), pair);
    EXPECT_EQ(wideToUtf8(pair), grin);
    EXPECT_EQ(wideToUtf8Units(pair), grin);
}

TEST(TextConversionTest, LoneSurrogatesBecomeReplacementCharacters) {
    const std::string replacement = "\xEF\xBF\xBD";
    EXPECT_EQ(wideToUtf8(units({'a', 0xD800})), "a" + replacement);
    EXPECT_EQ(wideToUtf8(units({0xDC00, 'a'})), replacement + "a");
    EXPECT_EQ(wideToUtf8(units({0xD800, 'a'})), replacement + "a");
    EXPECT_EQ(wideToUtf8(units({0xD800, 0xD83D, 0xDE00, 0xDC00})),
              replacement + "\xF0\x9F\x98\x80" + replacement);
}

TEST(TextConversionTest, UncheckedConversionWritesLoneTrailAsThreeBytes) {
    EXPECT_EQ(wideToUtf8Units(units({0xDC00})), "\xED\xB0\x80");
}

TEST(TextConversionTest, UncheckedConversionStopsAtTrailingLead) {
    // The lead has no partner; nothing past the end is read (ASan watches this).
    const std::wstring text = units({'x', 0xD800});
    EXPECT_EQ(wideToUtf8Units(text), "x\xED\xA0\x80");
}

TEST(TextConversionTest, AccentedLetterBothWays) {
    EXPECT_EQ(utf8ToWide("\xC3\xA9"), units({0xE9}));
    EXPECT_EQ(wideToUtf8(units({0xE9})), "\xC3\xA9");
}

}  // namespace
