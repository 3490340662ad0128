// The simulated USB bridge: vendor requests, its state, fault injection and request log.
#include "camreader/SimBridge.h"

#include <algorithm>

namespace sim::camreader {
namespace {

// Answers vendor requests as the USB bridge would and keeps the state they change: ports, GPIO,
// RAM, FIFO, MIPI link and watchdog. Each request passes through handle, where an injected fault
// comes first, then a registered handler, then the built-in answer from answerLocked. Successful
// reads are then trimmed, the request is logged and GPIO observers may be told. mutex_ guards all
// state, and it is released around handlers and observers so that they can call back into the
// bridge. The remaining methods let a test set inputs and faults or take copies of the state.
constexpr std::uint8_t kDirRead = 0;
constexpr std::size_t kRamSize = 64 * 1024;

std::vector<std::uint8_t> le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// A payload too short for the word reads as 0, so a GPIO write without a mask changes nothing. The
// top byte is widened before its shift so that it cannot run into the sign bit of int.
std::uint32_t loadLe32(const std::vector<std::uint8_t>& b, std::size_t at) {
    if (b.size() < at + 4)
        return 0;
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

}  // namespace

SimBridge::SimBridge(Kind kind) : kind_(kind), ram_(kRamSize, 0) {
    // The two I/O ports exist from the start, so port() finds them before any request arrives.
    ports_[0xA7] = {};
    ports_[0xA9] = {};
}

SimVendorReply SimBridge::handle(const SimVendorRequest& request) {
    SimVendorHandler handler;
    SimVendorReply reply;
    bool answered = false;
    {
        std::lock_guard lock(mutex_);
        auto fault = faults_.find(request.bRequest);
        // A negative count never runs out, a positive one is used up per request and 0 means
        // spent. A fault therefore hides a handler for the same code until its count is gone.
        if (fault != faults_.end() && fault->second.times != 0) {
            if (fault->second.times > 0)
                --fault->second.times;
            reply = SimVendorReply::failure(fault->second.error);
            answered = true;
        } else if (auto it = handlers_.find(request.bRequest); it != handlers_.end()) {
            // Copied so that it can run after the lock is released, even if onRequest replaces or
            // removes the original in the meantime.
            handler = it->second;
        } else {
            reply = answerLocked(request);
            answered = true;
        }
    }
    if (!answered)
        reply = handler(request);
    // A unique_lock, because it has to be released early when observers are to be called.
    std::unique_lock lock(mutex_);
    // Only successful reads are cut, first to the caller's capacity and then to any injected short
    // length. With capacity 8 and a short length of 2, a 4-byte reply ends up as 2 bytes.
    if (reply.ok && request.direction == kDirRead) {
        if (reply.data.size() > request.replyCapacity)
            reply.data.resize(request.replyCapacity);
        auto cut = shorts_.find(request.bRequest);
        if (cut != shorts_.end() && cut->second.times != 0) {
            // One use is spent even if the reply was already short enough to stay as it is.
            if (cut->second.times > 0)
                --cut->second.times;
            if (reply.data.size() > cut->second.bytes)
                reply.data.resize(cut->second.bytes);
        }
    }
    // Logged after trimming, so a read's entry holds the length actually returned. Failures are
    // logged too, and concurrent requests appear in the order they finish.
    log_.push_back({request.bRequest, request.direction, request.wValue, request.wIndex,
                    request.payload, request.replyCapacity,
                    static_cast<std::uint32_t>(reply.data.size()), reply.ok});
    // Observers hear only of successful 0xB8 writes that the bridge answered itself. With a
    // handler on 0xB8, gpio_ is not updated here and nobody is told.
    if (!answered || !reply.ok || request.direction == kDirRead || request.bRequest != 0xB8 ||
        gpioObservers_.empty())
        return reply;
    // The list and the word are copied under the lock, so observers see the state left by the
    // bridge at this point and may register others while they run.
    const std::vector<GpioObserver> observers = gpioObservers_;
    const GpioWord word = gpio_;
    lock.unlock();
    for (const GpioObserver& observer : observers)
        observer(word);
    return reply;
}

// Runs with mutex_ held and must not call anything that takes it again. Reads may return more than
// replyCapacity, since handle trims them.
SimVendorReply SimBridge::answerLocked(const SimVendorRequest& r) {
    const bool read = r.direction == kDirRead;
    switch (r.bRequest) {
        case 0xA8:  // firmware version, low byte first
            return SimVendorReply::bytes({static_cast<std::uint8_t>(firmwareVersion_),
                                          static_cast<std::uint8_t>(firmwareVersion_ >> 8)});
        case 0xB4:
            return SimVendorReply::bytes({speedByte_});
        case 0xA3:
            return SimVendorReply::bytes({altSettingInfo_});
        case 0xB9:
            return SimVendorReply::bytes({infoWord_.begin(), infoWord_.end()});
        case 0xA4:
            fifo_.running = true;
            ++fifo_.starts;
            return {};
        case 0xA5:
            fifo_.running = false;
            ++fifo_.stops;
            return {};
        case 0xB6:
            fifo_.tail = r.wIndex;
            return {};
        case 0xA7:
        case 0xA9:
            return portRequestLocked(r);
        case 0xB8:
            return gpioRequestLocked(r, false);
        case 0xC1:
            return gpioRequestLocked(r, true);
        case 0xA2:
            return ramRequestLocked(r);
        case 0xA1:
        case 0xA6:
        case 0xBF:
            return i2cStubLocked(r);
        case 0xB5:  // SPI flash stub: erased pages, programs taken
            return read ? SimVendorReply::bytes(std::vector<std::uint8_t>(r.replyCapacity, 0xFF))
                        : SimVendorReply{};
        case 0xB7:  // SPI flash stub: the 4 MB part's signature, erases taken
            return read ? SimVendorReply::bytes({0x16}) : SimVendorReply{};
        case 0xB1:
            // Counts reads as well as writes, but only while no handler or fault takes 0xB1.
            ++fifo_.gpifStarts;
            return read ? SimVendorReply::bytes(std::vector<std::uint8_t>(r.replyCapacity, 0))
                        : SimVendorReply{};
        case 0xBE:
            // Only writes drive the watchdog. They succeed even when wValue is one that
            // watchdogLocked ignores.
            if (!read)
                watchdogLocked(r);
            return read ? SimVendorReply::bytes(std::vector<std::uint8_t>(r.replyCapacity, 0))
                        : SimVendorReply{};
        case 0xBA:
        case 0xBC:
            // Reads of either code return zeros and leave the link state alone.
            if (!read)
                return mipiRequestLocked(r);
            return SimVendorReply::bytes(std::vector<std::uint8_t>(r.replyCapacity, 0));
        default:  // 0xB3, 0xBB, 0xBD and anything else: recorded; reads answer zeros
            return read ? SimVendorReply::bytes(std::vector<std::uint8_t>(r.replyCapacity, 0))
                        : SimVendorReply{};
    }
}

SimVendorReply SimBridge::mipiRequestLocked(const SimVendorRequest& r) {
    if (r.bRequest == 0xBC) {
        // Only an Fx3 bridge takes this request; another kind reports an invalid function and its
        // link state stays as it was.
        if (kind_ != Kind::Fx3)
            return SimVendorReply::failure(ERROR_INVALID_FUNCTION);
        mipi_.busWidth = r.wValue;
        mipi_.loadIndex = r.wIndex;
        ++mipi_.loads;
        return {};
    }
    switch (r.wValue) {
        case 1: {
            constexpr std::size_t kLineWidthAt = 11;
            // The payload must match the stored configuration exactly, so the copy fills all of it
            // and no older bytes remain. A wrong size is refused before anything changes.
            if (r.payload.size() != mipi_.configuration.size())
                return SimVendorReply::failure(ERROR_INVALID_PARAMETER);
            std::copy(r.payload.begin(), r.payload.end(), mipi_.configuration.begin());
            // High byte first, unlike the GPIO words: bytes 0x10 and 0x70 give 0x1070, or 4208.
            mipi_.lineWidth = static_cast<std::uint16_t>((r.payload[kLineWidthAt] << 8) |
                                                         r.payload[kLineWidthAt + 1]);
            mipi_.configured = true;
            ++mipi_.configurations;
            return {};
        }
        case 2:
            mipi_.awake = true;
            ++mipi_.wakeUps;
            return {};
        case 3:
            mipi_.awake = false;
            ++mipi_.sleeps;
            return {};
        // An unknown command is an error here, whereas the watchdog request accepts and ignores
        // one.
        default:
            return SimVendorReply::failure(ERROR_INVALID_PARAMETER);
    }
}

SimVendorReply SimBridge::portRequestLocked(const SimVendorRequest& r) {
    Port& port = ports_[r.bRequest];
    // Index 1 selects the direction register; any other index selects the data.
    const bool direction = r.wIndex == 1;
    if (r.direction == kDirRead) {
        std::uint8_t inputs = port.inputs;
        if (r.bRequest == kPortD && portDLoopback_ != PortDLoopback::None) {
            constexpr std::uint8_t kPin2 = 0x04, kPin4 = 0x10;
            // The loopback follows pin 2's real level: the data bit when the pin is an output, the
            // outside input otherwise.
            const std::uint8_t pin2 = (port.direction & kPin2) ? port.data : port.inputs;
            const bool high = portDLoopback_ == PortDLoopback::StuckHigh ||
                              (portDLoopback_ == PortDLoopback::FollowsPin2 && (pin2 & kPin2) != 0);
            // Only pin 4 is replaced; the other inputs keep their set levels. Since this alters
            // inputs alone, the loopback shows only while pin 4 is configured as an input.
            inputs = static_cast<std::uint8_t>((inputs & ~kPin4) | (high ? kPin4 : 0));
        }
        // Output pins read back what was written and input pins read the outside level. Direction
        // 0x0F, data 0x05 and inputs 0xA0 read as 0xA5.
        const std::uint8_t level = static_cast<std::uint8_t>((port.data & port.direction) |
                                                             (inputs & ~port.direction));
        return SimVendorReply::bytes({direction ? port.direction : level});
    }
    (direction ? port.direction : port.data) = static_cast<std::uint8_t>(r.wValue);
    return {};
}

// Writes carry (value, mask) as two little-endian words; index 1 addresses the direction.
SimVendorReply SimBridge::gpioRequestLocked(const SimVendorRequest& r, bool alwaysRead) {
    // Despite its name, alwaysRead does not block writes. It only makes index 1 count as the
    // value, so 0xC1 cannot reach the direction word.
    const bool direction = !alwaysRead && r.wIndex == 1;
    if (r.direction != kDirRead) {
        const std::uint32_t value = loadLe32(r.payload, 0);
        const std::uint32_t mask = loadLe32(r.payload, 4);
        std::uint32_t& target = direction ? gpio_.direction : gpio_.value;
        // Only bits set in the mask change. Target 0x0F with value 0x30 and mask 0x33 becomes 0x0C
        // | 0x30 = 0x3C.
        target = (target & ~mask) | (value & mask);
        return {};
    }
    if (direction)
        return SimVendorReply::bytes(le32(gpio_.direction));
    // A local copy, so that the wired-back pin does not overwrite the level given to
    // setGpioInputs.
    std::uint32_t inputs = gpio_.inputs;
    // The 10-bit mode output is wired back to an input pin, where the host reads it back.
    if ((gpio_.direction & kTenBitOutput) != 0)
        inputs = (inputs & ~kTenBitReadBack) | ((gpio_.value & kTenBitOutput) != 0 ? kTenBitReadBack : 0);
    // As for the ports, driven pins show the written value and the rest show their inputs.
    return SimVendorReply::bytes(le32((gpio_.value & gpio_.direction) | (inputs & ~gpio_.direction)));
}

SimVendorReply SimBridge::ramRequestLocked(const SimVendorRequest& r) {
    const std::size_t at = r.wIndex;
    if (r.direction == kDirRead) {
        // Reads stop at the end of the RAM instead of wrapping. From 0xFFF0 a 64-byte request
        // yields 16 bytes. A 16-bit wIndex stays below kRamSize, so the difference is at least 1.
        const std::size_t n = std::min<std::size_t>(r.replyCapacity, kRamSize - at);
        return SimVendorReply::bytes({ram_.begin() + at, ram_.begin() + at + n});
    }
    // Bytes beyond the end are dropped and the write still succeeds.
    const std::size_t n = std::min(r.payload.size(), kRamSize - at);
    std::copy_n(r.payload.begin(), n, ram_.begin() + at);
    return {};
}

SimVendorReply SimBridge::i2cStubLocked(const SimVendorRequest& r) {
    // A refused read is still a successful transfer that carries one status byte, so the host has
    // to look at the data. A refused write fails the request itself.
    if (r.direction == kDirRead) {
        if (!stubI2cAcks_)
            return SimVendorReply::bytes({kI2cNackStatus});
        return SimVendorReply::bytes(std::vector<std::uint8_t>(r.replyCapacity, 0));
    }
    return stubI2cAcks_ ? SimVendorReply{} : SimVendorReply::failure(ERROR_GEN_FAILURE);
}

void SimBridge::setFirmwareVersion(std::uint16_t version) {
    std::lock_guard lock(mutex_);
    firmwareVersion_ = version;
}
void SimBridge::setSpeedByte(std::uint8_t value) {
    std::lock_guard lock(mutex_);
    speedByte_ = value;
}
void SimBridge::setAltSettingInfo(std::uint8_t value) {
    std::lock_guard lock(mutex_);
    altSettingInfo_ = value;
}
void SimBridge::setInfoWord(std::array<std::uint8_t, 4> bytes) {
    std::lock_guard lock(mutex_);
    infoWord_ = bytes;
}
void SimBridge::setPortInputs(std::uint8_t bRequest, std::uint8_t inputs) {
    std::lock_guard lock(mutex_);
    // Creates the port if the code was not known before, with its other fields at their defaults.
    ports_[bRequest].inputs = inputs;
}
void SimBridge::setPortDLoopback(PortDLoopback loopback) {
    std::lock_guard lock(mutex_);
    portDLoopback_ = loopback;
}
void SimBridge::setGpioInputs(std::uint32_t inputs) {
    std::lock_guard lock(mutex_);
    gpio_.inputs = inputs;
}
void SimBridge::setStubI2cAcks(bool acks) {
    std::lock_guard lock(mutex_);
    stubI2cAcks_ = acks;
}
// Observers are kept as long as the bridge and cannot be removed, so one that refers to another
// object should hold it weakly, as simConnectResetLine does.
void SimBridge::onGpioWrite(GpioObserver observer) {
    std::lock_guard lock(mutex_);
    gpioObservers_.push_back(std::move(observer));
}

// An empty handler removes the current one and brings back the built-in answer. A new one replaces
// the old.
void SimBridge::onRequest(std::uint8_t bRequest, SimVendorHandler handler) {
    std::lock_guard lock(mutex_);
    if (handler)
        handlers_[bRequest] = std::move(handler);
    else
        handlers_.erase(bRequest);
}
// Replaces any earlier fault for this code, including its remaining count. With times 3 the next
// three requests fail and the fourth is handled normally; a negative value fails them until
// clearFaults.
void SimBridge::failRequest(std::uint8_t bRequest, DWORD lastError, int times) {
    std::lock_guard lock(mutex_);
    faults_[bRequest] = {lastError, times};
}
// Counts work as in failRequest, but only successful reads use them up.
void SimBridge::shortReply(std::uint8_t bRequest, std::uint32_t bytes, int times) {
    std::lock_guard lock(mutex_);
    shorts_[bRequest] = {bytes, times};
}
// Leaves handlers, observers and the log in place.
void SimBridge::clearFaults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
    shorts_.clear();
}
std::vector<SimBridgeLogEntry> SimBridge::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}
std::vector<std::uint8_t> SimBridge::requestCodes() const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint8_t> codes;
    codes.reserve(log_.size());
    for (const auto& e : log_)
        codes.push_back(e.bRequest);
    return codes;
}
void SimBridge::clearLog() {
    std::lock_guard lock(mutex_);
    log_.clear();
}
SimBridge::Fifo SimBridge::fifo() const {
    std::lock_guard lock(mutex_);
    return fifo_;
}

