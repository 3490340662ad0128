// Plain I2C writes and reads on an older reader's bridge, through the command channel.
#pragma once

#include <cstdint>
#include <mutex>

#include "access/II2C.h"

namespace ri {

// Borrows the reader's transport and critical section (from Initialize); each transfer is one
// command-channel exchange under that lock. A device that the bridge firmware reports as not
// answering gives the firmware's status byte as a positive result. Safe from any thread once
// bound.
class CI2C final : public II2C {
public:
    // Largest transfers that fit a 64-byte command or reply with their headers.
    static constexpr int kMaxWrite = 61;
    static constexpr int kMaxRead = 62;

    int Initialize(IUsbDevice* usb) override;
    int WriteReg(int deviceId, int reg, const std::uint8_t* data, int length) override;
    int Write(int deviceId, const std::uint8_t* data, int length) override;
    int ReadReg(int deviceId, int reg, std::uint8_t* buffer, int length) override;
    int Read(int deviceId, std::uint8_t* buffer, int length) override;
    int WriteRaw(unsigned length, const std::uint8_t* data) override;
    int ExecuteCommand(int deviceId, const std::uint8_t* command, int commandLength,
                       std::uint8_t* reply, int replyLength) override;

private:
    std::recursive_mutex* lock_ = nullptr;
    IUsbDevice* usb_ = nullptr;
};

}  // namespace ri
