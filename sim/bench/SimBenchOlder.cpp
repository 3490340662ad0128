// The older readers of the benches: one per presence sensor the reader object can choose, and
// a bench where one of them shares the host with a camera reader.
#include <cstring>
#include <string>
#include <utility>

#include "access/MakerIds.h"
#include "bench/SimBench.h"
#include "camreader/SimMt9t001.h"

namespace sim::bench {
namespace {

using legacy::SimLegacyRecords;

constexpr std::uint16_t kOlderProduct = 0xC002;  // type-coded: the model follows the device type
constexpr std::uint16_t kMt9t001 = 0x1621;
constexpr std::uint16_t kLightsVersion = 0x2510;
constexpr std::uint16_t kWhiteAndInfrared = 0x0003;

// Device types that make the reader object choose each presence sensor.
constexpr std::uint16_t kSwitchType = 1;  // the lights controller's document switch
constexpr std::uint16_t kTargetType = 2;  // the target window (with the MT9T001)
constexpr std::uint16_t kGlassType = 12;  // the target printed on the glass
constexpr std::uint16_t kVideoType = 5;   // live video (with the MT9T001)

std::array<std::uint8_t, 16> bytesOf(const GUID& guid) {
    std::array<std::uint8_t, 16> out{};
    std::memcpy(out.data(), &guid, sizeof guid);
    return out;
}

std::array<std::uint8_t, 16> bytesOf(const SYSTEMTIME& time) {
    std::array<std::uint8_t, 16> out{};
    std::memcpy(out.data(), &time, sizeof time);
    return out;
}

// One calibration record of the MT9T001: video mode, light, then exposure, gain, blue, red,
// green-blue and green-red, each 16-bit big-endian.
std::vector<std::uint8_t> micronRecord(std::uint8_t mode, std::uint8_t light,
                                       std::uint16_t exposure, std::uint16_t gain) {
    std::vector<std::uint8_t> record = {mode, light};
    const std::uint16_t fields[] = {exposure, gain, 0x0010, 0x0010, 0x0010, 0x0010};
    for (std::uint16_t field : fields) {
        record.push_back(static_cast<std::uint8_t>(field >> 8));
        record.push_back(static_cast<std::uint8_t>(field & 0xFF));
    }
    return record;
}

// Full resolution (mode 1) and live video (mode 15) under white and infrared.
std::vector<std::vector<std::uint8_t>> factoryCalibration() {
    return {
        micronRecord(1, 1, 0x0300, 0x0010),
        micronRecord(1, 2, 0x0420, 0x0012),
        micronRecord(15, 1, 0x0180, 0x0010),
        micronRecord(15, 2, 0x0210, 0x0012),
    };
}

SimBenchOlderSetup olderReader(std::uint16_t deviceType, const wchar_t* description,
                               const wchar_t* instance, int deviceNumber, const GUID& guid,
                               const SYSTEMTIME& time) {
    SimBenchOlderSetup s;
    s.productId = kOlderProduct;
    s.instance = instance;
    s.description = description;
    s.deviceNumber = deviceNumber;
    SimLegacyRecords& r = s.records;
    r.chipId = kMt9t001;
    r.deviceType = deviceType;
    r.installedLights = kWhiteAndInfrared;
    r.lightsVersion = kLightsVersion;
    r.guid = bytesOf(guid);
    r.time = bytesOf(time);
    s.calibration = factoryCalibration();
    return s;
}

SimBenchOlderSetup switchReader() {
    return olderReader(
        kSwitchType, L"Older reader (document switch)", L"6&3d5e7f&0&1", 1,
        {0x71C40A2E, 0x5B93, 0x4E1D, {0xA8, 0x36, 0x0F, 0x52, 0x9C, 0xE1, 0x47, 0xB3}},
        {2014, 5, 2, 13, 9, 41, 7, 0});
}

SimBenchOlderSetup targetReader() {
    return olderReader(
        kTargetType, L"Older reader (target window)", L"6&4e6f80&0&1", 1,
        {0x1F8B3D57, 0x2C06, 0x49A4, {0x93, 0x5E, 0x7A, 0x21, 0xD4, 0x08, 0x6C, 0xF9}},
        {2015, 9, 4, 24, 16, 2, 55, 0});
}

SimBenchOlderSetup glassReader() {
    return olderReader(
        kGlassType, L"Older reader (glass target)", L"6&5f7091&0&1", 1,
        {0x3A6E92C1, 0x7D48, 0x4B05, {0x86, 0x1C, 0xE3, 0x5A, 0x20, 0xBF, 0x94, 0x6D}},
        {2016, 2, 1, 8, 11, 27, 13, 0});
}

SimBenchOlderSetup videoReader() {
    return olderReader(
        kVideoType, L"Older reader (live video)", L"6&6081a2&0&1", 1,
        {0x58D017F4, 0x0E6B, 0x4A32, {0xB7, 0x49, 0x2D, 0x86, 0x13, 0xCA, 0x5F, 0x0E}},
        {2017, 11, 3, 16, 10, 5, 38, 0});
}

}  // namespace

SimBenchOlderReader::SimBenchOlderReader(const SimBenchOlderSetup& setup) : setup_(setup) {
    const int width = camreader::SimMt9t001::kArrayWidth;
    const int height = camreader::SimMt9t001::kArrayHeight;
    renderer_ = std::make_shared<camscene::SimSceneRenderer>(simBenchScene(width, height));
    renderer_->withScene([width, height](scene::SimScene& scene) {
        scene.addDocument(
            {scene::kId1, {static_cast<float>(width) / 2, static_cast<float>(height) / 2}, 4.0f});
    });
    legacy::SimLegacyReaderConfig config;
    config.vendorId = devices::access::kMakerVendorId;
    config.productId = setup.productId;
    config.deviceNumber = setup.deviceNumber;
    config.instance = setup.instance;
    config.description = setup.description;
    // The older readers sit on USB 2.0 hosts.
    legacy::useEhciHost(config);
    config.records = setup.records;
    reader_ = std::make_unique<legacy::SimLegacyReader>(config);
    for (std::size_t i = 0; i < setup.calibration.size(); ++i)
        reader_->firmware().setCalibrationRecord(i, setup.calibration[i]);
}

SimBenchOlderReader::~SimBenchOlderReader() {
    unplug();
    lights_.reset();
    video_.reset();
}

void SimBenchOlderReader::plug() {
    if (plugged_)
        return;
    reader_->plug();
    plugged_ = true;
    if (video_ != nullptr)
        return;
    // The driver the parts install themselves on exists from the first plug on.
    legacy::SimLegacyVideoConfig video;
    video.chipId = setup_.records.chipId;
    video_ = std::make_unique<legacy::SimLegacyVideo>(*reader_, video);
    lights_ = std::make_unique<legacy::SimLegacyLights>(*reader_);
    video_->frames().setRenderer(renderer_);
    const int deviceType = setup_.records.deviceType;
    video_->frames().setLights([this, deviceType] {
        return legacy::simLegacyLitGroups(lights_.get(), *reader_, deviceType);
    });
    video_->frames().setReuseFrames(reuse_);
    syncSwitch();
}

void SimBenchOlderReader::unplug() {
    if (!plugged_)
        return;
    reader_->unplug();
    plugged_ = false;
}

void SimBenchOlderReader::syncSwitch() {
    if (lights_ == nullptr)
        return;
    bool document = false;
    renderer_->withScene([&](scene::SimScene& scene) { document = !scene.documents().empty(); });
    lights_->setDocument(document);
}

void SimBenchOlderReader::reuseFrames(bool reuse) {
    reuse_ = reuse;
    if (video_ != nullptr)
        video_->frames().setReuseFrames(reuse);
}

const std::vector<SimBenchInfo>& simOlderBenches() {
    static const std::vector<SimBenchInfo> benches = {
        {"older-switch",
         "one older reader: MT9T001, lights controller with its document switch, calibrated"},
        {"older-target", "one older reader of device type 2: MT9T001 watching a target window"},
        {"older-glass", "one older reader of device type 12: a target printed on the glass"},
        {"older-video", "one older reader of device type 5: MT9T001 with live-video presence"},
        {"mixed", "the default camera reader and the live-video older reader together"},
    };
    return benches;
}

bool SimBench::addOlderReaders(std::string_view name) {
    SimBenchOlderSetup setup;
    if (name == "older-switch")
        setup = switchReader();
    else if (name == "older-target")
        setup = targetReader();
    else if (name == "older-glass")
        setup = glassReader();
    else if (name == "older-video" || name == "mixed")
        setup = videoReader();
    else
        return false;
    olderReaders_.push_back(std::make_unique<SimBenchOlderReader>(setup));
    return true;
}

}  // namespace sim::bench
