/*
 * Simulates a light controller that answers at several bus addresses through small Face adapters,
 * all sharing one state behind one mutex. A write of two or more bytes is a command that changes
 * lamps, motor, version or power limit; a one-byte write selects a query, and the next read builds
 * its answer. In boot loader mode only the boot loader's address answers, and leaving that mode
 * takes a register read followed by a start byte. The setters prepare what queries will answer,
 * and the command log shows what was received.
 */
#include "camreader/SimLightController.h"

#include <platform/Time.h>

#include "camreader/SimHidI2CBridge.h"
#include "camreader/SimI2CBus.h"

namespace sim::camreader {

// The controller as one address of the bus sees it.
class SimLightController::Face final : public SimI2CDevice {
public:
    Face(SimLightController& owner, std::uint16_t id) : owner_(owner), id_(id) {}
    // Register-style writes are refused at every address; the one register-style access that can
    // succeed is the boot loader read in the owner's readReg.
    SimI2CAck writeReg(std::uint16_t, const std::vector<std::uint8_t>&) override {
        return SimI2CAck::Nack;
    }
    SimI2CAck readReg(std::uint16_t reg, std::size_t length,
                      std::vector<std::uint8_t>& out) override {
        return owner_.readReg(id_, reg, length, out);
    }
    SimI2CAck write(const std::vector<std::uint8_t>& data) override {
        return owner_.write(id_, data);
    }
    SimI2CAck read(std::size_t length, std::vector<std::uint8_t>& out) override {
        return owner_.read(id_, length, out);
    }

private:
    // Held by reference, so the controller must outlive every bus or bridge that still holds one
    // of its faces.
    SimLightController& owner_;
    std::uint16_t id_;
};

SimLightController::SimLightController(std::uint16_t version) : version_(version) {}

void SimLightController::attachTo(SimI2CBus& bus) {
    // All three addresses are attached up front; answersLocked decides at each transfer which of
    // them respond, so a mode change needs no re-attaching.
    for (std::uint16_t id : {kId, kAlternateId, kBootLoaderId})
        bus.attach(id, std::make_shared<Face>(*this, id));
}

void SimLightController::setVersion(std::uint16_t version) {
    std::lock_guard lock(mutex_);
    version_ = version;
}

void SimLightController::attachTo(SimHidI2CBridge& bridge) {
    bridge.attach(static_cast<std::uint8_t>(kId & 0xFF), std::make_shared<Face>(*this, kId));
}

std::uint16_t SimLightController::version() const {
    std::lock_guard lock(mutex_);
    return version_;
}

void SimLightController::setFamilyWrite(FamilyWrite mode) {
    std::lock_guard lock(mutex_);
    familyWrite_ = mode;
}

void SimLightController::setCharge(std::uint8_t charge, std::uint8_t flag) {
    std::lock_guard lock(mutex_);
    charge_ = charge;
    chargeFlag_ = flag;
}

void SimLightController::setSecondCharge(std::uint8_t value) {
    std::lock_guard lock(mutex_);
    secondCharge_ = value;
}

void SimLightController::setPowerState(std::uint8_t state) {
    std::lock_guard lock(mutex_);
    powerState_ = state;
}

void SimLightController::setStatus(std::uint8_t first, std::uint8_t second) {
    std::lock_guard lock(mutex_);
    status_[0] = first;
    status_[1] = second;
}

std::uint8_t SimLightController::powerLimit() const {
    std::lock_guard lock(mutex_);
    return powerLimit_;
}

void SimLightController::setAnswers(bool atId, bool atAlternate) {
    std::lock_guard lock(mutex_);
    atId_ = atId;
    atAlternate_ = atAlternate;
}

void SimLightController::refuseCommand(int command) {
    std::lock_guard lock(mutex_);
    refused_ = command;
}

void SimLightController::enterBootLoader() {
    std::lock_guard lock(mutex_);
    bootLoader_ = true;
    // Each entry starts the exit sequence afresh: a register read from an earlier stay must not
    // let the start byte through.
    bootRegisterRead_ = false;
}

bool SimLightController::inBootLoader() const {
    std::lock_guard lock(mutex_);
    return bootLoader_;
}

std::vector<SimLightCommand> SimLightController::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

std::vector<std::vector<std::uint8_t>> SimLightController::commandBytes() const {
    std::lock_guard lock(mutex_);
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& c : commands_)
        out.push_back(c.bytes);
    return out;
}

