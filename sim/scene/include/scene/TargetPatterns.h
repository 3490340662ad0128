// The printed targets the presence sensors look for. The template files under data/templates are
// written by this code, and the scene draws the same pictures, so a placed target matches its
// template.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::scene {

enum class TargetPattern {
    BarTarget,       // 256 x 64: the bar target as the XGA frame of a type 2 reader sees it
    GlassTarget,     // 256 x 128: the glass stripes of a type 12 reader
    GlassTargetOld,  // 256 x 128: the glass stripes of the older readers
    StripTargetA,    // 256 x 32: the older type 5 readers' target as an XGA frame shows it
    StripTargetB,    // 256 x 32: the same target as the SXGA frame of chip 0x96B1 shows it
};

struct PatternSize {
    int width;
    int height;
};

PatternSize SizeOf(TargetPattern pattern);

// The template file's name under data/templates.
std::string FileNameOf(TargetPattern pattern);

// 8-bit grey, rows top to bottom without gaps.
std::vector<std::uint8_t> DrawTarget(TargetPattern pattern);

const std::vector<TargetPattern>& AllTargetPatterns();

}  // namespace sim::scene
