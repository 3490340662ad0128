// The detection and notification threads: start, stop, pause and resume.
#include "mirbeck/Detection.h"

#include <algorithm>

#include "mirbeck/CardLayer.h"
#include "mirbeck/DebugLog.h"
#include "mirbeck/Smartcard.h"
#include "mirbeck/Vendor.h"

namespace {

LARGE_INTEGER relativeMs(ULONG ms) {
    LARGE_INTEGER t;
    t.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
    return t;
}

// Index of the object that ended the wait, or -1 on time-out.
int waitAny(PKEVENT first, PKEVENT second, PLARGE_INTEGER timeout) {
    PVOID objects[2] = {first, second};
    const NTSTATUS status = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode,
                                                     FALSE, timeout, nullptr);
    if (status == STATUS_TIMEOUT)
        return -1;
    return status - STATUS_WAIT_0;
}

ULONG interScanDelay(PDEVICE_OBJECT DeviceObject) {
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    switch (ReadShared(&e->PresencePollState)) {
        case 0: {
            const PARAMETER_BLOCK active = SnapshotActiveParameters(DeviceObject);
            return GetCardState(DeviceObject) < SCARD_PRESENT ? active.CardAbsentDelay
                                                              : active.CardPresentDelay;
        }
        case 1:
            // An APDU in between may have set it again or cleared it: only 1 moves on to 2.
            InterlockedCompareExchange(&e->PresencePollState, 2, 1);
            return e->FirstPresenceDelay;
        default:
            return e->RepeatPresenceDelay;
    }
}

void DetectionThread(PVOID Context) {
    auto DeviceObject = static_cast<PDEVICE_OBJECT>(Context);
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    if (waitAny(&e->DetectionStopEvent, &e->StartedEvent, nullptr) == 0) {
        KeSetEvent(&e->DetectionIdleEvent, IO_NO_INCREMENT, FALSE);
        return;
    }
    // A short settling time before the first scan; a stop cuts it short.
    LARGE_INTEGER settle = relativeMs(200);
    KeWaitForSingleObject(&e->DetectionStopEvent, Executive, KernelMode, FALSE, &settle);
    for (;;) {
        KeSetEvent(&e->DetectionIdleEvent, IO_NO_INCREMENT, FALSE);
        const int woken = waitAny(&e->DetectionStopEvent, &e->DetectionRunEvent, nullptr);
        if (woken == 0)
            return;  // idle stays set
        // A holder may have reset run since the wait ended and taken idle as given: then
        // the reader is theirs and this round does not happen.
        KIRQL irql;
        KeAcquireSpinLock(&e->DetectionLock, &irql);
        const bool stillRunning = KeReadStateEvent(&e->DetectionRunEvent) != 0;
        if (stillRunning)
            KeResetEvent(&e->DetectionIdleEvent);
        KeReleaseSpinLock(&e->DetectionLock, irql);
        if (!stillRunning)
            continue;
        if (InterlockedExchange(&e->SkipNextScan, 0) == 0)
            ScanOnce(DeviceObject);
        if (ReadShared(&e->PcscMode) != 0)
            continue;
        LARGE_INTEGER delay = relativeMs(interScanDelay(DeviceObject));
        KeSetEvent(&e->DetectionSleepingEvent, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&e->DetectionWakeEvent, Executive, KernelMode, FALSE, &delay);
        KeResetEvent(&e->DetectionSleepingEvent);
    }
}

// Waits in 10 ms steps, at most 20, for a card-tracking request to be parked.
bool awaitTrackingRequest(PDEVICE_OBJECT DeviceObject) {
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    for (int step = 0; step < 20; ++step) {
        if (TrackingRequestPending(DeviceObject))
            return true;
        LARGE_INTEGER delay = relativeMs(10);
        if (KeWaitForSingleObject(&e->NotificationStopEvent, Executive, KernelMode, FALSE,
                                  &delay) == STATUS_SUCCESS)
            return false;
    }
    return TrackingRequestPending(DeviceObject);
}

void notificationSearch(PDEVICE_OBJECT DeviceObject) {
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    const ULONG mode = ReadShared(&e->NotificationMode);
    if (mode != 0) {
        CmdReaderReset(DeviceObject);
        RecordCardGone(DeviceObject);
        if (!awaitTrackingRequest(DeviceObject))
            return;
    }
    // The search state belongs to the scan: an APDU or a scan of the detection thread that
    // runs meanwhile must not see it half-changed.
    const ExchangeLock lock(DeviceObject);
    if (mode == 0) {
        if (e->SearchCount >= 4)
            return;
        e->SingleTypeScan = 1;
        ScanOnce(DeviceObject);
        e->SingleTypeScan = 0;
        ++e->SearchCount;
    } else if (mode == 1) {
        e->SearchCardType = e->CardType;
        e->SearchCount = 0;
        ScanOnce(DeviceObject);
        ++e->SearchCount;
    }
}

