// Framework devices, queues, requests, files and memory objects, and the dispatch of IRPs to
// the queues.
#include <algorithm>
#include <functional>
#include <mutex>

#include "WdfDeviceObjects.h"

namespace platform::kernel::detail {

namespace {

// Builds, registers and links a framework object. The context is made before the object enters the
// table, and a ParentObject in the attributes overrides the default parent. With neither, the
// object lives until it is deleted by handle or the driver is unloaded.
template <typename Body>
Body* createObject(PWDF_OBJECT_ATTRIBUTES attributes, void* parent) {
    auto* body = new Body{};
    applyAttributes(*body, body, attributes);
    registerObject(body, body);
    if (attributes != nullptr && attributes->ParentObject != nullptr)
        parent = attributes->ParentObject;
    if (parent != nullptr)
        adoptChild(parent, body);
    return body;
}

std::mutex gCancelHookMutex;  // guards gCancelHook
std::function<void(WDFREQUEST)> gCancelHook;

// Returns a copy so that the hook runs without the lock and may itself call setCancelHook.
std::function<void(WDFREQUEST)> cancelHook() {
    std::scoped_lock lock(gCancelHookMutex);
    return gCancelHook;
}

// The search goes through the device's queues because the routine is given the IRP and not the
// request. Removing the request under the queue lock makes this routine its owner; the hook, the
// driver callback and the completion then run with no lock held.
void cancelQueuedRequest(PDEVICE_OBJECT deviceObject, PIRP irp) {
    WDFDEVICE device = deviceOfWdm(deviceObject);
    if (device == nullptr)
        return;
    WDFQUEUE owner = nullptr;
    WDFREQUEST request = nullptr;
    {
        std::scoped_lock lock(device->mutex);
        for (WDFQUEUE queue : device->queues) {
            // The lock order is device, then queue, so code that holds a queue lock must not take
            // the device lock.
            std::scoped_lock queueLock(queue->mutex);
            const auto it = std::find_if(queue->requests.begin(), queue->requests.end(),
                                         [irp](WDFREQUEST r) { return r->irp == irp; });
            if (it != queue->requests.end()) {
                owner = queue;
                request = *it;
                queue->requests.erase(it);
                break;
            }
        }
    }
    if (request == nullptr)
        return;  // already taken off the queue by the driver
    // The hook comes first because the callback or the completion below may delete the request.
    if (const auto hook = cancelHook())
        hook(request);
    if (owner->config.EvtIoCanceledOnQueue != nullptr)
        owner->config.EvtIoCanceledOnQueue(owner, request);
    else
        WdfRequestComplete(request, STATUS_CANCELLED);
}

// Takes the request at it off the queue unless a cancellation already owns it (the cancel
// routine then finds and removes it itself). Returns the next position.
std::list<WDFREQUEST>::iterator takeLocked(WDFQUEUE queue, std::list<WDFREQUEST>::iterator it,
                                           WDFREQUEST* taken) {
    WDFREQUEST request = *it;
    // A null return alone does not prove a cancellation, as it also occurs when no routine was
    // set. Null together with Cancel means the canceller has taken the routine and
    // cancelQueuedRequest will look for the request, so it must stay in the list.
    if (IoSetCancelRoutine(request->irp, nullptr) == nullptr &&
        __atomic_load_n(&request->irp->Cancel, __ATOMIC_SEQ_CST)) {
        *taken = nullptr;
        return std::next(it);
    }
    request->queue = nullptr;
    *taken = request;
    return queue->requests.erase(it);
}

}  // namespace

WDFDEVICE deviceOfWdm(PDEVICE_OBJECT deviceObject) {
    // Set once when the device is made, before any request can reach it.
    return static_cast<WDFDEVICE>(deviceObject->DeviceObjectExtension);
}

// Wraps the IRP in a request and calls the default queue's handler for its major function
// directly, in the caller's thread; the request enters a queue's list when the driver forwards it.
// Once the request exists the result is STATUS_PENDING, even if it was completed before the
// return.
NTSTATUS frameworkDispatch(PDEVICE_OBJECT deviceObject, PIRP irp) {
    WDFDEVICE device = deviceOfWdm(deviceObject);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    WDFQUEUE queue = device == nullptr ? nullptr : device->defaultQueue;
    if (queue == nullptr) {
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        IofCompleteRequest(irp, 0);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // A request belongs to the framework from here to its completion, which deletes it; it
    // is in no table, so requests to different devices share nothing.
    auto* request = new WDFREQUEST__{};
    applyAttributes(*request, request, nullptr);
    request->irp = irp;
    request->device = device;
    {
        // The device's own lock: requests to one device are ordered here as a framework's
        // queue orders their presentation.
        std::scoped_lock lock(device->mutex);
        const auto file = device->files.find(location->FileObject);
        request->file = file == device->files.end() ? nullptr : file->second;
    }
    // Marked before the handler runs, because the handler may complete the request, and the IRP
    // must not be touched after that.
    IoMarkIrpPending(irp);
    const WDF_IO_QUEUE_CONFIG& config = queue->config;
    switch (location->MajorFunction) {
        case IRP_MJ_DEVICE_CONTROL:
            if (config.EvtIoDeviceControl != nullptr) {
                config.EvtIoDeviceControl(queue, request,
                                          location->Parameters.DeviceIoControl.OutputBufferLength,
                                          location->Parameters.DeviceIoControl.InputBufferLength,
                                          location->Parameters.DeviceIoControl.IoControlCode);
                return STATUS_PENDING;
            }
            break;
        case IRP_MJ_READ:
            if (config.EvtIoRead != nullptr) {
                config.EvtIoRead(queue, request, location->Parameters.Read.Length);
                return STATUS_PENDING;
            }
            break;
        case IRP_MJ_WRITE:
            if (config.EvtIoWrite != nullptr) {
                config.EvtIoWrite(queue, request, location->Parameters.Write.Length);
                return STATUS_PENDING;
            }
            break;
        default:
            break;
    }
    // Reached for other major functions and for a missing handler, so that the IRP is still
    // completed.
    WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
    return STATUS_PENDING;
}

// Works on a copy of the queue list, so that callbacks and completions run without the device
// lock. Requests whose cancellation is already under way are passed over by the retrieve call and
// finished by cancelQueuedRequest.
void purgeQueues(WDFDEVICE device) {
    std::vector<WDFQUEUE> queues;
    {
        std::scoped_lock lock(device->mutex);
        queues = device->queues;
    }
    for (WDFQUEUE queue : queues) {
        // Ends when the queue has nothing left to take, so a callback must not forward the request
        // back to this queue.
        for (;;) {
            WDFREQUEST request = nullptr;
            if (!NT_SUCCESS(WdfIoQueueRetrieveNextRequest(queue, &request)))
                break;
            if (queue->config.EvtIoCanceledOnQueue != nullptr)
                queue->config.EvtIoCanceledOnQueue(queue, request);
            else
                WdfRequestComplete(request, STATUS_CANCELLED);
        }
    }
}

}  // namespace platform::kernel::detail

namespace platform::kernel::wdf {

// An empty function removes the hook. A cancellation that has already copied the old hook can
// still call it after this returns.
void setCancelHook(std::function<void(WDFREQUEST request)> hook) {
    std::scoped_lock lock(detail::gCancelHookMutex);
    detail::gCancelHook = std::move(hook);
}

}  // namespace platform::kernel::wdf

using namespace platform::kernel::detail;

void WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT deviceInit, ULONG deviceType) {
    deviceInit->deviceType = deviceType;
}