void SimLightController::clearCommands() {
    std::lock_guard lock(mutex_);
    commands_.clear();
}

SimLitGroups SimLightController::litGroups() const {
    std::lock_guard lock(mutex_);
    return lit_;
}

// The caller must hold mutex_. The boot loader's address and the two normal ones exclude each
// other: whichever mode is active, the other side is refused.
bool SimLightController::answersLocked(std::uint16_t id) const {
    if (id == kBootLoaderId)
        return bootLoader_;
    if (bootLoader_)
        return false;
    return id == kId ? atId_ : atAlternate_;
}

void SimLightController::setDocumentPresent(bool present) {
    // No lock is taken here because setStatus takes it. Entries queued by queueStatus are still
    // answered before this status.
    setStatus(present ? 0x0D : 0x00, 3);
}

void SimLightController::queueStatus(std::uint8_t status, std::uint8_t sensor) {
    std::lock_guard lock(mutex_);
    // Each entry serves one read of query 0x07; once the queue is empty, reads fall back to the
    // fixed status pair.
    statusScript_.emplace_back(status, sensor);
}

void SimLightController::setMotorLatency(int polls) {
    std::lock_guard lock(mutex_);
    // Counted in reads of query 0x32. A new value is loaded into the countdown only by the next
    // 0x12 command.
    motorLatency_ = polls;
}

std::uint8_t SimLightController::motor() const {
    std::lock_guard lock(mutex_);
    return motor_;
}

void SimLightController::setMotor(std::uint8_t on) {
    std::lock_guard lock(mutex_);
    // State and target change together, so no movement stays pending for later polls to finish.
    motor_ = motorTarget_ = on != 0 ? 1 : 0;
}

void SimLightController::onQuery(std::function<void(std::uint8_t)> hook) {
    std::lock_guard lock(mutex_);
    queryHook_ = std::move(hook);
}

SimI2CAck SimLightController::write(std::uint16_t id, const std::vector<std::uint8_t>& data) {
    std::function<void(std::uint8_t)> hook;
    // The hook is copied out under the lock but called after its release, so it can call setters
    // such as setStatus without locking the mutex twice. It runs before this write returns, so the
    // read that follows sees its changes. It is filled only for one-byte writes, which makes
    // data[0] valid.
    const SimI2CAck ack = writeLocked(id, data, hook);
    if (hook)
        hook(data[0]);
    return ack;
}

