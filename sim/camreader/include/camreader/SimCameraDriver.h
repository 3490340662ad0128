// The camera readers' kernel driver at its device interface: the seven I/O controls and the
// overlapped frame reads.
#pragma once

#include <platform/win32.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim::camreader {

class SimBridge;
class SimFrameSource;

// I/O control codes of the driver.
inline constexpr DWORD kIoctlResetPipe = 0x222008;
inline constexpr DWORD kIoctlVendorRequest = 0x22200C;
inline constexpr DWORD kIoctlSetInterface = 0x222011;
inline constexpr DWORD kIoctlResetPipeSelector = 0x222014;
inline constexpr DWORD kIoctlDriverVersion = 0x222018;
inline constexpr DWORD kIoctlDeviceDescriptor = 0x222020;
inline constexpr DWORD kIoctlDevicePath = 0x222024;

struct SimDriverVersion {
    std::uint16_t major = 10;
    std::uint16_t minor = 5;
    std::uint16_t build = 10;
};

// One I/O control as the driver received it.
struct SimIoctlLogEntry {
    DWORD code = 0;
    std::vector<std::uint8_t> input;
    bool ok = true;
};

// Passes vendor requests (6-byte setup, then a write's payload) to the bridge, reads to the
// frame source, and answers the version, descriptor and path queries itself. Any I/O control
// can be made to fail with a chosen last error once, n times or always. Thread-safe.
class SimCameraDriver final : public platform::devices::Endpoint {
public:
    static constexpr int kAlways = -1;

    struct Identity {
        SimDriverVersion version;
        std::uint16_t vendorId = 0;
        std::uint16_t productId = 0;
        std::string knownPath;  // what 0x222024 answers; empty when the driver knows none
    };

    SimCameraDriver(Identity identity, std::shared_ptr<SimBridge> bridge,
                    std::shared_ptr<SimFrameSource> frames);

    void failIoctl(DWORD code, DWORD lastError, int times = 1);
    void clearFaults();

    std::vector<SimIoctlLogEntry> ioctlLog() const;
    std::vector<std::uint8_t> altSettings() const;  // every 0x222011 setting, in order
    std::vector<std::uint8_t> pipeResets() const;   // 0x222008 resets (0xFF) and selectors
    int opens() const;

    DWORD open(DWORD desiredAccess, DWORD shareMode, DWORD flags) override;
    void ioctl(const std::shared_ptr<platform::devices::Request>& request) override;
    void read(const std::shared_ptr<platform::devices::Request>& request) override;
    void cancel(const platform::devices::Request& request) override;

private:
    void vendorRequest(platform::devices::Request& request);
    bool takeFaultLocked(DWORD code, DWORD* error);

    const Identity identity_;
    const std::shared_ptr<SimBridge> bridge_;
    const std::shared_ptr<SimFrameSource> frames_;
    mutable std::mutex mutex_;                       // guards every member below
    std::map<DWORD, std::pair<DWORD, int>> faults_;  // code -> (last error, times left)
    std::vector<SimIoctlLogEntry> log_;
    std::vector<std::uint8_t> altSettings_;
    std::vector<std::uint8_t> pipeResets_;
    int opens_ = 0;
};

}  // namespace sim::camreader
