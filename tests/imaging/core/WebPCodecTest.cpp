// WebP codec: size and ratio limits, round trip, encoder failure.
#include "imaging/CWebPImageCodec.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ImageTestSupport.h"

namespace imaging {
namespace {

using test::holding;
using test::imageOf;

class WebPCodecTest : public ::testing::Test {
protected:
    void TearDown() override { FreeAllImages(); }
    std::vector<std::uint8_t> encode(RawImageContainer* image, int quality) {
        void* data = nullptr;
        int size = 0;
        EXPECT_EQ(codec_.WriteBuffer(&data, &size, quality, image), kImageOk);
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        return {bytes, bytes + size};
    }
    CWebPImageCodec codec_;
};

RawImageContainer* noise(int width, int height) {
    const int stride = static_cast<int>(imageStride(24, width));
    RawImageContainer* image = CreateRawImage(24, width, height, stride * height, 0, 0);
    std::mt19937 random(7);
    for (int i = 0; i < stride * height; ++i)
        image->bits[i] = static_cast<unsigned char>(random());
    return image;
}

TEST_F(WebPCodecTest, RoundTripAtQuality75KeepsPictureUpright) {
    RawImageContainer* image = CreateRawImage(24, 64, 48, 192 * 48, 0, 0);
    for (int y = 24; y < 48; ++y)  // top half white
        for (int x = 0; x < 192; ++x)
            image->bits[y * 192 + x] = 255;
    const auto file = encode(image, 75);
    ResultContainer out = holding(nullptr);
    ASSERT_EQ(codec_.ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out), kImageOk);
    const RawImageContainer* decoded = imageOf(out);
    EXPECT_EQ(decoded->header->biBitCount, 24);
    EXPECT_EQ(decoded->header->biWidth, 64);
    EXPECT_EQ(decoded->header->biXPelsPerMeter, 2834);
    EXPECT_LT(decoded->bits[0], 16);
    EXPECT_GT(decoded->bits[47 * 192], 239);
    ImageInfo info{};
    ASSERT_EQ(codec_.ReadBufferInfo(file.data(), static_cast<unsigned>(file.size()), &info),
              kImageOk);
    EXPECT_EQ(info.bitCount, 24);
    EXPECT_EQ(info.height, 48);
    EXPECT_EQ(info.format, kFormatWebP);
}

TEST_F(WebPCodecTest, SideAbove7999IsRefused) {
    const auto file = encode(noise(8000, 100), 90);
    ASSERT_GT(file.size(), 8000u);  // ratio below 100, so only the side counts
    ImageInfo info{};
    EXPECT_EQ(codec_.ReadBufferInfo(file.data(), static_cast<unsigned>(file.size()), &info),
              kImageNoImage);
    ResultContainer out = holding(nullptr);
    EXPECT_EQ(codec_.ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out),
              kImageDecodeError);
}

TEST_F(WebPCodecTest, CompressionRatioOfHundredIsRefused) {
    RawImageContainer* flat = CreateRawImage(24, 1000, 1000, 3000 * 1000, 0, 0);
    const auto file = encode(flat, 75);
    ASSERT_LE(file.size(), 10000u);
    ImageInfo info{};
    EXPECT_EQ(codec_.ReadBufferInfo(file.data(), static_cast<unsigned>(file.size()), &info),
              kImageBadArgument);
    ResultContainer out = holding(nullptr);
    EXPECT_EQ(codec_.ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out),
              kImageDecodeError);
}

TEST_F(WebPCodecTest, EncoderFailureIsNotSuccess) {
    RawImageContainer* tooWide = CreateRawImage(24, 16384, 1, 16384 * 3, 0, 0);
    void* data = nullptr;
    int size = 0;
    EXPECT_EQ(codec_.WriteBuffer(&data, &size, 75, tooWide), kImageNoImage);
    EXPECT_EQ(size, 0);
}

TEST_F(WebPCodecTest, ThirtyTwoBitImageIsEncodedFromItsColourBytes) {
    RawImageContainer* image = CreateRawImage(32, 16, 16, 16 * 16 * 4, 0, 0);
    for (int i = 0; i < 16 * 16; ++i) {
        image->bits[4 * i] = 200;      // blue
        image->bits[4 * i + 3] = 17;   // fourth byte, not a colour
    }
    const auto file = encode(image, 90);
    ResultContainer out = holding(nullptr);
    ASSERT_EQ(codec_.ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out), kImageOk);
    EXPECT_NEAR(imageOf(out)->bits[0], 200, 8);
    EXPECT_NEAR(imageOf(out)->bits[2], 0, 8);
}

TEST_F(WebPCodecTest, RiffSizeBeyondBufferIsNotRecognised) {
    const std::uint8_t header[16] = {'R', 'I', 'F', 'F', 200, 0, 0, 0,
                                     'W', 'E', 'B', 'P', 'V', 'P', '8', ' '};
    EXPECT_EQ(codec_.DetectFormat(header, sizeof(header)), kImageNotThisFormat);
    ImageInfo info{};
    EXPECT_EQ(codec_.ReadBufferInfo(header, sizeof(header), &info), kImageBadArgument);
    ResultContainer out = holding(nullptr);
    EXPECT_EQ(codec_.ReadBuffer(nullptr, 0, &out), kImageUnsupported);
}

}  // namespace
}  // namespace imaging
