// The framework's USB target: descriptors, single-interface configuration, settings and pipes
// over the lower USB device.
#include "WdfDeviceObjects.h"
#include "kernel/Rtl.h"

using namespace platform::kernel::detail;

namespace {

// Configuration descriptor, then per alternate setting an interface descriptor and its
// endpoint descriptors.
std::vector<UCHAR> configDescriptor(const platform::kernel::usb::DeviceShape& shape) {
    // Bytes 2 and 3, the total length, start as zero because the size is known only after the
    // other descriptors have been appended. Without an interface the result is just these nine
    // bytes.
    std::vector<UCHAR> bytes = {9, 2, 0,    0, static_cast<UCHAR>(shape.hasInterface ? 1 : 0),
                                1, 0, 0x80, 50};
    if (shape.hasInterface) {
        for (std::size_t alt = 0; alt < shape.altSettings.size(); ++alt) {
            const auto& endpoints = shape.altSettings[alt];
            const std::vector<UCHAR> interfaceDescriptor = {
                9, 4, 0, static_cast<UCHAR>(alt), static_cast<UCHAR>(endpoints.size()), 0xFF,
                0, 0, 0};
            bytes.insert(bytes.end(), interfaceDescriptor.begin(), interfaceDescriptor.end());
            for (const auto& endpoint : endpoints) {
                const std::vector<UCHAR> endpointDescriptor = {
                    7,
                    5,
                    endpoint.bEndpointAddress,
                    endpoint.bmAttributes,
                    static_cast<UCHAR>(endpoint.wMaxPacketSize & 0xFF),
                    static_cast<UCHAR>(endpoint.wMaxPacketSize >> 8),
                    0};
                bytes.insert(bytes.end(), endpointDescriptor.begin(), endpointDescriptor.end());
            }
        }
    }
    // Patches the total length into the header, low byte first. One setting with two endpoints
    // gives 9 + 9 + 2 * 7 = 32 bytes, stored as 32, 0.
    bytes[2] = static_cast<UCHAR>(bytes.size() & 0xFF);
    bytes[3] = static_cast<UCHAR>(bytes.size() >> 8);
    return bytes;
}

WDF_USB_PIPE_TYPE pipeType(UCHAR attributes) {
    // Only the low two bits select the transfer type, so an attribute byte with higher bits set
    // still maps to the same pipe type. The one value left for the default is 0, control.
    switch (attributes & 0x03) {
        case USB_ENDPOINT_TYPE_BULK:
            return WdfUsbPipeTypeBulk;
        case USB_ENDPOINT_TYPE_INTERRUPT:
            return WdfUsbPipeTypeInterrupt;
        case 1:
            return WdfUsbPipeTypeIsochronous;
        default:
            return WdfUsbPipeTypeControl;
    }
}

template <typename Body>
Body* createChild(void* parent, PWDF_OBJECT_ATTRIBUTES attributes) {
    // Attributes are applied and the object registered before it is linked to its parent. It comes
    // back with its own fields still at their defaults; the caller has to fill them in.
    auto* body = new Body{};
    applyAttributes(*body, body, attributes);
    registerObject(body, body);
    adoptChild(parent, body);
    return body;
}

void deletePipes(WDFUSBINTERFACE usbInterface) {
    for (WDFUSBPIPE pipe : usbInterface->pipes)
        deleteObject(pipe);
    // Emptying the list keeps later index lookups from returning pipes that were already passed to
    // deleteObject.
    usbInterface->pipes.clear();
}

NTSTATUS configurePipes(WDFUSBINTERFACE usbInterface, UCHAR setting,
                        PWDF_OBJECT_ATTRIBUTES pipeAttributes) {
    WDFUSBDEVICE usb = usbInterface->usb;
    // The range is tested before anything is torn down, so a refused setting leaves the current
    // pipes and setting in place. With two alternate settings, 0 and 1 pass and 2 is refused.
    if (setting >= usb->shape.altSettings.size())
        return STATUS_INVALID_PARAMETER;
    // The pipes are rebuilt even when the same setting is chosen again, so a driver must fetch its
    // pipe handles anew after each successful selection.
    deletePipes(usbInterface);
    usbInterface->setting = setting;
    // Pipes are appended in the order of the endpoints, so a pipe's index equals its endpoint's
    // position in the setting.
    for (const auto& endpoint : usb->shape.altSettings[setting]) {
        auto* pipe = createChild<WDFUSBPIPE__>(usbInterface, pipeAttributes);
        // The initializer resets the whole structure and therefore has to run before the fields
        // are filled.
        WDF_USB_PIPE_INFORMATION_INIT(&pipe->info);
        pipe->info.MaximumPacketSize = endpoint.wMaxPacketSize;
        pipe->info.EndpointAddress = endpoint.bEndpointAddress;
        pipe->info.SettingIndex = setting;
        pipe->info.PipeType = pipeType(endpoint.bmAttributes);
        pipe->info.MaximumTransferSize = 0x10000;
        pipe->handle = usb->lower->pipeHandle(endpoint.bEndpointAddress);
        usbInterface->pipes.push_back(pipe);
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS WdfUsbTargetDeviceCreate(WDFDEVICE device, PWDF_OBJECT_ATTRIBUTES attributes,
                                  WDFUSBDEVICE* usbDevice) {
    // Refused before an object is created, so on failure there is nothing to delete and *usbDevice
    // is not written.
    if (device->init.lower == nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    auto* body = createChild<WDFUSBDEVICE__>(device, attributes);
    body->device = device;
    body->lower = device->init.lower;
    // The shape is copied once, here. The descriptors, settings and pipes are later built from
    // this copy, not from the lower device's current shape.
    body->shape = body->lower->device().shape();
    *usbDevice = body;
    return STATUS_SUCCESS;
}

void WdfUsbTargetDeviceGetDeviceDescriptor(WDFUSBDEVICE usbDevice,
                                           USB_DEVICE_DESCRIPTOR* descriptor) {
    *descriptor = usbDevice->shape.descriptor;
}

NTSTATUS WdfUsbTargetDeviceRetrieveConfigDescriptor(WDFUSBDEVICE usbDevice, PVOID buffer,
                                                    PUSHORT length) {
    const std::vector<UCHAR> bytes = configDescriptor(usbDevice->shape);
    // Supports the usual two calls: the first, with a null buffer, learns the size and the second
    // fetches the bytes. If 32 bytes are needed and *length is 9, nothing is copied and *length
    // becomes 32.
    if (buffer == nullptr || *length < bytes.size()) {
        *length = static_cast<USHORT>(bytes.size());
        return STATUS_BUFFER_TOO_SMALL;
    }
    RtlCopyMemory(buffer, bytes.data(), bytes.size());
    *length = static_cast<USHORT>(bytes.size());
    return STATUS_SUCCESS;
}

NTSTATUS WdfUsbTargetDeviceSelectConfig(WDFUSBDEVICE usbDevice,
                                        PWDF_OBJECT_ATTRIBUTES pipeAttributes,
                                        WDF_USB_DEVICE_SELECT_CONFIG_PARAMS* params) {
    if (params->Type != WdfUsbTargetDeviceSelectConfigTypeSingleInterface)
        return STATUS_INVALID_PARAMETER;
    // Requiring at least one alternate setting here also guarantees that setting 0, selected
    // below, is in range.
    if (!usbDevice->shape.hasInterface || usbDevice->shape.altSettings.empty())
        return STATUS_INVALID_DEVICE_REQUEST;
    // The interface object is created on the first selection and reused later, so its handle stays
    // the same while its pipes are replaced and the setting returns to 0.
    if (usbDevice->usbInterface == nullptr) {
        usbDevice->usbInterface = createChild<WDFUSBINTERFACE__>(usbDevice, nullptr);
        usbDevice->usbInterface->usb = usbDevice;
    }
    const NTSTATUS status = configurePipes(usbDevice->usbInterface, 0, pipeAttributes);
    if (!NT_SUCCESS(status))
        return status;
    params->Types.SingleInterface.ConfiguredUsbInterface = usbDevice->usbInterface;
    // Counted after configurePipes has filled the list; before that it would give the pipes of the
    // previous setting.
    params->Types.SingleInterface.NumberConfiguredPipes =
        static_cast<UCHAR>(usbDevice->usbInterface->pipes.size());
    return STATUS_SUCCESS;
}

NTSTATUS WdfUsbTargetDeviceRetrieveInformation(WDFUSBDEVICE,
                                               WDF_USB_DEVICE_INFORMATION* information) {
    information->HcdPortCapabilities = 0;
    information->Traits = 0;
    return STATUS_SUCCESS;
}

NTSTATUS WdfUsbInterfaceSelectSetting(WDFUSBINTERFACE usbInterface,
                                      PWDF_OBJECT_ATTRIBUTES pipeAttributes,
                                      WDF_USB_INTERFACE_SELECT_SETTING_PARAMS* params) {
    return configurePipes(usbInterface, params->SettingIndex, pipeAttributes);
}

UCHAR WdfUsbInterfaceGetNumConfiguredPipes(WDFUSBINTERFACE usbInterface) {
    return static_cast<UCHAR>(usbInterface->pipes.size());
}

WDFUSBPIPE WdfUsbInterfaceGetConfiguredPipe(WDFUSBINTERFACE usbInterface, UCHAR pipeIndex,
                                            WDF_USB_PIPE_INFORMATION* pipeInfo) {
    // Valid indexes run from 0 to the pipe count minus one. Past the end the result is null and
    // *pipeInfo is left untouched.
    if (pipeIndex >= usbInterface->pipes.size())
        return nullptr;
    WDFUSBPIPE pipe = usbInterface->pipes[pipeIndex];
    if (pipeInfo != nullptr)
        *pipeInfo = pipe->info;
    return pipe;
}

void WdfUsbTargetPipeGetInformation(WDFUSBPIPE pipe, WDF_USB_PIPE_INFORMATION* pipeInfo) {
    *pipeInfo = pipe->info;
}

USBD_PIPE_HANDLE WdfUsbTargetPipeWdmGetPipeHandle(WDFUSBPIPE pipe) {
    return pipe->handle;
}
