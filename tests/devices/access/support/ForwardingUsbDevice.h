// A transport that passes every call to another; a test overrides only the calls it changes.
#pragma once

#include <cstdint>
#include <mutex>

#include "access/IUsbDevice.h"

namespace devicetest {

// Hands each device call unchanged to the wrapped device and returns that device's result as it
// stands. A test derives from it, overrides the calls it wants to change or watch, and can still
// reach the wrapped behaviour through the base version. Calls that the inner device makes on
// itself do not come back through here, so an override sees only calls made on the wrapper.
class ForwardingUsbDevice : public IUsbDevice {
public:
    explicit ForwardingUsbDevice(IUsbDevice& inner) : inner_(inner) {}
    ForwardingUsbDevice(const ForwardingUsbDevice&) = delete;
    ForwardingUsbDevice& operator=(const ForwardingUsbDevice&) = delete;

    int Open(const char* path, int manage) override { return inner_.Open(path, manage); }
    int Close() override { return inner_.Close(); }
    int Command(const std::uint8_t* command, std::int32_t length, void* data,
                std::uint32_t dataLength) override {
        return inner_.Command(command, length, data, dataLength);
    }
    int GetInfo(std::int32_t id, void* out) override { return inner_.GetInfo(id, out); }
    int SetInfo(std::int32_t id, const void* in) override { return inner_.SetInfo(id, in); }
    HANDLE GetDeviceHandle() override { return inner_.GetDeviceHandle(); }
    void* GetCriticalSection() override { return inner_.GetCriticalSection(); }
    std::recursive_mutex* GetMutex() override { return inner_.GetMutex(); }
    bool IsFX3() override { return inner_.IsFX3(); }
    bool IsNewFirmware() override { return inner_.IsNewFirmware(); }
    int AsyncRead(void* buffer, std::uint32_t bytes, bool whole) override {
        return inner_.AsyncRead(buffer, bytes, whole);
    }
    int GetResultsBlocked(std::uint32_t timeoutMs, std::int32_t* bytesRead) override {
        return inner_.GetResultsBlocked(timeoutMs, bytesRead);
    }
    HWDevice* GetHWDevice() override { return inner_.GetHWDevice(); }

protected:
    // Protected, so only a derived test device can be created as a local or deleted.
    ~ForwardingUsbDevice() = default;

private:
    // Borrowed: the wrapped device must outlive this one.
    IUsbDevice& inner_;
};

}  // namespace devicetest