SimBridge::MipiLink SimBridge::mipi() const {
    std::lock_guard lock(mutex_);
    return mipi_;
}
SimBridge::Port SimBridge::port(std::uint8_t bRequest) const {
    std::lock_guard lock(mutex_);
    // Looked up with find, because operator[] would insert a missing port and cannot be used in a
    // const method.
    auto it = ports_.find(bRequest);
    return it == ports_.end() ? Port{} : it->second;
}
void SimBridge::watchdogLocked(const SimVendorRequest& r) {
    switch (r.wValue) {
        case 0:
            // Only the flag is cleared; the last timeout and the refresh count remain readable.
            watchdog_.on = false;
            break;
        case 1:
            watchdog_.on = true;
            watchdog_.defaultTimeout = r.wIndex == 0;
            // Index 0 asks for the default time; any other index is the time in seconds, so 10
            // gives 10.
            watchdog_.timeoutSeconds = r.wIndex == 0 ? kWatchdogDefaultSeconds : r.wIndex;
            break;
        case 2:
            // A refresh is counted even while the watchdog is off, and it does not turn it on.
            ++watchdog_.refreshes;
            break;
        default:
            break;
    }
}

SimBridge::Watchdog SimBridge::watchdog() const {
    std::lock_guard lock(mutex_);
    return watchdog_;
}

SimBridge::GpioWord SimBridge::gpio() const {
    std::lock_guard lock(mutex_);
    return gpio_;
}
std::vector<std::uint8_t> SimBridge::ram(std::uint16_t address, std::size_t length) const {
    std::lock_guard lock(mutex_);
    // The 16-bit address is below kRamSize, so this cannot wrap. A range running past the end
    // comes back shorter than asked.
    const std::size_t n = std::min(length, kRamSize - address);
    return {ram_.begin() + address, ram_.begin() + address + n};
}
// Changes the RAM directly, so nothing is logged and no fault or handler applies. Bytes past the
// end are dropped.
void SimBridge::writeRam(std::uint16_t address, const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(mutex_);
    const std::size_t n = std::min(bytes.size(), kRamSize - address);
    std::copy_n(bytes.begin(), n, ram_.begin() + address);
}

}  // namespace sim::camreader