void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT deviceInit,
                                            PWDF_PNPPOWER_EVENT_CALLBACKS callbacks) {
    deviceInit->pnp = *callbacks;
}

void WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT deviceInit, PWDF_FILEOBJECT_CONFIG config,
                                      PWDF_OBJECT_ATTRIBUTES) {
    deviceInit->file = *config;
}

// Copies the collected settings into a new device, links its WDM device object into the driver's
// list and clears the caller's init pointer. When it fails, nothing has been created and that
// pointer is left as it was.
NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* deviceInit, PWDF_OBJECT_ATTRIBUTES deviceAttributes,
                         WDFDEVICE* device) {
    WDFDRIVER driver = WdfGetDriver();
    if (deviceInit == nullptr || *deviceInit == nullptr || driver == nullptr)
        return STATUS_INVALID_PARAMETER;
    auto* body = createObject<WDFDEVICE__>(deviceAttributes, nullptr);
    body->init = **deviceInit;
    DEVICE_OBJECT& wdm = body->wdm;
    PDRIVER_OBJECT driverObject = driver->driverObject;
    wdm.DriverObject = driverObject;
    wdm.DeviceType = body->init.deviceType;
    wdm.DeviceExtension = body->context;
    wdm.AttachedDevice = nullptr;
    // One stack location more than the device below: over a LowerUsbDevice, whose StackSize is 1,
    // this gives 2; with nothing below it gives 1.
    wdm.StackSize = static_cast<CHAR>(
        (body->init.lower != nullptr ? body->init.lower->deviceObject()->StackSize : 0) + 1);
    wdm.NextDevice = driverObject->DeviceObject;
    driverObject->DeviceObject = &wdm;
    // This back link is what deviceOfWdm reads to get from an IRP's device object to the framework
    // device.
    wdm.DeviceObjectExtension = body;
    *deviceInit = nullptr;
    *device = body;
    return STATUS_SUCCESS;
}

PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE device) {
    return &device->wdm;
}

PDEVICE_OBJECT WdfDeviceWdmGetAttachedDevice(WDFDEVICE device) {
    return device->init.lower == nullptr ? nullptr : device->init.lower->deviceObject();
}

NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE device, const GUID* interfaceClassGuid,
                                        PCUNICODE_STRING) {
    std::scoped_lock lock(device->mutex);
    device->interfaces.push_back(*interfaceClassGuid);
    return STATUS_SUCCESS;
}

WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT fileObject) {
    return fileObject->device;
}

PFILE_OBJECT WdfFileObjectWdmGetFileObject(WDFFILEOBJECT fileObject) {
    return &fileObject->file;
}

NTSTATUS WdfIoQueueCreate(WDFDEVICE device, PWDF_IO_QUEUE_CONFIG config,
                          PWDF_OBJECT_ATTRIBUTES queueAttributes, WDFQUEUE* queue) {
    if (config->DispatchType == WdfIoQueueDispatchInvalid)
        return STATUS_INVALID_PARAMETER;
    std::scoped_lock lock(device->mutex);
    // Checked before the queue is created, so refusing a second default queue leaves nothing to
    // undo.
    if (config->DefaultQueue && device->defaultQueue != nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    // The device is the default parent, so deleting it deletes the queue too. The object table's
    // lock is taken inside while the device lock is held, so code holding the table lock must not
    // ask for a device lock.
    auto* body = createObject<WDFQUEUE__>(queueAttributes, device);
    body->device = device;
    body->config = *config;
    device->queues.push_back(body);
    if (config->DefaultQueue)
        device->defaultQueue = body;
    if (queue != nullptr)
        *queue = body;
    return STATUS_SUCCESS;
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE queue) {
    return queue->device;
}

// Hands out the first request that no cancellation owns. If A is being cancelled and B waits
// behind it, takeLocked steps over A, leaves it listed and yields B. The caller then owns the
// request and has to complete or forward it.
NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE queue, WDFREQUEST* outRequest) {
    *outRequest = nullptr;
    std::scoped_lock lock(queue->mutex);
    for (auto it = queue->requests.begin(); it != queue->requests.end();) {
        it = takeLocked(queue, it, outRequest);
        if (*outRequest != nullptr)
            return STATUS_SUCCESS;
    }
    return STATUS_NO_MORE_ENTRIES;
}

NTSTATUS WdfIoQueueRetrieveRequestByFileObject(WDFQUEUE queue, WDFFILEOBJECT fileObject,
                                               WDFREQUEST* outRequest) {
    *outRequest = nullptr;
    std::scoped_lock lock(queue->mutex);
    for (auto it = queue->requests.begin(); it != queue->requests.end();) {
        // A null fileObject matches the requests whose file was not found at dispatch.
        if ((*it)->file != fileObject) {
            ++it;
            continue;
        }
        it = takeLocked(queue, it, outRequest);
        if (*outRequest != nullptr)
            return STATUS_SUCCESS;
    }
    return STATUS_NO_MORE_ENTRIES;
}

PIRP WdfRequestWdmGetIrp(WDFREQUEST request) {
    return request->irp;
}

// The request must not be on a queue when this is called. After STATUS_SUCCESS the caller must not
// touch it, as it may already be completed; on a device mismatch it stays with the caller.
NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST request, WDFQUEUE destinationQueue) {
    if (destinationQueue->device != request->device)
        return STATUS_INVALID_DEVICE_REQUEST;
    // The cancel routine is in place before the request is on the queue: once there, another
    // thread may take and complete it at any time.
    bool cancelled = false;
    {
        std::scoped_lock lock(destinationQueue->mutex);
        PIRP irp = request->irp;
        // cancelQueuedRequest needs this queue's lock, so a cancel arriving now waits until the
        // request is in the list.
        IoSetCancelRoutine(irp, cancelQueuedRequest);
        // Three outcomes are possible. With Cancel clear, the request is queued. With Cancel set
        // and the routine handed back, cancelQueuedRequest will not run, so the request is
        // finished below. With Cancel set and null handed back, cancelQueuedRequest is on its way
        // and must find the request, so it is queued.
        cancelled = __atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) &&
                    IoSetCancelRoutine(irp, nullptr) != nullptr;
        if (!cancelled) {
            request->queue = destinationQueue;
            destinationQueue->requests.push_back(request);
        }
    }
    if (cancelled) {
        if (destinationQueue->config.EvtIoCanceledOnQueue != nullptr)
            destinationQueue->config.EvtIoCanceledOnQueue(destinationQueue, request);
        else
            WdfRequestComplete(request, STATUS_CANCELLED);
    }
    return STATUS_SUCCESS;
}

