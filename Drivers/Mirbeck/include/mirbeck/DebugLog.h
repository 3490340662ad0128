// The driver-wide text log of wire data, switched on and read by vendor commands.
#pragma once

#include <kernel/Ntddk.h>

inline constexpr ULONG kDebugLogSize = 0xFC00;

// Appends "Label[nn]:" and hex lines of up to 16 bytes; does nothing while the log is off.
void DebugLog(ULONG Level, PCSTR Label, const void* Data, ULONG Length);
// Turns recording on (non-zero) or off, and empties the log.
void DebugLogSwitch(ULONG On);
// Copies the log text to Output and empties it. A buffer shorter than the text gives
// STATUS_BUFFER_TOO_SMALL and leaves the log as it was.
NTSTATUS DebugLogTake(PVOID Output, ULONG OutputLength, PULONG Copied);
// The same, and while the log is on the emptied log starts with the header line "Label[nn]:"
// naming the bytes copied (no hex lines): the read's own entry, before anything logged after it.
NTSTATUS DebugLogTakeNoting(PVOID Output, ULONG OutputLength, PULONG Copied, PCSTR Label);
