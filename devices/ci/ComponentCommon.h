// What the camera reader's components share: their result codes, their log line, the
// little-endian words of their commands and the clock they time with.
#pragma once

#include <platform/Time.h>

#include <cstdint>
#include <string>

#include "logging/Log.h"

namespace ci {

inline constexpr const char* kLogCategory = "CI";

// Several names share one value, for example kNoMutex, kNoDeviceLock and kNoLock at -11. A caller
// can't tell them apart by number, and a switch can't list two of them as separate cases.
inline constexpr int kOk = 0;
inline constexpr int kBadArgument = -2;
inline constexpr int kTransportFailed = -4;
inline constexpr int kDriverFailure = -4;
inline constexpr int kNoMutex = -11;
inline constexpr int kNoDeviceLock = -11;
inline constexpr int kNoLock = -11;
inline constexpr int kBadFrame = -13;
inline constexpr int kNotSupported = -30;
inline constexpr int kBridgeUnsupported = -30;
inline constexpr int kDeviceError = -31;
inline constexpr int kNoInterface = -32;
inline constexpr int kMissingInterface = -32;
inline constexpr int kMissingComponent = -32;
inline constexpr int kTimedOut = -36;
inline constexpr int kPartTimeout = -36;
inline constexpr int kPipeError = -46;
inline constexpr int kDisconnected = -48;

template <typename... Args>
void logLine(const char* format, const Args&... args) {
    common::log::print("", 3, kLogCategory, std::string(format), args...);
}

// Shifting makes the result independent of the host's byte order and needs no alignment of the
// target: 0x12345678 is stored as 78 56 34 12. The caller provides four writable bytes.
inline void storeLe32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Each byte is widened to unsigned before its shift; otherwise at[3] would be shifted as a signed
// int and could reach the sign bit.
inline std::uint32_t loadLe32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

inline std::int64_t nowNs() {
    return static_cast<std::int64_t>(platform::clock::nowNs());
}

}  // namespace ci
