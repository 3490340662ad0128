// Smart-card library set-up, the device I/O-control path and card tracking.
#include "mirbeck/Smartcard.h"

#include <cstring>

#include "mirbeck/CardLayer.h"
#include "mirbeck/DebugLog.h"
#include "mirbeck/Detection.h"
#include "mirbeck/Parameters.h"
#include "mirbeck/UsbTransfer.h"
#include "mirbeck/Vendor.h"

namespace {

constexpr ULONG kUnitSearching = 0xFFFFFFFF;

void readVendorText(PDEVICE_OBJECT DeviceObject, PCSTR name, PCSTR fallback, PUCHAR buffer,
                    USHORT* length) {
    char text[kVendorTextSize];
    ReadStringFromReg(DeviceObject, name, text, sizeof(text), fallback);
    *length = static_cast<USHORT>(std::strlen(text));
    RtlCopyMemory(buffer, text, *length);
}

bool unitInUse(PDEVICE_OBJECT start, ULONG unit) {
    for (PDEVICE_OBJECT device = start; device != nullptr; device = device->NextDevice) {
        const auto* extension = static_cast<DEVICE_EXTENSION*>(device->DeviceExtension);
        if (extension != nullptr && extension->SmartcardExtension.VendorAttr.UnitNo == unit)
            return true;
    }
    return false;
}

}  // namespace

NTSTATUS SetUpSmartcard(PDEVICE_OBJECT DeviceObject) {
    DEVICE_EXTENSION* extension = GetDeviceExtension(DeviceObject);
    SMARTCARD_EXTENSION& smartcard = extension->SmartcardExtension;
    smartcard.Version = SMCLIB_VERSION;
    smartcard.SmartcardRequest.BufferSize = kExchangeBufferSize;
    smartcard.SmartcardReply.BufferSize = kExchangeBufferSize;
    const NTSTATUS status = SmartcardInitialize(&smartcard);
    if (!NT_SUCCESS(status))
        return status;
    smartcard.OsData->DeviceObject = DeviceObject;
    smartcard.ReaderFunction[RDF_TRANSMIT] = Transmit;
    smartcard.ReaderFunction[RDF_SET_PROTOCOL] = ReaderSetProtocol;
    smartcard.ReaderFunction[RDF_CARD_POWER] = ReaderPower;
    smartcard.ReaderFunction[RDF_CARD_TRACKING] = ReaderCardTracking;
    smartcard.ReaderFunction[RDF_IOCTL_VENDOR] = ReaderVendorIoctl;

    readVendorText(DeviceObject, "VendorName", "Z20", smartcard.VendorAttr.VendorName.Buffer,
                   &smartcard.VendorAttr.VendorName.Length);
    readVendorText(DeviceObject, "VendorIfdType", "RFID Reader",
                   smartcard.VendorAttr.IfdType.Buffer, &smartcard.VendorAttr.IfdType.Length);
    smartcard.VendorAttr.UnitNo = kUnitSearching;
    ULONG unit = 0;
    while (unitInUse(DeviceObject, unit))
        ++unit;
    smartcard.VendorAttr.UnitNo = unit;

    SCARD_READER_CAPABILITIES& caps = smartcard.ReaderCapabilities;
    caps.SupportedProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
    caps.ReaderType = SCARD_READER_TYPE_USB;
    caps.MechProperties = 0;
    caps.CurrentState = SCARD_ABSENT;
    caps.Channel = 0x200001;
    caps.CLKFrequency.Default = caps.CLKFrequency.Max = 13560;
    caps.DataRate.Default = caps.DataRate.Max = 19200;
    caps.MaxIFSD = 254;
    caps.PowerMgmtSupport = 0;
    caps.CardConfiscated = 0;
    return STATUS_SUCCESS;
}

void EvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, SIZE_T, SIZE_T, ULONG) {
    DEVICE_EXTENSION* extension = GetDeviceContext(WdfIoQueueGetDevice(Queue));
    PIRP irp = WdfRequestWdmGetIrp(Request);
    irp->Tail.Overlay.DriverContext[0] = Request;
    irp->Tail.Overlay.DriverContext[1] = extension;
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, IoctlCompletion, Request, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(irp);
    SmartcardDeviceControl(&extension->SmartcardExtension, irp);
}

