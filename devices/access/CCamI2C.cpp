// The camera reader's I2C access over the bridge's command buffers.
#include "access/CCamI2C.h"

#include <cstring>
#include <string>
#include <vector>

#include "access/IUsbDevice.h"
#include "logging/Log.h"

namespace hwdevicetvk {

namespace {

// Turns I2C reads and writes into command buffers for the USB bridge. Each buffer starts with a
// code byte; all but the raw write follow it with a two-byte device id, and the register forms add
// a two-byte register. The public transfers only build this header, then pass through sendWrite or
// sendRead, which take the device lock and issue the command. Initialize must succeed first, since
// it supplies both the device and the lock that the transfers share.
constexpr int kOk = 0;
constexpr int kBadArgument = -2;
constexpr int kNoLock = -11;

constexpr std::uint8_t kCodeRegisterRead = 0x10;
constexpr std::uint8_t kCodeRegisterWrite = 0x11;
constexpr std::uint8_t kCodePlainRead = 0x12;
constexpr std::uint8_t kCodePlainWrite = 0x13;
constexpr std::uint8_t kCodeRaw = 0x31;

// Only the low 16 bits of an id or register travel, high byte first.
void putBe16(std::uint8_t* out, int value) {
    // For example, 0x0351 goes out as 03 51, and 0x10351 would give the same two bytes.
    out[0] = static_cast<std::uint8_t>((static_cast<unsigned>(value) >> 8) & 0xFF);
    out[1] = static_cast<std::uint8_t>(static_cast<unsigned>(value) & 0xFF);
}

}  // namespace

int CCamI2C::Initialize(IUsbDevice* usb) {
    if (usb == nullptr)
        return kBadArgument;
    m_usb = usb;
    m_deviceLock = usb->GetMutex();
    // Without a lock the device pointer stays set, but later transfers are still refused because
    // they test both.
    return m_deviceLock != nullptr ? kOk : kNoLock;
}

int CCamI2C::sendWrite(const std::uint8_t* header, int headerLength, const std::uint8_t* data,
                       int length) {
    // An object not yet initialized also ends here, before the lock is dereferenced. The data
    // pointer must be non-null even when length is 0.
    if (data == nullptr || length < 0 || m_usb == nullptr || m_deviceLock == nullptr)
        return kBadArgument;
    std::lock_guard lock(*m_deviceLock);
    // Header and payload must leave in a single command, so they are joined in a temporary buffer.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(headerLength) +
                                     static_cast<std::size_t>(length));
    std::memcpy(buffer.data(), header, static_cast<std::size_t>(headerLength));
    if (length > 0)
        std::memcpy(buffer.data() + headerLength, data, static_cast<std::size_t>(length));
    return m_usb->Command(buffer.data(), static_cast<std::int32_t>(buffer.size()), buffer.data(),
                          0);
}

int CCamI2C::sendRead(const std::uint8_t* command, int commandLength, std::uint8_t* buffer,
                      int length) {
    if (buffer == nullptr || length < 0 || m_usb == nullptr || m_deviceLock == nullptr)
        return kBadArgument;
    std::lock_guard lock(*m_deviceLock);
    // A failed read must never hand back stale bytes.
    std::memset(buffer, 0, static_cast<std::size_t>(length));
    // The bridge's result is returned unchanged, so callers can tell its status values apart;
    // CCamMemoryI2C relies on this to detect an absent or busy chip.
    return m_usb->Command(command, commandLength, buffer, static_cast<std::uint32_t>(length));
}

int CCamI2C::WriteReg(int deviceId, int reg, const std::uint8_t* data, int length) {
    // Two data bytes for device 0x0351, register 0x1FF2 travel as 11 03 51 1F F2 plus the data, 7
    // bytes in all.
    std::uint8_t header[5] = {kCodeRegisterWrite};
    putBe16(header + 1, deviceId);
    putBe16(header + 3, reg);
    return sendWrite(header, sizeof header, data, length);
}

int CCamI2C::Write(int deviceId, const std::uint8_t* data, int length) {
    std::uint8_t header[3] = {kCodePlainWrite};
    putBe16(header + 1, deviceId);
    return sendWrite(header, sizeof header, data, length);
}

int CCamI2C::ReadReg(int deviceId, int reg, std::uint8_t* buffer, int length) {
    std::uint8_t command[5] = {kCodeRegisterRead};
    putBe16(command + 1, deviceId);
    putBe16(command + 3, reg);
    return sendRead(command, sizeof command, buffer, length);
}

int CCamI2C::Read(int deviceId, std::uint8_t* buffer, int length) {
    std::uint8_t command[3] = {kCodePlainRead};
    putBe16(command + 1, deviceId);
    return sendRead(command, sizeof command, buffer, length);
}

int CCamI2C::WriteRaw(unsigned length, const std::uint8_t* data) {
    // The command buffer's length travels as a signed 32-bit value.
    if (length == 0 || length > 0x7FFFFFFEu)
        return kBadArgument;
    // This byte explains the limit above: 0x7FFFFFFE + 1 is 0x7FFFFFFF, the largest signed 32-bit
    // length.
    const std::uint8_t header[1] = {kCodeRaw};
    return sendWrite(header, sizeof header, data, static_cast<int>(length));
}

int CCamI2C::ExecuteCommand(int deviceId, const std::uint8_t* command, int commandLength,
                            std::uint8_t* reply, int replyLength) {
    if (command == nullptr || commandLength <= 0 || replyLength < 0 || m_deviceLock == nullptr)
        return kBadArgument;
    // Held across both halves so no other transfer of this reader comes between command and
    // reply; the nested calls re-enter it.
    std::lock_guard lock(*m_deviceLock);
    int result = Write(deviceId, command, commandLength);
    if (result != kOk) {
        common::log::print("", 1, "CI",
                           std::string("CCamI2C::ExecuteCommand: Error of write command"));
        return result;
    }
    // A null reply or a zero replyLength makes this a write-only command that succeeds once the
    // write does.
    if (reply != nullptr && replyLength != 0) {
        result = Read(deviceId, reply, replyLength);
        if (result != kOk) {
            common::log::print("", 1, "CI",
                               std::string("CCamI2C::ExecuteCommand: Error of read data"));
            return result;
        }
    }
    return kOk;
}

}  // namespace hwdevicetvk
