// Log lines of the document detection: one category, level 3, through the project's logger.
#pragma once

#include <string>

#if __has_include("logging/Log.h")
#include "logging/Log.h"
#endif

namespace vidrasense::detail {

inline constexpr const char* kLogCategory = "Vidrasense.dll";
inline constexpr int kLogLevel = 3;

template <typename... Args>
void logLine(const std::string& format, const Args&... args) {
#if __has_include("logging/Log.h")
    common::log::print(std::string(), kLogLevel, kLogCategory, format, args...);
#else
    (void)format;
    ((void)args, ...);
#endif
}

}  // namespace vidrasense::detail