NTSTATUS IoctlCompletion(PDEVICE_OBJECT, PIRP Irp, PVOID Context) {
    const auto request = static_cast<WDFREQUEST>(Context);
    WDF_REQUEST_PARAMETERS parameters{};
    parameters.Size = sizeof(parameters);
    WdfRequestGetParameters(request, &parameters);
    const ULONG code = parameters.Parameters.DeviceIoControl.IoControlCode;
    // The library answered from the card state: an absent card's state, or an IS_ABSENT
    // request it answered at once, tells the service of the removal. Counted after the answer
    // was made (a card back meanwhile leaves it untold) and before the service hears of it.
    if (NT_SUCCESS(Irp->IoStatus.Status) &&
        (code == IOCTL_SMARTCARD_GET_STATE || code == IOCTL_SMARTCARD_IS_ABSENT)) {
        auto* extension = static_cast<DEVICE_EXTENSION*>(Irp->Tail.Overlay.DriverContext[1]);
        SMARTCARD_EXTENSION& smartcard = extension->SmartcardExtension;
        KIRQL irql;
        KeAcquireSpinLock(&smartcard.OsData->SpinLock, &irql);
        const bool absent = smartcard.ReaderCapabilities.CurrentState <= SCARD_ABSENT &&
                            InterlockedExchange(&extension->AbsenceUntold, 0) != 0;
        KeReleaseSpinLock(&smartcard.OsData->SpinLock, irql);
        if (absent)
            InterlockedIncrement(&extension->ReportedRemovals);
    }
    WdfRequestComplete(request, Irp->IoStatus.Status);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

namespace {

PVOID volatile* trackingSlot(PSMARTCARD_EXTENSION SmartcardExtension) {
    return reinterpret_cast<PVOID volatile*>(&SmartcardExtension->OsData->NotificationIrp);
}

WDFREQUEST takeTrackingRequestLocked(PSMARTCARD_EXTENSION SmartcardExtension);
bool answerTrackingRequest(PSMARTCARD_EXTENSION SmartcardExtension, WDFREQUEST request,
                           bool removal);

}  // namespace

void ReleaseTrackingSlot(PSMARTCARD_EXTENSION SmartcardExtension, WDFREQUEST Request) {
    // Only the request's own IRP: the slot may already hold the next request.
    PIRP irp = WdfRequestWdmGetIrp(Request);
    if (InterlockedCompareExchangePointer(trackingSlot(SmartcardExtension), nullptr, irp) != irp)
        return;
    // A cleanup's mark for it goes with it (its address may come back with another request).
    DEVICE_EXTENSION* extension = GetDeviceExtension(DeviceObjectOf(SmartcardExtension));
    InterlockedCompareExchangePointer(
        reinterpret_cast<PVOID volatile*>(&extension->CleanedUpSlotIrp), nullptr, irp);
}

NTSTATUS ReaderCardTracking(PSMARTCARD_EXTENSION SmartcardExtension) {
    // The request the library has just parked. A state change between its parking and this
    // call has already emptied the slot again, so the IRP is the one being served, not the
    // slot's.
    PIRP irp = SmartcardExtension->OsData->CurrentIrp;
    auto request = static_cast<WDFREQUEST>(irp->Tail.Overlay.DriverContext[0]);
    IoMarkIrpPending(irp);
    // Back to the framework's own stack location: IoctlCompletion must not run for it.
    IoSkipCurrentIrpStackLocation(irp);
    DEVICE_EXTENSION* extension = GetDeviceExtension(DeviceObjectOf(SmartcardExtension));
    // A state change takes the slot and the queued request under the same lock: it finds the
    // request on the queue, or it came first, and the request is answered here.
    // Its file's cleanup may have come meanwhile: then it is not queued, where nothing would
    // take it before the state changed and the slot would stay held by a closed file.
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&SmartcardExtension->OsData->SpinLock, &irql);
    const bool closed =
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&extension->CleanedUpSlotIrp),
                                   nullptr) == irp &&
        extension->CleanedUpFile == WdfRequestGetFileObject(request);
    const bool parked = ReadPointerAcquire(trackingSlot(SmartcardExtension)) == irp;
    if (parked && closed) {
        InterlockedExchangePointer(trackingSlot(SmartcardExtension), nullptr);
        status = STATUS_CANCELLED;
    } else if (parked) {
        status = WdfRequestForwardToIoQueue(request, extension->TrackingQueue);
        if (!NT_SUCCESS(status))
            InterlockedExchangePointer(trackingSlot(SmartcardExtension), nullptr);
    }
    KeReleaseSpinLock(&SmartcardExtension->OsData->SpinLock, irql);
    if (!parked) {
        // A state change emptied the slot before the request was queued; this answer is its
        // report, and an IS_ABSENT request answered is a removal the service hears of.
        if (SmartcardExtension->MajorIoControlCode == IOCTL_SMARTCARD_IS_ABSENT) {
            InterlockedExchange(&extension->AbsenceUntold, 0);
            InterlockedIncrement(&extension->ReportedRemovals);
        }
        WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
    } else if (!NT_SUCCESS(status))
        WdfRequestComplete(request, status);
    return STATUS_PENDING;
}

