// The target-window presence sensor of device type 2 readers with chip 0x1621: the printed bar
// target is found once in an XGA frame, the chip's window is pointed at it and its gain set so
// that the bars show within a band; then each polling cycle judges one 256 x 64 window, and a
// document lies on the reader when two judgements in a row miss the bars.
#pragma once

#include "ri/TargetWindowSensor.h"

namespace ri {

class CSensorZ17 : public TargetWindowSensor {
public:
    static constexpr int kWindowWidth = 256;
    static constexpr int kWindowHeight = 64;

    CSensorZ17();
    ~CSensorZ17() override;

    int Initialize(IReaderDevice* reader, int bPrepareThread) override;
    int Uninitialize() override;
    int RunSensor() override;
    int StopSensor() override;

    // The window's target, its sizes, judgement and gain band; what the calibration and the
    // polling work with.
    static TargetWindowSpec Spec();

private:
    int calibrate();
    int cycle();
    const TargetWindowSpec spec_;
};

}  // namespace ri
