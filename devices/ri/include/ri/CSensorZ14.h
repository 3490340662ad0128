// The glass-target presence sensor of device type 12. For now it binds only, with its working
// buffer, and answers the parameters of every older sensor.
#pragma once

#include "ri/CSensor.h"

namespace ri {

class CSensorZ14 : public SensorStub {
public:
    CSensorZ14() : SensorStub(768000) {}
    int SetParameter(int id, void* data) override { return CSensor::SetParameter(id, data); }
};

}  // namespace ri
