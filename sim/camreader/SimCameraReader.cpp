// The simulated camera reader: device-tree node, endpoint and parts.
#include "camreader/SimCameraReader.h"

#include <vector>

#include "camreader/SimBootRecord.h"

namespace sim::camreader {
namespace {

// A kind set in the configuration wins. Otherwise the product ID decides, both ends of the range
// included: 0xE3FF gives Fx3 and 0xE400 gives Fx2.
SimBridge::Kind bridgeKind(const SimCameraReaderConfig& c) {
    if (c.bridge)
        return *c.bridge;
    return c.productId >= 0xE200 && c.productId <= 0xE3FF ? SimBridge::Kind::Fx3
                                                          : SimBridge::Kind::Fx2;
}

std::string narrow(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text)
        out.push_back(static_cast<char>(c));  // device paths are ASCII
    return out;
}

}  // namespace

SimCameraReader::SimCameraReader(SimCameraReaderConfig config)
    : config_(std::move(config)),
      bridge_(std::make_shared<SimBridge>(bridgeKind(config_))),
      frames_(std::make_shared<SimFrameSource>()) {
    // The bridge outlives a replug, so these settings are applied once here and not in plug().
    bridge_->setFirmwareVersion(config_.firmwareVersion);
    bridge_->setSpeedByte(config_.speedByte);
    bridge_->setAltSettingInfo(config_.altSettingInfo);
    bridge_->setInfoWord(config_.infoWord);
}

SimCameraReader::~SimCameraReader() {
    if (plugged_)
        unplug();
}

void SimCameraReader::plug() {
    namespace tree = platform::devicetree;
    // With a boot memory set, it is read again on each plug(), so changed contents can alter the
    // product ID. If no ID comes out of it, the reader stays unplugged and bootFailed_ tells why.
    if (bootMemory_) {
        const auto productId = simBootProductId(bridge_->kind(), bootMemory_(), config_.vendorId);
        bootFailed_ = !productId;
        if (bootFailed_)
            return;
        if (*productId != config_.productId)
            node_ = 0;  // another device to the host: a node and interface of its own
        config_.productId = *productId;
    }
    // First plug, or a changed product ID. The hub chain is built once and reused, while node,
    // path and driver are made anew; a plain replug keeps the old driver together with its logs
    // and faults.
    if (node_ == 0) {
        if (hub_ == 0) {
            hub_ = tree::addHostController(config_.host);
            for (int i = 0; i < config_.hubs; ++i)
                hub_ = tree::addHub(hub_);
        }
        node_ = tree::addUsbDevice(hub_, config_.vendorId, config_.productId, config_.instance,
                                   config_.description);
        path_ = tree::addUsbInterface(node_, kCameraInterfaceGuid);
        SimCameraDriver::Identity identity{config_.driver, config_.vendorId, config_.productId,
                                           config_.driverKnowsPath ? narrow(path_) : ""};
        driver_ = std::make_shared<SimCameraDriver>(identity, bridge_, frames_);
    } else {
        tree::plug(node_);
    }
    // The endpoint is registered before the arrival is announced, so a listener that opens the
    // path at once finds it.
    platform::devices::registerEndpoint(path_, driver_);
    plugged_ = true;
    platform::windows::broadcastInterfaceArrival(kCameraInterfaceGuid, narrow(path_));
}

void SimCameraReader::unplug(DWORD lastError) {
    if (!plugged_)
        return;
    // Handles opened on this reader learn of its removal, once it is gone.
    std::vector<HANDLE> removed;
    // The handles are gathered while the endpoint is still registered under path_. They are told
    // only after the node, the endpoint and the pending frames are dealt with and plugged_ is
    // false.
    for (HANDLE handle : platform::windows::notifiedHandles())
        if (platform::devices::isOpenOn(handle, path_))
            removed.push_back(handle);
    platform::devicetree::unplug(node_);
    platform::devices::unplug(path_, lastError);
    frames_->dropPending();
    plugged_ = false;
    for (HANDLE handle : removed)
        platform::windows::broadcastHandleRemoval(handle);
}

std::string SimCameraReader::pathA() const {
    return narrow(path_);
}

}  // namespace sim::camreader
