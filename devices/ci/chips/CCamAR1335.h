// The AR1335 sensor driver behind the image co-processor.
#pragma once

#include <cstdint>

#include "access/AP1302.h"
#include "chips/MipiChipBase.h"

namespace ci {

class CCamAR1335 final : public MipiChipBase {
public:
    CCamAR1335() = default;

    const AP1302& coProcessor() const { return m_ap1302; }

private:
    double m_factor = 1.4;
    int m_state = -1;
    int m_mode = 23;
    std::uint16_t m_sensorId = 0x36;
    std::int32_t m_limits[3] = {540, 3000, 1000};
    AP1302 m_ap1302;
    std::uint16_t m_gainRegisters[5] = {0x2010, 0x2014, 0x2018, 0x201C, 0x2020};
    std::uint16_t m_wordRegisters[8] = {0x2022, 0x2024, 0x2026, 0x2028,
                                        0x202A, 0x202C, 0x202E, 0x2030};
    std::uint16_t m_byteRegisters[15] = {0x2031, 0x2032, 0x2033, 0x2034, 0x2035,
                                         0x2036, 0x2037, 0x2038, 0x2039, 0x203A,
                                         0x203B, 0x203C, 0x203D, 0x203E, 0x203F};
};

}  // namespace ci
