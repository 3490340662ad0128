// The video presence sensor of device type 2 on other image sensors. For now it binds only, with
// its working buffer.
#pragma once

#include "ri/CSensor.h"

namespace ri {

class CSensorZ16 : public SensorStub {
public:
    CSensorZ16() : SensorStub(26624) {}
};

}  // namespace ri
