// A library loaded with dlopen, as a host loads it, with its three entry points.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "pellaw/Pellaw.h"

namespace moduletest {

// Owns one dlopen handle and the three function pointers looked up through it. A failed load or
// lookup does not throw: callers check loaded() before calling through a pointer. Copying is
// disabled because two owners would close the same handle.
class LoadedLibrary {
public:
    explicit LoadedLibrary(const std::string& path) : path_(path) {
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr)
            return;
        processgl = reinterpret_cast<ProcessglFunction>(dlsym(handle_, "processgl"));
        isCommandSupported =
            reinterpret_cast<IsCommandSupportedFunction>(dlsym(handle_, "isCommandSupported"));
        setStatusCallback =
            reinterpret_cast<SetStatusCallbackFunction>(dlsym(handle_, "SetStatusCallback"));
    }
    ~LoadedLibrary() { close(); }
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    bool loaded() const {
        return handle_ != nullptr && processgl != nullptr && isCommandSupported != nullptr &&
               setStatusCallback != nullptr;
    }
    // May be called repeatedly, since the handle is nulled. The function pointers keep their old
    // values and must not be called afterwards.
    void close() {
        if (handle_ != nullptr)
            dlclose(handle_);
        handle_ = nullptr;
    }
    // Whether the library is still mapped in the process.
    bool stillMapped() const {
        // RTLD_NOLOAD yields a handle only if the library is already resident. Success adds a
        // reference, which dlclose below gives back; otherwise the probe itself would keep the
        // library mapped.
        void* probe = dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (probe == nullptr)
            return false;
        dlclose(probe);
        return true;
    }

    ProcessglFunction processgl = nullptr;
    IsCommandSupportedFunction isCommandSupported = nullptr;
    SetStatusCallbackFunction setStatusCallback = nullptr;

private:
    std::string path_;
    void* handle_ = nullptr;
};

}  // namespace moduletest
