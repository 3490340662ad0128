// Scanning resolution between the WSQ comment's pixels per inch and bitmap pixels per metre.
#pragma once

#include <cmath>
#include <cstdint>

namespace imaging::wsq {

// Both directions round to the nearest integer, so a resolution survives any number of
// conversions back and forth.

// The stream's ppi taken as an unsigned 16-bit value, so "unknown" (-1) becomes 65535.
inline std::int32_t ppiToPixelsPerMetre(int ppi) {
    const auto ppi16 = static_cast<std::uint16_t>(ppi);
    return static_cast<std::int32_t>(std::llround(static_cast<double>(ppi16) * 100.0 / 2.54));
}

// The mean of both directions (integer division), kept to 16 bits.
inline int pixelsPerMetreToPpi(std::int32_t xPixelsPerMetre, std::int32_t yPixelsPerMetre) {
    const std::int64_t h = (static_cast<std::int64_t>(xPixelsPerMetre) + yPixelsPerMetre) / 2;
    const auto ppi = std::llround(static_cast<double>(h) / 100.0 * 2.54);
    return static_cast<std::uint16_t>(ppi);
}

}  // namespace imaging::wsq
