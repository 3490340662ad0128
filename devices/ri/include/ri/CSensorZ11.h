// The video presence sensor of device type 5. For now it binds only, with its working buffer.
#pragma once

#include "ri/CSensor.h"

namespace ri {

class CSensorZ11 : public SensorStub {
public:
    CSensorZ11() : SensorStub(8192) {}
};

}  // namespace ri
