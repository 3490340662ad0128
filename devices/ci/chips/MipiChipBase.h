// What the reader relies on of a MIPI sensor driver until the driver itself is built: it binds
// to the reader at Initialize and counts its starts and stops.
#pragma once

#include <cstdint>

#include "chips/MipiRules.h"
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

// A MIPI sensor driver that keeps the bad-frame counters and reports them, with one camera.
class CountedMipiChip : public MipiChipBase {
public:
    int GetFrameInfo(FrameInfo* info) override;
    int GetCameraCount(std::uint8_t* count) override;

protected:
    // Stop, abort and restart the bridge's FIFO after a lost frame; -4 when the bridge fails.
    int restartFifo(bool waitAfter);
    // Whether the lights changed within `settleMs` of now, so the next frame may still show it.
    // A change stamped ahead of the clock counts as settled.
    bool lightsChangedWithin(double settleMs) const;
    // The same, while the request still has a look at the lights left.
    bool lateLights(double settleMs, LateLightChecks& checks) const;
    // Takes the host's record of the last light change: its time in bytes 0-7, its value after.
    void storeLightChange(const void* data);

    std::uint8_t m_nFreqDivider = 0;
    std::uint8_t m_nSimBadFrames = 0;
    int m_totalBadFrames = 0;
    std::int64_t m_lastLightTime = 0;  // steady-clock ns of the last light change
    std::int32_t m_lastLightValue = 0;
};

}  // namespace ci
