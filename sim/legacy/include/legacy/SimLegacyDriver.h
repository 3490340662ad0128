// The older readers' kernel driver at one device name or interface path: its I/O controls,
// each answered from the reader's identity or passed to the bridge firmware.
#pragma once

#include <platform/win32.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "legacy/SimLegacyFirmware.h"

namespace sim::legacy {

// I/O control codes of the driver.
inline constexpr DWORD kIoctlGetDeviceDescriptor = 0x222004;
inline constexpr DWORD kIoctlGetConfigDescriptor = 0x222008;
inline constexpr DWORD kIoctlVendorRequest = 0x222014;
inline constexpr DWORD kIoctlResetPipe = 0x222035;
inline constexpr DWORD kIoctlAbortPipe = 0x22203D;
inline constexpr DWORD kIoctlSetAlternateSetting = 0x222040;
inline constexpr DWORD kIoctlGetStringDescriptor = 0x222044;
inline constexpr DWORD kIoctlCommand = 0x222051;
inline constexpr DWORD kIoctlControlTransfer = 0x222059;
inline constexpr DWORD kIoctlRamDownload = 0x22206D;
inline constexpr DWORD kIoctlDriverVersion = 0x222074;
inline constexpr DWORD kIoctlGetInterfaceName = 0x222088;

struct SimLegacyDriverVersion {
    std::uint16_t major = 10;
    std::uint16_t minor = 2;
    std::uint16_t third = 7;
};

// One I/O control as the driver received it.
struct SimLegacyIoctl {
    DWORD code = 0;
    Bytes input;
    DWORD outputCapacity = 0;
    Bytes directInput;        // what an in-direct control carried in its output buffer
    bool overlapped = false;  // started with an OVERLAPPED on an overlapped handle
    bool ok = true;
};

// Every answer is cut to the caller's room (bytes returned = min(answer, room)). On a handle
// opened with FILE_FLAG_OVERLAPPED a control without an OVERLAPPED is refused with
// ERROR_INVALID_PARAMETER. Any control can be made to fail with a chosen last error once, n
// times or always. Several endpoints (the device name and the interface path) may share one
// driver object. Thread-safe.
class SimLegacyDriver final : public platform::devices::Endpoint {
public:
    static constexpr int kAlways = -1;

    struct Identity {
        std::uint16_t vendorId = 0;
        std::uint16_t productId = 0xC001;
        SimLegacyDriverVersion version;
        std::uint32_t configDescriptorLength = 64;  // bytes 0x222008 returns
        std::string interfaceName;                  // what 0x222088 answers, NUL added
    };
    // A control the driver serves beyond its own; completes the request itself.
    using IoctlHandler = std::function<void(platform::devices::Request& request)>;
    // Reads of the frame pipe and their cancellation; without them reads fail.
    using ReadHandler = std::function<void(const std::shared_ptr<platform::devices::Request>&)>;
    using CancelHandler = std::function<void(const platform::devices::Request&)>;

    SimLegacyDriver(Identity identity, std::shared_ptr<SimLegacyFirmware> firmware);

    SimLegacyFirmware& firmware() { return *firmware_; }
    const Identity& identity() const { return identity_; }

    void setIoctlHandler(DWORD code, IoctlHandler handler);
    void setReadHandlers(ReadHandler read, CancelHandler cancel);
    void failIoctl(DWORD code, DWORD lastError, int times = 1);
    // Refuses the next opens with lastError.
    void failOpen(DWORD lastError, int times = 1);
    void clearFaults();

    std::vector<SimLegacyIoctl> ioctlLog() const;
    std::vector<SimLegacyIoctl> ioctlsWith(DWORD code) const;
    void clearLog();
    std::vector<std::uint8_t> altSettings() const;  // every 0x222040 setting, in order
    std::vector<std::uint32_t> pipeResets() const;  // every 0x222035 pipe, in order
    int opens() const;
    int overlappedOpens() const;

    DWORD open(DWORD desiredAccess, DWORD shareMode, DWORD flags) override;
    void ioctl(const std::shared_ptr<platform::devices::Request>& request) override;
    void read(const std::shared_ptr<platform::devices::Request>& request) override;
    void cancel(const platform::devices::Request& request) override;

private:
    bool takeFaultLocked(DWORD code, DWORD* error);
    void record(const platform::devices::Request& request, bool ok);

    const Identity identity_;
    const std::shared_ptr<SimLegacyFirmware> firmware_;
    mutable std::mutex mutex_;  // guards every member below
    std::map<DWORD, IoctlHandler> handlers_;
    ReadHandler readHandler_;
    CancelHandler cancelHandler_;
    std::map<DWORD, std::pair<DWORD, int>> faults_;  // code -> (last error, times left)
    std::pair<DWORD, int> openFault_{ERROR_SUCCESS, 0};
    std::vector<SimLegacyIoctl> log_;
    std::vector<std::uint8_t> altSettings_;
    std::vector<std::uint32_t> pipeResets_;
    int opens_ = 0;
    int overlappedOpens_ = 0;
};

}  // namespace sim::legacy