void EvtIoCanceledOnTrackingQueue(WDFQUEUE Queue, WDFREQUEST Request) {
    DEVICE_EXTENSION* extension = GetDeviceContext(WdfIoQueueGetDevice(Queue));
    ReleaseTrackingSlot(&extension->SmartcardExtension, Request);
    WdfRequestComplete(Request, STATUS_CANCELLED);
}

void SetCardState(PDEVICE_OBJECT DeviceObject, ULONG State) {
    SMARTCARD_EXTENSION& smartcard = GetDeviceExtension(DeviceObject)->SmartcardExtension;
    KIRQL irql;
    KeAcquireSpinLock(&smartcard.OsData->SpinLock, &irql);
    const ULONG present =
        smartcard.ReaderCapabilities.CurrentState < SCARD_PRESENT ? SCARD_ABSENT : SCARD_PRESENT;
    const bool changed = present != State;
    // The request the change answers is taken in the same hold as the change: one parked just
    // after it saw the new state and waits for the next change, which a removal must not
    // answer as "present" (nor an arrival as "absent").
    WDFREQUEST request = nullptr;
    if (changed) {
        smartcard.CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_UNDEFINED;
        smartcard.ReaderCapabilities.CurrentState = State;
        InterlockedExchange(&GetDeviceExtension(DeviceObject)->AbsenceUntold,
                            State == SCARD_ABSENT ? 1 : 0);
        request = takeTrackingRequestLocked(&smartcard);
    }
    KeReleaseSpinLock(&smartcard.OsData->SpinLock, irql);
    answerTrackingRequest(&smartcard, request, State == SCARD_ABSENT);
}

ULONG GetCardState(PDEVICE_OBJECT DeviceObject) {
    SMARTCARD_EXTENSION& smartcard = GetDeviceExtension(DeviceObject)->SmartcardExtension;
    KIRQL irql;
    KeAcquireSpinLock(&smartcard.OsData->SpinLock, &irql);
    const ULONG state = smartcard.ReaderCapabilities.CurrentState;
    KeReleaseSpinLock(&smartcard.OsData->SpinLock, irql);
    return state;
}

bool TrackingRequestPending(PDEVICE_OBJECT DeviceObject) {
    SMARTCARD_EXTENSION& smartcard = GetDeviceExtension(DeviceObject)->SmartcardExtension;
    auto* slot = reinterpret_cast<PVOID volatile*>(&smartcard.OsData->NotificationIrp);
    // The lock orders the read after the library's parking; cancel and file cleanup clear the
    // slot with an exchange outside the lock, hence the atomic read.
    KIRQL irql;
    KeAcquireSpinLock(&smartcard.OsData->SpinLock, &irql);
    const bool pending = ReadPointerAcquire(slot) != nullptr;
    KeReleaseSpinLock(&smartcard.OsData->SpinLock, irql);
    return pending;
}

namespace {

// A protocol was set and no change of the card has cleared it since.
bool protocolInForce(PDEVICE_OBJECT DeviceObject) {
    SMARTCARD_EXTENSION& smartcard = GetDeviceExtension(DeviceObject)->SmartcardExtension;
    KIRQL irql;
    KeAcquireSpinLock(&smartcard.OsData->SpinLock, &irql);
    const bool negotiated =
        smartcard.ReaderCapabilities.CurrentState == SCARD_SPECIFIC &&
        smartcard.CardCapabilities.Protocol.Selected != SCARD_PROTOCOL_UNDEFINED;
    KeReleaseSpinLock(&smartcard.OsData->SpinLock, irql);
    return negotiated;
}

// The reader functions' own state changes. While the detection thread scans (background
// polling) they move the state only among the present ones: a card it has reported absent is
// not brought back. On demand the thread is held and the reader functions own the state.
// False when the card was absent and stays so. With a protocol, it is selected together with
// the state.
bool storeCardState(PSMARTCARD_EXTENSION SmartcardExtension, ULONG State,
                    const ULONG* Protocol = nullptr) {
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObjectOf(SmartcardExtension));
    const bool scanning = ReadShared(&e->PcscMode) == 0;
    KIRQL irql;
    KeAcquireSpinLock(&SmartcardExtension->OsData->SpinLock, &irql);
    ULONG& current = SmartcardExtension->ReaderCapabilities.CurrentState;
    const bool present = current >= SCARD_PRESENT || !scanning;
    if (present) {
        current = State;
        if (Protocol != nullptr)
            SmartcardExtension->CardCapabilities.Protocol.Selected = *Protocol;
    }
    KeReleaseSpinLock(&SmartcardExtension->OsData->SpinLock, irql);
    return present;
}

}  // namespace

