// What the light classes share: their result codes, their log line and taking a component.
#pragma once

#include <string>

#include "ComponentCommon.h"
#include "logging/Log.h"

namespace ci::lights {

// The shared result codes, by the names these classes use.
using ci::kBadArgument;
using ci::kNoInterface;
using ci::kNoMutex;
using ci::kNotSupported;
using ci::kOk;

template <typename... Args>
void logLightLine(const std::string& format, const Args&... args) {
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
    logLightLine(std::string(owner) + "::Initialize: ERROR - " + what + " interface is " +
                 nullText);
    return false;
}

}  // namespace ci::lights
