// The I2C contract through which every camera-reader component talks to the chips on its board.
#pragma once

#include <cstdint>

class IUsbDevice;

// Device ids: low byte the chip's 7-bit address, high byte the bridge's bus selector; only the
// low 16 bits of an id or a register address are sent. Results: 0 success, negative failure, or
// for a short read the first byte of the reply as a status. Implementations: the bridge I2C of
// the reader's transport, the HID I2C bridge, and the older readers' port.
class II2C {
public:
    virtual int Initialize(IUsbDevice* usb) = 0;
    virtual int WriteReg(int deviceId, int reg, const std::uint8_t* data, int length) = 0;
    virtual int Write(int deviceId, const std::uint8_t* data, int length) = 0;
    virtual int ReadReg(int deviceId, int reg, std::uint8_t* buffer, int length) = 0;
    virtual int Read(int deviceId, std::uint8_t* buffer, int length) = 0;
    virtual int WriteRaw(unsigned length, const std::uint8_t* data) = 0;
    // A plain write of the command, then an optional plain read of its reply, as one locked unit.
    virtual int ExecuteCommand(int deviceId, const std::uint8_t* command, int commandLength,
                               std::uint8_t* reply, int replyLength) = 0;

protected:
    ~II2C() = default;  // owners hold implementations by value; never deleted through here
};
