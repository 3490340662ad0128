// Serial-number synchronisation between the camera reader and the RFID reader.
#include "rfupdate/SerialSync.h"

#include <access/DeviceListApi.h>
#include <logging/Logger.h>
#include <text/StringUtils.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "rfupdate/RfidDevice.h"
#include "rfupdate/StatusCallback.h"
#include "rfupdate/VendorEscapeRequest.h"

namespace rfupdate {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Whether the device library's logging switch has been applied in this process.
std::atomic<bool>& loggingSwitchApplied() {
    static std::atomic<bool> applied{false};
    return applied;
}

// The reader driver's installation may ask for logging; the host's own switch wins.
void applyLoggingSwitchOnce() {
    if (loggingSwitchApplied().exchange(true))
        return;
    common::log::Logger::instance()->setEnabledIfNotExplicit(IsLoggingEnabled());
}

// The serial number of the one attached camera reader, least significant byte first; empty
// unless the list call succeeded with exactly one record (a failed call may leave a partial
// record whose serial must never reach the reader).
Bytes cameraSerial() {
    DeviceList list{nullptr, 0};
    if (GetDevicesListLocked(&list) != kDeviceListOk || list.count != 1 || list.records == nullptr)
        return {};
    const std::uint32_t serial = list.records[0].serialNumber;
    return {static_cast<std::uint8_t>(serial), static_cast<std::uint8_t>(serial >> 8),
            static_cast<std::uint8_t>(serial >> 16), static_cast<std::uint8_t>(serial >> 24)};
}

// The number as people read it: bytes in reverse order, upper-case hexadecimal.
std::string serialText(Bytes bytes) {
    std::reverse(bytes.begin(), bytes.end());
    return common::text::bytesToHex(bytes, true);
}

bool sameSerial(const Bytes& reader, const Bytes& camera) {
    if (camera.empty())
        return true;
    return reader.size() >= camera.size() &&
           std::equal(camera.begin(), camera.end(), reader.begin());
}

}  // namespace

std::string SyncSerial(RfidDevice& reader, const void* sender, std::string* replaced) {
    if (replaced != nullptr)
        replaced->clear();
    const Bytes readerSerial = reader.ReadSerial();
    applyLoggingSwitchOnce();
    const Bytes camera = cameraSerial();
    if (sameSerial(readerSerial, camera))
        return serialText(camera);
    Bytes reply;
    if (reader.Transceive(makeVendorEscapeRequest(VendorCommand::WriteSerial, camera), reply)) {
        if (replaced != nullptr && readerSerial.size() >= 4)
            *replaced = serialText(Bytes(readerSerial.begin(), readerSerial.begin() + 4));
        return serialText(camera);
    }
    reportStatus(sender, status::kError, status::kSerialWriteFailed);
    // The reader's serial as it answered: reply order, lower case, not turned into a number.
    return common::text::bytesToHex(readerSerial, false);
}

void resetSerialSyncForTesting() {
    loggingSwitchApplied() = false;
}

}  // namespace rfupdate
