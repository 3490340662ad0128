// Run-time library string conversions and the bounded formatter.
#include "kernel/Rtl.h"

#include <cstdarg>
#include <cstdio>

#include "kernel/Pool.h"

namespace {

// Strings the run-time library allocates for its callers.
constexpr ULONG kRtlStringTag = ('R' << 24) | ('t' << 16) | ('l' << 8) | 'S';

}  // namespace

// Returns how many leading bytes agree, not an ordering: {1,2,3} against {1,2,4} gives 2. The
// blocks are equal when the result is length.
SIZE_T RtlCompareMemory(const void* source1, const void* source2, SIZE_T length) {
    const auto* a = static_cast<const UCHAR*>(source1);
    const auto* b = static_cast<const UCHAR*>(source2);
    SIZE_T equal = 0;
    while (equal < length && a[equal] == b[equal])
        ++equal;
    return equal;
}

// Points at the source without copying, so the source must outlive the string. "abc" gives Length
// 3 and MaximumLength 4, the terminator counted only in the latter; a null source gives a null
// buffer and zeros.
void RtlInitAnsiString(PANSI_STRING destination, PCSTR source) {
    const SIZE_T length = source == nullptr ? 0 : std::strlen(source);
    destination->Buffer = const_cast<PCHAR>(source);
    destination->Length = static_cast<USHORT>(length);
    destination->MaximumLength = source == nullptr ? 0 : static_cast<USHORT>(length + 1);
}

// Like RtlInitAnsiString, but the lengths are in bytes: three units give Length 6 and
// MaximumLength 8.
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
    SIZE_T units = 0;
    if (source != nullptr) {
        while (source[units] != 0)
            ++units;
    }
    destination->Buffer = const_cast<PWCH>(source);
    destination->Length = static_cast<USHORT>(units * sizeof(WCHAR));
    destination->MaximumLength =
        source == nullptr ? 0 : static_cast<USHORT>((units + 1) * sizeof(WCHAR));
}

// The ANSI code page here is Latin-1: each byte maps to the code unit of the same value.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING destination, PCANSI_STRING source,
                                      BOOLEAN allocate) {
    const SIZE_T units = source->Length;
    // Room for the terminator is included. The lengths are USHORT, so 32766 units (65534 bytes)
    // still pass and 32767 (65536 bytes) are refused.
    const SIZE_T bytesNeeded = (units + 1) * sizeof(WCHAR);
    if (bytesNeeded > 0xFFFF)
        return STATUS_INVALID_PARAMETER;
    // With allocate set, the caller owns the new buffer and gives it back through
    // RtlFreeUnicodeString. Otherwise its own buffer must hold the text, though not the
    // terminator.
    if (allocate) {
        destination->Buffer =
            static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, bytesNeeded, kRtlStringTag));
        if (destination->Buffer == nullptr)
            return STATUS_NO_MEMORY;
        destination->MaximumLength = static_cast<USHORT>(bytesNeeded);
    } else if (destination->MaximumLength < units * sizeof(WCHAR)) {
        return STATUS_BUFFER_OVERFLOW;
    }
    // The step through UCHAR prevents sign extension: where char is signed, byte 0xE9 would
    // otherwise become 0xFFE9 instead of 0x00E9.
    for (SIZE_T i = 0; i < units; ++i)
        destination->Buffer[i] = static_cast<WCHAR>(static_cast<UCHAR>(source->Buffer[i]));
    destination->Length = static_cast<USHORT>(units * sizeof(WCHAR));
    // A caller's buffer of exactly the text size stays unterminated: 3 units fit in 6 bytes, but
    // the zero is written only from 8 bytes up. Readers must go by Length.
    if (destination->MaximumLength >= bytesNeeded)
        destination->Buffer[units] = 0;
    return STATUS_SUCCESS;
}

// The reverse conversion, one byte per code unit, with the same rules for allocation and
// terminator. A buffer allocated here goes back through RtlFreeAnsiString.
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING destination, PCUNICODE_STRING source,
                                      BOOLEAN allocate) {
    const SIZE_T units = source->Length / sizeof(WCHAR);
    const SIZE_T bytesNeeded = units + 1;
    if (bytesNeeded > 0xFFFF)
        return STATUS_INVALID_PARAMETER;
    if (allocate) {
        destination->Buffer =
            static_cast<PCHAR>(ExAllocatePoolWithTag(PagedPool, bytesNeeded, kRtlStringTag));
        if (destination->Buffer == nullptr)
            return STATUS_NO_MEMORY;
        destination->MaximumLength = static_cast<USHORT>(bytesNeeded);
    } else if (destination->MaximumLength < units) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (SIZE_T i = 0; i < units; ++i) {
        const WCHAR unit = source->Buffer[i];
        // Units above 0xFF have no Latin-1 byte and become '?', so the conversion can lose text
        // without reporting it; a surrogate pair turns into two.
        destination->Buffer[i] = unit <= 0xFF ? static_cast<CHAR>(unit) : '?';
    }
    destination->Length = static_cast<USHORT>(units);
    if (destination->MaximumLength >= bytesNeeded)
        destination->Buffer[units] = 0;
    return STATUS_SUCCESS;
}

// Only for buffers that the conversions allocated: ExFreePoolWithTag stops the process if the
// block or its tag does not match. Clearing the fields makes a second call do nothing.
void RtlFreeUnicodeString(PUNICODE_STRING string) {
    if (string->Buffer != nullptr)
        ExFreePoolWithTag(string->Buffer, kRtlStringTag);
    string->Buffer = nullptr;
    string->Length = string->MaximumLength = 0;
}

void RtlFreeAnsiString(PANSI_STRING string) {
    if (string->Buffer != nullptr)
        ExFreePoolWithTag(string->Buffer, kRtlStringTag);
    string->Buffer = nullptr;
    string->Length = string->MaximumLength = 0;
}

// Formats into a bounded buffer and reports where the text ends and how many bytes remain, the
// terminator's included. On STATUS_INVALID_PARAMETER both outputs keep their old values.
NTSTATUS RtlStringCbPrintfExA(NTSTRSAFE_PSTR destination, SIZE_T cbDest, NTSTRSAFE_PSTR* destEnd,
                              SIZE_T* remaining, ULONG flags, NTSTRSAFE_PCSTR format, ...) {
    if (destination == nullptr || cbDest == 0 || cbDest > 0x7FFFFFFF)
        return STATUS_INVALID_PARAMETER;
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(destination, cbDest, format, args);
    va_end(args);
    if (written < 0) {
        destination[0] = '\0';
        return STATUS_INVALID_PARAMETER;
    }
    SIZE_T length = static_cast<SIZE_T>(written);
    NTSTATUS status = STATUS_SUCCESS;
    // vsnprintf returns the length the full text needs without its terminator, so a length equal
    // to cbDest is already too long. "hello" into 4 bytes leaves "hel", length 3, 1 byte remaining
    // and STATUS_BUFFER_OVERFLOW.
    if (length >= cbDest) {
        status = STATUS_BUFFER_OVERFLOW;
        // With this flag the caller gets an empty string instead of a cut one; the status is the
        // same.
        if ((flags & STRSAFE_NO_TRUNCATION) != 0) {
            destination[0] = '\0';
            length = 0;
        } else {
            length = cbDest - 1;
        }
    }
    if (destEnd != nullptr)
        *destEnd = destination + length;
    if (remaining != nullptr)
        *remaining = cbDest - length;
    return status;
}
