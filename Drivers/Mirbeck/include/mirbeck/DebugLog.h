// The driver-wide text log of wire data, switched on and read by vendor commands.
#pragma once

#include <kernel/Ntddk.h>

inline constexpr ULONG kDebugLogSize = 0xFC00;

// Appends "Label[nn]:" and hex lines of up to 16 bytes; does nothing while the log is off.
void DebugLog(ULONG Level, PCSTR Label, const void* Data, ULONG Length);
// Appends the header line "Label[nn]:" of Length bytes without their hex lines.
void DebugLogSize(ULONG Level, PCSTR Label, ULONG Length);
// Turns recording on (non-zero) or off, and empties the log.
void DebugLogSwitch(ULONG On);
// Copies the log text to Output and empties it. A buffer shorter than the text gives
// STATUS_BUFFER_TOO_SMALL and leaves the log as it was.
NTSTATUS DebugLogTake(PVOID Output, ULONG OutputLength, PULONG Copied);
