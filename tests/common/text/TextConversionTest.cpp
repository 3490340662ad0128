// UTF-8 / UTF-16 conversion, including malformed input on both sides.
#include <gtest/gtest.h>

#include "text/TextConversion.h"

namespace {

using common::text::utf8ToWide;
using common::text::wideToUtf8;
using common::text::wideToUtf8Units;

// Converts text between UTF-8 bytes and UTF-16 units and compares the result with exact bytes or
// units. This helper builds the wide strings from numbers, so a test can hold lone surrogates. The
// first tests cover text, where malformed input is replaced or, in the Units variant, written as
// it stands; the file-name tests demand that the original bytes come back.
std::wstring units(std::initializer_list<std::uint32_t> list) {
    std::wstring s;
    for (std::uint32_t u : list)
        s.push_back(static_cast<wchar_t>(u));
    return s;
}

TEST(TextConversionTest, InvalidUtf8ByteBecomesReplacementCharacter) {
    // The literal is split because 'b' is a hexadecimal digit and would otherwise join the \xFF
    // escape.
    EXPECT_EQ(utf8ToWide("a\xFF" "b"), units({'a', 0xFFFD, 'b'}));
}

TEST(TextConversionTest, FourByteCharacterRoundTripsAsSurrogatePair) {
    const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600
    // 0x1F600 - 0x10000 = 0xF600; its upper ten bits, 0x3D, give 0xD83D and its lower ten, 0x200,
    // give 0xDE00.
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
    // A lead followed by another lead is replaced alone, so the second can still pair with 0xDE00.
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

// File names are bytes: whatever the bytes, the name comes back as it was, and a well-formed
// name converts as text.
TEST(FileNameTextTest, EveryByteStringRoundTrips) {
    // The second row of names holds encoded surrogates and overlong forms. 0xED 0xB2 0x80 would
    // decode to 0xDC80, the unit that stands for a stray byte 0x80; taken as text, it would come
    // back as one byte instead of three.
    const std::string names[] = {
        "plain.png",        "caf\xc3\xa9.png",          "caf\xe9.png", "\xff\xfe",
        "\xed\xa0\x80",     "\xed\xb2\x80\xed\xb3\xbf", "\xc0\xaf",    "\xe0\x80\xaf",
        "\xf4\x90\x80\x80", "\xf0\x9f\x98\x80\x80",     "\xc3",        "a\xc3",
        "\x80\x80\x80"};
    for (const std::string& name : names)
        EXPECT_EQ(common::text::wideToName(common::text::nameToWide(name)), name);
    for (int b = 0; b < 256; ++b)
        for (int c = 0; c < 256; c += 15) {
            // The braced list sets the length to three, so a zero byte stays inside the name.
            const std::string name{static_cast<char>(b), static_cast<char>(c), 'x'};
            ASSERT_EQ(common::text::wideToName(common::text::nameToWide(name)), name)
                << b << " " << c;
        }
}

TEST(FileNameTextTest, StrayBytesBecomeLoneSurrogatesAndTextStaysText) {
    // A stray byte becomes 0xDC00 plus its value: 0xE9 gives 0xDCE9.
    EXPECT_EQ(common::text::nameToWide("caf\xe9"), units({'c', 'a', 'f', 0xDCE9}));
    EXPECT_EQ(common::text::nameToWide("caf\xc3\xa9"), units({'c', 'a', 'f', 0xE9}));
    EXPECT_EQ(common::text::nameToWide("\xf0\x9f\x98\x80"), units({0xD83D, 0xDE00}));
    // A host's lone surrogate outside the escapes has no byte of its own.
    EXPECT_EQ(common::text::wideToName(units({'a', 0xD800, 'b', 0xDC00})),
              "a\xef\xbf\xbd"
              "b\xef\xbf\xbd");
}

}  // namespace
