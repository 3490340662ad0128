// Attached camera readers as the device library lists them: simulated readers plugged in with
// the identity that gives each wanted serial number.
#pragma once

#include <platform/win32.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "camreader/SimCameraReader.h"
#include "camreader/SimI2CBus.h"
#include "camreader/SimLightController.h"
#include "camreader/SimSpiFlash.h"

namespace sim::devicelist {

// What a reader stores and answers that makes its serial number: the identity record (GUID and
// manufacture time) and the camera chip's id.
struct SimIdentity {
    GUID guid{};
    SYSTEMTIME time{};
    std::uint16_t chipId = 0;
};

// The camera readers plugged for one test, in list order. Not thread-safe; the readers' parts
// are, so the list may be taken from any thread while this stands still.
class SimDeviceList final {
public:
    // The product id the readers enumerate with, unless a test changes a reader's.
    static constexpr std::uint16_t kProductId = 0xE2A5;
    // The device type stored in every reader: a camera reader with no presence sensor.
    static constexpr std::uint16_t kDeviceType = 58;

    SimDeviceList();
    SimDeviceList(const SimDeviceList&) = delete;
    SimDeviceList& operator=(const SimDeviceList&) = delete;
    ~SimDeviceList();

    // Unplugs the readers plugged before, then plugs one reader per serial. False, with no
    // reader plugged, when some serial is one that no identity gives.
    bool setSerials(const std::vector<std::uint32_t>& serials);
    // The identity that gives serial: the month in the serial's top byte (0-12), the chip's
    // nibble and the GUID's bytes below it; none for a month above 12 or an unknown chip nibble.
    static std::optional<SimIdentity> identityForSerial(std::uint32_t serial);

    // The device description the next setSerials gives its readers, followed by " <number>"
    // unless it is set here (then it is used as it is).
    void setDescription(std::wstring description) { description_ = std::move(description); }
    // Every later read of that reader's label serial number (device parameter 18) fails.
    void failLabelSerialRead(std::size_t index);

    std::size_t size() const { return readers_.size(); }
    sim::camreader::SimCameraReader& reader(std::size_t index);
    sim::camreader::SimSpiFlash& flash(std::size_t index);
    sim::camreader::SimI2CBus& bus(std::size_t index);
    sim::camreader::SimLightController& lights(std::size_t index);
    // Stores bytes as record number `record` of that reader's device memory.
    bool seedRecord(std::size_t index, int record, const std::vector<std::uint8_t>& bytes);

private:
    struct Reader;
    std::vector<std::unique_ptr<Reader>> readers_;
    std::wstring description_;
};

}  // namespace sim::devicelist
