// GIF codec: first frame on the logical screen, colour maps, 3-3-2 encoding.
#include "imaging/CGifImageCodec.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CodecTestFiles.h"
#include "ImageTestSupport.h"

namespace imaging {
namespace {

using test::GifFrame;
using test::GifSpec;
using test::holding;
using test::imageOf;

// Index 0 black, 1 red, 2 green, 3 white.
const std::vector<std::uint8_t> kFourColours = {0, 0, 0, 255, 0, 0, 0, 255, 0, 255, 255, 255};

// Decodes small GIFs built by writeGif, or by the codec's own WriteBuffer, and compares single
// screen pixels with known colours. Tests go through decode, which fills out_ and returns its
// image, and then through pixel, which turns screen positions into memory positions. Images are
// left to TearDown, so a pointer from decode must not outlive its test. The remaining tests cover
// refused output arguments, the header-only read and data that is no GIF.
class GifCodecTest : public ::testing::Test {
protected:
    void TearDown() override { FreeAllImages(); }
    RawImageContainer* decode(const std::vector<std::uint8_t>& file) {
        out_ = holding(nullptr);
        // EXPECT is used because ASSERT can only stand in a function returning void.
        EXPECT_EQ(codec_.ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out_),
                  kImageOk);
        return imageOf(out_);
    }
    // Blue, green, red of screen pixel (column x, row y from the top).
    std::vector<std::uint8_t> pixel(const RawImageContainer* image, int x, int y) {
        const BITMAPINFOHEADER& h = *image->header;
        const auto stride = static_cast<std::size_t>(imageStride(24, h.biWidth));
        // Rows are stored bottom first, hence the flip. In a 4 x 2 image the stride is 12, so (0,
        // 0) is at byte 12 and (3, 1) at byte 9. The image must be 24-bit and x and y inside it,
        // as nothing is checked here.
        const unsigned char* p = image->bits + (h.biHeight - 1 - y) * stride + 3 * x;
        return {p[0], p[1], p[2]};
    }
    CGifImageCodec codec_;
    ResultContainer out_{};
};

// These constants follow pixel's order, blue first, while the colour maps given to writeGif are
// red first: red is 0, 0, 255 here and 255, 0, 0 there.
const std::vector<std::uint8_t> kRed = {0, 0, 255};
const std::vector<std::uint8_t> kGreen = {0, 255, 0};
const std::vector<std::uint8_t> kWhite = {255, 255, 255};
const std::vector<std::uint8_t> kBlack = {0, 0, 0};
const std::vector<std::uint8_t> kBlue = {255, 0, 0};

TEST_F(GifCodecTest, AnimatedGifGivesFirstFrameAt72Dpi) {
    GifSpec spec;
    spec.width = 4;
    spec.height = 2;
    spec.globalColours = kFourColours;
    GifFrame first;
    first.width = 4;
    first.height = 2;
    // Only the last index differs, so a picture turned upside down would fail the corner checks.
    // The second frame is all white, so it would show if it were drawn over the first.
    first.indices = {1, 1, 1, 1, 1, 1, 1, 2};
    GifFrame second = first;
    second.indices.assign(8, 3);
    spec.frames = {first, second};
    const RawImageContainer* image = decode(test::writeGif(spec));
    EXPECT_EQ(image->header->biBitCount, 24);
    EXPECT_EQ(image->header->biWidth, 4);
    // 72 dpi is 72 / 0.0254 = 2834.6 pixels a metre, cut to 2834 and not rounded up.
    EXPECT_EQ(image->header->biXPelsPerMeter, 2834);
    EXPECT_EQ(image->header->biYPelsPerMeter, 2834);
    EXPECT_EQ(pixel(image, 0, 0), kRed);
    EXPECT_EQ(pixel(image, 3, 1), kGreen);  // bottom right, first memory row
}

TEST_F(GifCodecTest, FrameSmallerThanScreenIsPlacedOnBackground) {
    GifSpec spec;
    spec.width = 6;
    spec.height = 4;
    spec.background = 3;
    spec.globalColours = kFourColours;
    GifFrame frame;
    frame.left = 2;
    frame.top = 1;
    frame.width = 2;
    frame.height = 2;
    // The frame covers columns 2 to 3 and rows 1 to 2 of the screen: red, green, then green, red.
    // Everything outside it must show background index 3, white.
    frame.indices = {1, 2, 2, 1};
    spec.frames = {frame};
    const RawImageContainer* image = decode(test::writeGif(spec));
    EXPECT_EQ(image->header->biWidth, 6);
    EXPECT_EQ(image->header->biHeight, 4);
    EXPECT_EQ(pixel(image, 0, 0), kWhite);
    EXPECT_EQ(pixel(image, 2, 1), kRed);
    EXPECT_EQ(pixel(image, 3, 1), kGreen);
    EXPECT_EQ(pixel(image, 2, 2), kGreen);
    EXPECT_EQ(pixel(image, 5, 3), kWhite);
}

TEST_F(GifCodecTest, FrameMapWinsAndIndexBeyondMapReadsAsZero) {
    GifSpec spec;
    spec.width = 3;
    spec.height = 1;
    spec.globalColours = kFourColours;
    GifFrame frame;
    frame.width = 3;
    frame.localColours = {9, 9, 9, 0, 0, 255};  // 0 dark grey, 1 blue
    // Index 1 is red in the global map and blue in the frame's, so blue proves which map was used.
    // Index 200 is past the end of both maps and must take the frame's entry 0.
    frame.indices = {1, 0, 200};
    spec.frames = {frame};
    const RawImageContainer* image = decode(test::writeGif(spec));
    EXPECT_EQ(pixel(image, 0, 0), kBlue);
    EXPECT_EQ(pixel(image, 1, 0), (std::vector<std::uint8_t>{9, 9, 9}));
    EXPECT_EQ(pixel(image, 2, 0), (std::vector<std::uint8_t>{9, 9, 9}));
}

TEST_F(GifCodecTest, QuantisesToThreeThreeTwoPalette) {
    // The arguments are blue, green, red. Red 64 gives 010, green 128 gives 100 and blue 255 gives
    // 11, which together are 01010011, or 0x53.
    EXPECT_EQ(QuantizeRgb332Pixel(255, 128, 64), 0x53);
    RawImageContainer* image = CreateRawImage(24, 1, 1, 4, 3780, 3780);
    image->bits[0] = 255;  // blue
    image->bits[1] = 128;  // green
    image->bits[2] = 64;   // red
    void* data = nullptr;
    int size = 0;
    ASSERT_EQ(codec_.WriteBuffer(&data, &size, 0, image), kImageOk);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Palette colour 0x53: red 64, green 159, blue 255.
    EXPECT_EQ(pixel(decode({bytes, bytes + size}), 0, 0),
              (std::vector<std::uint8_t>{255, 159, 64}));
}

// Only the two ends of the scale are checked, so this says nothing about how the greys between
// them come back. The 8-bit input returns as a 24-bit image, which pixel relies on.
TEST_F(GifCodecTest, GreyImageRoundTripsThroughPalette) {
    RawImageContainer* image = CreateRawImage(8, 2, 1, 4, 0, 0);
    image->bits[0] = 255;
    image->bits[1] = 0;
    void* data = nullptr;
    int size = 0;
    ASSERT_EQ(codec_.WriteBuffer(&data, &size, 0, image), kImageOk);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    const RawImageContainer* decoded = decode({bytes, bytes + size});
    EXPECT_EQ(pixel(decoded, 0, 0), kWhite);
    EXPECT_EQ(pixel(decoded, 1, 0), kBlack);
}

// WriteBuffer hands its result back through data and size, so both must come in empty; otherwise a
// buffer the caller still holds could be lost.
TEST_F(GifCodecTest, WriteRefusesOutputThatIsAlreadySet) {
    RawImageContainer* image = CreateRawImage(24, 1, 1, 4, 0, 0);
    int existing = 0;
    void* data = &existing;
    int size = 0;
    EXPECT_EQ(codec_.WriteBuffer(&data, &size, 0, image), kImageBadArgument);
    // With data null again, the leftover size alone must cause the refusal.
    data = nullptr;
    size = 5;
    EXPECT_EQ(codec_.WriteBuffer(&data, &size, 0, image), kImageBadArgument);
}

TEST_F(GifCodecTest, InfoReportsEightBitsForTwoColours) {
    GifSpec spec;
    spec.width = 7;
    spec.height = 3;
    spec.globalColours = {0, 0, 0, 255, 255, 255};
    GifFrame frame;
    frame.width = 7;
    frame.height = 3;
    frame.indices.assign(21, 1);
    spec.frames = {frame};
    const auto file = test::writeGif(spec);
    // Starting from zeros and kFormatUnknown means every value checked below must have been
    // written by the codec.
    ImageInfo info{0, 0, 0, 0, 0, kFormatUnknown};
    ASSERT_EQ(codec_.ReadBufferInfo(file.data(), static_cast<unsigned>(file.size()), &info),
              kImageOk);
    EXPECT_EQ(info.width, 7);
    EXPECT_EQ(info.height, 3);
    // Two colours would fit in one bit, but the info gives 8. It describes the indexed file,
    // whereas ReadBuffer puts out 24-bit pixels.
    EXPECT_EQ(info.bitCount, 8);
    EXPECT_EQ(info.xPelsPerMeter, 2834);
    EXPECT_EQ(info.format, kFormatGif);
    // Eight bytes are more than the six of a GIF signature, so the content and not a short length
    // is what fails, and it does so with kImageFileError.
    const std::uint8_t text[] = {'n', 'o', 't', ' ', 'g', 'i', 'f', '!'};
    ResultContainer out = holding(nullptr);
    EXPECT_EQ(codec_.ReadBuffer(text, sizeof(text), &out), kImageFileError);
}

}  // namespace
}  // namespace imaging
