// The video presence sensor of device type 2 on other image sensors. For now it binds only, with
// its working buffer, and answers the parameters of every older sensor.
#pragma once

#include "ri/CSensor.h"

namespace ri {

class CSensorZ16 : public SensorStub {
public:
    CSensorZ16() : SensorStub(26624) {}
    int SetParameter(int id, void* data) override { return CSensor::SetParameter(id, data); }
};

}  // namespace ri
