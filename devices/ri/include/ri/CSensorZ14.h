// The glass-target presence sensor of device type 12. For now it binds only, with its working
// buffer.
#pragma once

#include "ri/CSensor.h"

namespace ri {

class CSensorZ14 : public SensorStub {
public:
    CSensorZ14() : SensorStub(768000) {}
};

}  // namespace ri
