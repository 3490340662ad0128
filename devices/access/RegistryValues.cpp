// Values the readers' driver installations leave under their service keys, and host utilities.
#include "access/RegistryValues.h"

#include <platform/win32.h>

#include "access/DeviceListApi.h"

namespace {

// Reads driver settings from two service keys under HKEY_LOCAL_MACHINE and adds a Windows version
// test and a beep. The setting readers go through readServiceDword, which turns any failure into
// 0, and then apply their own default or range. Nothing is cached, so a changed value is seen on
// the next call.
constexpr const wchar_t* kCameraServiceKey = L"SYSTEM\\CurrentControlSet\\Services\\TvkCamera";
constexpr const wchar_t* kReaderServiceKey = L"SYSTEM\\CurrentControlSet\\Services\\TarvikReader";

// The DWORD value, 0 when the key or the value is missing or unreadable. The value's type is
// not checked: whatever fits four bytes counts.
DWORD readServiceDword(const wchar_t* key, const wchar_t* name) {
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE, &handle) != ERROR_SUCCESS)
        return 0;
    DWORD value = 0;
    // Tells the query how much room there is: a value longer than four bytes fails and so counts
    // as 0.
    DWORD size = sizeof value;
    if (RegQueryValueExW(handle, name, nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &size) !=
        ERROR_SUCCESS)
        value = 0;
    RegCloseKey(handle);
    return value;
}

DWORD readCameraDword(const wchar_t* name) {
    return readServiceDword(kCameraServiceKey, name);
}

}  // namespace

bool ReadCameraI2CforZ13() {
    return readCameraDword(L"CameraI2CforZ13") != 0;
}

bool ReadUseWatchDogTimer() {
    // Inverted on purpose of the default: a missing or zero value means true, and any other value
    // turns it off.
    return readCameraDword(L"UseWatchDogTimer") == 0;
}

void ReadExtraTimeout(std::uint32_t* out) {
    if (out == nullptr)
        return;
    *out = 0;
    const DWORD value = readCameraDword(L"ExtraTimeout");
    // Accepts 0 to 4; a stored 5 is reported as 0, just like a missing value.
    if (value <= 4)
        *out = value;
}

void ReadFrequencyDivider(std::uint32_t* out) {
    if (out == nullptr)
        return;
    *out = 0;
    // Both keys are read every time; the camera driver's value wins when set.
    const DWORD camera = readCameraDword(L"FrequencyDivider");
    const DWORD reader = readServiceDword(kReaderServiceKey, L"FrequencyDivider");
    *out = camera != 0 ? camera : reader;
}

void ReadWatchDogTimerTimeout(std::uint32_t* out) {
    if (out == nullptr)
        return;
    *out = 0;
    const DWORD value = readCameraDword(L"WatchDogTimerTimeout");
    // Both limits are included: 5 and 60 pass, 4 and 61 leave 0.
    if (value >= 5 && value <= 60)
        *out = value;
}

bool IsLoggingEnabled() {
    return readCameraDword(L"Logging") != 0 || readServiceDword(kReaderServiceKey, L"Logging") != 0;
}

bool IsWindowsVersion6OrGreater(std::uint16_t minor) {
    OSVERSIONINFOEXW wanted{};
    wanted.dwOSVersionInfoSize = sizeof wanted;
    wanted.dwMajorVersion = 6;
    wanted.dwMinorVersion = minor;
    wanted.wServicePackMajor = 0;
    ULONGLONG mask = 0;
    // The conditions are weighed in order of rank, so a higher major version passes whatever its
    // minor: 10.0 satisfies a request for 6.1.
    mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    return VerifyVersionInfoW(&wanted, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR,
                              mask) != FALSE;
}

void BeepTwice() {
    // Beep takes hertz and milliseconds and returns when the tone ends, so the caller waits about
    // 60 ms.
    Beep(500, 30);
    Beep(1000, 30);
}
