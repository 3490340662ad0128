// The framework's device, queue, request, file, memory and USB target objects.
#pragma once

#include <functional>

#include "kernel/Io.h"
#include "kernel/Pool.h"
#include "kernel/Usb.h"
#include "kernel/Wdf.h"

// Each handle points to its own tag type, so the compiler rejects a queue passed where a request
// is expected. That check is lost once a handle converts to WDFOBJECT, which is void* and accepts
// every one of them.
struct WDFDEVICE__;
struct WDFQUEUE__;
struct WDFREQUEST__;
struct WDFFILEOBJECT__;
struct WDFMEMORY__;
struct WDFUSBDEVICE__;
struct WDFUSBINTERFACE__;
struct WDFUSBPIPE__;
using WDFDEVICE = WDFDEVICE__*;
using WDFQUEUE = WDFQUEUE__*;
using WDFREQUEST = WDFREQUEST__*;
using WDFFILEOBJECT = WDFFILEOBJECT__*;
using WDFMEMORY = WDFMEMORY__*;
using WDFUSBDEVICE = WDFUSBDEVICE__*;
using WDFUSBINTERFACE = WDFUSBINTERFACE__*;
using WDFUSBPIPE = WDFUSBPIPE__*;
using WDFCMRESLIST = void*;

// Context types: a typed block the framework allocates with the object, value-initialised
// (zero-filled) and destroyed with it.
struct WDF_OBJECT_CONTEXT_TYPE_INFO {
    // Only the pointer is stored, so the name has to live as long as the type info; a string
    // literal does.
    const char* ContextName;
    SIZE_T ContextSize;
    // Builds the context in place, so the memory must hold at least ContextSize bytes and be
    // aligned for the type.
    void (*Construct)(void* memory);
    // Runs the destructor only; releasing the memory is left to whoever allocated it.
    void (*Destroy)(void* memory);
};

// Each T has one static record, so its address identifies the context type and can be compared as
// a pointer. The name counts only on the first call for a given T; later calls return the same
// record whatever name they pass.
template <typename T>
const WDF_OBJECT_CONTEXT_TYPE_INFO* WdfContextTypeInfo(const char* name) {
    // The lambdas capture nothing, which is what lets them convert to the plain function pointers
    // of the record. The language makes this first-call initialisation thread-safe.
    static const WDF_OBJECT_CONTEXT_TYPE_INFO info{
        name, sizeof(T), [](void* memory) { new (memory) T(); },
        [](void* memory) { static_cast<T*>(memory)->~T(); }};
    return &info;
}

using PFN_WDF_OBJECT_CONTEXT_CLEANUP = void (*)(WDFOBJECT object);
using PFN_WDF_OBJECT_CONTEXT_DESTROY = void (*)(WDFOBJECT object);

// Numbering starts at 1 here and in the next enum, so a merely zeroed attributes block holds no
// valid choice; the init function has to set both.
enum WDF_EXECUTION_LEVEL { WdfExecutionLevelInheritFromParent = 1, WdfExecutionLevelPassive };
enum WDF_SYNCHRONIZATION_SCOPE {
    WdfSynchronizationScopeInheritFromParent = 1,
    WdfSynchronizationScopeDevice,
    WdfSynchronizationScopeQueue,
    WdfSynchronizationScopeNone
};

struct WDF_OBJECT_ATTRIBUTES {
    ULONG Size;
    // In WDF, cleanup runs when the object is being deleted and destroy later, when its last
    // reference is gone. Both have the same signature, so swapping them still compiles.
    PFN_WDF_OBJECT_CONTEXT_CLEANUP EvtCleanupCallback;
    PFN_WDF_OBJECT_CONTEXT_DESTROY EvtDestroyCallback;
    WDF_EXECUTION_LEVEL ExecutionLevel;
    WDF_SYNCHRONIZATION_SCOPE SynchronizationScope;
    WDFOBJECT ParentObject;
    SIZE_T ContextSizeOverride;
    const WDF_OBJECT_CONTEXT_TYPE_INFO* ContextTypeInfo;
};

// Overwrites the whole block, so callers set the parent, callbacks and other fields after this
// call, not before. Parent, callbacks and context type start out null.
inline void WDF_OBJECT_ATTRIBUTES_INIT(PWDF_OBJECT_ATTRIBUTES attributes) {
    *attributes = WDF_OBJECT_ATTRIBUTES{};
    attributes->Size = sizeof(WDF_OBJECT_ATTRIBUTES);
    attributes->ExecutionLevel = WdfExecutionLevelInheritFromParent;
    attributes->SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
}

