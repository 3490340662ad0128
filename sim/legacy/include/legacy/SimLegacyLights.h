// The older reader's lights controller behind the bridge: the {E9, command, argument} carrier,
// its version (EF, from the firmware's records), its status byte (FD), the beeper (FA) and the
// presence status (E8).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "camreader/SimLightController.h"
#include "legacy/SimLegacyFirmware.h"

namespace sim::legacy {

class SimLegacyReader;

struct SimLegacyLightCommand {
    std::uint8_t command = 0;
    std::uint8_t argument = 0;
    bool operator==(const SimLegacyLightCommand& o) const {
        return command == o.command && argument == o.argument;
    }
};

// What the lamps show after the commands so far.
struct SimLegacyLamps {
    std::uint8_t white = 0;     // LED bits of command 0x01
    std::uint8_t infrared = 0;  // LED bits of command 0x05
    std::uint8_t group = 0;     // argument of command 0x0F
    std::uint8_t mode128 = 0;
    int diodeColour[2] = {0, 0};
    bool any() const { return white != 0 || infrared != 0 || group != 0; }
};

// Installs its handlers on the reader's firmware; takes them away when destroyed. The reader
// must outlive it. Thread-safe.
class SimLegacyLights final {
public:
    explicit SimLegacyLights(SimLegacyReader& reader);
    ~SimLegacyLights();
    SimLegacyLights(const SimLegacyLights&) = delete;
    SimLegacyLights& operator=(const SimLegacyLights&) = delete;

    // The controller answers the next command of this code with status (n times, or always).
    void failCommand(std::uint8_t command, std::uint8_t status, int times = 1);
    void setStatusByte(std::uint8_t value);
    void setPresence(std::uint8_t presence);
    // The document switch: {E8} answers presence byte 0x0D while a document lies on the glass.
    void setDocument(bool present) { setPresence(present ? 0x0D : 0x00); }
    // The next presence queries (n, or all with -1) answer with status instead of 0.
    void failPresence(std::uint8_t status, int times = 1);
    // The clock's time of every presence query so far.
    std::vector<std::uint64_t> presenceQueries() const;

    // Runs on the caller's thread after each {E9} command has taken effect, with no lock of the
    // controller held (it may send commands itself); nullptr takes it away.
    void onCommand(std::function<void(const SimLegacyLightCommand&)> hook);

    std::vector<SimLegacyLightCommand> commands() const;
    std::vector<SimLegacyLightCommand> commandsWith(std::uint8_t command) const;
    SimLegacyLamps lamps() const;
    int beeps() const;
    void clearLog();

private:
    Bytes command(const Bytes& c);

    SimLegacyReader& reader_;
    mutable std::mutex mutex_;  // guards the members below
    std::map<std::uint8_t, std::pair<std::uint8_t, int>> faults_;
    std::vector<SimLegacyLightCommand> log_;
    std::function<void(const SimLegacyLightCommand&)> hook_;
    SimLegacyLamps lamps_;
    std::uint8_t statusByte_ = 0;
    std::uint8_t presence_ = 0;
    std::pair<std::uint8_t, int> presenceFault_{0, 0};
    std::vector<std::uint64_t> presenceQueries_;
    int beeps_ = 0;
};

// Which groups shine on the scene of a reader: the lights controller's LEDs, or on device types
// 5 and 12 the lamps on the bridge's port (type 5: 0x80 white, 0x20 and 0x40 infrared, the
// lamps chip 0x1621 and the other chips look through, 0x10 the third lamp; type 12: 0x40 white,
// 0x80 infrared). controller may be null.
camreader::SimLitGroups simLegacyLitGroups(const SimLegacyLights* controller,
                                           SimLegacyReader& reader, int deviceType);

}  // namespace sim::legacy
