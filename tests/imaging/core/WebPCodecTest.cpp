// WebP codec: the side limit, read back by what writes, round trip, encoder failure.
#include <gtest/gtest.h>
#include <webp/encode.h>
#include <webp/types.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ImageTestSupport.h"
#include "LosslessWebPFiles.h"
#include "imaging/CWebPImageCodec.h"
#include "imaging/EncodeLimits.h"
#include "imaging/WorkBudget.h"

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
    EXPECT_EQ(decoded->header->bmiHeader.biBitCount, 24);
    EXPECT_EQ(decoded->header->bmiHeader.biWidth, 64);
    EXPECT_EQ(decoded->header->bmiHeader.biXPelsPerMeter, 2834);
    EXPECT_LT(decoded->bits[0], 16);
    EXPECT_GT(decoded->bits[47 * 192], 239);
    ImageInfo info{};
    ASSERT_EQ(codec_.ReadBufferInfo(file.data(), static_cast<unsigned>(file.size()), &info),
              kImageOk);
    EXPECT_EQ(info.bitCount, 24);
    EXPECT_EQ(info.height, 48);
    EXPECT_EQ(info.format, kFormatWebP);
}

// A file of libwebp's own, since the codec writes no side above what it reads.
std::vector<std::uint8_t> libwebpFile(RawImageContainer* image) {
    const BITMAPINFOHEADER& h = image->header->bmiHeader;
    std::uint8_t* encoded = nullptr;
    const std::size_t length =
        WebPEncodeBGR(image->bits, h.biWidth, h.biHeight,
                      static_cast<int>(imageStride(24, h.biWidth)), 90.0f, &encoded);
    std::vector<std::uint8_t> file(encoded, encoded + length);
    WebPFree(encoded);
    ReleaseRawImage(image);
    return file;
}

TEST_F(WebPCodecTest, SideAbove7999IsRefused) {
    const auto file = libwebpFile(noise(8000, 100));
    ASSERT_GT(file.size(), 8000u);
    ImageInfo info{};
    EXPECT_EQ(codec_.ReadBufferInfo(file.data(), static_cast<unsigned>(file.size()), &info),
              kImageNoImage);
    ResultContainer out = holding(nullptr);
    EXPECT_EQ(codec_.ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out),
              kImageDecodeError);
    // The refusal names the rule, in the words the encoder refuses such an image with.
    EXPECT_EQ(ReadRuleText(file.data(), static_cast<unsigned>(file.size())),
              "WebP holds at most 7999 pixels a side as this library reads it; the image is "
              "8000 x 100 pixels");
    EXPECT_EQ(ReadRuleText(file.data(), static_cast<unsigned>(file.size())),
              EncodeLimitText(kFormatWebP, 8000, 100));
}

// What the encoder writes the decoder reads: sides over the read rule are refused before
// anything is written, with the rule's words.
TEST_F(WebPCodecTest, SideTheDecoderRefusesIsNotWritten) {
    RawImageContainer* wide =
        CreateRawImage(24, 8000, 8, static_cast<int>(imageStride(24, 8000)) * 8, 0, 0);
    void* data = nullptr;
    int size = 0;
    EXPECT_EQ(codec_.WriteBuffer(&data, &size, 75, wide), kImageNoImage);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(data, nullptr);
    ReleaseRawImage(wide);
}

// A blank or flat page compresses far beyond a hundredfold; it is written and read back.
// Its pixels are drawn from the budget before any is decoded, which is what bounds its cost.
TEST_F(WebPCodecTest, FlatPageIsReadBack) {
    for (const auto& [width, height] : {std::pair{1000, 1000}, std::pair{7999, 64}}) {
        const int stride = static_cast<int>(imageStride(24, width));
        RawImageContainer* flat = CreateRawImage(24, width, height, stride * height, 0, 0);
        std::fill(flat->bits, flat->bits + stride * height, 0xE0);
        const auto file = encode(flat, 75);
        ReleaseRawImage(flat);
        ASSERT_FALSE(file.empty());
        ASSERT_LT(file.size() * 100, static_cast<std::size_t>(width) * height);
        ImageInfo info{};
        ASSERT_EQ(codec_.ReadBufferInfo(file.data(), static_cast<unsigned>(file.size()), &info),
                  kImageOk)
            << width;
        EXPECT_EQ(info.width, width);
        ResultContainer out = holding(nullptr);
        ASSERT_EQ(codec_.ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out),
                  kImageOk);
        const RawImageContainer* image = imageOf(out);
        EXPECT_EQ(image->header->bmiHeader.biWidth, width);
        EXPECT_EQ(image->header->bmiHeader.biHeight, height);
        EXPECT_NEAR(image->bits[0], 0xE0, 4);
        EXPECT_NEAR(image->bits[static_cast<std::size_t>(stride) * (height / 2) + 3 * (width / 2)],
                    0xE0, 4);
        FreeAllImages();
    }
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
        image->bits[4 * i] = 200;     // blue
        image->bits[4 * i + 3] = 17;  // fourth byte, not a colour
    }
    const auto file = encode(image, 90);
    ResultContainer out = holding(nullptr);
    ASSERT_EQ(codec_.ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out), kImageOk);
    EXPECT_NEAR(imageOf(out)->bits[0], 200, 8);
    EXPECT_NEAR(imageOf(out)->bits[2], 0, 8);
}

