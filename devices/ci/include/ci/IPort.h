// The contract of the bridge's I/O pins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "ci/DeviceAccess.h"

// What the reader tells the port at Initialize.
struct PortInitParams {
    std::int32_t firmwareVersion;  // the bridge firmware version
    std::int32_t deviceType;
};
static_assert(sizeof(PortInitParams) == 8);
static_assert(offsetof(PortInitParams, deviceType) == 4);
static_assert(std::is_trivially_copyable_v<PortInitParams>);

// Port numbers: 1 the FX2 port D, 2 the FX2 port A, 3 the FX3 GPIO word; any other gives -2.
// On an FX2 port only the low byte of value, direction and mask counts; a direction bit 1 is
// an output. Results: 0 success, -2 bad argument or port, -11 no device lock, else the
// transport's failure.
class IPort {
public:
    virtual int Initialize(IUsbDevice* usb, const PortInitParams* params) = 0;
    virtual int SetDirection(int port, const std::uint32_t* direction, std::uint32_t mask) = 0;
    virtual int Read(int port, std::uint32_t* value) = 0;
    virtual int Write(int port, std::uint32_t value, std::uint32_t mask) = 0;
    virtual int WriteRead(int port, std::uint32_t value, std::uint32_t* read,
                          std::uint32_t mask) = 0;

protected:
    IPort() = default;
    IPort(const IPort&) = default;
    IPort& operator=(const IPort&) = default;
    ~IPort() = default;
};
