// The target pictures the target-window and glass-target sensors search their frames for,
// built into the library.
#pragma once

#include <cstdint>

namespace ci {

// 8-bit grey, rows top to bottom without gaps; pixels is null when the built-in data does not
// have the size the sensor expects.
struct TargetTemplate {
    const std::uint8_t* pixels;
    int width;
    int height;
};

// 256 x 64: the printed bar target as an XGA frame shows it.
TargetTemplate BarTargetTemplate();
// 256 x 128: the glass stripes of the type 12 readers.
TargetTemplate GlassTargetTemplate();

}  // namespace ci
