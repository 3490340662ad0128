// Values the readers' driver installations leave under their service keys.
#include <platform/win32.h>

#include "access/DeviceListApi.h"

namespace {

constexpr const wchar_t* kCameraServiceKey = L"SYSTEM\\CurrentControlSet\\Services\\TvkCamera";
constexpr const wchar_t* kReaderServiceKey = L"SYSTEM\\CurrentControlSet\\Services\\TarvikReader";

// The DWORD value, 0 when the key or the value is missing or unreadable.
DWORD readServiceDword(const wchar_t* key, const wchar_t* name) {
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE, &handle) != ERROR_SUCCESS)
        return 0;
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegQueryValueExW(handle, name, nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &size) !=
        ERROR_SUCCESS)
        value = 0;
    RegCloseKey(handle);
    return value;
}

}  // namespace

bool IsLoggingEnabled() {
    return readServiceDword(kCameraServiceKey, L"Logging") != 0 ||
           readServiceDword(kReaderServiceKey, L"Logging") != 0;
}
