// The contract of a reader's document-presence sensor, shared by both reader families: the
// operations, the document states, the host's notification function and the parameter ids.
#pragma once

#include <platform/win32.h>

#include <cstdint>

class IReaderDevice;

// The document state a sensor reports (GetState, and the value of a kind-1 notification).
using SensorState = int;
inline constexpr SensorState SS_DOCUMENT_ABSENT = 0;
inline constexpr SensorState SS_DOCUMENT_PRESENT = 1;
inline constexpr SensorState SS_DOCUMENT_INSIDE = 4;  // drawn in by the feed motor

// Notification kinds.
inline constexpr int kSensorCallbackState = 1;  // value: a SensorState, data null

// The host's notification function: (device handle, kind, value, data). The host keeps it in a
// variable of its own and hands the sensor that variable's address (SetParameter 10); the
// sensor reads the variable anew at every notification.
using SensorCallback = void(WINAPI*)(HANDLE device, int kind, unsigned value, void* data);

// SetParameter ids.
inline constexpr int SP_NO_INDICATOR = 1;     // uint8: no indicator diode records
inline constexpr int SP_DOCUMENT_BOUNDS = 2;  // full-video sensors only
inline constexpr int SP_BOUNDS_COMMAND = 4;
inline constexpr int SP_CALIBRATE_REFLECTION = 5;
inline constexpr int SP_MOTOR = 6;         // uint8: feed motor on (1) or off (0)
inline constexpr int SP_GET_MOTOR = 7;     // uint8 out: 1 while the motor runs
inline constexpr int SP_WATCHDOG = 8;      // uint8: 1 switches the bridge watchdog on
inline constexpr int SP_GET_WATCHDOG = 9;  // uint8 out: the flag id 8 stored
inline constexpr int SP_CALLBACK = 10;     // SensorCallback*: the host's variable
inline constexpr int SP_CALLBACK_IMAGE = 11;
inline constexpr int SP_CALLBACK_ALL = 12;
inline constexpr int SP_IS_VIDEO_SENSOR = 13;  // uint8 out: 1 for target and video sensors

class ISensor {
public:
    // bPrepareThread 1 prepares the polling thread, which starts paused.
    virtual int Initialize(IReaderDevice* reader, int bPrepareThread) = 0;
    virtual int Uninitialize() = 0;
    virtual int RunSensor() = 0;
    virtual int StopSensor() = 0;
    virtual bool IsRunning() = 0;
    virtual int GetState(int* state) = 0;
    virtual int GetExtendedState(int* value) = 0;
    virtual int SetParameter(int id, void* data) = 0;

protected:
    ISensor() = default;
    ISensor(const ISensor&) = default;
    ISensor& operator=(const ISensor&) = default;
    ~ISensor() = default;
};
