// Run-time library: memory, counted strings and the bounded formatter.
#pragma once

#include <cstring>

#include "kernel/Types.h"

inline void RtlZeroMemory(void* destination, SIZE_T length) {
    std::memset(destination, 0, length);
}
inline void RtlFillMemory(void* destination, SIZE_T length, UCHAR fill) {
    std::memset(destination, fill, length);
}
inline void RtlCopyMemory(void* destination, const void* source, SIZE_T length) {
    std::memcpy(destination, source, length);
}
inline void RtlMoveMemory(void* destination, const void* source, SIZE_T length) {
    std::memmove(destination, source, length);
}
// Number of leading bytes that are equal.
SIZE_T RtlCompareMemory(const void* source1, const void* source2, SIZE_T length);

void RtlInitAnsiString(PANSI_STRING destination, PCSTR source);
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
// With allocate, the buffer comes from the pool and is released with the matching free call.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING destination, PCANSI_STRING source,
                                      BOOLEAN allocate);
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING destination, PCUNICODE_STRING source,
                                      BOOLEAN allocate);
void RtlFreeUnicodeString(PUNICODE_STRING string);
void RtlFreeAnsiString(PANSI_STRING string);

using NTSTRSAFE_PSTR = char*;
using NTSTRSAFE_PCSTR = const char*;
inline constexpr ULONG STRSAFE_NO_TRUNCATION = 0x00001000;
// Formats into destination (cbDest bytes with the terminator). With STRSAFE_NO_TRUNCATION a
// text that does not fit leaves an empty string and STATUS_BUFFER_OVERFLOW.
NTSTATUS RtlStringCbPrintfExA(NTSTRSAFE_PSTR destination, SIZE_T cbDest, NTSTRSAFE_PSTR* destEnd,
                              SIZE_T* remaining, ULONG flags, NTSTRSAFE_PCSTR format, ...)
    __attribute__((format(printf, 6, 7)));
