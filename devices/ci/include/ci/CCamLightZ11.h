// Placeholder for the CCamLightZ11 illumination class.
#pragma once

#include "ci/LightPlaceholder.h"

namespace ci {

class CCamLightZ11 : public LightPlaceholder {};

}  // namespace ci