bool SessionInForce(PDEVICE_OBJECT DeviceObject) {
    const DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    return protocolInForce(DeviceObject) ||
           (e->SessionPoweredDown != FALSE && e->CardChanges == e->ChangesAtPowerDown);
}

void CompleteTrackingRequest(PSMARTCARD_EXTENSION SmartcardExtension) {
    KIRQL irql;
    KeAcquireSpinLock(&SmartcardExtension->OsData->SpinLock, &irql);
    WDFREQUEST request = takeTrackingRequestLocked(SmartcardExtension);
    KeReleaseSpinLock(&SmartcardExtension->OsData->SpinLock, irql);
    answerTrackingRequest(SmartcardExtension, request, false);
}

namespace {

// Empties the slot and takes the parked request off the queue, or null when none is there.
// Called with the library's spin lock held: slot and queue change together (see
// ReaderCardTracking), so a request being parked is either on the queue here or finds the slot
// empty.
WDFREQUEST takeTrackingRequestLocked(PSMARTCARD_EXTENSION SmartcardExtension) {
    DEVICE_EXTENSION* extension = GetDeviceExtension(DeviceObjectOf(SmartcardExtension));
    WDFREQUEST request = nullptr;
    InterlockedExchangePointer(trackingSlot(SmartcardExtension), nullptr);
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&extension->CleanedUpSlotIrp),
                               nullptr);
    if (!NT_SUCCESS(WdfIoQueueRetrieveNextRequest(extension->TrackingQueue, &request)))
        request = nullptr;
    return request;
}

// Answers a request taken off the queue, outside the lock. True when there was one.
bool answerTrackingRequest(PSMARTCARD_EXTENSION SmartcardExtension, WDFREQUEST request,
                           bool removal) {
    if (request == nullptr)
        return false;
    DEVICE_EXTENSION* extension = GetDeviceExtension(DeviceObjectOf(SmartcardExtension));
    // Counted before the service hears of it: the power-up it sends on hearing must find the
    // removal counted (see endSessionOnReportedRemoval).
    if (removal) {
        InterlockedExchange(&extension->AbsenceUntold, 0);
        InterlockedIncrement(&extension->ReportedRemovals);
    }
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
    return true;
}

constexpr ULONG kIoHeaderSize = sizeof(SCARD_IO_REQUEST);
constexpr ULONG kReplyHeaderSize = 4;

// The session's card is ready and what was negotiated with it still holds: a scan that found
// another card, or none, since the protocol was set has ended it, though a card may be present
// again. Called with the exchange lock held, which guards the working record.
bool cardReady(PDEVICE_OBJECT DeviceObject) {
    return protocolInForce(DeviceObject) && WorkingRecord(DeviceObject)->State >= 6;
}

