/*
 * Pairs built-in target images with the width and height the sensor code expects of them. The
 * pixel arrays and their sizes are linked in by name, and each getter sends its pair through the
 * same size check. On a mismatch the width and height are still filled in, so a caller has to test
 * the pixels, not the dimensions.
 */
#include "ri/SensorTemplates.h"

#include <cstddef>
#include <cstdint>

namespace pellaw_data {
extern const std::uint8_t stripTargetATemplate[];
extern const std::size_t stripTargetATemplateSize;
extern const std::uint8_t stripTargetBTemplate[];
extern const std::size_t stripTargetBTemplateSize;
extern const std::uint8_t glassTargetOldTemplate[];
extern const std::size_t glassTargetOldTemplateSize;
}  // namespace pellaw_data

namespace ri {
namespace {

// Null pixels when the built-in data does not have the size the sensor expects.
ci::TargetTemplate checked(const std::uint8_t* pixels, std::size_t size, int width, int height) {
    // The match must be exact: 256 by 32 needs 8192 bytes, 256 by 128 needs 32768.
    const bool whole = size == static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    return {whole ? pixels : nullptr, width, height};
}

}  // namespace

ci::TargetTemplate StripTargetATemplate() {
    return checked(pellaw_data::stripTargetATemplate, pellaw_data::stripTargetATemplateSize, 256,
                   32);
}

ci::TargetTemplate StripTargetBTemplate() {
    return checked(pellaw_data::stripTargetBTemplate, pellaw_data::stripTargetBTemplateSize, 256,
                   32);
}

ci::TargetTemplate GlassTargetOldTemplate() {
    return checked(pellaw_data::glassTargetOldTemplate, pellaw_data::glassTargetOldTemplateSize,
                   256, 128);
}

}  // namespace ri
