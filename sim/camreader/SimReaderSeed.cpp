// Factory contents of a simulated reader's device memory and its installation on the host.
#include "camreader/SimReaderSeed.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "camreader/SimHidI2CBridge.h"
#include "camreader/SimI2CDevice.h"
#include "camreader/SimMemoryRecords.h"

namespace sim::camreader {

namespace {

// Encodes device data into numbered memory records and writes them to whichever memory the seed
// was built on, either a flash or one or two EEPROMs. Each chained call ends in record(), which
// picks the memory and folds the result into ok_, so a caller can check once after the whole
// chain. The free functions set up the host side: registry values for the camera service and a HID
// bridge device.
constexpr const wchar_t* kCameraServiceKey = L"SYSTEM\\CurrentControlSet\\Services\\TvkCamera";

// Copies the object as it lies in memory, so T must be trivially copyable and numbers keep the
// host's byte order.
template <typename T>
std::vector<std::uint8_t> hostBytes(const T& value) {
    std::vector<std::uint8_t> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

template <typename T, std::size_t N>
std::vector<std::uint8_t> hostBytes(const std::array<T, N>& values) {
    std::vector<std::uint8_t> bytes(sizeof(T) * N);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

}  // namespace

// A non-null flash_ is what sends records to the flash. The seed keeps plain pointers, so the
// memories must outlive it.
SimReaderSeed::SimReaderSeed(SimSpiFlash& flash) : flash_(&flash) {}

SimReaderSeed::SimReaderSeed(SimEeprom& lower, SimEeprom* upper) : lower_(&lower), upper_(upper) {}

SimReaderSeed& SimReaderSeed::record(int record, const std::vector<std::uint8_t>& bytes,
                                     std::uint32_t offset) {
    const bool placed = flash_ != nullptr
                            ? simSeedFlashRecord(*flash_, record, bytes, offset)
                            : simSeedEepromRecord(*lower_, upper_, record, bytes, offset);
    // One failure sticks, but later records are still attempted.
    ok_ = ok_ && placed;
    return *this;
}

SimReaderSeed& SimReaderSeed::deviceType(std::uint16_t type) {
    return record(1, simBe16(type));
}

// The two structures are 16 bytes each, so the record is 32 bytes with the GUID first.
SimReaderSeed& SimReaderSeed::identity(const GUID& guid, const SYSTEMTIME& time) {
    std::vector<std::uint8_t> bytes = hostBytes(guid);
    const std::vector<std::uint8_t> timeBytes = hostBytes(time);
    bytes.insert(bytes.end(), timeBytes.begin(), timeBytes.end());
    return record(2, bytes);
}

SimReaderSeed& SimReaderSeed::abilities(std::uint32_t bits) {
    return record(3, simBe32(bits));
}

SimReaderSeed& SimReaderSeed::installedLights(std::uint16_t lights) {
    return record(5, simBe16(lights));
}

SimReaderSeed& SimReaderSeed::displayType(std::uint16_t type) {
    // Host byte order, unlike the big-endian device type: on a little-endian host 0x0102 is stored
    // as 02 01 here and as 01 02 there.
    return record(21, hostBytes(type));
}

SimReaderSeed& SimReaderSeed::touchCalibration(const std::array<std::uint8_t, 24>& data) {
    return record(22, std::vector<std::uint8_t>(data.begin(), data.end()));
}

SimReaderSeed& SimReaderSeed::colourCorrection(const SimColourCorrection& data) {
    record(27, hostBytes(data.matrix));
    record(29, hostBytes(data.extra));
    record(28, {data.flag1});
    return record(30, {data.flag2});
}

SimReaderSeed& SimReaderSeed::lensShading(const std::array<std::uint8_t, 4>& status,
                                          const std::vector<std::uint8_t>& data) {
    record(18, std::vector<std::uint8_t>(status.begin(), status.end()));
    // Without data record 19 keeps whatever it held; only the status is written.
    if (!data.empty())
        record(19, data);
    return *this;
}

SimReaderSeed& SimReaderSeed::lensShadingFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                          std::istreambuf_iterator<char>());
    // A file that did not open has its fail bit set without end of file, which separates it from
    // one that was read through.
    if (!file.good() && !file.eof()) {
        ok_ = false;
        return *this;
    }
    std::array<std::uint8_t, 4> status{};
    if (bytes.size() < status.size()) {
        ok_ = false;
        return *this;
    }
    std::copy(bytes.begin(), bytes.begin() + 4, status.begin());
    // The first four bytes are the status and the rest is the table: a 100-byte file gives 4 and
    // 96. A file of exactly four bytes writes the status alone.
    return lensShading(status, std::vector<std::uint8_t>(bytes.begin() + 4, bytes.end()));
}

void simSetCameraI2CforZ13(bool on) {
    platform::registry::setDword(HKEY_LOCAL_MACHINE, kCameraServiceKey, L"CameraI2CforZ13",
                                 on ? 1 : 0);
}

void simSetFrequencyDivider(std::uint32_t divider) {
    platform::registry::setDword(HKEY_LOCAL_MACHINE, kCameraServiceKey, L"FrequencyDivider",
                                 divider);
}

// The caller gets the same object that was registered, so it can still be set up after plugging.
std::shared_ptr<SimHidI2CBridge> simPlugHidBridge() {
    auto bridge = std::make_shared<SimHidI2CBridge>();
    platform::hid::addDevice(bridge);
    return bridge;
}

}  // namespace sim::camreader
