// The contract of a reader's document-presence sensor.
#pragma once

class IReaderDevice;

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
