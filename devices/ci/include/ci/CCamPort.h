// The camera reader's I/O pins: the FX2 ports D and A, or the FX3 GPIO word.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "ci/IPort.h"

namespace ci {

// Each operation is one or two command buffers of the transport, under the reader's device
// lock. Until Initialize has bound a transport with a device lock, every other operation
// returns -11. Thread-safe: the binding is published atomically, all traffic runs under the
// device lock (an FX2 write holds it across its read and its write).
class CCamPort final : public IPort {
public:
    CCamPort() = default;
    CCamPort(const CCamPort&) = delete;
    CCamPort& operator=(const CCamPort&) = delete;
    ~CCamPort() = default;

    int Initialize(IUsbDevice* usb, const PortInitParams* params) override;
    int SetDirection(int port, const std::uint32_t* direction, std::uint32_t mask) override;
    int Read(int port, std::uint32_t* value) override;
    int Write(int port, std::uint32_t value, std::uint32_t mask) override;
    int WriteRead(int port, std::uint32_t value, std::uint32_t* read, std::uint32_t mask) override;

private:
    int initializeFx3NewFirmware();
    int initializeFx3OldFirmware();

    std::atomic<std::recursive_mutex*> mutex_{nullptr};  // the device lock; null until bound
    std::atomic<IUsbDevice*> usb_{nullptr};
    // Written by Initialize under the device lock.
    std::int32_t firmwareVersion_ = 0;
    std::int32_t deviceType_ = 0;
};

}  // namespace ci
