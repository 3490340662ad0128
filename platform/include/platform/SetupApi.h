// SetupAPI and the configuration manager over a device tree that simulators and tests fill.
#pragma once

#include <string>

#include "platform/Types.h"

// Device information sets are handle-table objects: each one counts as an open handle until
// SetupDiDestroyDeviceInfoList. A set is a snapshot; later plugs and unplugs do not change it.
// Wide texts come back as WCHAR elements, one UTF-16 unit each; narrow texts as UTF-8 (this
// platform's ANSI code page). All calls are thread-safe.

using HDEVINFO = void*;
using DEVINST = DWORD;
using PDEVINST = DEVINST*;
using CONFIGRET = DWORD;
using PULONG = ULONG*;
using PBYTE = BYTE*;

inline constexpr DWORD DIGCF_DEFAULT = 0x01;
inline constexpr DWORD DIGCF_PRESENT = 0x02;
inline constexpr DWORD DIGCF_ALLCLASSES = 0x04;
inline constexpr DWORD DIGCF_PROFILE = 0x08;
inline constexpr DWORD DIGCF_DEVICEINTERFACE = 0x10;

inline constexpr DWORD SPINT_ACTIVE = 0x1;
inline constexpr DWORD SPINT_DEFAULT = 0x2;
inline constexpr DWORD SPINT_REMOVED = 0x4;

inline constexpr DWORD SPDRP_DEVICEDESC = 0x00;
inline constexpr DWORD SPDRP_SERVICE = 0x04;

inline constexpr DWORD ERROR_INVALID_FLAGS = 1004;
inline constexpr DWORD ERROR_INVALID_DATA = 13;
inline constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;
inline constexpr DWORD ERROR_NO_SUCH_DEVINST = 0xE000020B;

struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;

struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
};
using PSP_DEVICE_INTERFACE_DATA = SP_DEVICE_INTERFACE_DATA*;

// cbSize is sizeof the structure; the path runs on past its end in the caller's buffer.
struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
    DWORD cbSize;
    CHAR DevicePath[1];
};
using PSP_DEVICE_INTERFACE_DETAIL_DATA_A = SP_DEVICE_INTERFACE_DETAIL_DATA_A*;

struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
    DWORD cbSize;
    WCHAR DevicePath[1];
};
using PSP_DEVICE_INTERFACE_DETAIL_DATA_W = SP_DEVICE_INTERFACE_DETAIL_DATA_W*;

HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, LPCSTR enumerator, HWND parent, DWORD flags);
HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR enumerator, HWND parent, DWORD flags);
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA device, const GUID* classGuid,
                                 DWORD memberIndex, PSP_DEVICE_INTERFACE_DATA data);
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                      PDWORD requiredSize, PSP_DEVINFO_DATA device);
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize,
                                      PDWORD requiredSize, PSP_DEVINFO_DATA device);
BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD property,
                                       PDWORD dataType, PBYTE buffer, DWORD bufferSize,
                                       PDWORD requiredSize);
BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD property,
                                       PDWORD dataType, PBYTE buffer, DWORD bufferSize,
                                       PDWORD requiredSize);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);

#define SetupDiGetClassDevs SetupDiGetClassDevsW
#define SetupDiGetDeviceInterfaceDetail SetupDiGetDeviceInterfaceDetailW
#define SetupDiGetDeviceRegistryProperty SetupDiGetDeviceRegistryPropertyW
using SP_DEVICE_INTERFACE_DETAIL_DATA = SP_DEVICE_INTERFACE_DETAIL_DATA_W;
using PSP_DEVICE_INTERFACE_DETAIL_DATA = PSP_DEVICE_INTERFACE_DETAIL_DATA_W;

