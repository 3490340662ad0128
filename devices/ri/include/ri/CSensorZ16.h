// The video presence sensor of device type 2 on image sensors other than 0x1621: a fixed
// 416 x 64 window (video mode 14) whose gain it calibrates, without a template search.
#pragma once

#include "ri/TargetWindowSensor.h"

namespace ri {

class CSensorZ16 final : public TargetWindowSensor {
public:
    static constexpr int kWindowWidth = 416;
    static constexpr int kWindowHeight = 64;

    CSensorZ16();
    ~CSensorZ16() override;

    int Initialize(IReaderDevice* reader, int bPrepareThread) override;
    int Uninitialize() override;
    int RunSensor() override;
    int StopSensor() override;

    // The window's sizes, judgement and gain band.
    static TargetWindowSpec Spec();

private:
    int calibrate();
    int getStateReal(int* state);
    int cycle();
    const TargetWindowSpec spec_;
};

}  // namespace ri
