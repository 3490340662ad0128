// The RFID reader firmware model behind a forwarding PC/SC driver.
#include "sim_pcsc/SimRfidReaderFirmware.h"

#include <algorithm>

namespace sim::pcsc {
namespace {

// Escape request: signature[7], command, 2 unused bytes, data length n, n data bytes.
constexpr std::size_t kHeaderSize = 11;
constexpr std::size_t kCommandOffset = 7;
constexpr std::size_t kLengthOffset = 10;

constexpr std::uint8_t kGetFirmwareVersion = 100;
constexpr std::uint8_t kReadSerial = 124;
constexpr std::uint8_t kWriteSerial = 245;
constexpr std::uint8_t kEnterMassStorage = 247;
constexpr std::uint8_t kEnterDfu = 249;

}  // namespace

SimRfidReaderFirmware::SimRfidReaderFirmware(SimPcscService& service, std::string name)
    : service_(service), name_(std::move(name)) {}

SimRfidReaderFirmware::~SimRfidReaderFirmware() {
    // The registered function captures this, so the service must drop it before the members go.
    unplug();
}

// Lists the reader again after a boot-loader restart as well, but bootMode_ keeps the last mode
// entered.
void SimRfidReaderFirmware::plug() {
    service_.addReader(
        name_, [this](DWORD code, const std::vector<std::uint8_t>& in,
                      std::vector<std::uint8_t>& reply) { return answer(code, in, reply); });
}

void SimRfidReaderFirmware::unplug() {
    service_.removeReader(name_);
}

void SimRfidReaderFirmware::setAnswerDelay(std::uint8_t command, DWORD ms) {
    std::lock_guard lock(mutex_);
    delays_[command] = ms;
}

void SimRfidReaderFirmware::setVersion(std::uint8_t major, std::uint8_t minor) {
    setVersionReply({major, minor});
}

void SimRfidReaderFirmware::setVersionReply(std::vector<std::uint8_t> reply) {
    std::lock_guard lock(mutex_);
    versionReply_ = std::move(reply);
}

void SimRfidReaderFirmware::setSerialReply(std::vector<std::uint8_t> reply) {
    std::lock_guard lock(mutex_);
    serialReply_ = std::move(reply);
}

std::vector<std::uint8_t> SimRfidReaderFirmware::versionReply() const {
    std::lock_guard lock(mutex_);
    return versionReply_;
}

std::vector<std::uint8_t> SimRfidReaderFirmware::serialReply() const {
    std::lock_guard lock(mutex_);
    return serialReply_;
}

void SimRfidReaderFirmware::refuse(std::uint8_t command, bool refused) {
    std::lock_guard lock(mutex_);
    if (refused)
        refused_.insert(command);
    else
        refused_.erase(command);
}

void SimRfidReaderFirmware::setBootHook(std::function<void(BootMode)> hook) {
    std::lock_guard lock(mutex_);
    bootHook_ = std::move(hook);
}

std::optional<SimRfidReaderFirmware::BootMode> SimRfidReaderFirmware::bootMode() const {
    std::lock_guard lock(mutex_);
    return bootMode_;
}

std::vector<std::uint8_t> SimRfidReaderFirmware::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

int SimRfidReaderFirmware::rejectedRequests() const {
    std::lock_guard lock(mutex_);
    return rejected_;
}

LONG SimRfidReaderFirmware::answer(DWORD controlCode, const std::vector<std::uint8_t>& in,
                                   std::vector<std::uint8_t>& reply) {
    std::unique_lock lock(mutex_);
    if (controlCode != kEscapeControlCode) {
        ++rejected_;
        return SCARD_E_UNSUPPORTED_FEATURE;
    }
    // The size test comes first, so the length byte is read only when it exists. A length byte of
    // 4 needs at least 11 + 4 = 15 bytes; surplus bytes at the end are accepted and ignored.
    const bool wellFormed = in.size() >= kHeaderSize &&
                            std::equal(kSignature.begin(), kSignature.end(), in.begin()) &&
                            in.size() - kHeaderSize >= in[kLengthOffset];
    if (!wellFormed) {
        ++rejected_;
        return SCARD_E_INVALID_PARAMETER;
    }
    const std::uint8_t command = in[kCommandOffset];
    const std::vector<std::uint8_t> data(in.begin() + kHeaderSize,
                                         in.begin() + kHeaderSize + in[kLengthOffset]);
    // Recorded before the refusal check and the switch, so refused and unknown commands are listed
    // as well, and they do not count as rejected.
    commands_.push_back(command);
    if (const auto delay = delays_.find(command); delay != delays_.end() && delay->second != 0) {
        // Copied out because setAnswerDelay may change the map once the lock is released.
        const DWORD ms = delay->second;
        lock.unlock();
        Sleep(ms);  // the answer comes this much later
        lock.lock();
    }
    // Checked after the delay, so a refusal or a new reply set during the sleep already applies to
    // this request.
    if (refused_.count(command) != 0)
        return SCARD_E_NOT_TRANSACTED;
    switch (command) {
        case kGetFirmwareVersion:
            reply = versionReply_;
            return SCARD_S_SUCCESS;
        case kReadSerial:
            reply = serialReply_;
            return SCARD_S_SUCCESS;
        case kWriteSerial:
            // Any other length leaves the stored serial as it was.
            if (data.size() != 4)
                return SCARD_E_INVALID_PARAMETER;
            serialReply_ = data;
            return SCARD_S_SUCCESS;
        case kEnterMassStorage:
            // bootInto takes mutex_ itself, and a std::mutex cannot be locked twice by one thread.
            lock.unlock();
            return bootInto(BootMode::MassStorage);
        case kEnterDfu:
            lock.unlock();
            return bootInto(BootMode::Dfu);
        default:
            return SCARD_E_INVALID_PARAMETER;
    }
}

// The reader restarts into a boot loader: it leaves the PC/SC list; the mass-storage boot
// loader presents its drive, anything else comes from the hook.
LONG SimRfidReaderFirmware::bootInto(BootMode mode) {
    std::function<void(BootMode)> hook;
    std::uint32_t serial = 0;
    {
        std::lock_guard lock(mutex_);
        bootMode_ = mode;
        // Copied so that it can run after the lock is released and may call methods here that lock
        // mutex_.
        hook = bootHook_;
        // Least significant byte first: 0x78, 0x56, 0x34, 0x12 give 0x12345678. A shorter reply
        // leaves the upper bytes 0, and bytes past the fourth are ignored.
        for (std::size_t i = 0; i < 4 && i < serialReply_.size(); ++i)
            serial |= static_cast<std::uint32_t>(serialReply_[i]) << (8 * i);
    }
    // Has to precede present, which copies the serial into the volume it mounts.
    massStorage_.setVolumeSerial(serial);
    // This runs inside the very function being unregistered. It works because control calls that
    // function without the service lock and holds its own shared pointer to it, which keeps it
    // alive until the call returns. The connection in use is marked as removed, yet this request
    // still gets its result.
    unplug();
    if (mode == BootMode::MassStorage)
        massStorage_.present();
    if (hook)
        hook(mode);
    return SCARD_S_SUCCESS;
}

}  // namespace sim::pcsc
