// The older readers' bridge output port.
#include "ri/CPort.h"

#include "access/IUsbDevice.h"
#include "ri/CUsbDevice.h"
#include "ri/Results.h"
#include "ri/SectionWait.h"

namespace ri {
namespace {

// Reads and writes the reader's output port through short USB commands, each sent under the USB
// device's critical section. A reply repeats the command byte, then gives a status and, for a
// read, the value. Initialize must find the section first; the port number is ignored.
constexpr std::uint8_t kPortCommandRead = 0xE5;
constexpr std::uint8_t kPortCommandWrite = 0xE6;

}  // namespace

int CPort::Initialize(IUsbDevice* usb, const PortInitParams*) {
    if (usb == nullptr)
        return kBadArgument;
    usb_ = usb;
    // Without a section lock_ stays null, and Read and Write then refuse with kBadArgument.
    lock_ = CriticalSectionOf(usb->GetCriticalSection());
    return lock_ == nullptr ? kNoLock : 0;
}

int CPort::SetDirection(int, const std::uint32_t*, std::uint32_t) {
    return 0;
}

int CPort::Read(int, std::uint32_t* value) {
    if (lock_ == nullptr || value == nullptr)
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CPort::Read"))
        return kFailed;
    const std::uint8_t command[1] = {kPortCommandRead};
    std::uint8_t reply[3] = {};
    if (const int result = usb_->Command(command, sizeof(command), reply, sizeof(reply)))
        return result;
    if (reply[0] != kPortCommandRead)
        return kWrongEcho;
    *value = reply[2];
    // The value is stored whatever the status, so callers must check for 0 before using it.
    return reply[1];
}

int CPort::Write(int, std::uint32_t value, std::uint32_t mask) {
    if (lock_ == nullptr)
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CPort::Write"))
        return kFailed;
    // Only the low bytes travel: value 0x140 would go out as 0x40.
    const std::uint8_t command[3] = {kPortCommandWrite, static_cast<std::uint8_t>(value & 0xFF),
                                     static_cast<std::uint8_t>(mask & 0xFF)};
    std::uint8_t reply[2] = {};
    if (const int result = usb_->Command(command, sizeof(command), reply, sizeof(reply)))
        return result;
    if (reply[0] != kPortCommandWrite)
        return kWrongEcho;
    // The device's status, 0 to 255; the lamps take anything but 0 as failure.
    return reply[1];
}

int CPort::WriteRead(int, std::uint32_t, std::uint32_t*, std::uint32_t) {
    return 0;
}

}  // namespace ri
