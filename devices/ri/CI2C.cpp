// I2C through the older readers' command channel.
#include "ri/CI2C.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "access/IUsbDevice.h"
#include "ri/CUsbDevice.h"
#include "ri/Results.h"
#include "ri/SectionWait.h"

namespace ri {
namespace {

constexpr std::uint8_t kI2cCommandRead = 0xD2;
constexpr std::uint8_t kI2cCommandWrite = 0xD3;
// The older bridges have one bus: an id with a bus selector, or a 7-bit address above 0x7F,
// names nothing.
constexpr int kMaxAddress = 0x7F;

// Takes the bare 7-bit id, before the shift that makes the bus address.
bool validDevice(int deviceId) {
    return deviceId >= 0 && deviceId <= kMaxAddress;
}

}  // namespace

// A transport without a section leaves lock_ null, and Read and Write then refuse to run.
int CI2C::Initialize(IUsbDevice* usb) {
    if (usb == nullptr)
        return kBadArgument;
    usb_ = usb;
    lock_ = CriticalSectionOf(usb->GetCriticalSection());
    return lock_ == nullptr ? kComponentNoLock : 0;
}

int CI2C::WriteReg(int, int, const std::uint8_t*, int) {
    return 0;
}

// Sends command, address, length and data in one request. The result is a transport error,
// kWrongEcho, or the device's status byte, where Read takes nonzero as failure.
int CI2C::Write(int deviceId, const std::uint8_t* data, int length) {
    // The upper limit keeps the data within the command array below. A length of zero is valid,
    // even with null data, and sends only the three header bytes.
    if (lock_ == nullptr || length < 0 || length > kMaxWrite || !validDevice(deviceId) ||
        (data == nullptr && length > 0))
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CI2C::Write"))
        return kFailed;
    std::array<std::uint8_t, 3 + kMaxWrite> command{};
    command[0] = kI2cCommandWrite;
    // The 7-bit id moves up one place: 0x50 becomes 0xA0. Bit 0 stays clear for reads too, as the
    // command code tells the direction.
    command[1] = static_cast<std::uint8_t>(deviceId << 1);
    command[2] = static_cast<std::uint8_t>(length);
    // Skipped for zero bytes because data may be null then, and memcpy must not be given a null
    // pointer.
    if (length > 0)
        std::memcpy(command.data() + 3, data, static_cast<std::size_t>(length));
    std::uint8_t reply[2] = {};
    if (const int result = usb_->Command(command.data(), 3 + length, reply, sizeof(reply)))
        return result;
    if (reply[0] != kI2cCommandWrite)
        return kWrongEcho;
    return reply[1];
}

int CI2C::ReadReg(int, int, std::uint8_t*, int) {
    return 0;
}

// Fetches up to kMaxRead bytes, and hands them over only after both the echo and the status have
// been checked.
int CI2C::Read(int deviceId, std::uint8_t* buffer, int length) {
    if (lock_ == nullptr || buffer == nullptr || length < 0)
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CI2C::Read"))
        return kFailed;
    // Comes before the limit and id checks, so those refusals and later failures leave zeros
    // rather than old data. A null buffer, a negative length or a busy section returns earlier and
    // changes nothing.
    std::memset(buffer, 0, static_cast<std::size_t>(length));
    if (length > kMaxRead || !validDevice(deviceId))
        return kBadArgument;
    // Reading 16 bytes from device 0x50 sends 0xD2, 0xA0, 0x10.
    const std::uint8_t command[3] = {kI2cCommandRead, static_cast<std::uint8_t>(deviceId << 1),
                                     static_cast<std::uint8_t>(length)};
    // Two bytes, echo and status, come before the data, so the request asks for 2 + length bytes.
    std::array<std::uint8_t, 2 + kMaxRead> reply{};
    if (const int result = usb_->Command(command, sizeof(command), reply.data(),
                                         static_cast<std::uint32_t>(2 + length)))
        return result;
    if (reply[0] != kI2cCommandRead)
        return kWrongEcho;
    if (reply[1] != 0)
        return reply[1];  // the buffer stays cleared
    std::copy_n(reply.begin() + 2, length, buffer);
    return 0;
}

int CI2C::WriteRaw(unsigned, const std::uint8_t*) {
    return 0;
}

int CI2C::ExecuteCommand(int, const std::uint8_t*, int, std::uint8_t*, int) {
    return 0;
}

}  // namespace ri