void NotificationThread(PVOID Context) {
    auto DeviceObject = static_cast<PDEVICE_OBJECT>(Context);
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    while (waitAny(&e->NotificationStopEvent, &e->NotificationTriggerEvent, nullptr) == 1) {
        KeResetEvent(&e->NotificationTriggerEvent);
        if (!awaitTrackingRequest(DeviceObject) && ReadShared(&e->NotificationMode) == 0)
            continue;
        // The detection thread shares the reader and the work area: it waits meanwhile.
        const bool wasRunning = KeReadStateEvent(&e->DetectionRunEvent) != 0;
        PauseDetectionKeepField(DeviceObject);
        notificationSearch(DeviceObject);
        if (wasRunning)
            ResumeDetection(DeviceObject);
    }
}

// Creates the thread and keeps a reference to its object in *thread.
NTSTATUS startThread(PDEVICE_OBJECT DeviceObject, PKSTART_ROUTINE routine, PKTHREAD* thread) {
    HANDLE handle = nullptr;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr,
                                           nullptr, routine, DeviceObject);
    if (!NT_SUCCESS(status))
        return status;
    PVOID object = nullptr;
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                       &object, nullptr);
    ZwClose(handle);
    *thread = NT_SUCCESS(status) ? static_cast<PKTHREAD>(object) : nullptr;
    return status;
}

// Under DetectionLock: the thread in *slot, or null while none runs or a stop is joining it.
PKTHREAD liveThreadLocked(DEVICE_EXTENSION* e, PKTHREAD* slot) {
    return e->DetectionStopping ? nullptr : *slot;
}

PKTHREAD readThreadSlot(DEVICE_EXTENSION* e, PKTHREAD* slot) {
    KIRQL irql;
    KeAcquireSpinLock(&e->DetectionLock, &irql);
    PKTHREAD thread = *slot;
    KeReleaseSpinLock(&e->DetectionLock, irql);
    return thread;
}

void writeThreadSlot(DEVICE_EXTENSION* e, PKTHREAD* slot, PKTHREAD thread) {
    KIRQL irql;
    KeAcquireSpinLock(&e->DetectionLock, &irql);
    *slot = thread;
    KeReleaseSpinLock(&e->DetectionLock, irql);
}

NTSTATUS holdDetection(PDEVICE_OBJECT DeviceObject, bool fieldOff) {
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&e->DetectionLock, &irql);
    if (liveThreadLocked(e, &e->DetectionThread) == nullptr) {
        KeReleaseSpinLock(&e->DetectionLock, irql);
        return STATUS_UNSUCCESSFUL;
    }
    const bool wasRunning = KeReadStateEvent(&e->DetectionRunEvent) != 0;
    if (wasRunning)
        KeResetEvent(&e->DetectionRunEvent);
    KeReleaseSpinLock(&e->DetectionLock, irql);
    if (!wasRunning)
        return STATUS_SUCCESS;
    KeSetEvent(&e->DetectionWakeEvent, IO_NO_INCREMENT, FALSE);
    // A stop that begins meanwhile sets the stop event and leaves it set until the next start:
    // the wait ends with the thread at the latest.
    const int woken = waitAny(&e->DetectionIdleEvent, &e->DetectionStopEvent, nullptr);
    // The thread now waits for run, so the wake has done its work; left set, it would cut
    // short the first delay after a resume.
    KeResetEvent(&e->DetectionWakeEvent);
    if (woken != 0)
        return STATUS_UNSUCCESSFUL;
    KeAcquireSpinLock(&e->DetectionLock, &irql);
    const bool stopping = liveThreadLocked(e, &e->DetectionThread) == nullptr;
    KeReleaseSpinLock(&e->DetectionLock, irql);
    if (stopping)
        return STATUS_UNSUCCESSFUL;
    if (fieldOff)
        CmdReaderReset(DeviceObject);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS StartDetectionThread(PDEVICE_OBJECT DeviceObject) {
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    if (readThreadSlot(e, &e->DetectionThread) != nullptr)
        return STATUS_SUCCESS;
    // Initialised with the device; reset here, since initialising would drop a late holder
    // of an earlier thread from the list of the events' waiters.
    for (PKEVENT event : {&e->DetectionStopEvent, &e->DetectionWakeEvent, &e->DetectionRunEvent,
                          &e->DetectionIdleEvent, &e->DetectionSleepingEvent, &e->AtrReadyEvent})
        KeResetEvent(event);
    PKTHREAD thread = nullptr;
    const NTSTATUS status = startThread(DeviceObject, DetectionThread, &thread);
    writeThreadSlot(e, &e->DetectionThread, thread);
    return status;
}

