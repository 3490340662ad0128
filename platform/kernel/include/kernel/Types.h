// Kernel integer, string and status types with the widths they have on 32-bit Windows.
#pragma once

#include <cstddef>
#include <cstdint>

using UCHAR = std::uint8_t;
using CHAR = char;
using USHORT = std::uint16_t;
using SHORT = std::int16_t;
using ULONG = std::uint32_t;  // not unsigned long: that is 64-bit here
using LONG = std::int32_t;
using BOOLEAN = std::uint8_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using ULONG64 = std::uint64_t;
using ULONG_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using SIZE_T = std::size_t;
using ACCESS_MASK = std::uint32_t;
using NTSTATUS = std::int32_t;
using KIRQL = std::uint8_t;
using KPROCESSOR_MODE = std::int8_t;
// UTF-16 code units, one per element, whatever the width of wchar_t.
using WCHAR = char16_t;

using PVOID = void*;
using PCVOID = const void*;
using PUCHAR = UCHAR*;
using PCHAR = CHAR*;
using PCSTR = const CHAR*;
using PSTR = CHAR*;
using PUSHORT = USHORT*;
using PULONG = ULONG*;
using PLONG = LONG*;
using PWCH = WCHAR*;
using PCWSTR = const WCHAR*;
using PKIRQL = KIRQL*;
using HANDLE = void*;
using PHANDLE = HANDLE*;

// The aliases above stand on fixed-width types, so these checks hold on any host. Change one of
// them and the build stops here, before a structure layout or a status test shifts without notice.
static_assert(sizeof(ULONG) == 4 && sizeof(LONG) == 4 && sizeof(USHORT) == 2);
static_assert(sizeof(UCHAR) == 1 && sizeof(WCHAR) == 2 && sizeof(NTSTATUS) == 4);

// BOOLEAN is a byte, not a bool. Test such a value directly: comparing it with TRUE misses other
// nonzero values, such as the 2 left by a flag mask.
inline constexpr BOOLEAN TRUE = 1;
inline constexpr BOOLEAN FALSE = 0;

inline constexpr KPROCESSOR_MODE KernelMode = 0;
inline constexpr KPROCESSOR_MODE UserMode = 1;

// Both members cover the same eight bytes. On a little-endian host a QuadPart of -1 reads back as
// LowPart 0xFFFFFFFF and HighPart -1. As a timeout in Dispatcher.cpp it counts 100-ns units:
// negative is relative to now, so -10000 means 1 ms from now, while zero or more is an absolute
// system time.
union LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;
static_assert(sizeof(LARGE_INTEGER) == 8);

// Lengths are in bytes but Buffer is indexed in two-byte units: "abc" has Length 6 and three
// elements, so divide by sizeof(WCHAR) before indexing. Copying the structure copies the pointer,
// not the text.
struct UNICODE_STRING {
    USHORT Length;         // bytes, without a terminator
    USHORT MaximumLength;  // bytes
    PWCH Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

// With one-byte characters, Length is both the byte count and the element count, unlike in
// UNICODE_STRING.
struct ANSI_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
};
using PANSI_STRING = ANSI_STRING*;
using PCANSI_STRING = const ANSI_STRING*;

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);

// Only the sign decides. STATUS_TIMEOUT and STATUS_PENDING therefore count as success, while the
// warning STATUS_BUFFER_OVERFLOW, whose top bit is set, counts as failure.
constexpr bool NT_SUCCESS(NTSTATUS status) {
    return status >= 0;
}

// Status values, as Windows numbers them.
inline constexpr NTSTATUS STATUS_SUCCESS = 0x00000000;
// The base for a wait on several objects: waitAny adds the index of the object that ended it, so
// the third object gives 2.
inline constexpr NTSTATUS STATUS_WAIT_0 = 0x00000000;
// Passes NT_SUCCESS, so a caller that waits with a timeout has to compare with this value itself.
inline constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
inline constexpr NTSTATUS STATUS_PENDING = 0x00000103;
// Codes with the top bit set exceed the range of a signed 32-bit integer, hence the unsigned
// literal and the cast; this one becomes -2147483643.
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = static_cast<NTSTATUS>(0x80000005u);
inline constexpr NTSTATUS STATUS_DEVICE_BUSY = static_cast<NTSTATUS>(0x80000011u);
inline constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = static_cast<NTSTATUS>(0x8000001Au);
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001u);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = static_cast<NTSTATUS>(0xC0000010u);
inline constexpr NTSTATUS STATUS_UNRECOGNIZED_MEDIA = static_cast<NTSTATUS>(0xC0000014u);
inline constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = static_cast<NTSTATUS>(0xC0000016u);
inline constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017u);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022u);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023u);
inline constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = static_cast<NTSTATUS>(0xC0000024u);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034u);
inline constexpr NTSTATUS STATUS_CRC_ERROR = static_cast<NTSTATUS>(0xC000003Fu);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC000009Au);
inline constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = static_cast<NTSTATUS>(0xC000009Du);
inline constexpr NTSTATUS STATUS_IO_TIMEOUT = static_cast<NTSTATUS>(0xC00000B5u);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BBu);
inline constexpr NTSTATUS STATUS_INTERNAL_ERROR = static_cast<NTSTATUS>(0xC00000E5u);
inline constexpr NTSTATUS STATUS_CANCELLED = static_cast<NTSTATUS>(0xC0000120u);
inline constexpr NTSTATUS STATUS_INVALID_ADDRESS = static_cast<NTSTATUS>(0xC0000141u);
inline constexpr NTSTATUS STATUS_NO_MEDIA = static_cast<NTSTATUS>(0xC0000178u);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = static_cast<NTSTATUS>(0xC0000184u);
inline constexpr NTSTATUS STATUS_DEVICE_REMOVED = static_cast<NTSTATUS>(0xC00002B6u);
