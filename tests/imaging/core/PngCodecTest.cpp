// PNG codec: colour types, alpha on white, written chunks, file and memory paths.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "AllocationMeter.h"
#include "CodecTestFiles.h"
#include "HostileLayouts.h"
#include "ImageTestSupport.h"
#include "imaging/CPngImageCodec.h"
#include "text/TextConversion.h"

namespace imaging {
namespace {

using test::holding;
using test::imageOf;
using test::PngInput;
using test::writePng;

// Checks the PNG codec in both directions, through memory buffers and through files. Decoding
// tests build a PNG from a small description and compare the bottom-up, blue-green-red rows that
// come out; writing tests look up single chunks in the output, and round trips compare pixels.
// Others cover error codes and the memory used when a file carries large compressed text. The
// fixtures share a codec member and free the images after each test, while tests that write files
// use a scratch directory and remove it at their end.
struct DecodeCase {
    const char* name;
    PngInput input;
    int bitCount;
    std::vector<std::uint8_t> pixels;  // first bytes of the first memory row (bottom row)
};

// Sets only the fields in which the decode cases differ; size and resolution keep the defaults of
// PngInput until a test changes them.
PngInput input(int colourType, int bitDepth, std::vector<std::uint8_t> rows,
               std::vector<std::uint8_t> palette = {}) {
    PngInput s;
    s.colourType = colourType;
    s.bitDepth = bitDepth;
    s.rows = std::move(rows);
    s.palette = std::move(palette);
    return s;
}

// Transparent pixels come out white: grey 0 with alpha 0 becomes 255, while grey 100 with alpha
// 255 stays 100. Palette indices 1 and 0 pick the second and first RGB triple, each delivered
// reversed. The bits of 0xB0 start 1011, hence 255, 0, 255, 255.
const DecodeCase kDecodeCases[] = {
    // Opaque red, then fully transparent black, 16 bits per sample.
    {"Rgba16OnWhite",
     input(PNG_COLOR_TYPE_RGB_ALPHA, 16,
           {0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}),
     24,
     {0, 0, 255, 255, 255, 255}},
    {"PaletteGivesColour",
     input(PNG_COLOR_TYPE_PALETTE, 8, {1, 0}, {10, 20, 30, 200, 100, 50}),
     24,
     {50, 100, 200, 30, 20, 10}},
    {"GreyWithAlphaGivesGrey",
     input(PNG_COLOR_TYPE_GRAY_ALPHA, 8, {100, 255, 0, 0}),
     8,
     {100, 255}},
    {"OneBitGreyExpands", input(PNG_COLOR_TYPE_GRAY, 1, {0xB0}), 8, {255, 0, 255, 255}},
    {"FourBitGreyExpands", input(PNG_COLOR_TYPE_GRAY, 4, {0xF0}), 8, {255, 0}},
    {"RgbGivesBlueGreenRed",
     input(PNG_COLOR_TYPE_RGB, 8, {1, 2, 3, 4, 5, 6}),
     24,
     {3, 2, 1, 6, 5, 4}},
};

class PngDecodeTest : public ::testing::TestWithParam<DecodeCase> {
protected:
    void TearDown() override { FreeAllImages(); }
    CPngImageCodec codec_;
};

TEST_P(PngDecodeTest, DeliversGreyOrColour) {
    PngInput s = GetParam().input;
    // The width follows from the expected bytes, so these must cover whole pixels: 6 bytes at 24
    // bits make 6 / 3 = 2 pixels, and 4 bytes at 8 bits make 4.
    s.width = static_cast<int>(GetParam().pixels.size() / (GetParam().bitCount / 8));
    const auto file = writePng(s);
    ResultContainer out = holding(nullptr);
    ASSERT_EQ(codec_.ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out), kImageOk);
    const RawImageContainer* image = imageOf(out);
    EXPECT_EQ(image->header->bmiHeader.biBitCount, GetParam().bitCount);
    EXPECT_EQ(image->header->bmiHeader.biXPelsPerMeter, 0);  // no pHYs chunk
    EXPECT_EQ(std::vector<std::uint8_t>(image->bits, image->bits + GetParam().pixels.size()),
              GetParam().pixels);
}

INSTANTIATE_TEST_SUITE_P(ColourTypes, PngDecodeTest, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

class PngCodecTest : public ::testing::Test {
protected:
    void TearDown() override { FreeAllImages(); }
    CPngImageCodec codec_;
};

TEST_F(PngCodecTest, FirstFileRowIsLastMemoryRow) {
    // The file's top row is 10, 20 and its bottom row 30, 40, so the first byte in memory shows
    // which way up the image is stored.
    PngInput s = input(PNG_COLOR_TYPE_GRAY, 8, {10, 20, 30, 40});
    s.height = 2;
    s.metresPhys = true;
    s.ppm = 5000;
    const auto file = writePng(s);
    ResultContainer out = holding(nullptr);
    ASSERT_EQ(codec_.ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out), kImageOk);
    const RawImageContainer* image = imageOf(out);
    EXPECT_EQ(image->bits[0], 30);  // stride 4
    EXPECT_EQ(image->bits[4], 10);
    EXPECT_EQ(image->header->bmiHeader.biXPelsPerMeter, 5000);
    // The information read must report the same size, depth and resolution as the full decode.
    ImageInfo info{};
    ASSERT_EQ(codec_.ReadBufferInfo(file.data(), static_cast<unsigned>(file.size()), &info),
              kImageOk);
    EXPECT_EQ(info.width, 2);
    EXPECT_EQ(info.height, 2);
    EXPECT_EQ(info.bitCount, 8);
    EXPECT_EQ(info.xPelsPerMeter, 5000);
    EXPECT_EQ(info.format, kFormatPng);
}

// The process id keeps test processes that run at the same time out of each other's files.
// Creating a directory that already exists is no error.
std::filesystem::path scratchDir() {
    const auto dir =
        std::filesystem::path(::testing::TempDir()) / ("png_codec_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

// A file that cannot be opened gives an empty vector, not an exception.
std::vector<std::uint8_t> readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(PngCodecTest, WrittenChunksCarrySizeTypeAndResolution) {
    // Three 24-bit pixels take 9 bytes, padded to 12, so two rows need 24. The two resolutions
    // differ so that swapped axes would show.
    RawImageContainer* image = CreateRawImage(24, 3, 2, 24, 3780, 2835);
    const auto dir = scratchDir();
    const std::wstring path = common::text::utf8ToWide((dir / "c.png").string());
    ASSERT_EQ(codec_.WriteFile(path.c_str(), 0, image), kImageOk);
    const auto file = readAll(dir / "c.png");
    // Width 3, height 2, depth 8, colour type RGB, deflate, adaptive filtering, no interlace.
    EXPECT_EQ(test::pngChunk(file, "IHDR"),
              (std::vector<std::uint8_t>{0, 0, 0, 3, 0, 0, 0, 2, 8, 2, 0, 0, 0}));
    // 3780 = 0x0EC4 and 2835 = 0x0B13 pixels per metre, unit metre.
    EXPECT_EQ(test::pngChunk(file, "pHYs"),
              (std::vector<std::uint8_t>{0, 0, 0x0E, 0xC4, 0, 0, 0x0B, 0x13, 1}));
    // The unit byte 1 comes first, then both values as ASCII digits with a zero byte between them,
    // unlike the binary numbers in pHYs.
    EXPECT_EQ(test::pngChunk(file, "sCAL"),
              (std::vector<std::uint8_t>{1, '3', '7', '8', '0', 0, '2', '8', '3', '5'}));

    void* data = nullptr;
    int size = 0;
    ASSERT_EQ(codec_.WriteBuffer(&data, &size, 0, image), kImageOk);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Copied into a vector because the chunk lookup takes one, while the codec returns a bare
    // pointer and a size.
    const std::vector<std::uint8_t> buffer(bytes, bytes + size);
    EXPECT_TRUE(test::pngChunk(buffer, "sCAL").empty());  // files only
    EXPECT_EQ(test::pngChunk(buffer, "pHYs"), test::pngChunk(file, "pHYs"));
    std::filesystem::remove_all(dir);
}

// An image without a resolution gets no scale chunk: a scale of 0 is invalid, and the
// library complains of it on the standard error stream.
TEST_F(PngCodecTest, ImageWithoutResolutionIsWrittenWithoutScale) {
    RawImageContainer* image = CreateRawImage(24, 3, 2, 24, 0, 0);
    const auto dir = scratchDir();
    const std::wstring path = common::text::utf8ToWide((dir / "n.png").string());
    ::testing::internal::CaptureStderr();
    // The result is kept and asserted only after the captured text is fetched; an ASSERT that
    // returned earlier would leave the capture running.
    const int written = codec_.WriteFile(path.c_str(), 0, image);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(written, kImageOk);
    const auto file = readAll(dir / "n.png");
    // Shows that a real PNG was read, since a missing file would also yield an empty sCAL.
    EXPECT_FALSE(test::pngChunk(file, "IHDR").empty());
    EXPECT_TRUE(test::pngChunk(file, "sCAL").empty());
    std::filesystem::remove_all(dir);
}

TEST_F(PngCodecTest, GreyImageIsWrittenAsGreyColourType) {
    RawImageContainer* image = CreateRawImage(8, 5, 1, 8, 0, 0);
    void* data = nullptr;
    int size = 0;
    ASSERT_EQ(codec_.WriteBuffer(&data, &size, 0, image), kImageOk);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    const auto ihdr = test::pngChunk({bytes, bytes + size}, "IHDR");
    // Must hold before byte 9 is read. That byte is the colour type: it follows four bytes of
    // width, four of height and one of bit depth.
    ASSERT_EQ(ihdr.size(), 13u);
    EXPECT_EQ(ihdr[9], 0);  // grey
}

struct RoundTripCase {
    const char* name;
    unsigned short bitCount;
    int width;
    int height;
};

// Takes the codec and the clean-up from PngCodecTest. WithParamInterface adds the parameter
// without bringing in a second Test base class.
class PngRoundTripTest : public PngCodecTest,
                         public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(PngRoundTripTest, FileAndMemoryGiveTheSamePixels) {
    const RoundTripCase& c = GetParam();
    const int stride = static_cast<int>(imageStride(c.bitCount, c.width));
    RawImageContainer* image =
        CreateRawImage(c.bitCount, c.width, c.height, stride * c.height, 3780, 3780);
    // Pixel bytes without the padding: 7 of a stride of 8 for the grey case, 27 of 28 for the
    // small colour case.
    const int rowBytes = c.width * c.bitCount / 8;
    // Values wrap at 256, so x = 20 in row 0 gives 260 - 256 = 4. Neighbouring rows differ by 7,
    // which makes a shifted or flipped row visible.
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < rowBytes; ++x)
            image->bits[y * stride + x] = static_cast<unsigned char>(x * 13 + y * 7);
    void* data = nullptr;
    int size = 0;
    ASSERT_EQ(codec_.WriteBuffer(&data, &size, 0, image), kImageOk);
    ResultContainer fromMemory = holding(nullptr);
    ASSERT_EQ(codec_.ReadBuffer(data, static_cast<unsigned>(size), &fromMemory), kImageOk);
    const auto dir = scratchDir();
    const std::wstring path = common::text::utf8ToWide((dir / "r.png").string());
    ASSERT_EQ(codec_.WriteFile(path.c_str(), 0, image), kImageOk);
    ResultContainer fromFile = holding(nullptr);
    ASSERT_EQ(codec_.ReadFile(path.c_str(), &fromFile), kImageOk);
    for (const ResultContainer* decoded : {&fromMemory, &fromFile}) {
        const RawImageContainer* result = imageOf(*decoded);
        EXPECT_EQ(result->header->bmiHeader.biBitCount, c.bitCount);
        EXPECT_EQ(result->header->bmiHeader.biXPelsPerMeter, 3780);
        // Rows are compared one by one over their pixel bytes, since the padding is not part of
        // the picture.
        for (int y = 0; y < c.height; ++y)
            EXPECT_EQ(std::memcmp(result->bits + y * stride, image->bits + y * stride,
                                  static_cast<std::size_t>(rowBytes)),
                      0)
                << "row " << y;
    }
    std::filesystem::remove_all(dir);
}

// The first two widths leave one byte of padding in each row; 700 colour pixels take 2100 bytes, a
// multiple of 4, and leave none.
const RoundTripCase kRoundTripCases[] = {
    {"Grey", 8, 7, 5},
    {"Colour", 24, 9, 4},
    // Incompressible rows whose output is larger than a fixed margin would allow.
    {"LargeColour", 24, 700, 500},
};

INSTANTIATE_TEST_SUITE_P(Layouts, PngRoundTripTest, ::testing::ValuesIn(kRoundTripCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PngCodecTest, BadInputGivesErrorCodes) {
    const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    const std::uint8_t text[] = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'};
    ResultContainer out = holding(nullptr);
    ImageInfo info{};
    // Eight correct signature bytes with nothing after them pass as a PNG but cannot be decoded.
    EXPECT_EQ(codec_.ReadBufferInfo(signature, sizeof(signature), &info), kImageDecodeError);
    // For data that is no PNG, the information read says there is no image, whereas the full
    // decode on the next line reports a decode error.
    EXPECT_EQ(codec_.ReadBufferInfo(text, sizeof(text), &info), kImageNoImage);
    EXPECT_EQ(codec_.ReadBuffer(text, sizeof(text), &out), kImageDecodeError);
    EXPECT_EQ(codec_.ReadBuffer(signature, sizeof(signature), &out), kImageDecodeError);
    // A length of zero is refused as an argument, although the pointer is valid.
    EXPECT_EQ(codec_.ReadBuffer(signature, 0, &out), kImageBadArgument);
    EXPECT_EQ(codec_.ReadFile(L"/nonexistent/x.png", &out), kImageFileError);
    // Returns 0 for a match and 1 otherwise; seven bytes are too few, even though each of them is
    // right.
    EXPECT_EQ(CheckPngSignature(signature, 8), 0);
    EXPECT_EQ(CheckPngSignature(signature, 7), 1);
}

// Compressed text chunks, each inflating to the library's own chunk limit, before a 1 x 1
// image: the decoder uses no text, so none is inflated or kept, neither by a decode nor by
// an information read.
class PngTextChunkTest : public PngCodecTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(PngTextChunkTest, TextIsSteppedOverNotInflated) {
    const test::hostile::Bytes file = test::hostile::pngTextChunks(262144, GetParam());
    ResultContainer out = holding(nullptr);
    ImageInfo info{};
    // Both results start as errors, so the checks after the block can pass only if the calls set
    // them.
    int decoded = kImageDecodeError;
    int described = kImageDecodeError;
    std::int64_t peak = 0;
    {
        // Lives only in this block, and the peak is taken before it ends, so memory used by the
        // later checks does not count.
        test::AllocationMeter meter;
        decoded = codec_.ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out);
        described = codec_.ReadBufferInfo(file.data(), static_cast<unsigned>(file.size()), &info);
        peak = meter.peakBytes();
    }
    ASSERT_EQ(decoded, kImageOk);
    EXPECT_EQ(imageOf(out)->header->bmiHeader.biWidth, 1);
    // The pixel shows that the decoder went past the text chunks and reached the image data.
    EXPECT_EQ(imageOf(out)->bits[0], 0x80);
    EXPECT_EQ(described, kImageOk);
    EXPECT_EQ(info.width, 1);
    // Thirty-odd chunks of 7.9 MB each were inflated and kept: a quarter of a gigabyte.
    if (test::AllocationMeter::available()) {
        // The bound is 8 * 1048576 = 8388608 bytes for both reads together, so keeping even two
        // inflated chunks at once would exceed it. It is checked only where the meter can measure.
        EXPECT_LT(peak, std::int64_t{8} << 20);
    }
}

// The two PNG chunk types that can carry compressed text, each tested with a file of its own.
INSTANTIATE_TEST_SUITE_P(Kinds, PngTextChunkTest, ::testing::Values("zTXt", "iTXt"));

}  // namespace
}  // namespace imaging
