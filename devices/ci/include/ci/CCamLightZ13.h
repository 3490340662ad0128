// Placeholder for the CCamLightZ13 illumination class.
#pragma once

#include "ci/LightPlaceholder.h"

namespace ci {

class CCamLightZ13 : public LightPlaceholder {};

}  // namespace ci
