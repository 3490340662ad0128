// The transport interface of every reader: open, command buffers, numbered information, the
// device lock and frame reads.
#pragma once

#include <platform/win32.h>

#include <cstdint>
#include <mutex>

class HWDevice;

// What GetInfo 7 fills: the reader's device description. *length is the room in text on
// entry and the bytes written (with the terminator) on return.
struct DeviceDescriptionRequest {
    char* text;
    std::uint32_t* length;
};

// The slots are in the order the readers' components rely on.
class IUsbDevice {
public:
    virtual int Open(const char* devicePath, int manage) = 0;
    virtual int Close() = 0;
    virtual int Command(const std::uint8_t* command, std::int32_t commandLength, void* data,
                        std::uint32_t dataLength) = 0;
    virtual int GetInfo(std::int32_t id, void* out) = 0;
    virtual int SetInfo(std::int32_t id, const void* in) = 0;
    virtual HANDLE GetDeviceHandle() = 0;
    // The older family's critical section; the camera transport has none.
    virtual void* GetCriticalSection() = 0;
    virtual std::recursive_mutex* GetMutex() = 0;
    virtual bool IsFX3() = 0;
    virtual bool IsNewFirmware() = 0;
    virtual int AsyncRead(void* buffer, std::uint32_t frameBytes, bool wholeFrame) = 0;
    virtual int GetResultsBlocked(std::uint32_t timeoutMs, std::int32_t* bytesRead) = 0;
    virtual HWDevice* GetHWDevice() = 0;

protected:
    ~IUsbDevice() = default;
};