NTSTATUS StartNotificationThread(PDEVICE_OBJECT DeviceObject) {
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    if (readThreadSlot(e, &e->NotificationThread) != nullptr)
        return STATUS_SUCCESS;
    KeResetEvent(&e->NotificationStopEvent);
    KeResetEvent(&e->NotificationTriggerEvent);
    PKTHREAD thread = nullptr;
    const NTSTATUS status = startThread(DeviceObject, NotificationThread, &thread);
    writeThreadSlot(e, &e->NotificationThread, thread);
    return status;
}

NTSTATUS StopDetectionThread(PDEVICE_OBJECT DeviceObject) {
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&e->DetectionLock, &irql);
    PKTHREAD thread = liveThreadLocked(e, &e->DetectionThread);
    if (thread != nullptr)
        e->DetectionStopping = TRUE;
    KeReleaseSpinLock(&e->DetectionLock, irql);
    if (thread == nullptr)
        return STATUS_UNSUCCESSFUL;
    KeSetEvent(&e->DetectionStopEvent, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&e->DetectionWakeEvent, IO_NO_INCREMENT, FALSE);
    const NTSTATUS status = KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    SetCardState(DeviceObject, SCARD_ABSENT);
    // Stop and idle stay set until the next start initialises them: a holder that looked
    // before the stop began still finds its wait ended.
    KeAcquireSpinLock(&e->DetectionLock, &irql);
    e->DetectionThread = nullptr;
    e->DetectionStopping = FALSE;
    for (PKEVENT event : {&e->DetectionRunEvent, &e->DetectionSleepingEvent, &e->DetectionWakeEvent,
                          &e->AtrReadyEvent})
        KeResetEvent(event);
    KeReleaseSpinLock(&e->DetectionLock, irql);
    return status;
}

NTSTATUS StopNotificationThread(PDEVICE_OBJECT DeviceObject) {
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    // As for the detection thread: of two stops at once (raw mode and a removal), only one
    // joins the thread and lets its object go.
    KIRQL irql;
    KeAcquireSpinLock(&e->DetectionLock, &irql);
    PKTHREAD thread = e->NotificationStopping ? nullptr : e->NotificationThread;
    if (thread != nullptr)
        e->NotificationStopping = TRUE;
    KeReleaseSpinLock(&e->DetectionLock, irql);
    if (thread == nullptr)
        return STATUS_UNSUCCESSFUL;
    KeSetEvent(&e->NotificationStopEvent, IO_NO_INCREMENT, FALSE);
    const NTSTATUS status = KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    KeResetEvent(&e->NotificationStopEvent);
    KeResetEvent(&e->NotificationTriggerEvent);
    KeAcquireSpinLock(&e->DetectionLock, &irql);
    e->NotificationThread = nullptr;
    e->NotificationStopping = FALSE;
    KeReleaseSpinLock(&e->DetectionLock, irql);
    return status;
}

NTSTATUS PauseDetection(PDEVICE_OBJECT DeviceObject) {
    return holdDetection(DeviceObject, true);
}

NTSTATUS PauseDetectionKeepField(PDEVICE_OBJECT DeviceObject) {
    return holdDetection(DeviceObject, false);
}

