// The FX2 bridge firmware component: C0 boot record, version and the FIFO flag.
#include "ci/CCamFirmware.h"

#include <array>
#include <cstddef>

#include "FirmwareBinding.h"
#include "access/IUsbDevice.h"
#include "access/MakerIds.h"

namespace ci {
namespace {

using namespace firmware;

constexpr std::uint8_t kC0Load = 0xC0;
constexpr std::uint16_t kGenericProductId = 0xC000;
constexpr std::uint16_t kGenericDeviceId = 0x0001;
// Used with every sensor-specific product id; in WriteBootHeader the generic product id goes with
// kGenericDeviceId instead.
constexpr std::uint16_t kDeviceId = 0x0202;
constexpr std::uint8_t kConfiguration = 0x01;

// Bit 1 of the bridge RAM byte 0xE6A7 is set while the video FIFO is empty.
constexpr std::uint8_t kFifoFlagRead[5] = {0x1B, 0xE6, 0xA7, 0x00, 0x00};
constexpr std::uint8_t kFifoEmptyBit = 0x02;

// {0xC0, vendor id, product id, device id, configuration}, 16-bit values little-endian.
std::array<std::uint8_t, 8> bootRecord(std::uint16_t productId, std::uint16_t deviceId) {
    // The casts keep the low byte and the shifts bring down the high one, so product 0xE007 with
    // device 0x0202 fills bytes 3 to 7 with 07 E0 02 02 01.
    const std::uint16_t vendorId = devices::access::kMakerVendorId;
    return {kC0Load,
            static_cast<std::uint8_t>(vendorId),
            static_cast<std::uint8_t>(vendorId >> 8),
            static_cast<std::uint8_t>(productId),
            static_cast<std::uint8_t>(productId >> 8),
            static_cast<std::uint8_t>(deviceId),
            static_cast<std::uint8_t>(deviceId >> 8),
            kConfiguration};
}

struct ChipProduct {
    int chipId;
    std::uint16_t productId;
};

// Device types whose product id depends on the sensor; any other chip gets the generic id.
struct ChipTypeRow {
    int deviceType;
    ChipProduct chips[2];
};

constexpr ChipTypeRow kChipTypes[] = {
    {37, {{0x8431, 0xE007}, {0x1801, 0xE02E}}},
    {38, {{0x1621, 0xE009}, {0x1801, 0xE017}}},
    {40, {{0x1621, 0xE001}, {0x1801, 0xE02A}}},
};

struct TypeProduct {
    int deviceType;
    std::uint16_t productId;
};

constexpr TypeProduct kTypes[] = {
    {18, 0xE019}, {19, 0xE020}, {24, 0xE005}, {26, 0xE024},
    {28, 0xE026}, {39, 0xE00A}, {41, 0xE00C}, {42, 0xE003},
};

// A device type found in kChipTypes is settled there, even when its chip is not listed: type 37
// with chip 0x8431 gives 0xE007, with chip 0x1621 the generic 0xC000. Only types absent from that
// table reach kTypes, where the chip plays no part.
std::uint16_t productForDeviceType(int chipId, int deviceType) {
    for (const ChipTypeRow& row : kChipTypes) {
        if (row.deviceType != deviceType)
            continue;
        for (const ChipProduct& c : row.chips) {
            if (c.chipId == chipId)
                return c.productId;
        }
        return kGenericProductId;
    }
    for (const TypeProduct& row : kTypes) {
        if (row.deviceType == deviceType)
            return row.productId;
    }
    return kGenericProductId;
}

std::uint16_t productForChip(int chipId) {
    if (chipId == 0x1621)
        return 0xC006;
    if (chipId == 0x1801)
        return 0xE014;
    return kGenericProductId;
}

}  // namespace

int CCamFirmware::Initialize(IReaderDevice* reader) {
    return bindReader(reader, kBadArgument);
}

// Only a record that starts at address 0 with the 0xC0 marker is written. Anything else returns
// kOk with nothing sent, so kOk alone does not prove a write. The null and length tests must stay
// ahead of the read of data[0].
int CCamFirmware::WriteImage(int address, const std::uint8_t* data, int length) {
    if (address != 0 || data == nullptr || length < 1 || data[0] != kC0Load)
        return kOk;
    return writeBootRecord(data, length);
}

int CCamFirmware::InitEEPROM(std::uint16_t productId, int) {
    if (productId == 0)
        return kBadArgument;
    const auto record = bootRecord(productId, kDeviceId);
    return WriteImage(0, record.data(), static_cast<int>(record.size()));
}

// Device type 0 picks the product by chip alone, whatever useDeviceType says. For other types a
// false useDeviceType returns kOk, leaves *productId untouched and writes nothing. Chip 0x1801
// with type 38 and the flag set gives 0xE017 and device id 0x0202. *productId is set before the
// write, so it holds the chosen id even when the write fails.
int CCamFirmware::WriteBootHeader(int chipId, int, int deviceType, bool useDeviceType,
                                  std::uint16_t* productId) {
    if (productId == nullptr)
        return kBadArgument;
    std::uint16_t chosen = 0;
    if (deviceType == 0)
        chosen = productForChip(chipId);
    else if (!useDeviceType)
        return kOk;
    else
        chosen = productForDeviceType(chipId, deviceType);
    *productId = chosen;
    const auto record =
        bootRecord(chosen, chosen == kGenericProductId ? kGenericDeviceId : kDeviceId);
    return WriteImage(0, record.data(), static_cast<int>(record.size()));
}

int CCamFirmware::GetBootFlag(bool* flag) {
    if (flag == nullptr)
        return kBadArgument;
    // The mutex pointer is dereferenced just below, so it has to be tested first; the lock then
    // covers the whole USB exchange.
    if (m_mutex == nullptr)
        return kNoDeviceLock;
    std::lock_guard lock(*m_mutex);
    std::uint8_t reply = 0;
    const int result =
        m_usb->Command(kFifoFlagRead, static_cast<std::int32_t>(sizeof kFifoFlagRead), &reply, 1);
    if (result == kBridgeUnsupported) {
        // A bridge that answers no RAM requests cannot hold data back: treat it as drained.
        *flag = true;
        return kOk;
    }
    // Other failures leave *flag as the caller had it. On success only bit 1 counts: a reply of
    // 0x03 gives true, 0x01 gives false.
    if (result != kOk)
        return result;
    *flag = (reply & kFifoEmptyBit) != 0;
    return kOk;
}

}  // namespace ci
