// The port-driven lights of device type 12. For now they are the plain light.
#pragma once

#include "ri/CLight.h"

namespace ri {

class CLightZ14 : public CLight {};

}  // namespace ri
