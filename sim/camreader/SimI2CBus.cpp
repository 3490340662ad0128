// The simulated reader's I2C buses: device map, fault injection, log and the bridge requests.
#include "camreader/SimI2CBus.h"

namespace sim::camreader {

namespace {

// Routes I2C transfers to the attached device models, either from direct calls or from vendor
// requests that handle sorts by request code. Both ways take the lock once and end in the same
// locked transfer methods, which resolve the alias, use up an injected refusal if one is due, call
// the model and log the outcome. nackReply turns a refusal into the vendor reply that fits the
// direction. Models are called with the bus mutex held.
constexpr std::uint8_t kDirectionRead = 0;
constexpr std::uint8_t kDirectionWrite = 1;

// A refused write fails the request, but a refused read succeeds with the single byte kNackStatus.
// For a one-byte read, only the value tells a refusal from data.
SimVendorReply nackReply(const SimVendorRequest& request) {
    if (request.direction != kDirectionRead)
        return SimVendorReply::failure(ERROR_GEN_FAILURE);
    // Never more than was asked: a zero-length read gets no status byte.
    if (request.replyCapacity == 0)
        return SimVendorReply::bytes({});
    return SimVendorReply::bytes({SimI2CBus::kNackStatus});
}

}  // namespace

void SimI2CBus::attach(std::uint16_t id, std::shared_ptr<SimI2CDevice> device) {
    std::lock_guard lock(mutex_);
    auto& slot = devices_[id];
    // A replaced model moves to retired_ instead of being released, so a plain pointer to it stays
    // valid while the bus keeps that list.
    if (slot)
        retired_.push_back(std::move(slot));
    slot = std::move(device);
}

void SimI2CBus::detach(std::uint16_t id) {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(id);
    if (it == devices_.end())
        return;
    // Kept alive for the same reason as in attach. Aliases and refusals set for this id remain and
    // apply again if a device is attached later.
    retired_.push_back(std::move(it->second));
    devices_.erase(it);
}

void SimI2CBus::alias(std::uint16_t aliasId, std::uint16_t targetId) {
    std::lock_guard lock(mutex_);
    aliases_[aliasId] = targetId;
}

void SimI2CBus::removeAlias(std::uint16_t aliasId) {
    std::lock_guard lock(mutex_);
    aliases_.erase(aliasId);
}

bool SimI2CBus::isPresent(std::uint16_t id) const {
    std::lock_guard lock(mutex_);
    // Follows aliases but ignores injected refusals: a device set to refuse everything still
    // counts as present.
    return resolveLocked(id) != nullptr;
}

void SimI2CBus::nack(std::uint16_t id, int count) {
    std::lock_guard lock(mutex_);
    // A count of 3 refuses the next three transfers, 0 removes the fault, and kAlways refuses
    // until it is cleared.
    if (count == 0)
        nacks_.erase(id);
    else
        nacks_[id] = count;
}

void SimI2CBus::clearNack(std::uint16_t id) {
    std::lock_guard lock(mutex_);
    nacks_.erase(id);
}

void SimI2CBus::setRawTarget(std::optional<std::uint16_t> id) {
    std::lock_guard lock(mutex_);
    // With no target, raw writes are acknowledged without reaching a device.
    rawTarget_ = id;
}

SimI2CAck SimI2CBus::writeReg(std::uint16_t id, std::uint16_t reg,
                              const std::vector<std::uint8_t>& data) {
    std::lock_guard lock(mutex_);
    return writeRegLocked(id, reg, data);
}

SimI2CAck SimI2CBus::readReg(std::uint16_t id, std::uint16_t reg, std::size_t length,
                             std::vector<std::uint8_t>& out) {
    std::lock_guard lock(mutex_);
    return readRegLocked(id, reg, length, out);
}

SimI2CAck SimI2CBus::write(std::uint16_t id, const std::vector<std::uint8_t>& data) {
    std::lock_guard lock(mutex_);
    return writeLocked(id, data);
}

SimI2CAck SimI2CBus::read(std::uint16_t id, std::size_t length, std::vector<std::uint8_t>& out) {
    std::lock_guard lock(mutex_);
    return readLocked(id, length, out);
}

SimI2CAck SimI2CBus::raw(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(mutex_);
    return rawLocked(bytes);
}

SimVendorReply SimI2CBus::handle(const SimVendorRequest& request) {
    // Held for the whole request, which is why the handlers below call the locked methods rather
    // than the public ones, which lock for themselves.
    std::lock_guard lock(mutex_);
    switch (request.bRequest) {
        case kRegisterRequest:
            return handleRegisterLocked(request);
        case kPlainRequest:
            return handlePlainLocked(request);
        case kRawRequest:
            return handleRawLocked(request);
        default:
            return SimVendorReply::failure(ERROR_INVALID_FUNCTION);
    }
}

SimVendorHandler SimI2CBus::handler() {
    // The handler captures this, so the bus must outlive it.
    return [this](const SimVendorRequest& request) { return handle(request); };
}

std::vector<SimI2CTransaction> SimI2CBus::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

void SimI2CBus::clearLog() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

SimI2CDevice* SimI2CBus::resolveLocked(std::uint16_t id) const {
    const auto alias = aliases_.find(id);
    // An alias wins over a device attached under the same id, and only one step is followed: with
    // 1 aliased to 2 and 2 to 3, id 1 reaches device 2.
    const std::uint16_t target = alias == aliases_.end() ? id : alias->second;
    const auto it = devices_.find(target);
    return it == devices_.end() ? nullptr : it->second.get();
}

// Looks for a fault on the id as addressed, then on its alias target, and uses up at most one. A
// fault on the target thus also hits transfers made through the alias, but a fault on the alias
// leaves direct transfers to the target alone.
bool SimI2CBus::takeNackLocked(std::uint16_t id) {
    auto take = [this](std::uint16_t key) {
        const auto it = nacks_.find(key);
        if (it == nacks_.end())
            return false;
        // The entry goes when its count reaches 0; kAlways is tested first so that it is not
        // counted down.
        if (it->second != kAlways && --it->second == 0)
            nacks_.erase(it);
        return true;
    };
    if (take(id))
        return true;
    const auto alias = aliases_.find(id);
    return alias != aliases_.end() && take(alias->second);
}

void SimI2CBus::recordLocked(std::uint16_t id, SimI2COperation operation, std::uint16_t reg,
                             std::vector<std::uint8_t> bytes, SimI2CAck ack) {
    // Logs the id as addressed, before any alias, so the log shows what the host sent.
    log_.push_back({id, operation, reg, std::move(bytes), ack == SimI2CAck::Ack});
}

SimVendorReply SimI2CBus::handleRegisterLocked(const SimVendorRequest& request) {
    if (request.direction == kDirectionWrite) {
        // wValue carries the device id and wIndex the register; for a read, the reply capacity is
        // the length asked for.
        if (writeRegLocked(request.wValue, request.wIndex, request.payload) == SimI2CAck::Nack)
            return nackReply(request);
        return SimVendorReply::bytes({});
    }
    std::vector<std::uint8_t> data;
    if (readRegLocked(request.wValue, request.wIndex, request.replyCapacity, data) ==
        SimI2CAck::Nack)
        return nackReply(request);
    return SimVendorReply::bytes(std::move(data));
}

SimVendorReply SimI2CBus::handlePlainLocked(const SimVendorRequest& request) {
    // Same scheme as the register form, but wIndex is not used: the payload goes to the device as
    // it is.
    if (request.direction == kDirectionWrite) {
        if (writeLocked(request.wValue, request.payload) == SimI2CAck::Nack)
            return nackReply(request);
        return SimVendorReply::bytes({});
    }
    std::vector<std::uint8_t> data;
    if (readLocked(request.wValue, request.replyCapacity, data) == SimI2CAck::Nack)
        return nackReply(request);
    return SimVendorReply::bytes(std::move(data));
}

SimVendorReply SimI2CBus::handleRawLocked(const SimVendorRequest& request) {
    // The raw command only writes; a read form is not part of the bridge's request set.
    if (request.direction != kDirectionWrite)
        return SimVendorReply::failure(ERROR_INVALID_FUNCTION);
    if (rawLocked(request.payload) == SimI2CAck::Nack)
        return nackReply(request);
    return SimVendorReply::bytes({});
}

SimI2CAck SimI2CBus::writeRegLocked(std::uint16_t id, std::uint16_t reg,
                                    const std::vector<std::uint8_t>& data) {
    SimI2CDevice* device = resolveLocked(id);
    SimI2CAck ack = SimI2CAck::Nack;
    // The device test comes first, so transfers to an absent id do not use up refusals. The
    // refusal is taken before the call, so a refused transfer leaves the model untouched.
    if (device != nullptr && !takeNackLocked(id))
        ack = device->writeReg(reg, data);
    // Refused writes are logged too, with the bytes that were tried.
    recordLocked(id, SimI2COperation::WriteReg, reg, data, ack);
    return ack;
}

SimI2CAck SimI2CBus::readRegLocked(std::uint16_t id, std::uint16_t reg, std::size_t length,
                                   std::vector<std::uint8_t>& out) {
    // Cleared before anything can fail, so a caller reusing its buffer does not see old bytes
    // after a refusal.
    out.clear();
    SimI2CDevice* device = resolveLocked(id);
    SimI2CAck ack = SimI2CAck::Nack;
    if (device != nullptr && !takeNackLocked(id))
        ack = device->readReg(reg, length, out);
    // Drops whatever a model put in the buffer before it refused, so the log entry is empty as
    // well.
    if (ack == SimI2CAck::Nack)
        out.clear();
    // A model may not answer more than was asked.
    if (out.size() > length)
        out.resize(length);
    // Logged after trimming, so the entry holds exactly the bytes the caller gets.
    recordLocked(id, SimI2COperation::ReadReg, reg, out, ack);
    return ack;
}

SimI2CAck SimI2CBus::writeLocked(std::uint16_t id, const std::vector<std::uint8_t>& data) {
    SimI2CDevice* device = resolveLocked(id);
    SimI2CAck ack = SimI2CAck::Nack;
    if (device != nullptr && !takeNackLocked(id))
        ack = device->write(data);
    // Plain transfers have no register, so 0 is logged in its place.
    recordLocked(id, SimI2COperation::Write, 0, data, ack);
    return ack;
}

SimI2CAck SimI2CBus::readLocked(std::uint16_t id, std::size_t length,
                                std::vector<std::uint8_t>& out) {
    out.clear();
    SimI2CDevice* device = resolveLocked(id);
    SimI2CAck ack = SimI2CAck::Nack;
    if (device != nullptr && !takeNackLocked(id))
        ack = device->read(length, out);
    if (ack == SimI2CAck::Nack)
        out.clear();
    // Cuts a longer answer down to the request; a shorter one is passed on as it is.
    if (out.size() > length)
        out.resize(length);
    recordLocked(id, SimI2COperation::Read, 0, out, ack);
    return ack;
}

SimI2CAck SimI2CBus::rawLocked(const std::vector<std::uint8_t>& bytes) {
    // Starts from Ack for the case without a target; once a target is set, the result is Nack
    // unless its device accepts the bytes.
    SimI2CAck ack = SimI2CAck::Ack;
    std::uint16_t id = 0;
    if (rawTarget_) {
        id = *rawTarget_;
        SimI2CDevice* device = resolveLocked(id);
        ack = SimI2CAck::Nack;
        if (device != nullptr && !takeNackLocked(id))
            ack = device->raw(bytes);
    }
    // A raw write without a target is still logged, under id 0.
    recordLocked(id, SimI2COperation::Raw, 0, bytes, ack);
    return ack;
}

}  // namespace sim::camreader
