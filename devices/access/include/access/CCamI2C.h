// The camera reader's I2C access: each transfer as one command buffer for the bridge.
#pragma once

#include <cstdint>
#include <mutex>

#include "access/II2C.h"

class IUsbDevice;

namespace hwdevicetvk {

// Borrows the reader's transport and its device lock (a recursive mutex) once Initialize has
// bound them; owns nothing. Every transfer holds the device lock for its own command, and
// ExecuteCommand across its write and read. Thread-safe after Initialize.
class CCamI2C : public II2C {
public:
    CCamI2C() = default;
    CCamI2C(const CCamI2C&) = delete;
    CCamI2C& operator=(const CCamI2C&) = delete;

    int Initialize(IUsbDevice* usb) override;
    int WriteReg(int deviceId, int reg, const std::uint8_t* data, int length) override;
    int Write(int deviceId, const std::uint8_t* data, int length) override;
    int ReadReg(int deviceId, int reg, std::uint8_t* buffer, int length) override;
    int Read(int deviceId, std::uint8_t* buffer, int length) override;
    int WriteRaw(unsigned length, const std::uint8_t* data) override;
    int ExecuteCommand(int deviceId, const std::uint8_t* command, int commandLength,
                       std::uint8_t* reply, int replyLength) override;

private:
    // The write forms: header then payload in one buffer that also serves as the (empty) reply.
    int sendWrite(const std::uint8_t* header, int headerLength, const std::uint8_t* data,
                  int length);
    int sendRead(const std::uint8_t* command, int commandLength, std::uint8_t* buffer,
                 int length);

    std::recursive_mutex* m_deviceLock = nullptr;
    IUsbDevice* m_usb = nullptr;
};

}  // namespace hwdevicetvk
