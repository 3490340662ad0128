// Bodies of the framework's device-side objects, shared by the device and harness sources.
#pragma once

#include <list>
#include <map>
#include <mutex>
#include <vector>

#include "WdfObjects.h"
#include "kernel/Usb.h"
#include "kernel/WdfDevice.h"

// Filled by the WdfDeviceInit setters and copied whole into the device by WdfDeviceCreate. A null
// lower means there is no device beneath.
struct WDFDEVICE_INIT {
    ULONG deviceType = FILE_DEVICE_UNKNOWN;
    WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
    WDF_FILEOBJECT_CONFIG file{};
    platform::kernel::usb::LowerUsbDevice* lower = nullptr;
};

struct WDFDEVICE__ : platform::kernel::detail::WdfObjectBase {
    // Embedded in the body, so the pointer held in the driver's device list is good only while the
    // device exists.
    DEVICE_OBJECT wdm{};
    WDFDEVICE_INIT init;
    std::mutex mutex;  // guards interfaces, queues and files
    std::vector<GUID> interfaces;
    std::vector<WDFQUEUE> queues;
    // Also listed in queues. Until a queue is created with DefaultQueue set this is null, and
    // frameworkDispatch fails the IRPs it gets.
    WDFQUEUE defaultQueue = nullptr;
    std::map<PFILE_OBJECT, WDFFILEOBJECT> files;
};

struct WDFQUEUE__ : platform::kernel::detail::WdfObjectBase {
    WDFDEVICE device = nullptr;
    WDF_IO_QUEUE_CONFIG config{};
    std::mutex mutex;  // guards requests
    std::list<WDFREQUEST> requests;
};

// Made by frameworkDispatch and deleted by WdfRequestComplete. A handler sees a null queue until
// the request is forwarded.
struct WDFREQUEST__ : platform::kernel::detail::WdfObjectBase {
    PIRP irp = nullptr;
    WDFDEVICE device = nullptr;
    WDFQUEUE queue = nullptr;
    WDFFILEOBJECT file = nullptr;
};

struct WDFFILEOBJECT__ : platform::kernel::detail::WdfObjectBase {
    FILE_OBJECT file{};
    WDFDEVICE device = nullptr;
};

struct WDFMEMORY__ : platform::kernel::detail::WdfObjectBase {
    PVOID buffer = nullptr;
    ULONG tag = 0;
    // Runs both for a deleted object and for one left at unload, so the block needs no separate
    // release.
    ~WDFMEMORY__() override {
        if (buffer != nullptr)
            ExFreePoolWithTag(buffer, tag);
    }
};

struct WDFUSBPIPE__ : platform::kernel::detail::WdfObjectBase {
    WDF_USB_PIPE_INFORMATION info{};
    USBD_PIPE_HANDLE handle = nullptr;
};

struct WDFUSBINTERFACE__ : platform::kernel::detail::WdfObjectBase {
    WDFUSBDEVICE usb = nullptr;
    UCHAR setting = 0;
    std::vector<WDFUSBPIPE> pipes;
};

struct WDFUSBDEVICE__ : platform::kernel::detail::WdfObjectBase {
    WDFDEVICE device = nullptr;
    platform::kernel::usb::LowerUsbDevice* lower = nullptr;
    platform::kernel::usb::DeviceShape shape;
    WDFUSBINTERFACE usbInterface = nullptr;
};

namespace platform::kernel::detail {

// Meant for device objects made by WdfDeviceCreate: the stored link is cast without a check of its
// type.
WDFDEVICE deviceOfWdm(PDEVICE_OBJECT deviceObject);
// Framework dispatch routines the driver object gets at WdfDriverCreate.
NTSTATUS frameworkDispatch(PDEVICE_OBJECT deviceObject, PIRP irp);
// Cancels every request still queued on the device's queues.
void purgeQueues(WDFDEVICE device);

}  // namespace platform::kernel::detail
