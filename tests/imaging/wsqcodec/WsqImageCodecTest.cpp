// The WSQ codec through the image library's codec interface: files and memory, orientation,
// width, resolution, format detection and damaged input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "imaging/CWsqImageCodec.h"
#include "imaging/FormatDetection.h"
#include "imaging/ImageRegistry.h"
#include "imaging/core/ImageTestSupport.h"
#include "imaging/wsq/WsqTestImages.h"
#include "text/TextConversion.h"
#include "wsq/Wsq.h"

namespace imaging {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::holding;
using test::imageOf;

// An 8-bit image from width x height pixels given top row first.
RawImageContainer* greyImage(const Bytes& topDown, int width, int height, int ppm) {
    // The stride can exceed the width because rows may end in filler bytes, so the picture cannot
    // be copied in one block. The buffer size passed on is the stride times the height.
    const int stride = static_cast<int>(imageStride(8, width));
    RawImageContainer* image = CreateRawImage(8, width, height, stride * height, ppm, ppm);
    // Turns the picture over while copying, because rows in memory run from the bottom up. With a
    // height of 211, source row 0 lands at stride * 210 and source row 210 at offset 0. Only the
    // width's bytes are written in each row, so filler keeps whatever CreateRawImage put there.
    for (int row = 0; row < height; ++row)
        std::memcpy(image->bits + static_cast<std::size_t>(stride) * (height - 1 - row),
                    topDown.data() + static_cast<std::size_t>(width) * row,
                    static_cast<std::size_t>(width));
    return image;
}

// The picture of an 8-bit image, top row first, without row filler.
Bytes topDownPixels(const RawImageContainer& image) {
    // Valid for 8-bit images with a positive biHeight. The loop starts at height - 1, so a zero or
    // negative height would give an empty result rather than pixels.
    const int width = image.header->bmiHeader.biWidth;
    const int height = image.header->bmiHeader.biHeight;
    const auto stride = static_cast<std::size_t>(imageStride(8, width));
    Bytes pixels;
    // Reads memory rows from last to first, undoing the order used by greyImage, so the result can
    // be compared directly with the array the image was built from.
    for (int row = height - 1; row >= 0; --row)
        pixels.insert(pixels.end(), image.bits + stride * row, image.bits + stride * row + width);
    return pixels;
}

// Root mean square difference in grey levels. The loop is bounded by the size of a alone, so b
// must be at least as long. An empty a gives 0 / 0, which is NaN and fails any range check made on
// it.
double rmse(const Bytes& a, const Bytes& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        sum += (double(a[i]) - double(b[i])) * (double(a[i]) - double(b[i]));
    return std::sqrt(sum / static_cast<double>(a.size()));
}

// Encodes in memory and returns its own copy of the stream, which stays usable after the library's
// images are freed; the loops that call FreeAllImages on each pass depend on that. The check is an
// EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value. If no
// buffer comes back the result is empty.
Bytes encode(CImageCodec& codec, RawImageContainer* image) {
    void* data = nullptr;
    int size = 0;
    EXPECT_EQ(codec.WriteBuffer(&data, &size, 0, image), kImageOk);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    return bytes == nullptr ? Bytes{} : Bytes(bytes, bytes + size);
}

// Where the segment with this marker ends (after its length-counted body); 0 when absent.
std::size_t segmentEnd(const Bytes& stream, unsigned marker) {
    // Walks from segment to segment, starting behind the two-byte start marker. The position grows
    // by at least 2 on each pass, even for a length field of 0, so the walk ends on any input.
    std::size_t at = 2;  // after SOI
    while (at + 4 <= stream.size()) {
        const unsigned found = (stream[at] << 8) | stream[at + 1];
        // The big-endian length counts its own two bytes but not the marker, hence the extra 2. A
        // segment at offset 2 with length bytes 00 0A ends at 2 + 2 + 10 = 14.
        const std::size_t end = at + 2 + ((stream[at + 2] << 8) | stream[at + 3]);
        if (found == marker)
            return end;
        at = end;
    }
    return 0;
}

// The stream without its NIST comment segment.
Bytes withoutNistComment(const Bytes& stream) {
    // Copies the start marker, then each segment that is not the NIST comment. Segment ends are
    // not compared with the stream size before copying, so this is meant for complete streams from
    // the encoder, not for damaged ones.
    Bytes out(stream.begin(), stream.begin() + 2);
    std::size_t at = 2;
    while (at + 4 <= stream.size()) {
        const unsigned marker = (stream[at] << 8) | stream[at + 1];
        const std::size_t end = at + 2 + ((stream[at + 2] << 8) | stream[at + 3]);
        // The marker, the length and the eight letters take 2 + 2 + 8 = 12 bytes, so the size test
        // ensures that memcmp stays inside the segment. Other comments with the same marker are
        // kept.
        const bool nist = marker == 0xFFA8 && end - at > 12 &&
                          std::memcmp(stream.data() + at + 4, "NIST_COM", 8) == 0;
        if (!nist)
            out.insert(out.end(), stream.begin() + at, stream.begin() + end);
        at = end;
        // The walk has to stop at the frame header because entropy-coded data follows later, which
        // has no length fields to step over. A NIST comment placed after this point would
        // therefore stay in.
        if (marker == 0xFFA2) {  // the coded blocks follow; keep them as they are
            out.insert(out.end(), stream.begin() + at, stream.end());
            break;
        }
    }
    return out;
}

// gtest builds a new fixture for each test, so a setting changed on codec_ does not reach the next
// one. Tests never free images themselves: TearDown does it, and pointers into an image must not
// be used after that.
class WsqImageCodecTest : public ::testing::Test {
protected:
    void TearDown() override { FreeAllImages(); }
    CWsqImageCodec codec_;
};

// A temporary directory that lives as long as the object. The process id keeps test programs
// running at the same time apart, but two objects alive in one process would share the directory,
// and the first to be destroyed would remove it for both.
class ScratchDir {
public:
    ScratchDir()
        : dir_(std::filesystem::path(::testing::TempDir()) /
               ("wsq_codec_" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(dir_);
    }
    ~ScratchDir() { std::filesystem::remove_all(dir_); }
    std::filesystem::path file(const char* name) const { return dir_ / name; }
    // The codec takes wide paths while the standard streams use the narrow form, so file() and
    // wide() name the same file for the two sides.
    std::wstring wide(const char* name) const {
        return common::text::utf8ToWide(file(name).string());
    }

private:
    std::filesystem::path dir_;
};

// The coding is lossy, so the original is compared only through an error limit. What must match
// exactly is file against memory, for the encoded bytes as well as for the decoded pixels.
TEST_F(WsqImageCodecTest, FileAndMemoryPathsAreBitExact) {
    const Bytes original = wsq::testing::fingerprintImage(301, 211);
    RawImageContainer* image = greyImage(original, 301, 211, 19685);
    const ScratchDir scratch;
    const std::wstring path = scratch.wide("print.wsq");
    ASSERT_EQ(codec_.WriteFile(path.c_str(), 0, image), kImageOk);
    const Bytes inMemory = encode(codec_, image);
    std::ifstream in(scratch.file("print.wsq"), std::ios::binary);
    // The braces still select the iterator-range constructor, since stream iterators do not
    // convert to bytes. They also keep the line from being parsed as a function declaration.
    const Bytes onDisk{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_FALSE(inMemory.empty());
    EXPECT_EQ(onDisk, inMemory);

    ResultContainer fromFile = holding(nullptr);
    ASSERT_EQ(codec_.ReadFile(path.c_str(), &fromFile), kImageOk);
    ResultContainer fromMemory = holding(nullptr);
    ASSERT_EQ(
        codec_.ReadBuffer(inMemory.data(), static_cast<unsigned>(inMemory.size()), &fromMemory),
        kImageOk);
    EXPECT_EQ(fromMemory.type, KDPM_ResultType_RawImage);
    // The length reported for a raw image is the size of the container structure, not the number
    // of pixel bytes.
    EXPECT_EQ(fromMemory.length, static_cast<int>(sizeof(RawImageContainer)));
    const BITMAPINFOHEADER& header = imageOf(fromMemory)->header->bmiHeader;
    EXPECT_EQ(header.biWidth, 301);
    EXPECT_EQ(header.biHeight, 211);
    EXPECT_EQ(header.biBitCount, 8);
    EXPECT_EQ(header.biXPelsPerMeter, 19685);
    EXPECT_EQ(header.biYPelsPerMeter, 19685);
    EXPECT_EQ(topDownPixels(*imageOf(fromFile)), topDownPixels(*imageOf(fromMemory)));
    // Recorded from this encoder at 0.75 bits per pixel (4.96 grey levels), with some slack.
    EXPECT_LE(rmse(original, topDownPixels(*imageOf(fromMemory))), 6.0);

    // The format starts as unknown, so the final check shows that ReadFileInfo really filled it
    // in.
    ImageInfo info{0, 0, 0, 0, 0, kFormatUnknown};
    ASSERT_EQ(codec_.ReadFileInfo(path.c_str(), &info), kImageOk);
    EXPECT_EQ(info.width, 301);
    EXPECT_EQ(info.height, 211);
    EXPECT_EQ(info.bitCount, 8);
    EXPECT_EQ(info.xPelsPerMeter, 19685);
    EXPECT_EQ(info.yPelsPerMeter, 19685);
    EXPECT_EQ(info.format, kFormatWsq);
}

TEST_F(WsqImageCodecTest, KeepsThePictureUpright) {
    constexpr int kSide = 256;
    Bytes original(kSide * kSide, 220);
    // The halves differ strongly, so a picture turned over on the way would swap 30 and 220, far
    // outside the tolerance of 3 used below.
    std::fill(original.begin(), original.begin() + kSide * kSide / 2, 30);  // dark upper half
    const Bytes stream = encode(codec_, greyImage(original, kSide, kSide, 19685));
    ResultContainer out = holding(nullptr);
    ASSERT_EQ(codec_.ReadBuffer(stream.data(), static_cast<unsigned>(stream.size()), &out),
              kImageOk);
    const unsigned char* bits = imageOf(out)->bits;
    // Bottom-up: the first row in memory is the bottom of the picture.
    EXPECT_NEAR(bits[kSide * 8 + 10], 220, 3);
    // A side of 256 leaves no filler, so kSide can serve as the stride. Row 248 in memory is the
    // eighth from the top. Both probes keep well away from the edge between the halves at row 128,
    // where lossy coding disturbs the values most.
    EXPECT_NEAR(bits[kSide * (kSide - 8) + 10], 30, 3);
}

struct WidthCase {
    const char* name;
    unsigned short bitCount;
    int width;
};

// The widths cover rows with and without a remainder modulo 4: 301 grey pixels take 301 bytes and
// 301 colour pixels 903, while 304 grey pixels and 302 pixels of 32 bits (1208 bytes) divide
// evenly.
const WidthCase kWidthCases[] = {
    {"Grey301", 8, 301},
    {"Grey304", 8, 304},
    {"Colour301", 24, 301},
    {"Colour302With32Bits", 32, 302},
};

// Deriving from the fixture and from WithParamInterface gives the test both codec_ with its
// cleanup and GetParam().
class WsqWidthTest : public WsqImageCodecTest, public ::testing::WithParamInterface<WidthCase> {};

// The stored picture has the source's width: no filler columns are coded.
TEST_P(WsqWidthTest, WidthSurvivesWithoutFillerColumns) {
    const WidthCase& c = GetParam();
    constexpr int kHeight = 40;
    const int stride = static_cast<int>(imageStride(c.bitCount, c.width));
    RawImageContainer* image =
        CreateRawImage(c.bitCount, c.width, kHeight, stride * kHeight, 19685, 19685);
    // Fills only the pixel bytes, for instance 301 * 24 / 8 = 903 per row. If the filler were
    // coded as picture, its zeros would show up as dark columns.
    for (int row = 0; row < kHeight; ++row)  // grey 100 in every channel, filler left at 0
        std::memset(image->bits + static_cast<std::size_t>(stride) * row, 100,
                    static_cast<std::size_t>(c.width) * c.bitCount / 8);
    const Bytes stream = encode(codec_, image);
    ResultContainer out = holding(nullptr);
    ASSERT_EQ(codec_.ReadBuffer(stream.data(), static_cast<unsigned>(stream.size()), &out),
              kImageOk);
    EXPECT_EQ(imageOf(out)->header->bmiHeader.biWidth, c.width);
    EXPECT_EQ(imageOf(out)->header->bmiHeader.biHeight, kHeight);
    const Bytes pixels = topDownPixels(*imageOf(out));
    // With a flat source the extremes are enough: one dark column anywhere would pull the minimum
    // below 97. The margin of 3 allows for coding loss.
    const auto [low, high] = std::minmax_element(pixels.begin(), pixels.end());
    EXPECT_GE(*low, 97);
    EXPECT_LE(*high, 103);
}

// The lambda supplies the last part of each test's name. gtest requires these names to be unique
// and limited to letters, digits and underscores, which applies to the name fields in all the case
// tables here.
INSTANTIATE_TEST_SUITE_P(Sources, WsqWidthTest, ::testing::ValuesIn(kWidthCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One row follows a resolution through the whole trip: pixels per metre on each axis going in, a
// single pixels-per-inch value in the stream, and one pixels-per-metre value for both axes coming
// out.
struct ResolutionCase {
    const char* name;
    std::int32_t xPpm;
    std::int32_t yPpm;
    int streamPpi;
    std::int32_t decodedPpm;
};

// An inch is 0.0254 m, so 3780 * 0.0254 = 96.01 becomes 96, and 96 / 0.0254 = 3779.5 rounds back
// to 3780. For unequal axes the mean counts: (19685 + 11811) / 2 = 15748, which is 400 ppi. Zero
// stays zero in both directions.
const ResolutionCase kResolutionCases[] = {
    {"FiveHundredPpi", 19685, 19685, 500, 19685},
    {"ScreenResolution", 3780, 3780, 96, 3780},
    {"AxesAveraged", 19685, 11811, 400, 15748},
    {"NoResolution", 0, 0, 0, 0},
};

class WsqResolutionTest : public WsqImageCodecTest,
                          public ::testing::WithParamInterface<ResolutionCase> {};

TEST_P(WsqResolutionTest, TravelsAsPpiInTheStreamAndPpmInTheImage) {
    const ResolutionCase& c = GetParam();
    RawImageContainer* image = greyImage(wsq::testing::fingerprintImage(48, 40), 48, 40, 0);
    // greyImage takes one resolution for both axes, so the two values are set in the header
    // afterwards, before encoding.
    image->header->bmiHeader.biXPelsPerMeter = c.xPpm;
    image->header->bmiHeader.biYPelsPerMeter = c.yPpm;
    const Bytes stream = encode(codec_, image);

    unsigned char* pixels = nullptr;
    int width = 0, height = 0, depth = 0, ppi = 0, lossy = 0;
    // Calls the WSQ decoder directly, because the codec interface reports only the converted
    // pixels per metre and would hide the integer ppi held in the stream.
    ASSERT_EQ(wsq::decodeWsqFromMemory(stream.data(), static_cast<int>(stream.size()), true,
                                       &pixels, &width, &height, &depth, &ppi, &lossy),
              0);
    EXPECT_EQ(ppi, c.streamPpi);

    ImageInfo info{0, 0, 0, 0, 0, kFormatUnknown};
    ASSERT_EQ(codec_.ReadBufferInfo(stream.data(), static_cast<unsigned>(stream.size()), &info),
              kImageOk);
    EXPECT_EQ(info.xPelsPerMeter, c.decodedPpm);
    EXPECT_EQ(info.yPelsPerMeter, c.decodedPpm);
    ResultContainer out = holding(nullptr);
    ASSERT_EQ(codec_.ReadBuffer(stream.data(), static_cast<unsigned>(stream.size()), &out),
              kImageOk);
    EXPECT_EQ(imageOf(out)->header->bmiHeader.biXPelsPerMeter, c.decodedPpm);
    EXPECT_EQ(imageOf(out)->header->bmiHeader.biYPelsPerMeter, c.decodedPpm);
}

INSTANTIATE_TEST_SUITE_P(Resolutions, WsqResolutionTest, ::testing::ValuesIn(kResolutionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a NIST comment the stream's ppi is unknown (-1), read as 65535.
TEST_F(WsqImageCodecTest, StreamWithoutNistCommentHasUnknownResolution) {
    const Bytes full =
        encode(codec_, greyImage(wsq::testing::fingerprintImage(48, 40), 48, 40, 19685));
    const Bytes stream = withoutNistComment(full);
    // Makes sure a comment was really removed; with an unchanged stream the checks below would be
    // testing something else.
    ASSERT_LT(stream.size(), full.size());
    ImageInfo info{0, 0, 0, 0, 0, kFormatUnknown};
    ASSERT_EQ(codec_.ReadBufferInfo(stream.data(), static_cast<unsigned>(stream.size()), &info),
              kImageOk);
    // The unknown value -1 taken as an unsigned 16-bit number is 65535, and 65535 / 0.0254 =
    // 2580118.1.
    EXPECT_EQ(info.xPelsPerMeter, 2580118);
    EXPECT_EQ(info.yPelsPerMeter, 2580118);
    ResultContainer out = holding(nullptr);
    ASSERT_EQ(codec_.ReadBuffer(stream.data(), static_cast<unsigned>(stream.size()), &out),
              kImageOk);
    EXPECT_EQ(imageOf(out)->header->bmiHeader.biXPelsPerMeter, 2580118);
}

TEST_F(WsqImageCodecTest, InformationNeedsOnlyTheFrameHeader) {
    const Bytes full =
        encode(codec_, greyImage(wsq::testing::fingerprintImage(75, 50), 75, 50, 19685));
    const std::size_t sofEnd = segmentEnd(full, 0xFFA2);
    // segmentEnd gives 0 when the marker is absent, and the cut would then be empty instead of
    // ending right behind the frame header.
    ASSERT_GT(sofEnd, 0u);
    const Bytes cut(full.begin(), full.begin() + static_cast<long>(sofEnd));
    ImageInfo info{0, 0, 0, 0, 0, kFormatUnknown};
    ASSERT_EQ(codec_.ReadBufferInfo(cut.data(), static_cast<unsigned>(cut.size()), &info),
              kImageOk);
    EXPECT_EQ(info.width, 75);
    EXPECT_EQ(info.height, 50);
    EXPECT_EQ(info.bitCount, 8);
    EXPECT_EQ(info.xPelsPerMeter, 19685);
    EXPECT_EQ(info.format, kFormatWsq);
    ResultContainer out = holding(nullptr);
    // The same bytes are enough for the information but not for the picture, since no coded blocks
    // are left.
    EXPECT_EQ(codec_.ReadBuffer(cut.data(), static_cast<unsigned>(cut.size()), &out),
              kImageDecodeError);
}

TEST_F(WsqImageCodecTest, FormatDetectionClaimsEncodedStreams) {
    const Bytes stream = encode(codec_, greyImage(Bytes(32 * 32, 128), 32, 32, 19685));
    EXPECT_EQ(codec_.DetectFormat(stream.data(), static_cast<unsigned>(stream.size())), kFormatWsq);
    EXPECT_EQ(DetectImageFormat(stream.data(), static_cast<unsigned>(stream.size())), kFormatWsq);
    // Asks in three ways: the fixture's own codec, the library-wide detection, and the codec
    // registered for the format. The last two also depend on the WSQ codec being registered.
    EXPECT_EQ(CodecForFormat(kFormatWsq)
                  ->DetectFormat(stream.data(), static_cast<unsigned>(stream.size())),
              kFormatWsq);
}

struct DetectCase {
    const char* name;
    Bytes bytes;
    int expected;
};

// Detection needs five bytes: the first four of a valid start are refused on their own. The other
// rejected rows differ from a valid start in the second or third byte, or hold no data.
const DetectCase kDetectCases[] = {
    {"StreamStart", {0xFF, 0xA0, 0xFF, 0xA8, 0x00}, kFormatWsq},
    {"OnlyFourBytes", {0xFF, 0xA0, 0xFF, 0xA8}, kFormatUnknown},
    {"Jpeg", {0xFF, 0xD8, 0xFF, 0xE0, 0x00}, kFormatUnknown},
    {"SecondMarkerMissing", {0xFF, 0xA0, 0x00, 0xA8, 0x00}, kFormatUnknown},
    {"NoData", {}, kFormatUnknown},
};

class WsqDetectTest : public WsqImageCodecTest, public ::testing::WithParamInterface<DetectCase> {};

TEST_P(WsqDetectTest, ClaimsOnlyWsqStarts) {
    const DetectCase& c = GetParam();
    // data() of an empty vector may or may not be null, so the null pointer is passed explicitly.
    EXPECT_EQ(codec_.DetectFormat(c.bytes.empty() ? nullptr : c.bytes.data(),
                                  static_cast<unsigned>(c.bytes.size())),
              c.expected);
}

INSTANTIATE_TEST_SUITE_P(Starts, WsqDetectTest, ::testing::ValuesIn(kDetectCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct MalformedCase {
    const char* name;
    Bytes bytes;
    int expected;  // for both ReadBuffer and ReadBufferInfo
};

// Each non-empty row breaks a different step of parsing. SegmentLongerThanData, for example,
// announces 0x4000 = 16384 bytes and supplies one byte of body. The table must stay above its
// INSTANTIATE line, because ValuesIn copies the rows during static initialisation, which runs in
// order of definition.
const MalformedCase kMalformedCases[] = {
    {"Empty", {}, kImageNoImage},
    {"NotWsq", {'G', 'I', 'F', '8', '9', 'a', 0, 0}, kImageDecodeError},
    {"StartMarkerOnly", {0xFF, 0xA0}, kImageDecodeError},
    {"UnknownMarker", {0xFF, 0xA0, 0xFF, 0x17, 0x00, 0x02}, kImageDecodeError},
    {"EndBeforeFrame", {0xFF, 0xA0, 0xFF, 0xA1}, kImageDecodeError},
    {"SegmentLongerThanData", {0xFF, 0xA0, 0xFF, 0xA8, 0x40, 0x00, 'N'}, kImageDecodeError},
    {"FrameOfZeroWidth",
     {0xFF, 0xA0, 0xFF, 0xA2, 0x00, 0x11, 0, 255, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     kImageDecodeError},
};

class WsqMalformedTest : public WsqImageCodecTest,
                         public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(WsqMalformedTest, GivesTheLibraryErrorCode) {
    const MalformedCase& c = GetParam();
    // An exact-size copy, so that any read past the end is caught.
    const Bytes bytes = c.bytes.empty() ? Bytes(1, 0xFF) : c.bytes;
    // The size comes from the case and not from the copy, so the empty case passes a valid pointer
    // with size 0. Null pointers are covered by MissingArgumentsGiveNoImage.
    const unsigned size = static_cast<unsigned>(c.bytes.size());
    ResultContainer out = holding(nullptr);
    EXPECT_EQ(codec_.ReadBuffer(bytes.data(), size, &out), c.expected);
    // A failed read must leave the caller's result and, below, the information as they were.
    EXPECT_EQ(out.payload, nullptr);
    ImageInfo info{0, 0, 0, 0, 0, kFormatUnknown};
    EXPECT_EQ(codec_.ReadBufferInfo(bytes.data(), size, &info), c.expected);
    EXPECT_EQ(info.format, kFormatUnknown);
}

INSTANTIATE_TEST_SUITE_P(Inputs, WsqMalformedTest, ::testing::ValuesIn(kMalformedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WsqImageCodecTest, MissingArgumentsGiveNoImage) {
    const Bytes stream = encode(codec_, greyImage(Bytes(32 * 32, 128), 32, 32, 19685));
    ResultContainer out = holding(nullptr);
    ImageInfo info{};
    EXPECT_EQ(codec_.ReadBuffer(nullptr, 100, &out), kImageNoImage);
    EXPECT_EQ(codec_.ReadBuffer(stream.data(), static_cast<unsigned>(stream.size()), nullptr),
              kImageNoImage);
    EXPECT_EQ(codec_.ReadBufferInfo(nullptr, 100, &info), kImageNoImage);
    EXPECT_EQ(codec_.ReadBufferInfo(stream.data(), static_cast<unsigned>(stream.size()), nullptr),
              kImageNoImage);
}

TEST_F(WsqImageCodecTest, TruncatedStreamsGiveDecodeError) {
    const Bytes full =
        encode(codec_, greyImage(wsq::testing::fingerprintImage(64, 48), 64, 48, 19685));
    const std::size_t sofEnd = segmentEnd(full, 0xFFA2);
    // Tries every proper prefix of the stream. The picture needs all of it, while the information
    // succeeds from the end of the frame header on, so the expected code changes exactly at
    // sofEnd.
    for (std::size_t length = 1; length < full.size(); ++length) {
        const Bytes cut(full.begin(), full.begin() + static_cast<long>(length));
        ResultContainer out = holding(nullptr);
        EXPECT_EQ(codec_.ReadBuffer(cut.data(), static_cast<unsigned>(length), &out),
                  kImageDecodeError)
            << "length " << length;
        ImageInfo info{0, 0, 0, 0, 0, kFormatUnknown};
        EXPECT_EQ(codec_.ReadBufferInfo(cut.data(), static_cast<unsigned>(length), &info),
                  length < sofEnd ? kImageDecodeError : kImageOk)
            << "length " << length;
        // Frees on each pass so that images do not pile up until TearDown. The source image goes
        // too, which is harmless because full is a separate copy.
        FreeAllImages();
    }
}

TEST_F(WsqImageCodecTest, FlippedBytesGiveAnImageOrDecodeError) {
    const Bytes full =
        encode(codec_, greyImage(wsq::testing::fingerprintImage(64, 48), 64, 48, 19685));
    // Every third byte is hit with the lowest bit, a middle bit, the top bit and all bits
    // inverted. A damaged value may still decode to a different picture, so success and a decode
    // error are both accepted, but no other code is.
    for (std::size_t offset = 0; offset < full.size(); offset += 3)
        for (std::uint8_t flip : {0x01, 0x10, 0x80, 0xFF}) {
            Bytes damaged(full);
            damaged[offset] ^= flip;
            ResultContainer out = holding(nullptr);
            const int result =
                codec_.ReadBuffer(damaged.data(), static_cast<unsigned>(damaged.size()), &out);
            EXPECT_TRUE(result == kImageOk || result == kImageDecodeError)
                << "offset " << offset << " flip " << int(flip) << " gave " << result;
            ImageInfo info{0, 0, 0, 0, 0, kFormatUnknown};
            const int infoResult =
                codec_.ReadBufferInfo(damaged.data(), static_cast<unsigned>(damaged.size()), &info);
            EXPECT_TRUE(infoResult == kImageOk || infoResult == kImageDecodeError)
                << "offset " << offset << " flip " << int(flip) << " info gave " << infoResult;
            FreeAllImages();
        }
}

enum class Missing { Data, Size, Image, Header, Pixels };

struct WriteArgumentCase {
    const char* name;
    Missing missing;
};

const WriteArgumentCase kWriteArgumentCases[] = {
    {"Data", Missing::Data},     {"Size", Missing::Size},     {"Image", Missing::Image},
    {"Header", Missing::Header}, {"Pixels", Missing::Pixels},
};

class WsqWriteArgumentTest : public WsqImageCodecTest,
                             public ::testing::WithParamInterface<WriteArgumentCase> {};

TEST_P(WsqWriteArgumentTest, MissingArgumentIsBadArgument) {
    const Missing missing = GetParam().missing;
    RawImageContainer* image = greyImage(Bytes(32 * 32, 128), 32, 32, 19685);
    // A shallow copy: clearing a pointer in it leaves the library's own container intact, so
    // TearDown can still free the header and pixels.
    RawImageContainer broken = *image;
    if (missing == Missing::Header)
        broken.header = nullptr;
    if (missing == Missing::Pixels)
        broken.bits = nullptr;
    void* data = nullptr;
    int size = 0;
    EXPECT_EQ(codec_.WriteBuffer(missing == Missing::Data ? nullptr : &data,
                                 missing == Missing::Size ? nullptr : &size, 0,
                                 missing == Missing::Image ? nullptr : &broken),
              kImageBadArgument);
    // Also covers the missing size: the codec must not hand out a buffer whose length it cannot
    // report.
    EXPECT_EQ(data, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Arguments, WsqWriteArgumentTest, ::testing::ValuesIn(kWriteArgumentCases),
                         [](const auto& info) { return std::string(info.param.name); });

enum class FileKind { NullPath, Missing, Directory, Empty };

struct FileInfoCase {
    const char* name;
    FileKind kind;
    int expected;
};

// The codes separate the stages: no path, a file that cannot be opened, a directory that yields no
// data to read, and a file that is read but holds nothing.
const FileInfoCase kFileInfoCases[] = {
    {"NullPath", FileKind::NullPath, kImageBadArgument},
    {"MissingFile", FileKind::Missing, kImageFileError},
    {"DirectoryCannotBeReadWhole", FileKind::Directory, kImageDecodeError},
    {"EmptyFile", FileKind::Empty, kImageNoImage},
};

class WsqFileInfoTest : public WsqImageCodecTest,
                        public ::testing::WithParamInterface<FileInfoCase> {};

TEST_P(WsqFileInfoTest, GivesTheLibraryErrorCode) {
    const FileInfoCase& c = GetParam();
    const ScratchDir scratch;
    // Stays empty for NullPath, where the call below passes a null pointer instead.
    std::wstring path;
    if (c.kind == FileKind::Missing)
        path = scratch.wide("absent.wsq");
    if (c.kind == FileKind::Directory) {
        std::filesystem::create_directories(scratch.file("folder.wsq"));
        path = scratch.wide("folder.wsq");
    }
    if (c.kind == FileKind::Empty) {
        // Opening for output creates the file with length 0, and closing it at once ensures that
        // the codec finds it finished.
        std::ofstream(scratch.file("empty.wsq")).close();
        path = scratch.wide("empty.wsq");
    }
    ImageInfo info{0, 0, 0, 0, 0, kFormatUnknown};
    EXPECT_EQ(codec_.ReadFileInfo(c.kind == FileKind::NullPath ? nullptr : path.c_str(), &info),
              c.expected);
    EXPECT_EQ(info.format, kFormatUnknown);
}

INSTANTIATE_TEST_SUITE_P(Files, WsqFileInfoTest, ::testing::ValuesIn(kFileInfoCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WsqImageCodecTest, LongerSideIsLimited) {
    const Bytes stream =
        encode(codec_, greyImage(wsq::testing::fingerprintImage(301, 211), 301, 211, 19685));
    // Set after encoding, so the stream holds the full 301 x 211 picture and the limit acts on
    // reading. The longer side becomes 150 and the other follows in proportion: 211 * 150 / 301 =
    // 105.1, giving 105.
    codec_.maxImageSide = 150;
    ResultContainer out = holding(nullptr);
    ASSERT_EQ(codec_.ReadBuffer(stream.data(), static_cast<unsigned>(stream.size()), &out),
              kImageOk);
    EXPECT_EQ(imageOf(out)->header->bmiHeader.biWidth, 150);
    EXPECT_EQ(imageOf(out)->header->bmiHeader.biHeight, 105);
}

TEST_F(WsqImageCodecTest, TwoThreadsEncodeAndDecodeAtOnce) {
    const Bytes prints[2] = {wsq::testing::fingerprintImage(160, 120),
                             wsq::testing::texturedImage(120, 160)};
    const int widths[2] = {160, 120};
    // Starting values that no successful round can produce: if a thread gives up in its first
    // round, the width of 0 and the error of -1 fail the checks at the end.
    double errors[2] = {-1, -1};
    int decodedWidths[2] = {0, 0};
    // Both threads use the same codec_ object, so its calls have to work concurrently. Each thread
    // writes only its own array elements, and the main thread reads them after both joins, so no
    // lock is needed.
    auto work = [&](int i) {
        for (int round = 0; round < 3; ++round) {
            // The two sides of each picture add up to 280, so 280 - 160 = 120 and 280 - 120 = 160
            // give the heights.
            RawImageContainer* image = greyImage(prints[i], widths[i], 280 - widths[i], 19685);
            void* data = nullptr;
            int size = 0;
            if (codec_.WriteBuffer(&data, &size, 0, image) != kImageOk)
                return;
            ResultContainer out = holding(nullptr);
            if (codec_.ReadBuffer(data, static_cast<unsigned>(size), &out) != kImageOk)
                return;
            decodedWidths[i] = imageOf(out)->header->bmiHeader.biWidth;
            errors[i] = rmse(prints[i], topDownPixels(*imageOf(out)));
            // Has to come after the width and the error are taken, since out refers to an image
            // made on this thread.
            ReleaseThreadImages();
        }
    };
    std::thread first(work, 0);
    std::thread second(work, 1);
    first.join();
    second.join();
    EXPECT_EQ(decodedWidths[0], 160);
    EXPECT_EQ(decodedWidths[1], 120);
    // Recorded from this encoder (5.68 and 11.38 grey levels), with some slack.
    EXPECT_GE(errors[0], 0);
    EXPECT_LE(errors[0], 7.0);
    EXPECT_GE(errors[1], 0);
    EXPECT_LE(errors[1], 13.0);
}

}  // namespace
}  // namespace imaging
