// What the light classes share: their result codes, their log line and taking a component.
#pragma once

#include <string>

#include "logging/Log.h"

namespace ci::lights {

inline constexpr int kOk = 0;
inline constexpr int kBadArgument = -2;
inline constexpr int kNoMutex = -11;
inline constexpr int kNotSupported = -30;
inline constexpr int kNoInterface = -32;

template <typename... Args>
void logLine(const std::string& format, const Args&... args) {
    common::log::print("", 1, "CI", format, args...);
}

// Stores what the reader handed out; a missing one logs the owner's line ("<owner>::Initialize:
// ERROR - <what> interface is <nullText>", each class's own wording) and answers false.
template <typename T>
bool takeInterface(T*& slot, T* found, const char* owner, const char* what,
                   const char* nullText = "NULL") {
    slot = found;
    if (found != nullptr)
        return true;
    logLine(std::string(owner) + "::Initialize: ERROR - " + what + " interface is " + nullText);
    return false;
}

}  // namespace ci::lights
