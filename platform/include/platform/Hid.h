// The HID library's calls (the module "HID.DLL" exports them), the HID class driver's I/O
// controls they send to the device, and a device endpoint base that answers them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>

#include "platform/Devices.h"
#include "platform/SetupApi.h"
#include "platform/Types.h"

using LPGUID = GUID*;

struct HIDD_ATTRIBUTES {
    ULONG Size;  // sizeof(HIDD_ATTRIBUTES), set by HidD_GetAttributes
    USHORT VendorID;
    USHORT ProductID;
    USHORT VersionNumber;
};
using PHIDD_ATTRIBUTES = HIDD_ATTRIBUTES*;
static_assert(sizeof(HIDD_ATTRIBUTES) == 12);

// The class driver's answer to IOCTL_HID_GET_COLLECTION_INFORMATION, 12 bytes.
struct HID_COLLECTION_INFORMATION {
    ULONG DescriptorSize;
    BOOLEAN Polled;
    UCHAR Reserved1[1];
    USHORT VendorID;
    USHORT ProductID;
    USHORT VersionNumber;
};
static_assert(sizeof(HID_COLLECTION_INFORMATION) == 12);
static_assert(offsetof(HID_COLLECTION_INFORMATION, VendorID) == 6);
static_assert(std::is_trivially_copyable_v<HID_COLLECTION_INFORMATION>);

// The HID class driver's I/O controls: device type 0x0B (FILE_DEVICE_KEYBOARD), any access.
inline constexpr DWORD kFileDeviceKeyboard = 0x0000000B;
inline constexpr DWORD IOCTL_HID_GET_FEATURE =
    CTL_CODE(kFileDeviceKeyboard, 100, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
inline constexpr DWORD IOCTL_HID_SET_FEATURE =
    CTL_CODE(kFileDeviceKeyboard, 100, METHOD_IN_DIRECT, FILE_ANY_ACCESS);
inline constexpr DWORD IOCTL_HID_SET_OUTPUT_REPORT =
    CTL_CODE(kFileDeviceKeyboard, 101, METHOD_IN_DIRECT, FILE_ANY_ACCESS);
inline constexpr DWORD IOCTL_HID_GET_COLLECTION_INFORMATION =
    CTL_CODE(kFileDeviceKeyboard, 106, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr DWORD IOCTL_HID_GET_MANUFACTURER_STRING =
    CTL_CODE(kFileDeviceKeyboard, 110, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
inline constexpr DWORD IOCTL_HID_GET_PRODUCT_STRING =
    CTL_CODE(kFileDeviceKeyboard, 111, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);

// The exports of "HID.DLL", with the library's signatures. Product code looks them up with
// GetProcAddress rather than calling them by name. Each sends one I/O control on the handle
// (waiting for it, overlapped handle or not) and gives FALSE with the endpoint's error when
// it fails; a null buffer gives FALSE with ERROR_INVALID_PARAMETER.
void WINAPI HidD_GetHidGuid(LPGUID hidGuid);
BOOLEAN WINAPI HidD_GetAttributes(HANDLE device, PHIDD_ATTRIBUTES attributes);
// The string as WCHAR elements with its terminating null; a buffer too small for it fails.
BOOLEAN WINAPI HidD_GetManufacturerString(HANDLE device, PVOID buffer, ULONG bufferLength);
BOOLEAN WINAPI HidD_GetProductString(HANDLE device, PVOID buffer, ULONG bufferLength);
// Byte 0 of the buffer holds the report id, on the way in and out.
BOOLEAN WINAPI HidD_GetFeature(HANDLE device, PVOID reportBuffer, ULONG reportBufferLength);
BOOLEAN WINAPI HidD_SetFeature(HANDLE device, PVOID reportBuffer, ULONG reportBufferLength);
BOOLEAN WINAPI HidD_SetOutputReport(HANDLE device, PVOID reportBuffer, ULONG reportBufferLength);

namespace platform::hid {

// {4D1E55B2-F16F-11CF-88CB-001111000030}, the HID device interface class.
inline constexpr GUID kHidClass = {
    0x4d1e55b2, 0xf16f, 0x11cf, {0x88, 0xcb, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

struct Attributes {
    WORD vendorId = 0;
    WORD productId = 0;
    WORD versionNumber = 0;
};

// Base of simulated HID devices: answers the class driver's I/O controls with the device's
// attributes and strings, and hands feature and output reports to the overridables, which
// fail with ERROR_INVALID_FUNCTION unless a device takes them. Input and output reports
// (ReadFile, WriteFile) are the device's own: override read and write.
// Thread-safe: what the base holds does not change after construction.
class DeviceEndpoint : public devices::Endpoint {
public:
    explicit DeviceEndpoint(const Attributes& attributes, std::wstring manufacturer = L"",
                            std::wstring product = L"");
    const Attributes& attributes() const { return attributes_; }
    void ioctl(const std::shared_ptr<devices::Request>& request) override;

protected:
    virtual void getFeature(const std::shared_ptr<devices::Request>& request);
    virtual void setFeature(const std::shared_ptr<devices::Request>& request);
    virtual void setOutputReport(const std::shared_ptr<devices::Request>& request);

private:
    const Attributes attributes_;
    const std::wstring manufacturer_;  // empty: the device has no such string
    const std::wstring product_;
};

// Test and simulator control; product code never calls it.

struct AddedDevice {
    DEVINST node = 0;
    std::wstring path;
};

// Puts a HID device node "HID\VID_vvvv&PID_pppp\<instance>" into the device tree below parent
// (0: the root), with an interface of the HID class, and plugs endpoint in under that
// interface's path. Instance ids number the HID interfaces the tree holds, so each device
// gets its own path.
AddedDevice addDevice(std::shared_ptr<DeviceEndpoint> endpoint, DEVINST parent = 0);

}  // namespace platform::hid
