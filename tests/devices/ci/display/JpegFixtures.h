// JPEG fixtures for the display tests, encoded with libjpeg-turbo.
#pragma once

#include <cstdint>
#include <vector>

namespace displaytest {

// A width x height JPEG of one colour (with noise: of busy content), baseline or progressive.
std::vector<std::uint8_t> makeJpeg(int width, int height, bool progressive, std::uint8_t red = 0x20,
                                   std::uint8_t green = 0x80, std::uint8_t blue = 0xE0,
                                   bool noise = false);

}  // namespace displaytest