template <typename T>
void WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(PWDF_OBJECT_ATTRIBUTES attributes, const char* name) {
    // Has to come first: it clears every field and would wipe a context type set before it.
    WDF_OBJECT_ATTRIBUTES_INIT(attributes);
    attributes->ContextTypeInfo = WdfContextTypeInfo<T>(name);
}

void* WdfObjectGetContext(WDFOBJECT object, const WDF_OBJECT_CONTEXT_TYPE_INFO* info);

// The cast is unchecked, so T must be the type the object was created with. T cannot be deduced
// from the arguments and is named at the call.
template <typename T>
T* WdfObjectGetTypedContext(WDFOBJECT object, const char* name) {
    return static_cast<T*>(WdfObjectGetContext(object, WdfContextTypeInfo<T>(name)));
}

// Full power, D0, has the value 1, not 0, because zero is kept for the invalid state. A number
// taken from a state's name is thus off by one: D3 is 4.
enum WDF_POWER_DEVICE_STATE {
    WdfPowerDeviceInvalid = 0,
    WdfPowerDeviceD0,
    WdfPowerDeviceD1,
    WdfPowerDeviceD2,
    WdfPowerDeviceD3,
    WdfPowerDeviceD3Final,
    WdfPowerDevicePrepareForHibernation,
};

using PFN_WDF_DEVICE_PREPARE_HARDWARE = NTSTATUS (*)(WDFDEVICE, WDFCMRESLIST, WDFCMRESLIST);
using PFN_WDF_DEVICE_RELEASE_HARDWARE = NTSTATUS (*)(WDFDEVICE, WDFCMRESLIST);
using PFN_WDF_DEVICE_D0_ENTRY = NTSTATUS (*)(WDFDEVICE, WDF_POWER_DEVICE_STATE);
using PFN_WDF_DEVICE_D0_EXIT = NTSTATUS (*)(WDFDEVICE, WDF_POWER_DEVICE_STATE);
using PFN_WDF_DEVICE_QUERY_STOP = NTSTATUS (*)(WDFDEVICE);
using PFN_WDF_DEVICE_QUERY_REMOVE = NTSTATUS (*)(WDFDEVICE);
using PFN_WDF_DEVICE_SURPRISE_REMOVAL = void (*)(WDFDEVICE);

// In WDF, hardware is prepared before D0 entry and released after D0 exit. The entry callback
// receives the state being left, the exit callback the state being entered. Entry and exit share a
// signature, as do the two query callbacks, so a mix-up compiles.
struct WDF_PNPPOWER_EVENT_CALLBACKS {
    ULONG Size;
    PFN_WDF_DEVICE_D0_ENTRY EvtDeviceD0Entry;
    PFN_WDF_DEVICE_D0_EXIT EvtDeviceD0Exit;
    PFN_WDF_DEVICE_PREPARE_HARDWARE EvtDevicePrepareHardware;
    PFN_WDF_DEVICE_RELEASE_HARDWARE EvtDeviceReleaseHardware;
    PFN_WDF_DEVICE_SURPRISE_REMOVAL EvtDeviceSurpriseRemoval;
    PFN_WDF_DEVICE_QUERY_REMOVE EvtDeviceQueryRemove;
    PFN_WDF_DEVICE_QUERY_STOP EvtDeviceQueryStop;
};
using PWDF_PNPPOWER_EVENT_CALLBACKS = WDF_PNPPOWER_EVENT_CALLBACKS*;

// Leaves every callback null; the driver then fills in those it implements.
inline void WDF_PNPPOWER_EVENT_CALLBACKS_INIT(PWDF_PNPPOWER_EVENT_CALLBACKS callbacks) {
    *callbacks = WDF_PNPPOWER_EVENT_CALLBACKS{};
    callbacks->Size = sizeof(WDF_PNPPOWER_EVENT_CALLBACKS);
}

using PFN_WDF_DEVICE_FILE_CREATE = void (*)(WDFDEVICE, WDFREQUEST, WDFFILEOBJECT);
using PFN_WDF_FILE_CLOSE = void (*)(WDFFILEOBJECT);
using PFN_WDF_FILE_CLEANUP = void (*)(WDFFILEOBJECT);

struct WDF_FILEOBJECT_CONFIG {
    ULONG Size;
    PFN_WDF_DEVICE_FILE_CREATE EvtDeviceFileCreate;
    PFN_WDF_FILE_CLOSE EvtFileClose;
    PFN_WDF_FILE_CLEANUP EvtFileCleanup;
};
using PWDF_FILEOBJECT_CONFIG = WDF_FILEOBJECT_CONFIG*;

