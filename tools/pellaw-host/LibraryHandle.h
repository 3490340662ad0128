// The loaded library and its three entry points.
#pragma once

#include <string>

#include "pellaw/Pellaw.h"

namespace pellawhost {

// Owns one dlopen handle; closes it at destruction. Not copyable.
class LibraryHandle final {
public:
    LibraryHandle() = default;
    ~LibraryHandle();
    LibraryHandle(const LibraryHandle&) = delete;
    LibraryHandle& operator=(const LibraryHandle&) = delete;

    // Loads the library and looks up the entry points; on failure error() says why.
    bool open(const std::string& path);
    const std::string& error() const { return error_; }

    ProcessglFunction processgl = nullptr;
    IsCommandSupportedFunction isCommandSupported = nullptr;
    SetStatusCallbackFunction setStatusCallback = nullptr;

private:
    void* handle_ = nullptr;
    std::string error_;
};

}  // namespace pellawhost
