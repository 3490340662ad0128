// The HID library's calls over the class driver's I/O controls, and the HID device endpoint base.
#include "platform/Hid.h"

#include <cstdio>
#include <utility>

#include "platform/Errors.h"

namespace {

// Carries HID queries from the caller's side to a device object and back. The HidD calls check
// their buffers and send one I/O control each through control; DeviceEndpoint::ioctl answers the
// same codes from its stored attributes and strings, or hands reports to its report methods.
// addDevice makes such an endpoint reachable: it creates the tree node, then the interface path,
// then registers the endpoint under that path.
constexpr BOOLEAN kTrue = 1;
constexpr BOOLEAN kFalse = 0;

// One I/O control, waited for whatever the handle's mode.
BOOLEAN control(HANDLE device, DWORD code, PVOID in, ULONG inSize, PVOID out, ULONG outSize,
                DWORD* returned = nullptr) {
    // DeviceIoControl needs somewhere to write the count when no OVERLAPPED is given, so a local
    // takes it even if the caller asked for none.
    DWORD bytes = 0;
    const BOOL ok = DeviceIoControl(device, code, in, inSize, out, outSize, &bytes, nullptr);
    if (returned != nullptr)
        *returned = bytes;
    return ok ? kTrue : kFalse;
}

BOOLEAN reportControl(HANDLE device, DWORD code, PVOID buffer, ULONG length, bool answered) {
    if (buffer == nullptr || length == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return kFalse;
    }
    // A feature read uses one buffer both ways: the report ID in its first byte goes in, and the
    // answer overwrites it. For the set calls nothing comes back, so the output side is null with
    // length 0.
    return control(device, code, buffer, length, answered ? buffer : nullptr,
                   answered ? length : 0);
}

BOOLEAN stringControl(HANDLE device, DWORD code, PVOID buffer, ULONG length) {
    if (buffer == nullptr || length == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return kFalse;
    }
    return control(device, code, nullptr, 0, buffer, length);
}

}  // namespace

void WINAPI HidD_GetHidGuid(LPGUID hidGuid) {
    if (hidGuid != nullptr)
        *hidGuid = platform::hid::kHidClass;
}

// Fills the caller's structure only after a full answer has arrived; on failure it is left as it
// was. Size is written here, not checked on entry.
BOOLEAN WINAPI HidD_GetAttributes(HANDLE device, PHIDD_ATTRIBUTES attributes) {
    if (attributes == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return kFalse;
    }
    HID_COLLECTION_INFORMATION info{};
    DWORD returned = 0;
    if (!control(device, IOCTL_HID_GET_COLLECTION_INFORMATION, nullptr, 0, &info, sizeof info,
                 &returned))
        return kFalse;
    if (returned < sizeof info) {
        SetLastError(ERROR_INVALID_DATA);  // a device answering short is no HID device
        return kFalse;
    }
    attributes->Size = sizeof(HIDD_ATTRIBUTES);
    attributes->VendorID = info.VendorID;
    attributes->ProductID = info.ProductID;
    attributes->VersionNumber = info.VersionNumber;
    return kTrue;
}

BOOLEAN WINAPI HidD_GetManufacturerString(HANDLE device, PVOID buffer, ULONG bufferLength) {
    return stringControl(device, IOCTL_HID_GET_MANUFACTURER_STRING, buffer, bufferLength);
}

BOOLEAN WINAPI HidD_GetProductString(HANDLE device, PVOID buffer, ULONG bufferLength) {
    return stringControl(device, IOCTL_HID_GET_PRODUCT_STRING, buffer, bufferLength);
}

BOOLEAN WINAPI HidD_GetFeature(HANDLE device, PVOID reportBuffer, ULONG reportBufferLength) {
    return reportControl(device, IOCTL_HID_GET_FEATURE, reportBuffer, reportBufferLength, true);
}

BOOLEAN WINAPI HidD_SetFeature(HANDLE device, PVOID reportBuffer, ULONG reportBufferLength) {
    return reportControl(device, IOCTL_HID_SET_FEATURE, reportBuffer, reportBufferLength, false);
}

BOOLEAN WINAPI HidD_SetOutputReport(HANDLE device, PVOID reportBuffer, ULONG reportBufferLength) {
    return reportControl(device, IOCTL_HID_SET_OUTPUT_REPORT, reportBuffer, reportBufferLength,
                         false);
}

