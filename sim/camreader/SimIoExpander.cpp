/*
 * Acts as a register chip on the bus: the first byte of a write selects a register, an optional
 * second byte is stored there and logged, and a read returns the selected register. The mutex
 * guards registers, selection and log together.
 */
#include "camreader/SimIoExpander.h"

namespace sim::camreader {

SimI2CAck SimIoExpander::write(const std::vector<std::uint8_t>& data) {
    std::lock_guard lock(mutex_);
    if (data.empty() || data[0] >= regs_.size())
        return SimI2CAck::Nack;
    selected_ = data[0];
    // Bytes after the second are ignored, though the write is still acknowledged.
    if (data.size() >= 2) {
        regs_[data[0]] = data[1];
        writes_.push_back({data[0], data[1]});
    }
    return SimI2CAck::Ack;
}

SimI2CAck SimIoExpander::read(std::size_t length, std::vector<std::uint8_t>& out) {
    std::lock_guard lock(mutex_);
    // Reading does not advance the selection, so a longer read repeats one register's value.
    out.assign(length, regs_[selected_]);
    return SimI2CAck::Ack;
}

std::uint8_t SimIoExpander::reg(std::uint8_t address) const {
    std::lock_guard lock(mutex_);
    return address < regs_.size() ? regs_[address] : 0;
}

std::vector<std::vector<std::uint8_t>> SimIoExpander::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

void SimIoExpander::clearWrites() {
    std::lock_guard lock(mutex_);
    writes_.clear();
}

}  // namespace sim::camreader
