// Normalisation and the pixel conversions to grey and to 24 bits.
#include "imaging/PixelConversion.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ImageTestSupport.h"

namespace imaging {
namespace {

using test::holding;
using test::imageOf;

// Checks how images of each bit depth are normalised to 8-bit grey or 24-bit colour, and how the
// single conversions treat colours, row padding and replaced memory. The table-driven test builds
// a one-row image, fills in pixels and colour entries, wraps it in a container with a light value
// and compares what the container holds afterwards. The conversions may replace the container's
// image, so results are read through the container and not through the first pointer. The
// remaining tests cover containers that hold no usable image, the release of old blocks, grey
// weights and the red-blue swap.
struct NormalizeCase {
    const char* name;
    unsigned short bitCount;
    int width;
    std::vector<std::uint8_t> row;          // the single row of pixels (padded to 4 bytes)
    std::vector<std::pair<int, RGBQUAD>> table;  // colour entries that differ from the ramp
    int light;
    int expectedBitCount;
    std::vector<std::uint8_t> expectedPixels;  // first bytes of the row afterwards
};

// The fields run blue, green, red, reserved, the same order as the bytes of a 24-bit pixel, so a
// table entry {10, 20, 30} is expected as pixel bytes 10, 20, 30.
const RGBQUAD kBlack{0, 0, 0, 0};
const RGBQUAD kWhite{255, 255, 255, 0};

// Light 24 turns 1-bit and 4-bit images grey, while light 6 sends them through the colour table.
// In 0x40 the top bits are 0 and 1, giving pixels 0 and 255; in 0x50 the high nibble 5 becomes 5 *
// 255 / 15 = 85.
const NormalizeCase kNormalizeCases[] = {
    {"OneBitUnderDefaultLightBecomesColour", 1, 2, {0x40, 0, 0, 0}, {{0, kBlack}, {1, kWhite}}, 6,
     24, {0, 0, 0, 255, 255, 255}},
    {"OneBitUnderGreyLightBecomesGrey", 1, 2, {0x40, 0, 0, 0}, {{0, kBlack}, {1, kWhite}}, 24, 8,
     {0, 255}},
    // The grey value comes from the pixel value alone, not from the table entry.
    {"FourBitValueFiveIsGrey85", 4, 2, {0x50, 0, 0, 0}, {{5, RGBQUAD{200, 200, 200, 0}}}, 24, 8,
     {85, 0}},
    {"FourBitValueFiveUnderDefaultLightTakesTableColour", 4, 1, {0x50, 0, 0, 0},
     {{5, RGBQUAD{200, 200, 200, 0}}}, 6, 24, {200, 200, 200}},
    {"EightBitWithColourTableBecomesColour", 8, 1, {3, 0, 0, 0}, {{3, RGBQUAD{10, 20, 30, 0}}},
     24, 24, {10, 20, 30}},
    {"EightBitGreyStaysUnderAnyLight", 8, 2, {7, 9, 0, 0}, {}, 6, 8, {7, 9}},
    // Entries 0 and 1 hold the 565 masks F800 and 07E0.
    {"SixteenBit565White", 16, 1, {0xFF, 0xFF, 0, 0},
     {{0, RGBQUAD{0x00, 0xF8, 0, 0}}, {1, RGBQUAD{0xE0, 0x07, 0, 0}}}, 6, 24, {248, 252, 248}},
    {"SixteenBit555White", 16, 1, {0xFF, 0x7F, 0, 0}, {}, 6, 24, {248, 248, 248}},
    {"SixteenBitGreyLightStillColour", 16, 1, {0x1F, 0x00, 0, 0}, {}, 24, 24, {248, 0, 0}},
    {"ThirtyTwoBitDropsFourthByte", 32, 1, {1, 2, 3, 4}, {}, 6, 24, {1, 2, 3}},
    {"TwentyFourBitUnchanged", 24, 1, {5, 6, 7, 0}, {}, 24, 24, {5, 6, 7}},
};

class NormalizeImageTest : public ::testing::TestWithParam<NormalizeCase> {
protected:
    void TearDown() override { FreeAllImages(); }
};

TEST_P(NormalizeImageTest, ConvertsToExpectedLayout) {
    const NormalizeCase& c = GetParam();
    // The size of 4 bytes fits every case, since no row needs more than one 32-bit pixel.
    RawImageContainer* image = CreateRawImage(c.bitCount, c.width, 1, 4, 3780, 3780);
    ASSERT_NE(image, nullptr);
    std::copy(c.row.begin(), c.row.end(), image->bits);
    for (const auto& entry : c.table)
        imagePalette(image->header)[entry.first] = entry.second;
    ResultContainer container = holding(image, c.light);

    ASSERT_EQ(NormalizeImage(&container), kImageOk);
    // Fetched again from the container, because a conversion releases the image it replaces.
    const RawImageContainer* result = imageOf(container);
    EXPECT_EQ(result->header->bmiHeader.biBitCount, c.expectedBitCount);
    EXPECT_EQ(result->header->bmiHeader.biWidth, c.width);
    EXPECT_EQ(result->header->bmiHeader.biXPelsPerMeter, 3780);
    const std::vector<std::uint8_t> pixels(result->bits, result->bits + c.expectedPixels.size());
    EXPECT_EQ(pixels, c.expectedPixels);
}

INSTANTIATE_TEST_SUITE_P(Layouts, NormalizeImageTest, ::testing::ValuesIn(kNormalizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NormalizeImageEdgeTest, ContainerWithoutImageGivesFive) {
    RawImageContainer* image = CreateRawImage(4, 2, 2, 8, 0, 0);
    ResultContainer fileImage = holding(image);
    // The payload is still a raw image; the type alone must cause the refusal, and the image must
    // stay as it was.
    fileImage.type = KDPM_ResultType_FileImage;
    EXPECT_EQ(NormalizeImage(&fileImage), kImageEmptyContainer);
    EXPECT_EQ(imageOf(fileImage), image);
    EXPECT_EQ(image->header->bmiHeader.biBitCount, 4);
    EXPECT_EQ(NormalizeImage(nullptr), kImageEmptyContainer);
    ResultContainer empty = holding(nullptr);
    EXPECT_EQ(NormalizeImage(&empty), kImageEmptyContainer);
    FreeAllImages();
}

TEST(ConvertTest, ReplacedImageBlocksAreReleased) {
    RawImageContainer* old = CreateRawImage(32, 2, 2, 16, 0, 0);
    // Saved before the conversion, since the old container may not be read once it is released.
    // Afterwards both pointers serve only as addresses to look up.
    BITMAPINFO* oldHeader = old->header;
    ResultContainer container = holding(old);
    ASSERT_EQ(ConvertToGrey8(&container), kImageOk);
    EXPECT_FALSE(IsImageBlockRegistered(old));
    EXPECT_FALSE(IsImageBlockRegistered(oldHeader));
    EXPECT_EQ(imageOf(container)->header->bmiHeader.biBitCount, 8);
    EXPECT_EQ(imageOf(container)->header->bmiHeader.biSizeImage, 8u);  // width 2 rounds up to 4
    // A null container gives a different code here than it does in NormalizeImage.
    EXPECT_EQ(ConvertToGrey8(nullptr), kImageNoImage);
    EXPECT_EQ(ConvertTo24(nullptr), kImageNoImage);
    FreeAllImages();
}

TEST(ConvertTest, ColourToGreyUsesLuma) {
    // Pure blue, green and red, each 255: OpenCV's weights give 29, 150 and 76.
    RawImageContainer* image = CreateRawImage(24, 3, 1, 12, 0, 0);
    // Three pixels take 9 of the row's 12 bytes; the rest is padding.
    const std::uint8_t row[] = {255, 0, 0, 0, 255, 0, 0, 0, 255};
    std::copy(std::begin(row), std::end(row), image->bits);
    ResultContainer container = holding(image);
    ASSERT_EQ(ConvertToGrey8(&container), kImageOk);
    const unsigned char* grey = imageOf(container)->bits;
    EXPECT_EQ(grey[0], 29);
    EXPECT_EQ(grey[1], 150);
    EXPECT_EQ(grey[2], 76);
    FreeAllImages();
}

TEST(SwapRedBlueTest, SwapsFirstAndThirdByteWithinStride) {
    // Two rows of one 24-bit pixel, each row padded to 4 bytes.
    std::uint8_t bits[] = {1, 2, 3, 0xEE, 4, 5, 6, 0xEE};
    // The stride is 3 rounded up to 4, so the second pixel starts at byte 4. Stepping by 3 would
    // drag the 0xEE padding into the swap.
    SwapRedBlue(bits, 1, 2, 24);
    EXPECT_EQ(std::vector<std::uint8_t>(std::begin(bits), std::end(bits)),
              (std::vector<std::uint8_t>{3, 2, 1, 0xEE, 6, 5, 4, 0xEE}));
    SwapRedBlue(bits, 1, 2, 8);  // other layouts are left alone
    EXPECT_EQ(bits[0], 3);
}

}  // namespace
}  // namespace imaging