inline constexpr CONFIGRET CR_SUCCESS = 0x00;
inline constexpr CONFIGRET CR_INVALID_POINTER = 0x03;
inline constexpr CONFIGRET CR_INVALID_FLAG = 0x04;
inline constexpr CONFIGRET CR_INVALID_DEVNODE = 0x05;
inline constexpr CONFIGRET CR_INVALID_DEVINST = CR_INVALID_DEVNODE;
inline constexpr CONFIGRET CR_NO_SUCH_DEVNODE = 0x0D;
inline constexpr CONFIGRET CR_NO_SUCH_DEVINST = CR_NO_SUCH_DEVNODE;
inline constexpr CONFIGRET CR_BUFFER_SMALL = 0x1A;
inline constexpr CONFIGRET CR_NO_SUCH_VALUE = 0x25;
inline constexpr CONFIGRET CR_INVALID_PROPERTY = 0x35;

inline constexpr ULONG CM_DRP_DEVICEDESC = 0x01;
inline constexpr ULONG CM_DRP_SERVICE = 0x05;
inline constexpr ULONG MAX_DEVICE_ID_LEN = 200;

CONFIGRET CM_Get_Parent(PDEVINST parent, DEVINST child, ULONG flags);
CONFIGRET CM_Get_Child(PDEVINST child, DEVINST parent, ULONG flags);
CONFIGRET CM_Get_Device_IDA(DEVINST node, LPSTR buffer, ULONG bufferLength, ULONG flags);
CONFIGRET CM_Get_Device_ID_Size(PULONG length, DEVINST node, ULONG flags);
CONFIGRET CM_Get_DevNode_Registry_PropertyA(DEVINST node, ULONG property, PULONG dataType,
                                            PVOID buffer, PULONG length, ULONG flags);

namespace platform::devicetree {

// Test and simulator control; product code never calls it.
//
// The tree starts with its root node ("HTREE\ROOT\0"). Nodes are present when added; unplugging
// a node takes it and everything below it out of the tree (their interfaces are no longer
// listed as present, the configuration manager no longer finds them) until it is plugged again.

struct Node {
    std::wstring deviceId;     // e.g. "USB\VID_1A2B&PID_E2A0\5&2C1D3E4F&0&1"
    std::wstring service;      // the driver's service name, e.g. "usbxhci"; may be empty
    std::wstring description;  // the device description; may be empty
    DEVINST parent = 0;        // 0 for the root node
};

// Empties the tree back to its root node and lifts every injected fault.
void reset();
DEVINST root();
// Adds a present node below node.parent (0 puts it below the root); returns its DEVINST.
DEVINST addNode(const Node& node);
// Registers a device interface of the class on the node under its full device path.
void addInterface(const GUID& classGuid, const std::wstring& path, DEVINST node);
void plug(DEVINST node);
void unplug(DEVINST node);
bool isPresent(DEVINST node);
// While set, SetupDiGetClassDevs fails for that class (as when the class cannot be listed).
void failClassListing(const GUID& classGuid, bool fail = true);

// Host topologies of USB readers.
enum class UsbHost {
    Ehci,  // USB 2 host controller, service "usbehci", root hub "USB\ROOT_HUB20\..."
    Xhci,  // USB 3 host controller, service "usbxhci", root hub "USB\ROOT_HUB30\..."
};
// A PCI host controller below the root and its root hub; returns the root hub.
DEVINST addHostController(UsbHost host);
// A plain USB hub (service "usbhub") below a hub.
DEVINST addHub(DEVINST parentHub);
// A USB device below a hub with the device id "USB\VID_vvvv&PID_pppp\<instance>".
DEVINST addUsbDevice(DEVINST hub, WORD vendorId, WORD productId, const std::wstring& instance,
                     const std::wstring& description, const std::wstring& service = L"");
// Registers an interface of the class on a USB device and returns its path, which Windows
// forms from the device id: "\\?\usb#vid_vvvv&pid_pppp#<instance>#{guid}", lower case.
std::wstring addUsbInterface(DEVINST device, const GUID& classGuid);

}  // namespace platform::devicetree
