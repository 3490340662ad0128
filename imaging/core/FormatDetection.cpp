// Content and extension recognition of the image formats.
#include "imaging/FormatDetection.h"

#include <cstring>
#include <cwctype>
#include <string>

#include "ByteOrder.h"
#include "filesystem/Path.h"
#include "text/TextConversion.h"

namespace imaging {
namespace {

// Recognises image formats in two independent ways, from the leading bytes and from a path's
// extension. DetectImageFormat checks the length before each looksLike test and returns the first
// match; apart from looksLikeBmp, those tests index the data without checking its size, so other
// callers must do the same. One extension table serves the lookup from path to format, the choice
// of an extension for a format, and the printed list.
struct ExtensionRow {
    const wchar_t* text;
    int format;
};

// Matched in this order, as substrings: ".tiff" hits ".tif" first, both TIFF.
constexpr ExtensionRow kExtensions[] = {
    {L".jpg", kFormatJpeg},  {L".jpeg", kFormatJpeg}, {L".bmp", kFormatBmp},
    {L".png", kFormatPng},   {L".tif", kFormatTiff},  {L".tiff", kFormatTiff},
    {L".jp2", kFormatJpeg2000}, {L".j2k", kFormatJpeg2000}, {L".j2c", kFormatJpeg2000},
    {L".jpt", kFormatJpeg2000}, {L".gif", kFormatGif},   {L".webp", kFormatWebP},
    {L".wsq", kFormatWsq},
};

}  // namespace

// Two letters are weak evidence, so the header must also agree with itself: the info header has to
// claim at least 40 bytes, and a stated image size has to equal stride times height. With a stride
// of 32 and a height of 10, only 320 passes.
bool looksLikeBmp(const unsigned char* data, unsigned size) {
    if (size < 54 || data[0] != 'B' || data[1] != 'M' || loadLe32(data + 14) < 40)
        return false;
    const std::uint32_t sizeImage = loadLe32(data + 34);
    // Uncompressed bitmaps may leave the image size at zero, which leaves nothing to compare.
    if (sizeImage == 0)
        return true;
    const std::int64_t bitCount = loadLe16(data + 28);
    const std::int64_t width = static_cast<std::int32_t>(loadLe32(data + 18));
    const std::int64_t height = static_cast<std::int32_t>(loadLe32(data + 22));
    std::int64_t expected = 0;
    // The product can exceed 64 bits for crafted headers; then it cannot equal a 32-bit size.
    return checkedMul(imageStride(bitCount, width), height, expected) &&
           expected == static_cast<std::int64_t>(sizeImage);
}

bool looksLikeJpeg(const unsigned char* data) {
    // Only a JFIF APP0 marker counts; EXIF-first files are found by their extension.
    return data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF && data[3] == 0xE0;
}

bool looksLikePng(const unsigned char* data) {
    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    return std::memcmp(data, kSignature, sizeof(kSignature)) == 0;
}

bool looksLikeTiff(const unsigned char* data) {
    // The byte-order letters decide how the number 42 is read: II needs 2A 00 after it, MM needs
    // 00 2A.
    return (data[0] == 'I' && data[1] == 'I' && loadLe16(data + 2) == 42) ||
           (data[0] == 'M' && data[1] == 'M' && loadBe16(data + 2) == 42);
}

// Reads the first 12 bytes, so the caller must have that many. A declared length beyond the data
// is turned down, while extra bytes behind the image are accepted: with 1000 bytes in hand, 500
// passes and 1200 does not.
bool looksLikeWebP(const unsigned char* data, unsigned size) {
    return std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0 &&
           loadLe32(data + 4) <= size;
}

bool looksLikeWsq(const unsigned char* data) {
    return data[0] == 0xFF && data[1] == 0xA0 && data[2] == 0xFF;
}

bool looksLikeGif(const unsigned char* data) {
    // Only GIF87a and GIF89a pass.
    return std::memcmp(data, "GIF8", 4) == 0 && (data[4] == '7' || data[4] == '9') &&
           data[5] == 'a';
}

bool looksLikeJpeg2000(const unsigned char* data) {
    // Data may open with the whole 12-byte box, with just its last four bytes, or with a bare
    // codestream. The longest comparison sets the length a caller must have.
    static const unsigned char kJp2Box[12] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50,
                                              0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
    static const unsigned char kJp2Short[4] = {0x0D, 0x0A, 0x87, 0x0A};
    static const unsigned char kCodestream[4] = {0xFF, 0x4F, 0xFF, 0x51};
    return std::memcmp(data, kJp2Box, 12) == 0 || std::memcmp(data, kJp2Short, 4) == 0 ||
           std::memcmp(data, kCodestream, 4) == 0;
}

int DetectImageFormat(const void* data, unsigned size) {
    if (data == nullptr || size == 0)
        return kFormatUnknown;
    const auto* bytes = static_cast<const unsigned char*>(data);
    bool tryJpegAndPng = true;
    if (size >= 55 && bytes[0] == 'B') {
        if (looksLikeBmp(bytes, size))
            return kFormatBmp;
        // JPEG and PNG data cannot start with B, so their tests are skipped after a failed BMP
        // test; the later tests still run.
        tryJpegAndPng = false;
    }
    if (tryJpegAndPng && size >= 5 && looksLikeJpeg(bytes))
        return kFormatJpeg;
    if (tryJpegAndPng && size >= 9 && looksLikePng(bytes))
        return kFormatPng;
    if (size >= 9 && looksLikeTiff(bytes))
        return kFormatTiff;
    bool tryWsqAndGif = true;
    if (size >= 13 && bytes[0] == 'R') {
        if (looksLikeWebP(bytes, size))
            return kFormatWebP;
        // In the same way, a leading R rules out WSQ and GIF, and only JPEG 2000 is left to try.
        tryWsqAndGif = false;
    }
    if (tryWsqAndGif && size >= 5 && looksLikeWsq(bytes))
        return kFormatWsq;
    if (tryWsqAndGif && size >= 7 && looksLikeGif(bytes))
        return kFormatGif;
    if (size >= 13 && looksLikeJpeg2000(bytes))
        return kFormatJpeg2000;
    return kFormatUnknown;
}

int FormatFromExtension(const wchar_t* path) {
    if (path == nullptr)
        return kFormatUnknown;
    std::wstring extension = common::text::utf8ToWide(common::fs::Path(path).extension());
    // The table is in lower case, so .JPG has to be folded before it can match.
    for (auto& c : extension)
        c = static_cast<wchar_t>(std::towlower(static_cast<std::wint_t>(c)));
    if (extension.empty())
        return kFormatUnknown;
    for (const ExtensionRow& row : kExtensions)
        if (extension.find(row.text) != std::wstring::npos)
            return row.format;
    return kFormatUnknown;
}

// The first row of a format names it, so JPEG gives .jpg and TIFF gives .tif; moving rows changes
// the names of saved pages. Null means the format has no row, and SavePages then adds no
// extension.
const wchar_t* ExtensionForFormat(int format) {
    for (const ExtensionRow& row : kExtensions)
        if (row.format == format)
            return row.text;
    return nullptr;
}

std::string ExtensionsText() {
    // The formats people ask for most first; each with all of its extensions.
    constexpr int kOrder[] = {kFormatPng, kFormatBmp,      kFormatJpeg, kFormatTiff,
                              kFormatGif, kFormatJpeg2000, kFormatWebP, kFormatWsq};
    std::string text;
    for (const int format : kOrder) {
        for (const ExtensionRow& row : kExtensions) {
            // Skipping the first character drops the dot, so the text begins "png, bmp, jpg, jpeg,
            // tif, tiff".
            if (row.format == format)
                text += (text.empty() ? "" : ", ") + common::text::wideToUtf8(row.text + 1);
        }
    }
    return text;
}

}  // namespace imaging
