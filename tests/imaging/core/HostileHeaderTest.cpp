// Headers that declare huge images over a few bytes of data: every codec refuses them from
// the header, before the library decodes or allocates for the image.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "AllocationMeter.h"
#include "HostileImages.h"
#include "ImageTestSupport.h"
#include "imaging/ImageCodecs.h"
#include "imaging/WorkBudget.h"

namespace imaging {
namespace {

namespace hostile = test::hostile;

// What refusing a header may cost: the parsing, not the image.
constexpr std::int64_t kHeaderWorkBytes = std::int64_t{8} << 20;

struct HostileCase {
    const char* name;
    int format;
    std::function<hostile::Bytes()> make;
    // What the information read reports; 0 x 0 where reading the header is refused too.
    int width;
    int height;
    std::int32_t light = kDefaultLight;
};

constexpr std::int32_t kGreyLight = 0x18;  // infrared

const HostileCase kHostileCases[] = {
    // 1 GB of grey from two bytes of coded data.
    {"JpegBaselineGrey", kFormatJpeg, [] { return hostile::jpeg(16393, 65027, 1, false); }, 16393,
     65027},
    // Every coefficient of a progressive colour image is kept: 3.3 GB.
    {"JpegProgressiveColour", kFormatJpeg, [] { return hostile::jpeg(23000, 24000, 3, true); },
     23000, 24000},
    // Within the size cap, but 8192 x 8192 samples of empty code-blocks cost seconds.
    {"Jpeg2000EmptyPage", kFormatJpeg2000, [] { return hostile::j2k(8192, 8192, 1, 8192, 8192); },
     8192, 8192},
    // A record for every code-block of four by four samples.
    {"Jpeg2000SmallCodeBlocks", kFormatJpeg2000,
     [] { return hostile::j2k(4000, 4000, 1, 4000, 4000, 0); }, 4000, 4000},
    // Tiles and components the header read would set up one by one.
    {"Jpeg2000TileGrid", kFormatJpeg2000, [] { return hostile::j2k(65280, 65535, 64, 256, 256); },
     0, 0},
    // A tile-part overrides the main header's coding style: code-blocks of four by four,
    // precincts of one sample, and more levels than the image has sides for.
    {"Jpeg2000TilePartCodeBlocks", kFormatJpeg2000,
     [] { return hostile::j2kTilePartStyle(4096, 5, 0); }, 4096, 4096},
    {"Jpeg2000TilePartPrecincts", kFormatJpeg2000,
     [] { return hostile::j2kTilePartStyle(1024, 5, 4, 0); }, 1024, 1024},
    {"Jpeg2000TilePartLevels", kFormatJpeg2000,
     [] { return hostile::j2kTilePartStyle(1024, 32, 4); }, 1024, 1024},
    // Three components of coefficients, read for a grey light: one plane of them fits.
    {"JpegProgressiveColourAsGrey", kFormatJpeg, [] { return hostile::jpeg(6800, 6800, 3, true); },
     6800, 6800, kGreyLight},
    // Within the cap as a bitmap, but stored bottom-up it goes through the RGBA reader's
    // raster of four bytes a pixel.
    {"TiffG4BlankPageBottomUp", kFormatTiff, [] { return hostile::tiffG4BlankPage(7000, 7000, 4); },
     7000, 7000},
    // No coefficient is coded, so nothing seems to be missing from the cut block.
    {"WsqBlankCut", kFormatWsq, [] { return hostile::wsq(8192, 8192, true); }, 8192, 8192},
    {"GifScreen", kFormatGif, [] { return hostile::gif(24845, 13824); }, 24845, 13824},
    // A frame wider than its screen: each row it shows decodes the whole frame's width.
    {"GifFrameWiderThanScreen", kFormatGif, [] { return hostile::gif(64, 1024, 65535, 1024); }, 64,
     1024},
    {"TiffStrip", kFormatTiff, [] { return hostile::tiff(4115, 54120); }, 4115, 54120},
    // A small image in one tile of 1.6 GB.
    {"TiffTile", kFormatTiff, [] { return hostile::tiff(16, 16, 32768, 49152); }, 16, 16},
    // An ancillary chunk of 608 MB declared in a few bytes; the information read fails too.
    {"PngLongChunk", kFormatPng, [] { return hostile::pngLongChunk(); }, 0, 0},
    // Within the size cap, but the coded data cannot cover 8192 x 8192 coefficients.
    {"WsqFrame", kFormatWsq, [] { return hostile::wsq(8192, 8192); }, 8192, 8192},
};

class HostileHeaderTest : public ::testing::TestWithParam<HostileCase> {
protected:
    void TearDown() override { FreeAllImages(); }
};

TEST_P(HostileHeaderTest, IsRefusedFromTheHeader) {
    const hostile::Bytes file = GetParam().make();
    ASSERT_FALSE(file.empty());
    ASSERT_LT(file.size(), 1024u);
    CImageCodec* codec = CodecForFormat(GetParam().format);
    ASSERT_EQ(codec->DetectFormat(file.data(), static_cast<unsigned>(file.size())),
              GetParam().format);
    ResultContainer out = test::holding(nullptr);
    out.light = GetParam().light;
    int result = kImageOk;
    std::int64_t peak = 0;
    std::int64_t largest = 0;
    {
        test::AllocationMeter meter;
        result = codec->ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out);
        peak = meter.peakBytes();
        largest = meter.largestBytes();
    }
    EXPECT_EQ(result, kImageDecodeError);
    EXPECT_EQ(out.payload, nullptr);
    if (test::AllocationMeter::available()) {
        EXPECT_LE(peak, kHeaderWorkBytes) << "largest single block " << largest;
        EXPECT_LE(largest, kMaxImageBytes);
    }
}

// The information read is cheap for these headers and reports what they declare, which also
// shows that each file is the image it claims to be.
TEST_P(HostileHeaderTest, InformationReportsTheDeclaredSize) {
    const hostile::Bytes file = GetParam().make();
    ImageInfo info{0, 0, 0, 0, 0, kFormatUnknown};
    const int result = CodecForFormat(GetParam().format)
                           ->ReadBufferInfo(file.data(), static_cast<unsigned>(file.size()), &info);
    if (GetParam().width == 0) {
        EXPECT_NE(result, kImageOk);
        return;
    }
    ASSERT_EQ(result, kImageOk);
    EXPECT_EQ(info.width, GetParam().width);
    EXPECT_EQ(info.height, GetParam().height);
    EXPECT_EQ(info.format, GetParam().format);
}

INSTANTIATE_TEST_SUITE_P(Formats, HostileHeaderTest, ::testing::ValuesIn(kHostileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The cap admits a colour page from a document scanner at 600 dpi, A4 or legal size, and
// refuses twice the larger of them.
TEST(ImageSizeCapTest, AdmitsAScannedPage) {
    EXPECT_TRUE(imageFitsCap(24, 4961, 7016));
    EXPECT_TRUE(imageFitsCap(24, 5100, 8400));
    EXPECT_FALSE(imageFitsCap(24, 2 * 5100, 8400));
    EXPECT_FALSE(imageFitsCap(8, 0, 10));
    EXPECT_FALSE(imageFitsCap(8, std::int64_t{1} << 32, std::int64_t{1} << 32));
}

// Each progressive scan passes over the whole image and costs a few bytes of header; the
// library only warns of a repeated scan.
TEST(JpegScanLimitTest, RefusesAFileOfEndlessScans) {
    CImageCodec* codec = CodecForFormat(kFormatJpeg);
    for (const auto& [scans, expected] :
         {std::pair{1, kImageOk}, std::pair{300, kImageDecodeError}}) {
        const hostile::Bytes file = hostile::jpeg(64, 64, 1, true, scans);
        ResultContainer out = test::holding(nullptr);
        EXPECT_EQ(codec->ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out),
                  expected)
            << scans << " scans";
        FreeAllImages();
    }
}

// Empty scans of one coefficient over a page, each of which visits every block: a scan draws a
// floor for each block it visits, so together they may visit each block of a page at the cap
// no more than some fifty times (a real progression visits it six times). The page is a
// quarter of the cap's sides under the cap's budget shrunk to its area. What the refusal holds
// is the page's coefficients, two bytes a sample.
TEST(JpegScanLimitTest, RefusesScansPastTheWorkOfAPageAtTheCap) {
    constexpr int kSide = 2896;
    const hostile::Bytes file = hostile::jpeg(kSide, kSide, 1, true, 250);
    ResultContainer out = test::holding(nullptr);
    int result = kImageOk;
    std::int64_t peak = 0;
    WorkBudget budget(kDecodeWorkBudget / 16);
    {
        const WorkBudget::Use use(budget);
        test::AllocationMeter meter;
        result = CodecForFormat(kFormatJpeg)
                     ->ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out);
        peak = meter.peakBytes();
    }
    EXPECT_EQ(result, kImageDecodeError);
    EXPECT_NE(budget.refusalText().find("JPEG scans"), std::string::npos);
    if (test::AllocationMeter::available()) {
        EXPECT_LE(peak, std::int64_t{kSide} * kSide * 2 + kHeaderWorkBytes);
    }
    FreeAllImages();
}

// The blank Group 4 page is a real image: small, it decodes white.
TEST(TiffG4BlankPageTest, SmallPageDecodesWhite) {
    const hostile::Bytes file = hostile::tiffG4BlankPage(64);
    ResultContainer out = test::holding(nullptr);
    ASSERT_EQ(CodecForFormat(kFormatTiff)
                  ->ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out),
              kImageOk);
    const auto* image = static_cast<RawImageContainer*>(out.payload);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->header->bmiHeader.biWidth, 64);
    EXPECT_EQ(image->header->bmiHeader.biHeight, 64);
    EXPECT_EQ(image->bits[0], 255);
    EXPECT_EQ(image->bits[64 * 64 - 1], 255);
    FreeAllImages();
}