namespace platform::hid {
namespace {

using devices::Request;

// A string with its terminating null, as WCHAR elements; an empty one means "none".
void replyString(const std::shared_ptr<Request>& request, const std::wstring& text) {
    if (text.empty()) {
        request->complete(ERROR_INVALID_FUNCTION);
        return;
    }
    // The terminating null counts towards the size, so a two-character text needs room for three
    // WCHARs. Room is checked before replying, so a string is refused whole and not cut short.
    const std::size_t bytes = (text.size() + 1) * sizeof(WCHAR);
    if (request->outputCapacity() < bytes) {
        request->complete(ERROR_INSUFFICIENT_BUFFER);
        return;
    }
    request->reply(text.c_str(), bytes);
}

// Pads to four upper-case digits, as 0x1A gives "001A". A WORD never needs more than four, so the
// text and its null fit the eight elements.
std::wstring hex4(WORD value) {
    wchar_t text[8];
    std::swprintf(text, 8, L"%04X", static_cast<unsigned>(value));
    return text;
}

// HID interfaces the tree holds, present or not: numbers the next device's instance id.
DWORD hidInterfaceCount() {
    // Leaving out DIGCF_PRESENT is what brings absent devices into the set; without them a number
    // could be given out a second time.
    HDEVINFO set = SetupDiGetClassDevsW(&kHidClass, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return 0;
    SP_DEVICE_INTERFACE_DATA data{};
    // SetupAPI refuses the structure unless cbSize is filled in before the call.
    data.cbSize = sizeof data;
    DWORD count = 0;
    // count is both the index asked for and the tally: the first index past the end fails and
    // leaves it equal to the number found.
    while (SetupDiEnumDeviceInterfaces(set, nullptr, &kHidClass, count, &data))
        ++count;
    // The set belongs to this function and would leak if not destroyed here.
    SetupDiDestroyDeviceInfoList(set);
    return count;
}

}  // namespace

DeviceEndpoint::DeviceEndpoint(const Attributes& attributes, std::wstring manufacturer,
                               std::wstring product)
    : attributes_(attributes),
      manufacturer_(std::move(manufacturer)),
      product_(std::move(product)) {}

void DeviceEndpoint::ioctl(const std::shared_ptr<Request>& request) {
    switch (request->code()) {
        case IOCTL_HID_GET_COLLECTION_INFORMATION: {
            HID_COLLECTION_INFORMATION info{};
            info.VendorID = attributes_.vendorId;
            info.ProductID = attributes_.productId;
            info.VersionNumber = attributes_.versionNumber;
            // A short buffer gets an error and no partial structure, which HidD_GetAttributes
            // relies on when it compares the returned size.
            if (request->outputCapacity() < sizeof info)
                request->complete(ERROR_INSUFFICIENT_BUFFER);
            else
                request->reply(&info, sizeof info);
            return;
        }
        case IOCTL_HID_GET_MANUFACTURER_STRING:
            replyString(request, manufacturer_);
            return;
        case IOCTL_HID_GET_PRODUCT_STRING:
            replyString(request, product_);
            return;
        case IOCTL_HID_GET_FEATURE:
            getFeature(request);
            return;
        case IOCTL_HID_SET_FEATURE:
            setFeature(request);
            return;
        case IOCTL_HID_SET_OUTPUT_REPORT:
            setOutputReport(request);
            return;
        default:
            // Unknown codes are completed too, because the caller in control waits for an answer.
            request->complete(ERROR_INVALID_FUNCTION);
    }
}

// Refuses the request, as do the two methods below: this class holds attributes and strings but no
// reports. A replacement must likewise complete or reply to the request.
void DeviceEndpoint::getFeature(const std::shared_ptr<Request>& request) {
    request->complete(ERROR_INVALID_FUNCTION);
}

void DeviceEndpoint::setFeature(const std::shared_ptr<Request>& request) {
    request->complete(ERROR_INVALID_FUNCTION);
}

void DeviceEndpoint::setOutputReport(const std::shared_ptr<Request>& request) {
    request->complete(ERROR_INVALID_FUNCTION);
}

AddedDevice addDevice(std::shared_ptr<DeviceEndpoint> endpoint, DEVINST parent) {
    const Attributes a = endpoint->attributes();
    // Counted before the new interface is added, so the first device is numbered 0000. With vendor
    // 0x1234 and product 1 its instance id is HID\VID_1234&PID_0001\7&2F1E3D4C&0&0000.
    const DWORD n = hidInterfaceCount();
    const std::wstring instance = L"7&2F1E3D4C&0&" + hex4(static_cast<WORD>(n));
    AddedDevice added;
    added.node = devicetree::addNode(
        {L"HID\\VID_" + hex4(a.vendorId) + L"&PID_" + hex4(a.productId) + L"\\" + instance,
         L"HidUsb", L"HID-compliant device", parent});
    added.path = devicetree::addUsbInterface(added.node, kHidClass);
    // Registered last because the path exists only once the interface has been added. The endpoint
    // is moved away here, which is why its attributes were copied at the top.
    devices::registerEndpoint(added.path, std::move(endpoint));
    return added;
}

}  // namespace platform::hid
