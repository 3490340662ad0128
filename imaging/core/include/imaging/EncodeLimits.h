// The largest images each format's encoder takes, in the format's own terms.
#pragma once

#include <cstdint>
#include <string>

#include "imaging/ImageTypes.h"

namespace imaging {

// Why the encoder of the format refuses an image of these sides, naming the format's limit
// ("WebP holds at most 16383 pixels a side; the image is 70000 x 2"); empty when it takes it.
std::string EncodeLimitText(int format, std::int32_t width, std::int32_t height);

// The bit count an image is saved in, in the format: 8 (grey values) when every colour its
// table can index is grey, whatever its depth, else 24 (blue, green, red); in TIFF and BMP, a
// bilevel page of black and white stays bilevel. The other encoders read neither a colour
// table nor fewer than 8 bits a pixel.
int SavedBitCount(int format, const BITMAPINFOHEADER& header);
// True for a 1-bit image whose two colours are black and white, in either order.
bool IsBlackAndWhiteTable(const BITMAPINFOHEADER& header);

// Why saving this image in the format is refused before anything is written, naming the limit:
// the format's own (EncodeLimitText), or the size cap on the form the image is saved in (BMP
// holds every layout, and writes one whose form is past the cap as it is). Empty when it is
// saved.
std::string SaveLimitText(int format, const BITMAPINFOHEADER& header);

// The largest side the WebP decoder reads; its encoder writes no larger, so that every file
// the library writes it can read back.
inline constexpr std::int32_t kWebPReadSide = 7999;

// Why the decoder's read rule refuses these bytes, in the words the encoder refuses such an
// image with; empty when no rule refuses them.
std::string ReadRuleText(const void* data, unsigned size);

}  // namespace imaging
