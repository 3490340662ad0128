// Result codes and the log line shared by the two device-memory implementations.
#pragma once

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

}  // namespace hwdevicetvk::memory
