// The DFU 1.1 device model.
#include "sim_usb/SimDfuDevice.h"

#include <platform/win32.h>

#include <algorithm>

namespace sim::usb {
namespace {

// DFU class requests.
constexpr std::uint8_t kDetach = 0;
constexpr std::uint8_t kDnload = 1;
constexpr std::uint8_t kGetStatus = 3;
constexpr std::uint8_t kClrStatus = 4;
constexpr std::uint8_t kGetState = 5;
constexpr std::uint8_t kAbort = 6;
constexpr std::uint8_t kGetDescriptor = 6;  // standard request, device-to-host 0x80

// These are the bStatus values GETSTATUS reports. The device holds one in status_ until CLRSTATUS
// in dfuERROR, a re-enumeration, a power cycle or the end of manifestation sets it anew.
constexpr std::uint8_t kStatusOk = 0x00;
constexpr std::uint8_t kErrWrite = 0x03;
constexpr std::uint8_t kErrVerify = 0x07;
constexpr std::uint8_t kErrStalledPkt = 0x0F;

// The host library's time-out of a DFU class request.
constexpr DWORD kRequestTimeOutMs = 5000;

// Bits of bmAttributes in the functional descriptor. A host reads from them whether the device
// leaves by itself after DETACH and whether it still answers after manifestation.
constexpr std::uint8_t kAttrCanDnload = 0x01;
constexpr std::uint8_t kAttrManifestationTolerant = 0x04;
constexpr std::uint8_t kAttrWillDetach = 0x08;

// USB puts the low byte first: 0x0110 goes out as 10 01.
void putLe16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

}  // namespace

// startState counts only for a device that starts in DFU mode. One that starts in run-time mode
// begins in appIDLE and takes startState later, in reenumerate().
SimDfuDevice::SimDfuDevice(SimUsbBus& bus, SimDfuOptions options)
    : bus_(bus),
      options_(options),
      dfuMode_(options.startInDfuMode),
      state_(options.startInDfuMode ? options.startState : std::uint8_t{appIDLE}),
      serialNumber_(options.serialNumber) {}

void SimDfuDevice::setSerialNumber(std::string serial) {
    serialNumber_ = std::move(serial);
}

int SimDfuDevice::setAltSetting(int, int) {
    if (options_.claimDelayMs != 0)
        Sleep(options_.claimDelayMs);
    return LIBUSB_SUCCESS;
}

// shared_from_this() needs the device to be owned by a shared_ptr already, so it cannot be plugged
// from a stack object.
void SimDfuDevice::plug(std::uint64_t atMs) {
    bus_.attach(shared_from_this(), atMs);
}

// Detaching first makes handles opened before the cut fail, and the attach at the end gives the
// device a new node and address. Download progress and the image are dropped, while the
// observations in requests_, resets_ and pollViolations_ run on across the cut.
void SimDfuDevice::powerCycle(std::uint64_t atMs) {
    bus_.detach(this);
    dfuMode_ = true;
    state_ = dfuIDLE;
    status_ = kStatusOk;
    reportedPollMs_ = 0;
    lastStatusAt_.reset();
    nextBlock_ = 0;
    blocksReceived_ = 0;
    busyLeft_ = 0;
    completed_ = false;
    manifested_ = false;
    image_.clear();
    bus_.attach(shared_from_this(), atMs);
}

libusb_device_descriptor SimDfuDevice::deviceDescriptor() const {
    libusb_device_descriptor d{};
    d.bLength = 18;
    d.bDescriptorType = 1;
    d.bcdUSB = 0x0200;
    d.bMaxPacketSize0 = options_.maxPacketSize0;
    d.idVendor = options_.vendorId;
    // The product id follows the mode, so a host must look for a different id once the device has
    // re-enumerated.
    d.idProduct = dfuMode_ ? options_.dfuProductId : options_.runtimeProductId;
    d.bcdDevice = options_.bcdDevice;
    d.iManufacturer = 1;
    d.iProduct = 2;
    d.iSerialNumber = 3;
    d.bNumConfigurations = 1;
    return d;
}

// Builds the 9 bytes that both configurations() and the GET_DESCRIPTOR answer in control() use, so
// the two cannot disagree. The leading 9 is the length: three bytes here and three 16-bit fields
// below.
std::vector<std::uint8_t> SimDfuDevice::functionalDescriptor() const {
    std::vector<std::uint8_t> fd{
        9, 0x21,
        static_cast<std::uint8_t>(
            kAttrCanDnload | (options_.willDetach ? kAttrWillDetach : 0) |
            (options_.manifestationTolerant ? kAttrManifestationTolerant : 0))};
    putLe16(fd, 1000);  // wDetachTimeOut
    putLe16(fd, options_.transferSize);
    putLe16(fd, 0x0110);  // bcdDFUVersion
    return fd;
}

std::vector<std::vector<std::uint8_t>> SimDfuDevice::configurations() const {
    using At = SimDfuOptions::DescriptorAt;
    // The interface protocol tells the modes apart: 1 is run-time, 2 is DFU mode.
    const std::uint8_t protocol = dfuMode_ ? 2 : 1;
    // twoAltSettings wins over altSettings, and run-time mode shows a single setting whatever the
    // options say.
    const int alternates = !dfuMode_ ? 1 : options_.twoAltSettings ? 2 : options_.altSettings;
    const int interfaces = dfuMode_ ? options_.interfaces : 1;
    std::vector<std::uint8_t> bytes{9, 2, 0,    0, static_cast<std::uint8_t>(interfaces),
                                    1, 0, 0x80, 50};
    const auto fd = functionalDescriptor();
    if (options_.descriptorAt == At::Configuration)
        bytes.insert(bytes.end(), fd.begin(), fd.end());
    for (int number = 0; number < interfaces; ++number) {
        for (int alt = 0; alt < alternates; ++alt) {
            const std::vector<std::uint8_t> interface {
                9, 4, static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(alt), 0, 0xFE,
                    0x01, protocol, 4
            };
            bytes.insert(bytes.end(), interface.begin(), interface.end());
            // The functional descriptor is repeated after each alternate setting, so a parser
            // finds it in the extra bytes of whichever one it looks at. With OnlyByRequest neither
            // insertion happens, and the host has to ask for it through control().
            if (options_.descriptorAt == At::Interface)
                bytes.insert(bytes.end(), fd.begin(), fd.end());
        }
    }
    // wTotalLength can be filled in only when everything has been appended. One interface with one
    // setting and its functional descriptor gives 9 + 9 + 9 = 27 bytes, so 1B 00.
    bytes[2] = static_cast<std::uint8_t>(bytes.size());
    bytes[3] = static_cast<std::uint8_t>(bytes.size() >> 8);
    return {bytes};
}

// Index 3 is the iSerialNumber of the device descriptor and index 4 the string each interface
// names. Indices 1 and 2 are announced as well but yield an empty text, which the bus turns into a
// failed read.
std::string SimDfuDevice::stringDescriptor(std::uint8_t index) const {
    if (options_.stringDelayMs != 0) {
        Sleep(options_.stringDelayMs);  // answered only at the library's time-out
        return {};
    }
    switch (index) {
        case 3:
            return serialNumber_;
        case 4:
            return dfuMode_ ? "Flash" : "Run-time";
        default:
            return {};
    }
}

// Refusing a request also moves the device to dfuERROR, where it stays until the host sends
// CLRSTATUS. Callers return this result directly as the outcome of the transfer.
int SimDfuDevice::stall(std::uint8_t status) {
    state_ = dfuERROR;
    status_ = status;
    return LIBUSB_ERROR_PIPE;
}

// Brings the device back in DFU mode as a new appearance on the bus. The old handle is dead from
// here on, and the host sees nothing until delayMs has passed. Clearing lastStatusAt_ keeps the
// first GETSTATUS in the new mode from being measured against one sent before the change.
void SimDfuDevice::reenumerate(std::uint32_t delayMs) {
    bus_.detach(this);
    dfuMode_ = true;
    state_ = options_.startState;
    status_ = kStatusOk;
    lastStatusAt_.reset();
    bus_.attach(shared_from_this(), platform::clock::nowMs() + delayMs);
}

void SimDfuDevice::setRestartHook(std::function<void(const std::vector<std::uint8_t>&)> hook) {
    restartHook_ = std::move(hook);
}

// The device leaves the bus and is not attached again here. The hook gets image_ by reference, so
// it must copy the bytes if it needs them after a powerCycle(), which clears them.
void SimDfuDevice::restartIntoImage() {
    bus_.detach(this);
    if (restartHook_)
        restartHook_(image_);
}

int SimDfuDevice::reset() {
    ++resets_;
    if (options_.resetDelayMs != 0)
        Sleep(options_.resetDelayMs);
    // A tolerant device is back in dfuIDLE after manifestation, so that state counts as waiting
    // only together with manifested_. Otherwise a reset before any download would start an empty
    // image.
    const bool waitsForReset =
        state_ == dfuMANIFEST_WAIT_RESET || (state_ == dfuIDLE && options_.manifestationTolerant);
    if (dfuMode_ && manifested_ && waitsForReset && status_ == kStatusOk) {
        restartIntoImage();
        return LIBUSB_ERROR_NOT_FOUND;
    }
    // Covers a device without willDetach: DETACH only put it in appDETACH, and the host's reset is
    // what takes it into DFU mode.
    if (!dfuMode_ && state_ == appDETACH) {
        reenumerate(options_.reenumerateDelayMs);
        return LIBUSB_ERROR_NOT_FOUND;  // the handle's device has gone away
    }
    return LIBUSB_SUCCESS;
}

int SimDfuDevice::control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                          std::uint16_t, unsigned char* data, std::uint16_t length) {
    // The high byte of value, 0x21, is the DFU functional descriptor type and the low byte is
    // index 0. This branch returns before the request is recorded, so descriptor reads do not move
    // the count that silentFromRequest uses.
    if (requestType == 0x80 && request == kGetDescriptor && value == 0x2100) {
        if (options_.descriptorDelayMs != 0) {
            Sleep(options_.descriptorDelayMs);
            return LIBUSB_ERROR_TIMEOUT;
        }
        const auto fd = functionalDescriptor();
        // A host may ask for fewer bytes than the descriptor has; it then gets the beginning, and
        // the return value says how much.
        const std::size_t n = std::min<std::size_t>(fd.size(), length);
        std::copy(fd.begin(), fd.begin() + static_cast<std::ptrdiff_t>(n), data);
        return static_cast<int>(n);
    }
    requests_.push_back({request, value, length});
    // The request is already in requests_, so the size is its index plus one. With
    // silentFromRequest = 3 the fourth request makes the size 4, and it and all later ones time
    // out.
    if (options_.silentFromRequest >= 0 &&
        requests_.size() > static_cast<std::size_t>(options_.silentFromRequest)) {
        Sleep(kRequestTimeOutMs);
        return LIBUSB_ERROR_TIMEOUT;
    }
    if (options_.transferDelayMs != 0)
        Sleep(options_.transferDelayMs);
    // 0xA1 is a class request to an interface with data towards the host; 0x21, below, is the same
    // towards the device.
    if (requestType == 0xA1 && request == kGetStatus)
        return getStatus(data, length);
    if (requestType == 0xA1 && request == kGetState && length >= 1) {
        data[0] = state_;
        return 1;
    }
    if (requestType != 0x21)
        return LIBUSB_ERROR_PIPE;
    switch (request) {
        case kDetach:
            if (dfuMode_)
                return stall(kErrStalledPkt);
            state_ = appDETACH;
            // Without willDetach the device stays on the bus in appDETACH until reset() finds it
            // there.
            if (options_.willDetach)
                reenumerate(options_.reenumerateDelayMs);
            return 0;
        case kDnload:
            if (options_.downloadDelayMs != 0)
                Sleep(options_.downloadDelayMs);
            return download(value, data, length);
        case kClrStatus:
            // In other states CLRSTATUS succeeds and changes nothing.
            if (state_ == dfuERROR) {
                state_ = dfuIDLE;
                status_ = kStatusOk;
            }
            return 0;
        case kAbort:
            if (state_ == dfuIDLE || state_ == dfuDNLOAD_IDLE || state_ == dfuUPLOAD_IDLE) {
                state_ = dfuIDLE;
                return 0;
            }
            return stall(kErrStalledPkt);
        default:
            return stall(kErrStalledPkt);
    }
}

