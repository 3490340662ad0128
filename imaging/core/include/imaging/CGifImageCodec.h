// GIF codec on giflib.
#pragma once

#include <cstdint>
#include <string>

#include "imaging/CImageCodec.h"

namespace imaging {

// Decodes the first frame into a 24-bit image the size of the logical screen; encodes a
// single frame over a fixed 3-3-2 palette. Every image gets `resolution`. giflib objects
// live for one call only.
class CGifImageCodec final : public CImageCodec {
public:
    constexpr CGifImageCodec() noexcept = default;
    int ReadFile(const wchar_t* path, ResultContainer* out) override;
    int ReadBuffer(const void* data, unsigned size, ResultContainer* out) override;
    int WriteBuffer(void** data, int* size, int quality, RawImageContainer* image) override;
    int ReadFileInfo(const wchar_t* path, ImageInfo* info) override;
    int ReadBufferInfo(const void* data, unsigned size, ImageInfo* info) override;
    int DetectFormat(const void* data, unsigned size) override;

    // Resolution given to every GIF image: 72 dpi.
    std::int32_t resolution = 2834;
};

// Why the first frame of these GIF bytes is refused for its size although the screen fits
// the cap (the rows decoded for it would not); empty otherwise.
std::string GifFrameOverLimitText(const void* data, unsigned size);

// One byte per pixel, top row first: 3 bits red, 3 bits green, 2 bits blue.
std::uint8_t QuantizeRgb332Pixel(std::uint8_t blue, std::uint8_t green, std::uint8_t red);

}  // namespace imaging
