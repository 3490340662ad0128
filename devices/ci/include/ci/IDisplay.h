// The contract of a reader's touch display.
#pragma once

#include <cstdint>

// Purely abstract: a concrete display implements every operation, and callers reach it through the
// pointer IReaderDevice::GetDisplay returns, which they never own.
class IReaderDevice;

class IDisplay {
public:
    virtual int Initialize(IReaderDevice* reader, int displayType) = 0;
    virtual int Uninitialize() = 0;
    virtual int RunTouchThread() = 0;
    virtual int StopTouchThread() = 0;
    virtual int ClrAll() = 0;
    virtual int AddScreen(const std::uint8_t* data, unsigned byteCount, bool formatFlag) = 0;
    virtual int GetScreenSize(int* width, int* height) = 0;
    virtual int TouchCalibration() = 0;
    virtual int SetFirstActiveScreen() = 0;
    virtual int ChangeStatusString(int status) = 0;

protected:
    IDisplay() = default;
    // Copying is left to derived classes, so code holding two IDisplay references cannot assign
    // one to the other.
    IDisplay(const IDisplay&) = default;
    IDisplay& operator=(const IDisplay&) = default;
    // Protected and non-virtual, so deleting through an IDisplay pointer does not compile; the
    // owner destroys the display by its concrete type.
    ~IDisplay() = default;
};
