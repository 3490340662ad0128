// The full-video presence sensor. For now it binds only.
#pragma once

#include "ri/CSensor.h"

namespace ri {

class CSensorFullVideo : public SensorStub {};

}  // namespace ri