NTSTATUS ResumeDetection(PDEVICE_OBJECT DeviceObject) {
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    // The wake pulse goes before run: after it, the thread freshly released by run would
    // take the pulse for its own next delay and scan again at once.
    KeSetEvent(&e->DetectionWakeEvent, IO_NO_INCREMENT, FALSE);
    KeResetEvent(&e->DetectionWakeEvent);
    KIRQL irql;
    KeAcquireSpinLock(&e->DetectionLock, &irql);
    const bool live = liveThreadLocked(e, &e->DetectionThread) != nullptr;
    if (live)
        KeSetEvent(&e->DetectionRunEvent, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&e->DetectionLock, irql);
    return live ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

bool NotificationThreadRunning(PDEVICE_OBJECT DeviceObject) {
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    return readThreadSlot(e, &e->NotificationThread) != nullptr;
}

void SetPcscMode(PDEVICE_OBJECT DeviceObject, ULONG Value) {
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    WriteShared(&e->PcscMode, Value);
    if (Value == 0) {
        RecordCardGone(DeviceObject);
        ResumeDetection(DeviceObject);
    } else {
        PauseDetection(DeviceObject);
        RecordCardGone(DeviceObject);
    }
    const ExchangeLock lock(DeviceObject);
    e->SearchCount = 0;
}

void ApplyParameters(PDEVICE_OBJECT DeviceObject) {
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    if (KeReadStateEvent(&e->ParametersChangedEvent) == 0)
        return;
    KIRQL irql;
    KeAcquireSpinLock(&e->ParameterLock, &irql);
    e->ActiveParameters = e->RegistryParameters;
    KeReleaseSpinLock(&e->ParameterLock, irql);
    KeResetEvent(&e->ParametersChangedEvent);
}

namespace {

bool sameKind(const REPORTED_CARD& reported, const CARD_RECORD& card) {
    const ULONG atqLength = std::min<ULONG>(card.AtqLength, sizeof(reported.Atq));
    const ULONG atrLength = std::min<ULONG>(card.AtrLength, sizeof(reported.Atr));
    return reported.CardType == card.CardType && reported.AtqLength == atqLength &&
           RtlCompareMemory(reported.Atq, card.Atq, atqLength) == atqLength &&
           reported.Sak == card.Sak[0] && reported.AtrLength == atrLength &&
           RtlCompareMemory(reported.Atr, card.Atr, atrLength) == atrLength;
}

// Whether a card a scan found is the one reported present. Called with the exchange lock held.
bool isReportedCard(const REPORTED_CARD& reported, const CARD_RECORD& card) {
    const ULONG length = std::min<ULONG>(card.UidLength, sizeof(reported.Uid));
    if (reported.UidLength == length && RtlCompareMemory(reported.Uid, card.Uid, length) == length)
        return true;
    // Without a field-off of our own that the card was seen to be there for, a new random UID
    // means the card lost power on its own: out of the field, so its session is gone as well.
    return reported.FieldCycled != FALSE && reported.KindBeside == FALSE &&
           IsRandomUid(reported.CardType, reported.Uid, reported.UidLength) &&
           IsRandomUid(card.CardType, card.Uid, card.UidLength) && sameKind(reported, card);
}

// Detection of one type, repeated while a card is rejected (halted non-ISO card; in a search
// for further cards, one whose UID an earlier search of the notification thread reported; while
// the reported card is sought, any other card, noted in *other). Bounded: halted cards answer a
// wake-up again, so a field of rejected cards would otherwise keep it going.
NTSTATUS detectType(PDEVICE_OBJECT DeviceObject, USHORT type, bool* found, bool* mifare,
                    bool* other) {
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    CARD_RECORD* card = WorkingRecord(DeviceObject);
    const PARAMETER_BLOCK active = SnapshotActiveParameters(DeviceObject);
    *found = false;
    for (ULONG attempt = 0; attempt <= kUidTableEntries; ++attempt) {
        const NTSTATUS status =
            type == kCardTypeA ? DetectTypeA(DeviceObject) : DetectTypeB(DeviceObject);
        if (status == STATUS_UNRECOGNIZED_MEDIA) {
            // Mifare cards are type A only; a type B ATQB holds PUPI bytes where an ATQA is.
            if (type == kCardTypeA && MifareMemorySize(card->Atq) != 0 &&
                active.SupportMifare != 0) {
                *mifare = true;
                *found = true;
                return status;
            }
            *mifare = false;
            CmdHalt(DeviceObject);
            ClearCardRecord(card);
            continue;
        }
        if (status == STATUS_DEVICE_NOT_CONNECTED || !NT_SUCCESS(status) || card->State < 5)
            return status;
        // The list is what earlier searches for further cards reported: only the next such
        // search passes over them. Any other scan looks for the card a session is using, and
        // would lose it to its own field-off if the list hid it.
        bool known = false;
        for (ULONG i = 0; e->SingleTypeScan != 0 && i < e->SearchCount && i < kUidTableEntries;
             ++i) {
            known = known || (e->UidLength[i] == card->UidLength &&
                              RtlCompareMemory(e->UidTable[i], card->Uid, card->UidLength) ==
                                  card->UidLength);
        }
        if (known)
            continue;
        if (e->SeekingReportedCard != FALSE && !isReportedCard(e->ReportedCard, *card)) {
            *other = true;
            if (IsRandomUid(e->ReportedCard.CardType, e->ReportedCard.Uid,
                            e->ReportedCard.UidLength) &&
                IsRandomUid(card->CardType, card->Uid, card->UidLength) &&
                sameKind(e->ReportedCard, *card))
                e->ReportedCard.KindBeside = TRUE;
            e->PassingOverCard = TRUE;
            continue;
        }
        if (e->SearchCount < kUidTableEntries) {
            RtlCopyMemory(e->UidTable[e->SearchCount], card->Uid,
                          std::min<ULONG>(card->UidLength, kUidEntrySize));
            e->UidLength[e->SearchCount] = card->UidLength;
        }
        *found = true;
        return status;
    }
    return STATUS_UNSUCCESSFUL;
}

}  // namespace

ULONG FindCards(PDEVICE_OBJECT DeviceObject) {
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    const ExchangeLock lock(DeviceObject);
    CARD_RECORD* card = WorkingRecord(DeviceObject);
    const PARAMETER_BLOCK active = SnapshotActiveParameters(DeviceObject);
    // The Mifare flag is published once the scan is over: vendor commands read it without
    // pausing detection, and must not see it cleared half-way through a scan.
    bool mifare = false;
    e->BitRateSelected = 0;
    USHORT type = e->CardType;
    const ULONG tries = e->TypesPerScan;
    if (e->PowerOffBefore != 0 && card->State != 0)
        CmdReaderReset(DeviceObject);
    bool found = false;
    const auto search = [&](bool* other) {
        type = e->CardType;
        for (ULONG i = 0; i < tries && !found; ++i) {
            if (i > 0) {
                type = type == kCardTypeA ? kCardTypeB : kCardTypeA;
                if (e->SingleTypeScan != 0 && type == e->SearchCardType)
                    break;
            }
            card->CardType = type;
            if (detectType(DeviceObject, type, &found, &mifare, other) ==
                STATUS_DEVICE_NOT_CONNECTED)
                return false;
        }
        return true;
    };
    // A scan for a session looks for its card first; with several cards in the field the
    // first to answer is not always it. Only when it is not there is another card taken (and
    // the session ends), after a field-off that wakes the cards put to rest.
    bool other = false;
    e->SeekingReportedCard = e->SingleTypeScan == 0 && e->ReportedCard.UidLength != 0;
    const bool connected = search(&other);
    e->SeekingReportedCard = FALSE;
    e->PassingOverCard = FALSE;
    if (connected && !found && !mifare && other) {
        CmdReaderReset(DeviceObject);
        search(&other);
    }
    if (active.SupportMifare != 0)
        SignalUserEvent(DeviceObject);
    if (found) {
        // A single-type search keeps the type its caller fixed.
        if (tries > 1)
            e->CardType = type;
        if (e->DeferredBitRate == 0)
            SelectBitRate(DeviceObject);
        DebugLog(16, "FindCards: ATR", card->Atr, card->AtrLength);
    }
    PublishCard(DeviceObject, *card, mifare ? 1 : 0);
    if (!found && !mifare && active.PowerOffAfter != 0)
        CmdReaderReset(DeviceObject);
    return found ? SCARD_PRESENT : SCARD_ABSENT;
}

namespace {

void rememberCard(REPORTED_CARD* reported, const CARD_RECORD& card) {
    // What was seen beside the card stays known while it is the same card.
    const bool same = reported->UidLength != 0 && isReportedCard(*reported, card);
    reported->KindBeside = same ? reported->KindBeside : FALSE;
    reported->UidLength = std::min<ULONG>(card.UidLength, sizeof(reported->Uid));
    RtlCopyMemory(reported->Uid, card.Uid, reported->UidLength);
    reported->CardType = card.CardType;
    reported->AtqLength = std::min<ULONG>(card.AtqLength, sizeof(reported->Atq));
    RtlCopyMemory(reported->Atq, card.Atq, reported->AtqLength);
    reported->Sak = card.Sak[0];
    reported->AtrLength = std::min<ULONG>(card.AtrLength, sizeof(reported->Atr));
    RtlCopyMemory(reported->Atr, card.Atr, reported->AtrLength);
    reported->FieldCycled = FALSE;
}

void recordGone(PDEVICE_OBJECT DeviceObject) {
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    SetCardState(DeviceObject, SCARD_ABSENT);
    if (e->ReportedCard.UidLength != 0)
        ++e->CardChanges;
    e->ReportedCard.UidLength = 0;
}

}  // namespace

void RecordCardGone(PDEVICE_OBJECT DeviceObject) {
    const ExchangeLock lock(DeviceObject);
    recordGone(DeviceObject);
}

namespace {

// A scan's result to the smart-card service. Another card than the one reported present is
// reported absent first, so that the service ends the handles of the card that went, then
// present. So is a further card a vendor-triggered search found: the session's APDUs would
// reach it otherwise. Called with the exchange lock held.
void reportScan(PDEVICE_OBJECT DeviceObject, ULONG result) {
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    const CARD_RECORD* card = WorkingRecord(DeviceObject);
    if (result != SCARD_PRESENT) {
        recordGone(DeviceObject);
        return;
    }
    if (!isReportedCard(e->ReportedCard, *card) && GetCardState(DeviceObject) >= SCARD_PRESENT)
        recordGone(DeviceObject);
    SetCardState(DeviceObject, SCARD_PRESENT);
    rememberCard(&e->ReportedCard, *card);
}

// The same scan while no tracking request waits: a card that went, or another card in its
// place, is recorded gone at once, so that its session reaches no card that was reset or put
// in its place; the next tracking request finds it absent, and the card now there is reported
// present by the scan that serves the request after. Called with the exchange lock held.
void recordScan(PDEVICE_OBJECT DeviceObject, ULONG result) {
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    // A search for further cards passes over the cards it listed: finding none says nothing
    // of the reported one. Finding another card does.
    if (e->SingleTypeScan != 0 && result != SCARD_PRESENT)
        return;
    if (result == SCARD_PRESENT) {
        const CARD_RECORD* card = WorkingRecord(DeviceObject);
        if (e->ReportedCard.UidLength == 0)
            return;
        if (isReportedCard(e->ReportedCard, *card)) {
            rememberCard(&e->ReportedCard, *card);
            return;
        }
    }
    recordGone(DeviceObject);
}

}  // namespace

void RememberPoweredCard(PDEVICE_OBJECT DeviceObject, const CARD_RECORD& Card) {
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    if (e->ReportedCard.UidLength == 0 && Card.UidLength != 0)
        rememberCard(&e->ReportedCard, Card);
}

NTSTATUS ScanOnce(PDEVICE_OBJECT DeviceObject) {
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    // A whole scan is one use of the reader: an APDU of another thread waits for its end.
    const ExchangeLock lock(DeviceObject);
    ApplyParameters(DeviceObject);
    NTSTATUS status = STATUS_SUCCESS;
    ULONG result;
    if (ReadShared(&e->PresencePollState) != 0) {
        if ((e->ReaderInfo.Features & kFeaturePresenceCheck) != 0) {
            status = CmdPresenceCheck(DeviceObject);
            result = NT_SUCCESS(status) ? SCARD_PRESENT : SCARD_ABSENT;
            if (!NT_SUCCESS(status))
                WriteShared(&e->PresencePollState, 0);
        } else {
            LARGE_INTEGER now;
            KeQuerySystemTime(&now);
            const LONGLONG quietUntil =
                e->LastApduTime.QuadPart + static_cast<LONGLONG>(e->AfterApduDelay) * 10000;
            if (now.QuadPart < quietUntil) {
                e->LastStatusWord = 0;
                return STATUS_SUCCESS;
            }
            result = FindCards(DeviceObject);
        }
    } else {
        result = FindCards(DeviceObject);
    }
    // Only scans publish, and they hold the exchange lock: the flag cannot change here.
    if (e->MifareFound == 0) {
        const auto note = [DeviceObject](ULONG found) {
            if (TrackingRequestPending(DeviceObject))
                reportScan(DeviceObject, found);
            else
                recordScan(DeviceObject, found);
        };
        // The card it found was reset on its way out and back: the one reported went first.
        if (e->CardLostState != FALSE && result == SCARD_PRESENT)
            note(SCARD_ABSENT);
        if (e->ForceAbsent == 0)
            note(result);
        else if (TrackingRequestPending(DeviceObject))
            reportScan(DeviceObject, SCARD_ABSENT);
    }
    // Also set by a field-off outside a scan (a power-down): this scan has told it.
    e->CardLostState = FALSE;
    e->LastStatusWord = 0;
    return status;
}
