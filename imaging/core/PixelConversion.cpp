// Pixel-format conversions to 8-bit grey and 24-bit blue-green-red, and the normalisation
// that picks one of them for a decoded image.
#include "imaging/PixelConversion.h"

#include <cstring>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "ByteOrder.h"
#include "imaging/ImageRegistry.h"

namespace imaging {
namespace {

// Blue comes first, in the byte order of the pixels, because the brace initialisers further down
// rely on it.
struct Rgb {
    unsigned blue;
    unsigned green;
    unsigned red;
};

// 16-bit channel layout, read from colour-table entries 0 and 1: a bitfield image carries
// its red and green masks there, every other image a grey ramp (555).
struct Layout16 {
    bool red565;
    bool green6;
};

// Blue and green are the first two bytes of an entry, so together they give the low 16 bits of a
// mask stored there: 0xF800 lies as blue 0x00, green 0xF8.
std::uint16_t lowWord(const RGBQUAD& entry) {
    return static_cast<std::uint16_t>(entry.rgbBlue | (entry.rgbGreen << 8));
}

// A grey ramp has the low words 0x0000 and 0x0101 in these two entries, which match neither mask,
// so such an image is read as 555.
Layout16 layout16(const BITMAPINFOHEADER* header) {
    const RGBQUAD* palette = imagePalette(header);
    return {lowWord(palette[0]) == 0xF800, lowWord(palette[1]) == 0x07E0};
}

// Moves each channel to the top of its byte and leaves the low bits zero, so full scale stays
// below 255: 0xFFFF as 565 gives blue 248, green 252 and red 248.
Rgb channels16(unsigned p, Layout16 layout) {
    Rgb c{};
    c.blue = (p << 3) & 0xFF;
    c.green = layout.green6 ? (p & 0x07E0) >> 3 : (p & 0x03E0) >> 2;
    c.red = layout.red565 ? (p & 0xF800) >> 8 : (p & 0x7C00) >> 7;
    return c;
}

// Index of pixel x in a row of 1, 4 or 8 bits: bits and nibbles from the high end.
unsigned indexAt(const unsigned char* row, int x, int bitCount) {
    // For one bit, x = 10 reads byte 1 shifted right by 5. For four bits, an even x takes the high
    // nibble.
    switch (bitCount) {
    case 1:
        return (row[x / 8] >> (7 - x % 8)) & 1u;
    case 4:
        return (x % 2 == 0) ? (row[x / 2] >> 4) : (row[x / 2] & 0x0Fu);
    default:
        return row[x];
    }
}

// The weights add up to 1000 and the 500 rounds to nearest, so white gives 255500 / 1000 = 255 and
// the result always fits a byte when the channels do.
unsigned luma(Rgb c) { return (c.green * 587 + c.red * 299 + c.blue * 114 + 500) / 1000; }

std::size_t strideOf(const BITMAPINFOHEADER* header) {
    return static_cast<std::size_t>(imageStride(header->biBitCount, header->biWidth));
}

// Makes each index its own grey level. The header must have room for kPaletteEntries entries
// behind it.
void setGreyRamp(BITMAPINFOHEADER* header) {
    RGBQUAD* palette = imagePalette(header);
    for (unsigned i = 0; i < kPaletteEntries; ++i) {
        const auto level = static_cast<BYTE>(i);
        palette[i] = RGBQUAD{level, level, level, 0};
    }
}

// Converts 24-bit or 32-bit pixels through OpenCV. The caller must have ruled out empty sides and
// other depths, as the channel count is simply the bit count divided by 8.
bool cvToGrey(const BITMAPINFOHEADER* srcHeader, const unsigned char* srcBits,
              unsigned char* dstBits, std::size_t dstStride) {
    const int width = srcHeader->biWidth;
    const int height = srcHeader->biHeight;
    const int channels = srcHeader->biBitCount / 8;
    try {
        // Both matrices wrap the callers' buffers without copying. The constructor wants a mutable
        // pointer, hence the cast; the source is only read.
        const cv::Mat src(height, width, CV_8UC(channels), const_cast<unsigned char*>(srcBits),
                          strideOf(srcHeader));
        // The size and type already are what cvtColor produces, so it writes into dstBits instead
        // of allocating a buffer of its own.
        cv::Mat dst(height, width, CV_8UC1, dstBits, dstStride);
        cv::cvtColor(src, dst, channels == 3 ? cv::COLOR_BGR2GRAY : cv::COLOR_BGRA2GRAY);
    } catch (const cv::Exception&) {
        return false;
    }
    return true;
}

// The image behind a container, or null unless it is a raw image with both a header and pixels.
// The container keeps ownership.
RawImageContainer* payloadImage(ResultContainer* image) {
    if (image == nullptr || image->type != KDPM_ResultType_RawImage || image->payload == nullptr)
        return nullptr;
    auto* raw = static_cast<RawImageContainer*>(image->payload);
    if (raw->header == nullptr || raw->bits == nullptr)
        return nullptr;
    return raw;
}

using PixelCopy = bool (*)(const BITMAPINFOHEADER*, const unsigned char*, BITMAPINFOHEADER*,
                           unsigned char*);

// Replaces the container's image by a converted copy with the given bit count.
int replaceImage(ResultContainer* image, unsigned short bitCount, PixelCopy copy) {
    // The container changes only after the copy has succeeded; on every failure it still holds its
    // old image. An image that already has the wanted depth is left as it is.
    RawImageContainer* old = payloadImage(image);
    if (old == nullptr)
        return kImageNoImage;
    // A reference into the old image, so it must not be used once that image is released below.
    const BITMAPINFOHEADER& header = old->header->bmiHeader;
    if (header.biBitCount == bitCount)
        return kImageOk;
    // The size is checked against the limit while still 64 bits wide, before it is narrowed to int
    // for the allocation.
    const std::int64_t size = imageStride(bitCount, header.biWidth) * header.biHeight;
    if (header.biWidth <= 0 || header.biHeight <= 0 || size > kMaxImageBytes)
        return kImageNoImage;
    RawImageContainer* converted =
        CreateRawImage(bitCount, header.biWidth, header.biHeight, static_cast<int>(size),
                       header.biXPelsPerMeter, header.biYPelsPerMeter);
    if (converted == nullptr)
        return kImageNoImage;
    if (!copy(&old->header->bmiHeader, old->bits, &converted->header->bmiHeader, converted->bits)) {
        ReleaseRawImage(converted);
        return kImageNoImage;
    }
    // The old image can go only now, since the copy read its header, table and pixels.
    ReleaseRawImage(old);
    image->payload = converted;
    return kImageOk;
}

}  // namespace

// Asks only that the three channels of each used entry agree; the levels need not rise with the
// index. The entries looked at are 2, 16 or 256 for 1, 4 or 8 bits. Deeper images are never grey
// here.
bool HasGreyTable(const BITMAPINFOHEADER* header) {
    if (header->biBitCount > 8)
        return false;
    const RGBQUAD* palette = imagePalette(header);
    const unsigned entries = 1u << header->biBitCount;
    for (unsigned i = 0; i < entries; ++i)
        if (palette[i].rgbBlue != palette[i].rgbGreen || palette[i].rgbGreen != palette[i].rgbRed)
            return false;
    return true;
}

// Looks each pixel up in the source table and takes the green channel as its level, which is the
// whole colour only if the table is grey. The two headers must be distinct, because the
// destination's ramp is written before the source table is read.
bool PaletteToGrey8(const BITMAPINFOHEADER* srcHeader, const unsigned char* srcBits,
                    BITMAPINFOHEADER* dstHeader, unsigned char* dstBits) {
    if (srcHeader == nullptr || srcBits == nullptr || dstHeader == nullptr || dstBits == nullptr)
        return false;
    const int bitCount = srcHeader->biBitCount;
    if (bitCount != 1 && bitCount != 4 && bitCount != 8)
        return false;
    const RGBQUAD* palette = imagePalette(srcHeader);
    setGreyRamp(dstHeader);
    const int width = srcHeader->biWidth;
    const std::size_t srcStride = strideOf(srcHeader);
    const std::size_t dstStride = static_cast<std::size_t>(imageStride(8, width));
    for (int y = 0; y < srcHeader->biHeight; ++y) {
        const unsigned char* src = srcBits + srcStride * static_cast<std::size_t>(y);
        unsigned char* dst = dstBits + dstStride * static_cast<std::size_t>(y);
        for (int x = 0; x < width; ++x)
            dst[x] = palette[indexAt(src, x, bitCount)].rgbGreen;
    }
    return true;
}

// Sends 24-bit and 32-bit images to OpenCV and works out the shallower ones pixel by pixel. The
// destination gets its grey ramp first, so even an empty image ends with a valid table.
bool PixelsToGrey8(const BITMAPINFOHEADER* srcHeader, const unsigned char* srcBits,
                   BITMAPINFOHEADER* dstHeader, unsigned char* dstBits) {
    if (srcHeader == nullptr || srcBits == nullptr || dstHeader == nullptr || dstBits == nullptr)
        return false;
    setGreyRamp(dstHeader);
    const int bitCount = srcHeader->biBitCount;
    const int width = srcHeader->biWidth;
    const int height = srcHeader->biHeight;
    const std::size_t dstStride = static_cast<std::size_t>(imageStride(8, width));
    // Nothing to convert counts as success, and the sides given to OpenCV below are therefore
    // positive.
    if (width <= 0 || height <= 0)
        return true;
    if (bitCount == 24 || bitCount == 32)
        return cvToGrey(srcHeader, srcBits, dstBits, dstStride);
    const Layout16 layout = layout16(srcHeader);
    const std::size_t srcStride = strideOf(srcHeader);
    for (int y = 0; y < height; ++y) {
        const unsigned char* src = srcBits + srcStride * static_cast<std::size_t>(y);
        unsigned char* dst = dstBits + dstStride * static_cast<std::size_t>(y);
        for (int x = 0; x < width; ++x) {
            unsigned grey = 0;
            // Stretches the index over the full range: a 4-bit 7 becomes 255 * 7 / 15 = 119, and a
            // single bit becomes 0 or 255.
            if (bitCount == 1 || bitCount == 4)
                grey = 255 * indexAt(src, x, bitCount) / ((1u << bitCount) - 1);
            else if (bitCount == 16)
                grey = luma(channels16(loadLe16(src + 2 * x), layout));
            dst[x] = static_cast<unsigned char>(grey);
        }
    }
    return true;
}

// Unlike the grey conversions it writes no colour table, since 24-bit pixels carry their own
// colour; the destination header is only checked for null.
bool PixelsToBgr24(const BITMAPINFOHEADER* srcHeader, const unsigned char* srcBits,
                   BITMAPINFOHEADER* dstHeader, unsigned char* dstBits) {
    if (srcHeader == nullptr || srcBits == nullptr || dstHeader == nullptr || dstBits == nullptr)
        return false;
    const int bitCount = srcHeader->biBitCount;
    const int width = srcHeader->biWidth;
    const int height = srcHeader->biHeight;
    const RGBQUAD* palette = imagePalette(srcHeader);
    const Layout16 layout = layout16(srcHeader);
    const std::size_t srcStride = strideOf(srcHeader);
    const std::size_t dstStride = static_cast<std::size_t>(imageStride(24, width));
    for (int y = 0; y < height; ++y) {
        const unsigned char* src = srcBits + srcStride * static_cast<std::size_t>(y);
        unsigned char* dst = dstBits + dstStride * static_cast<std::size_t>(y);
        for (int x = 0; x < width; ++x) {
            // Starts as black, which is what a depth without a branch below yields.
            Rgb c{};
            if (bitCount == 1 || bitCount == 4 || bitCount == 8) {
                const RGBQUAD& entry = palette[indexAt(src, x, bitCount)];
                c = {entry.rgbBlue, entry.rgbGreen, entry.rgbRed};
            } else if (bitCount == 16) {
                c = channels16(loadLe16(src + 2 * x), layout);
            } else if (bitCount == 24 || bitCount == 32) {
                // Steps by three or four bytes; the fourth byte of a 32-bit pixel is dropped.
                const unsigned char* p = src + static_cast<std::size_t>(x) * (bitCount / 8);
                c = {p[0], p[1], p[2]};
            }
            dst[3 * x] = static_cast<unsigned char>(c.blue);
            dst[3 * x + 1] = static_cast<unsigned char>(c.green);
            dst[3 * x + 2] = static_cast<unsigned char>(c.red);
        }
    }
    return true;
}

// Works in place, and a second call restores the first state. The fourth byte of 32-bit pixels and
// the padding at the row ends are not touched.
void SwapRedBlue(unsigned char* bits, unsigned width, int height, unsigned bitCount) {
    if (bits == nullptr || width == 0 || height <= 0 || (bitCount != 24 && bitCount != 32))
        return;
    const std::size_t stride = static_cast<std::size_t>(imageStride(bitCount, width));
    const unsigned pixelBytes = bitCount / 8;
    for (int y = 0; y < height; ++y) {
        unsigned char* p = bits + stride * static_cast<std::size_t>(y);
        for (unsigned x = 0; x < width; ++x, p += pixelBytes)
            std::swap(p[0], p[2]);
    }
}

int ConvertToGrey8(ResultContainer* image) { return replaceImage(image, 8, PixelsToGrey8); }

int ConvertTo24(ResultContainer* image) { return replaceImage(image, 24, PixelsToBgr24); }

// Leaves 8-bit images with a grey table and 24-bit images alone and converts the rest, so callers
// need to handle just those two forms after a successful conversion.
int NormalizeImage(ResultContainer* image) {
    const RawImageContainer* raw = payloadImage(image);
    if (raw == nullptr)
        return kImageEmptyContainer;
    // Depth and greyness are taken before converting, because a conversion releases the image that
    // raw points to.
    const int bitCount = raw->header->bmiHeader.biBitCount;
    const bool grey = HasGreyTable(&raw->header->bmiHeader);
    if ((bitCount == 8 && grey) || bitCount == 24)
        return kImageOk;
    // Grey output needs both a grey table and a light flag within kGreyLightMask. A 1-bit grey
    // image without such a flag goes to 24 bits, as do colour-table, 16-bit and 32-bit images
    // whatever the flag.
    const int target = (grey && (image->light & kGreyLightMask) != 0) ? 8 : 24;
    if (bitCount == target)
        return kImageOk;
    if (target == 8)
        ConvertToGrey8(image);
    else
        ConvertTo24(image);
    return kImageOk;
}

}  // namespace imaging
