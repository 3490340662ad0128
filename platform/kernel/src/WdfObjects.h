// Framework object bodies behind the opaque handles, shared by the framework sources.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/Wdf.h"
#include "kernel/WdfDevice.h"

namespace platform::kernel::detail {

// Every framework object: its optional typed context, cleanup callback and parent.
struct WdfObjectBase {
    virtual ~WdfObjectBase();
    const WDF_OBJECT_CONTEXT_TYPE_INFO* contextInfo = nullptr;
    void* context = nullptr;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup = nullptr;
    void* handle = nullptr;       // the handle value this body is registered under
    std::vector<void*> children;  // deleted with this object, newest first
};

// Registers child under parent so it goes when the parent is deleted.
void adoptChild(void* parent, void* child);

// Applies context type and cleanup callback of attributes to a new object.
void applyAttributes(WdfObjectBase& body, void* handle, PWDF_OBJECT_ATTRIBUTES attributes);

// Every live framework object but requests, by handle value, so that WdfObjectDelete can tell
// a live handle and unloading can free what the driver left. The objects in it are made and
// deleted by a device's set-up and removal and by registry accesses; a kernel's framework links
// each of them into its parent's child list under the parent's lock (the driver object's, for
// objects without a parent), which this one lock stands for. Requests stay out of it: they are
// dispatched and completed on every I/O, and share nothing but their own device's objects.
struct WdfObjectTable {
    std::mutex mutex;  // guards objects
    std::map<void*, WdfObjectBase*> objects;
};

WdfObjectTable& wdfObjects();
// The one driver object (null before WdfDriverCreate).
WDFDRIVER& driverSlot();
void registerObject(void* handle, WdfObjectBase* body);
void deleteObject(void* handle);

std::u16string toU16(std::string_view text);
std::string toNarrow(std::u16string_view text);
std::u16string fromUnicodeString(PCUNICODE_STRING string);

}  // namespace platform::kernel::detail

struct WDFDRIVER__ : platform::kernel::detail::WdfObjectBase {
    PDRIVER_OBJECT driverObject = nullptr;
    std::u16string registryPath;
    bool hasRegistryPath = false;
    WDF_DRIVER_CONFIG config{};
};

struct WDFKEY__ : platform::kernel::detail::WdfObjectBase {
    std::u16string path;
    ACCESS_MASK access = 0;
};

struct WDFSTRING__ : platform::kernel::detail::WdfObjectBase {
    std::u16string text;
};
