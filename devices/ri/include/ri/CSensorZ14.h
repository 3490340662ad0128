// The glass-target presence sensor of device type 12: finds the striped target in a strip frame
// once, then judges the stripes at its place in one infrared frame per round, the lamp on the
// bridge's port switched on for the frame and off after it.
#pragma once

#include <cstdint>

#include "ri/CSensor.h"

class IPort;
class IVideoChip;

namespace ri {

// Borrows the reader's transport, video chip and port. The polling thread holds the reader's
// critical section for a whole round, lamp, frame, judgement and report, so the host's callback
// runs inside it. The target origin and the presence history are touched only under the section
// and survive Uninitialize.
class CSensorZ14 : public CSensor {
public:
    static constexpr int kVideoMode = 13;
    static constexpr unsigned kFrameBytes = 1536 * 500;

    CSensorZ14();
    ~CSensorZ14() override;

    int Initialize(IReaderDevice* reader, int bPrepareThread) override;
    int Uninitialize() override;
    int RunSensor() override;
    int StopSensor() override;

    int PrepareThread();
    // The target's place in a strip frame, found with the lamp on at frequency 2; the chip's
    // frequency and mode option are restored in every case. Non-zero when the capture or the
    // restore failed; a target found is kept even then.
    int FindTarget();
    // One judgement: present when this frame and the one before both hide the target.
    int GetStateReal(int* state);
    int Light(bool on);
    int SynchronizeVSYNC();

    int targetX();
    int targetY();

private:
    // Under the critical section: whether Initialize got the video chip and the port, which
    // the class's own operations need.
    bool ready() const;
    int exposurePreset();
    int round();

    IVideoChip* chip_ = nullptr;
    IPort* port_ = nullptr;
    int x_ = 0;
    int y_ = 0;
    int history_[2] = {0, 0};
    int historyIndex_ = 0;
};

}  // namespace ri
