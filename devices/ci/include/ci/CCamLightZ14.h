// Placeholder for the CCamLightZ14 illumination class.
#pragma once

#include "ci/LightPlaceholder.h"

namespace ci {

class CCamLightZ14 : public LightPlaceholder {};

}  // namespace ci
