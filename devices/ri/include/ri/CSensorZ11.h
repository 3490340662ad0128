// The video presence sensor of device type 5. For now it binds only, with its working buffer,
// and answers the parameters of every older sensor but the indicator flag, which it has no use for.
#pragma once

#include "ri/CSensor.h"

namespace ri {

class CSensorZ11 : public SensorStub {
public:
    CSensorZ11() : SensorStub(8192) {}
    int SetParameter(int id, void* data) override {
        return id == SP_NO_INDICATOR ? kOk : CSensor::SetParameter(id, data);
    }
};

}  // namespace ri
