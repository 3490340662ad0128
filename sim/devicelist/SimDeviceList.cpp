// The simulated camera readers behind the device list.
#include "sim_devicelist/SimDeviceList.h"

#include <access/MakerIds.h>
#include <access/ModelTables.h>

#include <cstring>
#include <string>

#include "camreader/SimMemoryRecords.h"
#include "camreader/SimReaderMemory.h"
#include "camreader/SimSensorBase.h"

namespace sim::devicelist {
namespace {

using namespace sim::camreader;

// The chips a reader can carry, by the id their probe reads. The serial keeps only a nibble of
// it; these are the ids each nibble stands for.
constexpr std::uint16_t kChipIds[] = {0x0000, 0x96B1, 0x1621, 0x1457, 0x9657,
                                      0x5621, 0x8431, 0x1801, 0x2B01, 0x5640,
                                      0x2C01, 0x0050, 0x4B06, 0x2401, 0x0265};
constexpr std::uint16_t kCoProcessorChip = 0x0265;
// Where the probe looks first; a plain register sensor there answers its id at register 0.
constexpr std::uint16_t kFirstProbeId = 0x045D;
constexpr int kLabelSerialRecord = 20;
constexpr std::uint8_t kSpiReadRequest = 0xB5;
constexpr std::uint32_t kSpiPageSize = 256;

// Gives the probe something to read for chipId: a modelled sensor, the co-processor, or a bare
// register sensor for an id without a case of its own, such as 0x96B1.
void attachChip(SimI2CBus& bus, std::uint16_t chipId) {
    switch (chipId) {
        case 0x0000:
            return;  // no sensor answers: the probe reads no id
        case 0x1621:
            simAttachSensor(bus, SimSensorKind::Mt9t001);
            return;
        case 0x1801:
            simAttachSensor(bus, SimSensorKind::Mt9p031);
            return;
        case 0x2C01:
            simAttachSensor(bus, SimSensorKind::Mt9j003);
            return;
        case 0x0050:
            simAttachSensor(bus, SimSensorKind::Ar1820hs);
            return;
        case kCoProcessorChip:
            simAttachCoProcessor(bus);
            return;
        default:
            bus.attach(kFirstProbeId,
                       std::make_shared<SimSensorBase>(
                           std::map<std::uint16_t, std::uint16_t>{{0x0000, chipId}}));
            return;
    }
}

std::vector<std::uint8_t> identityRecord(const SimIdentity& identity) {
    std::vector<std::uint8_t> bytes(32);
    std::memcpy(bytes.data(), &identity.guid, 16);
    std::memcpy(bytes.data() + 16, &identity.time, 16);
    return bytes;
}

}  // namespace

// One plugged reader and the parts wired to its bridge. Member order matters: sim is declared last
// and so destroyed first, while the bus, flash and lights attached to it still exist.
struct SimDeviceList::Reader {
    SimI2CBus bus;
    SimSpiFlash flash{SimSpiFlash::Capacity::Small512K};
    SimLightController lights;
    std::unique_ptr<SimCameraReader> sim;
};

// Defined here because the header only declares Reader, and the unique_ptrs in readers_ need the
// complete type to delete one.
SimDeviceList::SimDeviceList() = default;

SimDeviceList::~SimDeviceList() {
    readers_.clear();  // each reader unplugs as it goes
}

// Works backwards from the serial: the top byte gives the month and the low 20 bits go into the
// GUID, which leaves bits 20-23 for the chip search to match. For 0x11234567 the month is 11,
// Data1 is 0x5EED4567, Data4 starts 67 45 A3, and the chip must account for the nibble 2.
std::optional<SimIdentity> SimDeviceList::identityForSerial(std::uint32_t serial) {
    const std::uint8_t top = static_cast<std::uint8_t>(serial >> 24);
    WORD month = 0;
    // The top byte reads as decimal digits in hex: 0x00-0x09 stand for themselves, 0x10-0x12
    // (16-18) lose 6 to give 10-12, and values between, such as 0x0A, are refused.
    if (top <= 9)
        month = top;
    else if (top >= 16 && top <= 18)
        month = static_cast<WORD>(top - 6);
    else
        return std::nullopt;
    SimIdentity identity;
    identity.guid = {
        0x5EED0000u | (serial & 0xFFFF),
        0x1D1D,
        0x2E2E,
        {static_cast<std::uint8_t>(serial), static_cast<std::uint8_t>(serial >> 8),
         static_cast<std::uint8_t>(0xA0 | ((serial >> 16) & 0x0F)), 0x31, 0x42, 0x53, 0x64, 0x75}};
    identity.time = {2024, month, 0, 15, 10, 30, 0, 0};
    // An identity is returned only if MakeDeviceSerial turns it back into the whole serial, so a
    // candidate differing in any bit is passed over.
    for (const std::uint16_t chip : kChipIds) {
        identity.chipId = chip;
        if (MakeDeviceSerial(&identity.guid, &identity.time, chip) == serial)
            return identity;
    }
    return std::nullopt;
}

// All serials are resolved before the first reader is built, so an unusable one leaves the list
// empty, not half filled. A serial given twice yields two readers, told apart by their instance
// number.
bool SimDeviceList::setSerials(const std::vector<std::uint32_t>& serials) {
    readers_.clear();
    std::vector<SimIdentity> identities;
    for (const std::uint32_t serial : serials) {
        const auto identity = identityForSerial(serial);
        if (!identity)
            return false;
        identities.push_back(*identity);
    }
    for (std::size_t i = 0; i < identities.size(); ++i) {
        auto reader = std::make_unique<Reader>();
        SimCameraReaderConfig config;
        config.vendorId = devices::access::kMakerVendorId;
        config.productId = kProductId;
        config.instance = L"5&5eed&0&" + std::to_wstring(i + 1);
        config.description =
            description_.empty() ? L"Camera reader " + std::to_wstring(i + 1) : description_;
        reader->sim = std::make_unique<SimCameraReader>(config);
        simAttachI2CBus(reader->sim->bridge(), reader->bus);
        simAttachSpiFlash(reader->sim->bridge(), reader->flash);
        reader->lights.attachTo(reader->bus);
        attachChip(reader->bus, identities[i].chipId);
        // Stored high byte first: 58 becomes 00 3A.
        simSeedFlashRecord(
            reader->flash, 1,
            {static_cast<std::uint8_t>(kDeviceType >> 8), static_cast<std::uint8_t>(kDeviceType)});
        simSeedFlashRecord(reader->flash, 2, identityRecord(identities[i]));
        reader->sim->plug();
        readers_.push_back(std::move(reader));
    }
    return true;
}

// The record's flash address divided by 256 gives the page that wIndex is compared with; address
// 0x1234 would be page 0x12. Other direction-0 requests for that page fail too, while the rest
// still reach the flash.
void SimDeviceList::failLabelSerialRead(std::size_t index) {
    Reader& r = *readers_.at(index);
    const std::uint32_t address = *simFlashRecordAddress(kLabelSerialRecord);
    const std::uint16_t page = static_cast<std::uint16_t>(address / kSpiPageSize);
    SimSpiFlash* flash = &r.flash;
    r.sim->bridge().onRequest(kSpiReadRequest, [flash, page](const SimVendorRequest& request) {
        if (request.direction == 0 && request.wIndex == page)
            return SimVendorReply::failure(ERROR_GEN_FAILURE);
        return flash->handle(request);
    });
}

// An index past the end throws std::out_of_range, here and in the accessors below. The reference
// lasts until the next setSerials() or the list's end.
SimCameraReader& SimDeviceList::reader(std::size_t index) {
    return *readers_.at(index)->sim;
}

SimSpiFlash& SimDeviceList::flash(std::size_t index) {
    return readers_.at(index)->flash;
}

SimI2CBus& SimDeviceList::bus(std::size_t index) {
    return readers_.at(index)->bus;
}

SimLightController& SimDeviceList::lights(std::size_t index) {
    return readers_.at(index)->lights;
}

bool SimDeviceList::seedRecord(std::size_t index, int record,
                               const std::vector<std::uint8_t>& bytes) {
    return simSeedFlashRecord(readers_.at(index)->flash, record, bytes);
}

}  // namespace sim::devicelist
