// Scanning resolution between the WSQ comment's pixels per inch and bitmap pixels per metre.
#pragma once

#include <cstdint>

namespace imaging::wsq {

// The stream's ppi taken as an unsigned 16-bit value, so "unknown" (-1) becomes 65535.
inline std::int32_t ppiToPixelsPerMetre(int ppi) {
    const auto ppi16 = static_cast<std::uint16_t>(ppi);
    return static_cast<std::int32_t>(static_cast<double>(ppi16) * 100.0 / 2.54);
}

// The mean of both directions (integer division), kept to 16 bits. The +1 makes a value that
// came from ppiToPixelsPerMetre come back to the same ppi despite its truncation.
inline int pixelsPerMetreToPpi(std::int32_t xPixelsPerMetre, std::int32_t yPixelsPerMetre) {
    const std::int64_t h = (static_cast<std::int64_t>(xPixelsPerMetre) + yPixelsPerMetre) / 2;
    const auto ppi = static_cast<std::int64_t>(static_cast<double>(h + 1) / 100.0 * 2.54);
    return static_cast<std::uint16_t>(ppi);
}

}  // namespace imaging::wsq
