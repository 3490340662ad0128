// The video presence sensor of device type 2 on image sensors other than 0x1621: a fixed
// 416 x 64 window (video mode 14) whose gain it calibrates, without a template search.
#pragma once

#include "ri/WindowSensor.h"

namespace ri {

class CSensorZ16 final : public WindowSensor {
public:
    CSensorZ16();
    ~CSensorZ16() override;

    int Initialize(IReaderDevice* reader, int bPrepareThread) override;

private:
    int calibrate() override;
    // The gain steps from 0; 0, -20 or a failing step's code.
    int stepGainFromZero();
    int getStateReal(int* state) override;
    void switchLamp(bool on) override;
};

}  // namespace ri
