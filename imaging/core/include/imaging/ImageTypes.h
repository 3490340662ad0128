// Format ids, result codes, light bits and the image records shared by every codec.
#pragma once

#include <cmath>
#include <cstdint>

#include <platform/win32.h>

#include "imaging/ImageContainers.h"

namespace imaging {

inline constexpr int kFormatBmp = 0;
inline constexpr int kFormatJpeg = 1;
inline constexpr int kFormatPng = 2;
inline constexpr int kFormatTiff = 3;
inline constexpr int kFormatGif = 4;
inline constexpr int kFormatWsq = 7;
inline constexpr int kFormatJpeg2000 = 8;
inline constexpr int kFormatWebP = 9;
inline constexpr int kFormatUnknown = 255;

// Result codes of every codec operation.
inline constexpr int kImageOk = 0;
inline constexpr int kImageNoImage = 1;
inline constexpr int kImageBadArgument = 2;
inline constexpr int kImageFileError = 3;
inline constexpr int kImageDecodeError = 4;
inline constexpr int kImageEmptyContainer = 5;
inline constexpr int kImageNoMemory = 7;
inline constexpr int kImageUnsupported = 8;
inline constexpr int kImageGifEncodeFailed = 9;
inline constexpr int kImageResizeTooLarge = 10;
inline constexpr int kImageNotThisFormat = 255;

// Light bits that steer the decoders.
inline constexpr std::int32_t kLightHighResolution = 0x40000000;
inline constexpr std::int32_t kGreyLightMask = 0x1300A158;
inline constexpr std::int32_t kDefaultLight = 6;

inline constexpr std::uint32_t kNoSideLimit = 0xFFFFFFFF;

// Header block of every image: the info header and a full 256-entry colour table.
inline constexpr unsigned kPaletteEntries = 256;
inline constexpr unsigned kImageHeaderBlockSize =
    sizeof(BITMAPINFOHEADER) + kPaletteEntries * sizeof(RGBQUAD);
static_assert(kImageHeaderBlockSize == 1064);

// Decoders refuse, from the header and before any decode work, images whose pixel block
// would exceed this. It admits every page a document scanner makes (a legal-size page at
// 600 dpi in colour is 128.5 MB) and keeps a host that decodes what it receives safe.
inline constexpr std::int64_t kMaxImageBytes = std::int64_t{1} << 27;

// What a codec library may hold while it decodes one image within that cap: a decoder that
// keeps each sample as a 32-bit integer needs four times the image.
inline constexpr std::int64_t kMaxDecoderBytes = 4 * kMaxImageBytes;

// A decoder that builds a raster of four bytes a pixel whatever the file's depth may build
// the raster of a colour image at the cap, not larger: a bilevel page costs what a colour
// page of as many pixels does.
inline constexpr std::int64_t kMaxRasterBytes = kMaxImageBytes / 3 * 4;

// What the information operations fill; callers zero it and set format to 255 first.
struct ImageInfo {
    std::int32_t width;
    std::int32_t height;
    std::int32_t xPelsPerMeter;
    std::int32_t yPelsPerMeter;
    std::int32_t bitCount;
    std::int32_t format;
};
static_assert(sizeof(ImageInfo) == 24);

// Bytes per row: rows are padded to a multiple of 4 bytes. 64-bit so that header values
// from files cannot overflow.
constexpr std::int64_t imageStride(std::int64_t bitCount, std::int64_t width) {
    return ((bitCount * width + 31) / 32) * 4;
}

// True when an image of this layout, as a header declares it, stays within the size cap.
constexpr bool imageFitsCap(std::int64_t bitCount, std::int64_t width, std::int64_t height) {
    if (bitCount <= 0 || bitCount > 64 || width <= 0 || height <= 0 || width > kMaxImageBytes ||
        height > kMaxImageBytes)
        return false;
    return imageStride(bitCount, width) <= kMaxImageBytes / height;
}

inline RGBQUAD* imagePalette(BITMAPINFOHEADER* header) {
    return reinterpret_cast<RGBQUAD*>(reinterpret_cast<unsigned char*>(header) +
                                      sizeof(BITMAPINFOHEADER));
}
inline const RGBQUAD* imagePalette(const BITMAPINFOHEADER* header) {
    return reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const unsigned char*>(header) +
                                            sizeof(BITMAPINFOHEADER));
}

inline RGBQUAD* imagePalette(BITMAPINFO* header) { return header->bmiColors; }
inline const RGBQUAD* imagePalette(const BITMAPINFO* header) { return header->bmiColors; }

// Resolution conversions, rounded to the nearest integer: truncation turned 300 dpi into
// 11811 pixels per metre and that back into 299 dpi, one less at every generation.
inline std::int32_t dpiToPpm(std::int32_t dpi) {
    return static_cast<std::int32_t>(std::llround(static_cast<double>(dpi) * 100.0 / 2.54));
}
inline std::int32_t ppmToDpi(std::int32_t ppm) {
    return static_cast<std::int32_t>(std::llround(static_cast<double>(ppm) / 100.0 * 2.54));
}

}  // namespace imaging
