// The presence sensor of device type 2 without the video sensor: finds the printed bar target in
// an XGA frame once, points the image sensor's window at it and judges every window it takes.
#pragma once

#include <cstdint>
#include <vector>

#include "sensors/SensorBase.h"

class IVideoChip;

namespace ci {

// Borrows the reader's transport, chip and light; every operation but IsRunning holds the
// device lock, except that Uninitialize ends the thread without it, so a host function that
// calls back into the sensor never waits for a join. The analysis history is touched only
// under the device lock.
class CCamSensorZ17 final : public SensorBase {
public:
    static constexpr int kWindowWidth = 256;
    static constexpr int kWindowHeight = 64;
    static constexpr int kWindowBytes = kWindowWidth * kWindowHeight;
    static constexpr int kFrameWidth = 1024;  // XGA, video mode 3
    static constexpr int kFrameHeight = 768;

    CCamSensorZ17();
    ~CCamSensorZ17();

    int Initialize(IReaderDevice* reader, int bPrepareThread) override;
    int Uninitialize() override;
    int RunSensor() override;
    int StopSensor() override;
    int SetParameter(int id, void* data) override;

private:
    int measureLocked(int* state) override;
    int periodMs(bool ok, int state) const override;

    int PrepareThread();
    int Calibrate();
    int GetStateReal(int* state);

    IVideoChip* m_videoChip = nullptr;
    std::vector<std::uint8_t> m_buffer;
    int m_history[2] = {0, 0};
    int m_historyIndex = 0;
};

}  // namespace ci
