// The output port of an older reader's bridge, through the command channel.
#pragma once

#include <cstdint>
#include <mutex>

#include "ci/IPort.h"

namespace ri {

// The bridge firmware has one 8-bit output port; the port number is not sent. Borrows the
// reader's transport and critical section (from Initialize); each operation is one exchange
// under that lock. Results are the firmware's status byte, or a negative failure. Safe from any
// thread once bound.
class CPort final : public IPort {
public:
    int Initialize(IUsbDevice* usb, const PortInitParams* params) override;
    int SetDirection(int port, const std::uint32_t* direction, std::uint32_t mask) override;
    int Read(int port, std::uint32_t* value) override;
    int Write(int port, std::uint32_t value, std::uint32_t mask) override;
    int WriteRead(int port, std::uint32_t value, std::uint32_t* read, std::uint32_t mask) override;

private:
    std::recursive_mutex* lock_ = nullptr;
    IUsbDevice* usb_ = nullptr;
};

}  // namespace ri
