// Format recognition from content and from file extensions.
#include "imaging/FormatDetection.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/ImageCodecs.h"

namespace imaging {
namespace {

// A table of file starts is run through DetectImageFormat and through the DetectFormat of eight
// codecs, so the central search and the codecs cannot drift apart unnoticed. Each row holds only
// the bytes that matter; padded fills them with zeros to the row's size before either test sees
// them. A second table does the same for paths and FormatFromExtension. The closing tests pin the
// edges: null input, the extension given for each format, and the ids that have no codec.
struct ContentCase {
    const char* name;
    std::vector<std::uint8_t> start;  // first bytes; the rest up to size is zero
    unsigned size;
    int expected;
};

// The resize sets the exact length, so a start longer than size would be cut: a row's size must be
// at least its start's length.
std::vector<std::uint8_t> padded(const ContentCase& c) {
    std::vector<std::uint8_t> bytes(c.start);
    bytes.resize(c.size, 0);
    return bytes;
}

// "BM", bfSize, reserved, bfOffBits, then biSize 40, width 3, height 2, planes 1, 24 bits,
// compression 0 and the given biSizeImage (24 is 12 bytes per row × 2 rows).
std::vector<std::uint8_t> bmpStart(std::uint8_t sizeImage) {
    // These 38 bytes end with biSizeImage, whose low byte is at offset 34. The other three are
    // zero, so the parameter covers sizes up to 255.
    return {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0,
            1, 0, 24, 0, 0, 0, 0, 0, sizeImage, 0, 0, 0};
}

// Many rows come in pairs on either side of a length limit: the same signature is refused at 4
// bytes and accepted at 5 for JPEG and WSQ, 8 and 9 for PNG, 6 and 7 for GIF, 54 and 55 for BMP.
// WebP also compares its RIFF size with the buffer: 13 fits in 13 bytes, 14 does not. The 12-byte
// WebP row declares only 4, so its length alone must refuse it.
const ContentCase kContentCases[] = {
    {"BmpWithoutSizeImage", bmpStart(0), 55, kFormatBmp},
    {"BmpWithMatchingSizeImage", bmpStart(24), 80, kFormatBmp},
    {"BmpWithWrongSizeImage", bmpStart(25), 80, kFormatUnknown},
    {"BmpOf54BytesIsNotRecognised", bmpStart(0), 54, kFormatUnknown},
    {"BmpWithSmallInfoHeader", {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 39}, 60,
     kFormatUnknown},
    {"JpegJfif", {0xFF, 0xD8, 0xFF, 0xE0}, 5, kFormatJpeg},
    {"JpegOfFourBytes", {0xFF, 0xD8, 0xFF, 0xE0}, 4, kFormatUnknown},
    {"JpegExifFirstIsNotRecognised", {0xFF, 0xD8, 0xFF, 0xE1}, 100, kFormatUnknown},
    {"Png", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, 9, kFormatPng},
    {"PngOfEightBytes", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, 8, kFormatUnknown},
    {"TiffLittleEndian", {0x49, 0x49, 0x2A, 0x00}, 9, kFormatTiff},
    {"TiffBigEndian", {0x4D, 0x4D, 0x00, 0x2A}, 9, kFormatTiff},
    {"TiffBigEndianMarkWithLittleEndianNumber", {0x4D, 0x4D, 0x2A, 0x00}, 9, kFormatUnknown},
    {"WebP", {'R', 'I', 'F', 'F', 13, 0, 0, 0, 'W', 'E', 'B', 'P'}, 13, kFormatWebP},
    {"WebPWithRiffSizeBeyondBuffer", {'R', 'I', 'F', 'F', 14, 0, 0, 0, 'W', 'E', 'B', 'P'}, 13,
     kFormatUnknown},
    {"WebPOfTwelveBytes", {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P'}, 12,
     kFormatUnknown},
    {"Wsq", {0xFF, 0xA0, 0xFF, 0xA8}, 5, kFormatWsq},
    {"WsqOfFourBytes", {0xFF, 0xA0, 0xFF, 0xA8}, 4, kFormatUnknown},
    {"Gif89a", {'G', 'I', 'F', '8', '9', 'a'}, 7, kFormatGif},
    {"Gif87a", {'G', 'I', 'F', '8', '7', 'a'}, 7, kFormatGif},
    {"Gif88a", {'G', 'I', 'F', '8', '8', 'a'}, 7, kFormatUnknown},
    {"GifOfSixBytes", {'G', 'I', 'F', '8', '9', 'a'}, 6, kFormatUnknown},
    {"Jp2SignatureBox",
     {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A}, 13,
     kFormatJpeg2000},
    {"Jp2ShortSignature", {0x0D, 0x0A, 0x87, 0x0A}, 13, kFormatJpeg2000},
    {"J2kCodestream", {0xFF, 0x4F, 0xFF, 0x51}, 13, kFormatJpeg2000},
    {"J2kCodestreamOfTwelveBytes", {0xFF, 0x4F, 0xFF, 0x51}, 12, kFormatUnknown},
    {"Text", {'h', 'e', 'l', 'l', 'o'}, 64, kFormatUnknown},
    {"Empty", {}, 0, kFormatUnknown},
};

class DetectImageFormatTest : public ::testing::TestWithParam<ContentCase> {};

TEST_P(DetectImageFormatTest, RecognisesFormatFromFirstBytes) {
    const std::vector<std::uint8_t> bytes = padded(GetParam());
    EXPECT_EQ(DetectImageFormat(bytes.data(), GetParam().size), GetParam().expected);
}

// Asks every listed codec about every row. For the Png row the PNG codec must return kFormatPng
// and the other seven kImageNotThisFormat; for an unknown row all eight must decline.
TEST_P(DetectImageFormatTest, CodecOwnTestAgrees) {
    const std::vector<std::uint8_t> bytes = padded(GetParam());
    for (int format : {kFormatBmp, kFormatJpeg, kFormatPng, kFormatTiff, kFormatGif, kFormatWsq,
                       kFormatJpeg2000, kFormatWebP}) {
        const int expected = GetParam().expected == format ? format : kImageNotThisFormat;
        EXPECT_EQ(CodecForFormat(format)->DetectFormat(bytes.data(), GetParam().size), expected)
            << "codec " << format;
    }
}

// The row's name becomes part of the test's name, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Content, DetectImageFormatTest, ::testing::ValuesIn(kContentCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The size is not zero, so the null pointer itself has to be noticed before a byte is read.
TEST(DetectImageFormatNullTest, NullDataIsUnknown) {
    EXPECT_EQ(DetectImageFormat(nullptr, 100), kFormatUnknown);
}

struct ExtensionCase {
    const char* name;
    const wchar_t* path;
    int expected;
};

// Case does not matter, and longer extensions still match: "tiff" and even "jpgx" are taken by
// their beginnings. The dot must belong to the file name, so "dir.jpg/file" has no extension, and
// a trailing dot leaves an empty one.
const ExtensionCase kExtensionCases[] = {
    {"UpperCaseTif", L"C:\\scans\\page.TIF", kFormatTiff},
    {"Jpeg", L"photo.jpeg", kFormatJpeg},
    {"Jpg", L"/tmp/a.jpg", kFormatJpeg},
    {"TiffMatchesTif", L"x.tiff", kFormatTiff},
    {"ContainsJpg", L"x.jpgx", kFormatJpeg},
    {"Bmp", L"dir/a.bmp", kFormatBmp},
    {"Png", L"a.Png", kFormatPng},
    {"Gif", L"a.gif", kFormatGif},
    {"Wsq", L"finger.wsq", kFormatWsq},
    {"WebP", L"a.webp", kFormatWebP},
    {"J2c", L"a.j2c", kFormatJpeg2000},
    {"Jpt", L"a.jpt", kFormatJpeg2000},
    {"NoExtension", L"README", kFormatUnknown},
    {"DotInDirectoryOnly", L"dir.jpg/file", kFormatUnknown},
    {"UnknownExtension", L"notes.txt", kFormatUnknown},
    {"TrailingDot", L"name.", kFormatUnknown},
};

class FormatFromExtensionTest : public ::testing::TestWithParam<ExtensionCase> {};

TEST_P(FormatFromExtensionTest, MapsExtensionToFormat) {
    EXPECT_EQ(FormatFromExtension(GetParam().path), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Extensions, FormatFromExtensionTest,
                         ::testing::ValuesIn(kExtensionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FormatFromExtensionNullTest, NullPathIsUnknown) {
    EXPECT_EQ(FormatFromExtension(nullptr), kFormatUnknown);
}

TEST(ExtensionForFormatTest, GivesFirstExtensionOfEachFormat) {
    // Wrapping the result in a wstring compares the text; two bare pointers would compare
    // addresses.
    EXPECT_EQ(std::wstring(ExtensionForFormat(kFormatBmp)), L".bmp");
    EXPECT_EQ(std::wstring(ExtensionForFormat(kFormatJpeg)), L".jpg");
    EXPECT_EQ(std::wstring(ExtensionForFormat(kFormatPng)), L".png");
    EXPECT_EQ(std::wstring(ExtensionForFormat(kFormatTiff)), L".tif");
    EXPECT_EQ(std::wstring(ExtensionForFormat(kFormatGif)), L".gif");
    EXPECT_EQ(std::wstring(ExtensionForFormat(kFormatWsq)), L".wsq");
    EXPECT_EQ(std::wstring(ExtensionForFormat(kFormatJpeg2000)), L".jp2");
    EXPECT_EQ(std::wstring(ExtensionForFormat(kFormatWebP)), L".webp");
    // Ids without a format give null, which must not be passed to a wstring as above.
    EXPECT_EQ(ExtensionForFormat(5), nullptr);
    EXPECT_EQ(ExtensionForFormat(6), nullptr);
}

// kFormatUnknown is also what detection returns for unrecognised data, so its result needs a null
// check here before the codec is used.
TEST(CodecForFormatTest, IdsFiveAndSixHaveNoCodec) {
    EXPECT_EQ(CodecForFormat(5), nullptr);
    EXPECT_EQ(CodecForFormat(6), nullptr);
    EXPECT_EQ(CodecForFormat(kFormatUnknown), nullptr);
}

}  // namespace
}  // namespace imaging
