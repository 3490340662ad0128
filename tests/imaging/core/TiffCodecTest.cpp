// TIFF codec: RGBA reading, sample sizes, palettes, resolution, Deflate round trips.
#include "imaging/CTiffImageCodec.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tiffio.h>

#include "CodecTestFiles.h"
#include "ImageTestSupport.h"
#include "imaging/ImageCommands.h"
#include "imaging/WorkBudget.h"
#include "text/TextConversion.h"

namespace imaging {
namespace {

using test::holding;
using test::imageOf;
using test::TiffInput;

// These tests write small TIFF files with known samples, decode them through the codec and compare
// pixels, header fields and result codes; others encode an image and read it back through the
// codec or through libtiff directly. Each test gets its own codec, and a working directory that is
// removed at the end. Decoded and created images stay allocated until TearDown calls
// FreeAllImages, so test bodies release nothing and must not keep an image pointer past their end.
class TiffCodecTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side out of each other's files.
        // Tests within one process share the name, which works because each removes the directory
        // before the next creates it.
        dir_ = std::filesystem::path(::testing::TempDir()) /
               ("tiff_codec_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        FreeAllImages();
        std::filesystem::remove_all(dir_);
    }
    // Every call uses the same path, so a test works on the returned bytes and not on the file.
    std::vector<std::uint8_t> tiff(const TiffInput& input) {
        return test::writeTiff(input, (dir_ / "in.tif").string());
    }
    // Resets the container before each read, so one variable can serve several decodes and a
    // failed read cannot leave the previous image in it. The file bytes are often a temporary that
    // dies with the calling statement, while the tests go on to read the image in out.
    int decode(const std::vector<std::uint8_t>& file, ResultContainer& out) {
        out = holding(nullptr);
        return codec_.ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out);
    }

    std::filesystem::path dir_;
    CTiffImageCodec codec_;
};

TEST_F(TiffCodecTest, RgbaGivesThirtyTwoBitsBlueGreenRedAlpha) {
    TiffInput input;
    input.samples = 4;
    input.associatedAlpha = true;
    // Eight bytes at four samples make two pixels. The first, R 10, G 20, B 30, A 40, must come
    // out as 30, 20, 10, 40: red and blue change places, alpha stays last and the colours are not
    // rescaled by it.
    input.rows = {10, 20, 30, 40, 50, 60, 70, 255};
    ResultContainer out;
    ASSERT_EQ(decode(tiff(input), out), kImageOk);
    const RawImageContainer* image = imageOf(out);
    EXPECT_EQ(image->header->bmiHeader.biBitCount, 32);
    EXPECT_EQ(std::vector<std::uint8_t>(image->bits, image->bits + 8),
              (std::vector<std::uint8_t>{30, 20, 10, 40, 70, 60, 50, 255}));
}

TEST_F(TiffCodecTest, SixteenBitSamplesAreRefused) {
    TiffInput input;
    input.bitsPerSample = 16;
    input.rows = std::vector<std::uint8_t>(12, 0x40);
    ResultContainer out;
    EXPECT_EQ(decode(tiff(input), out), kImageDecodeError);
}

TEST_F(TiffCodecTest, BilevelGivesEightBitGrey) {
    TiffInput input;
    input.width = 8;
    input.samples = 1;
    input.bitsPerSample = 1;
    input.photometric = PHOTOMETRIC_MINISBLACK;
    // 0xA0 is 1010 0000 in binary and the leftmost pixel is the highest bit, so the first four
    // pixels are 1, 0, 1, 0. With MINISBLACK a set bit is white, which gives 255, 0, 255, 0.
    input.rows = {0xA0};
    ResultContainer out;
    ASSERT_EQ(decode(tiff(input), out), kImageOk);
    const RawImageContainer* image = imageOf(out);
    EXPECT_EQ(image->header->bmiHeader.biBitCount, 8);
    EXPECT_EQ(std::vector<std::uint8_t>(image->bits, image->bits + 4),
              (std::vector<std::uint8_t>{255, 0, 255, 0}));
}