// The APDU exchange proper: reader command 0x41 and the reply copied behind the request's
// header. Returns the exchange status.
NTSTATUS exchangeApdu(PSMARTCARD_EXTENSION SmartcardExtension) {
    PDEVICE_OBJECT device = DeviceObjectOf(SmartcardExtension);
    DEVICE_EXTENSION* e = GetDeviceExtension(device);
    READER_EXTENSION* reader = GetReaderExtension(device);
    const ULONG apduLength = SmartcardExtension->SmartcardRequest.BufferLength - kIoHeaderSize;
    const PUCHAR apdu = SmartcardExtension->SmartcardRequest.Buffer + kIoHeaderSize;
    if (apduLength + 2 > kExchangeBufferSize)
        return STATUS_INVALID_PARAMETER;
    reader->CommandBuffer[0] = 0x41;
    reader->CommandBuffer[1] = static_cast<UCHAR>(apduLength & 0xFF);
    RtlCopyMemory(reader->CommandBuffer + 2, apdu, apduLength);
    reader->CommandLength = static_cast<USHORT>(apduLength + 2);
    DebugLog(16, "Transmit: send APDU", apdu, apduLength);

    static constexpr UCHAR kOldSelect[14] = {0x41, 0x0C, 0x00, 0xA4, 0x04, 0x0C, 0x07,
                                             0xA0, 0x00, 0x00, 0x02, 0x47, 0x10, 0x01};
    NTSTATUS status;
    reader->ReplyLength = kExchangeBufferSize;
    if (reader->CommandLength == sizeof(kOldSelect) &&
        RtlCompareMemory(reader->CommandBuffer, kOldSelect, sizeof(kOldSelect)) ==
            sizeof(kOldSelect) &&
        e->ReaderInfo.FirmwareMajor <= 4) {
        // Firmware 4 and older cannot select this application itself.
        if (WorkingRecord(device)->CardType == kCardTypeA) {
            static constexpr UCHAR kReply[6] = {0x01, 0x00, 0x0A, 0x06, 0x90, 0x00};
            RtlCopyMemory(reader->ReplyBuffer, kReply, sizeof(kReply));
            reader->ReplyLength = sizeof(kReply);
            status = STATUS_SUCCESS;
        } else {
            const UCHAR command[2] = {0x42, 0x00};
            status = ReaderExchange(device, command, 2, reader->ReplyBuffer, &reader->ReplyLength);
        }
    } else {
        status = ReaderExchange(device, reader->CommandBuffer, reader->CommandLength,
                                reader->ReplyBuffer, &reader->ReplyLength);
    }
    // A reply shorter than its own header carries no answer at all.
    if (NT_SUCCESS(status) && reader->ReplyLength < kReplyHeaderSize)
        status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status)) {
        e->LastApduFailed = 1;
        e->FailedCardType = static_cast<USHORT>(WorkingRecord(device)->CardType);
        RecordCardGone(device);
        WriteShared(&e->PresencePollState, 0);
        return status;
    }
    e->LastApduFailed = 0;
    ULONG length = reader->ReplyLength;
    if (length > 5 && reader->ReplyBuffer[length - 3] == 0x90 &&
        reader->ReplyBuffer[length - 2] == 0x00)
        --length;
    DebugLog(16, "Transmit: Answer", reader->ReplyBuffer, length);
    SMARTCARD_REPLY& out = SmartcardExtension->SmartcardReply;
    // The header of the request and the answer after the reply's own header must fit.
    if (length + kIoHeaderSize - kReplyHeaderSize > out.BufferSize)
        length = out.BufferSize - kIoHeaderSize + kReplyHeaderSize;
    RtlCopyMemory(out.Buffer, SmartcardExtension->SmartcardRequest.Buffer, kIoHeaderSize);
    RtlCopyMemory(out.Buffer + kIoHeaderSize, reader->ReplyBuffer + kReplyHeaderSize,
                  length - kReplyHeaderSize);
    out.BufferLength = length - kReplyHeaderSize + kIoHeaderSize;
    e->LastStatusWord =
        length >= 2 ? (reader->ReplyBuffer[length - 2] << 8) | reader->ReplyBuffer[length - 1] : 0;
    if (ReadShared(&e->PcscMode) == 0)
        WriteShared(&e->PresencePollState, 1);
    status = SmartcardRawReply(SmartcardExtension);
    while (status == STATUS_MORE_PROCESSING_REQUIRED)
        status = SmartcardRawReply(SmartcardExtension);
    return status;
}

// The APDU once a card is ready for it, and the card search on-demand mode needs before it;
// from the search to the reply no other thread uses the reader. *Sent tells whether the APDU
// went to the card (without a card the result is STATUS_NO_MEDIA).
NTSTATUS apduWithCard(PSMARTCARD_EXTENSION SmartcardExtension, bool* Sent) {
    PDEVICE_OBJECT device = DeviceObjectOf(SmartcardExtension);
    DEVICE_EXTENSION* e = GetDeviceExtension(device);
    const ExchangeLock lock(device);
    *Sent = false;
    if (e->BitRateSelected == 0)
        SelectBitRate(device);
    if (ReadShared(&e->PcscMode) != 0 && WorkingRecord(device)->State < 6) {
        ScanOnce(device);
        SelectBitRate(device);
        if (!cardReady(device))
            return STATUS_NO_MEDIA;
    }
    if (!cardReady(device)) {
        KeSetEvent(&e->DetectionRunEvent, IO_NO_INCREMENT, FALSE);
        return STATUS_NO_MEDIA;
    }
    *Sent = true;
    const NTSTATUS status = exchangeApdu(SmartcardExtension);
    KeQuerySystemTime(&e->LastApduTime);
    return status;
}