// Close comes before cleanup in the parameters, although in a file's life cleanup runs first, when
// the last handle is closed, and close follows once the last reference is gone. The two types are
// identical, so the compiler does not notice swapped arguments.
inline void WDF_FILEOBJECT_CONFIG_INIT(PWDF_FILEOBJECT_CONFIG config,
                                       PFN_WDF_DEVICE_FILE_CREATE create, PFN_WDF_FILE_CLOSE close,
                                       PFN_WDF_FILE_CLEANUP cleanup) {
    *config = WDF_FILEOBJECT_CONFIG{};
    config->Size = sizeof(WDF_FILEOBJECT_CONFIG);
    config->EvtDeviceFileCreate = create;
    config->EvtFileClose = close;
    config->EvtFileCleanup = cleanup;
}

// This and the next two setters fill in the init block, so they have to run before WdfDeviceCreate
// consumes it.
void WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT deviceInit, ULONG deviceType);
void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT deviceInit,
                                            PWDF_PNPPOWER_EVENT_CALLBACKS callbacks);
void WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT deviceInit, PWDF_FILEOBJECT_CONFIG config,
                                      PWDF_OBJECT_ATTRIBUTES fileObjectAttributes);
// Takes the address of the init pointer because, in WDF, a successful create takes over the block
// and clears the caller's pointer; it must not be used afterwards.
NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* deviceInit, PWDF_OBJECT_ATTRIBUTES deviceAttributes,
                         WDFDEVICE* device);
PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE device);
PDEVICE_OBJECT WdfDeviceWdmGetAttachedDevice(WDFDEVICE device);
NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE device, const GUID* interfaceClassGuid,
                                        PCUNICODE_STRING referenceString);
WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT fileObject);
PFILE_OBJECT WdfFileObjectWdmGetFileObject(WDFFILEOBJECT fileObject);

enum WDF_IO_QUEUE_DISPATCH_TYPE {
    WdfIoQueueDispatchInvalid = 0,
    WdfIoQueueDispatchSequential,
    WdfIoQueueDispatchParallel,
    WdfIoQueueDispatchManual,
};
// The default is 2, so testing a value as a boolean treats "use default" like WdfTrue; compare
// with the enumerators instead.
enum WDF_TRI_STATE { WdfFalse = 0, WdfTrue = 1, WdfUseDefault = 2 };

using PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL = void (*)(WDFQUEUE, WDFREQUEST, SIZE_T outputLength,
                                                    SIZE_T inputLength, ULONG ioControlCode);
using PFN_WDF_IO_QUEUE_IO_READ = void (*)(WDFQUEUE, WDFREQUEST, SIZE_T length);
using PFN_WDF_IO_QUEUE_IO_WRITE = void (*)(WDFQUEUE, WDFREQUEST, SIZE_T length);
using PFN_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE = void (*)(WDFQUEUE, WDFREQUEST);

struct WDF_IO_QUEUE_CONFIG {
    ULONG Size;
    WDF_IO_QUEUE_DISPATCH_TYPE DispatchType;
    WDF_TRI_STATE PowerManaged;
    BOOLEAN AllowZeroLengthRequests;
    BOOLEAN DefaultQueue;
    PFN_WDF_IO_QUEUE_IO_READ EvtIoRead;
    PFN_WDF_IO_QUEUE_IO_WRITE EvtIoWrite;
    PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;
    // By the time this runs the request has already left the queue, and the driver has to complete
    // it. Until then a slot the driver kept for it may hold a newer request, so compare before
    // clearing the slot.
    PFN_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE EvtIoCanceledOnQueue;
};
using PWDF_IO_QUEUE_CONFIG = WDF_IO_QUEUE_CONFIG*;

inline void WDF_IO_QUEUE_CONFIG_INIT(PWDF_IO_QUEUE_CONFIG config,
                                     WDF_IO_QUEUE_DISPATCH_TYPE dispatchType) {
    *config = WDF_IO_QUEUE_CONFIG{};
    config->Size = sizeof(WDF_IO_QUEUE_CONFIG);
    config->DispatchType = dispatchType;
    // Zero would mean WdfFalse, so clearing the block is not enough to get the default.
    config->PowerManaged = WdfUseDefault;
}

