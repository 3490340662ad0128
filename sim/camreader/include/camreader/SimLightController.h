// The illumination controller on the camera reader's I2C bus: its plain two-byte commands, its
// queries, its alternate address, its boot loader and the faults a light must live with.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "camreader/SimI2CDevice.h"

namespace sim::camreader {

class SimI2CBus;
class SimHidI2CBridge;

// One plain write as the controller saw it, stamped with the platform clock.
struct SimLightCommand {
    std::uint64_t timeNs = 0;
    std::uint16_t id = 0;  // the address it came to
    std::vector<std::uint8_t> bytes;
};

// Which LED groups the controller lights, from the last group command it took.
struct SimLitGroups {
    bool white = false;
    bool infrared = false;
    bool ultraviolet = false;
    bool others = false;
    bool filter = false;
    bool operator==(const SimLitGroups& o) const {
        return white == o.white && infrared == o.infrared && ultraviolet == o.ultraviolet &&
               others == o.others && filter == o.filter;
    }
};

// Attach with attachTo(): it answers at kId, kAlternateId and, in boot-loader mode, at
// kBootLoaderId. Thread-safe; tests set state and read records while the bus calls in.
class SimLightController final {
public:
    static constexpr std::uint16_t kId = 0x0422;
    static constexpr std::uint16_t kAlternateId = 0x0C22;
    static constexpr std::uint16_t kBootLoaderId = 0x0423;

    // What {0x30, value} does to the family byte.
    enum class FamilyWrite : std::uint8_t { Accept, Ignore };

    explicit SimLightController(std::uint16_t version = 0x2C10);
    SimLightController(const SimLightController&) = delete;
    SimLightController& operator=(const SimLightController&) = delete;

    void attachTo(SimI2CBus& bus);
    // The HID bridge sends no bus selector, so both ids reach the one 7-bit address.
    void attachTo(SimHidI2CBridge& bridge);

    // State answered by the queries: 0x11 {revision, family}, 0x1D {charge, flag}, 0x1F
    // {value, 0}, 0x44 {limit}, 0x45 {state}, 0x07 {status}.
    void setVersion(std::uint16_t version);
    std::uint16_t version() const;
    void setFamilyWrite(FamilyWrite mode);
    void setCharge(std::uint8_t charge, std::uint8_t flag);
    void setSecondCharge(std::uint8_t value);
    void setPowerState(std::uint8_t state);
    void setStatus(std::uint8_t first, std::uint8_t second);
    std::uint8_t powerLimit() const;

    // The presence switch: a document on the glass answers the status query with {0x0D, 3},
    // none with {0x00, 3}. setStatus() answers any pair instead.
    void setDocumentPresent(bool present);
    // Status replies played one per status query before the steady one above.
    void queueStatus(std::uint8_t status, std::uint8_t sensor);
    // The feed motor: {0x12, on} asks for a state that the motor byte of the {0x32} query
    // shows after `polls` queries (0: at once); -1: the motor never moves.
    void setMotorLatency(int polls);
    std::uint8_t motor() const;
    // The motor as if it had been asked for this state and reached it.
    void setMotor(std::uint8_t on);
    // Called with each one-byte query, on the caller's thread, with no lock of this model held.
    void onQuery(std::function<void(std::uint8_t)> hook);

    // Faults: silent at one of the two addresses; boot-loader mode (silent at both, answering
    // at kBootLoaderId until it is sent the start byte 0x06 after its register 4 was read).
    void setAnswers(bool atId, bool atAlternate);
    // Refuses every command with this first byte at both addresses while answering the rest;
    // -1 takes all again.
    void refuseCommand(int command);
    void enterBootLoader();
    bool inBootLoader() const;

    std::vector<SimLightCommand> commands() const;
    // Only the bytes, in order: what tests compare with their tables.
    std::vector<std::vector<std::uint8_t>> commandBytes() const;
    void clearCommands();
    SimLitGroups litGroups() const;

private:
    class Face;
    SimI2CAck write(std::uint16_t id, const std::vector<std::uint8_t>& data);
    SimI2CAck writeLocked(std::uint16_t id, const std::vector<std::uint8_t>& data,
                          std::function<void(std::uint8_t)>& hook);
    SimI2CAck read(std::uint16_t id, std::size_t length, std::vector<std::uint8_t>& out);
    SimI2CAck readReg(std::uint16_t id, std::uint16_t reg, std::size_t length,
                      std::vector<std::uint8_t>& out);
    bool answersLocked(std::uint16_t id) const;

    mutable std::mutex mutex_;  // guards every member below
    std::uint16_t version_;
    FamilyWrite familyWrite_ = FamilyWrite::Accept;
    std::uint8_t charge_ = 100, chargeFlag_ = 0, secondCharge_ = 100;
    std::uint8_t powerLimit_ = 0, powerState_ = 1, status_[2] = {0, 0};
    bool atId_ = true, atAlternate_ = true;
    int refused_ = -1;
    bool bootLoader_ = false, bootRegisterRead_ = false;
    std::uint8_t pendingQuery_ = 0;
    std::deque<std::pair<std::uint8_t, std::uint8_t>> statusScript_;
    std::uint8_t motor_ = 0, motorTarget_ = 0;
    int motorLatency_ = 0, motorPollsLeft_ = 0;
    std::function<void(std::uint8_t)> queryHook_;
    std::vector<SimLightCommand> commands_;
    SimLitGroups lit_;
};

}  // namespace sim::camreader
