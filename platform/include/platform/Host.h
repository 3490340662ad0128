// Facts about the host machine and small host services: processor vendor, operating-system
// version, beeps, power status, GUID texts and code-page conversion.
#pragma once

#include <string>
#include <vector>

#include "platform/Types.h"

// Processor identification as the compiler intrinsic gives it: function 0 yields the highest
// function number in info[0] and the vendor text in info[1], info[3], info[2] (four characters
// each, little-endian). Other functions yield zeros.
void __cpuid(int info[4], int function);

struct OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
};
using LPOSVERSIONINFOEXW = OSVERSIONINFOEXW*;

inline constexpr DWORD VER_MINORVERSION = 0x01;
inline constexpr DWORD VER_MAJORVERSION = 0x02;
inline constexpr DWORD VER_BUILDNUMBER = 0x04;
inline constexpr DWORD VER_PLATFORMID = 0x08;
inline constexpr DWORD VER_SERVICEPACKMINOR = 0x10;
inline constexpr DWORD VER_SERVICEPACKMAJOR = 0x20;
inline constexpr BYTE VER_EQUAL = 1;
inline constexpr BYTE VER_GREATER = 2;
inline constexpr BYTE VER_GREATER_EQUAL = 3;
inline constexpr BYTE VER_LESS = 4;
inline constexpr BYTE VER_LESS_EQUAL = 5;
inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
inline constexpr DWORD ERROR_OLD_WIN_VERSION = 1150;

ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition);
// Major, minor and service-pack numbers compare as one version, most significant first (so
// 6.2 SP0 passes "at least 6.1 SP1"), as Windows does; the build and platform compare alone.
BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW info, DWORD typeMask, ULONGLONG conditionMask);

// Blocks for the tone's duration on the platform clock; frequencies outside 37-32767 Hz fail.
BOOL Beep(DWORD frequency, DWORD durationMs);

struct SYSTEM_POWER_STATUS {
    BYTE ACLineStatus;        // 0 offline, 1 online, 255 unknown
    BYTE BatteryFlag;         // 128: no system battery
    BYTE BatteryLifePercent;  // 0-100, 255 unknown
    BYTE SystemStatusFlag;    // 1 while battery saver is on
    DWORD BatteryLifeTime;
    DWORD BatteryFullLifeTime;
};
static_assert(sizeof(SYSTEM_POWER_STATUS) == 12);
using LPSYSTEM_POWER_STATUS = SYSTEM_POWER_STATUS*;
BOOL GetSystemPowerStatus(LPSYSTEM_POWER_STATUS status);

using OLECHAR = WCHAR;
using LPOLESTR = OLECHAR*;
using REFCLSID = const GUID&;
using REFGUID = const GUID&;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);

LPVOID CoTaskMemAlloc(SIZE_T size);
void CoTaskMemFree(LPVOID memory);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case; the caller frees it with CoTaskMemFree.
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text);
// The same text into the caller's buffer; returns the units written with the null, 0 when
// the buffer is too small.
int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int units);

using LPCCH = const CHAR*;
using LPCWCH = const WCHAR*;
using LPBOOL = BOOL*;
inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_OEMCP = 1;
inline constexpr UINT CP_UTF8 = 65001;

// The ANSI code page of this platform is UTF-8. Lengths of -1 take the text up to and with its
// null. An output size of 0 asks for the size needed; a smaller buffer fails with
// ERROR_INSUFFICIENT_BUFFER. Units that do not form valid text become U+FFFD.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wide, int wideLength, LPSTR narrow,
                        int narrowSize, LPCCH defaultChar, LPBOOL usedDefaultChar);
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH narrow, int narrowLength, LPWSTR wide,
                        int wideSize);

namespace platform::host {

// Test control; product code never calls it.

struct BeepRecord {
    DWORD frequency;
    DWORD durationMs;
    bool operator==(const BeepRecord& other) const {
        return frequency == other.frequency && durationMs == other.durationMs;
    }
};

// Back to the defaults below; forgets the beeps.
void reset();
// Twelve characters; default "GenuineIntel".
void setCpuVendor(const std::string& vendor);
// Default 6.1 with service pack 0, build 7601.
void setOsVersion(DWORD major, DWORD minor, WORD servicePackMajor = 0, DWORD build = 7601);
// Default: on AC power, no battery (percent unknown), saver off.
void setPowerStatus(BYTE acLineStatus, BYTE batteryLifePercent, bool batterySaver);
std::vector<BeepRecord> beeps();
// Blocks allocated with CoTaskMemAlloc and not yet freed.
std::size_t comAllocations();

}  // namespace platform::host