inline void WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(PWDF_IO_QUEUE_CONFIG config,
                                                   WDF_IO_QUEUE_DISPATCH_TYPE dispatchType) {
    // Must run before DefaultQueue is set, since it clears the whole block.
    WDF_IO_QUEUE_CONFIG_INIT(config, dispatchType);
    config->DefaultQueue = TRUE;
}

NTSTATUS WdfIoQueueCreate(WDFDEVICE device, PWDF_IO_QUEUE_CONFIG config,
                          PWDF_OBJECT_ATTRIBUTES queueAttributes, WDFQUEUE* queue);
WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE queue);
// In WDF an empty queue gives STATUS_NO_MORE_ENTRIES, which ends a draining loop. A request
// retrieved here belongs to the driver until it completes or forwards it.
NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE queue, WDFREQUEST* outRequest);
NTSTATUS WdfIoQueueRetrieveRequestByFileObject(WDFQUEUE queue, WDFFILEOBJECT fileObject,
                                               WDFREQUEST* outRequest);

PIRP WdfRequestWdmGetIrp(WDFREQUEST request);
// On success the request belongs to the destination queue and may already be cancelled or handled
// elsewhere, so it must not be touched. On failure the driver still owns it and has to complete
// it.
NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST request, WDFQUEUE destinationQueue);
void WdfRequestComplete(WDFREQUEST request, NTSTATUS status);
// For reads, writes and device controls, information is the number of bytes transferred. The
// driver gives up the request with this call, so anything needed from it has to be read earlier.
void WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status, ULONG_PTR information);
WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST request);

struct WDF_REQUEST_PARAMETERS {
    USHORT Size;
    UCHAR MinorFunction;
    UCHAR Type;  // the IRP major function
    // Type tells which member is valid. They overlap: reading Read.Length for a device control
    // request yields its OutputBufferLength without any error.
    union {
        struct {
            SIZE_T Length;
        } Read;
        struct {
            SIZE_T Length;
        } Write;
        struct {
            SIZE_T OutputBufferLength;
            SIZE_T InputBufferLength;
            ULONG IoControlCode;
        } DeviceIoControl;
    } Parameters;
};
void WdfRequestGetParameters(WDFREQUEST request, WDF_REQUEST_PARAMETERS* parameters);
// The buffer is usable only until the request completes. For buffered device controls, input and
// output share one system buffer, so read the input before writing any output.
NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, SIZE_T minimumRequiredSize,
                                       PVOID* buffer, SIZE_T* length);
NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST request, SIZE_T minimumRequiredSize,
                                        PVOID* buffer, SIZE_T* length);

// The buffer belongs to the memory object and goes away with it, so it is not freed separately.
NTSTATUS WdfMemoryCreate(PWDF_OBJECT_ATTRIBUTES attributes, POOL_TYPE poolType, ULONG poolTag,
                         SIZE_T bufferSize, WDFMEMORY* memory, PVOID* buffer);

NTSTATUS WdfUsbTargetDeviceCreate(WDFDEVICE device, PWDF_OBJECT_ATTRIBUTES attributes,
                                  WDFUSBDEVICE* usbDevice);
void WdfUsbTargetDeviceGetDeviceDescriptor(WDFUSBDEVICE usbDevice,
                                           USB_DEVICE_DESCRIPTOR* descriptor);
// With a null or short buffer: STATUS_BUFFER_TOO_SMALL and the size needed in *length.
NTSTATUS WdfUsbTargetDeviceRetrieveConfigDescriptor(WDFUSBDEVICE usbDevice, PVOID buffer,
                                                    PUSHORT length);

// The explicit 3 leaves a gap after the invalid value; without it the enumerator would become 1.
enum WdfUsbTargetDeviceSelectConfigType {
    WdfUsbTargetDeviceSelectConfigTypeInvalid = 0,
    WdfUsbTargetDeviceSelectConfigTypeSingleInterface = 3,
};
// Type is filled in by the caller, while SingleInterface carries results back: the interface
// handle and its pipe count, null and zero after the init function.
struct WDF_USB_DEVICE_SELECT_CONFIG_PARAMS {
    ULONG Size;
    WdfUsbTargetDeviceSelectConfigType Type;
    struct {
        struct {
            WDFUSBINTERFACE ConfiguredUsbInterface;
            UCHAR NumberConfiguredPipes;
        } SingleInterface;
    } Types;
};
inline void WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS* params) {
    *params = WDF_USB_DEVICE_SELECT_CONFIG_PARAMS{};
    params->Size = sizeof(WDF_USB_DEVICE_SELECT_CONFIG_PARAMS);
    params->Type = WdfUsbTargetDeviceSelectConfigTypeSingleInterface;
}
NTSTATUS WdfUsbTargetDeviceSelectConfig(WDFUSBDEVICE usbDevice,
                                        PWDF_OBJECT_ATTRIBUTES pipeAttributes,
                                        WDF_USB_DEVICE_SELECT_CONFIG_PARAMS* params);