TEST_F(TiffCodecTest, PaletteKeepsItsColours) {
    TiffInput input;
    input.samples = 1;
    input.photometric = PHOTOMETRIC_PALETTE;
    // The first pixel uses entry 1 and the second entry 0, so a decoder that ignored the indices
    // and took the entries in order would fail.
    input.rows = {1, 0};
    // 256 entries per map; entry 0 is (10, 20, 30), entry 1 (200, 100, 50), 16-bit scaled.
    input.colourMap.assign(3 * 256, 0);
    // The map holds 256 reds, then 256 greens, then 256 blues, so entry n lies at n, 256 + n and
    // 512 + n. Multiplying by 257 repeats the byte in both halves of the 16-bit value: 10 becomes
    // 2570, or 0x0A0A, whose high byte is 10 again.
    input.colourMap[0] = 10 * 257;
    input.colourMap[256] = 20 * 257;
    input.colourMap[512] = 30 * 257;
    input.colourMap[1] = 200 * 257;
    input.colourMap[257] = 100 * 257;
    input.colourMap[513] = 50 * 257;
    ResultContainer out;
    ASSERT_EQ(decode(tiff(input), out), kImageOk);
    const RawImageContainer* image = imageOf(out);
    // Indexed pixels are expanded to 24-bit colour, not kept as an 8-bit image with a palette.
    // Entry 1, (200, 100, 50), is therefore stored as the bytes 50, 100, 200.
    EXPECT_EQ(image->header->bmiHeader.biBitCount, 24);
    EXPECT_EQ(std::vector<std::uint8_t>(image->bits, image->bits + 6),
              (std::vector<std::uint8_t>{50, 100, 200, 30, 20, 10}));
}

struct ResolutionCase {
    const char* name;
    float resolution;
    int unit;
    int expectedPpm;
};

// An inch is 0.0254 m, so 300 per inch is 300 / 0.0254 = 11811.02, kept as 11811; 40 per
// centimetre is 4000 per metre. A value without a unit passes through unchanged, and a resolution
// of 0 stays 0.
const ResolutionCase kResolutionCases[] = {
    {"Inch300", 300.0f, RESUNIT_INCH, 11811},
    {"Centimetre", 40.0f, RESUNIT_CENTIMETER, 4000},
    {"NoUnit", 77.0f, RESUNIT_NONE, 77},
    {"NoTags", 0.0f, 0, 0},
};

class TiffResolutionTest : public TiffCodecTest,
                           public ::testing::WithParamInterface<ResolutionCase> {};

TEST_P(TiffResolutionTest, ConvertsToPixelsPerMetre) {
    TiffInput input;
    input.rows = std::vector<std::uint8_t>(6, 9);
    input.xResolution = GetParam().resolution;
    input.resolutionUnit = GetParam().unit;
    // Kept in a variable because both the decode and the info call below read the same bytes.
    const auto file = tiff(input);
    ResultContainer out;
    ASSERT_EQ(decode(file, out), kImageOk);
    EXPECT_EQ(imageOf(out)->header->bmiHeader.biXPelsPerMeter, GetParam().expectedPpm);
    ImageInfo info{};
    ASSERT_EQ(codec_.ReadBufferInfo(file.data(), static_cast<unsigned>(file.size()), &info),
              kImageOk);
    // The horizontal value is checked on the decoded image and the vertical one here, so the two
    // read paths must agree on the conversion.
    EXPECT_EQ(info.yPelsPerMeter, GetParam().expectedPpm);
    EXPECT_EQ(info.bitCount, 24);
    EXPECT_EQ(info.format, kFormatTiff);
}

