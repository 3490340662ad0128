// What each encoder refuses for its size alone, said before any encoding is tried.
#include "imaging/EncodeLimits.h"

#include <algorithm>
#include <cstdio>

// The platform's TRUE and FALSE first: jpeglib.h defines its own only where none are.
#include "imaging/ImageTypes.h"

#include <jpeglib.h>
#include <webp/encode.h>

#include "imaging/PixelConversion.h"
#include "wsq/Wsq.h"

namespace imaging {
namespace {

struct SideLimit {
    int format;
    const char* name;
    std::int64_t side;
    const char* why;
};

// GIF's logical screen and WSQ's frame header store each side in 16 bits.
constexpr SideLimit kSideLimits[] = {
    {kFormatJpeg, "JPEG", JPEG_MAX_DIMENSION, ""},
    {kFormatWebP, "WebP", std::min<std::int64_t>(kWebPReadSide, WEBP_MAX_DIMENSION),
     " as this library reads it"},
    {kFormatGif, "GIF", 0xFFFF, " (its sides are 16-bit numbers)"},
    {kFormatWsq, "WSQ", 0xFFFF, " (its sides are 16-bit numbers)"},
};

}  // namespace

std::string EncodeLimitText(int format, std::int32_t width, std::int32_t height) {
    const std::string size =
        "the image is " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
    for (const SideLimit& limit : kSideLimits) {
        if (limit.format == format && std::max<std::int64_t>(width, height) > limit.side)
            return std::string(limit.name) + " holds at most " + std::to_string(limit.side) +
                   " pixels a side" + limit.why + "; " + size;
    }
    // The WebP encoder works on a 24-bit copy, and the GIF decoder delivers 24 bits whatever
    // the palette: the image size limit bounds both, grey or colour.
    const std::int64_t copy = imageStride(24, width) * std::int64_t{height};
    if (format == kFormatWebP && copy > kMaxImageBytes)
        return size + ", whose 24-bit copy for the WebP encoder (" + std::to_string(copy) +
               " bytes) is larger than the limit of " + std::to_string(kMaxImageBytes) + " bytes";
    if (format == kFormatGif && copy > kMaxImageBytes)
        return size + ", which the GIF decoder delivers at 24 bits (" + std::to_string(copy) +
               " bytes), larger than its limit of " + std::to_string(kMaxImageBytes) + " bytes";
    // The WSQ coder keeps its transform in floating point: it takes fewer pixels than the cap.
    const std::int64_t pixels = std::int64_t{width} * height;
    if (format == kFormatWsq && pixels > wsq::kMaxPixels)
        return size + " (" + std::to_string(pixels) + " pixels), more than the WSQ limit of " +
               std::to_string(wsq::kMaxPixels) + " pixels";
    return {};
}

bool IsBlackAndWhiteTable(const BITMAPINFOHEADER& header) {
    if (header.biBitCount != 1 || !HasGreyTable(&header))
        return false;
    const RGBQUAD* table = imagePalette(&header);
    return (table[0].rgbGreen == 0 && table[1].rgbGreen == 255) ||
           (table[0].rgbGreen == 255 && table[1].rgbGreen == 0);
}

int SavedBitCount(int format, const BITMAPINFOHEADER& header) {
    if ((format == kFormatTiff || format == kFormatBmp) && IsBlackAndWhiteTable(header))
        return 1;
    return header.biBitCount <= 8 && HasGreyTable(&header) ? 8 : 24;
}

std::string SaveLimitText(int format, const BITMAPINFOHEADER& header) {
    const std::int32_t width = header.biWidth;
    const std::int32_t height = header.biHeight < 0 ? -header.biHeight : header.biHeight;
    if (std::string limit = EncodeLimitText(format, width, height); !limit.empty())
        return limit;
    // A bilevel TIFF page is read back as 8-bit grey.
    const int form = SavedBitCount(format, header);
    const int readBack = std::max(form, 8);
    const std::int64_t bytes = imageStride(readBack, width) * std::int64_t{height};
    if (format == kFormatBmp || readBack == header.biBitCount || bytes <= kMaxImageBytes)
        return {};
    return "the image is " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels at " + std::to_string(header.biBitCount) + " bits" +
           (header.biBitCount <= 8 ? (form == 8 ? " over a grey table" : " over a colour table")
                                   : "") +
           ", whose " + std::to_string(readBack) + "-bit form (" + std::to_string(bytes) +
           " bytes) is larger than the limit of " + std::to_string(kMaxImageBytes) + " bytes";
}

}  // namespace imaging
