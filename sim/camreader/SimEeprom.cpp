// One block of the simulated device-memory EEPROM.
#include "camreader/SimEeprom.h"

#include <algorithm>

namespace sim::camreader {

namespace {
// Models a byte-addressed memory chip on a simulated I2C bus, with contents, an address pointer
// shared by register and plain transfers, page wrap on writes and transfers that can be refused. A
// bus transfer takes the lock, passes the busy check and, for a write, the admission check, then
// ends in storeLocked or loadLocked, which move the data and the pointer. setBytes and fill change
// the contents directly: they move no pointer, count no write and start no busy period.
constexpr std::uint8_t kErased = 0xFF;
constexpr std::size_t kAddressBytes = 2;
}  // namespace

SimEeprom::SimEeprom() : contents_(kSize, kErased) {}

void SimEeprom::setPageSize(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    pageSize_ = bytes;
}

void SimEeprom::setBusyNacks(int count) {
    std::lock_guard lock(mutex_);
    // Negative counts become 0, because busyLocked ends a busy period only on reaching exactly 0.
    // A period already running is cut short.
    busyNacks_ = std::max(count, 0);
    busyLeft_ = 0;
}

void SimEeprom::refuseWritesAfter(int count) {
    std::lock_guard lock(mutex_);
    // A negative count sets no limit, 0 refuses every write that carries data, and 3 admits three
    // such writes before refusing.
    writesAdmitted_ = count;
}

std::vector<std::uint8_t> SimEeprom::contents() const {
    std::lock_guard lock(mutex_);
    return contents_;
}

std::vector<std::uint8_t> SimEeprom::bytes(std::size_t address, std::size_t length) const {
    std::lock_guard lock(mutex_);
    if (address >= kSize)
        return {};
    // The range is clipped at the end of memory, not wrapped as in loadLocked, so the result can
    // be shorter than asked.
    const std::size_t end = std::min(kSize, address + length);
    return {contents_.begin() + static_cast<std::ptrdiff_t>(address),
            contents_.begin() + static_cast<std::ptrdiff_t>(end)};
}

void SimEeprom::setBytes(std::size_t address, const std::vector<std::uint8_t>& data) {
    std::lock_guard lock(mutex_);
    if (address >= kSize)
        return;
    const std::size_t count = std::min(data.size(), kSize - address);
    std::copy_n(data.begin(), count, contents_.begin() + static_cast<std::ptrdiff_t>(address));
}

void SimEeprom::fill(std::uint8_t value) {
    std::lock_guard lock(mutex_);
    std::fill(contents_.begin(), contents_.end(), value);
}

int SimEeprom::writeCount() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

SimI2CAck SimEeprom::writeReg(std::uint16_t reg, const std::vector<std::uint8_t>& data) {
    std::lock_guard lock(mutex_);
    // The busy check comes first, so a write refused as busy does not use up an admission.
    if (busyLocked() || !admitWriteLocked(data.size()))
        return SimI2CAck::Nack;
    storeLocked(reg, data.data(), data.size());
    return SimI2CAck::Ack;
}

SimI2CAck SimEeprom::readReg(std::uint16_t reg, std::size_t length,
                             std::vector<std::uint8_t>& out) {
    std::lock_guard lock(mutex_);
    if (busyLocked())
        return SimI2CAck::Nack;
    loadLocked(reg, length, out);
    return SimI2CAck::Ack;
}

SimI2CAck SimEeprom::write(const std::vector<std::uint8_t>& data) {
    std::lock_guard lock(mutex_);
    if (busyLocked())
        return SimI2CAck::Nack;
    // Fewer than two bytes set no address: the chip acknowledges and keeps its pointer, which
    // is how hosts poll for the end of a write cycle.
    if (data.size() < kAddressBytes)
        return SimI2CAck::Ack;
    // A write of exactly two bytes has length 0 here: it is admitted even when writes are refused,
    // and only sets the pointer.
    if (!admitWriteLocked(data.size() - kAddressBytes))
        return SimI2CAck::Nack;
    storeLocked(simLoadBe16(data), data.data() + kAddressBytes, data.size() - kAddressBytes);
    return SimI2CAck::Ack;
}

SimI2CAck SimEeprom::read(std::size_t length, std::vector<std::uint8_t>& out) {
    std::lock_guard lock(mutex_);
    if (busyLocked())
        return SimI2CAck::Nack;
    loadLocked(pointer_, length, out);
    return SimI2CAck::Ack;
}

bool SimEeprom::admitWriteLocked(std::size_t length) {
    if (length == 0 || writesAdmitted_ < 0)
        return true;
    if (writesAdmitted_ == 0)
        return false;
    --writesAdmitted_;
    return true;
}

bool SimEeprom::busyLocked() {
    if (busyLeft_ == 0)
        return false;
    // Busy time is counted in attempts: after setBusyNacks(2), the two transfers following a store
    // fail and the third goes through.
    --busyLeft_;
    return true;
}

void SimEeprom::storeLocked(std::uint16_t address, const std::uint8_t* data, std::size_t length) {
    if (length == 0) {
        pointer_ = address;
        return;
    }
    const std::size_t page = pageSize_ == 0 ? kSize : pageSize_;
    // A write wraps inside its page. With 32-byte pages, four bytes from address 30 land at 30,
    // 31, 0 and 1, and the pointer ends at 2.
    const std::size_t base = address - address % page;
    std::size_t within = address % page;
    for (std::size_t i = 0; i < length; ++i) {
        contents_[(base + within) % kSize] = data[i];
        within = (within + 1) % page;
    }
    pointer_ = static_cast<std::uint16_t>((base + within) % kSize);
    ++writes_;
    busyLeft_ = busyNacks_;
}

void SimEeprom::loadLocked(std::uint16_t address, std::size_t length,
                           std::vector<std::uint8_t>& out) {
    out.resize(length);
    std::size_t at = address;
    for (std::size_t i = 0; i < length; ++i) {
        out[i] = contents_[at];
        // Reads ignore pages and wrap only at the end of memory.
        at = (at + 1) % kSize;
    }
    pointer_ = static_cast<std::uint16_t>(at);
}

}  // namespace sim::camreader
