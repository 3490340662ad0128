/*
 * Hands out the two built-in target pictures without copying them, after comparing each one's byte
 * count with the dimensions its sensor expects.
 */
#include "sensors/TargetTemplates.h"

#include <cstddef>

namespace pellaw_data {
extern const std::uint8_t barTargetTemplate[];
extern const std::size_t barTargetTemplateSize;
extern const std::uint8_t glassTargetTemplate[];
extern const std::size_t glassTargetTemplateSize;
}  // namespace pellaw_data

namespace ci {

namespace {

// A 256 x 64 picture needs exactly 16384 bytes. On a mismatch width and height are still filled
// in, so only a null pixels tells the caller.
TargetTemplate checked(const std::uint8_t* pixels, std::size_t size, int width, int height) {
    const bool whole = size == static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    return {whole ? pixels : nullptr, width, height};
}

}  // namespace

TargetTemplate BarTargetTemplate() {
    return checked(pellaw_data::barTargetTemplate, pellaw_data::barTargetTemplateSize, 256, 64);
}

TargetTemplate GlassTargetTemplate() {
    return checked(pellaw_data::glassTargetTemplate, pellaw_data::glassTargetTemplateSize, 256,
                   128);
}

}  // namespace ci
