// Framework object bodies behind the opaque handles, shared by the framework sources.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "kernel/Wdf.h"

namespace platform::kernel::detail {

struct WdfObjectBase {
    virtual ~WdfObjectBase() = default;
};

// Every live framework object by handle value, so WdfObjectDelete can find its body.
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
