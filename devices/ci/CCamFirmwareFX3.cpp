// The FX3 bridge firmware component: boot header, boot loader with the reader's product id,
// version.
#include "ci/CCamFirmwareFX3.h"

#include <array>
#include <string>
#include <vector>

#include "FirmwareBinding.h"
#include "access/MakerIds.h"
#include "ci/Fx3BootLoader.h"
#include "logging/Log.h"

namespace ci {
namespace {

#include "Fx3BootLoaderImage.inc"

// Stops the build if the included image and the size declared for it drift apart.
static_assert(sizeof kFx3BootLoaderImage == kFx3BootLoaderSize);

using namespace firmware;

constexpr int kNoProductIdPlaces = -1;
constexpr std::uint16_t kFx3GenericProductId = 0xE300;
// Negative, so it can't equal a 16-bit product id; this is why otherwise and the result of
// productFor are int.
constexpr int kNoProduct = -2;  // a table row without a product id

template <typename... Args>
void logCi(const char* format, const Args&... args) {
    common::log::print("", 3, "CI", std::string(format), args...);
}

// 'C', 'Y', control byte, image type 0xB2 (ids only), product id, vendor id (little-endian).
std::array<std::uint8_t, 8> bootHeader(std::uint16_t productId) {
    const std::uint16_t vendorId = devices::access::kMakerVendorId;
    return {'C',
            'Y',
            0x10,
            0xB2,
            static_cast<std::uint8_t>(productId),
            static_cast<std::uint8_t>(productId >> 8),
            static_cast<std::uint8_t>(vendorId),
            static_cast<std::uint8_t>(vendorId >> 8)};
}

struct Fx3ChipProduct {
    int chipId;
    std::uint16_t productId;
};

// Product ids by device type and sensor; otherwise is the id for any other sensor, or
// kNoProduct. A row without chips gives otherwise for every sensor.
struct Fx3TypeRow {
    int deviceType;
    // Slots a row doesn't fill are zero-initialised, and a product id of 0 marks them as unused.
    Fx3ChipProduct chips[6];
    int otherwise;
};

constexpr Fx3TypeRow kFx3Types[] = {
    {0,
     {{0x1621, 0xE315},
      {0x1801, 0xE314},
      {0x2C01, 0xE32D},
      {0x2E00, 0xE316},
      {0x2E01, 0xE316},
      {0x5640, 0xE322}},
     kFx3GenericProductId},
    {27,
     {{0x2401, 0xE329}, {0x0050, 0xE335}, {0x1801, 0xE31A}, {0x2C01, 0xE341}, {0x4B06, 0xE336}},
     kFx3GenericProductId},
    {31, {{0x1801, 0xE31B}, {0x2401, 0xE328}}, kFx3GenericProductId},
    {25,
     {{0x1801, 0xE323}, {0x2E00, 0xE325}, {0x2E01, 0xE325}, {0x2C01, 0xE32B}, {0x0050, 0xE341}},
     kNoProduct},
    {40, {{0x1801, 0xE32A}, {0x1621, 0xE301}}, kNoProduct},
    {37, {{0x1801, 0xE32E}, {0x8431, 0xE333}}, kNoProduct},
    {28, {{0x1621, 0xE326}, {0x1801, 0xE327}}, kNoProduct},
    {26, {{0x1801, 0xE32F}}, kNoProduct},
    {43, {{0x1801, 0xE33D}}, kNoProduct},
    {44, {{0x1801, 0xE33C}}, kNoProduct},
    {41, {{0x8431, 0xE332}}, kNoProduct},
    {42, {{0x8431, 0xE334}}, kNoProduct},
    {45, {{0x0050, 0xE33E}}, kNoProduct},
    {46, {{0x0050, 0xE33F}}, kNoProduct},
    {51, {{0x2401, 0xE340}}, kNoProduct},
    {18, {}, 0xE319},
    {19, {}, 0xE320},
    {22, {}, 0xE321},
    {29, {}, 0xE330},
    {30, {}, 0xE331},
    {33, {}, 0xE337},
    {34, {}, 0xE338},
    {55, {}, 0xE342},
    {38, {}, kNoProduct},
};

// The first row with the device type decides the result, through a matching chip or else through
// otherwise. Type 40 with chip 0x1801 gives 0xE32A, with chip 0x2401 kNoProduct. A type with no
// row, such as 20, gets the generic 0xE300.
int productFor(int chipId, int deviceType) {
    for (const Fx3TypeRow& row : kFx3Types) {
        if (row.deviceType != deviceType)
            continue;
        for (const Fx3ChipProduct& c : row.chips) {
            // Without the product id test, chip id 0 would match an empty slot: type 18 would then
            // return 0 instead of 0xE319.
            if (c.productId != 0 && c.chipId == chipId)
                return c.productId;
        }
        return row.otherwise;
    }
    return kFx3GenericProductId;
}

}  // namespace

int CCamFirmwareFX3::Initialize(IReaderDevice* reader) {
    return bindReader(reader, kMissingComponent);
}

// Requires address 0 and the 'C', 'Y' signature; other input returns kOk with nothing written. The
// length test comes first because two bytes are read.
int CCamFirmwareFX3::WriteImage(int address, const std::uint8_t* data, int length) {
    if (address != 0 || data == nullptr || length < 2 || data[0] != 'C' || data[1] != 'Y')
        return kOk;
    return writeBootRecord(data, length);
}

// Boot type 1 writes just the eight-byte header, and boot type 0 writes the whole boot loader with
// the product id patched in. Any other boot type writes nothing and returns the initial
// kBadArgument. A zero product id is refused before anything is logged.
int CCamFirmwareFX3::InitEEPROM(std::uint16_t productId, int bootType) {
    if (productId == 0)
        return kBadArgument;
    logCi("CCamFirmwareFX3::InitEEPROM: START, nPID = %04x, bootType = %d", productId, bootType);
    int result = kBadArgument;
    if (bootType == 1) {
        const auto header = bootHeader(productId);
        result = WriteImage(0, header.data(), static_cast<int>(header.size()));
    } else if (bootType == 0) {
        // The patch is made in a copy, so the built-in image stays unchanged for the next call.
        std::vector<std::uint8_t> image(std::begin(kFx3BootLoaderImage),
                                        std::end(kFx3BootLoaderImage));
        // The places must be found before the id is replaced, since writeFx3ProductId works from
        // them. If the search fails, the function leaves with kNoProductIdPlaces before any write,
        // and the END line is not logged.
        const auto places =
            findFx3ProductIdPlaces(image.data(), image.size(), devices::access::kMakerVendorId);
        if (!places) {
            logCi("CCamFirmwareFX3::InitEEPROM: Unable to locate PIDs. Invalid image!");
            return kNoProductIdPlaces;
        }
        logCi("CCamFirmwareFX3::InitEEPROM: Find location of PIDs");
        // The checksum moves by what the replaced bytes change, whatever the new id's high byte.
        writeFx3ProductId(image.data(), image.size(), *places, productId);
        logCi("CCamFirmwareFX3::InitEEPROM: PID recognized, bootloader will be updated");
        result = WriteImage(0, image.data(), static_cast<int>(image.size()));
    }
    logCi("CCamFirmwareFX3::InitEEPROM: END, nRes = %d", result);
    return result;
}

// The product always comes from productFor, as the bool parameter is ignored here, and device type
// 0 has its own table row. Type 27 with chip 0x2401 stores 0xE329 in *productId, then writes a
// header carrying 29 E3 as its product bytes.
int CCamFirmwareFX3::WriteBootHeader(int chipId, int, int deviceType, bool,
                                     std::uint16_t* productId) {
    if (productId == nullptr)
        return kBadArgument;
    const int chosen = productFor(chipId, deviceType);
    // This has to come before the cast, which would turn -2 into the plausible id 0xFFFE.
    // *productId stays untouched and nothing is written.
    if (chosen == kNoProduct)
        return kBadArgument;
    *productId = static_cast<std::uint16_t>(chosen);
    const auto header = bootHeader(*productId);
    return WriteImage(0, header.data(), static_cast<int>(header.size()));
}

// Answers without USB traffic or a lock, so unlike the FX2 version it needs no bound reader.
int CCamFirmwareFX3::GetBootFlag(bool* flag) {
    if (flag == nullptr)
        return kBadArgument;
    *flag = true;  // the FX3 never holds frame data back
    return kOk;
}

}  // namespace ci
