// A simulated older reader plugged into the device tree and the device table.
#include "legacy/SimLegacyReader.h"

namespace sim::legacy {

namespace {

// Builds a simulated USB reader from device-tree nodes, a bridge, firmware and a driver, and makes
// it reachable through the device table. The constructor creates just the firmware and the bridge;
// the first plug() builds the nodes and the driver, so the driver must not be used before it.
// Later plugs bring back the same node and paths. Plugging registers one driver under up to three
// names, and unplugging takes the same names out.
std::string narrow(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text)
        out.push_back(static_cast<char>(c));
    return out;
}

}  // namespace

std::string legacyDeviceName(int number) {
    return "\\\\.\\TarvikReader#" + std::to_string(number);
}

// Fills in the controller and root hub fields alone. The reader takes its config by value, so call
// this before constructing it.
void useEhciHost(SimLegacyReaderConfig& config) {
    config.controllerId = L"PCI\\VEN_8086&DEV_1E2D&SUBSYS_00000000&REV_04\\3&11583659&0&E8";
    config.controllerService = L"usbehci";
    config.rootHubId = L"USB\\ROOT_HUB20\\4&1B2C3D4E&0";
}

void useXhciHost(SimLegacyReaderConfig& config) {
    config.controllerId = L"PCI\\VEN_8086&DEV_A12F&SUBSYS_00000000&REV_31\\3&11583659&0&A0";
    config.controllerService = L"USBXHCI";
    config.rootHubId = L"USB\\ROOT_HUB30\\4&2A1B3C4D&0";
}

// The firmware and the bridge read config_, so config_ must be declared before them in the class.
SimLegacyReader::SimLegacyReader(SimLegacyReaderConfig config)
    : config_(std::move(config)),
      firmware_(std::make_shared<SimLegacyFirmware>(config_.records)),
      bridge_(std::make_shared<SimEzUsb>(SimBridgeIdentity{config_.vendorId, config_.productId})) {}

SimLegacyReader::~SimLegacyReader() {
    if (plugged_)
        unplug();
}

// Runs once, from the first plug(). Nodes are added from the host downwards because each one needs
// its parent's handle.
void SimLegacyReader::build() {
    namespace tree = platform::devicetree;
    const DEVINST upstream =
        config_.upstreamId.empty()
            ? 0
            : tree::addNode({config_.upstreamId, config_.upstreamService, L"PCI bridge", 0});
    const DEVINST controller = tree::addNode(
        {config_.controllerId, config_.controllerService, L"USB Host Controller", upstream});
    DEVINST hub = tree::addNode({config_.rootHubId, L"usbhub", L"USB Root Hub", controller});
    // Each pass hangs a hub below the previous one; with hubs at 0 the device sits directly on the
    // root hub.
    for (int i = 0; i < config_.hubs; ++i)
        hub = tree::addHub(hub);
    node_ = tree::addUsbDevice(hub, config_.vendorId, config_.productId, config_.instance,
                               config_.description);
    path_ = tree::addUsbInterface(node_, kLegacyInterfaceGuid);
    // Without an extra class extraPath_ stays empty, which is what plug() and unplug() test.
    if (config_.extraInterfaceClass != nullptr)
        extraPath_ = tree::addUsbInterface(node_, *config_.extraInterfaceClass);
    SimLegacyDriver::Identity identity;
    identity.vendorId = config_.vendorId;
    identity.productId = config_.productId;
    identity.version = config_.driver;
    identity.configDescriptorLength = config_.configDescriptorLength;
    identity.interfaceName = config_.interfaceName.value_or(narrow(path_));
    driver_ = std::make_shared<SimLegacyDriver>(identity, firmware_);
    SimEzUsb::attach(bridge_, *driver_);
    built_ = true;
}

void SimLegacyReader::plug() {
    if (!built_)
        build();
    else
        platform::devicetree::plug(node_);
    platform::devices::registerEndpoint(path_, driver_);
    if (!extraPath_.empty())
        platform::devices::registerEndpoint(extraPath_, driver_);
    if (config_.deviceNumber > 0)
        platform::devices::registerEndpoint(legacyDeviceName(config_.deviceNumber), driver_);
    plugged_ = true;
}

// The guard makes a repeated unplug harmless, and lastError goes to each name that plug()
// registered.
void SimLegacyReader::unplug(DWORD lastError) {
    if (!plugged_)
        return;
    platform::devicetree::unplug(node_);
    platform::devices::unplug(path_, lastError);
    if (!extraPath_.empty())
        platform::devices::unplug(extraPath_, lastError);
    if (config_.deviceNumber > 0)
        platform::devices::unplug(legacyDeviceName(config_.deviceNumber), lastError);
    plugged_ = false;
}

std::string SimLegacyReader::pathA() const {
    return narrow(path_);
}

std::string SimLegacyReader::extraPathA() const {
    return narrow(extraPath_);
}

}  // namespace sim::legacy
