// The largest images each format's encoder takes, in the format's own terms.
#pragma once

#include <cstdint>
#include <string>

namespace imaging {

// Why the encoder of the format refuses an image of these sides, naming the format's limit
// ("WebP holds at most 16383 pixels a side; the image is 70000 x 2"); empty when it takes it.
std::string EncodeLimitText(int format, std::int32_t width, std::int32_t height);

}  // namespace imaging
