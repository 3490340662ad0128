// Driver entry, device creation, the PnP and power callbacks, file and context cleanup.
#include "mirbeck/Driver.h"

#include "mirbeck/CardLayer.h"
#include "mirbeck/Detection.h"
#include "mirbeck/Smartcard.h"
#include "mirbeck/Vendor.h"

namespace {

// Brings the reader up as a framework device and takes it down again. Adding the device builds
// interfaces, queues, library binding and work area; preparing the hardware selects the USB pipes,
// starts the threads and sets StartedEvent, which lets the detection thread begin. Power callbacks
// pause and resume scanning, removal callbacks join the threads, and the context cleanup frees the
// work area after joining them. The device state is shared under StateLock, the parked tracking
// request under the library's OsData spin lock.
constexpr ULONG kWorkAreaSize = sizeof(READER_EXTENSION);

// The configuration is initialised afresh for each queue, so no handler carries over from the one
// before. Only the first is the default queue, where the framework puts incoming requests by
// itself.
NTSTATUS createQueues(WDFDEVICE Device, DEVICE_EXTENSION* extension) {
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.EvtIoDeviceControl = EvtIoDeviceControl;
    config.EvtIoRead = EvtIoReadWrite;
    config.EvtIoWrite = EvtIoReadWrite;
    NTSTATUS status =
        WdfIoQueueCreate(Device, &config, WDF_NO_OBJECT_ATTRIBUTES, &extension->DefaultQueue);
    if (!NT_SUCCESS(status))
        return status;

    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
    // Tracking requests wait here for a card event, perhaps for long. Without power management the
    // queue can still be worked while the device is out of D0.
    config.PowerManaged = WdfFalse;
    config.EvtIoCanceledOnQueue = EvtIoCanceledOnTrackingQueue;
    status = WdfIoQueueCreate(Device, &config, WDF_NO_OBJECT_ATTRIBUTES, &extension->TrackingQueue);
    if (!NT_SUCCESS(status))
        return status;

    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchSequential);
    config.EvtIoRead = EvtIoReadWrite;
    config.EvtIoWrite = EvtIoReadWrite;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // Queue scope makes the framework run this queue's callbacks one at a time.
    attributes.SynchronizationScope = WdfSynchronizationScopeQueue;
    return WdfIoQueueCreate(Device, &config, &attributes, &extension->SequentialQueue);
}

// Mode 0 offers the device as a smart-card reader as well as through the driver's own interface;
// any other mode offers only the latter. InitializeDeviceExtension later sets DeviceMode back to
// 0, so EvtDevicePrepareHardware has to read it again.
NTSTATUS registerInterfaces(WDFDEVICE Device, PDEVICE_OBJECT DeviceObject) {
    ReadDeviceMode(DeviceObject);
    if (GetDeviceExtension(DeviceObject)->DeviceMode == 0) {
        const NTSTATUS status =
            WdfDeviceCreateDeviceInterface(Device, &GUID_DEVINTERFACE_SMARTCARD_READER, nullptr);
        if (!NT_SUCCESS(status))
            return status;
    }
    return WdfDeviceCreateDeviceInterface(Device, &MirbeckInterface, nullptr);
}

NTSTATUS retrieveConfigDescriptor(DEVICE_EXTENSION* extension) {
    USHORT size = 0;
    // The call without a buffer only asks for the size, so "too small" is the expected answer. A
    // success here brings no size to work with and is turned into a failure.
    NTSTATUS status =
        WdfUsbTargetDeviceRetrieveConfigDescriptor(extension->UsbDevice, nullptr, &size);
    if (status != STATUS_BUFFER_TOO_SMALL || size == 0)
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    // The hardware may be prepared more than once for one device: the descriptor of the earlier
    // round goes first, and the handle is nulled so that a failed allocation leaves no stale one.
    if (extension->ConfigDescriptor != nullptr)
        WdfObjectDelete(extension->ConfigDescriptor);
    extension->ConfigDescriptor = nullptr;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // As a child of the USB device object, the memory is deleted with it at the latest.
    attributes.ParentObject = extension->UsbDevice;
    PVOID buffer = nullptr;
    status = WdfMemoryCreate(&attributes, NonPagedPoolNx, MIRBECK_POOL_TAG, size,
                             &extension->ConfigDescriptor, &buffer);
    if (!NT_SUCCESS(status))
        return status;
    return WdfUsbTargetDeviceRetrieveConfigDescriptor(extension->UsbDevice, buffer, &size);
}

