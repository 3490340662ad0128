// USB request blocks, descriptors and the lower USB device that forwards bulk transfers to a
// simulated device.
#pragma once

#include <memory>
#include <vector>

#include "kernel/Io.h"
#include "kernel/Types.h"

using USBD_STATUS = LONG;
constexpr bool USBD_SUCCESS(USBD_STATUS status) {
    return status >= 0;
}
constexpr bool USBD_ERROR(USBD_STATUS status) {
    return status < 0;
}
inline constexpr USBD_STATUS USBD_STATUS_SUCCESS = 0;
inline constexpr USBD_STATUS USBD_STATUS_PENDING = 0x40000000;
inline constexpr USBD_STATUS USBD_STATUS_STALL_PID = static_cast<USBD_STATUS>(0xC0000004u);
inline constexpr USBD_STATUS USBD_STATUS_DEV_NOT_RESPONDING = static_cast<USBD_STATUS>(0xC0000005u);
inline constexpr USBD_STATUS USBD_STATUS_CANCELED = static_cast<USBD_STATUS>(0xC0010000u);

struct USBD_PIPE_HANDLE__;
using USBD_PIPE_HANDLE = USBD_PIPE_HANDLE__*;

inline constexpr USHORT URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009;
inline constexpr ULONG USBD_TRANSFER_DIRECTION_OUT = 0;
inline constexpr ULONG USBD_TRANSFER_DIRECTION_IN = 1;
inline constexpr ULONG USBD_SHORT_TRANSFER_OK = 2;
inline constexpr ULONG FILE_DEVICE_USB = FILE_DEVICE_UNKNOWN;
inline constexpr ULONG IOCTL_INTERNAL_USB_SUBMIT_URB =
    CTL_CODE(FILE_DEVICE_USB, 0, METHOD_NEITHER, FILE_ANY_ACCESS);

struct URB;

struct _URB_HEADER {
    USHORT Length;
    USHORT Function;
    USBD_STATUS Status;
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};

struct _URB_HCD_AREA {
    PVOID Reserved8[8];
};

struct _URB_BULK_OR_INTERRUPT_TRANSFER {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;  // on return: bytes actually transferred
    PVOID TransferBuffer;
    PVOID TransferBufferMDL;
    URB* UrbLink;
    _URB_HCD_AREA hca;
};

struct URB {
    union {
        _URB_HEADER UrbHeader;
        _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
    };
};
using PURB = URB*;

inline void UsbBuildInterruptOrBulkTransferRequest(URB* urb, USHORT length,
                                                   USBD_PIPE_HANDLE pipeHandle,
                                                   PVOID transferBuffer, PVOID transferBufferMdl,
                                                   ULONG transferBufferLength, ULONG transferFlags,
                                                   URB* link) {
    _URB_BULK_OR_INTERRUPT_TRANSFER& t = urb->UrbBulkOrInterruptTransfer;
    t.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    t.Hdr.Length = length;
    t.PipeHandle = pipeHandle;
    t.TransferBufferLength = transferBufferLength;
    t.TransferBufferMDL = transferBufferMdl;
    t.TransferBuffer = transferBuffer;
    t.TransferFlags = transferFlags;
    t.UrbLink = link;
}

#pragma pack(push, 1)
struct USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
};
#pragma pack(pop)
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);

inline constexpr UCHAR USB_ENDPOINT_DIRECTION_MASK = 0x80;
inline constexpr UCHAR USB_ENDPOINT_TYPE_BULK = 0x02;
inline constexpr UCHAR USB_ENDPOINT_TYPE_INTERRUPT = 0x03;

namespace platform::kernel::usb {

struct EndpointDescriptor {
    UCHAR bEndpointAddress;  // bit 7 set: IN
    UCHAR bmAttributes;      // transfer type in bits 0..1
    USHORT wMaxPacketSize;
};

// One configuration with one interface; each alternate setting lists its endpoints.
struct DeviceShape {
    USB_DEVICE_DESCRIPTOR descriptor;
    bool hasInterface = true;
    std::vector<std::vector<EndpointDescriptor>> altSettings;
};

struct TransferResult {
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    ULONG length = 0;  // bytes transferred
};

// What a simulated device implements. Calls arrive on the caller's thread, one at a time.
class BulkDevice {
public:
    virtual ~BulkDevice() = default;
    virtual DeviceShape shape() const = 0;
    virtual TransferResult bulkOut(UCHAR endpoint, const UCHAR* data, ULONG length) = 0;
    // Returns false to leave the transfer pending until the device is serviced again
    // (LowerUsbDevice::servicePending) or the transfer is cancelled.
    virtual bool bulkIn(UCHAR endpoint, UCHAR* data, ULONG length, TransferResult& result) = 0;
};

// The device object below the driver's device: it takes bulk URBs and passes them to the
// simulated device, completing them at once or leaving them pending. Thread-safe.
class LowerUsbDevice {
public:
    explicit LowerUsbDevice(BulkDevice& device);
    ~LowerUsbDevice();
    LowerUsbDevice(const LowerUsbDevice&) = delete;
    LowerUsbDevice& operator=(const LowerUsbDevice&) = delete;

    PDEVICE_OBJECT deviceObject();
    BulkDevice& device();
    // Handle of an endpoint of the current shape; pipes of the framework carry it.
    USBD_PIPE_HANDLE pipeHandle(UCHAR endpointAddress);
    // Asks the device again about every pending transfer.
    void servicePending();
    std::size_t pendingTransfers() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace platform::kernel::usb
