// A library loaded with dlopen, as a host loads it, with its three entry points.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pellaw/Pellaw.h"

namespace moduletest {

class LoadedLibrary {
public:
    explicit LoadedLibrary(const std::string& path) : path_(path) {
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr)
            return;
        pinEverythingElse();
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
    void close() {
        if (handle_ != nullptr)
            dlclose(handle_);
        handle_ = nullptr;
    }
    // Whether the library is still mapped in the process.
    bool stillMapped() const {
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
    // Keeps every other loaded object (the library's dependencies) mapped for good, so that
    // closing the library unloads it alone. Some runtimes it depends on (OpenMP's) allocate at
    // load and cannot be unloaded cleanly; their unload would show as a leak of the library.
    void pinEverythingElse() const {
        char* resolved = realpath(path_.c_str(), nullptr);
        const std::string self = resolved != nullptr ? resolved : path_;
        std::free(resolved);
        std::vector<std::string> names;
        dl_iterate_phdr(
            [](struct dl_phdr_info* info, std::size_t, void* data) {
                if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0')
                    static_cast<std::vector<std::string>*>(data)->push_back(info->dlpi_name);
                return 0;
            },
            &names);
        for (const std::string& name : names) {
            char* real = realpath(name.c_str(), nullptr);
            const bool isSelf = real != nullptr && self == real;
            std::free(real);
            if (!isSelf)
                dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        }
    }

    std::string path_;
    void* handle_ = nullptr;
};

}  // namespace moduletest
