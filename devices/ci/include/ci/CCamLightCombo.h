// Placeholder for the combined illumination, a kind of CCamLight.
#pragma once

#include "ci/CCamLight.h"

namespace ci {

class CCamLightCombo : public CCamLight {};

}  // namespace ci
