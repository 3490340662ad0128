// Placeholder for the CCamLight illumination class.
#pragma once

#include "ci/LightPlaceholder.h"

namespace ci {

class CCamLight : public LightPlaceholder {};

}  // namespace ci
