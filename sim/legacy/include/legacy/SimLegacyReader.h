// One simulated older reader as the host sees it: a node below a host controller, an interface
// of the driver's class, and the driver reachable at that interface and at a fixed device name.
#pragma once

#include <platform/win32.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "legacy/SimEzUsb.h"
#include "legacy/SimLegacyDriver.h"
#include "legacy/SimLegacyFirmware.h"

namespace sim::legacy {

// The interface class of the older readers' driver.
inline constexpr GUID kLegacyInterfaceGuid = {
    0x3C7A1D42, 0x58E9, 0x4B06, {0x9F, 0x2D, 0xA1, 0xC4, 0xE7, 0xB3, 0xD8, 0x60}};

// The driver's fixed device name for number n (1 or 2): "\\.\TarvikReader#n".
std::string legacyDeviceName(int number);

struct SimLegacyReaderConfig {
    std::uint16_t vendorId = 0;  // tests give the maker's id for the maker's readers
    std::uint16_t productId = 0xC001;
    SimLegacyDriverVersion driver;
    std::uint32_t configDescriptorLength = 64;
    // What the driver names as the opened interface; unset: the interface path.
    std::optional<std::string> interfaceName;
    int deviceNumber = 1;  // the "#n" device name it answers to; 0 for none
    std::wstring instance = L"6&2b3c4d&0&1";
    std::wstring description = L"Document reader";
    // The host controller and root hub above the reader.
    std::wstring controllerId = L"PCI\\VEN_8086&DEV_A12F&SUBSYS_00000000&REV_31\\3&11583659&0&A0";
    std::wstring controllerService = L"USBXHCI";
    std::wstring rootHubId = L"USB\\ROOT_HUB30\\4&2A1B3C4D&0";
    int hubs = 0;  // plain hubs between the root hub and the reader
    // A node above the controller (a PCI bridge, say); none when its id is empty.
    std::wstring upstreamId;
    std::wstring upstreamService;
    // Also list the reader under this interface class (the device list's), unless null.
    const GUID* extraInterfaceClass = nullptr;
    SimLegacyRecords records;
};

// USB 2.0 and 3.0 host positions.
void useEhciHost(SimLegacyReaderConfig& config);
void useXhciHost(SimLegacyReaderConfig& config);

// Owns the firmware and the driver. plug() adds the tree nodes (once) and registers the
// endpoints; unplug() takes them away. Not thread-safe itself; its parts are.
class SimLegacyReader final {
public:
    explicit SimLegacyReader(SimLegacyReaderConfig config);
    ~SimLegacyReader();
    SimLegacyReader(const SimLegacyReader&) = delete;
    SimLegacyReader& operator=(const SimLegacyReader&) = delete;

    void plug();
    void unplug(DWORD lastError = ERROR_DEVICE_NOT_CONNECTED);

    SimLegacyDriver& driver() { return *driver_; }
    SimLegacyFirmware& firmware() { return *firmware_; }
    // The bridge chip: CPU, RAM, EEPROM, I2C bus and port; there from construction.
    SimEzUsb& bridge() { return *bridge_; }
    const std::shared_ptr<SimLegacyDriver>& driverPtr() const { return driver_; }
    // The interface path of the driver's class, "\\?\usb#vid_...".
    const std::wstring& path() const { return path_; }
    std::string pathA() const;
    // The interface path under the extra class; empty without one.
    std::string extraPathA() const;
    DEVINST node() const { return node_; }

private:
    void build();

    const SimLegacyReaderConfig config_;
    std::shared_ptr<SimLegacyFirmware> firmware_;
    std::shared_ptr<SimLegacyDriver> driver_;
    std::shared_ptr<SimEzUsb> bridge_;
    std::wstring path_;
    std::wstring extraPath_;
    DEVINST node_ = 0;
    bool built_ = false;
    bool plugged_ = false;
};

}  // namespace sim::legacy
