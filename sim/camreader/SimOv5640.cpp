// The simulated OV5640 cameras of the two-camera reader.
#include "camreader/SimOv5640.h"

#include <utility>
#include <vector>

#include "camreader/SimBridge.h"
#include "camreader/SimI2CBus.h"

namespace sim::camreader {

SimOv5640::SimOv5640()
    : SimSensorBase({{0x300A, 0x56}, {0x300B, 0x40}, {kRegBusAddress, 0x78}},
                    SimRegisterWidth::Bits8) {}

std::uint8_t SimOv5640::busAddress() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::uint8_t>(getLocked(kRegBusAddress) >> 1);
}

void SimOv5640::setFocusPolls(int polls) {
    std::lock_guard lock(mutex_);
    focusPolls_ = polls;
}

int SimOv5640::focusCommands() const {
    std::lock_guard lock(mutex_);
    return focusCommands_;
}

void SimOv5640::holdBusAddress(bool hold) {
    std::lock_guard lock(mutex_);
    heldAddress_.reset();
    if (hold)
        heldAddress_ = getLocked(kRegBusAddress);
}

void SimOv5640::onWriteLocked(std::uint16_t address, std::uint16_t) {
    if (address == kRegBusAddress && heldAddress_)
        setLocked(kRegBusAddress, *heldAddress_);
    if (address == kRegFocusCommand) {
        ++focusCommands_;
        focusPending_ = focusPolls_;
    }
}

std::uint16_t SimOv5640::onReadLocked(std::uint16_t address) {
    if (address != kRegFocusStatus)
        return getLocked(address);
    if (focusPending_ > 0) {
        --focusPending_;
        return getLocked(address);
    }
    setLocked(address, 0);
    return 0;
}

// Routes each transfer by the 7-bit address of its id to the powered cameras answering there.
class SimOv5640Pair::Router final : public SimI2CDevice {
public:
    Router(std::uint16_t ownId, SimOv5640Pair& pair) : address_(ownId & 0x7F), pair_(pair) {}

    SimI2CAck writeReg(std::uint16_t reg, const std::vector<std::uint8_t>& data) override {
        const auto cameras = pair_.answering(address_);
        for (SimOv5640* camera : cameras)
            camera->writeReg(reg, data);
        return cameras.empty() ? SimI2CAck::Nack : SimI2CAck::Ack;
    }
    SimI2CAck readReg(std::uint16_t reg, std::size_t length,
                      std::vector<std::uint8_t>& out) override {
        const auto cameras = pair_.answering(address_);
        if (cameras.empty())
            return SimI2CAck::Nack;
        return cameras.front()->readReg(reg, length, out);
    }

private:
    const std::uint8_t address_;
    SimOv5640Pair& pair_;
};

SimOv5640Pair::SimOv5640Pair(std::function<bool()> gate)
    : alwaysPowered_(std::make_shared<SimOv5640>()),
      switched_(std::make_shared<SimOv5640>()),
      gate_(std::move(gate)) {}

std::vector<SimOv5640*> SimOv5640Pair::answering(std::uint8_t address) {
    std::vector<SimOv5640*> cameras;
    const bool powered = gate_ ? gate_() : true;
    if (powered != switchedPowered_) {
        // Power-up puts the camera back at its default address.
        if (powered)
            switched_->reset();
        switchedPowered_ = powered;
    }
    if (alwaysPowered_->busAddress() == address)
        cameras.push_back(alwaysPowered_.get());
    if (powered && switched_->busAddress() == address)
        cameras.push_back(switched_.get());
    return cameras;
}

void SimOv5640Pair::attachTo(SimI2CBus& bus) {
    bus.attach(kCamera1Id, std::make_shared<Router>(kCamera1Id, *this));
    bus.attach(kCamera2Id, std::make_shared<Router>(kCamera2Id, *this));
}

std::function<bool()> simGpioBit0(SimBridge& bridge) {
    return [&bridge] { return (bridge.gpio().value & 1) != 0; };
}

}  // namespace sim::camreader