struct WDF_USB_DEVICE_INFORMATION {
    ULONG Size;
    ULONG HcdPortCapabilities;
    ULONG Traits;
};
NTSTATUS WdfUsbTargetDeviceRetrieveInformation(WDFUSBDEVICE usbDevice,
                                               WDF_USB_DEVICE_INFORMATION* information);

struct WDF_USB_INTERFACE_SELECT_SETTING_PARAMS {
    ULONG Size;
    UCHAR SettingIndex;
};
inline void WDF_USB_INTERFACE_SELECT_SETTING_PARAMS_INIT_SETTING(
    WDF_USB_INTERFACE_SELECT_SETTING_PARAMS* params, UCHAR settingIndex) {
    // Unlike the other init functions, this one does not clear the structure first; it works
    // because it assigns both fields. A field added later would stay uninitialised unless it is
    // set here too.
    params->Size = sizeof(WDF_USB_INTERFACE_SELECT_SETTING_PARAMS);
    params->SettingIndex = settingIndex;
}
// In WDF, choosing a setting replaces the interface's pipes, so fetch pipe handles again
// afterwards instead of keeping earlier ones.
NTSTATUS WdfUsbInterfaceSelectSetting(WDFUSBINTERFACE usbInterface,
                                      PWDF_OBJECT_ATTRIBUTES pipeAttributes,
                                      WDF_USB_INTERFACE_SELECT_SETTING_PARAMS* params);
UCHAR WdfUsbInterfaceGetNumConfiguredPipes(WDFUSBINTERFACE usbInterface);

// These values are one higher than the transfer type bits of an endpoint descriptor: bulk is 3
// here but USB_ENDPOINT_TYPE_BULK is 2. Assigning the bits directly would turn an interrupt
// endpoint, 3, into a bulk pipe.
enum WDF_USB_PIPE_TYPE {
    WdfUsbPipeTypeInvalid = 0,
    WdfUsbPipeTypeControl,
    WdfUsbPipeTypeIsochronous,
    WdfUsbPipeTypeBulk,
    WdfUsbPipeTypeInterrupt,
};
struct WDF_USB_PIPE_INFORMATION {
    ULONG Size;
    ULONG MaximumPacketSize;
    // Bit 7 gives the direction: 0x81 is IN endpoint 1 and 0x01 is OUT endpoint 1, two separate
    // pipes.
    UCHAR EndpointAddress;
    UCHAR Interval;
    UCHAR SettingIndex;
    WDF_USB_PIPE_TYPE PipeType;
    ULONG MaximumTransferSize;
};
inline void WDF_USB_PIPE_INFORMATION_INIT(WDF_USB_PIPE_INFORMATION* info) {
    *info = WDF_USB_PIPE_INFORMATION{};
    info->Size = sizeof(WDF_USB_PIPE_INFORMATION);
}
// Indexes run from 0 to one less than WdfUsbInterfaceGetNumConfiguredPipes returns. Prepare
// pipeInfo with WDF_USB_PIPE_INFORMATION_INIT before passing it.
WDFUSBPIPE WdfUsbInterfaceGetConfiguredPipe(WDFUSBINTERFACE usbInterface, UCHAR pipeIndex,
                                            WDF_USB_PIPE_INFORMATION* pipeInfo);
void WdfUsbTargetPipeGetInformation(WDFUSBPIPE pipe, WDF_USB_PIPE_INFORMATION* pipeInfo);
// Yields the handle a bulk URB carries in PipeHandle, for drivers that build the URB themselves
// and send it to the lower device.
USBD_PIPE_HANDLE WdfUsbTargetPipeWdmGetPipeHandle(WDFUSBPIPE pipe);

namespace platform::kernel::wdf {

// Runs on the cancelling thread between a cancelled request's removal from its queue and the
// queue's cancel callback: the window in which the slot a driver kept for it may already hold
// the next request. Tests pin races there; an empty function removes the hook (so does
// unloadDriver).
void setCancelHook(std::function<void(WDFREQUEST request)> hook);

}  // namespace platform::kernel::wdf
