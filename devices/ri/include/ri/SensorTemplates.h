// The target pictures of the older readers' target sensors, built into the library. The bar
// target of type 2 readers is the camera readers' one (ci::BarTargetTemplate).
#pragma once

#include "sensors/TargetTemplates.h"

namespace ri {

// 256 x 32: the strip target of type 5 readers, every chip but 0x96B1.
ci::TargetTemplate StripTargetATemplate();
// 256 x 32: the strip target as chip 0x96B1 sees it.
ci::TargetTemplate StripTargetBTemplate();
// 256 x 128: the glass stripes of the older type 12 readers.
ci::TargetTemplate GlassTargetOldTemplate();

}  // namespace ri
