// Result codes and the log line shared by the two device-memory implementations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "logging/Log.h"

namespace hwdevicetvk::memory {

inline constexpr int kOk = 0;
inline constexpr int kNotKept = -1;
inline constexpr int kBadArgument = -2;
inline constexpr int kNoLock = -11;
inline constexpr int kNotBound = -32;
inline constexpr int kVerifyFailed = -37;

template <typename... Args>
void logCi(int level, const char* format, const Args&... args) {
    common::log::print("", level, "CI", std::string(format), args...);
}

// Where the records placed alike in both memories start: an entry of record 12 by its head in
// buffer (slot bytes 0 and 1, big-endian length in bytes 2-3), which must end by last12; record
// 13 at 0; the others by the fixed table, where 0 marks a record without a place.
template <typename Address, std::size_t N>
int placedAddress(int record, const std::uint8_t* buffer, long long base12, long long last12,
                  const Address (&fixed)[N], Address* address) {
    switch (record) {
    case 12: {
        if (buffer == nullptr)
            return kBadArgument;
        const long long start = base12 + buffer[0] * buffer[1];
        if (start + ((buffer[2] << 8) | buffer[3]) > last12)
            return kBadArgument;
        *address = static_cast<Address>(start);
        return kOk;
    }
    case 13:
        *address = 0;
        return kOk;
    default:
        if (fixed[record] == 0)
            return kBadArgument;
        *address = fixed[record];
        return kOk;
    }
}

}  // namespace hwdevicetvk::memory