int SimDfuDevice::download(std::uint16_t block, const unsigned char* data, std::uint16_t length) {
    // A block is accepted only when idle. After each block the state is dfuDNLOAD_SYNC, so the
    // host has to poll GETSTATUS until dfuDNLOAD_IDLE before it sends the next one.
    if (!dfuMode_ || (state_ != dfuIDLE && state_ != dfuDNLOAD_IDLE))
        return stall(kErrStalledPkt);
    if (length == 0) {
        // The empty packet ends a download, so it is refused from dfuIDLE, where no block has come
        // before it.
        if (state_ != dfuDNLOAD_IDLE)
            return stall(kErrStalledPkt);
        state_ = dfuMANIFEST_SYNC;
        completed_ = true;
        return 0;
    }
    // Blocks must come in sequence from 0, so a repeated or skipped number stalls and image_ never
    // gets a piece twice or out of place.
    if (block != nextBlock_ || length > options_.transferSize)
        return stall(kErrStalledPkt);
    image_.insert(image_.end(), data, data + length);
    ++nextBlock_;
    ++blocksReceived_;
    state_ = dfuDNLOAD_SYNC;
    busyLeft_ = options_.busyRounds;
    return length;
}

// The state the host sees with this status request, and the one after it.
void SimDfuDevice::advanceOnStatus() {
    reportedPollMs_ = options_.otherPollTimeoutMs;
    switch (state_) {
        case dfuDNLOAD_SYNC:
            // The count includes the block just received: errorAfterBlock = 0 fails the first
            // block, 2 fails the third.
            if (options_.errorAfterBlock >= 0 && blocksReceived_ > options_.errorAfterBlock) {
                state_ = dfuERROR;
                status_ = kErrWrite;
                return;
            }
            if (busyLeft_ == 0) {
                state_ = dfuDNLOAD_IDLE;
                return;
            }
            // With busyRounds = 2 the first status takes the count to 1 and answers dfuDNBUSY, the
            // second takes it to 0 and is still busy, and the third answers dfuDNLOAD_IDLE.
            --busyLeft_;
            state_ = dfuDNBUSY;
            reportedPollMs_ = options_.pollTimeoutMs;
            return;
        case dfuDNBUSY:
            if (options_.stuckInBusy || busyLeft_ > 0) {
                if (busyLeft_ > 0)
                    --busyLeft_;
                reportedPollMs_ = options_.pollTimeoutMs;
                return;
            }
            state_ = dfuDNLOAD_IDLE;
            return;
        case dfuMANIFEST_SYNC:
            state_ = dfuMANIFEST;
            reportedPollMs_ = options_.manifestPollTimeoutMs;
            return;
        case dfuMANIFEST:
            manifested_ = true;
            if (options_.endInError) {
                manifested_ = false;
                state_ = dfuERROR;
                status_ = kErrVerify;
            } else {
                status_ = options_.statusAfterManifest;
                // A bad statusAfterManifest leaves manifested_ false although the state is the
                // normal one, so a later reset() does not start the image.
                manifested_ = status_ == kStatusOk;
                state_ = options_.manifestationTolerant ? dfuIDLE : dfuMANIFEST_WAIT_RESET;
            }
            return;
        default:
            return;
    }
}

