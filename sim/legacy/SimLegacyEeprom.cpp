// The older reader's bridge EEPROM model.
#include "legacy/SimLegacyEeprom.h"

#include <algorithm>

namespace sim::legacy {

// Models a memory of kSize bytes that starts out as all 0xFF. write and read stand for the
// device's own accesses: they check size and range, obey planned failures and are counted or
// logged. setBytes, bytes and fill reach the contents directly, without failures or logging. One
// mutex guards contents, faults and logs.
SimLegacyEeprom::SimLegacyEeprom() : contents_(kSize, 0xFF) {}

// All or nothing: a refused write changes no byte and is not logged. A write out of range is
// refused before the failure counts are touched.
bool SimLegacyEeprom::write(std::uint16_t address, const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(mutex_);
    if (bytes.size() > kMaxWrite || address + bytes.size() > kSize)
        return false;
    // failWriteAfter(2, 1) lets two writes through, fails the third and then returns to normal,
    // because the last failure sets goodWritesLeft_ to -1. Negative failures go on until
    // clearFaults.
    if (goodWritesLeft_ == 0 && writeFailures_ != 0) {
        if (writeFailures_ > 0 && --writeFailures_ == 0)
            goodWritesLeft_ = -1;
        return false;
    }
    if (goodWritesLeft_ > 0)
        --goodWritesLeft_;
    // A stuck cell keeps its value while the write still succeeds and is logged with the bytes
    // asked for, so only reading back shows the difference.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto at = static_cast<std::uint16_t>(address + i);
        if (stuck_.count(at) == 0)
            contents_[at] = bytes[i];
    }
    writes_.push_back({address, bytes});
    return true;
}

std::optional<std::vector<std::uint8_t>> SimLegacyEeprom::read(std::uint16_t address,
                                                               std::size_t length) {
    std::lock_guard lock(mutex_);
    if (length > kMaxRead || address + length > kSize)
        return std::nullopt;
    // Only successful reads count in reads_.
    if (readFailures_ != 0) {
        if (readFailures_ > 0)
            --readFailures_;
        return std::nullopt;
    }
    ++reads_;
    return std::vector<std::uint8_t>(contents_.begin() + address,
                                     contents_.begin() + address + length);
}

// Bytes past the end are dropped, and stuck cells are overwritten too.
void SimLegacyEeprom::setBytes(std::size_t address, const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < bytes.size() && address + i < kSize; ++i)
        contents_[address + i] = bytes[i];
}

std::vector<std::uint8_t> SimLegacyEeprom::bytes(std::size_t address, std::size_t length) const {
    std::lock_guard lock(mutex_);
    if (address >= kSize)
        return {};
    const std::size_t end = std::min(kSize, address + length);
    return std::vector<std::uint8_t>(contents_.begin() + address, contents_.begin() + end);
}

void SimLegacyEeprom::fill(std::uint8_t value) {
    std::lock_guard lock(mutex_);
    std::fill(contents_.begin(), contents_.end(), value);
}

void SimLegacyEeprom::failWriteAfter(int goodWrites, int times) {
    std::lock_guard lock(mutex_);
    goodWritesLeft_ = std::max(0, goodWrites);
    writeFailures_ = times;
}

void SimLegacyEeprom::failReads(int times) {
    std::lock_guard lock(mutex_);
    readFailures_ = times;
}

// The cell takes the value at once, and later calls of write leave it alone.
void SimLegacyEeprom::stick(std::uint16_t address, std::uint8_t value) {
    std::lock_guard lock(mutex_);
    if (address < kSize) {
        stuck_[address] = value;
        contents_[address] = value;
    }
}

// Freed cells keep the value they were stuck at until something writes them.
void SimLegacyEeprom::clearFaults() {
    std::lock_guard lock(mutex_);
    goodWritesLeft_ = -1;
    writeFailures_ = 0;
    readFailures_ = 0;
    stuck_.clear();
}

std::vector<SimEepromWrite> SimLegacyEeprom::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

int SimLegacyEeprom::reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

void SimLegacyEeprom::clearLog() {
    std::lock_guard lock(mutex_);
    writes_.clear();
    reads_ = 0;
}

}  // namespace sim::legacy
