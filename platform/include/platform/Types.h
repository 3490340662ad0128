// Windows integer and handle types with the widths they have on Windows.
#pragma once

#include <cstddef>
#include <cstdint>

// Calling conventions mean nothing on this platform.
#define WINAPI
#define CALLBACK
#define APIENTRY
#define STDCALL

using BYTE = std::uint8_t;
using UCHAR = std::uint8_t;
using CHAR = char;
using WORD = std::uint16_t;
using USHORT = std::uint16_t;
using SHORT = std::int16_t;
using DWORD = std::uint32_t;  // not unsigned long: that is 64-bit here
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using INT = std::int32_t;
using UINT = std::uint32_t;
using BOOL = std::int32_t;
using BOOLEAN = std::uint8_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using DWORD64 = std::uint64_t;
using DWORD_PTR = std::uintptr_t;
using ULONG_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using INT_PTR = std::intptr_t;
using SIZE_T = std::size_t;
using HRESULT = std::int32_t;
// UTF-16 code units, one per element, whatever the width of wchar_t.
using WCHAR = wchar_t;
using LPSTR = char*;
using LPCSTR = const char*;
using LPWSTR = wchar_t*;
using LPCWSTR = const wchar_t*;
using LPVOID = void*;
using LPCVOID = const void*;
using PVOID = void*;
using LPBYTE = BYTE*;
using LPDWORD = DWORD*;
using PDWORD = DWORD*;
using PLONG = LONG*;
using HANDLE = void*;
using HMODULE = void*;
using HINSTANCE = void*;
using HWND = void*;
using HKEY = struct HKEY__*;
using PHKEY = HKEY*;

// A typedef above that takes a host type of another width stops the build here, instead of
// shifting structure layouts and wrapping arithmetic.
static_assert(sizeof(DWORD) == 4 && sizeof(LONG) == 4 && sizeof(WORD) == 2 && sizeof(BYTE) == 1);
static_assert(sizeof(BOOL) == 4 && sizeof(ULONGLONG) == 8);

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;
// All bits set, so it differs from null and a null test does not catch it. It is const, not
// constexpr, because a constant expression may not contain reinterpret_cast.
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
// The largest DWORD, so the longest finite timeout is 0xFFFFFFFE ms; clock::waitFor tests for this
// value before it computes any deadline.
inline constexpr DWORD INFINITE = 0xFFFFFFFF;

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);
inline bool operator==(const GUID& a, const GUID& b) {
    // The lambda runs only when the first three fields match. It compares Data4 byte by byte,
    // since == on two built-in arrays would compare their addresses.
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           [&] {
               for (int i = 0; i < 8; ++i)
                   if (a.Data4[i] != b.Data4[i])
                       return false;
               return true;
           }();
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16);

// The 64-bit value is (high << 32) | low. Two DWORDs need only 4-byte alignment, so join the
// halves rather than cast the pointer to ULONGLONG*.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

// Both views share the same 8 bytes, low half first as on a little-endian machine: QuadPart
// 0x100000002 has HighPart 1 and LowPart 2. The sign sits in HighPart; LowPart is unsigned.
union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
static_assert(sizeof(LARGE_INTEGER) == 8);
