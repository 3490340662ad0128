// The WSQ encoder and decoder end to end: stream layout, compression, quality, bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "EarlierWsqStream.h"
#include "WsqTestImages.h"
#include "wsq/Resolution.h"
#include "wsq/Wsq.h"

namespace imaging::wsq {
namespace {

using testing::fingerprintImage;
using testing::texturedImage;

// Result of one encoder call; `bytes` stays empty unless `rc` is 0.
struct Encoded {
    int rc = 0;
    std::vector<std::uint8_t> bytes;
};

// Wraps the C-style encoder call. The encoder hands back a buffer that the caller has to free, so
// the bytes are copied out first; on failure `out` may still be null, which `free` accepts. An
// empty comment and a null one differ: the empty one still produces a comment segment of its own.
Encoded encode(const std::vector<std::uint8_t>& image, int width, int height, float bitRate,
               const char* comment = "", int ppi = 500) {
    unsigned char* out = nullptr;
    int length = 0;
    Encoded result;
    result.rc =
        encodeWsqToMemory(image.data(), width, height, 8, ppi, comment, bitRate, &out, &length);
    if (result.rc == 0)
        result.bytes.assign(out, out + length);
    std::free(out);
    return result;
}

// Result of one decoder call. `pixels` holds one byte per pixel and stays empty on failure and
// when only the header was asked for.
struct Decoded {
    int rc = 0;
    int width = 0;
    int height = 0;
    int depth = 0;
    int ppi = 0;
    int lossy = 0;
    std::vector<std::uint8_t> pixels;
};

Decoded decode(const std::vector<std::uint8_t>& bytes, bool infoOnly = false) {
    Decoded d;
    unsigned char* pixels = nullptr;
    // `data()` of an empty vector may be null. Pointing at a real byte with length 0 lets the
    // empty stream test the length check and not a null argument.
    static const std::uint8_t kNothing = 0;
    d.rc = decodeWsqFromMemory(bytes.empty() ? &kNothing : bytes.data(),
                               static_cast<int>(bytes.size()), infoOnly, &pixels, &d.width,
                               &d.height, &d.depth, &d.ppi, &d.lossy);
    if (d.rc == 0 && pixels != nullptr)
        d.pixels.assign(pixels, pixels + static_cast<std::size_t>(d.width) * d.height);
    std::free(pixels);
    return d;
}

// Root mean square difference in grey levels. `a` must not be empty and `b` must be at least as
// long; the callers compare sizes first where that matters.
double rmse(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    double sum = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    return std::sqrt(sum / static_cast<double>(a.size()));
}

// A segment as an independent reading of the stream sees it.
struct Segment {
    unsigned marker;
    // As stored in the stream, so it counts its own two bytes and `body` is two bytes shorter.
    unsigned length;  // 0 for SOI and EOI
    std::vector<std::uint8_t> body;
};

// Walks the stream from marker to marker without using the codec's own readers, so that a mistake
// shared by writer and reader still shows. It takes each length as it stands and so needs a
// well-formed stream, which here is the encoder's own output.
std::vector<Segment> parseSegments(const std::vector<std::uint8_t>& s) {
    std::vector<Segment> segments;
    std::size_t i = 0;
    // Each step reads a pair of bytes, so a single byte left at the end stops the walk.
    while (i + 1 < s.size()) {
        if (s[i] != 0xFF)
            break;
        const unsigned marker = 0xFF00u | s[i + 1];
        i += 2;
        if (marker == 0xFFA0 || marker == 0xFFA1) {
            segments.push_back({marker, 0, {}});
            // The end marker closes the list; bytes after it are ignored.
            if (marker == 0xFFA1)
                break;
            continue;
        }
        const unsigned length = (unsigned{s[i]} << 8) | s[i + 1];
        segments.push_back(
            {marker,
             length,
             {s.begin() + static_cast<long>(i) + 2, s.begin() + static_cast<long>(i + length)}});
        // The length includes its own field, so adding it to the position of that field lands on
        // the byte after the segment.
        i += length;
        // A block header is followed by coded data that has no length of its own, so its end has
        // to be searched for. The pair FF 00 is data and is passed over; FF A6 or FF A3 ends it.
        if (marker == 0xFFA3) {
            // Entropy-coded data runs to the next 0xFF that is not followed by a stuffed 0.
            while (i + 1 < s.size() && !(s[i] == 0xFF && s[i + 1] != 0x00))
                ++i;
        }
    }
    return segments;
}

TEST(WsqCodecTest, StreamHasTheFixedSegmentOrder) {
    const auto image = fingerprintImage(512, 512);
    const Encoded e = encode(image, 512, 512, 0.75f);
    ASSERT_EQ(e.rc, 0);
    const std::vector<Segment> segments = parseSegments(e.bytes);
    // Start, two comments, filters, quantization table, frame header, then the blocks, then the
    // end. The third block has no Huffman table in front of it because it uses table 1 again.
    const unsigned expectedMarkers[] = {0xFFA0, 0xFFA8, 0xFFA8, 0xFFA4, 0xFFA5, 0xFFA2,
                                        0xFFA6, 0xFFA3, 0xFFA6, 0xFFA3, 0xFFA3, 0xFFA1};
    ASSERT_EQ(segments.size(), std::size(expectedMarkers));
    for (std::size_t i = 0; i < segments.size(); ++i)
        EXPECT_EQ(segments[i].marker, expectedMarkers[i]) << i;
    // The count after NIST_COM includes its own line: nine lines in all.
    EXPECT_EQ(std::string(segments[1].body.begin(), segments[1].body.end()),
              "NIST_COM 9\nPIX_WIDTH 512\nPIX_HEIGHT 512\nPIX_DEPTH 8\nPPI 500\nLOSSY 1\n"
              "COLORSPACE GRAY\nCOMPRESSION WSQ\nWSQ_BITRATE 0.750000");
    EXPECT_EQ(segments[2].length, 2u);  // the empty caller comment
    EXPECT_EQ(segments[3].length, 58u);
    EXPECT_EQ(segments[4].length, 389u);
    EXPECT_EQ(segments[5].length, 17u);
    EXPECT_EQ(segments[6].body.at(0), 0);  // DHT table 0
    EXPECT_EQ(segments[7].length, 3u);
    EXPECT_EQ(segments[7].body.at(0), 0);
    EXPECT_EQ(segments[8].body.at(0), 1);  // DHT table 1
    EXPECT_EQ(segments[9].body.at(0), 1);
    EXPECT_EQ(segments[10].body.at(0), 1);
    // SOF: black 0, white 255, height, width, encoder and software numbers 0.
    const std::vector<std::uint8_t>& sof = segments[5].body;
    // Offsets in the body: black 0, white 1, height 2, width 4, M 6 to 8, R 9 to 11, encoder 12,
    // software 13. That makes 15 bytes, the segment length of 17 less the length field.
    EXPECT_EQ(sof[0], 0);
    EXPECT_EQ(sof[1], 255);
    EXPECT_EQ((sof[2] << 8) | sof[3], 512);
    EXPECT_EQ((sof[4] << 8) | sof[5], 512);
    EXPECT_EQ(sof[12], 0);
    EXPECT_EQ((sof[13] << 8) | sof[14], 0);
    // DHT lengths agree with their BITS counts; no code length above 16 exists by layout.
    for (const std::size_t index : {6u, 8u}) {
        const std::vector<std::uint8_t>& dht = segments[index].body;
        unsigned total = 0;
        for (int b = 1; b <= 16; ++b)
            total += dht[static_cast<std::size_t>(b)];
        EXPECT_EQ(segments[index].length, 2u + 1u + 16u + total);
    }
}

TEST(WsqCodecTest, NoCommentMeansNoSecondCommentSegment) {
    const auto image = texturedImage(64, 64);
    const Encoded e = encode(image, 64, 64, 2.25f, nullptr);
    ASSERT_EQ(e.rc, 0);
    const std::vector<Segment> segments = parseSegments(e.bytes);
    ASSERT_GE(segments.size(), 4u);
    // With a null comment the filter table comes straight after the NIST comment, where an empty
    // string would have put a second comment.
    EXPECT_EQ(segments[2].marker, 0xFFA4u);
}

TEST(WsqCodecTest, CallerNistCommentIsMerged) {
    const auto image = texturedImage(64, 64);
    const Encoded e =
        encode(image, 64, 64, 2.25f, "NIST_COM 4\nOWNER lab 3\nPPI 1000\nLOSSY 0", 300);
    ASSERT_EQ(e.rc, 0);
    const std::vector<Segment> segments = parseSegments(e.bytes);
    // The caller's lines keep their order, but the values the encoder knows win: PPI 1000 becomes
    // the 300 passed in and LOSSY 0 becomes 1. Missing lines go at the end and the count is worked
    // out again, from 4 to 10. The merged text replaces the second comment segment.
    EXPECT_EQ(std::string(segments[1].body.begin(), segments[1].body.end()),
              "NIST_COM 10\nOWNER lab 3\nPPI 300\nLOSSY 1\nPIX_WIDTH 64\nPIX_HEIGHT 64\n"
              "PIX_DEPTH 8\nCOLORSPACE GRAY\nCOMPRESSION WSQ\nWSQ_BITRATE 2.250000");
    EXPECT_EQ(segments[2].marker, 0xFFA4u);
    // The decoder takes the resolution from the merged comment, so the argument and not the
    // caller's 1000 comes back.
    EXPECT_EQ(decode(e.bytes).ppi, 300);
}

// Bounds for one test image at 0.75 bits per pixel: the compression ratio has to fall between the
// two limits and the error must not pass `maxRmse`.
struct RatioCase {
    const char* name;
    bool fingerprint;
    double minRatio;
    double maxRatio;
    double maxRmse;
};

const RatioCase kRatioCases[] = {
    // RMSE bounds recorded from this encoder (3.75 and 11.33 grey levels), with some slack.
    {"FingerprintLike", true, 10.0, 25.0, 4.5},
    {"FullFrameTexture", false, 8.0, 14.0, 12.5},
};

class WsqRatioTest : public ::testing::TestWithParam<RatioCase> {};

TEST_P(WsqRatioTest, CompressesNearTheTargetRate) {
    const RatioCase& c = GetParam();
    const auto image = c.fingerprint ? fingerprintImage(512, 512) : texturedImage(512, 512);
    const Encoded low = encode(image, 512, 512, 0.75f);
    ASSERT_EQ(low.rc, 0);
    // The input has 8 bits per pixel, so hitting 0.75 exactly would give 8 / 0.75, about 10.7. The
    // ratio is taken over the whole stream, tables and headers included.
    const double ratio = static_cast<double>(image.size()) / static_cast<double>(low.bytes.size());
    EXPECT_GE(ratio, c.minRatio);
    EXPECT_LE(ratio, c.maxRatio);
    const Decoded d = decode(low.bytes);
    ASSERT_EQ(d.rc, 0);
    ASSERT_EQ(d.pixels.size(), image.size());
    const double lowRmse = rmse(image, d.pixels);
    EXPECT_LE(lowRmse, c.maxRmse);

    const Encoded high = encode(image, 512, 512, 2.25f);
    ASSERT_EQ(high.rc, 0);
    EXPECT_GT(high.bytes.size(), low.bytes.size());
    const Decoded dh = decode(high.bytes);
    ASSERT_EQ(dh.rc, 0);
    // Three times the rate has to buy more than a bigger file: the error must fall by over a
    // fifth.
    EXPECT_LT(rmse(image, dh.pixels), lowRmse * 0.8);
}

INSTANTIATE_TEST_SUITE_P(Wsq, WsqRatioTest, ::testing::ValuesIn(kRatioCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace imaging::wsq

namespace imaging::wsq {
namespace {

TEST(WsqCodecTest, InfoOnlyReadsAStreamCutAfterTheFrameHeader) {
    const auto image = fingerprintImage(301, 257);
    const Encoded e = encode(image, 301, 257, 0.75f);
    ASSERT_EQ(e.rc, 0);
    const std::vector<Segment> segments = parseSegments(e.bytes);
    // Starts behind the two bytes of the start marker; each further segment adds its marker and
    // its length. This works because coded data, which the lengths do not cover, comes only after
    // the frame header where the loop stops.
    std::size_t cut = 2;
    for (std::size_t i = 1; i < segments.size(); ++i) {
        cut += 2 + segments[i].length;
        if (segments[i].marker == 0xFFA2)
            break;
    }
    const std::vector<std::uint8_t> head(e.bytes.begin(), e.bytes.begin() + static_cast<long>(cut));
    const Decoded info = decode(head, true);
    ASSERT_EQ(info.rc, 0);
    EXPECT_EQ(info.width, 301);
    EXPECT_EQ(info.height, 257);
    EXPECT_EQ(info.depth, 8);
    EXPECT_EQ(info.ppi, 500);
    EXPECT_EQ(info.lossy, 1);
    EXPECT_TRUE(info.pixels.empty());
    ::testing::internal::CaptureStderr();
    // The same bytes are enough for the header but not for the picture: a full decode runs out of
    // input and returns -40.
    EXPECT_EQ(decode(head).rc, -40);
    ::testing::internal::GetCapturedStderr();
}

// A real stream whose frame header claims 8192 x 8192: its few hundred bytes of coded data
// cannot stand for that many coefficients, which is seen before anything is sized for them.
TEST(WsqCodecTest, FrameTheCodedDataCannotCoverIsRefused) {
    const auto image = texturedImage(64, 64);
    Encoded e = encode(image, 64, 64, 2.25f);
    ASSERT_EQ(e.rc, 0);
    // From the marker, the length is at +2, black and white at +4 and +5, height at +6 and width
    // at +8.
    std::size_t sof = 0;
    while (!(e.bytes[sof] == 0xFF && e.bytes[sof + 1] == 0xA2))
        ++sof;
    for (std::size_t at : {sof + 6, sof + 8}) {  // height, width
        // 0x2000 is 8192. The rest of the stream stays intact, so only the claimed size can cause
        // the refusal.
        e.bytes[at] = 0x20;
        e.bytes[at + 1] = 0x00;
    }
    EXPECT_EQ(decode(e.bytes).rc, kErrFrameSize);
    // Reading only the header still succeeds and reports the claimed size, since no coefficients
    // are needed for it.
    const Decoded info = decode(e.bytes, true);
    EXPECT_EQ(info.rc, 0);
    EXPECT_EQ(info.width, 8192);
}

TEST(WsqCodecTest, OddWidthStaysAsIs) {
    const auto image = texturedImage(301, 200);
    const Encoded e = encode(image, 301, 200, 0.75f);
    ASSERT_EQ(e.rc, 0);
    const Decoded d = decode(e.bytes);
    ASSERT_EQ(d.rc, 0);
    // The width must come back as 301, neither padded nor cut to an even number.
    EXPECT_EQ(d.width, 301);
    EXPECT_EQ(d.height, 200);
    EXPECT_LE(rmse(image, d.pixels), 14.0);
}

TEST(WsqCodecTest, FlatImageEncodesWithUnitScale) {
    const std::vector<std::uint8_t> image(128 * 96, 77);
    const Encoded e = encode(image, 128, 96, 0.75f);
    ASSERT_EQ(e.rc, 0);
    const std::vector<Segment> segments = parseSegments(e.bytes);
    // Index 5 is the frame header because the default empty comment fills a segment of its own.
    const std::vector<std::uint8_t>& sof = segments[5].body;
    // R = 1.0 written as (4, 10000); M = 77 as (2, 7700).
    EXPECT_EQ(sof[9], 4);
    // 1.0 fits 16 bits at scale 4 as 10000, but not at scale 5. 77 stops at scale 2, since 77000
    // would be too large.
    EXPECT_EQ((sof[10] << 8) | sof[11], 10000);
    EXPECT_EQ(sof[6], 2);
    EXPECT_EQ((sof[7] << 8) | sof[8], 7700);
    const Decoded d = decode(e.bytes);
    ASSERT_EQ(d.rc, 0);
    // With the mean taken out nothing is left to code, so the shift alone has to bring back 77
    // exactly in each pixel.
    EXPECT_EQ(d.pixels, image);
}

TEST(WsqCodecTest, ResolutionConvertsBothWays) {
    // 500 / 0.0254 is 19685.04. The way back gives 499.999, so it has to round; cutting off the
    // fraction would report 499.
    EXPECT_EQ(ppiToPixelsPerMetre(500), 19685);
    EXPECT_EQ(pixelsPerMetreToPpi(19685, 19685), 500);
    // The result equals 65535 / 0.0254, so an unknown resolution of -1 turns into a large positive
    // number and not an error.
    EXPECT_EQ(ppiToPixelsPerMetre(-1), 2580118);
    EXPECT_EQ(ppiToPixelsPerMetre(1000), 39370);
    EXPECT_EQ(pixelsPerMetreToPpi(39370, 39370), 1000);
}

// Replaces the NIST comment of a stream by `text`.
std::vector<std::uint8_t> withNistComment(const std::vector<std::uint8_t>& stream,
                                          const std::string& text) {
    // The stream has to begin with the start marker and a comment segment, which puts the
    // comment's length in bytes 4 and 5.
    const unsigned oldLength = (unsigned{stream[4]} << 8) | stream[5];
    std::vector<std::uint8_t> result = {0xFF,
                                        0xA0,
                                        0xFF,
                                        0xA8,
                                        static_cast<std::uint8_t>((text.size() + 2) >> 8),
                                        static_cast<std::uint8_t>(text.size() + 2)};
    result.insert(result.end(), text.begin(), text.end());
    // Copying resumes at 4 + oldLength: the length counts from its own field, so this is the first
    // byte after the old comment.
    result.insert(result.end(), stream.begin() + 4 + oldLength, stream.end());
    return result;
}

TEST(WsqCodecTest, NistCommentWithoutPpiDecodesWithUnknownPpi) {
    const auto image = texturedImage(64, 64);
    const Encoded e = encode(image, 64, 64, 2.25f);
    ASSERT_EQ(e.rc, 0);
    const Decoded d = decode(withNistComment(e.bytes, "NIST_COM 2\nLOSSY 1"));
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.ppi, -1);
    EXPECT_EQ(d.pixels.size(), 64u * 64u);
}

TEST(WsqCodecTest, StreamWithoutNistCommentHasUnknownPpi) {
    const auto image = texturedImage(64, 64);
    const Encoded e = encode(image, 64, 64, 2.25f);
    ASSERT_EQ(e.rc, 0);
    // The comment segment is still there, but its text does not begin with NIST_COM, so it gives
    // no resolution.
    std::vector<std::uint8_t> stripped = withNistComment(e.bytes, "plain text");
    const Decoded d = decode(stripped);
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.ppi, -1);
}

// A damaged or incomplete stream and the exact code the decoder has to return for it.
struct BadStreamCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    int expected;
};

// The frames differ only in size and in what follows. ZeroWidth claims height 16 and width 0.
// NoBlockAfterFrame has a valid 16 x 16 header and then nothing. HugeFrame claims 65535 x 65535,
// whose 4294836225 pixels do not fit a 32-bit int, so it has to be turned down before a buffer is
// sized.
const BadStreamCase kBadStreams[] = {
    {"Empty", {}, -40},
    {"OneByte", {0xFF}, -40},
    {"NotSoi", {0xFF, 0xD8, 0xFF, 0xE0}, -88},
    {"BlockBeforeFrame", {0xFF, 0xA0, 0xFF, 0xA3, 0x00, 0x03, 0x00}, -89},
    {"MarkerWithoutFf", {0xFF, 0xA0, 0x00, 0xA2}, -91},
    {"MarkerOutOfRange", {0xFF, 0xA0, 0xFF, 0xC4}, -92},
    {"CommentPastEnd", {0xFF, 0xA0, 0xFF, 0xA8, 0x00, 0x20, 'a'}, -40},
    {"FrameCut", {0xFF, 0xA0, 0xFF, 0xA2, 0x00, 0x11, 0x00, 0xFF, 0x01}, -40},
    {"ZeroWidth",
     {0xFF, 0xA0, 0xFF, 0xA2, 0x00, 0x11, 0x00, 0xFF, 0x00, 0x10, 0x00,
      0x00, 0,    0,    0,    0,    0,    0,    0,    0,    0},
     kErrFrameSize},
    {"NoBlockAfterFrame",
     {0xFF, 0xA0, 0xFF, 0xA2, 0x00, 0x11, 0x00, 0xFF, 0x00, 0x10, 0x00,
      0x10, 0,    0,    0,    0,    0,    0,    0,    0,    0},
     -2},
    {"HugeFrame",
     {0xFF, 0xA0, 0xFF, 0xA2, 0x00, 0x11, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0,    0,    0,    0,    0,    0,    0,    0,    0,    0xFF, 0xA3},
     -20},
};

class WsqBadStreamTest : public ::testing::TestWithParam<BadStreamCase> {};

TEST_P(WsqBadStreamTest, ReturnsErrorCode) {
    ::testing::internal::CaptureStderr();
    // Standard error is captured around the call so that messages about the bad input stay out of
    // the test output.
    const Decoded d = decode(GetParam().bytes);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(d.rc, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Wsq, WsqBadStreamTest, ::testing::ValuesIn(kBadStreams),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WsqCodecTest, BlockNamingAnUndefinedTableIsRefused) {
    const auto image = texturedImage(64, 64);
    Encoded e = encode(image, 64, 64, 2.25f);
    ASSERT_EQ(e.rc, 0);
    std::size_t sob = 0;
    while (!(e.bytes[sob] == 0xFF && e.bytes[sob + 1] == 0xA3))
        ++sob;
    // Past the marker and the two length bytes lies the table number. The encoder defines tables 0
    // and 1 only, so 5 names one that does not exist.
    e.bytes[sob + 4] = 5;
    EXPECT_EQ(decode(e.bytes).rc, -51);
}

struct RoundTripCase {
    const char* name;
    int width;
    int height;
    double maxRmse;
};

// Bounds recorded from this encoder at 2.25 bits per pixel (11.1, 6.4, 6.7, 6.6), with some
// slack; the smallest image spends most of its bytes on tables.
const RoundTripCase kRoundTrips[] = {
    {"Small40x33", 40, 33, 12.0},
    {"Odd97x61", 97, 61, 7.0},
    {"Square256", 256, 256, 7.5},
    {"Wide513x300", 513, 300, 7.5},
};

class WsqRoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

// Uses one encoder setting for all sizes, so the bounds differ with the image alone. The
// dimensions are compared before the error because rmse pairs pixels by index.
TEST_P(WsqRoundTripTest, DecodesToTheSameSizeWithBoundedError) {
    const RoundTripCase& c = GetParam();
    const auto image = texturedImage(c.width, c.height);
    const Encoded e = encode(image, c.width, c.height, 2.25f);
    ASSERT_EQ(e.rc, 0);
    const Decoded d = decode(e.bytes);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
    EXPECT_LE(rmse(image, d.pixels), c.maxRmse);
}

INSTANTIATE_TEST_SUITE_P(Wsq, WsqRoundTripTest, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& info) { return std::string(info.param.name); });

struct SmoothCase {
    const char* name;
    int width;
    int height;
    double maxRmse;
};

// GoogleTest finds this by the type's namespace and prints the name in a failure instead of the
// raw bytes of the struct.
void PrintTo(const SmoothCase& c, std::ostream* os) {
    *os << c.name;
}

// Smooth content lives in the coarsest subbands alone; the rate left over for them must not
// shrink their bins below what the quantiser can count, which turned the image flat grey.
class WsqSmoothImageTest : public ::testing::TestWithParam<SmoothCase> {};

TEST_P(WsqSmoothImageTest, KeepsAGradient) {
    const SmoothCase& c = GetParam();
    // A diagonal gradient from 0 in the top left corner to 255 in the opposite one. For 64 x 64
    // the last pixel is 126 * 255 / 126 = 255. The divisor would be zero for a single pixel, so
    // the cases need more than one.
    std::vector<std::uint8_t> image(static_cast<std::size_t>(c.width) * c.height);
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x)
            image[static_cast<std::size_t>(y) * c.width + x] =
                static_cast<std::uint8_t>((x + y) * 255 / (c.width + c.height - 2));
    const Encoded e = encode(image, c.width, c.height, 2.25f);
    ASSERT_EQ(e.rc, 0);
    const Decoded d = decode(e.bytes);
    ASSERT_EQ(d.rc, 0);
    EXPECT_LE(rmse(image, d.pixels), c.maxRmse);
}

// Bounds recorded from this encoder (6.1, 6.2, 1.1, 1.0) with some slack; a flat grey
// result is about 52 off. Small images fare worse: their coarse subbands are only a few
// coefficients wide, too few for the variance window to see the edges.
const SmoothCase kSmoothCases[] = {
    {"Square64", 64, 64, 7.5},
    {"Square128", 128, 128, 7.5},
    {"Square512", 512, 512, 1.5},
    {"Wide400x150", 400, 150, 1.5},
};

INSTANTIATE_TEST_SUITE_P(Wsq, WsqSmoothImageTest, ::testing::ValuesIn(kSmoothCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Content for images of 8 to 32 pixels a side: a gradient stretched to the image, a ramp of fixed
// slope, and rings.
enum class SmallPattern { Gradient, Ramp, Rings };

struct SmallImageCase {
    const char* name;
    int width;
    int height;
    SmallPattern pattern;
};

void PrintTo(const SmallImageCase& c, std::ostream* os) {
    *os << c.name;
}

// Draws the pattern in floating point and rounds it to bytes at the end, row by row.
std::vector<std::uint8_t> smallImage(const SmallImageCase& c) {
    std::vector<std::uint8_t> image(static_cast<std::size_t>(c.width) * c.height);
    for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
            double v = 0.0;
            switch (c.pattern) {
                case SmallPattern::Gradient:  // 80..190, corner to corner
                    // The `max` keeps the divisor at 1 for a single pixel, where width + height -
                    // 2 is 0.
                    v = 80.0 + 110.0 * (x + y) / std::max(1, c.width + c.height - 2);
                    break;
                case SmallPattern::Ramp:
                    // The slope does not depend on the size, so larger images reach further: the
                    // last corner is 89 at 8 x 8, but 40 + 124 + 93 = 257 at 32 x 32.
                    v = 40.0 + 4.0 * x + 3.0 * y;
                    break;
                case SmallPattern::Rings:
                    // Values run from 50 to 230 with a ring every 9 pixels across. The factor 0.8
                    // stretches the rings vertically to 11.25 pixels, and the centre lies a little
                    // above the middle.
                    v = 140.0 +
                        90.0 * std::sin(2.0 * M_PI *
                                        std::hypot(x - c.width * 0.5, (y - c.height * 0.45) * 0.8) /
                                        9.0);
                    break;
            }
            // The clamp has to come before the cast: the ramp's 257 would otherwise wrap to 1 and
            // put a black dot in the bright corner.
            image[static_cast<std::size_t>(y) * c.width + x] =
                static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
        }
    }
    return image;
}

// What an image of the mean alone would be off by.
double meanImageRmse(const std::vector<std::uint8_t>& image) {
    double sum = 0.0;
    for (std::uint8_t p : image)
        sum += p;
    // Rounded to a whole grey level, as a decoded flat image would be.
    const auto mean =
        static_cast<std::uint8_t>(std::lround(sum / static_cast<double>(image.size())));
    return rmse(image, std::vector<std::uint8_t>(image.size(), mean));
}

// The coarsest subbands of images of 32 pixels or less hold one coefficient each, and with
// them the image's low-pass content; dropping them left only the mean. The tables alone also
// outweigh the pixels of such images, which once overflowed an output buffer sized to the
// pixel count. Recorded errors are a fifth of the mean image's or less (0.2 to 7.8 grey
// levels, against 11 to 64); a flat result comes out at 0.9 of it or more.
const SmallImageCase kSmallImages[] = {
    {"Gradient8", 8, 8, SmallPattern::Gradient},
    {"Gradient16", 16, 16, SmallPattern::Gradient},
    {"Gradient24", 24, 24, SmallPattern::Gradient},
    {"Gradient25x31", 25, 31, SmallPattern::Gradient},
    {"Gradient32", 32, 32, SmallPattern::Gradient},
    {"Ramp8", 8, 8, SmallPattern::Ramp},
    {"Ramp16", 16, 16, SmallPattern::Ramp},
    {"Ramp24", 24, 24, SmallPattern::Ramp},
    {"Ramp25x31", 25, 31, SmallPattern::Ramp},
    {"Ramp32", 32, 32, SmallPattern::Ramp},
    {"Rings8", 8, 8, SmallPattern::Rings},
    {"Rings16", 16, 16, SmallPattern::Rings},
    {"Rings24", 24, 24, SmallPattern::Rings},
    {"Rings25x31", 25, 31, SmallPattern::Rings},
    {"Rings32", 32, 32, SmallPattern::Rings},
};

class WsqSmallImageTest : public ::testing::TestWithParam<SmallImageCase> {};

TEST_P(WsqSmallImageTest, KeepsThePictureNotJustTheMean) {
    const SmallImageCase& c = GetParam();
    const std::vector<std::uint8_t> image = smallImage(c);
    ::testing::internal::CaptureStderr();
    const Encoded e = encode(image, c.width, c.height, 0.75f);
    // Success alone is not enough: the encoder must not print a message about these tiny images
    // either.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(e.rc, 0);
    const Decoded d = decode(e.bytes);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
    // The limit is relative because the contrast differs from case to case. Where the mean image
    // is off by 11, the decoded one may be off by 3.85; 0.35 lies between the recorded fifth and
    // the 0.9 of a flat result.
    EXPECT_LE(rmse(image, d.pixels), 0.35 * meanImageRmse(image));
}

INSTANTIATE_TEST_SUITE_P(Wsq, WsqSmallImageTest, ::testing::ValuesIn(kSmallImages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WsqCodecTest, OnePixelImageKeepsItsValue) {
    const std::vector<std::uint8_t> image{173};
    const Encoded e = encode(image, 1, 1, 0.75f);
    ASSERT_EQ(e.rc, 0);
    const Decoded d = decode(e.bytes);
    ASSERT_EQ(d.rc, 0);
    ASSERT_EQ(d.pixels.size(), 1u);
    // Pixels are whole numbers, so a tolerance of 0.5 accepts 173 alone.
    EXPECT_NEAR(d.pixels[0], 173, 0.5);
}

// Rings filling the whole frame: the centre of the coarsest subbands is nearly flat, so every
// subband is judged over its whole area, which spends fewer bytes on the same rings.
TEST(WsqCodecTest, FrameFilledWithRingsIsMeasuredOverWholeSubbands) {
    constexpr int kSide = 512;
    std::vector<std::uint8_t> image(static_cast<std::size_t>(kSide) * kSide);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x)
            image[static_cast<std::size_t>(y) * kSide + x] = static_cast<std::uint8_t>(
                140.0 +
                90.0 * std::sin(2.0 * M_PI * std::hypot(x - kSide * 0.5, (y - kSide * 0.45) * 0.8) /
                                9.0));
    const Encoded e = encode(image, kSide, kSide, 0.75f);
    ASSERT_EQ(e.rc, 0);
    const Decoded d = decode(e.bytes);
    ASSERT_EQ(d.rc, 0);
    // Measured over the window this image took 20,551 bytes (RMSE 2.29); now 18,265 (2.42).
    EXPECT_LE(e.bytes.size(), 18500u);
    // Goes with the size limit: the smaller stream must not be bought with a clearly worse
    // picture. The size limit of 18500 tells the two ways of measuring apart, and 2.6 leaves a
    // little room above 2.42.
    EXPECT_LE(rmse(image, d.pixels), 2.6);
}

TEST(WsqCodecTest, StreamFromAnEarlierEncoderStillDecodes) {
    // These bytes are fixed data and do not come from the current encoder. A change made to
    // encoder and decoder together would pass the round trips but fail here.
    const std::vector<std::uint8_t> stream(std::begin(testing::kEarlierRingStream),
                                           std::end(testing::kEarlierRingStream));
    const Decoded d = decode(stream);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.width, 48);
    EXPECT_EQ(d.height, 40);
    EXPECT_EQ(d.ppi, 500);
    // 4.7 grey levels when it was written.
    EXPECT_LE(rmse(testing::earlierRingImage(), d.pixels), 5.0);
}

TEST(WsqCodecTest, RefusesBadArguments) {
    // Holds 4096 bytes, while the last call claims 70000 pixels, so the arguments have to be
    // refused before a pixel is read.
    const std::vector<std::uint8_t> image(64 * 64, 1);
    unsigned char* out = nullptr;
    int length = 0;
    EXPECT_EQ(encodeWsqToMemory(nullptr, 64, 64, 8, 500, "", 0.75f, &out, &length), -1);
    EXPECT_EQ(encodeWsqToMemory(image.data(), 0, 64, 8, 500, "", 0.75f, &out, &length), -1);
    EXPECT_EQ(encodeWsqToMemory(image.data(), 64, 64, 8, 500, "", 0.0f, &out, &length), -1);
    // 70000 does not fit the 16-bit width field of the frame header, whose largest value is 65535.
    EXPECT_EQ(encodeWsqToMemory(image.data(), 70000, 1, 8, 500, "", 0.75f, &out, &length), -1);
}

TEST(WsqCodecTest, TruncatedStreamsFailCleanly) {
    const auto image = fingerprintImage(160, 144);
    const Encoded e = encode(image, 160, 144, 0.75f);
    ASSERT_EQ(e.rc, 0);
    ::testing::internal::CaptureStderr();
    // Tries prefixes of 0, 7, 14 and so on bytes, each shorter than the whole, so cuts fall in
    // markers, tables and coded data alike. The cut at 0 also takes the empty-input path of
    // `decode`.
    for (std::size_t cut = 0; cut < e.bytes.size(); cut += 7) {
        const std::vector<std::uint8_t> head(e.bytes.begin(),
                                             e.bytes.begin() + static_cast<long>(cut));
        EXPECT_LT(decode(head).rc, 0) << "cut at " << cut;
    }
    ::testing::internal::GetCapturedStderr();
}

TEST(WsqCodecTest, BitFlippedStreamsNeverCrash) {
    const auto image = fingerprintImage(160, 144);
    const Encoded e = encode(image, 160, 144, 0.75f);
    ASSERT_EQ(e.rc, 0);
    // The fixed seed repeats the same damage from run to run, so a failing trial can be found
    // again.
    std::mt19937 rng(1234);
    std::uniform_int_distribution<std::size_t> position(0, e.bytes.size() - 1);
    std::uniform_int_distribution<int> bit(0, 7);
    ::testing::internal::CaptureStderr();
    int failures = 0;
    for (int trial = 0; trial < 400; ++trial) {
        std::vector<std::uint8_t> damaged = e.bytes;
        // One, two or three flips in turn. Two flips can hit the same bit and cancel out, which is
        // one reason why a trial may decode normally.
        for (int flips = 0; flips < 1 + trial % 3; ++flips)
            damaged[position(rng)] ^= static_cast<std::uint8_t>(1u << bit(rng));
        const Decoded d = decode(damaged);
        // Damage in the coded data can still give a decodable stream, so both outcomes are
        // accepted; a success has to deliver as many pixels as the size it reports.
        if (d.rc != 0)
            ++failures;
        else {
            EXPECT_EQ(d.pixels.size(), static_cast<std::size_t>(d.width) * d.height);
        }
    }
    ::testing::internal::GetCapturedStderr();
    // Guards the test itself: if no trial failed, the flips would not be reaching anything the
    // decoder checks.
    EXPECT_GT(failures, 0);
}

TEST(WsqCodecTest, TwoThreadsEncodeAndDecodeAtOnce) {
    const auto first = fingerprintImage(256, 256);
    const auto second = texturedImage(200, 300);
    // The expected streams and pictures are made one after the other before a thread starts, so a
    // difference later points to state shared between the calls.
    const Encoded firstAlone = encode(first, 256, 256, 0.75f);
    const Encoded secondAlone = encode(second, 200, 300, 0.75f);
    const Decoded firstDecoded = decode(firstAlone.bytes);
    const Decoded secondDecoded = decode(secondAlone.bytes);
    // Runs in both threads with different images and sizes. It reports through its own flag and
    // leaves the checks to the main thread.
    const auto work = [](const std::vector<std::uint8_t>& image, int w, int h,
                         const Encoded& expectedStream, const Decoded& expectedImage, bool* ok) {
        *ok = true;
        for (int i = 0; i < 4; ++i) {
            // Encoding and decoding alternate, and the decoder gets the stream made earlier, so a
            // bad encode does not also spoil the decode comparison.
            const Encoded e = encode(image, w, h, 0.75f);
            const Decoded d = decode(expectedStream.bytes);
            *ok = *ok && e.bytes == expectedStream.bytes && d.pixels == expectedImage.pixels;
        }
    };
    bool firstOk = false;
    bool secondOk = false;
    // `std::thread` copies its arguments, so `std::cref` passes the images and results by
    // reference. They have to outlive the threads, which the joins below ensure.
    std::thread a(work, std::cref(first), 256, 256, std::cref(firstAlone), std::cref(firstDecoded),
                  &firstOk);
    std::thread b(work, std::cref(second), 200, 300, std::cref(secondAlone),
                  std::cref(secondDecoded), &secondOk);
    // The flags may be read only after both joins, since the threads write them without a lock.
    a.join();
    b.join();
    EXPECT_TRUE(firstOk);
    EXPECT_TRUE(secondOk);
}

}  // namespace
}  // namespace imaging::wsq
