// Log lines of the document detection: one category, level 3, through the project's logger.
#pragma once

#include <string>

#include "logging/Log.h"

namespace vidrasense::detail {

inline constexpr const char* kLogCategory = "Vidrasense.dll";
inline constexpr int kLogLevel = 3;

template <typename... Args>
void logLine(const std::string& format, const Args&... args) {
    common::log::print(std::string(), kLogLevel, kLogCategory, format, args...);
}

}  // namespace vidrasense::detail
