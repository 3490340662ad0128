// Small files whose decoding would take far more work than their size or their image's
// size shows: each decode call draws on one work budget and is refused when it runs out,
// before the work is done.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "AllocationMeter.h"
#include "HostileImages.h"
#include "ImageTestSupport.h"
#include "imaging/FormatDetection.h"
#include "imaging/ImageCodecs.h"
#include "imaging/ImageCommands.h"
#include "imaging/WorkBudget.h"

namespace imaging {
namespace {

namespace build = test::hostile;

// What a refusal may hold: the parsing and the library's set-up, not the image.
constexpr std::int64_t kRefusalBytes = std::int64_t{8} << 20;

struct CostCase {
    const char* name;
    int format;
    std::function<build::Bytes()> make;
    const char* work;  // what the refusal names
};

const CostCase kCostCases[] = {
    // 65535 quality layers of 64 x 64 precincts over a grey 2048 x 2048 page: every packet
    // is walked and flagged, though none holds data.
    {"Jpeg2000Layers", kFormatJpeg2000, [] { return build::j2kLayers(2048, 65535, 6); },
     "JPEG 2000 packets"},
    // 256 strips of 16 rows, all pointing at one JPEG of 99 scans.
    {"TiffJpegStrips", kFormatTiff, [] { return build::tiffJpegStrips(4096, 4096, 16, 99); },
     "TIFF strips"},
};

class DecodeCostTest : public ::testing::TestWithParam<CostCase> {
protected:
    void TearDown() override { FreeAllImages(); }
};

TEST_P(DecodeCostTest, IsRefusedBeforeTheWork) {
    const build::Bytes file = GetParam().make();
    ASSERT_LT(file.size(), 8192u);
    CImageCodec* codec = CodecForFormat(GetParam().format);
    ASSERT_EQ(codec->DetectFormat(file.data(), static_cast<unsigned>(file.size())),
              GetParam().format);
    ResultContainer out = test::holding(nullptr);
    WorkBudget budget;
    int result = kImageOk;
    std::int64_t peak = 0;
    {
        const WorkBudget::Use use(budget);
        test::AllocationMeter meter;
        result = codec->ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out);
        peak = meter.peakBytes();
    }
    EXPECT_EQ(result, kImageDecodeError);
    EXPECT_TRUE(budget.refused());
    EXPECT_LE(budget.used(), budget.limit());
    EXPECT_NE(budget.refusalText().find(GetParam().work), std::string::npos)
        << budget.refusalText();
    if (test::AllocationMeter::available()) {
        EXPECT_LE(peak, kRefusalBytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, DecodeCostTest, ::testing::ValuesIn(kCostCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The same layouts at a legitimate size decode: the budget refuses work, not the structure.
TEST(DecodeCostTest, ModestLayoutsDecode) {
    for (const auto& [name, file] : {std::pair{"layers", build::j2kLayers(256, 8, 6)},
                                     std::pair{"strips", build::tiffJpegStrips(64, 64, 16, 3)}}) {
        ResultContainer out = test::holding(nullptr);
        const int format = DetectImageFormat(file.data(), static_cast<unsigned>(file.size()));
        EXPECT_EQ(CodecForFormat(format)->ReadBuffer(file.data(),
                                                     static_cast<unsigned>(file.size()), &out),
                  kImageOk)
            << name;
        FreeAllImages();
    }
}

// A 64 x 48 image of the given depth written by a codec.
build::Bytes encodedImage(int format, int bitCount) {
    constexpr int kWidth = 64;
    constexpr int kHeight = 48;
    const int stride = static_cast<int>(imageStride(bitCount, kWidth));
    RawImageContainer* image = CreateRawImage(static_cast<unsigned short>(bitCount), kWidth,
                                              kHeight, stride * kHeight, 19685, 19685);
    for (int i = 0; i < stride * kHeight; ++i)
        image->bits[i] = static_cast<unsigned char>((i * 37) ^ (i >> 6));
    void* data = nullptr;
    int size = 0;
    const int result = CodecForFormat(format)->WriteBuffer(&data, &size, 75, image);
    build::Bytes out;
    if (result == kImageOk && data != nullptr)
        out.assign(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
    ReleaseImageBlock(data);
    ReleaseRawImage(image);
    return out;
}

// The work units of a 64 x 48 colour picture put out at three bytes a pixel.
constexpr std::uint64_t kColourOut = 64 * 3 * 48;
constexpr std::uint64_t kPixels = 64 * 48;

// Four strips of 16 rows sharing one JPEG of three scans: each strip is drawn as its decoded
// bytes times its scans plus its set-up, and the shared JPEG's bytes once, for the scan count.
std::uint64_t tiffJpegStripsWork() {
    const build::Bytes strip = build::jpeg(64, 16, 1, true, 3);
    return 4 * (64 * 16 * 3 + 4096) + strip.size();
}

struct DrawCase {
    const char* name;
    int format;  // -1: the dispatcher's buffer search
    std::function<build::Bytes()> make;
    DecodeWork work;
    std::uint64_t atLeast;  // or kEveryByte
};

// The file's size, less what its decoder may leave unread once it has the image (an end
// chunk or trailer, a last check value).
constexpr std::uint64_t kEveryByte = ~std::uint64_t{0};
constexpr std::uint64_t kUnreadEnd = 32;

// Every place a decoder draws on the call's budget, each with what it must at least draw for a
// small legitimate image: without the draw, the work goes unbounded and the row fails.
const DrawCase kDrawCases[] = {
    {"BmpPixels", kFormatBmp, [] { return encodedImage(kFormatBmp, 24); }, DecodeWork::Pixels,
     kColourOut},
    {"JpegScans", kFormatJpeg, [] { return encodedImage(kFormatJpeg, 24); }, DecodeWork::JpegScans,
     kPixels},
    {"JpegPixels", kFormatJpeg, [] { return encodedImage(kFormatJpeg, 24); }, DecodeWork::Pixels,
     kColourOut},
    {"PngPixels", kFormatPng, [] { return encodedImage(kFormatPng, 24); }, DecodeWork::Pixels,
     kColourOut},
    {"TiffStrips", kFormatTiff, [] { return encodedImage(kFormatTiff, 24); },
     DecodeWork::TiffStrips, kColourOut},
    {"TiffJpegStrips", kFormatTiff, [] { return build::tiffJpegStrips(64, 64, 16, 3); },
     DecodeWork::TiffStrips, tiffJpegStripsWork()},
    // libtiff makes and sorts in a field for each unknown tag: a directory draws its entries
    // squared (16 units a pair) before libtiff reads it.
    {"TiffDirectoryEntries", kFormatTiff, [] { return build::tiffWithUnknownTags(64, 48, 600); },
     DecodeWork::BytesRead, std::uint64_t{16} * 609 * 609},
    {"TiffPixels", kFormatTiff, [] { return encodedImage(kFormatTiff, 24); }, DecodeWork::Pixels,
     kColourOut},
    // A bilevel page stored bottom-up goes through the raster of four bytes a pixel, then to
    // 8-bit grey.
    {"TiffRasterPixels", kFormatTiff, [] { return build::tiffG4BlankPage(64, 64, 4); },
     DecodeWork::Pixels, 4 * 64 * 64 + 64 * 64},
    {"GifFrame", kFormatGif, [] { return encodedImage(kFormatGif, 24); }, DecodeWork::GifFrame,
     kPixels},
    {"GifPixels", kFormatGif, [] { return encodedImage(kFormatGif, 24); }, DecodeWork::Pixels,
     kColourOut},
    {"Jpeg2000Packets", kFormatJpeg2000, [] { return encodedImage(kFormatJpeg2000, 24); },
     DecodeWork::Jpeg2000Packets, 128},
    {"Jpeg2000Samples", kFormatJpeg2000, [] { return encodedImage(kFormatJpeg2000, 24); },
     DecodeWork::Jpeg2000Samples, 3 * kPixels},
    // Every sample's coding passes, at least a bit-plane's (three passes) of every sample.
    {"Jpeg2000Passes", kFormatJpeg2000, [] { return encodedImage(kFormatJpeg2000, 24); },
     DecodeWork::Jpeg2000Passes, 3 * 3 * kPixels / 10},
    {"Jpeg2000Pixels", kFormatJpeg2000, [] { return encodedImage(kFormatJpeg2000, 24); },
     DecodeWork::Pixels, kColourOut},
    {"WebPPixels", kFormatWebP, [] { return encodedImage(kFormatWebP, 24); }, DecodeWork::Pixels,
     kColourOut},
    {"WsqPixels", kFormatWsq, [] { return encodedImage(kFormatWsq, 8); }, DecodeWork::Pixels,
     4 * kPixels},
    {"SearchPositions", -1, [] { return encodedImage(kFormatBmp, 24); },
     DecodeWork::SearchPositions, 256},
    // Every byte a decoder reads of a file it decodes whole is drawn, whichever way it reads.
    {"BmpBytesRead", kFormatBmp, [] { return encodedImage(kFormatBmp, 24); }, DecodeWork::BytesRead,
     kEveryByte},
    {"JpegBytesRead", kFormatJpeg, [] { return encodedImage(kFormatJpeg, 24); },
     DecodeWork::BytesRead, kEveryByte},
    {"PngBytesRead", kFormatPng, [] { return encodedImage(kFormatPng, 24); }, DecodeWork::BytesRead,
     kEveryByte},
    {"TiffBytesRead", kFormatTiff, [] { return encodedImage(kFormatTiff, 24); },
     DecodeWork::BytesRead, kEveryByte},
    {"GifBytesRead", kFormatGif, [] { return encodedImage(kFormatGif, 24); }, DecodeWork::BytesRead,
     kEveryByte},
    {"Jpeg2000BytesRead", kFormatJpeg2000, [] { return encodedImage(kFormatJpeg2000, 24); },
     DecodeWork::BytesRead, kEveryByte},
    {"WebPBytesRead", kFormatWebP, [] { return encodedImage(kFormatWebP, 24); },
     DecodeWork::BytesRead, kEveryByte},
    {"WsqBytesRead", kFormatWsq, [] { return encodedImage(kFormatWsq, 8); }, DecodeWork::BytesRead,
     kEveryByte},
};

void PrintTo(const DrawCase& c, std::ostream* os) {
    *os << c.name;
}

class DecodeDrawTest : public ::testing::TestWithParam<DrawCase> {
protected:
    void TearDown() override { FreeAllImages(); }
};

TEST_P(DecodeDrawTest, DrawsForItsWork) {
    const DrawCase& c = GetParam();
    const build::Bytes file = c.make();
    ASSERT_FALSE(file.empty());
    const std::uint64_t atLeast = c.atLeast == kEveryByte ? file.size() - kUnreadEnd : c.atLeast;
    // The codec alone, or the search when the case has no format.
    const auto decodeWithin = [&](WorkBudget& budget) {
        const WorkBudget::Use use(budget);
        if (c.format >= 0) {
            ResultContainer out = test::holding(nullptr);
            return CodecForFormat(c.format)->ReadBuffer(file.data(),
                                                        static_cast<unsigned>(file.size()), &out);
        }
        BufferRequest request{file.data(), static_cast<std::uint32_t>(file.size()), 0};
        ResultContainer* out = nullptr;
        return DecodeImageBuffer(&request, &out, false);
    };
    WorkBudget budget;
    EXPECT_EQ(decodeWithin(budget), kImageOk);
    EXPECT_FALSE(budget.refused()) << budget.refusalText();
    EXPECT_GE(budget.usedFor(c.work), atLeast);
    // A budget that holds everything but this draw refuses the image.
    const std::uint64_t withoutIt = budget.used() - budget.usedFor(c.work);
    WorkBudget short_(withoutIt + atLeast - 1);
    EXPECT_NE(decodeWithin(short_), kImageOk);
    EXPECT_TRUE(short_.refused());
}

INSTANTIATE_TEST_SUITE_P(Codecs, DecodeDrawTest, ::testing::ValuesIn(kDrawCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A frame larger than the screen is decoded only as far down as the screen reaches, and only
// the screen's part of it is kept.
TEST(GifFrameClipTest, DecodesOnlyWhatTheScreenShows) {
    const build::Bytes file = build::gifFrameOverScreen(2048, 64, 48);
    ASSERT_FALSE(file.empty());
    ResultContainer out = test::holding(nullptr);
    WorkBudget budget;
    int result = kImageDecodeError;
    std::int64_t peak = 0;
    {
        const WorkBudget::Use use(budget);
        test::AllocationMeter meter;
        result = CodecForFormat(kFormatGif)
                     ->ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out);
        peak = meter.peakBytes();
    }
    ASSERT_EQ(result, kImageOk);
    const auto* image = static_cast<RawImageContainer*>(out.payload);
    EXPECT_EQ(image->header->bmiHeader.biWidth, 64);
    EXPECT_EQ(image->header->bmiHeader.biHeight, 48);
    // 48 rows of the frame's width, not its 2048 rows.
    EXPECT_LE(budget.usedFor(DecodeWork::GifFrame), std::uint64_t{6} * 48 * 2048);
    if (test::AllocationMeter::available()) {
        EXPECT_LT(peak, std::int64_t{2048} * 2048);
    }
    FreeAllImages();
}

// Rows of a frame far wider than its screen: what they would decode is more than the frame of
// a screen at the cap, and nothing of it is decoded.
TEST(GifFrameClipTest, RefusesRowsWiderThanAScreenAtTheCap) {
    const build::Bytes file = build::gif(64, 1024, 65535, 1024);
    ResultContainer out = test::holding(nullptr);
    WorkBudget budget;
    int result = kImageOk;
    {
        const WorkBudget::Use use(budget);
        result = CodecForFormat(kFormatGif)
                     ->ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out);
    }
    EXPECT_EQ(result, kImageDecodeError);
    // Only its headers were read.
    EXPECT_EQ(budget.used() - budget.usedFor(DecodeWork::BytesRead), 0u);
    FreeAllImages();
}

// The message of an over-limit image whose header declares the largest sides and bit count
// its fields hold: the byte count does not fit 64 bits and is not computed as if it did.
TEST(ImageOverLimitTextTest, LargestHeaderGivesASaneMessage) {
    const ImageInfo info{0x7FFFFFFF, 0x7FFFFFFF, 0, 0, 0xFFFF, kFormatBmp};
    EXPECT_EQ(ImageOverLimitText(info),
              "the image is 2147483647 x 2147483647 pixels at 65536 bits (more than "
              "9223372036854775807 bytes), larger than the decoder's limit of 134217728 bytes");
    const ImageInfo reported{604045824, 724249600, 0, 0, 54488, kFormatBmp};
    EXPECT_EQ(ImageOverLimitText(reported).find("(-"), std::string::npos)
        << ImageOverLimitText(reported);
}

}  // namespace
}  // namespace imaging
