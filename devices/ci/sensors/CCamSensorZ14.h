// The presence sensor of device type 12: finds the glass target in a frame of video mode 13 once
// and judges the stripes at its place in every infrared frame.
#pragma once

#include <cstdint>
#include <vector>

#include "sensors/SensorBase.h"

class IVideoChip;

namespace ci {

// Borrows the reader's transport, chip and light; every operation but IsRunning holds the
// device lock, except that Uninitialize ends the thread without it, so a host function that
// calls back into the sensor never waits for a join. Drives no indicator diode. The target
// origin and the presence history are touched only under the device lock.
class CCamSensorZ14 final : public SensorBase {
public:
    static constexpr int kFrameWidth = 1536;  // video mode 13
    static constexpr int kFrameHeight = 500;
    static constexpr int kFrameBytes = kFrameWidth * kFrameHeight;

    CCamSensorZ14();
    ~CCamSensorZ14();

    int Initialize(IReaderDevice* reader, int bPrepareThread) override;
    int Uninitialize() override;
    int RunSensor() override;
    int StopSensor() override;
    int SetParameter(int id, void* data) override;

    // True when the 256 x 128 window at (x, y) of a 1536 x 500 frame does not show the glass
    // target, that is a document covers it. A window that would leave the frame is not read and
    // counts as covered.
    static bool AnalyseTarget(const std::uint8_t* frame, int x, int y);

    // Where the target was found (always even), for tests.
    int targetX();
    int targetY();

private:
    int measureLocked(int* state) override;
    int periodMs(bool ok, int state) const override;
    bool drivesDiode() const override { return false; }

    int PrepareThread();
    int FindTarget();
    int Calibrate();
    int GetStateReal(int* state);

    IVideoChip* m_videoChip = nullptr;
    std::vector<std::uint8_t> m_frame;
    int m_x = 0;
    int m_y = 0;
    int m_history[2] = {0, 0};
    int m_historyIndex = 0;
};

}  // namespace ci
