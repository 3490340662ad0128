// The family's log lines: category "RI", level 3, no file.
#pragma once

#include <logging/Log.h>

#include <string>

namespace ri {

inline constexpr const char* kLogCategory = "RI";

template <typename... Args>
void logLine(const char* format, const Args&... args) {
    common::log::print("", 3, kLogCategory, std::string(format), args...);
}

}  // namespace ri
