// Resize, crop, flip, rotate and the maxImageSide downscale.
#include "imaging/ImageOperations.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ImageTestSupport.h"
#include "imaging/CBmpImageCodec.h"

namespace imaging {
namespace {

using test::BmpFields;
using test::imageOf;
using test::makeBmp;

// 8-bit 3 × 5 image, stride 4: pixel (row r, column c) = 10 r + c, padding 0xEE.
std::vector<std::uint8_t> threeByFive() {
    // The 20 bytes are 5 rows of stride 4. No pixel goes above 42, so a padding byte of 0xEE can't
    // be mistaken for one.
    std::vector<std::uint8_t> bits(20, 0xEE);
    // Row 4, column 2 lands at byte 4 * 4 + 2 = 18 with the value 42, so a value names its own
    // source row and column wherever an operation moves it.
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 3; ++c)
            bits[r * 4 + c] = static_cast<std::uint8_t>(10 * r + c);
    return bits;
}

TEST(RotateImageTest, QuarterTurnOfThreeByFiveKeepsTwoRows) {
    auto bits = threeByFive();
    int width = 3;
    int height = 5;
    // Width and height go in as pointers because a quarter turn swaps them and may also shorten
    // the height.
    ASSERT_EQ(RotateImage(bits.data(), 8, &width, &height, 1), kImageOk);
    EXPECT_EQ(width, 5);
    EXPECT_EQ(height, 2);  // 5 pixels need stride 8: the third row does not fit into 20 bytes
    // The first stored row is column 2 read from row 0 to row 4. Bytes 5 to 7 are padding and stay
    // unchecked.
    EXPECT_EQ(std::vector<std::uint8_t>(bits.begin(), bits.begin() + 5),
              (std::vector<std::uint8_t>{2, 12, 22, 32, 42}));
    // The second row starts at byte 8, the new stride. A third would end past byte 20, so column 0
    // (0, 10, 20, 30, 40) is lost.
    EXPECT_EQ(std::vector<std::uint8_t>(bits.begin() + 8, bits.begin() + 13),
              (std::vector<std::uint8_t>{1, 11, 21, 31, 41}));
}

TEST(RotateImageTest, CounterClockwiseQuarterTurnReversesRows) {
    auto bits = threeByFive();
    int width = 3;
    int height = 5;
    // Three quarter turns clockwise equal one the other way: the first stored row is column 0 read
    // from row 4 back to row 0.
    ASSERT_EQ(RotateImage(bits.data(), 8, &width, &height, 3), kImageOk);
    EXPECT_EQ(std::vector<std::uint8_t>(bits.begin(), bits.begin() + 5),
              (std::vector<std::uint8_t>{40, 30, 20, 10, 0}));
}

TEST(RotateImageTest, HalfTurnReversesRowsAndPixels) {
    auto bits = threeByFive();
    int width = 3;
    int height = 5;
    // A half turn keeps the size and therefore the stride, so no row is dropped. Byte 0 receives
    // the last pixel, row 4 column 2 = 42.
    ASSERT_EQ(RotateImage(bits.data(), 8, &width, &height, 2), kImageOk);
    EXPECT_EQ(width, 3);
    EXPECT_EQ(height, 5);
    EXPECT_EQ(std::vector<std::uint8_t>(bits.begin(), bits.begin() + 3),
              (std::vector<std::uint8_t>{42, 41, 40}));
}

struct FlipCase {
    const char* name;
    int type;
    int bitCount;
    int expectedResult;
    // The first three bytes are enough to tell the flips apart: 40 first means swapped rows, 2
    // first means mirrored pixels, 42 first means both.
    std::vector<std::uint8_t> expectedFirstRow;
};

// Type 0 is an error, while the unknown type 4 and the 16-bit depth return kImageOk and leave the
// pixels as they were.
const FlipCase kFlipCases[] = {
    {"Rows", 1, 8, kImageOk, {40, 41, 42}},
    {"Pixels", 2, 8, kImageOk, {2, 1, 0}},
    {"Both", 3, 8, kImageOk, {42, 41, 40}},
    {"UnknownTypeChangesNothing", 4, 8, kImageOk, {0, 1, 2}},
    {"TypeZeroIsRefused", 0, 8, kImageBadArgument, {0, 1, 2}},
    {"BitCountBelowEightIsRefused", 1, 4, kImageBadArgument, {0, 1, 2}},
    {"SixteenBitsChangeNothing", 1, 16, kImageOk, {0, 1, 2}},
};

class FlipImageTest : public ::testing::TestWithParam<FlipCase> {};

TEST_P(FlipImageTest, FlipsAsTyped) {
    auto bits = threeByFive();
    // The 16-bit case reads the same 20 bytes as one-pixel rows.
    const int width = GetParam().bitCount == 16 ? 1 : 3;
    // One 16-bit pixel takes 2 bytes, padded to 4, so the stride and the 20-byte total match those
    // of the 8-bit image.
    EXPECT_EQ(FlipImage(bits.data(), GetParam().bitCount, width, 5, GetParam().type),
              GetParam().expectedResult);
    // Checked for refused calls too: an error must leave the row untouched.
    EXPECT_EQ(std::vector<std::uint8_t>(bits.begin(), bits.begin() + 3),
              GetParam().expectedFirstRow);
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Types, FlipImageTest, ::testing::ValuesIn(kFlipCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct CropCase {
    const char* name;
    // Left, top, right, bottom, with right and bottom excluded: {1, 2, 3, 4} keeps columns 1 and 2
    // of rows 2 and 3, starting at value 21.
    CropRect rect;
    int expectedResult;
    int expectedWidth;
    int expectedHeight;
    std::vector<std::uint8_t> expectedStart;
};

// An overhanging rectangle is clipped first: {-5, 3, 2, 99} becomes columns 0 to 1 of rows 3 to 4.
// A rectangle covering the whole image is refused just like an empty one, with size and pixels
// kept.
const CropCase kCropCases[] = {
    {"Inner", {1, 2, 3, 4}, kImageOk, 2, 2, {21, 22, 0xEE, 0xEE, 31, 32}},
    {"ClippedAtEdges", {-5, 3, 2, 99}, kImageOk, 2, 2, {30, 31, 0xEE, 0xEE, 40, 41}},
    {"WholeImageChangesNothing", {0, 0, 3, 5}, kImageBadArgument, 3, 5, {0, 1, 2, 0xEE}},
    {"EmptyRectangle", {2, 2, 2, 4}, kImageBadArgument, 3, 5, {0, 1, 2, 0xEE}},
};

class CropImageTest : public ::testing::TestWithParam<CropCase> {};

TEST_P(CropImageTest, CutsTheRectangle) {
    auto bits = threeByFive();
    int width = 3;
    int height = 5;
    EXPECT_EQ(CropImage(bits.data(), 8, &width, &height, GetParam().rect),
              GetParam().expectedResult);
    EXPECT_EQ(width, GetParam().expectedWidth);
    EXPECT_EQ(height, GetParam().expectedHeight);
    const auto& start = GetParam().expectedStart;
    for (std::size_t i = 0; i < start.size(); ++i) {
        // In the expected bytes 0xEE means "do not compare". A two-pixel row still has stride 4,
        // so its bytes 2 and 3 are such gaps.
        if (start[i] != 0xEE) {  // padding bytes of a cropped row keep old values
            EXPECT_EQ(bits[i], start[i]) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rectangles, CropImageTest, ::testing::ValuesIn(kCropCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ResizeTest, InPlaceToLargerSizeGivesTenAndChangesNothing) {
    auto bits = threeByFive();
    int width = 3;
    int height = 5;
    EXPECT_EQ(ResizeInPlace(bits.data(), 8, &width, &height, 4, 6), kImageResizeTooLarge);
    EXPECT_EQ(width, 3);
    EXPECT_EQ(height, 5);
    // Compares all 20 bytes, padding included, so a partial write before the refusal would show.
    EXPECT_EQ(bits, threeByFive());
}

TEST(ResizeTest, UniformImageStaysUniform) {
    // With one value everywhere, any weighting of neighbouring pixels must give 77 again, so the
    // test doesn't depend on how samples are blended.
    std::vector<std::uint8_t> src(12 * 8, 77);  // 24-bit 4 × 8, stride 12
    std::vector<std::uint8_t> dst(8 * 4, 0);    // 24-bit 2 × 4, stride 8
    ASSERT_EQ(ResizeImage(src.data(), 24, 4, 8, dst.data(), 2, 4, false), kImageOk);
    EXPECT_EQ(dst[0], 77);
    // Byte 3 * 8 + 5 = 29 is the last channel of the last pixel, which shows that the final row
    // was reached.
    EXPECT_EQ(dst[3 * 8 + 5], 77);
    EXPECT_EQ(dst[6], 0);  // row padding is not written
    EXPECT_EQ(ResizeImage(src.data(), 16, 4, 8, dst.data(), 2, 4, true), kImageBadArgument);
}

TEST(ScaleImageToTest, NearlyEqualResolutionsBecomeEqual) {
    RawImageContainer* image = CreateRawImage(8, 300, 200, 300 * 200, 1000, 1005);
    // Halving the size halves the resolutions: 1000 gives 500 and 1005 gives about 502, which is
    // then evened out to 500.
    ASSERT_TRUE(ScaleImageTo(image, 150, 100));
    EXPECT_EQ(image->header->bmiHeader.biWidth, 150);
    EXPECT_EQ(image->header->bmiHeader.biHeight, 100);
    EXPECT_EQ(image->header->bmiHeader.biXPelsPerMeter, 500);
    EXPECT_EQ(image->header->bmiHeader.biYPelsPerMeter, 500);  // 502 is within 1 % of 500
    // 150 one-byte pixels are padded to a stride of 152.
    EXPECT_EQ(image->header->bmiHeader.biSizeImage, 152u * 100u);
    // These tests have no fixture to clean up after them, so each one that creates registered
    // images empties the registry itself.
    FreeAllImages();
}

TEST(LimitImageSideTest, LargeBmpComesOutWithinTheLimit) {
    BmpFields f;
    f.width = 4000;
    f.height = 3000;
    f.xPels = 3780;
    f.yPels = 3780;
    // A row is 4000 * 3 = 12000 bytes, already a multiple of 4.
    const auto file = makeBmp(f, {}, std::vector<std::uint8_t>(12000u * 3000u, 90));
    CBmpImageCodec codec;
    codec.maxImageSide = 1000;
    ResultContainer out{};
    ASSERT_EQ(codec.ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out), kImageOk);
    const BITMAPINFOHEADER& h = imageOf(out)->header->bmiHeader;
    // The longer side sets the factor, 4000 / 1000 = 4. Height and both resolutions follow it:
    // 3000 / 4 = 750 and 3780 / 4 = 945.
    EXPECT_EQ(h.biWidth, 1000);
    EXPECT_EQ(h.biHeight, 750);
    EXPECT_EQ(h.biXPelsPerMeter, 945);
    EXPECT_EQ(h.biYPelsPerMeter, 945);
    EXPECT_EQ(h.biSizeImage, 3000u * 750u);
    // Row 400, pixel 500: a spot near the middle, away from the edges.
    EXPECT_EQ(imageOf(out)->bits[3000 * 400 + 1500], 90);
    FreeAllImages();
}

TEST(LimitImageSideTest, ZeroMeansNoLimit) {
    BmpFields f;
    f.width = 8;
    f.height = 2;
    const auto file = makeBmp(f, {}, std::vector<std::uint8_t>(48, 1));
    CBmpImageCodec codec;
    codec.maxImageSide = 0;
    ResultContainer out{};
    ASSERT_EQ(codec.ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out), kImageOk);
    EXPECT_EQ(imageOf(out)->header->bmiHeader.biWidth, 8);
    FreeAllImages();
}

TEST(FlipRowsInPlaceTest, FlipsOneBitRowsByStride) {
    RawImageContainer* image = CreateRawImage(1, 9, 3, 12, 0, 0);
    for (int i = 0; i < 12; ++i)
        image->bits[i] = static_cast<unsigned char>(i);
    // Nine 1-bit pixels need 2 bytes, padded to 4. Rows 0 and 2 swap whole, the middle one stays,
    // and the bytes within a row keep their order.
    ASSERT_TRUE(FlipRowsInPlace(image));
    EXPECT_EQ(std::vector<std::uint8_t>(image->bits, image->bits + 12),
              (std::vector<std::uint8_t>{8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3}));
    EXPECT_FALSE(FlipRowsInPlace(nullptr));
    FreeAllImages();
}

}  // namespace
}  // namespace imaging