// First alternate setting with at least one pipe.
NTSTATUS selectSetting(DEVICE_EXTENSION* extension, PWDF_OBJECT_ATTRIBUTES pipeAttributes) {
    // A setting without pipes is passed over. The loop has no upper bound of its own: asking for a
    // setting the interface lacks fails, and that status ends the search.
    for (UCHAR setting = 0;; ++setting) {
        WDF_USB_INTERFACE_SELECT_SETTING_PARAMS params;
        WDF_USB_INTERFACE_SELECT_SETTING_PARAMS_INIT_SETTING(&params, setting);
        const NTSTATUS status =
            WdfUsbInterfaceSelectSetting(extension->UsbInterface, pipeAttributes, &params);
        if (!NT_SUCCESS(status))
            return status;
        const UCHAR pipes = WdfUsbInterfaceGetNumConfiguredPipes(extension->UsbInterface);
        if (pipes > 0) {
            extension->AlternateSetting = setting;
            extension->ConfiguredPipes = pipes;
            return STATUS_SUCCESS;
        }
    }
}

// Takes the first bulk IN and the first bulk OUT pipe by their endpoint direction.
NTSTATUS takePipes(DEVICE_EXTENSION* extension) {
    // Handles from an earlier configuration are dropped first; otherwise the null test below would
    // keep them in place of the new ones.
    extension->BulkInPipe = nullptr;
    extension->BulkOutPipe = nullptr;
    for (UCHAR index = 0; index < extension->ConfiguredPipes; ++index) {
        WDF_USB_PIPE_INFORMATION info;
        WDF_USB_PIPE_INFORMATION_INIT(&info);
        WDFUSBPIPE pipe = WdfUsbInterfaceGetConfiguredPipe(extension->UsbInterface, index, nullptr);
        WdfUsbTargetPipeGetInformation(pipe, &info);
        PIPE_CONTEXT* context = GetPipeContext(pipe);
        context->Zero = 0;
        context->MaximumPacketSize = info.MaximumPacketSize;
        // Checked before the pipe type, so a pipe of another type with a size outside 1 to 1023
        // also fails the configuration.
        if (info.MaximumPacketSize == 0 || info.MaximumPacketSize > 1023)
            return STATUS_INVALID_PARAMETER;
        if (info.PipeType != WdfUsbPipeTypeBulk)
            continue;
        // The top bit of the endpoint address gives the direction: 0x81 & 0x80 is not zero and
        // picks the IN slot, 0x02 & 0x80 is zero and picks OUT.
        USBD_PIPE_HANDLE& slot = (info.EndpointAddress & USB_ENDPOINT_DIRECTION_MASK) != 0
                                     ? extension->BulkInPipe
                                     : extension->BulkOutPipe;
        // A later pipe of the same direction does not replace the first.
        if (slot == nullptr)
            slot = WdfUsbTargetPipeWdmGetPipeHandle(pipe);
    }
    // Without both pipes every transfer would go to a null pipe.
    if (extension->BulkInPipe == nullptr || extension->BulkOutPipe == nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    return STATUS_SUCCESS;
}

NTSTATUS configureUsb(WDFDEVICE Device, DEVICE_EXTENSION* extension) {
    NTSTATUS status = STATUS_SUCCESS;
    // The USB target is created once and kept when the hardware is prepared again; descriptor,
    // configuration and pipes are taken anew each time.
    if (extension->UsbDevice == nullptr) {
        status = WdfUsbTargetDeviceCreate(Device, WDF_NO_OBJECT_ATTRIBUTES, &extension->UsbDevice);
        if (!NT_SUCCESS(status))
            return status;
        WdfUsbTargetDeviceGetDeviceDescriptor(extension->UsbDevice,
                                              &extension->UsbDeviceDescriptor);
    }
    status = retrieveConfigDescriptor(extension);
    if (!NT_SUCCESS(status))
        return status;
    WDF_OBJECT_ATTRIBUTES pipeAttributes;
    // The same attributes serve the configuration and the alternate setting, so that pipe objects
    // made by either carry the PIPE_CONTEXT that takePipes writes to.
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE<PIPE_CONTEXT>(&pipeAttributes, kPipeContextName);
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&params);
    status = WdfUsbTargetDeviceSelectConfig(extension->UsbDevice, &pipeAttributes, &params);
    extension->UsbInterface = params.Types.SingleInterface.ConfiguredUsbInterface;
    // A success without an interface must not pass, as selectSetting works on that handle.
    if (!NT_SUCCESS(status) || extension->UsbInterface == nullptr)
        return NT_SUCCESS(status) ? STATUS_INVALID_DEVICE_STATE : status;
    WDF_USB_DEVICE_INFORMATION information;
    information.Size = sizeof(information);
    WdfUsbTargetDeviceRetrieveInformation(extension->UsbDevice, &information);
    status = selectSetting(extension, &pipeAttributes);
    if (!NT_SUCCESS(status))
        return status;
    return takePipes(extension);
}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, EvtDriverDeviceAdd);
    return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config,
                           WDF_NO_HANDLE);
}