SimI2CAck SimLightController::writeLocked(std::uint16_t id, const std::vector<std::uint8_t>& data,
                                          std::function<void(std::uint8_t)>& hook) {
    // Takes the mutex itself in spite of the method's name, so the caller must not already hold
    // it.
    std::lock_guard lock(mutex_);
    if (!answersLocked(id) || data.empty())
        return SimI2CAck::Nack;
    if (id == kBootLoaderId) {
        // The start byte only counts once the boot loader's register was read.
        if (data[0] == 0x06 && bootRegisterRead_)
            bootLoader_ = false;
        return SimI2CAck::Ack;
    }
    // Only writes with an argument are refused; a one-byte query with the same code still passes.
    // A refused command is not logged.
    if (data.size() >= 2 && data[0] == refused_)
        return SimI2CAck::Nack;
    // Logged before it is interpreted, so queries and unknown commands appear too, while boot
    // loader writes do not.
    commands_.push_back({platform::clock::nowNs(), id, data});
    if (data.size() == 1) {
        // The selection lasts until the next one-byte write: repeated reads answer the same query,
        // and commands in between do not disturb it.
        pendingQuery_ = data[0];
        hook = queryHook_;
        return SimI2CAck::Ack;
    }
    const std::uint8_t command = data[0];
    const std::uint8_t argument = data[1];
    switch (command) {
        case 0x00:
            // The filter is left out on purpose of the reset: command 0x10 alone changes it.
            lit_.white = lit_.infrared = lit_.ultraviolet = lit_.others = false;
            break;
        case 0x01:
            // A lamp command replaces whatever group was lit and carries the filter over. The
            // argument plays no part, so even a zero argument lights the group.
            lit_ = SimLitGroups{true, false, false, false, lit_.filter};
            break;
        case 0x05:
            lit_ = SimLitGroups{false, true, false, false, lit_.filter};
            break;
        case 0x0B:
            lit_ = SimLitGroups{false, false, true, false, lit_.filter};
            break;
        case 0x02:
        case 0x03:
        case 0x08:
        case 0x0C:
        case 0x0F:
        case 0x18:
        case 0x19:
        case 0x1A:
            lit_ = SimLitGroups{false, false, false, true, lit_.filter};
            break;
        case 0x10:
            lit_.filter = argument != 0;
            break;
        case 0x30:
            // Only the high byte is replaced: version 0x0105 with argument 0x02 becomes 0x0205. In
            // any other mode the command is acknowledged without effect.
            if (familyWrite_ == FamilyWrite::Accept)
                version_ = static_cast<std::uint16_t>((argument << 8) | (version_ & 0xFF));
            break;
        case 0x43:
            powerLimit_ = argument;
            break;
        case 0x12:
            motorTarget_ = argument != 0 ? 1 : 0;
            // With a latency of 3, the first two 0x32 reads still report the old state and the
            // third reports the new one. A latency of 0 switches at once.
            motorPollsLeft_ = motorLatency_;
            if (motorLatency_ == 0)
                motor_ = motorTarget_;
            break;
        default:
            break;
    }
    return SimI2CAck::Ack;
}

SimI2CAck SimLightController::read(std::uint16_t id, std::size_t length,
                                   std::vector<std::uint8_t>& out) {
    std::lock_guard lock(mutex_);
    if (!answersLocked(id))
        return SimI2CAck::Nack;
    std::vector<std::uint8_t> reply;
    if (id == kBootLoaderId) {
        reply = {0x06};
    } else {
        switch (pendingQuery_) {
            case 0x11:
                // Low byte first: version 0x0205 is sent as 0x05, 0x02.
                reply = {static_cast<std::uint8_t>(version_),
                         static_cast<std::uint8_t>(version_ >> 8)};
                break;
            case 0x1D:
                reply = {charge_, chargeFlag_};
                break;
            case 0x1F:
                reply = {secondCharge_, 0};
                break;
            case 0x44:
                reply = {powerLimit_};
                break;
            case 0x45:
                reply = {powerState_};
                break;
            case 0x07:
                if (!statusScript_.empty()) {
                    reply = {statusScript_.front().first, statusScript_.front().second};
                    statusScript_.pop_front();
                } else {
                    reply = {status_[0], status_[1]};
                }
                break;
            case 0x32:
                // A motor with a latency reaches its state at the query that uses the last one.
                if (motor_ != motorTarget_ && motorLatency_ > 0 && --motorPollsLeft_ <= 0)
                    motor_ = motorTarget_;
                reply = {0x32, motor_};
                break;
            default:
                reply = {0, 0};
                break;
        }
    }
    // The caller's length decides the size: a short answer is padded with zeros and a long one is
    // cut, so a one-byte version read yields the low byte alone.
    reply.resize(length, 0);
    out = reply;
    return SimI2CAck::Ack;
}

SimI2CAck SimLightController::readReg(std::uint16_t id, std::uint16_t reg, std::size_t length,
                                      std::vector<std::uint8_t>& out) {
    std::lock_guard lock(mutex_);
    if (id != kBootLoaderId || !bootLoader_ || reg != 4)
        return SimI2CAck::Nack;
    // This read arms the exit: without it, writeLocked acknowledges the start byte but stays in
    // the boot loader.
    bootRegisterRead_ = true;
    out.assign(length, 0x42);
    return SimI2CAck::Ack;
}

}  // namespace sim::camreader