// A whole WSQ stream of a blank 8192 x 8192 picture codes no coefficient: it decodes to its
// mean without the transform's planes, holding little more than the picture itself.
TEST(WsqBlankStreamTest, DecodesToItsMeanWithoutTheTransform) {
    const hostile::Bytes file = hostile::wsq(8192, 8192, true, true);
    ASSERT_FALSE(file.empty());
    ASSERT_LT(file.size(), 1024u);
    ResultContainer out = test::holding(nullptr);
    int result = kImageDecodeError;
    std::int64_t peak = 0;
    {
        test::AllocationMeter meter;
        result = CodecForFormat(kFormatWsq)
                     ->ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out);
        peak = meter.peakBytes();
    }
    ASSERT_EQ(result, kImageOk);
    const auto* image = static_cast<RawImageContainer*>(out.payload);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->header->bmiHeader.biWidth, 8192);
    EXPECT_EQ(image->header->bmiHeader.biHeight, 8192);
    const std::size_t bytes = std::size_t{8192} * 8192;
    const unsigned char first = image->bits[0];
    EXPECT_NEAR(first, 200, 2);
    EXPECT_EQ(std::count(image->bits, image->bits + bytes, first),
              static_cast<std::ptrdiff_t>(bytes));
    if (test::AllocationMeter::available()) {
        EXPECT_LE(peak, 2 * static_cast<std::int64_t>(bytes) + kHeaderWorkBytes);
    }
    FreeAllImages();
}

}  // namespace
}  // namespace imaging
