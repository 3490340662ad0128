// A reader as it leaves the factory: its device-memory records written straight into a
// simulated SPI flash or EEPROM, and what its installation leaves on the host (the camera
// driver's registry values, a HID I2C bridge).
#pragma once

#include <platform/win32.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim::camreader {

class SimEeprom;
class SimHidI2CBridge;
class SimSpiFlash;

// Ability bits of record 3 (stored big-endian; the low 12 bits are not abilities).
inline constexpr std::uint32_t kSimAbilityOneDiode = 1u << 20;
inline constexpr std::uint32_t kSimAbilityTwoDiodes = 1u << 21;
inline constexpr std::uint32_t kSimAbilityFourDiodes = 1u << 22;
inline constexpr std::uint32_t kSimAbilityThreeDiodes = 1u << 23;
inline constexpr std::uint32_t kSimAbilityFilter = 1u << 24;
inline constexpr std::uint32_t kSimAbilityDisplay = 1u << 25;
inline constexpr std::uint32_t kSimAbilityPresenceSensor = 1u << 26;
inline constexpr std::uint32_t kSimAbilityNoFx2Pacing = 1u << 29;

// Records 27 (twelve floats), 29 (five floats), 28 and 30 (one byte each), floats in the
// reader's byte order (little-endian).
struct SimColourCorrection {
    std::array<float, 12> matrix{};
    std::array<float, 5> extra{};
    std::uint8_t flag1 = 0;
    std::uint8_t flag2 = 0;
};

// Every setter writes its record at once, in the layout the reader stores, and returns *this
// so that a reader is described in one expression. ok() turns false for good once a record did
// not fit the memory (the EEPROM keeps no lens shading or colour correction). The memories
// must outlive the seed. Not thread-safe; seed before the reader is opened.
class SimReaderSeed final {
public:
    explicit SimReaderSeed(SimSpiFlash& flash);
    // upper: the large EEPROM part's second block, null on the small part.
    SimReaderSeed(SimEeprom& lower, SimEeprom* upper);

    SimReaderSeed& deviceType(std::uint16_t type);                      // record 1, big-endian
    SimReaderSeed& identity(const GUID& guid, const SYSTEMTIME& time);  // record 2
    SimReaderSeed& abilities(std::uint32_t bits);                       // record 3, big-endian
    SimReaderSeed& installedLights(std::uint16_t lights);               // record 5, big-endian
    SimReaderSeed& displayType(std::uint16_t type);                     // record 21, little-endian
    SimReaderSeed& touchCalibration(const std::array<std::uint8_t, 24>& data);  // record 22
    SimReaderSeed& colourCorrection(const SimColourCorrection& data);           // records 27-30
    // Status record 18 {valid (1), entry count low, high, flags} and data record 19.
    SimReaderSeed& lensShading(const std::array<std::uint8_t, 4>& status,
                               const std::vector<std::uint8_t>& data = {});
    // The same from a file holding the status record followed by the data record (the
    // tables under data/lens-shading). A missing or short file turns ok() false.
    SimReaderSeed& lensShadingFile(const std::string& path);
    // Any other record, as raw bytes.
    SimReaderSeed& record(int record, const std::vector<std::uint8_t>& bytes,
                          std::uint32_t offset = 0);

    bool ok() const { return ok_; }

private:
    SimSpiFlash* flash_ = nullptr;
    SimEeprom* lower_ = nullptr;
    SimEeprom* upper_ = nullptr;
    bool ok_ = true;
};

// The camera driver's "CameraI2CforZ13" as 1 or 0: when 1 the type 20 reader's lights go over
// the camera bridge rather than the HID bridge.
void simSetCameraI2CforZ13(bool on);
// The camera driver's "FrequencyDivider"; 0 reads as not set.
void simSetFrequencyDivider(std::uint32_t divider);
// A HID I2C bridge plugged into the host, as the type 20 reader carries; kept by the caller.
std::shared_ptr<SimHidI2CBridge> simPlugHidBridge();

}  // namespace sim::camreader
