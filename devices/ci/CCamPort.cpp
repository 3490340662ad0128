/*
 * Reads and writes port pins over the USB transport for two kinds of device: FX2 with the
 * byte-wide ports D and A, and FX3 with one 32-bit GPIO word. Initialize binds the transport and
 * its lock, then sets directions and start levels through the class's own SetDirection and Write.
 * The public pin methods check their arguments and then run a lambda under the device lock, so an
 * access of several steps is not interleaved with other holders of that lock.
 */
#include "ci/CCamPort.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "ComponentCommon.h"
#include "access/IUsbDevice.h"
#include "logging/Log.h"

namespace ci {
namespace {

constexpr int kPortD = 1;
constexpr int kPortA = 2;
constexpr int kGpio = 3;

// These codes form the first byte of a command. For the data and direction commands the second
// byte is kWriting or kReading.
constexpr std::uint8_t kPortDData = 0x14;
constexpr std::uint8_t kPortAData = 0x15;
constexpr std::uint8_t kPortDDirection = 0x16;
constexpr std::uint8_t kPortADirection = 0x17;
constexpr std::uint8_t kGpioData = 0x20;
constexpr std::uint8_t kGpioDirection = 0x21;
constexpr std::uint8_t kGpioWriteRead = 0x32;
constexpr std::uint8_t kWriting = 0x00;
constexpr std::uint8_t kReading = 0x01;

constexpr std::uint32_t kAllBits = 0xFFFFFFFF;

bool isFx2Port(int port) {
    return port == kPortD || port == kPortA;
}
bool isPort(int port) {
    return isFx2Port(port) || port == kGpio;
}
const char* fx2Name(int port) {
    return port == kPortD ? "portD" : "portA";
}

// Both words travel in one eight-byte payload. The callers pass the direction or value first and
// the mask second.
int sendWords(IUsbDevice& usb, std::uint8_t code, std::uint32_t first, std::uint32_t second) {
    const std::uint8_t command[] = {code, kWriting};
    std::uint8_t words[8];
    storeLe32(words, first);
    storeLe32(words + 4, second);
    return usb.Command(command, sizeof command, words, sizeof words);
}

// Whatever is not port D counts as port A, so callers test isFx2Port first.
std::uint8_t fx2DataCode(int port) {
    return port == kPortD ? kPortDData : kPortAData;
}

// Sends the command with *value as the 32-bit data word and takes back the word it returns.
int exchangeWord(IUsbDevice& usb, const std::uint8_t* command, std::int32_t size,
                 std::uint32_t* value) {
    // The word is copied back even when the transport reports an error, so the result has to be
    // checked before *value is used.
    std::uint8_t word[4];
    storeLe32(word, *value);
    const int r = usb.Command(command, size, word, sizeof word);
    *value = loadLe32(word);
    return r;
}

// Runs op on the transport under the device lock; before a lock is bound it answers -11.
template <typename Op>
int underDeviceLock(const std::atomic<std::recursive_mutex*>& bound,
                    const std::atomic<IUsbDevice*>& usb, Op op) {
    // Initialize stores the transport before the lock when it binds them, so a lock seen here
    // means there is a transport to load.
    std::recursive_mutex* mutex = bound.load();
    if (mutex == nullptr)
        return kNoDeviceLock;
    std::lock_guard lock(*mutex);
    return op(*usb.load());
}

int readFx2Byte(IUsbDevice& usb, int port, std::uint8_t* byte) {
    const std::uint8_t command[] = {fx2DataCode(port), kReading};
    return usb.Command(command, sizeof command, byte, 1);
}

int writeFx2Byte(IUsbDevice& usb, std::uint8_t code, std::uint8_t byte) {
    const std::uint8_t command[] = {code, kWriting};
    return usb.Command(command, sizeof command, &byte, 1);
}

}  // namespace

int CCamPort::Initialize(IUsbDevice* usb, const PortInitParams* params) {
    if (usb == nullptr || params == nullptr)
        return kBadArgument;
    logLine("CCamPort::Initialize: Start");
    std::recursive_mutex* mutex = usb->GetMutex();
    if (mutex == nullptr) {
        // The transport is remembered, but the cleared lock makes later pin calls answer
        // kNoDeviceLock.
        mutex_.store(nullptr);
        usb_.store(usb);
        return kNoDeviceLock;
    }
    // Held through the whole setup. SetDirection and Write lock the same mutex again, which works
    // because it is recursive.
    std::lock_guard lock(*mutex);
    usb_.store(usb);
    mutex_.store(mutex);
    firmwareVersion_ = params->firmwareVersion;
    deviceType_ = params->deviceType;

    if (!usb->IsFX3()) {
        // Port D becomes all inputs. Port A gets bit 3 as its output, which is then driven low: a
        // port A reading of 0xFF is written back as 0xF7, since mask 0x08 leaves the other bits
        // alone.
        const std::uint32_t allInputs = 0x00;
        const std::uint32_t bit3Out = 0x08;
        int r = SetDirection(kPortD, &allInputs, kAllBits);
        if (r == kOk)
            r = SetDirection(kPortA, &bit3Out, kAllBits);
        if (r == kOk)
            r = Write(kPortA, 0x00, 0x08);
        if (r != kOk)
            return r;
        logLine("CCamPort::Initialize: FX2 device ports initialized");
        return kOk;
    }
    return usb->IsNewFirmware() ? initializeFx3NewFirmware() : initializeFx3OldFirmware();
}

// Pin roles by device type; only the last write's result counts.
int CCamPort::initializeFx3NewFirmware() {
    struct Setup {
        std::uint32_t direction;
        std::uint32_t value;
        std::uint32_t mask;
    };
    Setup setup{};
    switch (deviceType_) {
        // Bits 0, 22 and 23 become outputs. Bit 0 is driven low first, then bits 22 and 23 are
        // driven high by a second write.
        case 30: {
            const std::uint32_t direction = 0x00C00001;
            SetDirection(kGpio, &direction, kAllBits);
            Write(kGpio, 0x00000000, 0x00000001);
            return Write(kGpio, 0x00C00000, 0x00C00000);
        }
        // The outputs are bits 2, 5 and 18 to 24; of these, 19 and 24 start high and the rest low.
        case 32:
        case 67:
            setup = {0x01FC0024, 0x01080000, 0x01FC0024};
            break;
        case 21:
            setup = {0x01FC0000, 0x00000000, 0x01FC0000};
            break;
        // Other device types succeed with their pins left as they are.
        default:
            return kOk;
    }
    SetDirection(kGpio, &setup.direction, kAllBits);
    return Write(kGpio, setup.value, setup.mask);
}

// Bits 0 and 26 become outputs, plus 4 and 5 on types 12 and 32; mask 0x040FFFFF limits the change
// to bits 0 to 19 and 26. The direction word then serves as the write mask, so exactly the output
// pins are driven low.
int CCamPort::initializeFx3OldFirmware() {
    const std::uint32_t direction =
        (deviceType_ == 12 || deviceType_ == 32) ? 0x04000031 : 0x04000001;
    int r = SetDirection(kGpio, &direction, 0x040FFFFF);
    if (r == kOk)
        r = Write(kGpio, 0, direction);
    if (r != kOk)
        return r;
    logLine("CCamPort::Initialize: FX3 device ports initialized");
    return kOk;
}

// On FX2 the low eight bits of the direction are sent and the mask is ignored; on FX3 both full
// words go out.
int CCamPort::SetDirection(int port, const std::uint32_t* direction, std::uint32_t mask) {
    if (direction == nullptr || !isPort(port))
        return kBadArgument;
    return underDeviceLock(mutex_, usb_, [&](IUsbDevice& usb) {
        if (isFx2Port(port)) {
            const int r = writeFx2Byte(usb, port == kPortD ? kPortDDirection : kPortADirection,
                                       static_cast<std::uint8_t>(*direction));
            logLine("CCamPort::SetDirection: FX2 %s direction = 0x%x, result = %d", fx2Name(port),
                    *direction & 0xFF, r);
            return r;
        }
        const int r = sendWords(usb, kGpioDirection, *direction, mask);
        logLine("CCamPort::SetDirection: FX3 GPIO direction = 0x%x, mask = 0x%x, result = %d",
                *direction, mask, r);
        return r;
    });
}

// *value is an input too: on FX3 it is sent as the data word of the read command, so the caller
// has to set it beforehand.
int CCamPort::Read(int port, std::uint32_t* value) {
    if (value == nullptr || !isPort(port))
        return kBadArgument;
    return underDeviceLock(mutex_, usb_, [&](IUsbDevice& usb) {
        if (isFx2Port(port)) {
            // Starting from the caller's low byte keeps *value unchanged if the transport leaves
            // the buffer alone.
            std::uint8_t byte = static_cast<std::uint8_t>(*value);
            const int r = readFx2Byte(usb, port, &byte);
            // Only the low byte is the port's; the caller's other bytes stay.
            *value = (*value & ~0xFFu) | byte;
            logLine(port == kPortD ? "CCamPort::Read: FX2 portD read"
                                   : "CCamPort::Read: FX2 portA read");
            return r;
        }
        const std::uint8_t command[] = {kGpioData, kReading};
        const int r = exchangeWord(usb, command, sizeof command, value);
        logLine("CCamPort::Read: FX3 GPIO read, Value = 0x%x", *value);
        return r;
    });
}

// The FX2 write command carries no mask, so the port is read, merged and written back under one
// lock. With old 0xA5, value 0x0F and mask 0x0C the byte sent is 0xA1 | 0x0C = 0xAD. If the read
// fails, nothing is written.
int CCamPort::Write(int port, std::uint32_t value, std::uint32_t mask) {
    if (!isPort(port))
        return kBadArgument;
    return underDeviceLock(mutex_, usb_, [&](IUsbDevice& usb) {
        if (isFx2Port(port)) {
            std::uint8_t old = 0;
            const int read = readFx2Byte(usb, port, &old);
            if (read != kOk)
                return read;
            const auto byte = static_cast<std::uint8_t>((old & ~mask) | (value & mask));
            const int r = writeFx2Byte(usb, fx2DataCode(port), byte);
            logLine(port == kPortD ? "CCamPort::Write: FX2 portD write"
                                   : "CCamPort::Write: FX2 portA write");
            return r;
        }
        const int r = sendWords(usb, kGpioData, value, mask);
        logLine("CCamPort::Write: FX3 GPIO writed");
        return r;
    });
}

// Sets GPIO pins and reads the word back in one command, FX3 only. The nine command bytes hold the
// code, the value at offset 1 and the mask at offset 5; *read is also sent as the data word. FX2
// ports are refused before the lock is looked at.
int CCamPort::WriteRead(int port, std::uint32_t value, std::uint32_t* read, std::uint32_t mask) {
    if (read == nullptr || !isPort(port))
        return kBadArgument;
    if (isFx2Port(port)) {
        logLine("CCamPort::WriteRead: FX2 not supported!");
        return kBadArgument;
    }
    return underDeviceLock(mutex_, usb_, [&](IUsbDevice& usb) {
        std::uint8_t command[9] = {kGpioWriteRead};
        storeLe32(command + 1, value);
        storeLe32(command + 5, mask);
        const int r = exchangeWord(usb, command, sizeof command, read);
        logLine("CCamPort::WriteRead: FX3 GPIO read, Value = 0x%x", *read);
        logLine("CCamPort::WriteRead: FX3 GPIO writed");
        return r;
    });
}

}  // namespace ci