// An APDU starting FF FF carries a vendor command: 32-bit number, then its data.
constexpr ULONG kTunnelHeader = kIoHeaderSize + 6;

bool isTunnel(PSMARTCARD_EXTENSION SmartcardExtension) {
    const SMARTCARD_REQUEST& request = SmartcardExtension->SmartcardRequest;
    return request.BufferLength >= kTunnelHeader && request.Buffer[kIoHeaderSize] == 0xFF &&
           request.Buffer[kIoHeaderSize + 1] == 0xFF;
}

NTSTATUS tunnel(PSMARTCARD_EXTENSION SmartcardExtension) {
    const SMARTCARD_REQUEST& request = SmartcardExtension->SmartcardRequest;
    SMARTCARD_REPLY& reply = SmartcardExtension->SmartcardReply;
    ULONG command = 0;
    RtlCopyMemory(&command, request.Buffer + kIoHeaderSize + 2, sizeof(command));
    const ULONG n = request.BufferLength - kTunnelHeader;
    if (reply.BufferSize < n + kIoHeaderSize)
        return STATUS_BUFFER_TOO_SMALL;
    RtlCopyMemory(reply.Buffer, request.Buffer, kIoHeaderSize);
    RtlCopyMemory(reply.Buffer + kIoHeaderSize, request.Buffer + kTunnelHeader, n);
    ULONG count = 0;
    PUCHAR data = reply.Buffer + kIoHeaderSize;
    const NTSTATUS status =
        VendorIoctlInt(DeviceObjectOf(SmartcardExtension), command, n > 0 ? data : nullptr, n, data,
                       reply.BufferSize - kIoHeaderSize, &count);
    if (!NT_SUCCESS(status))
        return status;
    reply.BufferLength = count + kIoHeaderSize;
    return SmartcardRawReply(SmartcardExtension);
}

// A power-down switches the field off and clears the working record; in background mode the
// detection thread finds the card again at its next scan. A power-up that comes first would
// hand out the ATR of a card that no longer listens, and the session's first APDU would fail
// as if the card had gone: the card is found again here, with the detection thread held.
void reactivateAfterFieldOff(PDEVICE_OBJECT DeviceObject) {
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    if (ReadShared(&e->PcscMode) != 0)
        return;  // on demand, the APDU itself scans for a card that is not ready
    const bool wasRunning = KeReadStateEvent(&e->DetectionRunEvent) != 0;
    PauseDetectionKeepField(DeviceObject);
    {
        const ExchangeLock lock(DeviceObject);
        if (WorkingRecord(DeviceObject)->State < 5)
            ScanOnce(DeviceObject);
    }
    if (wasRunning)
        ResumeDetection(DeviceObject);
}

// The service powers a card down and up again under an open session: the power-up must not
// hand the session another card (see CardChanges).
void notePowerDown(PDEVICE_OBJECT DeviceObject, bool inSession) {
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    const ExchangeLock lock(DeviceObject);
    e->SessionPoweredDown = inSession;
    e->ChangesAtPowerDown = e->CardChanges;
    e->RemovalsAtPowerDown = ReadShared(&e->ReportedRemovals);
}

// The service's own power cycle resets the card as the driver's field-off does, but nothing
// may be asked of the card in between: a random-UID card of the same kind found after it is
// taken for the session's, unless the field-off found that card already gone.
void keepCardAcrossServiceCycle(PDEVICE_OBJECT DeviceObject) {
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    const ExchangeLock lock(DeviceObject);
    if (e->CardLostState == FALSE)
        e->ReportedCard.FieldCycled = TRUE;
}

// A power-down need not be half of a power cycle: the host may have left the card unpowered
// at the end of its session. Once the service has heard that the card went, that session is
// over, and the power-up that comes is for the card now there.
void endSessionOnReportedRemoval(PDEVICE_OBJECT DeviceObject) {
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    const ExchangeLock lock(DeviceObject);
    if (ReadShared(&e->ReportedRemovals) != e->RemovalsAtPowerDown)
        e->SessionPoweredDown = FALSE;
}

}  // namespace