TEST_F(WebPCodecTest, RiffSizeBeyondBufferIsNotRecognised) {
    const std::uint8_t header[16] = {'R', 'I', 'F', 'F', 200, 0,   0,   0,
                                     'W', 'E', 'B', 'P', 'V', 'P', '8', ' '};
    EXPECT_EQ(codec_.DetectFormat(header, sizeof(header)), kImageNotThisFormat);
    ImageInfo info{};
    EXPECT_EQ(codec_.ReadBufferInfo(header, sizeof(header), &info), kImageBadArgument);
    ResultContainer out = holding(nullptr);
    EXPECT_EQ(codec_.ReadBuffer(nullptr, 0, &out), kImageUnsupported);
}

// Lossless files: libwebp builds every entropy-code group a stream names before it decodes a
// pixel, so the groups are read from the stream and drawn for first. A group a 4 x 4 block
// over 1024 x 1024 (295 KB) is refused; fewer decode, as do libwebp's own lossless files,
// whose transforms, colour caches and group images are read to the exact count.
struct LosslessRow {
    const char* name;
    std::vector<std::uint8_t> (*make)();
    int result;
    // The most the groups of a file that decodes may draw, in parts of the budget.
    double mostDrawn;
};

std::vector<std::uint8_t> libwebpLossless(int width, int height, int method) {
    RawImageContainer* image = noise(width, height);
    // Blocks of a few colours beside the noise, so that the encoder has areas worth groups
    // and a palette or predictor of their own.
    const int stride = static_cast<int>(imageStride(24, width));
    for (int y = 0; y < height / 2; ++y)
        for (int x = 0; x < stride; ++x)
            image->bits[y * stride + x] = static_cast<std::uint8_t>((x / 24 + y / 16) % 3 * 90);
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = 1;
    config.method = method;
    config.quality = 100;
    WebPPicture picture;
    WebPPictureInit(&picture);
    picture.width = width;
    picture.height = height;
    picture.use_argb = 1;
    WebPPictureImportBGR(&picture, image->bits, stride);
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    EXPECT_TRUE(WebPEncode(&config, &picture));
    std::vector<std::uint8_t> file(writer.mem, writer.mem + writer.size);
    WebPMemoryWriterClear(&writer);
    WebPPictureFree(&picture);
    ReleaseRawImage(image);
    return file;
}

// Groups are priced by the memory of their code tables, about 12 KB a group without a colour
// cache: tables as large as an image at the cap (some 11,300 groups) take the whole budget.
const LosslessRow kLosslessRows[] = {
    {"group_a_block_64", [] { return test::groupPerBlockWebP(64); }, kImageOk, 0.03},
    {"group_a_block_128", [] { return test::groupPerBlockWebP(128); }, kImageOk, 0.1},
    // 7,921 groups, below the refusal; 64,009 and 65,536 past it.
    {"group_a_block_356", [] { return test::groupPerBlockWebP(356); }, kImageOk, 0.75},
    {"group_a_block_1012", [] { return test::groupPerBlockWebP(1012); }, kImageDecodeError, 1},
    {"group_a_block_1024", [] { return test::groupPerBlockWebP(1024); }, kImageDecodeError, 1},
    {"libwebp_fast_300x200", [] { return libwebpLossless(300, 200, 0); }, kImageOk, 0.001},
    {"libwebp_thorough_256x192", [] { return libwebpLossless(256, 192, 5); }, kImageOk, 0.001},
};

class LosslessGroupsTest : public ::testing::TestWithParam<LosslessRow> {
protected:
    void TearDown() override { FreeAllImages(); }
};

TEST_P(LosslessGroupsTest, GroupsAreDrawnBeforeLibwebpBuildsThem) {
    const LosslessRow& row = GetParam();
    const std::vector<std::uint8_t> file = row.make();
    CWebPImageCodec codec;
    WorkBudget budget;
    int result = kImageOk;
    {
        const WorkBudget::Use use(budget);
        ResultContainer out = holding(nullptr);
        result = codec.ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out);
    }
    EXPECT_EQ(result, row.result) << file.size() << " bytes";
    if (row.result == kImageOk) {
        EXPECT_GT(budget.usedFor(DecodeWork::WebPGroups), 0u);
        EXPECT_LE(static_cast<double>(budget.usedFor(DecodeWork::WebPGroups)),
                  row.mostDrawn * static_cast<double>(budget.limit()));
    } else {
        EXPECT_NE(budget.refusalText().find("entropy-code groups"), std::string::npos)
            << budget.refusalText();
    }
}

INSTANTIATE_TEST_SUITE_P(Files, LosslessGroupsTest, ::testing::ValuesIn(kLosslessRows),
                         [](const ::testing::TestParamInfo<LosslessRow>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace imaging
