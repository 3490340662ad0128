// The target-window presence sensor of device type 2. For now it binds only, with its working
// buffer, and answers the parameters of every older sensor.
#pragma once

#include "ri/CSensor.h"

namespace ri {

class CSensorZ17 : public SensorStub {
public:
    CSensorZ17() : SensorStub(16384) {}
    int SetParameter(int id, void* data) override { return CSensor::SetParameter(id, data); }
};

}  // namespace ri
