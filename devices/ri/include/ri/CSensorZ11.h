// The video presence sensor of device type 5. For now it binds only, with its working buffer,
// and answers the parameters of every older sensor but the indicator flag, which it has no use for.
#pragma once

#include <cstdint>

#include "ri/CSensor.h"
#include "sensors/TargetAnalysis.h"

namespace ri {

class CSensorZ11 : public SensorStub {
public:
    CSensorZ11() : SensorStub(8192) {}
    // The lamp that lights the target: port 1 under kLampMask.
    static constexpr std::uint8_t kLampMask = 0xF0;
    static constexpr std::uint8_t kLampOff = 0x00;
    static std::uint8_t LampOn(std::uint16_t chipId) { return chipId == 0x1621 ? 0x20 : 0x40; }
    // Where the chip's window starts for a target found at (x, y) of the search frame: 0x96B1
    // searches its SXGA frame and has its own window origin; the others search half-size.
    static ci::TargetOrigin WindowOrigin(std::uint16_t chipId, int x, int y) {
        if (chipId == 0x96B1)
            return {x + 240, y + 16};
        return {2 * x, 2 * y};
    }

    int SetParameter(int id, void* data) override {
        return id == SP_NO_INDICATOR ? kOk : CSensor::SetParameter(id, data);
    }
};

}  // namespace ri
