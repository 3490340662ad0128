// The camera transport's command buffers: each command becomes one or more vendor requests.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "access/UsbDeviceCommon.h"
#include "logging/Log.h"

namespace hwdevicetvk {
namespace {

namespace res = devices::access::result;

// Translates byte-coded commands into vendor requests to the USB bridge. Command checks the
// buffer, takes the device lock and passes on to commandLocked, which switches on the first byte
// and reads the following bytes as parameters. Most codes end in vendor, either directly, through
// readWhole for replies of exact length, or through the part-wise helpers for long transfers; a
// few go to the driver core or to ReInit. vendor locks deviceLock_ again while Command holds it,
// so that mutex has to be recursive.
constexpr std::uint8_t kRead = 0;
constexpr std::uint8_t kWrite = 1;
constexpr std::uint32_t kI2cReadPart = 1024;
constexpr std::uint32_t kWritePart = 64;
constexpr std::uint32_t kSingleRequestMax = 0xFFFF;           // 16-bit lengths
// 65535 - 6 = 65529, so the setup and the payload together still fit the 16-bit input length.
constexpr std::uint32_t kPayloadMax = kSingleRequestMax - 6;  // behind the setup
constexpr std::uint32_t kPartedPayloadMax = 0xFFFF;           // 0x11, 0x13, 0x29
constexpr std::uint16_t kGpioIndex = 100;
constexpr std::uint16_t kHousekeepingRegister = 0xE005;

// Command bytes past the end read as 0, so short commands never read outside the buffer.
struct CommandBytes {
    const std::uint8_t* bytes;
    std::int32_t length;
    std::uint8_t at(std::int32_t i) const { return i < length ? bytes[i] : 0; }
    std::uint16_t word(std::int32_t i) const {
        // High byte first: 0xE0, 0x05 gives 0xE005. If the command ends after the first of the
        // two, the low byte is 0.
        return static_cast<std::uint16_t>(at(i) * 256 + at(i + 1));
    }
    // The payload from index first on, and its length (0 when the command is shorter).
    const std::uint8_t* payload(std::int32_t first) const {
        // Capped at the length, so the pointer goes no further than one past the last byte, even
        // for a short command.
        return bytes + std::min(first, length);
    }
    std::uint32_t payloadLength(std::int32_t first) const {
        return length > first ? static_cast<std::uint32_t>(length - first) : 0;
    }
};

}  // namespace

bool UsbDeviceCommon::vendor(std::uint8_t bRequest, std::uint8_t direction, std::uint16_t wValue,
                             std::uint16_t wIndex, const std::uint8_t* payload,
                             std::uint32_t payloadLength, void* reply, std::uint32_t replyLength,
                             std::uint32_t* returned) {
    // Refused here because the casts to 16 bits below would silently cut a longer length.
    if (payloadLength > kPayloadMax || replyLength > kSingleRequestMax)
        return false;
    // Setup and payload must lie in one block. Payloads up to 64 bytes use this stack buffer,
    // longer ones the vector.
    std::uint8_t head[6 + kWritePart];
    std::vector<std::uint8_t> large;
    std::uint8_t* input = head;
    if (payloadLength > kWritePart) {
        large.resize(6 + payloadLength);
        input = large.data();
    }
    const VendorRequestSetup setup{bRequest, direction, wValue, wIndex};
    // Both buffers reserve 6 bytes for the setup, so VendorRequestSetup must keep exactly that
    // size.
    std::memcpy(input, &setup, sizeof setup);
    if (payloadLength != 0)
        std::memcpy(input + sizeof setup, payload, payloadLength);
    std::lock_guard lock(deviceLock_);
    std::uint32_t got = 0;
    const BOOL ok = core_.DeviceIoControlHWVendor(
        input, static_cast<std::uint16_t>(sizeof setup + payloadLength), reply,
        static_cast<std::uint16_t>(replyLength), &got);
    // Reported on failure too; the count starts at 0 in case the driver sets nothing.
    if (returned != nullptr)
        *returned = got;
    return ok != FALSE;
}

bool UsbDeviceCommon::readWhole(std::uint8_t bRequest, std::uint16_t wValue, std::uint16_t wIndex,
                                const std::uint8_t* payload, std::uint32_t payloadLength,
                                void* reply, std::uint32_t replyLength) {
    std::uint32_t got = 0;
    // A request that succeeds but returns fewer or more bytes than asked for counts as failed.
    return vendor(bRequest, kRead, wValue, wIndex, payload, payloadLength, reply, replyLength,
                  &got) &&
           got == replyLength;
}

int UsbDeviceCommon::Command(const std::uint8_t* command, std::int32_t commandLength, void* data,
                             std::uint32_t dataLength) {
    if (command == nullptr || commandLength < 1)
        return res::kBadArgument;
    std::lock_guard lock(deviceLock_);
    return commandLocked(command, commandLength, data, dataLength);
}

// A part that comes back short carries the bridge's status in its first byte; a status of 0
// would pass the missing data off as success, so it fails the command.
int UsbDeviceCommon::readInParts(std::uint8_t bRequest, std::uint16_t wValue, std::uint16_t wIndex,
                                 std::uint32_t partSize, std::uint16_t indexStep,
                                 std::uint8_t* data, std::uint32_t dataLength) {
    // 2500 bytes in parts of 1024 make 2 full parts and a rest of 452. partSize must not be 0; the
    // callers refuse the cases where it would be.
    const std::uint32_t parts = dataLength / partSize;
    const std::uint32_t rest = dataLength % partSize;
    if (parts > 0xFFFF || partSize > kSingleRequestMax)
        return res::kBadArgument;
    // Holds the status of a short part while the loop goes on, so later parts are still fetched; a
    // later short part replaces it.
    int pending = res::kOk;
    std::uint16_t index = wIndex;
    const auto readPart = [&](std::uint32_t offset, std::uint32_t size) {
        std::uint32_t got = 0;
        if (!vendor(bRequest, kRead, wValue, index, nullptr, 0, data + offset, size, &got) ||
            got == 0)
            return false;
        // A short part whose first byte is 5 makes the result 5.
        if (got < size)
            pending = data[offset] != 0 ? data[offset] : res::kRequestFailed;
        return true;
    };
    for (std::uint32_t k = 0; k < parts; ++k) {
        if (!readPart(k * partSize, partSize))
            return res::kRequestFailed;
        // Steps in 16 bits and wraps past 0xFFFF. After the loop it already points at the rest.
        index = static_cast<std::uint16_t>(index + indexStep);
    }
    if (rest != 0 && !readPart(parts * partSize, rest))
        return res::kRequestFailed;
    return pending;
}

int UsbDeviceCommon::writeInParts(std::uint8_t bRequest, std::uint16_t wValue, std::uint16_t wIndex,
                                  std::uint16_t indexStep, bool lastPartIndexOne,
                                  const std::uint8_t* payload, std::uint32_t length,
                                  std::uint32_t partSize) {
    std::uint16_t index = wIndex;
    for (std::uint32_t offset = 0; offset < length; offset += partSize) {
        const std::uint32_t size = std::min(partSize, length - offset);
        // In the marking mode the index tells only whether a part is short: 150 bytes go out as
        // 64, 64 and 22 with indexes 0, 0 and 1.
        const std::uint16_t sentIndex = lastPartIndexOne ? (size < partSize ? 1 : 0) : index;
        // The first failure stops the write; parts already sent stay written.
        if (!vendor(bRequest, kWrite, wValue, sentIndex, payload + offset, size, nullptr, 0))
            return res::kRequestFailed;
        index = static_cast<std::uint16_t>(index + indexStep);
    }
    return res::kOk;
}

int UsbDeviceCommon::portByte(std::uint8_t bRequest, std::uint16_t wIndex,
                              const std::uint8_t* command, void* data, std::uint32_t dataLength) {
    if (data == nullptr || dataLength < 1)
        return res::kBadArgument;
    auto* byte = static_cast<std::uint8_t*>(data);
    // The callers have made sure that command[1] exists. 1 reads one byte into data; any other
    // value writes the byte found in data.
    if (command[1] == 1)
        return readWhole(bRequest, 0, wIndex, nullptr, 0, byte, 1) ? res::kOk : res::kRequestFailed;
    // The byte travels in wValue, so the write carries no payload.
    return vendor(bRequest, kWrite, byte[0], wIndex, nullptr, 0, nullptr, 0) ? res::kOk
                                                                             : res::kRequestFailed;
}

// The request always carries 8 bytes behind its setup: (value, mask) on a write, zeros on a read.
int UsbDeviceCommon::portWord(std::uint16_t wIndex, bool read, void* data,
                              std::uint32_t dataLength) {
    // A read fills 4 bytes of data, while a write takes 8 bytes from it, value and mask.
    if (data == nullptr || dataLength < (read ? 4u : 8u))
        return res::kBadArgument;
    std::uint8_t words[8] = {};
    if (!read) {
        std::memcpy(words, data, sizeof words);
        return vendor(0xB8, kWrite, 0, wIndex, words, sizeof words, nullptr, 0)
                   ? res::kOk
                   : res::kRequestFailed;
    }
    return readWhole(0xB8, 0, wIndex, words, sizeof words, data, 4) ? res::kOk
                                                                    : res::kRequestFailed;
}

// A pin change that did not happen is reported even when the read-back works.
int UsbDeviceCommon::gpioWriteRead(const std::uint8_t* command, std::int32_t commandLength,
                                   void* data, std::uint32_t dataLength) {
    // Nine bytes are the code plus the 8 bytes of value and mask; data receives the 4-byte
    // read-back.
    if (commandLength < 9 || data == nullptr || dataLength < 4)
        return res::kBadArgument;
    std::uint8_t words[8];
    std::memcpy(words, command + 1, sizeof words);
    // With caps7_ a request of its own serves both steps; otherwise the pins go through port word
    // 0.
    if (caps7_) {
        const bool written = vendor(0xC1, kWrite, 0, kGpioIndex, words, sizeof words, nullptr, 0);
        if (!written)
            common::log::print("", 1, "CI", std::string("WRSPortGPIOFX3, Write error"));
        // Runs even after a failed write, so the caller still gets the current pin state along
        // with the error.
        if (!readWhole(0xC1, 0, kGpioIndex, nullptr, 0, data, 4))
            return res::kRequestFailed;
        return written ? res::kOk : res::kRequestFailed;
    }
    const int w = portWord(0, false, words, sizeof words);
    if (w != 0)
        common::log::print("", 1, "CI", std::string("WRSPortGPIOFX3, RWPortGPIOFX3 write error"));
    Sleep(1);  // the pins settle before they are read back
    const int r = portWord(0, true, data, dataLength);
    // The write's error takes precedence over the result of the read-back.
    return w != 0 ? w : r;
}

// On 0x3Fxx bridges bit 7 of the register's fourth byte is cleared; a failed read writes
// nothing back, so no made-up value lands in the register.
int UsbDeviceCommon::housekeeping(const std::uint8_t* command) {
    if (command[1] == 0)
        return res::kOk;
    // Compares the high byte of the version alone: 0x3F12 >> 8 is 0x3F.
    if ((bridgeVersion_ >> 8) == 0x3F) {
        std::uint8_t reg[4] = {};
        // Built as an ordinary 0x1B command: the register address forms the first word, the two
        // zeros the second. The lock is already held, hence commandLocked.
        const std::uint8_t read[5] = {0x1B, kHousekeepingRegister >> 8,
                                      kHousekeepingRegister & 0xFF, 0, 0};
        const int r = commandLocked(read, sizeof read, reg, sizeof reg);
        if (r != 0)
            return r;
        // For example 0x85 becomes 0x05; the other three bytes go back as read.
        reg[3] &= 0x7F;
        const std::uint8_t write[9] = {0x1C,
                                       kHousekeepingRegister >> 8,
                                       kHousekeepingRegister & 0xFF,
                                       0,
                                       0,
                                       reg[0],
                                       reg[1],
                                       reg[2],
                                       reg[3]};
        // r is 0 at this point, so the result is that of the write.
        return r | commandLocked(write, sizeof write, nullptr, 0);
    }
    return vendor(0xB3, kWrite, 0, 0, nullptr, 0, nullptr, 0) ? res::kOk : res::kRequestFailed;
}

int UsbDeviceCommon::commandLocked(const std::uint8_t* command, std::int32_t commandLength,
                                   void* data, std::uint32_t dataLength) {
    const CommandBytes c{command, commandLength};
    auto* bytes = static_cast<std::uint8_t*>(data);
    // Both words are decoded for every code, even those without them; bytes the command lacks
    // count as 0.
    const std::uint16_t a = c.word(1);
    const std::uint16_t b = c.word(3);
    const auto sent = [](bool ok, int failure) { return ok ? res::kOk : failure; };
    switch (c.at(0)) {
        case 0x10:
            if (bytes == nullptr && dataLength != 0)
                return res::kBadArgument;
            // Cleared first, so that bytes a failed or short read does not deliver are 0 and not
            // old contents.
            if (bytes != nullptr)
                std::memset(bytes, 0, dataLength);
            return readInParts(0xA1, a, b, kI2cReadPart, kI2cReadPart, bytes, dataLength);
        case 0x11:
        case 0x13:
        case 0x29: {
            // 0x11 has two words ahead of its payload, the other two codes have one.
            const std::int32_t first = c.at(0) == 0x11 ? 5 : 3;
            const std::uint32_t length = c.payloadLength(first);
            // Lengths beyond 16 bits were once cut silently and the write reported done.
            if (length == 0 || length > kPartedPayloadMax)
                return res::kBadArgument;
            // The index advances with the data: b, b + 64, b + 128 and so on.
            if (c.at(0) == 0x11)
                return writeInParts(0xA1, a, b, kWritePart, false, c.payload(first), length,
                                    kWritePart);
            if (c.at(0) == 0x13)
                return writeInParts(0xA6, a, 0, 0, false, c.payload(first), length, kWritePart);
            return writeInParts(0xBB, a, 0, 0, true, c.payload(first), length, kWritePart);
        }
        case 0x12:
            if (bytes == nullptr || dataLength == 0 || dataLength > kSingleRequestMax)
                return res::kBadArgument;
            // The part size equals the whole length, so this is a single request that still gets
            // the short-reply handling. The check above rules out a length of 0, which would be a
            // division by zero.
            return readInParts(0xA6, a, 0, dataLength, 0, bytes, dataLength);
        // For the port bytes and the housekeeping the byte after the code chooses the
        // operation; a command without it is refused.
        case 0x14:
        case 0x15:
        case 0x16:
        case 0x17: {
            if (commandLength < 2)
                return res::kBadArgument;
            const std::uint8_t code = command[0];
            // The code picks request and index: 0x14 is 0xA7 with index 0, 0x15 is 0xA9 with 0,
            // 0x16 is 0xA7 with 1 and 0x17 is 0xA9 with 1.
            const std::uint8_t bRequest = code == 0x14 || code == 0x16 ? 0xA7 : 0xA9;
            return portByte(bRequest, code >= 0x16 ? 1 : 0, command, data, dataLength);
        }
        case 0x33:
            return commandLength < 2 ? res::kBadArgument : housekeeping(command);
        case 0x18:
            return sent(vendor(0xA4, kWrite, 0, 0, nullptr, 0, nullptr, 0), res::kStepFailed);
        case 0x19:
            return sent(vendor(0xA5, kWrite, 0, 0, nullptr, 0, nullptr, 0), res::kRequestFailed);
        case 0x1A:
            // A selector counts only in a command of exactly two bytes; any other length selects
            // 0.
            return core_.ResetPipeSelector(commandLength == 2 ? c.at(1) : 0);
        case 0x1B:
            if (bytes == nullptr || dataLength == 0 || dataLength > kSingleRequestMax)
                return res::kBadArgument;
            if (!caps1_)
                return res::kBridgeUnsupported;
            // The words change places here: the second goes out as wValue, the first as wIndex.
            return sent(readWhole(0xA2, b, a, nullptr, 0, bytes, dataLength), res::kStepFailed);
        case 0x1C:
            // At least one payload byte is required, and at most what fits a single request, as
            // this write is not split.
            if (c.payloadLength(5) == 0 || c.payloadLength(5) > kPayloadMax)
                return res::kBadArgument;
            if (!caps1_)
                return res::kDriverTooOld;
            return sent(vendor(0xA2, kWrite, b, a, c.payload(5), c.payloadLength(5), nullptr, 0),
                        res::kStepFailed);
        case 0x1E:
            return core_.InterruptsControl(0, false);
        case 0x1F:
            return sent(vendor(0xB1, kWrite, 0, 0, nullptr, 0, nullptr, 0), res::kRequestFailed);
        case 0x20:
        case 0x21:
            // Only 1 means read. A command without that byte is taken as a write and so needs 8
            // bytes of data.
            return portWord(c.at(0) == 0x20 ? 0 : 1, c.at(1) == 1, data, dataLength);
        case 0x22:
            if (c.at(1) == 0xD8) {
                if (!vendor(0xB7, kWrite, 0xD8, c.at(2), nullptr, 0, nullptr, 0))
                    return res::kRequestFailed;
                // The device lock is held during the wait, so other commands queue behind the
                // erase.
                if (caps6_)
                    Sleep(350);  // older drivers return before the sector erase ends
                return res::kOk;
            }
            if (bytes == nullptr || dataLength < 1)
                return res::kBadArgument;
            return sent(readWhole(0xB7, c.at(1), 0, nullptr, 0, bytes, 1), res::kRequestFailed);
        case 0x23:
            // Also guards the division by blockSize_ inside readInParts.
            if (blockSize_ == 0)
                return res::kRequestFailed;  // not open
            if (bytes == nullptr && dataLength != 0)
                return res::kBadArgument;
            if (bytes != nullptr)
                std::memset(bytes, 0, dataLength);
            // The index counts units of 256 bytes: a block size of 512 steps it by 2, one of 4096
            // by 16.
            return readInParts(0xB5, 0, a, blockSize_, static_cast<std::uint16_t>(blockSize_ / 256),
                               bytes, dataLength);
        case 0x24:
            if (c.payloadLength(5) == 0)
                return res::kBadArgument;
            if (blockSize_ == 0)
                return res::kRequestFailed;
            // Steps the index as the read above does; only the last part may be shorter than a
            // block.
            return writeInParts(0xB5, 0, a, static_cast<std::uint16_t>(blockSize_ / 256), false,
                                c.payload(5), c.payloadLength(5), blockSize_);
        case 0x26:
            return ReInit();
        case 0x27: {
            if (bytes == nullptr || c.at(1) == 2 || c.at(1) == 3 || dataLength > kSingleRequestMax)
                return res::kBadArgument;
            return sent(readWhole(0xBA, c.at(1), 0, nullptr, 0, bytes, dataLength),
                        res::kRequestFailed);
        }
        case 0x28:
            // An empty payload is allowed here; the request then consists of the setup alone.
            if (c.payloadLength(2) > kPayloadMax)
                return res::kBadArgument;
            return sent(
                vendor(0xBA, kWrite, c.at(1), 0, c.payload(2), c.payloadLength(2), nullptr, 0),
                res::kRequestFailed);
        case 0x2B: {
            // The driver check comes first, so an old driver is reported even on bridges where the
            // command would do nothing.
            if (!caps2_)
                return res::kDriverTooOld;
            if (!isFX3_)
                return res::kOk;
            const std::uint8_t value = c.at(1);
            return sent(vendor(0xBD, kWrite, 0, 0, &value, 1, nullptr, 0), res::kRequestFailed);
        }
        case 0x2E:
            // Where the watchdog request is switched off or not supported, the command succeeds
            // without sending anything.
            if (watchdogOff_ || !(caps2_ && newFirmware_))
                return res::kOk;
            return sent(vendor(0xBE, kWrite, c.at(1), c.at(2), nullptr, 0, nullptr, 0),
                        res::kRequestFailed);
        case 0x30:
            if (!isFX3_)
                return res::kBadArgument;
            if (!caps0_)
                return res::kDriverTooOld;
            // The buffer decides the direction: with one this is a read of exactly dataLength
            // bytes, without one a write with the second command byte as its value.
            if (bytes != nullptr && dataLength != 0) {
                if (dataLength > kSingleRequestMax)
                    return res::kBadArgument;
                return sent(readWhole(0xBC, 0, c.at(2), nullptr, 0, bytes, dataLength),
                            res::kRequestFailed);
            }
            return sent(vendor(0xBC, kWrite, c.at(1), c.at(2), nullptr, 0, nullptr, 0),
                        res::kRequestFailed);
        case 0x31:
            // A command without payload, or a driver without caps4_, counts as done and nothing is
            // sent.
            if (commandLength == 1 || !caps4_)
                return res::kOk;
            if (c.payloadLength(1) > kPayloadMax)
                return res::kBadArgument;
            return sent(vendor(0xBF, kWrite, 0, 0, c.payload(1), c.payloadLength(1), nullptr, 0),
                        res::kRequestFailed);
        case 0x32:
            return gpioWriteRead(command, commandLength, data, dataLength);
        default:  // 0x1D, 0x25, 0x2A, 0x2C, 0x2D, 0x2F and codes outside 0x10-0x33
            return res::kBadArgument;
    }
}

}  // namespace hwdevicetvk