NTSTATUS EvtDriverDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT DeviceInit) {
    WdfDeviceInitSetDeviceType(DeviceInit, FILE_DEVICE_SMARTCARD);
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDevicePrepareHardware = EvtDevicePrepareHardware;
    pnp.EvtDeviceD0Entry = EvtDeviceD0Entry;
    pnp.EvtDeviceD0Exit = EvtDeviceD0Exit;
    pnp.EvtDeviceQueryStop = EvtDeviceQueryStop;
    pnp.EvtDeviceQueryRemove = EvtDeviceQueryRemove;
    pnp.EvtDeviceSurpriseRemoval = EvtDeviceSurpriseRemoval;
    pnp.EvtDeviceReleaseHardware = EvtDeviceReleaseHardware;
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &pnp);
    WDF_FILEOBJECT_CONFIG fileConfig;
    WDF_FILEOBJECT_CONFIG_INIT(&fileConfig, nullptr, nullptr, EvtFileCleanup);
    WdfDeviceInitSetFileObjectConfig(DeviceInit, &fileConfig, WDF_NO_OBJECT_ATTRIBUTES);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE<DEVICE_EXTENSION>(&attributes, kDeviceContextName);
    // From here on an error return frees nothing itself: the framework deletes the device, and
    // this callback releases what had been set up. It relies on the context starting zeroed to
    // tell how far that got.
    attributes.EvtCleanupCallback = EvtDeviceContextCleanup;
    WDFDEVICE device = nullptr;
    NTSTATUS status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
    if (!NT_SUCCESS(status))
        return status;
    DEVICE_EXTENSION* extension = GetDeviceContext(device);
    extension->Device = device;
    extension->DeviceObject = WdfDeviceWdmGetDeviceObject(device);
    if (extension->DeviceObject == nullptr)
        return STATUS_INTERNAL_ERROR;
    PDEVICE_OBJECT deviceObject = extension->DeviceObject;

    ReadDebugLevel(deviceObject);
    // Bit 3 is always switched on for the library: a level of 7 becomes 15.
    SmartcardSetDebugLevel(extension->RegistryParameters.DebugLevel | 8);
    InterlockedIncrement(&extension->ReferenceCount);
    // The I/O-control path lends one stack location of every request's IRP to the library.
    ++deviceObject->StackSize;

    status = registerInterfaces(device, deviceObject);
    if (!NT_SUCCESS(status))
        return status;
    status = createQueues(device, extension);
    if (!NT_SUCCESS(status))
        return status;

    extension->NotificationThread = nullptr;
    // Must come before anything that takes the driver's locks, such as the StateLock section
    // below.
    InitializeDeviceExtension(extension);
    status = SetUpSmartcard(deviceObject);
    if (!NT_SUCCESS(status))
        return status;
    auto* workArea = static_cast<READER_EXTENSION*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, kWorkAreaSize, MIRBECK_POOL_TAG));
    if (workArea == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(workArea, kWorkAreaSize);
    // The records are cleared before the work area is hung into the extension, so whoever finds
    // the pointer finds valid records.
    for (CARD_RECORD& record : workArea->Cards)
        ClearCardRecord(&record);
    extension->SmartcardExtension.ReaderExtension = workArea;

    ReadDetectionParameters(deviceObject);
    ReadCardOptions(deviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&extension->StateLock, &irql);
    extension->DeviceState = DeviceStateNone;
    extension->PreviousDeviceState = DeviceStateNone;
    KeReleaseSpinLock(&extension->StateLock, irql);

    extension->LowerDeviceObject = WdfDeviceWdmGetAttachedDevice(device);
    if (extension->LowerDeviceObject == nullptr)
        return STATUS_INTERNAL_ERROR;
    return STATUS_SUCCESS;
}

