// The largest images each format's encoder takes, in the format's own terms.
#pragma once

#include <cstdint>
#include <string>

namespace imaging {

// Why the encoder of the format refuses an image of these sides, naming the format's limit
// ("WebP holds at most 16383 pixels a side; the image is 70000 x 2"); empty when it takes it.
std::string EncodeLimitText(int format, std::int32_t width, std::int32_t height);

// The largest side the WebP decoder reads; its encoder writes no larger, so that every file
// the library writes it can read back.
inline constexpr std::int32_t kWebPReadSide = 7999;

// Why the decoder's read rule refuses these bytes, in the words the encoder refuses such an
// image with; empty when no rule refuses them.
std::string ReadRuleText(const void* data, unsigned size);

}  // namespace imaging
