// The older reader's bridge port. For now it only binds; port traffic comes later.
#pragma once

#include <cstdint>

#include "ci/IPort.h"

namespace ri {

class CPort : public IPort {
public:
    CPort() = default;
    virtual ~CPort() = default;
    CPort(const CPort&) = delete;
    CPort& operator=(const CPort&) = delete;

    int Initialize(IUsbDevice* usb, const PortInitParams* params) override;
    int SetDirection(int port, const std::uint32_t* direction, std::uint32_t mask) override;
    int Read(int port, std::uint32_t* value) override;
    int Write(int port, std::uint32_t value, std::uint32_t mask) override;
    int WriteRead(int port, std::uint32_t value, std::uint32_t* read, std::uint32_t mask) override;

private:
    IUsbDevice* usb_ = nullptr;
    PortInitParams params_{};
};

}  // namespace ri