// A failure up to and including the mode read fails the start. In other modes than 0 no thread is
// started, and only StartedEvent is set.
NTSTATUS EvtDevicePrepareHardware(WDFDEVICE Device, WDFCMRESLIST, WDFCMRESLIST) {
    DEVICE_EXTENSION* extension = GetDeviceContext(Device);
    PDEVICE_OBJECT deviceObject = extension->DeviceObject;
    NTSTATUS status = configureUsb(Device, extension);
    if (!NT_SUCCESS(status))
        return status;

    SetDeviceState(deviceObject, DeviceStateWorking);
    status = ReadDeviceMode(deviceObject);
    if (!NT_SUCCESS(status))
        return status;
    if (extension->DeviceMode == 0) {
        status = ReaderIdentify(deviceObject);
        if (!NT_SUCCESS(status))
            return STATUS_SUCCESS;  // a mute reader: no threads, not started
        // The threads come before SetPcscMode: for mode 0 it calls ResumeDetection, which sets the
        // run event only if a detection thread exists. Started the other way round, the thread
        // would wait for run without end. Neither start's status is checked, so the device comes
        // up even if a thread could not be created.
        StartDetectionThread(deviceObject);
        StartNotificationThread(deviceObject);
        ReadPcscMode(deviceObject);
        SetPcscMode(deviceObject, ReadShared(&extension->PcscMode));
        ReadRfTuning(deviceObject, extension->ReaderInfo.FirmwareMajor,
                     extension->ReaderInfo.FirmwareMinor);
        ApplyParameters(deviceObject);
    }
    // Last, because the detection thread waits for this event before its first scan; by now mode,
    // tuning and parameters are in place.
    KeSetEvent(&extension->StartedEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

NTSTATUS EvtDeviceD0Entry(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState) {
    DEVICE_EXTENSION* extension = GetDeviceContext(Device);
    // Coming from D3Final is the first power-up, where EvtDevicePrepareHardware has already
    // released detection through SetPcscMode. A non-zero PcscMode keeps detection paused across
    // the sleep.
    if (PreviousState != WdfPowerDeviceD3Final && extension->DeviceMode == 0 &&
        ReadShared(&extension->PcscMode) == 0)
        ResumeDetection(extension->DeviceObject);
    return STATUS_SUCCESS;
}

NTSTATUS EvtDeviceD0Exit(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState) {
    DEVICE_EXTENSION* extension = GetDeviceContext(Device);
    // PauseDetection waits until a running scan has ended, and then resets the reader while it
    // still has power. Other targets, such as D3Final, are left to the callbacks that stop the
    // threads.
    if (TargetState == WdfPowerDeviceD1 || TargetState == WdfPowerDeviceD2 ||
        TargetState == WdfPowerDeviceD3)
        PauseDetection(extension->DeviceObject);
    return STATUS_SUCCESS;
}

NTSTATUS EvtDeviceQueryStop(WDFDEVICE Device) {
    DEVICE_EXTENSION* extension = GetDeviceContext(Device);
    SetDeviceState(extension->DeviceObject, DeviceStateStopPending);
    // The detection thread waits for StartedEvent only once, before its loop. Clearing it holds
    // back a thread that has not got that far; one already in the loop is held by its run event.
    KeClearEvent(&extension->StartedEvent);
    return STATUS_SUCCESS;
}

NTSTATUS EvtDeviceQueryRemove(WDFDEVICE Device) {
    DEVICE_EXTENSION* extension = GetDeviceContext(Device);
    SetDeviceState(extension->DeviceObject, DeviceStateRemovePending);
    // The notification thread goes first, since it pauses and resumes detection and scans by
    // itself. Both calls wait without time-out until the thread has ended.
    StopNotificationThread(extension->DeviceObject);
    StopDetectionThread(extension->DeviceObject);
    return STATUS_SUCCESS;
}

void EvtDeviceSurpriseRemoval(WDFDEVICE Device) {
    DEVICE_EXTENSION* extension = GetDeviceContext(Device);
    SetDeviceState(extension->DeviceObject, DeviceStateSurpriseRemoved);
    KeSetEvent(&extension->RemovedEvent, IO_NO_INCREMENT, FALSE);
    // After a query-remove the threads are gone already; the stops then find no thread and return
    // at once.
    StopNotificationThread(extension->DeviceObject);
    StopDetectionThread(extension->DeviceObject);
}

NTSTATUS EvtDeviceReleaseHardware(WDFDEVICE Device, WDFCMRESLIST) {
    CmdReaderReset(GetDeviceContext(Device)->DeviceObject);
    return STATUS_SUCCESS;
}

// Cancels the tracking requests a closing file left behind, in three steps: mark what is in the
// library's slot, empty the queue of this file's requests, then drop the mark if the slot has
// changed.
void EvtFileCleanup(WDFFILEOBJECT FileObject) {
    DEVICE_EXTENSION* extension = GetDeviceContext(WdfFileObjectGetDevice(FileObject));
    // The library may have parked a request of this file that the driver has not yet taken
    // over: it is on no queue to be found here, and the tracking function is told instead.
    POS_DEP_DATA osData = extension->SmartcardExtension.OsData;
    auto* slot = reinterpret_cast<PVOID volatile*>(&osData->NotificationIrp);
    auto* marked = reinterpret_cast<PVOID volatile*>(&extension->CleanedUpSlotIrp);
    KIRQL irql;
    KeAcquireSpinLock(&osData->SpinLock, &irql);
    extension->CleanedUpFile = FileObject;
    InterlockedExchangePointer(marked, ReadPointerAcquire(slot));
    KeReleaseSpinLock(&osData->SpinLock, irql);
    WDFREQUEST request = nullptr;
    while (NT_SUCCESS(
        WdfIoQueueRetrieveRequestByFileObject(extension->TrackingQueue, FileObject, &request))) {
        // The slot is released before completion, because the request handle must not be used once
        // it is completed.
        ReleaseTrackingSlot(&extension->SmartcardExtension, request);
        WdfRequestComplete(request, STATUS_CANCELLED);
    }
    // The mark is for a request still in the slot; one that left it meanwhile was on the queue,
    // and the address may come back with another request.
    KeAcquireSpinLock(&osData->SpinLock, &irql);
    // Example: the slot held IRP A, so A was marked. If A was found on the queue and its slot
    // released, slot and mark differ and the mark is dropped; if A still sits in the slot, the
    // mark stays.
    if (ReadPointerAcquire(slot) != ReadPointerAcquire(marked))
        InterlockedExchangePointer(marked, nullptr);
    KeReleaseSpinLock(&osData->SpinLock, irql);
}

// The order matters: threads end first, then the event and the library binding go, and the work
// area, which the threads use, is freed last.
void EvtDeviceContextCleanup(WDFOBJECT Device) {
    DEVICE_EXTENSION* extension = GetDeviceContext(static_cast<WDFDEVICE>(Device));
    PDEVICE_OBJECT deviceObject = extension->DeviceObject;
    // Threads of an earlier start may still run when the device goes without a query-remove
    // or surprise removal; they use the work area and must end before it is freed.
    if (deviceObject != nullptr && extension->SmartcardExtension.OsData != nullptr) {
        // OsData is set only after InitializeDeviceExtension has run, so the DetectionLock that
        // both stops take is ready. Threads already stopped make these calls return at once.
        StopNotificationThread(deviceObject);
        StopDetectionThread(deviceObject);
    }
    if (deviceObject != nullptr)
        ReleaseUserEvent(deviceObject);
    SmartcardExit(&extension->SmartcardExtension);
    InterlockedDecrement(&extension->ReferenceCount);
    if (extension->SmartcardExtension.ReaderExtension != nullptr) {
        ExFreePoolWithTag(extension->SmartcardExtension.ReaderExtension, MIRBECK_POOL_TAG);
        extension->SmartcardExtension.ReaderExtension = nullptr;
    }
}

// Remembers one step back only: Working, then StopPending, leaves Working as the previous state,
// and a further change overwrites it.
void SetDeviceState(PDEVICE_OBJECT DeviceObject, ULONG State) {
    DEVICE_EXTENSION* extension = GetDeviceExtension(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&extension->StateLock, &irql);
    extension->PreviousDeviceState = extension->DeviceState;
    extension->DeviceState = State;
    KeReleaseSpinLock(&extension->StateLock, irql);
}

ULONG GetDeviceState(PDEVICE_OBJECT DeviceObject) {
    DEVICE_EXTENSION* extension = GetDeviceExtension(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&extension->StateLock, &irql);
    // A copy taken under the lock; the state may change again as soon as the lock is released.
    const ULONG state = extension->DeviceState;
    KeReleaseSpinLock(&extension->StateLock, irql);
    return state;
}