NTSTATUS ReaderPower(PSMARTCARD_EXTENSION SmartcardExtension) {
    PDEVICE_OBJECT device = DeviceObjectOf(SmartcardExtension);
    DEVICE_EXTENSION* e = GetDeviceExtension(device);
    if (GetDeviceState(device) != DeviceStateWorking)
        return STATUS_UNSUCCESSFUL;
    SmartcardExtension->CardCapabilities.ATR.Length = 0;
    *SmartcardExtension->IoRequest.Information = 0;
    {
        const ExchangeLock lock(device);
        // In the same hold as the state: no scan between the two finds neither the powered
        // card nor the power cycle of its session.
        if (SmartcardExtension->MinorIoControlCode == SCARD_POWER_DOWN)
            notePowerDown(device, protocolInForce(device));
        const ULONG undefined = SCARD_PROTOCOL_UNDEFINED;
        storeCardState(SmartcardExtension, SCARD_PRESENT, &undefined);
    }
    switch (SmartcardExtension->MinorIoControlCode) {
        case SCARD_POWER_DOWN:
            PauseDetection(device);
            if (ReadShared(&e->PcscMode) == 0) {
                WriteShared(&e->PresencePollState, 0);
                CmdReaderReset(device);
                keepCardAcrossServiceCycle(device);
                ResumeDetection(device);
            } else {
                const ExchangeLock lock(device);
                CmdReaderReset(device);
                ClearCardRecord(WorkingRecord(device));
                keepCardAcrossServiceCycle(device);
            }
            return STATUS_SUCCESS;
        case SCARD_COLD_RESET:
        case SCARD_WARM_RESET: {
            // Only a removal reported before this power-up: one its own search finds is a
            // change under the session, which the host has not heard of yet.
            endSessionOnReportedRemoval(device);
            reactivateAfterFieldOff(device);
            {
                const ExchangeLock lock(device);
                const bool resumed = e->SessionPoweredDown != FALSE;
                e->SessionPoweredDown = FALSE;
                // The card the session powered down went while it was off: another card's ATR
                // would let the session's next APDU reach that card.
                if (resumed && e->CardChanges != e->ChangesAtPowerDown)
                    return STATUS_NO_MEDIA;
            }
            if (SnapshotPublishedCard(device).Card.Iso14443_4 == 0)
                return STATUS_UNRECOGNIZED_MEDIA;
            LARGE_INTEGER timeout;
            timeout.QuadPart = -1000LL * 10000;
            if (KeWaitForSingleObject(&e->AtrReadyEvent, Executive, KernelMode, FALSE, &timeout) ==
                STATUS_TIMEOUT)
                return STATUS_NO_MEDIA;
            // Taken after the wait: the ATR it waited for. No scan runs from here until the
            // state is stored, so the ATR and "powered" belong to the card the scan left.
            const ExchangeLock lock(device);
            const PUBLISHED_CARD snapshot = SnapshotPublishedCard(device);
            const CARD_RECORD& published = snapshot.Card;
            const ULONG length = published.AtrLength;
            if (SmartcardExtension->IoRequest.ReplyBufferLength < length ||
                length > sizeof(SmartcardExtension->CardCapabilities.ATR.Buffer))
                return STATUS_BUFFER_TOO_SMALL;
            if (!storeCardState(SmartcardExtension, SCARD_POWERED))
                return STATUS_NO_MEDIA;
            RememberPoweredCard(device, published);
            e->ChangesAtPowerUp = e->CardChanges;
            RtlCopyMemory(SmartcardExtension->IoRequest.ReplyBuffer, published.Atr, length);
            RtlCopyMemory(SmartcardExtension->CardCapabilities.ATR.Buffer, published.Atr, length);
            SmartcardExtension->CardCapabilities.ATR.Length = static_cast<UCHAR>(length);
            *SmartcardExtension->IoRequest.Information = length;
            DebugLog(16, "ReaderPower: ATR", published.Atr, length);
            SmartcardUpdateCardCapabilities(SmartcardExtension);
            return STATUS_SUCCESS;
        }
        default:
            return STATUS_SUCCESS;
    }
}

