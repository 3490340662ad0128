// The older reader's transport: the driver handle, the command channel to the reader's firmware
// and the reader's one lock.
#pragma once

#include <platform/win32.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "access/IUsbDevice.h"
#include "ri/DriverInterface.h"
#include "ri/Results.h"

namespace ri {

// The reader's critical section: recursive, owned by the transport. GetCriticalSection hands
// out its address as void*; CriticalSectionOf turns it back.
using CriticalSection = std::recursive_mutex;

inline CriticalSection* CriticalSectionOf(void* address) {
    return static_cast<CriticalSection*>(address);
}

// Every operation but GetDeviceHandle (and CtrlSendRecv's argument checks) runs inside the
// critical section. A handle opened for overlapped I/O gets an OVERLAPPED on every control
// (Ioctl waits for it), so the driver never writes into a buffer its caller has left.
// Thread-safe.
class CUsbDevice : public IUsbDevice {
public:
    CUsbDevice();
    virtual ~CUsbDevice();
    CUsbDevice(const CUsbDevice&) = delete;
    CUsbDevice& operator=(const CUsbDevice&) = delete;

    int Open(const char* devicePath, int flag) override;
    int Close() override;
    // The command channel (CtrlSendRecv).
    int Command(const std::uint8_t* command, std::int32_t commandLength, void* reply,
                std::uint32_t replyLength) override;
    // Ids 1 (DriverVersionRecord, 6 bytes), 2 (uint16 product id), 4 (int device count),
    // 5 (uint8 USB 3 host flag), 7 (DeviceDescriptionRequest); 3, 6, 8-13 write nothing.
    int GetInfo(std::int32_t id, void* data) override;
    int SetInfo(std::int32_t id, const void* data) override;
    HANDLE GetDeviceHandle() override;
    void* GetCriticalSection() override;
    std::recursive_mutex* GetMutex() override { return nullptr; }
    bool IsFX3() override { return false; }
    bool IsNewFirmware() override { return false; }
    int AsyncRead(void* buffer, std::uint32_t length, bool flag) override;
    int GetResultsBlocked(std::uint32_t timeoutMs, std::int32_t* byteCount) override;
    HWDevice* GetHWDevice() override { return nullptr; }

    // One command of at most 64 bytes and its reply of exactly replyLength bytes (at most 64).
    // 0, -2 (closed, too long, null buffer with a length) or -4 (driver failure, other length).
    int CtrlSendRecv(const void* command, unsigned commandLength, void* reply,
                     unsigned replyLength);
    // Switches the interface to alternate setting 1 when the reader hangs on a USB 2.0 host.
    int CheckUSB30Host();
    int GetDeviceCount(int* count);
    // *length is the room in buffer on entry and the bytes written on return.
    int GetDeviceDescription(void* buffer, int* length);
    std::uint16_t GetProductId();
    int GetDriverVersion(DriverVersionRecord* out);

    // One I/O control on the open handle, under the lock; false with the last error set when
    // the driver refused it or the transport is closed. What the components that talk to the
    // driver directly use.
    bool Ioctl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned);
    bool IsOverlappedHandle() const { return overlapped_.load(); }
    // A handle for frame reads that may be waited for and cancelled: the transport's own when it
    // is overlapped, else a second, overlapped one on the same device, opened at the first call
    // and closed with the transport. INVALID_HANDLE_VALUE when closed or not to be opened.
    HANDLE FrameReadHandle();
    CriticalSection& Lock() { return lock_; }

private:
    HANDLE openName(const char* name, DWORD attributes);
    void closeLocked();

    CriticalSection lock_;
    std::atomic<HANDLE> handle_{INVALID_HANDLE_VALUE};
    std::atomic<bool> overlapped_{false};
    std::string name_;                           // the device name Open used
    HANDLE frameHandle_ = INVALID_HANDLE_VALUE;  // the second handle of FrameReadHandle
    DriverVersionRecord driverVersion_;
    int productId_ = 0;
    std::uint8_t usb3Host_ = 1;
};

}  // namespace ri
