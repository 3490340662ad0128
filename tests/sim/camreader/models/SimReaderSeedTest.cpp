// A reader described by its factory records: each lands where and how the reader stores it,
// the EEPROM refuses what it does not keep, and the host-side settings reach the registry.
#include <camreader/SimEeprom.h>
#include <camreader/SimHidI2CBridge.h>
#include <camreader/SimReaderSeed.h>
#include <camreader/SimSpiFlash.h>
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace sim::camreader;
using Bytes = std::vector<std::uint8_t>;

// Describes a reader through SimReaderSeed calls and checks the bytes that result, mainly in a
// small flash. Each flash case pairs a seeding call with an address and the bytes expected there,
// which pins both the place and the byte order. Separate tests cover an EEPROM that refuses a
// record, and the settings written to the registry along with the plugged HID bridge.
struct SeedCase {
    const char* name;
    std::function<void(SimReaderSeed&)> seed;
    std::uint32_t address;  // in the flash
    // Its size sets how many bytes are compared, so a case may check just a slice of a record.
    Bytes stored;
};

class SimReaderSeedTest : public ::testing::TestWithParam<SeedCase> {};

TEST_P(SimReaderSeedTest, StoresTheRecordAsTheReaderKeepsIt) {
    const SeedCase& c = GetParam();
    SimSpiFlash flash(SimSpiFlash::Capacity::Small512K);
    SimReaderSeed seed(flash);
    c.seed(seed);
    EXPECT_TRUE(seed.ok());
    EXPECT_EQ(flash.bytes(c.address, c.stored.size()), c.stored);
}

// Byte order differs between records: device type 0x001E and lights 0x0104 are stored high byte
// first, while display type 0x0203 and the abilities go low byte first.
const SeedCase kSeedCases[] = {
    {"DeviceType", [](SimReaderSeed& s) { s.deviceType(0x001E); }, 0x2FFFC, {0x00, 0x1E}},
    {"Abilities",
     [](SimReaderSeed& s) { s.abilities(kSimAbilityDisplay | kSimAbilityPresenceSensor); },
     0x2FFD8,
     {0x06, 0x00, 0x00, 0x00}},
    {"InstalledLights", [](SimReaderSeed& s) { s.installedLights(0x0104); }, 0x2FFFE, {0x01, 0x04}},
    {"DisplayType", [](SimReaderSeed& s) { s.displayType(0x0203); }, 0x2FD26, {0x03, 0x02}},
    {"Identity",
     [](SimReaderSeed& s) {
         // Chosen so that the stored GUID reads 1 to 16 in order, its first three fields being
         // stored low byte first. The time follows as eight 16-bit words, 2026 becoming EA 07.
         const GUID guid = {0x04030201, 0x0605, 0x0807, {9, 10, 11, 12, 13, 14, 15, 16}};
         const SYSTEMTIME time = {2026, 12, 1, 14, 17, 50, 30, 5};
         s.identity(guid, time);
     },
     0x2FFDC,
     {1,    2,    3,  4, 5, 6, 7,  8, 9,  10, 11, 12, 13, 14, 15, 16,
      0xEA, 0x07, 12, 0, 1, 0, 14, 0, 17, 0,  50, 0,  30, 0,  5,  0}},
    {"TouchCalibrationLastByte",
     [](SimReaderSeed& s) {
         std::array<std::uint8_t, 24> data{};
         // Index 23 is the last byte, checked together with the zero before it. The array ends at
         // 0x2FD26, right where the display type begins.
         data[23] = 0x5A;
         s.touchCalibration(data);
     },
     0x2FD0E + 22,
     {0x00, 0x5A}},
    {"ColourMatrixFirstValue",
     [](SimReaderSeed& s) {
         SimColourCorrection c;
         // 1.0f is 0x3F800000, stored low byte first as 00 00 80 3F.
         c.matrix[0] = 1.0f;
         c.flag1 = 3;
         c.flag2 = 4;
         s.colourCorrection(c);
     },
     0x2F8CE,
     {0x00, 0x00, 0x80, 0x3F}},
    {"ColourFlags",
     [](SimReaderSeed& s) {
         SimColourCorrection c;
         // The two flags differ so that a swap would show in the byte just before the matrix.
         c.flag1 = 3;
         c.flag2 = 4;
         s.colourCorrection(c);
     },
     0x2F8CD,
     {0x03}},
    {"LensShadingStatusAndData",
     [](SimReaderSeed& s) {
         s.lensShading({1, 0x10, 0, 0}, {0xAB, 0xCD});
     },
     0x2FD88,
     {0xAB, 0xCD}},
};

INSTANTIATE_TEST_SUITE_P(Flash, SimReaderSeedTest, ::testing::ValuesIn(kSeedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimReaderSeedEepromTest, RefusesRecordsTheEepromDoesNotKeep) {
    SimEeprom lower;
    SimReaderSeed seed(lower, nullptr);
    seed.deviceType(1).installedLights(0x0004);
    EXPECT_TRUE(seed.ok());
    seed.lensShading({1, 0x10, 0, 0});
    EXPECT_FALSE(seed.ok());
    // The EEPROM accepted a device type above, so only the earlier refusal can keep ok() false
    // here.
    seed.deviceType(2);
    EXPECT_FALSE(seed.ok()) << "a refused record keeps the seed failed";
}

DWORD cameraDword(const wchar_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\TvkCamera", 0,
                      KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return 0xFFFFFFFF;
    // Starts at the same marker that a missing key returns, so a query that leaves the buffer
    // alone can't be taken for a stored 0 or 1.
    DWORD value = 0xFFFFFFFF;
    DWORD size = sizeof value;
    RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &size);
    RegCloseKey(key);
    return value;
}

TEST(SimReaderHostTest, InstallationValuesAndHidBridge) {
    // Resetting first drops values left by earlier tests, and the reset at the end keeps these
    // from reaching later ones.
    platform::registry::reset();
    simSetCameraI2CforZ13(true);
    simSetFrequencyDivider(3);
    EXPECT_EQ(cameraDword(L"CameraI2CforZ13"), 1u);
    EXPECT_EQ(cameraDword(L"FrequencyDivider"), 3u);
    simSetCameraI2CforZ13(false);
    // Switching off stores 0 and doesn't remove the value, which would read as 0xFFFFFFFF.
    EXPECT_EQ(cameraDword(L"CameraI2CforZ13"), 0u);
    const auto bridge = simPlugHidBridge();
    ASSERT_NE(bridge, nullptr);
    EXPECT_EQ(bridge->attributes().vendorId, SimHidI2CBridge::kVendorId);
    platform::registry::reset();
}

}  // namespace