NTSTATUS ReaderSetProtocol(PSMARTCARD_EXTENSION SmartcardExtension) {
    const ULONG selected = (SmartcardExtension->MinorIoControlCode & 0xFFFF) &
                           SmartcardExtension->CardCapabilities.Protocol.Supported &
                           SCARD_PROTOCOL_T1;
    // Nothing in common: the caller must not think a protocol is in force.
    if (selected == 0)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (SmartcardExtension->IoRequest.ReplyBufferLength < sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    {
        PDEVICE_OBJECT device = DeviceObjectOf(SmartcardExtension);
        const ExchangeLock lock(device);
        const DEVICE_EXTENSION* e = GetDeviceExtension(device);
        // The card powered up went before its protocol was asked for: the session would reach
        // the card now there, whose ATR it never had.
        if (e->CardChanges != e->ChangesAtPowerUp)
            return STATUS_NO_MEDIA;
        if (!storeCardState(SmartcardExtension, SCARD_SPECIFIC, &selected))
            return STATUS_NO_MEDIA;
    }
    RtlCopyMemory(SmartcardExtension->IoRequest.ReplyBuffer, &selected, sizeof(selected));
    *SmartcardExtension->IoRequest.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

NTSTATUS Transmit(PSMARTCARD_EXTENSION SmartcardExtension) {
    PDEVICE_OBJECT device = DeviceObjectOf(SmartcardExtension);
    DEVICE_EXTENSION* e = GetDeviceExtension(device);
    NTSTATUS status = SmartcardRawRequest(SmartcardExtension);
    if (!NT_SUCCESS(status))
        return status;
    if (SmartcardExtension->SmartcardRequest.BufferLength < kIoHeaderSize + 1)
        return STATUS_INVALID_PARAMETER;
    if (isTunnel(SmartcardExtension))
        return tunnel(SmartcardExtension);
    // The detection thread waits while the APDU runs; the field stays on. It is held before
    // the exchange lock is taken, since a scan it is running holds that lock.
    PauseDetectionKeepField(device);
    bool sent = false;
    status = apduWithCard(SmartcardExtension, &sent);
    if (!sent)
        return status;
    if (ReadShared(&e->PcscMode) == 0) {
        InterlockedExchange(&e->SkipNextScan, 1);
        ResumeDetection(device);
    }
    return status == STATUS_TIMEOUT ? STATUS_IO_TIMEOUT : status;
}

void EvtIoReadWrite(WDFQUEUE Queue, WDFREQUEST Request, SIZE_T Length) {
    DEVICE_EXTENSION* e = GetDeviceContext(WdfIoQueueGetDevice(Queue));
    PDEVICE_OBJECT device = e->DeviceObject;
    if (e->DeviceMode == 0 || e->Sert != 0 || Length > kPacketSize) {
        WdfRequestCompleteWithInformation(Request, STATUS_INVALID_PARAMETER, 0);
        return;
    }
    if (GetDeviceState(device) != DeviceStateWorking) {
        WdfRequestCompleteWithInformation(Request, STATUS_DEVICE_REMOVED, 0);
        return;
    }
    WDF_REQUEST_PARAMETERS parameters;
    WdfRequestGetParameters(Request, &parameters);
    if (parameters.Type != IRP_MJ_READ && parameters.Type != IRP_MJ_WRITE) {
        WdfRequestCompleteWithInformation(Request, STATUS_UNSUCCESSFUL, 0);
        return;
    }
    auto* urb =
        static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(URB), MIRBECK_POOL_TAG));
    if (urb == nullptr) {
        WdfRequestCompleteWithInformation(Request, STATUS_NO_MEMORY, 0);
        return;
    }
    const bool read = parameters.Type == IRP_MJ_READ;
    auto buffer = static_cast<PUCHAR>(WdfRequestWdmGetIrp(Request)->AssociatedIrp.SystemBuffer);
    RtlZeroMemory(urb, sizeof(URB));
    UsbBuildInterruptOrBulkTransferRequest(
        urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), read ? e->BulkInPipe : e->BulkOutPipe, buffer,
        nullptr, static_cast<ULONG>(Length),
        read ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : USBD_SHORT_TRANSFER_OK,
        nullptr);
    const NTSTATUS status = SubmitUrb(device, urb);
    if (NT_SUCCESS(status))
        DebugLog(4, "TrBuff part", buffer, static_cast<ULONG>(Length));
    ExFreePoolWithTag(urb, MIRBECK_POOL_TAG);
    WdfRequestCompleteWithInformation(Request, status, NT_SUCCESS(status) ? Length : 0);
}
