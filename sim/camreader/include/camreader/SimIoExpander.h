// The 8-bit I/O expander that drives the LED groups of one reader model: a register file
// written with plain {register, value} writes.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "camreader/SimI2CDevice.h"

namespace sim::camreader {

class SimIoExpander final : public SimI2CDevice {
public:
    static constexpr std::uint16_t kId = 0x0020;
    static constexpr std::uint8_t kIoDir = 0x00, kGpIntEn = 0x02, kIoCon = 0x05, kGpPu = 0x06,
                                  kIntF = 0x07, kGpio = 0x09;

    SimI2CAck writeReg(std::uint16_t, const std::vector<std::uint8_t>&) override {
        return SimI2CAck::Nack;
    }
    SimI2CAck readReg(std::uint16_t, std::size_t, std::vector<std::uint8_t>&) override {
        return SimI2CAck::Nack;
    }
    // {register, value}; a lone register byte selects it for the next read.
    SimI2CAck write(const std::vector<std::uint8_t>& data) override;
    SimI2CAck read(std::size_t length, std::vector<std::uint8_t>& out) override;

    std::uint8_t reg(std::uint8_t address) const;
    // Every {register, value} write in order.
    std::vector<std::vector<std::uint8_t>> writes() const;
    void clearWrites();

private:
    mutable std::mutex mutex_;                 // guards every member below
    std::array<std::uint8_t, 11> regs_{0xFF};  // pins start as inputs
    std::uint8_t selected_ = 0;
    std::vector<std::vector<std::uint8_t>> writes_;
};

}  // namespace sim::camreader
