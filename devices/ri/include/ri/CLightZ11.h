// The port-driven lights of device type 5. For now they are the plain light.
#pragma once

#include "ri/CLight.h"

namespace ri {

class CLightZ11 : public CLight {};

}  // namespace ri
