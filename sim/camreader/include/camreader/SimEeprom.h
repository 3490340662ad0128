// One 64 KB block of the camera reader's device-memory EEPROM, with 16-bit addressing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "camreader/SimI2CDevice.h"

namespace sim::camreader {

// The small part answers at kLowerBlockId only; the large part has a second block at
// kUpperBlockId (attach two models). Register transfers address the array with the register;
// a plain write takes the address from its first two bytes (high first) and writes the rest, a
// plain read goes on from the address after the last byte transferred. Addresses wrap at the
// end of the array, or within a page when a page size is set (as a page write does on the
// chip). Erased bytes read 0xFF. Thread-safe: one mutex guards the contents and settings.
class SimEeprom final : public SimI2CDevice {
public:
    static constexpr std::size_t kSize = 0x10000;
    static constexpr std::uint16_t kLowerBlockId = 0x0351;
    static constexpr std::uint16_t kUpperBlockId = 0x0355;

    SimEeprom();

    // 0 (the default) wraps writes only at the end of the array.
    void setPageSize(std::size_t bytes);
    // After every write of data, the next count transfers are not acknowledged, as while the
    // chip runs its write cycle. 0 (the default) turns this off.
    void setBusyNacks(int count);
    // The next count writes of data are stored; every later one is not acknowledged (as a
    // write-protected or failing chip), until called with a negative count.
    void refuseWritesAfter(int count);

    std::vector<std::uint8_t> contents() const;
    std::vector<std::uint8_t> bytes(std::size_t address, std::size_t length) const;
    // Direct access for seeding: no wrap, no busy cycle, nothing counted. Bytes past the end of
    // the array are dropped.
    void setBytes(std::size_t address, const std::vector<std::uint8_t>& data);
    void fill(std::uint8_t value);
    // Data writes acknowledged so far.
    int writeCount() const;

    SimI2CAck writeReg(std::uint16_t reg, const std::vector<std::uint8_t>& data) override;
    SimI2CAck readReg(std::uint16_t reg, std::size_t length,
                      std::vector<std::uint8_t>& out) override;
    SimI2CAck write(const std::vector<std::uint8_t>& data) override;
    SimI2CAck read(std::size_t length, std::vector<std::uint8_t>& out) override;

private:
    bool busyLocked();
    bool admitWriteLocked(std::size_t length);
    void storeLocked(std::uint16_t address, const std::uint8_t* data, std::size_t length);
    void loadLocked(std::uint16_t address, std::size_t length, std::vector<std::uint8_t>& out);

    mutable std::mutex mutex_;  // guards every member below
    std::vector<std::uint8_t> contents_;
    std::size_t pageSize_ = 0;
    int busyNacks_ = 0;
    int busyLeft_ = 0;
    int writesAdmitted_ = -1;  // negative: every write is admitted
    std::uint16_t pointer_ = 0;
    int writes_ = 0;
};

}  // namespace sim::camreader
