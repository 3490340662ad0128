// The older reader's bridge EEPROM: 16 KB with 16-bit addresses, as the EEPROM loader serves it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace sim::legacy {

// One write as the EEPROM received it.
struct SimEepromWrite {
    std::uint16_t address = 0;
    std::vector<std::uint8_t> bytes;

    bool operator==(const SimEepromWrite& other) const {
        return address == other.address && bytes == other.bytes;
    }
};

// The loader's limits are the model's: reads of at most kMaxRead bytes and writes of at most
// kMaxWrite, within the array (no wrap). Erased bytes read 0xFF. Faults: a refused write after
// a number of good ones, refused reads, and stuck bytes that keep their value whatever is
// written (a worn cell, seen only on read-back). Thread-safe.
class SimLegacyEeprom final {
public:
    static constexpr std::size_t kSize = 16 * 1024;
    static constexpr std::size_t kMaxRead = 64;
    static constexpr std::size_t kMaxWrite = 32;
    static constexpr int kAlways = -1;

    SimLegacyEeprom();

    // False (nothing changed) when refused: too long, past the end, or an injected fault.
    bool write(std::uint16_t address, const std::vector<std::uint8_t>& bytes);
    std::optional<std::vector<std::uint8_t>> read(std::uint16_t address, std::size_t length);

    // Direct access for seeding and checking: nothing logged, bytes past the end dropped.
    void setBytes(std::size_t address, const std::vector<std::uint8_t>& bytes);
    std::vector<std::uint8_t> bytes(std::size_t address, std::size_t length) const;
    void fill(std::uint8_t value);

    // The write after `goodWrites` more accepted ones is refused, `times` times (kAlways: all).
    void failWriteAfter(int goodWrites, int times = 1);
    void failReads(int times = 1);
    void stick(std::uint16_t address, std::uint8_t value);
    void clearFaults();

    std::vector<SimEepromWrite> writes() const;
    int reads() const;
    void clearLog();

private:
    mutable std::mutex mutex_;  // guards every member below
    std::vector<std::uint8_t> contents_;
    int goodWritesLeft_ = -1;  // -1: no write fault armed
    int writeFailures_ = 0;
    int readFailures_ = 0;
    std::map<std::uint16_t, std::uint8_t> stuck_;
    std::vector<SimEepromWrite> writes_;
    int reads_ = 0;
};

}  // namespace sim::legacy
