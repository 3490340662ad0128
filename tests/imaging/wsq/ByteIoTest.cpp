// Byte readers and writers: values, error codes and the texts they write to standard error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "wsq/ByteIo.h"
#include "wsq/Segments.h"

namespace imaging::wsq {
namespace {

// Failing reads and writes are each wrapped in a function without parameters that builds a tiny
// buffer and returns the library's code unchanged. A table pairs these functions with the code and
// the exact stderr text, and one parameterized test runs each row while stderr is captured. The
// plain tests after it cover success: values are read or written through a buffer whose cursor or
// position advances with each call, so the order of calls matters and the final position is
// checked too.
int readByteAtEnd() {
    const std::uint8_t data[1] = {0};
    InBuffer in{data, data};
    std::uint8_t value = 0;
    return getc_byte(&value, in);
}

int readThreeOfTwoBytes() {
    const std::uint8_t data[2] = {1, 2};
    InBuffer in{data, data + 2};
    std::uint8_t out[3];
    return getc_bytes(out, 3, in);
}

// The two-byte read fails as a whole with one byte left, and the expected code and text are those
// of getc_bytes, not of getc_ushort.
int readShortOfOneByte() {
    const std::uint8_t data[1] = {1};
    InBuffer in{data, data + 1};
    std::uint16_t value = 0;
    return getc_ushort(&value, in);
}

int readUintOfThreeBytes() {
    const std::uint8_t data[3] = {1, 2, 3};
    InBuffer in{data, data + 3};
    std::uint32_t value = 0;
    return getc_uint(&value, in);
}

int readCommentPastEnd() {
    // The length 0x000A counts its own two bytes, so eight bytes of text are announced and only
    // three follow.
    const std::uint8_t data[5] = {0x00, 0x0A, 'a', 'b', 'c'};
    InBuffer in{data, data + 5};
    char* text = nullptr;
    return getc_comment(&text, in);
}

int skipSegmentReachingEnd() {
    // Length 6 less its own two bytes leaves 4, exactly what remains. The skip is still refused,
    // since it would leave the cursor at the end with no marker to follow.
    const std::uint8_t data[6] = {0x00, 0x06, 1, 2, 3, 4};
    InBuffer in{data, data + 6};
    return getc_skip_marker_segment(kMarkerCom, in);
}

int readMarkerWithoutFf() {
    // The second byte would complete a marker, so only the wrong first byte can cause the failure.
    const std::uint8_t data[2] = {0xFE, 0xA0};
    InBuffer in{data, data + 2};
    std::uint16_t marker = 0;
    return getc_marker(&marker, in);
}

int readMarkerOutOfRange() {
    const std::uint8_t data[2] = {0xFF, 0xC0};
    // The prefix 0xFF is right here, which separates this code, -92, from the -91 of a missing
    // prefix.
    InBuffer in{data, data + 2};
    std::uint16_t marker = 0;
    return getc_marker(&marker, in);
}

int writeByteIntoFullBuffer() {
    std::uint8_t data[1];
    OutBuffer out{data, 1, 1};
    return putc_byte(7, out);
}

int writeThreeBytesIntoTwo() {
    std::uint8_t data[2];
    OutBuffer out{data, 2, 0};
    const std::uint8_t bytes[3] = {1, 2, 3};
    return putc_bytes(bytes, 3, out);
}

int writeShortIntoOneByte() {
    std::uint8_t data[1];
    OutBuffer out{data, 1, 0};
    return putc_ushort(0x1234, out);
}

int writeUintAtPositionTwoOfFour() {
    std::uint8_t data[4];
    // Two of four bytes are taken, so the four-byte value needs 2 + 4 = 6, the request named in
    // the expected text.
    OutBuffer out{data, 4, 2};
    return putc_uint(0x12345678, out);
}

// A plain function pointer is enough for a row because each function carries its own input and
// captures nothing.
struct ErrorCase {
    const char* name;
    int (*run)();
    int expectedCode;
    const char* expectedText;
};

// Texts are compared whole, spelling and final newline included, so rewording a message in the
// library breaks its row. Marker 65448 in the skip row is 0xFFA8 in decimal.
const ErrorCase kErrorCases[] = {
    {"ByteAtEnd", readByteAtEnd, -39, "ERROR : getc_byte : premature End Of Buffer\n"},
    {"BytesPastEnd", readThreeOfTwoBytes, -40, "ERROR : getc_bytes : premature End Of Buffer\n"},
    {"ShortPastEnd", readShortOfOneByte, -40, "ERROR : getc_bytes : premature End Of Buffer\n"},
    {"UintPastEnd", readUintOfThreeBytes, -40, "ERROR : getc_bytes : premature End Of Buffer\n"},
    {"CommentPastEnd", readCommentPastEnd, -40,
     "ERROR : getc_bytes : premature End Of Buffer\n"},
    {"SkipToEnd", skipSegmentReachingEnd, -2,
     "ERROR : getc_skip_marker_segment : unexpected end of buffer when parsing marker 65448 "
     "segment of length 4\n"},
    {"MarkerWithoutFf", readMarkerWithoutFf, -91, ""},
    {"MarkerOutOfRange", readMarkerOutOfRange, -92, ""},
    {"PutByteOverflow", writeByteIntoFullBuffer, -32,
     "ERROR : putc_byte : buffer overlow : alloc = 1, request = 1\n"},
    {"PutBytesOverflow", writeThreeBytesIntoTwo, -33,
     "ERROR : putc_bytes : buffer overlow : alloc = 2, request = 3\n"},
    {"PutShortOverflow", writeShortIntoOneByte, -33,
     "ERROR : putc_bytes : buffer overlow : alloc = 1, request = 2\n"},
    {"PutUintOverflow", writeUintAtPositionTwoOfFour, -33,
     "ERROR : putc_bytes : buffer overlow : alloc = 4, request = 6\n"},
};

class ByteIoErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ByteIoErrorTest, ReturnsCodeAndWritesText) {
    const ErrorCase& c = GetParam();
    ::testing::internal::CaptureStderr();
    const int rc = c.run();
    const std::string text = ::testing::internal::GetCapturedStderr();
    // Checks wait until the capture has ended, so that their own failure output can't land in the
    // text under test.
    EXPECT_EQ(rc, c.expectedCode);
    EXPECT_EQ(text, c.expectedText);
}

INSTANTIATE_TEST_SUITE_P(Wsq, ByteIoErrorTest, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ByteIoTest, ReadsBigEndianValuesInOrder) {
    const std::uint8_t data[] = {0xAB, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 0xFF, 0xA5};
    // The nine bytes are used up as 1 + 2 + 4 + 2, which is why the cursor must meet the end after
    // the marker.
    InBuffer in{data, data + sizeof data};
    std::uint8_t b = 0;
    std::uint16_t s = 0;
    std::uint32_t u = 0;
    std::uint16_t marker = 0;
    ASSERT_EQ(getc_byte(&b, in), 0);
    ASSERT_EQ(getc_ushort(&s, in), 0);
    ASSERT_EQ(getc_uint(&u, in), 0);
    ASSERT_EQ(getc_marker(&marker, in), 0);
    EXPECT_EQ(b, 0xAB);
    EXPECT_EQ(s, 0x1234);
    EXPECT_EQ(u, 0xDEADBEEFu);
    EXPECT_EQ(marker, 0xFFA5);
    EXPECT_EQ(in.cursor, in.end);
}

TEST(ByteIoTest, CommentRoundTrip) {
    std::uint8_t data[32];
    OutBuffer out{data, sizeof data, 0};
    ASSERT_EQ(putc_comment("hello", out), 0);
    // The length 0x0007 is its own two bytes plus the five letters; no terminator is stored.
    const std::vector<std::uint8_t> expected = {0xFF, 0xA8, 0x00, 0x07, 'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(std::vector<std::uint8_t>(data, data + out.position), expected);

    // Reading starts past the two marker bytes because getc_comment expects the cursor on the
    // length.
    InBuffer in{data + 2, data + out.position};
    char* text = nullptr;
    ASSERT_EQ(getc_comment(&text, in), 0);
    EXPECT_STREQ(text, "hello");
    // The text comes back as a terminated heap string that the caller owns and releases with free.
    std::free(text);
}

TEST(ByteIoTest, EmptyCommentIsLengthTwo) {
    std::uint8_t data[8];
    OutBuffer out{data, sizeof data, 0};
    ASSERT_EQ(putc_comment("", out), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(data, data + out.position),
              (std::vector<std::uint8_t>{0xFF, 0xA8, 0x00, 0x02}));
}

TEST(ByteIoTest, SkipStopsBeforeTheNextMarker) {
    const std::uint8_t data[] = {0x00, 0x04, 1, 2, 0xFF, 0xA3};
    InBuffer in{data, data + sizeof data};
    ASSERT_EQ(getc_skip_marker_segment(kMarkerDtt, in), 0);
    // Length 4 covers itself and two bytes of data, so the cursor rests on the 0xFF of the next
    // marker, ready for getc_marker.
    EXPECT_EQ(in.cursor, data + 4);
}

}  // namespace
}  // namespace imaging::wsq
