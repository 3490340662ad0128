// Driver-wide hex-dump log in a fixed buffer; one spin lock serialises appends and reads.
#include "mirbeck/DebugLog.h"

namespace {

struct DebugLogState {
    KSPIN_LOCK lock;  // guards every member below
    ULONG on;
    ULONG length;
    // Set when an entry did not fit: later entries are dropped too, so the text stays a gap-free
    // record of the first entries until it is emptied.
    bool full;
    char text[kDebugLogSize];
};

// Zero-initialised static storage: off and empty at load, no constructor runs.
DebugLogState gLog;

// Appends one formatted piece or nothing; false when it did not fit.
template <typename... Args>
bool appendLocked(const char* format, Args... args) {
    SIZE_T remaining = 0;
    const NTSTATUS status =
        RtlStringCbPrintfExA(gLog.text + gLog.length, kDebugLogSize - gLog.length, nullptr,
                             &remaining, STRSAFE_NO_TRUNCATION, format, args...);
    if (!NT_SUCCESS(status))
        return false;
    gLog.length = kDebugLogSize - static_cast<ULONG>(remaining);
    return true;
}

// Without data only the header is written, naming length bytes.
bool appendPiecesLocked(PCSTR label, const UCHAR* data, ULONG length) {
    if (!appendLocked("%s[%02d]:\n", label, static_cast<int>(length)))
        return false;
    for (ULONG line = 0; data != nullptr && line < length; line += 16) {
        if (!appendLocked("%s", "  "))
            return false;
        const ULONG end = line + 16 < length ? line + 16 : length;
        for (ULONG i = line; i < end; ++i) {
            if (!appendLocked("%02X ", static_cast<unsigned>(data[i])))
                return false;
        }
        if (!appendLocked("%s", "\n"))
            return false;
    }
    return true;
}

// An entry is kept whole or not at all, so a reader never sees a cut-off dump.
void appendEntryLocked(PCSTR label, const UCHAR* data, ULONG length) {
    if (gLog.full)
        return;
    const ULONG start = gLog.length;
    if (!appendPiecesLocked(label, data, length)) {
        gLog.length = start;
        gLog.full = true;
    }
}

}  // namespace

void DebugLog(ULONG, PCSTR Label, const void* Data, ULONG Length) {
    if (__atomic_load_n(&gLog.on, __ATOMIC_RELAXED) == 0)
        return;
    KIRQL irql;
    KeAcquireSpinLock(&gLog.lock, &irql);
    if (gLog.on != 0)
        appendEntryLocked(Label, static_cast<const UCHAR*>(Data), Data == nullptr ? 0 : Length);
    KeReleaseSpinLock(&gLog.lock, irql);
}

void DebugLogSwitch(ULONG On) {
    KIRQL irql;
    KeAcquireSpinLock(&gLog.lock, &irql);
    __atomic_store_n(&gLog.on, On, __ATOMIC_RELAXED);
    gLog.length = 0;
    gLog.full = false;
    KeReleaseSpinLock(&gLog.lock, irql);
}

NTSTATUS DebugLogTake(PVOID Output, ULONG OutputLength, PULONG Copied) {
    return DebugLogTakeNoting(Output, OutputLength, Copied, nullptr);
}

NTSTATUS DebugLogTakeNoting(PVOID Output, ULONG OutputLength, PULONG Copied, PCSTR Label) {
    *Copied = 0;
    KIRQL irql;
    KeAcquireSpinLock(&gLog.lock, &irql);
    if (OutputLength < gLog.length) {
        KeReleaseSpinLock(&gLog.lock, irql);
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (gLog.length > 0)
        RtlCopyMemory(Output, gLog.text, gLog.length);
    *Copied = gLog.length;
    gLog.length = 0;
    gLog.full = false;
    if (Label != nullptr && gLog.on != 0 && *Copied > 0)
        appendEntryLocked(Label, nullptr, *Copied);
    KeReleaseSpinLock(&gLog.lock, irql);
    return STATUS_SUCCESS;
}
