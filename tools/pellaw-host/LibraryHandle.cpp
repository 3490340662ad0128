// dlopen of the library and look-up of its entry points.
#include "LibraryHandle.h"

#include <dlfcn.h>

namespace pellawhost {

LibraryHandle::~LibraryHandle() {
    if (handle_ == nullptr)
        return;
    // The updater says goodbye when it ends at unload; the host has finished listening.
    if (setStatusCallback != nullptr)
        setStatusCallback(nullptr);
    dlclose(handle_);
}

bool LibraryHandle::open(const std::string& path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* reason = dlerror();
        error_ = reason != nullptr ? reason : "cannot load " + path;
        return false;
    }
    processgl = reinterpret_cast<ProcessglFunction>(dlsym(handle_, "processgl"));
    isCommandSupported =
        reinterpret_cast<IsCommandSupportedFunction>(dlsym(handle_, "isCommandSupported"));
    setStatusCallback =
        reinterpret_cast<SetStatusCallbackFunction>(dlsym(handle_, "SetStatusCallback"));
    if (processgl == nullptr || isCommandSupported == nullptr || setStatusCallback == nullptr) {
        error_ = path + " lacks an entry point";
        return false;
    }
    return true;
}

}  // namespace pellawhost