// Ends the request's life. It is in no object table, so it is deleted directly along with its
// context, after its IRP pointer has been saved. It must be off its queue by now, or the list
// would keep a dangling pointer.
void WdfRequestComplete(WDFREQUEST request, NTSTATUS status) {
    PIRP irp = request->irp;
    delete request;
    irp->IoStatus.Status = status;
    IofCompleteRequest(irp, 0);
}

void WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status, ULONG_PTR information) {
    // Stored first, because WdfRequestComplete deletes the request and gives the IRP away.
    request->irp->IoStatus.Information = information;
    WdfRequestComplete(request, status);
}

WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST request) {
    return request->file;
}

void WdfRequestGetParameters(WDFREQUEST request, WDF_REQUEST_PARAMETERS* parameters) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(request->irp);
    *parameters = WDF_REQUEST_PARAMETERS{};
    parameters->Size = sizeof(WDF_REQUEST_PARAMETERS);
    parameters->Type = location->MajorFunction;
    parameters->MinorFunction = location->MinorFunction;
    switch (location->MajorFunction) {
        case IRP_MJ_READ:
            parameters->Parameters.Read.Length = location->Parameters.Read.Length;
            break;
        case IRP_MJ_WRITE:
            parameters->Parameters.Write.Length = location->Parameters.Write.Length;
            break;
        // Other major functions are reported through the device control fields.
        default:
            parameters->Parameters.DeviceIoControl.OutputBufferLength =
                location->Parameters.DeviceIoControl.OutputBufferLength;
            parameters->Parameters.DeviceIoControl.InputBufferLength =
                location->Parameters.DeviceIoControl.InputBufferLength;
            parameters->Parameters.DeviceIoControl.IoControlCode =
                location->Parameters.DeviceIoControl.IoControlCode;
            break;
    }
}

namespace {

// A read carries no input and a write no output: a 512-byte write gives 512 for input and 0 for
// output.
SIZE_T requestLength(WDFREQUEST request, bool input) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(request->irp);
    switch (location->MajorFunction) {
        case IRP_MJ_READ:
            return input ? 0 : location->Parameters.Read.Length;
        case IRP_MJ_WRITE:
            return input ? location->Parameters.Write.Length : 0;
        default:
            return input ? location->Parameters.DeviceIoControl.InputBufferLength
                         : location->Parameters.DeviceIoControl.OutputBufferLength;
    }
}

// On failure, buffer and length are left unset. A zero length is refused even when minimum is 0.
// With 8 bytes available, a minimum of 16 fails, while a minimum of 4 succeeds and reports length
// 8.
NTSTATUS retrieveBuffer(WDFREQUEST request, bool input, SIZE_T minimum, PVOID* buffer,
                        SIZE_T* length) {
    const SIZE_T available = requestLength(request, input);
    if (available == 0)
        return STATUS_BUFFER_TOO_SMALL;
    if (available < minimum)
        return STATUS_BUFFER_TOO_SMALL;
    *buffer = request->irp->AssociatedIrp.SystemBuffer;
    if (length != nullptr)
        *length = available;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, SIZE_T minimumRequiredSize,
                                       PVOID* buffer, SIZE_T* length) {
    return retrieveBuffer(request, true, minimumRequiredSize, buffer, length);
}

// For a device control request this is the same SystemBuffer that the input call returns, so input
// must be read before output is written over it.
NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST request, SIZE_T minimumRequiredSize,
                                        PVOID* buffer, SIZE_T* length) {
    return retrieveBuffer(request, false, minimumRequiredSize, buffer, length);
}

NTSTATUS WdfMemoryCreate(PWDF_OBJECT_ATTRIBUTES attributes, POOL_TYPE poolType, ULONG poolTag,
                         SIZE_T bufferSize, WDFMEMORY* memory, PVOID* buffer) {
    // The default packs to 0x5764664D. The tag is kept in the body because the block has to be
    // freed with the same one.
    const ULONG tag = poolTag != 0 ? poolTag : ('W' << 24) | ('d' << 16) | ('f' << 8) | 'M';
    PVOID block = ExAllocatePoolWithTag(poolType, bufferSize, tag);
    if (block == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    auto* body = createObject<WDFMEMORY__>(attributes, nullptr);
    // From here the body owns the block, and its destructor frees it.
    body->buffer = block;
    body->tag = tag;
    *memory = body;
    if (buffer != nullptr)
        *buffer = block;
    return STATUS_SUCCESS;
}