INSTANTIATE_TEST_SUITE_P(Units, TiffResolutionTest, ::testing::ValuesIn(kResolutionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Fills every byte of the rows, padding included. As 31 is odd, i * 31 + 5 runs through all 256
// byte values before it repeats, so shifted or swapped rows and channels show up as differences.
RawImageContainer* patterned(unsigned short bitCount, int width, int height) {
    const int stride = static_cast<int>(imageStride(bitCount, width));
    RawImageContainer* image =
        CreateRawImage(bitCount, width, height, stride * height, 11811, 11811);
    for (int i = 0; i < stride * height; ++i)
        image->bits[i] = static_cast<unsigned char>(i * 31 + 5);
    return image;
}

// Compares pixel bytes only, since padding need not survive a round trip: a 24-bit row 37 pixels
// wide has 111 pixel bytes in a stride of 112. Sizes come from a alone, so b must have the same
// width, height and depth. The height must be positive, as a negative one would compare no rows
// and return true.
bool samePixels(const RawImageContainer* a, const RawImageContainer* b) {
    const BITMAPINFOHEADER& h = a->header->bmiHeader;
    const auto stride = static_cast<std::size_t>(imageStride(h.biBitCount, h.biWidth));
    const auto rowBytes = static_cast<std::size_t>(h.biWidth * h.biBitCount / 8);
    for (LONG y = 0; y < h.biHeight; ++y)
        if (std::memcmp(a->bits + y * stride, b->bits + y * stride, rowBytes) != 0)
            return false;
    return true;
}

TEST_F(TiffCodecTest, DeflateRoundTripThroughMemoryStream) {
    for (unsigned short bitCount : {8, 24}) {
        // Width 37 leaves padding at both depths: 37 bytes in a stride of 40 for 8 bits, 111 in
        // 112 for 24 bits. A codec that confused row length with stride would skew the picture.
        RawImageContainer* image = patterned(bitCount, 37, 11);
        void* data = nullptr;
        int size = 0;
        ASSERT_EQ(codec_.WriteBuffer(&data, &size, 0, image), kImageOk);
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        ResultContainer out;
        ASSERT_EQ(decode({bytes, bytes + size}, out), kImageOk);
        EXPECT_EQ(imageOf(out)->header->bmiHeader.biBitCount, bitCount);
        EXPECT_EQ(imageOf(out)->header->bmiHeader.biXPelsPerMeter, 11811);  // written as 300 dpi
        EXPECT_TRUE(samePixels(image, imageOf(out))) << bitCount;
    }
}

TEST_F(TiffCodecTest, WrittenFileHasDeflateStripsInRgbOrder) {
    // Five pixels take 15 bytes in a stride of 16. Rows are stored bottom-up, so bits[0] belongs
    // to the last row of the top-left oriented file.
    RawImageContainer* image = patterned(24, 5, 3);
    image->bits[0] = 1;  // bottom-left pixel: blue 1, green 2, red 3
    image->bits[1] = 2;
    image->bits[2] = 3;
    const std::string name = (dir_ / "out.tif").string();
    ASSERT_EQ(codec_.WriteFile(common::text::utf8ToWide(name).c_str(), 0, image), kImageOk);
    TIFF* tif = TIFFOpen(name.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    // TIFFGetField is variadic and stores 16 bits for each of these tags, so the variables must be
    // exactly this wide; the compiler cannot check it.
    std::uint16_t compression = 0, bits = 0, samples = 0, orientation = 0, photometric = 0;
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    // This is libtiff's COMPRESSION_DEFLATE, a different tag value from COMPRESSION_ADOBE_DEFLATE,
    // which is 8.
    EXPECT_EQ(compression, 32946);
    EXPECT_EQ(bits, 8);
    EXPECT_EQ(samples, 3);
    EXPECT_EQ(orientation, ORIENTATION_TOPLEFT);
    EXPECT_EQ(photometric, PHOTOMETRIC_RGB);
    // One buffer is reused for all three rows, so after the loop it holds row 2, the bottom row
    // with the marked pixel.
    std::vector<std::uint8_t> lastRow(static_cast<std::size_t>(TIFFScanlineSize(tif)));
    for (std::uint32_t row = 0; row < 3; ++row)  // compressed strips read front to back
        EXPECT_EQ(TIFFReadScanline(tif, lastRow.data(), row, 0), 1);
    EXPECT_EQ(lastRow[0], 3);  // red first
    EXPECT_EQ(lastRow[2], 1);
    TIFFClose(tif);

    ResultContainer fromFile = holding(nullptr);
    ASSERT_EQ(codec_.ReadFile(common::text::utf8ToWide(name).c_str(), &fromFile), kImageOk);
    EXPECT_TRUE(samePixels(image, imageOf(fromFile)));
}

// A page is written in strips of a bounded size, not as one strip: libtiff holds a strip at
// once, and a colour page at the cap made one too large to write.
TEST_F(TiffCodecTest, PageIsWrittenInBoundedStrips) {
    // A row is 12,000 bytes, so the page is 24,000,000 bytes, more than the 16,777,216 allowed for
    // a strip below. A single strip could not meet that bound.
    RawImageContainer* image = patterned(24, 4000, 2000);
    const std::string name = (dir_ / "page.tif").string();
    ASSERT_EQ(codec_.WriteFile(common::text::utf8ToWide(name).c_str(), 0, image), kImageOk);
    TIFF* tif = TIFFOpen(name.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    EXPECT_GT(TIFFNumberOfStrips(tif), 1u);
    EXPECT_LE(TIFFStripSize64(tif), std::uint64_t{16} << 20);
    TIFFClose(tif);
    ResultContainer back = holding(nullptr);
    ASSERT_EQ(codec_.ReadFile(common::text::utf8ToWide(name).c_str(), &back), kImageOk);
    EXPECT_TRUE(samePixels(image, imageOf(back)));
}

TEST_F(TiffCodecTest, BadInputGivesErrorCodes) {
    ResultContainer out;
    // A little-endian header, 42 as the format number, the first directory at offset 8, and there
    // an entry count of 0: a valid start that describes no image.
    const std::uint8_t header[] = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0};
    EXPECT_EQ(decode({header, header + sizeof(header)}, out), kImageNoImage);
    EXPECT_EQ(decode({}, out), kImageNoImage);
    EXPECT_EQ(codec_.ReadFile(L"/nonexistent/x.tif", &out), kImageNoImage);
    // Two 16-bit pixels fill a 4-byte row, so 8 bytes hold both rows. The image is well formed and
    // only its depth is unacceptable to the encoder.
    RawImageContainer* sixteen = CreateRawImage(16, 2, 2, 8, 0, 0);
    void* data = nullptr;
    int size = 0;
    EXPECT_EQ(codec_.WriteBuffer(&data, &size, 0, sixteen), kImageBadArgument);
}


// Layouts no image of the library's holds: refused before the reader decodes a pixel, with the
// depth named, not the work.
struct DepthCase {
    const char* name;
    int samples;
    int bits;
    int photometric;
};

const DepthCase kDepthCases[] = {
    {"Grey16", 1, 16, PHOTOMETRIC_MINISBLACK},
    {"Rgb16", 3, 16, PHOTOMETRIC_RGB},
    {"GreyAlpha8", 2, 8, PHOTOMETRIC_MINISBLACK},
};

class TiffDepthTest : public TiffCodecTest, public ::testing::WithParamInterface<DepthCase> {};

TEST_P(TiffDepthTest, IsRefusedBeforeDecodingNamingTheDepth) {
    const DepthCase& c = GetParam();
    TiffInput input;
    input.width = 512;
    input.height = 384;
    input.samples = c.samples;
    input.bitsPerSample = c.bits;
    input.photometric = c.photometric;
    // Full-size sample data, so the file is not refused for being short: Rgb16, for example, needs
    // 512 * 384 * 3 * 16 / 8 = 1,179,648 bytes.
    input.rows.assign(static_cast<std::size_t>(512 * 384 * c.samples * c.bits / 8), 0x5A);
    const std::vector<std::uint8_t> file = tiff(input);
    WorkBudget budget;
    ResultContainer out{};
    int result = kImageOk;
    {
        // The budget is in use for this block only, so what it has counted afterwards comes from
        // this one decode.
        const WorkBudget::Use use(budget);
        result = decode(file, out);
    }
    EXPECT_EQ(result, kImageDecodeError);
    // The error code alone would also fit a failure halfway through; zero pixel work shows that
    // the refusal came first.
    EXPECT_EQ(budget.usedFor(DecodeWork::Pixels), 0U) << "decoded before it was refused";
    const std::string why =
        DecodeRefusalText(budget, file.data(), static_cast<unsigned>(file.size()));
    EXPECT_NE(why.find(std::to_string(c.bits) + " bits a sample"), std::string::npos) << why;
}

INSTANTIATE_TEST_SUITE_P(Layouts, TiffDepthTest, ::testing::ValuesIn(kDepthCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace imaging
