// What the reader relies on of a MIPI sensor driver until the driver itself is built: it binds
// to the reader at Initialize and counts its starts and stops.
#pragma once

#include "ci/CCamVideoChip.h"
#include "ci/StartStopCount.h"

namespace ci {

class MipiChipBase : public CCamVideoChip {
public:
    int Initialize(IReaderDevice* reader, const VideoChipInitParams* params) override;
    int Uninitialize() override;
    bool IsContinuousOutput() override { return false; }
    int CalibrateV(int, int, std::uint8_t) override { return 0; }
    int RestoreSettings(int, int, int, std::uint8_t) override { return 0; }
    int FastCalibrateV(std::uint8_t, int, int, int, std::uint32_t*, unsigned) override { return 0; }
    int ExecuteCommand(int, void*) override { return -2; }

    const StartStopCount& counts() const { return counts_; }
    const VideoChipInitParams& lastParams() const { return params_; }

protected:
    StartStopCount counts_;
    VideoChipInitParams params_{};
};

}  // namespace ci
