// The presence sensor of the reader with the document-feed motor (device type 30): polls the
// controller's switch and motor and knows the document drawn in.
#pragma once

#include <atomic>
#include <cstdint>

#include "sensors/SensorBase.h"

class II2C;
class IPort;
class IVideoChip;

namespace ci {

// Borrows the reader's transport, light, port, I2C accessor and chip; every operation but
// IsRunning holds the device lock, except that Uninitialize ends the thread without it.
// SetParameter 6 (motor on) may call the host's function on the caller's thread, with the
// device lock held: that function must not wait for another thread that uses the reader.
class CCamSensorZ15 final : public SensorBase {
public:
    CCamSensorZ15();
    ~CCamSensorZ15();

    int Initialize(IReaderDevice* reader, int bPrepareThread) override;
    int Uninitialize() override;
    int RunSensor() override;
    int StopSensor() override;
    int GetState(int* state) override;
    int SetParameter(int id, void* data) override;

private:
    int measureLocked(int* state) override;
    int periodMs(bool ok, int state) const override;
    bool knownState(int state) const override;

    int PrepareThread();
    int InitSensor();
    int ShutDown();
    int StopSens();
    int StartSens();
    int GetStateReal(int* state);
    int MotorCtrl(std::uint8_t on);
    int GetMotor(std::uint8_t* running);
    int DoTimerCmd(int cmd, int timeout);
    int send(const std::uint8_t* bytes, int length, const char* errorLine);
    int queryMotor(std::uint8_t reply[2], int waitMs, const char* errorLine);

    std::uint16_t m_lightVersion = 0;
    IPort* m_port = nullptr;
    IVideoChip* m_videoChip = nullptr;
    II2C* m_i2c = nullptr;
    int m_deviceType = 0;
    std::uint8_t m_statusByte = 0;
    std::uint8_t m_sensorByte = 0;
    std::uint8_t m_firstPoll = 1;
    std::atomic<std::uint8_t> m_timerFlag{0};
};

}  // namespace ci
