// Smart-card library set-up, the device I/O-control path and card tracking.
#include "mirbeck/Smartcard.h"

#include <cstring>

#include "mirbeck/Parameters.h"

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
    smartcard.ReaderFunction[RDF_CARD_TRACKING] = ReaderCardTracking;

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
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, IoctlCompletion, Request, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(irp);
    SmartcardDeviceControl(&extension->SmartcardExtension, irp);
}

NTSTATUS IoctlCompletion(PDEVICE_OBJECT, PIRP Irp, PVOID Context) {
    WdfRequestComplete(static_cast<WDFREQUEST>(Context), Irp->IoStatus.Status);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ReaderCardTracking(PSMARTCARD_EXTENSION SmartcardExtension) {
    PIRP irp = SmartcardExtension->OsData->NotificationIrp;
    auto request = static_cast<WDFREQUEST>(irp->Tail.Overlay.DriverContext[0]);
    IoMarkIrpPending(irp);
    // Back to the framework's own stack location: IoctlCompletion must not run for it.
    IoSkipCurrentIrpStackLocation(irp);
    DEVICE_EXTENSION* extension = GetDeviceExtension(DeviceObjectOf(SmartcardExtension));
    const NTSTATUS status = WdfRequestForwardToIoQueue(request, extension->TrackingQueue);
    if (!NT_SUCCESS(status)) {
        InterlockedExchangePointer(
            reinterpret_cast<PVOID volatile*>(&SmartcardExtension->OsData->NotificationIrp),
            nullptr);
        WdfRequestComplete(request, status);
    }
    return STATUS_PENDING;
}

void EvtIoCanceledOnTrackingQueue(WDFQUEUE Queue, WDFREQUEST Request) {
    DEVICE_EXTENSION* extension = GetDeviceContext(WdfIoQueueGetDevice(Queue));
    InterlockedExchangePointer(
        reinterpret_cast<PVOID volatile*>(&extension->SmartcardExtension.OsData->NotificationIrp),
        nullptr);
    WdfRequestComplete(Request, STATUS_CANCELLED);
}

void SetCardState(PDEVICE_OBJECT DeviceObject, ULONG State) {
    SMARTCARD_EXTENSION& smartcard = GetDeviceExtension(DeviceObject)->SmartcardExtension;
    const ULONG present =
        smartcard.ReaderCapabilities.CurrentState < SCARD_PRESENT ? SCARD_ABSENT : SCARD_PRESENT;
    if (present == State)
        return;
    KIRQL irql;
    KeAcquireSpinLock(&smartcard.OsData->SpinLock, &irql);
    smartcard.CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_UNDEFINED;
    smartcard.ReaderCapabilities.CurrentState = State;
    KeReleaseSpinLock(&smartcard.OsData->SpinLock, irql);
    CompleteTrackingRequest(&smartcard);
}

void CompleteTrackingRequest(PSMARTCARD_EXTENSION SmartcardExtension) {
    KIRQL irql;
    KeAcquireSpinLock(&SmartcardExtension->OsData->SpinLock, &irql);
    InterlockedExchangePointer(
        reinterpret_cast<PVOID volatile*>(&SmartcardExtension->OsData->NotificationIrp), nullptr);
    KeReleaseSpinLock(&SmartcardExtension->OsData->SpinLock, irql);
    DEVICE_EXTENSION* extension = GetDeviceExtension(DeviceObjectOf(SmartcardExtension));
    WDFREQUEST request = nullptr;
    if (NT_SUCCESS(WdfIoQueueRetrieveNextRequest(extension->TrackingQueue, &request)))
        WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
}
