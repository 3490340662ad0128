// The bench catalogue and the seeding of each reader's device memory.
#include "bench/SimBench.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "access/MakerIds.h"
#include "camreader/SimMemoryRecords.h"
#include "camreader/SimReaderMemory.h"

namespace sim::bench {
namespace {

using camreader::SimSensorKind;

// A type-coded FX3 product: the model follows from the device type in the memory.
constexpr std::uint16_t kFx3Product = 0xE2A5;
// Device type 1 with the MT9T001 sensor is the parallel-bus reader of the basic model.
constexpr std::uint16_t kBasicDeviceType = 1;
constexpr std::uint32_t kAbilityBit20 = 0x00100000;
constexpr std::uint16_t kWhiteAndInfrared = 0x0003;

SimBenchReaderSetup firstFx3() {
    SimBenchReaderSetup s;
    s.productId = kFx3Product;
    s.instance = L"5&1a2b3c&0&1";
    s.description = L"Camera reader";
    s.sensor = SimSensorKind::Mt9t001;
    s.lightsVersion = 0x2C10;
    s.identity.guid = {
        0x5A3C9E17, 0x42B8, 0x4D21, {0x9F, 0x64, 0x1D, 0x07, 0x8B, 0x3E, 0xC2, 0x55}};
    s.identity.time = {2024, 3, 4, 14, 10, 21, 5, 0};
    s.identity.deviceType = kBasicDeviceType;
    s.identity.abilities = kAbilityBit20;
    s.identity.installedLights = kWhiteAndInfrared;
    s.identity.serial = 0xBC614E;
    s.identity.labelSerial = "T1-240314-017";
    return s;
}

SimBenchReaderSetup secondFx3() {
    SimBenchReaderSetup s = firstFx3();
    s.instance = L"5&1a2b3c&0&2";
    s.lightsVersion = 0x2C12;
    s.identity.guid = {
        0x0D41F2A6, 0x7C19, 0x4E0B, {0x21, 0x7A, 0x34, 0xE5, 0x60, 0x9D, 0x18, 0xAF}};
    s.identity.time = {2023, 11, 4, 2, 8, 45, 30, 0};
    s.identity.serial = 0x1E240;
    s.identity.labelSerial = "T1-231102-004";
    return s;
}

std::vector<std::uint8_t> bigEndian(std::uint32_t value, int bytes) {
    std::vector<std::uint8_t> out;
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    return out;
}

template <typename T>
void append(std::vector<std::uint8_t>& out, const T& value) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof value);
}

}  // namespace

SimBenchReader::SimBenchReader(const SimBenchReaderSetup& setup)
    : setup_(setup), lights_(setup.lightsVersion) {
    camreader::SimCameraReaderConfig config;
    config.vendorId = devices::access::kMakerVendorId;
    config.productId = setup.productId;
    config.instance = setup.instance;
    config.description = setup.description;
    reader_ = std::make_unique<camreader::SimCameraReader>(config);
    camreader::simAttachI2CBus(reader_->bridge(), bus_);
    camreader::simAttachSpiFlash(reader_->bridge(), flash_);
    lights_.attachTo(bus_);
    sensor_ = camreader::simAttachSensor(bus_, setup.sensor);
    seed();
}

void SimBenchReader::seed() {
    const SimBenchIdentity& id = setup_.identity;
    std::vector<std::uint8_t> identity;
    append(identity, id.guid);
    append(identity, id.time);
    std::vector<std::uint8_t> serial;
    append(serial, id.serial);
    std::vector<std::uint8_t> label(64, 0);
    std::memcpy(label.data(), id.labelSerial.data(),
                std::min<std::size_t>(id.labelSerial.size(), 63));
    const std::pair<int, std::vector<std::uint8_t>> records[] = {
        {1, bigEndian(id.deviceType, 2)},      {2, identity}, {3, bigEndian(id.abilities, 4)},
        {5, bigEndian(id.installedLights, 2)}, {16, serial},  {20, label},
    };
    for (const auto& [record, bytes] : records)
        if (!camreader::simSeedFlashRecord(flash_, record, bytes))
            throw std::logic_error("bench record does not fit the flash");
}

const std::vector<SimBenchInfo>& SimBench::catalogue() {
    static const std::vector<SimBenchInfo> benches = {
        {"fx3", "one FX3 reader: MT9T001 sensor, light controller, SPI flash"},
        {"two-fx3", "two FX3 readers like the default one, with their own identities"},
        {"none", "no reader plugged"},
    };
    return benches;
}

std::unique_ptr<SimBench> SimBench::make(std::string_view name) {
    std::unique_ptr<SimBench> bench(new SimBench(std::string(name)));
    if (name == "fx3") {
        bench->readers_.push_back(std::make_unique<SimBenchReader>(firstFx3()));
    } else if (name == "two-fx3") {
        bench->readers_.push_back(std::make_unique<SimBenchReader>(firstFx3()));
        bench->readers_.push_back(std::make_unique<SimBenchReader>(secondFx3()));
    } else if (name != "none") {
        return nullptr;
    }
    return bench;
}

SimBench::~SimBench() {
    unplug();
}

void SimBench::plug() {
    for (auto& reader : readers_)
        if (!reader->reader().isPlugged())
            reader->reader().plug();
}

void SimBench::unplug() {
    for (auto& reader : readers_)
        if (reader->reader().isPlugged())
            reader->reader().unplug();
}

}  // namespace sim::bench
