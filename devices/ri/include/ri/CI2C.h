// The older reader's I2C access. For now it only binds; bus traffic comes later.
#pragma once

#include <cstdint>

#include "access/II2C.h"

namespace ri {

class CI2C : public II2C {
public:
    CI2C() = default;
    virtual ~CI2C() = default;
    CI2C(const CI2C&) = delete;
    CI2C& operator=(const CI2C&) = delete;

    int Initialize(IUsbDevice* usb) override;
    int WriteReg(int deviceId, int reg, const std::uint8_t* data, int length) override;
    int Write(int deviceId, const std::uint8_t* data, int length) override;
    int ReadReg(int deviceId, int reg, std::uint8_t* buffer, int length) override;
    int Read(int deviceId, std::uint8_t* buffer, int length) override;
    int WriteRaw(unsigned length, const std::uint8_t* data) override;
    int ExecuteCommand(int deviceId, const std::uint8_t* command, int commandLength,
                       std::uint8_t* reply, int replyLength) override;

private:
    IUsbDevice* usb_ = nullptr;
};

}  // namespace ri
