// JPEG codec: scaling against maxImageSide, colour handling, density, file and memory paths.
#include "imaging/CJpegImageCodec.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CodecTestFiles.h"
#include "ImageTestSupport.h"
#include "text/TextConversion.h"

namespace imaging {
namespace {

using test::holding;
using test::imageOf;
using test::JpegInput;
using test::writeJpeg;

// GoogleTest builds a new fixture for each test, so a limit set on codec_ in one test does not
// reach the next. Tests leave their raw images and decoded results to TearDown instead of freeing
// them one by one.
class JpegCodecTest : public ::testing::Test {
protected:
    void TearDown() override { FreeAllImages(); }

    // The light value goes into the container before the call, because ReadBuffer takes it from
    // there and puts its result in the same object. A wrong return code is recorded without
    // stopping the test, so a caller that expects success may still get a container without an
    // image.
    ResultContainer decode(const std::vector<std::uint8_t>& file, int light = kDefaultLight,
                           int expected = kImageOk) {
        ResultContainer out = holding(nullptr, light);
        EXPECT_EQ(codec_.ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out),
                  expected);
        return out;
    }

    CJpegImageCodec codec_;
};

// A 4000 × 3000 colour JPEG at 11811 pixels per metre (written as 300 dpi).
const std::vector<std::uint8_t>& largeJpeg() {
    // The static local encodes the file once and shares it among the scale cases. The first call
    // also runs FreeAllImages, so it must come before a test holds images it still needs.
    static const std::vector<std::uint8_t> file = [] {
        // A row is 4000 × 3 = 12000 bytes, already a multiple of four, so the size has no padding
        // in it.
        RawImageContainer* image = CreateRawImage(24, 4000, 3000, 12000 * 3000, 11811, 11811);
        std::memset(image->bits, 120, 12000u * 3000u);
        CJpegImageCodec codec;
        void* data = nullptr;
        int size = 0;
        codec.WriteBuffer(&data, &size, 75, image);
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        // The bytes are copied out before FreeAllImages, so the returned vector does not depend on
        // anything that call releases.
        std::vector<std::uint8_t> copy(bytes, bytes + size);
        FreeAllImages();
        return copy;
    }();
    return file;
}

// One limit and light with the size they must give; xPpm is the expected density on both axes.
struct ScaleCase {
    const char* name;
    std::uint32_t maxImageSide;
    int light;
    int width;
    int height;
    int xPpm;
};

// Scaling goes in steps of the library, so a limit is an upper bound and not a target: for 1500,
// half scale would give 2000, so a quarter is taken and 1000 is not enlarged. Density shrinks with
// the size: 11811 / 4 = 2952.75 is expected as 2953, while 11811 × 300 / 4000 = 885.8 is expected
// as 885, not rounded up.
const ScaleCase kScaleCases[] = {
    {"Limit1000QuarterScale", 1000, kDefaultLight, 1000, 750, 2953},
    {"Limit1500AlsoQuarterScale", 1500, kDefaultLight, 1000, 750, 2953},
    {"HighResolutionLightKeepsFullSize", 1000, kLightHighResolution | kDefaultLight, 4000, 3000,
     11811},
    // The library stops at 1/8 (500 × 375); the rest is a resize.
    {"Limit300BeyondLibraryScale", 300, kDefaultLight, 300, 225, 885},
    {"ZeroMeansNoLimit", 0, kDefaultLight, 4000, 3000, 11811},
};

class JpegScaleTest : public JpegCodecTest, public ::testing::WithParamInterface<ScaleCase> {};

TEST_P(JpegScaleTest, DeliversWithinMaxImageSide) {
    codec_.maxImageSide = GetParam().maxImageSide;
    ResultContainer out = decode(largeJpeg(), GetParam().light);
    // This must stop the test, since the next line reads the header through the payload.
    ASSERT_NE(out.payload, nullptr);
    const BITMAPINFOHEADER& h = imageOf(out)->header->bmiHeader;
    EXPECT_EQ(h.biWidth, GetParam().width);
    EXPECT_EQ(h.biHeight, GetParam().height);
    EXPECT_EQ(h.biXPelsPerMeter, GetParam().xPpm);
    EXPECT_EQ(h.biYPelsPerMeter, GetParam().xPpm);
    EXPECT_EQ(h.biBitCount, 24);
}

INSTANTIATE_TEST_SUITE_P(Limits, JpegScaleTest, ::testing::ValuesIn(kScaleCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(JpegCodecTest, GreyLightGivesGreyImage) {
    const auto file = writeJpeg(JpegInput{});
    // The same colour file is decoded twice, so the bit depth can only come from the light value.
    EXPECT_EQ(imageOf(decode(file, 24))->header->bmiHeader.biBitCount, 8);
    EXPECT_EQ(imageOf(decode(file, 6))->header->bmiHeader.biBitCount, 24);
}

TEST_F(JpegCodecTest, ColourPixelsArriveBlueGreenRed) {
    const auto file = writeJpeg(JpegInput{});  // red 200, green 100, blue 50
    // The container is a temporary that ends with this statement, yet the pixels are read below.
    // That relies on the image living until TearDown and not going with its container.
    const unsigned char* pixel = imageOf(decode(file))->bits;
    // JPEG is lossy, so the colours are compared with a small tolerance; swapped red and blue
    // would still be 150 apart.
    EXPECT_NEAR(pixel[0], 50, 3);
    EXPECT_NEAR(pixel[1], 100, 3);
    EXPECT_NEAR(pixel[2], 200, 3);
}

// The density written to the file and what the two read paths make of it; decodedPpm and infoPpm
// are separate because they differ when the file gives no unit.
struct DensityCase {
    const char* name;
    int unit;
    int density;
    int decodedPpm;
    int infoPpm;
};

// 300 per inch is 300 / 0.0254 = 11811 per metre, and 40 per centimetre is 4000. With unit 0 the
// decoder treats the 1 as one per inch, 39.37 cut to 39, while ReadBufferInfo passes the bare 1
// through.
const DensityCase kDensityCases[] = {
    {"Inch300", 1, 300, 11811, 11811},
    {"AspectOnlyReadAsInch", 0, 1, 39, 1},
    {"Centimetre", 2, 40, 4000, 4000},
};

class JpegDensityTest : public JpegCodecTest, public ::testing::WithParamInterface<DensityCase> {};

TEST_P(JpegDensityTest, ConvertsToPixelsPerMetre) {
    JpegInput input;
    input.densityUnit = GetParam().unit;
    input.xDensity = input.yDensity = GetParam().density;
    const auto file = writeJpeg(input);
    EXPECT_EQ(imageOf(decode(file))->header->bmiHeader.biXPelsPerMeter, GetParam().decodedPpm);
    // The fields start at zero and unknown, so the values checked below must have been filled in
    // by the call.
    ImageInfo info{0, 0, 0, 0, 0, kFormatUnknown};
    ASSERT_EQ(codec_.ReadBufferInfo(file.data(), static_cast<unsigned>(file.size()), &info),
              kImageOk);
    EXPECT_EQ(info.xPelsPerMeter, GetParam().infoPpm);
    EXPECT_EQ(info.yPelsPerMeter, GetParam().infoPpm);
    EXPECT_EQ(info.width, 16);
    EXPECT_EQ(info.height, 8);
    EXPECT_EQ(info.bitCount, 24);
    EXPECT_EQ(info.format, kFormatJpeg);
}

INSTANTIATE_TEST_SUITE_P(Units, JpegDensityTest, ::testing::ValuesIn(kDensityCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(JpegCodecTest, ExifFirstFileIsNotDetectedButDecodes) {
    JpegInput input;
    input.exifFirst = true;
    const auto file = writeJpeg(input);
    // Byte 3 completes the first marker after the two-byte start of image; 0xE1 is APP1. This
    // proves that the input really has Exif first before the refusal below is checked.
    ASSERT_EQ(file[3], 0xE1);
    EXPECT_EQ(codec_.DetectFormat(file.data(), static_cast<unsigned>(file.size())),
              kImageNotThisFormat);
    // ReadBuffer does not depend on DetectFormat: it decodes a file that detection has just turned
    // down.
    EXPECT_EQ(imageOf(decode(file))->header->bmiHeader.biWidth, 16);
}

TEST_F(JpegCodecTest, CmykBecomesTwentyFourBitsOfItsOwnSize) {
    JpegInput input;
    input.components = 4;
    input.pixel = {10, 100, 200, 50};
    // Top quality keeps the coding loss inside the tolerance of 3 used below.
    input.quality = 100;
    ResultContainer out = decode(writeJpeg(input));
    const BITMAPINFOHEADER& h = imageOf(out)->header->bmiHeader;
    EXPECT_EQ(h.biBitCount, 24);
    // That is 384 bytes; keeping the size of four components per pixel would give 512.
    EXPECT_EQ(h.biSizeImage, 48u * 8u);  // stride of 16 pixels × 3 bytes, 8 rows
    // Bytes three, two and one of the decoded four.
    const unsigned char* pixel = imageOf(out)->bits;
    // The fourth component, 50, is dropped and has no effect on the other three, so this is a
    // reordering of bytes and not a conversion from ink to light.
    EXPECT_NEAR(pixel[0], 200, 3);
    EXPECT_NEAR(pixel[1], 100, 3);
    EXPECT_NEAR(pixel[2], 10, 3);
}

TEST_F(JpegCodecTest, GreyImageRoundTripsAsGreyKeepingItsDensity) {
    // Twenty grey pixels fill a row of 20 bytes without padding, so 200 bytes cover the ten rows
    // and the loop below sets pixels only.
    RawImageContainer* image = CreateRawImage(8, 20, 10, 200, 11811, 11811);
    for (int i = 0; i < 200; ++i)
        image->bits[i] = static_cast<unsigned char>(i);
    void* data = nullptr;
    int size = 0;
    ASSERT_EQ(codec_.WriteBuffer(&data, &size, 75, image), kImageOk);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // JFIF APP0: units at 13, X density at 14 (big-endian): 299.9994 dpi rounds to 300.
    EXPECT_EQ(bytes[13], 1);
    // 300 is 0x012C, stored as 0x01 then 0x2C. Reading it back gives 300 / 0.0254 = 11811.02, so
    // the density checked at the end returns to 11811 without drifting.
    EXPECT_EQ((bytes[14] << 8) | bytes[15], 300);
    const std::vector<std::uint8_t> file(bytes, bytes + size);
    ResultContainer out = decode(file);
    EXPECT_EQ(imageOf(out)->header->bmiHeader.biBitCount, 8);
    EXPECT_EQ(imageOf(out)->header->bmiHeader.biWidth, 20);
    EXPECT_EQ(imageOf(out)->header->bmiHeader.biXPelsPerMeter, 11811);
}

TEST_F(JpegCodecTest, BottomRowStaysAtTheBottom) {
    // Bottom half black, top half white, as stored bottom-up.
    RawImageContainer* image = CreateRawImage(8, 16, 16, 256, 0, 0);
    // Offset 128 is the start of row 8 of 16, and rows are stored from the bottom, so the white
    // half is the upper one.
    std::memset(image->bits + 128, 255, 128);
    void* data = nullptr;
    int size = 0;
    ASSERT_EQ(codec_.WriteBuffer(&data, &size, 90, image), kImageOk);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    ResultContainer out = decode({bytes, bytes + size});
    // Index 0 is the first pixel of the bottom row and 255 the last of the top row. Losing the row
    // flip in just one of writing and reading would swap black and white here.
    EXPECT_LT(imageOf(out)->bits[0], 10);
    EXPECT_GT(imageOf(out)->bits[255], 245);
}

TEST_F(JpegCodecTest, BadInputGivesErrorCodes) {
    ResultContainer out = holding(nullptr);
    // A valid start of image and an APP0 marker, but no image data after them, so the failure
    // comes from decoding and not from the first bytes.
    const std::uint8_t junk[] = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0};
    // An empty buffer counts as undecodable data; only the null pointer below counts as a bad
    // argument.
    EXPECT_EQ(codec_.ReadBuffer(junk, 0, &out), kImageDecodeError);
    EXPECT_EQ(codec_.ReadBuffer(junk, sizeof(junk), &out), kImageDecodeError);
    EXPECT_EQ(codec_.ReadBuffer(nullptr, 10, &out), kImageBadArgument);
    EXPECT_EQ(codec_.ReadFile(L"/nonexistent/dir/x.jpg", &out), kImageFileError);
    // The buffer is consistent for 16 bits (2 pixels × 2 bytes × 2 rows = 8), so the bit depth is
    // what gets refused.
    RawImageContainer* sixteen = CreateRawImage(16, 2, 2, 8, 0, 0);
    void* data = nullptr;
    int size = 0;
    EXPECT_EQ(codec_.WriteBuffer(&data, &size, 75, sixteen), kImageBadArgument);
}

TEST_F(JpegCodecTest, FileAndMemoryPathsAreBitExact) {
    // 33 pixels take 99 bytes, padded to a stride of 100, so the test also covers rows with a
    // padding byte.
    RawImageContainer* image = CreateRawImage(24, 33, 17, 100 * 17, 3780, 3780);
    for (int i = 0; i < 100 * 17; ++i)
        image->bits[i] = static_cast<unsigned char>(i * 7);
    // The process id in the name keeps test processes running at the same time out of each other's
    // directory.
    const auto dir = std::filesystem::path(::testing::TempDir()) /
                     ("jpeg_codec_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::wstring path = common::text::utf8ToWide((dir / "a.jpg").string());
    ASSERT_EQ(codec_.WriteFile(path.c_str(), 80, image), kImageOk);
    void* data = nullptr;
    int size = 0;
    // The quality must match that of the WriteFile call above, or the two streams could not be
    // equal byte for byte.
    ASSERT_EQ(codec_.WriteBuffer(&data, &size, 80, image), kImageOk);
    std::ifstream in(dir / "a.jpg", std::ios::binary);
    const std::vector<std::uint8_t> onDisk{std::istreambuf_iterator<char>(in),
                                           std::istreambuf_iterator<char>()};
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    EXPECT_EQ(onDisk, std::vector<std::uint8_t>(bytes, bytes + size));

    ResultContainer fromFile = holding(nullptr);
    ASSERT_EQ(codec_.ReadFile(path.c_str(), &fromFile), kImageOk);
    ResultContainer fromMemory = decode(onDisk);
    // The comparison runs over whole strides, so the padding byte of each row has to agree as
    // well.
    EXPECT_EQ(std::memcmp(imageOf(fromFile)->bits, imageOf(fromMemory)->bits, 100 * 17), 0);
    ImageInfo info{};
    ASSERT_EQ(codec_.ReadFileInfo(path.c_str(), &info), kImageOk);
    EXPECT_EQ(info.width, 33);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace imaging
