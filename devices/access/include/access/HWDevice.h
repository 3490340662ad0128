// The camera readers' kernel driver channel: open, vendor requests, alternate setting, pipe
// reset, overlapped frame reads, the bridge's video FIFO; the driver's interface list, the USB
// host check and the named presence event.
#pragma once

#include <platform/win32.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "access/ModelTables.h"

// The driver's device-interface class.
inline constexpr GUID kCameraDriverInterfaceGuid = {
    0xd27c4f81, 0x96be, 0x4a05, {0x83, 0xf2, 0x5e, 0x1b, 0x0c, 0x7a, 0x94, 0xd6}};

// Head of every vendor request, little-endian; a write's payload follows it directly.
#pragma pack(push, 1)
struct VendorRequestSetup {
    std::uint8_t bRequest;
    std::uint8_t direction;  // 0 reads from the bridge, 1 writes to it
    std::uint16_t wValue;
    std::uint16_t wIndex;
};
#pragma pack(pop)
static_assert(sizeof(VendorRequestSetup) == 6);
static_assert(offsetof(VendorRequestSetup, direction) == 1);
static_assert(offsetof(VendorRequestSetup, wValue) == 2);
static_assert(offsetof(VendorRequestSetup, wIndex) == 4);
static_assert(std::is_trivially_copyable_v<VendorRequestSetup>);

// What HWDevice::Open learns for the transport; the initial values are the transport's.
struct DriverOpenInfo {
    std::int32_t status = 0;
    std::uint16_t productId = 0;
    std::int32_t connectionMode = 0;
    bool caps0 = false;
    bool caps1 = false;
    bool caps2 = false;
    bool caps3 = false;
    bool caps4 = false;
    bool caps5 = false;
    bool caps6 = true;
    bool caps7 = false;
    std::int32_t altSettingInfo = 0x20;
};

inline constexpr std::size_t kDeviceInterfaceSlots = 50;

// Slot i of every array describes the same interface.
struct DeviceInterfaceList {
    char paths[kDeviceInterfaceSlots][256];
    char descriptions[kDeviceInterfaceSlots][256];
    std::uint16_t vendorIds[kDeviceInterfaceSlots];
    std::uint16_t productIds[kDeviceInterfaceSlots];
};

// Result codes of the device access.
namespace devices::access::result {
inline constexpr int kOk = 0;
inline constexpr int kUnsupported = -1;
inline constexpr int kBadArgument = -2;
inline constexpr int kNoInterface = -3;
inline constexpr int kStepFailed = -4;
inline constexpr int kRequestFailed = -12;
inline constexpr int kDriverTooOld = -15;
inline constexpr int kBridgeUnsupported = -30;
inline constexpr int kDeviceError = -31;
inline constexpr int kPartTimeout = -36;
inline constexpr int kClassUnavailable = -35;
inline constexpr int kDisconnected = -48;
}  // namespace devices::access::result

// The driver-handle core of one camera reader. Owns the driver handle and the records of the
// frame reads it queued. Not thread-safe: the transport calls it with the reader's device lock
// held.
class HWDevice {
public:
    HWDevice() = default;
    ~HWDevice();
    HWDevice(const HWDevice&) = delete;
    HWDevice& operator=(const HWDevice&) = delete;

    int Open(const char* path, DriverOpenInfo* info, bool manage);
    int Close();
    BOOL DeviceIoControlHWVendor(const void* input, std::uint16_t inputLength, void* output,
                                 std::uint16_t outputLength, std::uint32_t* returned);
    int ResetPipeHW();
    int ResetPipeSelector(std::uint8_t selector);
    int SetInterfaceHW(std::uint8_t altSetting);
    int AsyncReadFile(void* buffer, std::uint32_t frameBytes, bool wholeFrame);
    int GetResultsBlocked(std::uint32_t timeoutMs, std::int32_t* bytesRead);
    // Cancels every queued frame read and waits until each has ended, then forgets them: the
    // buffers they wrote into are the caller's again.
    void CancelPendingReads();
    int InterruptsControl(std::uint16_t intParam, bool startFifo);
    int CountDevices(std::int32_t* count);
    // *length on entry is the room in text; on success the bytes copied with the terminator.
    int GetDeviceDescription(char* text, std::uint32_t* length);

    HANDLE handle() const { return handle_; }
    bool isOpen() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    bool connected() const { return connected_; }
    bool isFX3() const { return isFX3_; }
    bool usb3Host() const { return usb3Host_; }
    std::uint8_t bridgeSpeed() const { return bridgeSpeed_; }
    const DriverVersion& driverVersion() const { return driverVersion_; }
    const char* devicePath() const { return devicePath_; }
    std::size_t pendingReadCount() const { return pendingReads_.size(); }

private:
    // One queued frame read; its address stays fixed while the driver may complete it.
    struct PendingRead {
        OVERLAPPED overlapped{};
        DWORD bytes = 0;
    };

    bool ioctl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned);
    bool sendFifoRequest(std::uint8_t bRequest, std::uint16_t wValue, std::uint16_t wIndex);
    int openHandle(const char* path);
    void cancelPendingFrom(std::size_t first);

    DriverVersion driverVersion_{};
    char devicePath_[256] = {};
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    bool usb3Host_ = false;
    bool isFX3_ = false;
    std::uint16_t fifoTail_ = 0;
    std::vector<std::unique_ptr<PendingRead>> pendingReads_;
    bool connected_ = false;
    std::uint8_t bridgeSpeed_ = 0;
};

// Whether the reader whose interface path (lower case) is given hangs below a USB 3 host.
int IsUsb3Host(const char* lowerCasePath, bool* usb3);

// Walks up from a reader's device node to its host controller, the first PCI node, and ends
// there. *usb3 is false when the root hub below the controller is a USB 2.0 one or the
// controller's service is an EHCI driver, else true.
void WalkToHostController(DEVINST node, bool* usb3);

// Lists the driver's present interfaces into list from firstSlot on, never past the last slot.
int EnumerateDeviceInterfaces(DeviceInterfaceList* list, std::uint8_t firstSlot,
                              std::uint8_t* count, bool allProducts);

// The event the presence sensors set: "RdrPassUSBEvent_Passport" followed by the GUID's
// registry text, or alone without a GUID. Not thread-safe.
class PresenceEvent {
public:
    PresenceEvent() = default;
    ~PresenceEvent() { Close(); }
    PresenceEvent(const PresenceEvent&) = delete;
    PresenceEvent& operator=(const PresenceEvent&) = delete;

    void Create(const GUID* guid);
    void Close();
    HANDLE handle() const { return handle_; }
    bool valid() const { return valid_; }

private:
    HANDLE handle_ = nullptr;
    bool valid_ = false;
};
