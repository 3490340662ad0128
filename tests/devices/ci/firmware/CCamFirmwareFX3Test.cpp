// The FX3 bridge firmware component over the simulated reader: boot headers by device type and
// sensor, the boot loader written with the reader's product id, and the bridge booting from it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "FirmwareFixture.h"

namespace firmwaretest {
namespace {

constexpr std::size_t kLoaderSize = 20592;
constexpr std::size_t kE3Place = 0x3000;  // where the stand-in loader keeps its product ids
// This place lies two bytes into a 32-bit word, so an id here counts in the upper half of a word
// sum, while the id at kE3Place counts in the lower half.
constexpr std::size_t kE2Place = 0x3022;

// Gives an empty vector when the file cannot be opened, so callers assert the size before they
// index into the result.
Bytes dataLoader() {
    std::ifstream in(std::string(PELLAW_DATA_DIR) + "/fx3_bootloader.img", std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads four bytes, lowest first; at + 3 must be inside b. The top byte is widened to unsigned
// before the shift because a value of 0x80 or more would not fit a signed int.
std::uint32_t le32(const Bytes& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

class CCamFirmwareFX3Test : public FirmwareFixture {};

struct HeaderCase {
    const char* name;
    int chipId;
    int deviceType;
    int result;
    std::uint16_t productId;  // what pid holds afterwards (it starts at 0xAAAA)
};

// A result of -2 goes with 0xAAAA: a refused row must leave the caller's pid as it was. Sensor
// 0x1621 is accepted for type 40 but refused for types 25 and 38.
const HeaderCase kHeaderCases[] = {
    {"Ov5640OnPlainReader", 0x5640, 0, 0, 0xE322},
    {"UnknownSensorOnPlainReader", 0x9999, 0, 0, 0xE300},
    {"Type27Sensor0050", 0x0050, 27, 0, 0xE335},
    {"Type27UnknownSensorGeneric", 0x9999, 27, 0, 0xE300},
    {"Type25SecondMt9pId", 0x2E01, 25, 0, 0xE325},
    {"Type25UnknownSensorRefused", 0x1621, 25, -2, 0xAAAA},
    {"Type40Mt9t", 0x1621, 40, 0, 0xE301},
    {"Type30AnySensor", 0x9999, 30, 0, 0xE331},
    {"Type55AnySensor", 0x1801, 55, 0, 0xE342},
    {"Type38Refused", 0x1621, 38, -2, 0xAAAA},
    {"UnlistedTypeGeneric", 0x1801, 99, 0, 0xE300},
};

class Fx3WriteBootHeaderTest : public CCamFirmwareFX3Test,
                               public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(Fx3WriteBootHeaderTest, WritesTheIdsOfTheRowOrNothing) {
    const HeaderCase& c = GetParam();
    IFirmware& firmware = start(kFx3Product);
    std::uint16_t pid = 0xAAAA;
    EXPECT_EQ(firmware.WriteBootHeader(c.chipId, 0, c.deviceType, false, &pid), c.result);
    EXPECT_EQ(pid, c.productId);
    if (c.result != 0) {
        EXPECT_TRUE(bootRecordErased());
        // Checked besides the erased bytes, because programming 0xFF over erased flash would not
        // show in the contents.
        EXPECT_EQ(reader_->flash().programCount(0), 0);
        return;
    }
    // The product id is stored low byte first, so 0xE322 appears as 0x22, 0xE3; the other six
    // bytes are the same for each row.
    const Bytes expected{'C',
                         'Y',
                         0x10,
                         0xB2,
                         static_cast<std::uint8_t>(c.productId),
                         static_cast<std::uint8_t>(c.productId >> 8),
                         0x8D,
                         0x3A};
    EXPECT_EQ(reader_->flash().bytes(0, 8), expected);
    EXPECT_EQ(replug(), c.productId);
}

// The row name becomes part of the test name, so it must be unique in its table and contain only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, Fx3WriteBootHeaderTest, ::testing::ValuesIn(kHeaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct LoaderCase {
    const char* name;
    std::uint16_t productId;
    int bootType;
    int result;
    // Empty for rows that write no full loader; the test then skips the comparison with the data
    // file.
    std::optional<std::uint32_t> checksumChange;  // for the full loader
    std::uint16_t bootsAs;                        // 0: nothing written
    bool logged;
};

const LoaderCase kLoaderCases[] = {
    // lo + lo * 0x10000 + 0x01000000 for an id 0xE3xx
    {"LoaderForE322", 0xE322, 0, 0, 0x01220022u, 0xE322, true},
    // 0xE3 -> 0xE2 in the second lane of the first place: 0xA7 - 0x100 + 0xA70000
    {"LoaderForAnE2Id", 0xE2A7, 0, 0, 0x00A6FFA7u, 0xE2A7, true},
    // 0x23 - 0xE200 + 0x230000 + (0x01 - 0xE2) * 0x1000000
    {"LoaderForALowId", 0x0123, 0, 0, 0x1F221E23u, 0x0123, true},
    {"HeaderOnly", 0xE3AB, 1, 0, std::nullopt, 0xE3AB, true},
    {"UnknownBootType", 0xE322, 2, -2, std::nullopt, 0, true},
    {"ZeroProductId", 0, 0, -2, std::nullopt, 0, false},
};

class Fx3InitEepromTest : public CCamFirmwareFX3Test,
                          public ::testing::WithParamInterface<LoaderCase> {};

TEST_P(Fx3InitEepromTest, WritesABootRecordTheBridgeBootsFrom) {
    const LoaderCase& c = GetParam();
    IFirmware& firmware = start(kFx3Product);
    EXPECT_EQ(firmware.InitEEPROM(c.productId, c.bootType), c.result);

    // Taken once into a local, since reading the lines also drops them, which start() relies on.
    const auto log = logLines();
    const auto has = [&](const std::string& text) {
        return std::any_of(log.begin(), log.end(),
                           [&](const auto& l) { return l.find(text) != std::string::npos; });
    };
    if (c.logged) {
        EXPECT_TRUE(has("CCamFirmwareFX3::InitEEPROM: START, nPID = "));
        EXPECT_TRUE(has("CCamFirmwareFX3::InitEEPROM: END, nRes = " + std::to_string(c.result)));
    } else {
        // A zero product id is refused before the START line, whereas an unknown boot type is
        // logged from START to END.
        EXPECT_TRUE(log.empty());
    }
    if (c.bootsAs == 0) {
        EXPECT_TRUE(bootRecordErased());
        EXPECT_EQ(reader_->flash().programCount(0), 0);
        return;
    }
    if (c.checksumChange) {
        EXPECT_TRUE(has("CCamFirmwareFX3::InitEEPROM: PID recognized, bootloader will be updated"));
        const Bytes original = dataLoader();
        ASSERT_EQ(original.size(), kLoaderSize);
        Bytes written = reader_->flash().bytes(0, kLoaderSize);
        // The subtraction is modulo 2^32, so a checksum that became smaller still has one exact
        // expected value: for 0x0123 the top byte changes by 0x01 - 0xE2, which wraps to 0x1F.
        EXPECT_EQ(le32(written, kLoaderSize - 4) - le32(original, kLoaderSize - 4),
                  *c.checksumChange);
        const Bytes pid{static_cast<std::uint8_t>(c.productId),
                        static_cast<std::uint8_t>(c.productId >> 8)};
        EXPECT_EQ(Bytes(written.begin() + kE3Place, written.begin() + kE3Place + 2), pid);
        EXPECT_EQ(Bytes(written.begin() + kE2Place, written.begin() + kE2Place + 2), pid);
        // Nothing else of the loader changed.
        for (std::size_t at : {kE3Place, kE3Place + 1, kE2Place, kE2Place + 1, kLoaderSize - 4,
                               kLoaderSize - 3, kLoaderSize - 2, kLoaderSize - 1})
            written[at] = original[at];
        // With the two ids and the checksum put back, eight bytes in all, a difference that
        // remains is a byte the component should have left alone.
        EXPECT_TRUE(written == original);
    }
    // The header-only row arrives here without the loader comparison, so booting with the right id
    // is its main proof.
    EXPECT_EQ(replug(), c.bootsAs);
}

INSTANTIATE_TEST_SUITE_P(Ids, Fx3InitEepromTest, ::testing::ValuesIn(kLoaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The bridge checks the loader's word sum: a loader whose checksum was moved by the fixed
// formula for an id outside 0xE3xx keeps the bridge off the bus.
TEST_F(CCamFirmwareFX3Test, ALoaderWithAWrongChecksumDoesNotBoot) {
    start(kFx3Product);
    Bytes image = dataLoader();
    ASSERT_EQ(image.size(), kLoaderSize);
    for (std::size_t place : {kE3Place, kE2Place}) {
        image[place] = 0xA7;
        image[place + 1] = 0xE2;
    }
    // For 0xE2A7 this adds 0x01A700A7, while the bytes changed above move the word sum by
    // 0x00A6FFA7. The result is 0x01000100 too high: the first id's high byte went down by one and
    // the second's did not change.
    const std::uint32_t formula = le32(image, kLoaderSize - 4) + 0xA7 + 0xA7 * 0x10000 + 0x01000000;
    for (int i = 0; i < 4; ++i)
        image[kLoaderSize - 4 + i] = static_cast<std::uint8_t>(formula >> (8 * i));
    // Put straight into the simulated flash, so InitEEPROM has no chance to compute a matching
    // checksum.
    reader_->flash().setBytes(0, image);
    EXPECT_EQ(replug(), 0);
    // replug() also returns 0 when the transport cannot be opened; this check ties the zero to the
    // boot itself.
    EXPECT_TRUE(reader_->sim().bootFailed());
}

TEST_F(CCamFirmwareFX3Test, BootFlagIsAlwaysSetWithoutTraffic) {
    IFirmware& firmware = start(kFx3Product);
    bool flag = false;
    EXPECT_EQ(firmware.GetBootFlag(&flag), 0);
    EXPECT_TRUE(flag);
    // start() cleared the logs, so an empty log shows that GetBootFlag answered without sending
    // the bridge a request.
    EXPECT_TRUE(reader_->bridge().log().empty());
}

}  // namespace
}  // namespace firmwaretest