int SimDfuDevice::getStatus(unsigned char* data, std::uint16_t length) {
    const std::uint64_t now = platform::clock::nowMs();
    // The gap is measured against the poll time given in the previous answer, so this must run
    // before advanceOnStatus() replaces it. If 10 ms were reported at 100, a request at 105 counts
    // as a violation and one at 110 does not.
    if (lastStatusAt_ && now - *lastStatusAt_ < reportedPollMs_)
        ++pollViolations_;
    if (!dfuMode_ && options_.stallRuntimeStatus)
        return LIBUSB_ERROR_PIPE;
    // dfuMANIFEST is set by the status request that reports it, so the host has seen that state
    // once before the next request finds the device gone.
    if (dfuMode_ && state_ == dfuMANIFEST && options_.vanishInManifestation) {
        bus_.detach(this);
        return LIBUSB_ERROR_NO_DEVICE;
    }
    if (dfuMode_ && state_ == dfuMANIFEST && options_.restartAfterManifest) {
        manifested_ = true;
        restartIntoImage();
        return LIBUSB_ERROR_NO_DEVICE;
    }
    // This path skips advanceOnStatus(), so manifestation is never reached and the poll time stays
    // as last reported.
    if (completed_ && options_.stateAfterCompletion >= 0) {
        // A device that claims a state it cannot be in after the completion packet.
        state_ = static_cast<std::uint8_t>(options_.stateAfterCompletion);
    } else {
        advanceOnStatus();
    }
    lastStatusAt_ = now;
    if (length < 6)
        return LIBUSB_ERROR_OVERFLOW;
    if (options_.shortStatus || (completed_ && options_.shortStatusAfterCompletion)) {
        const unsigned char reply[3] = {status_, 0, 0};
        std::copy(reply, reply + 3, data);
        return 3;
    }
    const std::uint32_t poll = reportedPollMs_;
    // bwPollTimeout takes three bytes, low byte first: 1000 ms goes out as E8 03 00.
    const unsigned char reply[6] = {status_,
                                    static_cast<unsigned char>(poll),
                                    static_cast<unsigned char>(poll >> 8),
                                    static_cast<unsigned char>(poll >> 16),
                                    state_,
                                    0};
    std::copy(reply, reply + 6, data);
    return 6;
}

}  // namespace sim::usb
