// The framework subset the driver uses: driver object, registry keys and string objects.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/Io.h"
#include "kernel/Types.h"

// Framework handles are opaque; every framework object can be deleted through WDFOBJECT.
struct WDFDRIVER__;
struct WDFKEY__;
struct WDFSTRING__;
using WDFDRIVER = WDFDRIVER__*;
using WDFKEY = WDFKEY__*;
using WDFSTRING = WDFSTRING__*;
using WDFOBJECT = void*;

struct WDFDEVICE_INIT;
using PWDFDEVICE_INIT = WDFDEVICE_INIT*;

struct WDF_OBJECT_ATTRIBUTES;
using PWDF_OBJECT_ATTRIBUTES = WDF_OBJECT_ATTRIBUTES*;
inline constexpr PWDF_OBJECT_ATTRIBUTES WDF_NO_OBJECT_ATTRIBUTES = nullptr;
inline constexpr std::nullptr_t WDF_NO_HANDLE = nullptr;

using PFN_WDF_DRIVER_DEVICE_ADD = NTSTATUS (*)(WDFDRIVER driver, PWDFDEVICE_INIT deviceInit);
using PFN_WDF_DRIVER_UNLOAD = void (*)(WDFDRIVER driver);

struct WDF_DRIVER_CONFIG {
    ULONG Size;
    PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
    PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
    ULONG DriverInitFlags;
    ULONG DriverPoolTag;
};
using PWDF_DRIVER_CONFIG = WDF_DRIVER_CONFIG*;

inline void WDF_DRIVER_CONFIG_INIT(PWDF_DRIVER_CONFIG config, PFN_WDF_DRIVER_DEVICE_ADD add) {
    *config = WDF_DRIVER_CONFIG{};
    config->Size = sizeof(WDF_DRIVER_CONFIG);
    config->EvtDriverDeviceAdd = add;
}

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath,
                         PWDF_OBJECT_ATTRIBUTES driverAttributes, PWDF_DRIVER_CONFIG driverConfig,
                         WDFDRIVER* driver);
WDFDRIVER WdfGetDriver();
// The service key path; null when the driver was created without one.
PCWSTR WdfDriverGetRegistryPath(WDFDRIVER driver);
void WdfObjectDelete(WDFOBJECT object);

inline constexpr ACCESS_MASK KEY_QUERY_VALUE = 0x0001;
inline constexpr ACCESS_MASK KEY_SET_VALUE = 0x0002;
inline constexpr ACCESS_MASK KEY_READ = 0x00020019;
inline constexpr ACCESS_MASK KEY_WRITE = 0x00020006;
inline constexpr ACCESS_MASK KEY_ALL_ACCESS = 0x000F003F;

NTSTATUS WdfRegistryOpenKey(WDFKEY parentKey, PCUNICODE_STRING keyName, ACCESS_MASK desiredAccess,
                            PWDF_OBJECT_ATTRIBUTES keyAttributes, WDFKEY* key);
void WdfRegistryClose(WDFKEY key);
NTSTATUS WdfRegistryQueryULong(WDFKEY key, PCUNICODE_STRING valueName, PULONG value);
NTSTATUS WdfRegistryAssignULong(WDFKEY key, PCUNICODE_STRING valueName, ULONG value);
NTSTATUS WdfRegistryQueryString(WDFKEY key, PCUNICODE_STRING valueName, WDFSTRING string);

NTSTATUS WdfStringCreate(PCUNICODE_STRING unicodeString, PWDF_OBJECT_ATTRIBUTES stringAttributes,
                         WDFSTRING* string);
void WdfStringGetUnicodeString(WDFSTRING string, PUNICODE_STRING unicodeString);

namespace platform::kernel::wdf {

// Deletes the driver object and every framework object still alive.
void unloadDriver();
std::size_t liveObjects();

}  // namespace platform::kernel::wdf

// The in-memory registry behind the framework's registry calls: one set of values per key
// path. Names are compared without regard to ASCII case, as Windows does.
namespace platform::kernel::registry {

struct Write {
    std::string key;
    std::string name;
    ULONG value;
};

void reset();
void createKey(std::string_view path);
void setDword(std::string_view path, std::string_view name, ULONG value);
void setString(std::string_view path, std::string_view name, std::string_view value);
void remove(std::string_view path, std::string_view name);
std::optional<ULONG> dword(std::string_view path, std::string_view name);
std::optional<std::string> string(std::string_view path, std::string_view name);
// Every value the driver assigned, in order.
std::vector<Write> writes();
// Failure injection: opening any key, querying one value name, assigning any value.
void failOpen(bool fail);
void failQuery(std::string_view name);
void failAssign(bool fail);

}  // namespace platform::kernel::registry
