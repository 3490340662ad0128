// One simulated camera reader: its place in the USB device tree, its driver endpoint, bridge
// and frame source.
#pragma once

#include <platform/win32.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "camreader/SimBridge.h"
#include "camreader/SimCameraDriver.h"
#include "camreader/SimFrameSource.h"

namespace sim::camreader {

// The camera driver's device-interface class.
inline constexpr GUID kCameraInterfaceGuid = {
    0xd27c4f81, 0x96be, 0x4a05, {0x83, 0xf2, 0x5e, 0x1b, 0x0c, 0x7a, 0x94, 0xd6}};

struct SimCameraReaderConfig {
    std::uint16_t vendorId = 0;  // tests give the maker's id for the maker's readers
    std::uint16_t productId = 0xE2A5;
    SimDriverVersion driver;
    platform::devicetree::UsbHost host = platform::devicetree::UsbHost::Xhci;
    int hubs = 0;  // plain hubs between the root hub and the reader
    std::wstring instance = L"5&1a2b3c&0&1";
    std::wstring description = L"Camera reader";
    std::optional<SimBridge::Kind> bridge;   // unset: FX3 for product ids 0xE200-0xE3FF
    std::uint16_t firmwareVersion = 0x3312;  // 0xA8
    std::uint8_t speedByte = 4;              // 0xB4
    std::uint8_t altSettingInfo = 0x20;      // 0xA3
    std::array<std::uint8_t, 4> infoWord{};  // 0xB9
    bool driverKnowsPath = true;             // whether 0x222024 answers the path
};

// Owns the bridge and frame source, which tests configure and observe, and the driver
// endpoint that CreateFile on the reader's interface path reaches while it is plugged.
// plug() builds the host controller, hubs and the reader's node in the device tree (once),
// registers the endpoint and broadcasts the interface's arrival to the windows registered for
// it; unplug() takes both away and broadcasts the removal of every handle opened on the reader
// that a window registered. Not thread-safe itself; its parts are.
class SimCameraReader final {
public:
    explicit SimCameraReader(SimCameraReaderConfig config);
    ~SimCameraReader();
    SimCameraReader(const SimCameraReader&) = delete;
    SimCameraReader& operator=(const SimCameraReader&) = delete;

    void plug();
    // Open handles fail from now on with lastError.
    void unplug(DWORD lastError = ERROR_FILE_NOT_FOUND);
    bool isPlugged() const { return plugged_; }

    // Once set, every plug() first boots the bridge from the boot record that read() returns
    // (see simBootProductId): the reader enumerates with the product id found there, under a
    // new path when that id changed, or stays off the bus (bootFailed()) when it finds none.
    using BootMemoryRead = std::function<std::vector<std::uint8_t>()>;
    void setBootMemory(BootMemoryRead read) { bootMemory_ = std::move(read); }
    bool bootFailed() const { return bootFailed_; }

    // "\\?\usb#vid_vvvv&pid_pppp#<instance>#{d27c4f81-...}", valid after the first plug().
    const std::wstring& path() const { return path_; }
    std::string pathA() const;
    DEVINST node() const { return node_; }

    SimBridge& bridge() { return *bridge_; }
    SimCameraDriver& driver() { return *driver_; }
    SimFrameSource& frames() { return *frames_; }
    const SimCameraReaderConfig& config() const { return config_; }

private:
    SimCameraReaderConfig config_;
    std::shared_ptr<SimBridge> bridge_;
    std::shared_ptr<SimFrameSource> frames_;
    std::shared_ptr<SimCameraDriver> driver_;
    std::wstring path_;
    DEVINST hub_ = 0;
    DEVINST node_ = 0;
    bool plugged_ = false;
    BootMemoryRead bootMemory_;
    bool bootFailed_ = false;
};

}  // namespace sim::camreader
