// The presence sensor of the illumination controller: polls the controller's document switch
// over I2C, keeps the bridge watchdog alive and, on kiosk readers, carries out the two host
// actions the controller may ask for.
#pragma once

#include <atomic>
#include <cstdint>

#include "sensors/SensorBase.h"

class II2C;
class IVideoChip;

namespace ci {

// Borrows the reader's transport, light, chip and I2C accessor; every operation but IsRunning
// holds the device lock, except Uninitialize, which ends the thread without it. Host actions
// run on the polling thread after the device lock is released.
class CCamSensor final : public SensorBase {
public:
    CCamSensor();
    ~CCamSensor();

    int Initialize(IReaderDevice* reader, int bPrepareThread) override;
    int Uninitialize() override;
    int RunSensor() override;
    int StopSensor() override;
    int SetParameter(int id, void* data) override;

    std::uint16_t deviceId() const { return m_deviceId; }

private:
    enum class HostAction : std::uint8_t { None, RestoreWiFi, ShutDownPC };

    int measureLocked(int* state) override;
    int periodMs(bool ok, int state) const override;
    void afterCycle() override;

    int PrepareThread();
    int GetStateReal(int* state);
    int Calibrate();
    int CalibrateReflectionSensor();
    int SwitchOn();
    int ShutDown();
    int StopSens();
    int StartSens();
    int CalibrateSens();
    int LightOff();
    int DoTimerCmd(int cmd, int timeout);
    int sendWithFallback(const std::uint8_t* bytes, int length, const char* changeLine,
                         const char* errorLine);
    bool gatePassed() const;
    void restoreWiFi();
    void shutDownPC();

    std::uint16_t m_lightVersion = 0;
    IVideoChip* m_videoChip = nullptr;
    II2C* m_i2c = nullptr;
    std::uint16_t m_deviceId = 0x422;
    int m_deviceType = 0;
    std::atomic<std::uint8_t> m_timerFlag{0};
    HostAction pendingAction_ = HostAction::None;  // polling thread only
    bool m_calibrating = false;                    // under the device lock
};

}  // namespace ci
