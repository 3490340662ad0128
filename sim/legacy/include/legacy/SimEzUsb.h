// The older reader's USB bridge chip: its 8051 CPU, program RAM, boot EEPROM, I2C bus and
// output port, as the driver's controls and the command channel reach them.
#pragma once

#include <platform/win32.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camreader/SimI2CBus.h"
#include "legacy/SimLegacyEeprom.h"

namespace sim::legacy {

class SimLegacyDriver;
class SimLegacyFirmware;

// What the bridge CPU runs, known by the 16-byte signature at kSignatureAddress.
enum class SimBridgeProgram : std::uint8_t {
    None,            // held in reset
    EepromLoader,    // answers only the EEPROM vendor request
    ReaderFirmware,  // answers only the command channel
    Unknown,         // runs, answers nothing
};

struct SimEzUsbEvent {
    enum class Kind : std::uint8_t { Hold, Run, RamWrite, RamRefused, PowerCycle };
    Kind kind = Kind::Hold;
    std::uint16_t address = 0;                          // RamWrite, RamRefused
    std::size_t length = 0;                             // RamWrite, RamRefused
    SimBridgeProgram program = SimBridgeProgram::None;  // Run: what started

    bool operator==(const SimEzUsbEvent& other) const {
        return kind == other.kind && address == other.address && length == other.length &&
               program == other.program;
    }
};

// USB identity the bridge enumerates with.
struct SimBridgeIdentity {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t release = 0x0100;
};

// The CPU is held or run through the CPU control register (vendor request 0xA0 at 0xE600,
// I/O control 0x222014). RAM (0x0000-0x3FFF and 0xE000-0xE1FF) is written through 0x22206D
// only while the CPU is held: a write into a running program is refused. The program that runs
// is recognised by its signature when the CPU starts. At construction the bridge runs the
// reader firmware, as after the driver's own download.
//
// A power cycle reads the EEPROM boot byte: 0xC0 enumerates with the header's ids and waits
// with the CPU held; 0xC2 loads the program records that follow the header and runs it; any
// other value enumerates with the default identity, CPU held.
//
// Behind the reader firmware: an I2C bus (commands 0xD2 read, 0xD3 write; device = byte 1 >> 1;
// a device that does not answer gives status kI2CNackStatus) and an 8-bit output port (0xE5
// read, 0xE6 write of value under mask). Thread-safe: one mutex guards the chip's state; the
// EEPROM and the bus guard their own.
class SimEzUsb final {
public:
    static constexpr std::uint16_t kSignatureAddress = 0x0040;
    static constexpr std::size_t kSignatureBytes = 16;
    static constexpr char kLoaderSignature[] = "PLW-RI-EELOADER";
    static constexpr char kFirmwareSignature[] = "PLW-RI-FIRMWARE";
    static constexpr std::size_t kProgramRam = 0x4000;
    static constexpr std::uint16_t kScratchRam = 0xE000;
    static constexpr std::size_t kScratchBytes = 0x200;
    static constexpr std::size_t kMaxRamWrite = 64;
    static constexpr std::uint8_t kI2CNackStatus = 0x01;

    explicit SimEzUsb(SimBridgeIdentity identity);

    // Serves the bridge's controls on driver and the I2C and port commands on its firmware;
    // the driver keeps bridge alive.
    static void attach(const std::shared_ptr<SimEzUsb>& bridge, SimLegacyDriver& driver);

    // Control register write: true holds, false runs. False when the request is refused.
    void setHold(bool hold);
    bool isHeld() const;
    SimBridgeProgram program() const;
    // False when refused: CPU running, outside RAM, or longer than kMaxRamWrite.
    bool writeRam(std::uint16_t address, const std::vector<std::uint8_t>& bytes);
    std::vector<std::uint8_t> ram(std::uint16_t address, std::size_t length) const;

    void powerCycle();
    SimBridgeIdentity identity() const;
    // The 18-byte device descriptor of the current identity.
    std::vector<std::uint8_t> deviceDescriptor() const;

    // What 0x222044 answers for string index 1, raw (bLength first); default: "Document reader".
    void setStringDescriptor(std::vector<std::uint8_t> raw);
    std::vector<std::uint8_t> stringDescriptor() const;

    SimLegacyEeprom& eeprom() { return eeprom_; }
    camreader::SimI2CBus& i2c() { return i2c_; }

    // The output port: what the pins drive, and every value written with its mask.
    std::uint8_t port() const;
    void setPort(std::uint8_t value);
    std::vector<std::pair<std::uint8_t, std::uint8_t>> portWrites() const;

    std::vector<SimEzUsbEvent> events() const;
    void clearEvents();

private:
    static bool inRam(std::uint32_t address, std::size_t length);
    std::uint8_t* cell(std::uint32_t address);
    SimBridgeProgram identifyLocked() const;
    void bootFromEepromLocked();

    std::vector<std::uint8_t> answerI2CRead(const std::vector<std::uint8_t>& command);
    std::vector<std::uint8_t> answerI2CWrite(const std::vector<std::uint8_t>& command);
    std::vector<std::uint8_t> answerPortRead(const std::vector<std::uint8_t>& command);
    std::vector<std::uint8_t> answerPortWrite(const std::vector<std::uint8_t>& command);

    const SimBridgeIdentity defaultIdentity_;
    SimLegacyEeprom eeprom_;
    camreader::SimI2CBus i2c_;
    mutable std::mutex mutex_;  // guards every member below
    bool held_ = false;
    SimBridgeProgram program_ = SimBridgeProgram::ReaderFirmware;
    std::vector<std::uint8_t> programRam_;
    std::vector<std::uint8_t> scratchRam_;
    SimBridgeIdentity identity_;
    std::vector<std::uint8_t> string_;
    std::uint8_t port_ = 0;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> portWrites_;
    std::vector<SimEzUsbEvent> events_;
};

}  // namespace sim::legacy
