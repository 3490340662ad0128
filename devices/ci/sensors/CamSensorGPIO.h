// The presence sensor wired to a bridge input pin: samples the pin three times a cycle and
// reports a change only when all three samples agree.
#pragma once

#include "sensors/SensorBase.h"

class IPort;

namespace ci {

// Borrows the reader's transport, light and port; drives no indicator diode and no watchdog.
// Every operation but IsRunning and Uninitialize holds the device lock.
class CamSensorGPIO final : public SensorBase {
public:
    CamSensorGPIO();
    ~CamSensorGPIO();

    int Initialize(IReaderDevice* reader, int bPrepareThread) override;
    int Uninitialize() override;
    int RunSensor() override;
    int StopSensor() override;
    int SetParameter(int id, void* data) override;

private:
    int measureLocked(int* state) override { return GetStateReal(state); }
    int periodMs(bool ok, int state) const override;
    bool drivesDiode() const override { return false; }

    int PrepareThread();
    int GetStateReal(int* state);
    bool hasPin() const { return m_deviceType == 32 || m_deviceType == 67; }

    IPort* m_port = nullptr;
    int m_deviceType = 0;
};

}  // namespace ci
