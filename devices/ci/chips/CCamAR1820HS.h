// The AR1820HS sensor driver.
#pragma once

#include <cstdint>
#include <vector>

#include "chips/MipiChipBase.h"

namespace ci {

class CCamAR1820HS final : public MipiChipBase {
public:
    static constexpr int VEC_SET_LOW_BITS = 14;

    CCamAR1820HS() : m_work(32708, 0) {}

    // Answers the reader's low-bits switch and counts it; other codes as the base.
    int ExecuteCommand(int code, void* data) override {
        if (code != VEC_SET_LOW_BITS)
            return -2;
        if (data == nullptr)
            return -2;
        lowBitsCommands_++;
        lastLowBits_ = *static_cast<const std::uint8_t*>(data);
        return 0;
    }
    int lowBitsCommands() const { return lowBitsCommands_; }
    int lastLowBits() const { return lastLowBits_; }

private:
    double m_factor = 1.4;
    double m_scale = 1.0;
    int m_state = -1;
    std::uint16_t m_sensorId = 0x0537;
    std::int32_t m_limits[3] = {540, 3000, 1000};
    std::uint8_t m_flag = 1;
    std::vector<std::uint8_t> m_work;
    std::atomic<int> lowBitsCommands_{0};
    std::atomic<int> lastLowBits_{-1};
};

}  // namespace ci
