// The simulated older reader's lights controller.
#include "legacy/SimLegacyLights.h"

#include <platform/win32.h>

#include <algorithm>

#include "legacy/SimLegacyReader.h"

namespace sim::legacy {

// Plays the lights controller by installing firmware handlers for light commands, the status byte,
// beeps and presence queries. Light commands change the lamp state, which simLegacyLitGroups turns
// into the groups a frame renderer sees; for device types 5 and 12 that function reads the bridge
// port instead. Handlers and accessors share mutex_. The reader must outlive this object, because
// the destructor goes back to its firmware.
SimLegacyLights::SimLegacyLights(SimLegacyReader& reader) : reader_(reader) {
    SimLegacyFirmware& firmware = reader_.firmware();
    firmware.setHandler(0xE9, [this](const Bytes& c) {
        // command has released the mutex by the time the hook is copied and called, so the hook
        // sees the new lamp state and may call this object. It also runs for a command that was
        // answered with a planned fault.
        const Bytes reply = command(c);
        std::function<void(const SimLegacyLightCommand&)> hook;
        {
            std::lock_guard lock(mutex_);
            hook = hook_;
        }
        if (hook && c.size() >= 3)
            hook(SimLegacyLightCommand{c[1], c[2]});
        return reply;
    });
    firmware.setHandler(0xFD, [this](const Bytes&) {
        std::lock_guard lock(mutex_);
        return Bytes{0xFD, 0, statusByte_, 0};
    });
    firmware.setHandler(0xFA, [this](const Bytes&) {
        std::lock_guard lock(mutex_);
        ++beeps_;
        return Bytes{0xFA, 0};
    });
    firmware.setHandler(0xE8, [this](const Bytes&) {
        std::lock_guard lock(mutex_);
        // Every query is timed, including those answered with a fault status.
        presenceQueries_.push_back(platform::clock::nowMs());
        std::uint8_t status = 0;
        // A fault changes only the status byte; the presence value is still sent. A negative count
        // never runs down.
        if (presenceFault_.second != 0) {
            status = presenceFault_.first;
            if (presenceFault_.second > 0)
                --presenceFault_.second;
        }
        return Bytes{0xE8, status, presence_, 0};
    });
}

// The handlers hold a pointer to this object, so they must go before it does. The firmware's
// built-in answers take over.
SimLegacyLights::~SimLegacyLights() {
    SimLegacyFirmware& firmware = reader_.firmware();
    for (std::uint8_t code : {0xE9, 0xFD, 0xFA, 0xE8})
        firmware.setHandler(code, nullptr);
}

// The key is the light command in the second byte, not the firmware code 0xE9. A negative count
// fails it without end, and zero plans nothing.
void SimLegacyLights::failCommand(std::uint8_t command, std::uint8_t status, int times) {
    std::lock_guard lock(mutex_);
    faults_[command] = {status, times};
}

void SimLegacyLights::setStatusByte(std::uint8_t value) {
    std::lock_guard lock(mutex_);
    statusByte_ = value;
}

void SimLegacyLights::setPresence(std::uint8_t presence) {
    std::lock_guard lock(mutex_);
    presence_ = presence;
}

void SimLegacyLights::failPresence(std::uint8_t status, int times) {
    std::lock_guard lock(mutex_);
    presenceFault_ = {status, times};
}

std::vector<std::uint64_t> SimLegacyLights::presenceQueries() const {
    std::lock_guard lock(mutex_);
    return presenceQueries_;
}

std::vector<SimLegacyLightCommand> SimLegacyLights::commands() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::vector<SimLegacyLightCommand> SimLegacyLights::commandsWith(std::uint8_t command) const {
    std::lock_guard lock(mutex_);
    std::vector<SimLegacyLightCommand> picked;
    std::copy_if(log_.begin(), log_.end(), std::back_inserter(picked),
                 [command](const SimLegacyLightCommand& c) { return c.command == command; });
    return picked;
}

SimLegacyLamps SimLegacyLights::lamps() const {
    std::lock_guard lock(mutex_);
    return lamps_;
}

int SimLegacyLights::beeps() const {
    std::lock_guard lock(mutex_);
    return beeps_;
}

// Beeps, lamps, faults and the hook stay as they are.
void SimLegacyLights::clearLog() {
    std::lock_guard lock(mutex_);
    log_.clear();
    presenceQueries_.clear();
}

void SimLegacyLights::onCommand(std::function<void(const SimLegacyLightCommand&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

Bytes SimLegacyLights::command(const Bytes& c) {
    std::lock_guard lock(mutex_);
    // Too short to hold a command and its argument, so it is refused and not logged.
    if (c.size() < 3)
        return Bytes{0xE9, 1};
    const SimLegacyLightCommand command{c[1], c[2]};
    log_.push_back(command);
    const auto fault = faults_.find(command.command);
    // The command is already in the log, but a planned fault returns before the lamps change.
    if (fault != faults_.end() && fault->second.second != 0) {
        const std::uint8_t status = fault->second.first;
        if (fault->second.second > 0 && --fault->second.second == 0)
            faults_.erase(fault);
        return Bytes{0xE9, status};
    }
    switch (command.command) {
        case 0x00:
            // Turns off these three only; mode128 and the diode colours keep their values.
            lamps_.white = lamps_.infrared = lamps_.group = 0;
            break;
        case 0x01:
            lamps_.white = command.argument;
            break;
        case 0x05:
            lamps_.infrared = command.argument;
            break;
        case 0x0F:
            lamps_.group = command.argument;
            break;
        case 0x10:
            lamps_.mode128 = command.argument;
            break;
        // 0x20, 0x21 and 0x22 select colours 1, 2 and 3, but 0x22 with argument 0 turns this diode
        // off. The argument is ignored for the other two.
        case 0x20:
        case 0x21:
        case 0x22:
            lamps_.diodeColour[0] =
                command.argument == 0 && command.command == 0x22 ? 0 : command.command - 0x20 + 1;
            break;
        // 0x23 to 0x25 give colours 1 to 3 for the second diode, whose off is the separate command
        // 0x26.
        case 0x23:
        case 0x24:
        case 0x25:
            lamps_.diodeColour[1] = command.command - 0x23 + 1;
            break;
        case 0x26:
            lamps_.diodeColour[1] = 0;
            break;
        // Unknown commands change nothing but still get status 0.
        default:
            break;
    }
    return Bytes{0xE9, 0};
}

camreader::SimLitGroups simLegacyLitGroups(const SimLegacyLights* controller,
                                           SimLegacyReader& reader, int deviceType) {
    camreader::SimLitGroups lit;
    // These two types use different port bits, so the type must be right: port 0x80 means white on
    // type 5 and infrared on type 12. No controller is needed for them.
    if (deviceType == 5 || deviceType == 12) {
        const std::uint8_t port = reader.bridge().port();
        lit.white = (port & (deviceType == 5 ? 0x80 : 0x40)) != 0;
        lit.infrared = (port & (deviceType == 5 ? 0x20 : 0x80)) != 0;
        lit.others = deviceType == 5 && (port & 0x10) != 0;
        return lit;
    }
    // Other types without a controller get the default groups.
    if (controller == nullptr)
        return lit;
    // One copy taken under the controller's lock keeps the four groups consistent with each other.
    const SimLegacyLamps lamps = controller->lamps();
    lit.white = lamps.white != 0;
    lit.infrared = lamps.infrared != 0;
    lit.others = lamps.group != 0;
    lit.filter = lamps.mode128 != 0;
    return lit;
}

}  // namespace sim::legacy
