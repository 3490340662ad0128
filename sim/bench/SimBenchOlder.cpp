// The older readers of the benches: one per presence sensor the reader object can choose, and
// a bench where one of them shares the host with a camera reader.
#include <array>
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
constexpr std::uint16_t kSwitchType = 3;  // the lights controller's document switch, always
constexpr std::uint16_t kTargetType = 2;  // the target window (with the MT9T001)
constexpr std::uint16_t kGlassType = 12;  // the target printed on the glass
constexpr std::uint16_t kVideoType = 1;   // live video with the MT9T001, when the host asks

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
                                       const std::array<std::uint16_t, 6>& fields) {
    std::vector<std::uint8_t> record = {mode, light};
    for (std::uint16_t field : fields) {
        record.push_back(static_cast<std::uint8_t>(field >> 8));
        record.push_back(static_cast<std::uint8_t>(field & 0xFF));
    }
    return record;
}

// Full resolution (mode 1) and live video (mode 15) under white and infrared, as the reader's
// own calibration leaves them on the bench's glass.
std::vector<std::vector<std::uint8_t>> factoryCalibration() {
    return {
        micronRecord(1, 1, {0x00FA, 0x080E, 0x0A0E, 0x080E, 0x060E, 0x060E}),
        micronRecord(1, 2, {0x0184, 0x080E, 0x090E, 0x010E, 0x070E, 0x070E}),
        micronRecord(15, 1, {0x0180, 0x0010, 0x0010, 0x0010, 0x0010, 0x0010}),
        micronRecord(15, 2, {0x0106, 0x0822, 0x0922, 0x0122, 0x0722, 0x0722}),
    };
}

// The target window reader's own calibration on its empty glass.
std::vector<std::vector<std::uint8_t>> targetCalibration() {
    return {
        micronRecord(1, 1, {0x0100, 0x080F, 0x0A0F, 0x080F, 0x060F, 0x060F}),
        micronRecord(1, 2, {0x07DE, 0x0817, 0x0917, 0x0317, 0x0817, 0x0817}),
        micronRecord(15, 1, {0x0180, 0x0010, 0x0010, 0x0010, 0x0010, 0x0010}),
        micronRecord(15, 2, {0x030F, 0x082A, 0x092A, 0x032A, 0x082A, 0x082A}),
    };
}

// Empty glass, an ID card placed in the middle (over the bar target of type 2), taken away: the
// two changes every older presence sensor reports.
scene::SceneTimeline olderTimeline() {
    using scene::SceneEvent;
    return scene::SceneTimeline({
        {0, SceneEvent::Empty},
        {4000, SceneEvent::Place, 0.5f, 0.5f, 4.0f},
        {10000, SceneEvent::Remove},
    });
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
    s.timeline = olderTimeline();
    return s;
}

SimBenchOlderSetup switchReader() {
    return olderReader(
        kSwitchType, L"Older reader (document switch)", L"6&3d5e7f&0&1", 1,
        {0x71C40A2E, 0x5B93, 0x4E1D, {0xA8, 0x36, 0x0F, 0x52, 0x9C, 0xE1, 0x47, 0xB3}},
        {2014, 5, 2, 13, 9, 41, 7, 0});
}

SimBenchOlderSetup targetReader() {
    SimBenchOlderSetup s = olderReader(
        kTargetType, L"Older reader (target window)", L"6&4e6f80&0&1", 1,
        {0x1F8B3D57, 0x2C06, 0x49A4, {0x93, 0x5E, 0x7A, 0x21, 0xD4, 0x08, 0x6C, 0xF9}},
        {2015, 9, 4, 24, 16, 2, 55, 0});
    s.calibration = targetCalibration();
    return s;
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

// The target window reader's frames: its presence sensor's own modes show the printed target,
// while full frames (mode 1) and the live-video window (mode 15), where calibration measures,
// show the document scene as the sensor's exposure and gains make it.
class TargetOrDocuments final : public camreader::SimFrameRenderer {
public:
    TargetOrDocuments(std::shared_ptr<camreader::SimFrameRenderer> documents,
                      legacy::SimLegacySceneRenderer& target)
        : documents_(std::move(documents)), target_(target) {}

    void render(const camreader::SimFrameRequest& request, std::uint8_t* out) override {
        const bool full = request.width == camreader::SimMt9t001::kArrayWidth &&
                          request.height == camreader::SimMt9t001::kArrayHeight;
        const bool liveWindow = request.width == kLiveWidth && request.height == kLiveHeight;
        if ((full || liveWindow) && documents_ != nullptr)
            documents_->render(request, out);
        else
            target_.render(request, out);
    }

private:
    static constexpr int kLiveWidth = 512;
    static constexpr int kLiveHeight = 384;
    const std::shared_ptr<camreader::SimFrameRenderer> documents_;
    legacy::SimLegacySceneRenderer& target_;
};

}  // namespace

SimBenchOlderReader::SimBenchOlderReader(const SimBenchOlderSetup& setup) : setup_(setup) {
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
    // The scenes hand the frame pipe back before the parts they use go.
    barTarget_.reset();
    glassTarget_.reset();
    liveVideo_.reset();
    documents_.reset();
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
    const int deviceType = setup_.records.deviceType;
    // Frames of the document scene follow the sensor's exposure and gains, as the live video's
    // do, so that a calibration on the empty glass finds the settings it looks for.
    if (video_->mt9t001() != nullptr)
        documents_ = std::make_shared<legacy::SimLegacyLiveRenderer>(
            *video_->mt9t001(),
            simBenchScene(camreader::SimMt9t001::kArrayWidth,
                          camreader::SimMt9t001::kArrayHeight));
    switch (deviceType) {
        case kVideoType:
            liveVideo_ = legacy::simShowScene(*video_, *reader_, lights_.get(), deviceType);
            break;
        case kTargetType:
            barTarget_ = std::make_unique<legacy::SimLegacyTargetScene>(*video_, *reader_,
                                                                        lights_.get(), deviceType);
            barTarget_->placeBarTarget(kBarTargetX, kBarTargetY);
            // The scene gives the video back its flat card when it goes, which ends this.
            video_->frames().setRenderer(
                std::make_shared<TargetOrDocuments>(documents_, barTarget_->renderer()));
            break;
        case kGlassType:
            glassTarget_ = legacy::showGlassTarget(*reader_, *video_, documents_);
            glassTarget_->placeTarget(kGlassTargetX, kGlassTargetY);
            break;
        default:
            video_->frames().setRenderer(documents_);
            video_->frames().setLights([this, deviceType] {
                return legacy::simLegacyLitGroups(lights_.get(), *reader_, deviceType);
            });
            break;
    }
    // The switch and the target sensors calibrate on an empty glass when they start; the live
    // video has the card on the glass, as the camera benches do.
    showDocument(liveVideo_ != nullptr);
}

void SimBenchOlderReader::unplug() {
    if (!plugged_)
        return;
    reader_->unplug();
    plugged_ = false;
}

void SimBenchOlderReader::withScene(const std::function<void(scene::SimScene&)>& change) {
    if (liveVideo_ != nullptr)
        liveVideo_->withScene(change);
    else if (barTarget_ != nullptr)
        barTarget_->renderer().withScene(change);
    else if (documents_ != nullptr)
        documents_->withScene(change);
    // The target reader's full frames show the documents too.
    if (barTarget_ != nullptr && documents_ != nullptr)
        documents_->withScene(change);
}

bool SimBenchOlderReader::documentShown() {
    bool document = false;
    withScene([&](scene::SimScene& scene) { document = !scene.documents().empty(); });
    return document;
}

void SimBenchOlderReader::showDocument(bool present) {
    const int width = camreader::SimMt9t001::kArrayWidth;
    const int height = camreader::SimMt9t001::kArrayHeight;
    withScene([&](scene::SimScene& scene) {
        scene.clearDocuments();
        if (present)
            scene.addDocument({scene::kId1,
                               {static_cast<float>(width) / 2, static_cast<float>(height) / 2},
                               4.0f});
    });
    if (glassTarget_ != nullptr && documents_ != nullptr) {
        glassTarget_->setDocument(present);
        documents_->withScene([&](scene::SimScene& scene) {
            scene.clearDocuments();
            if (present)
                scene.addDocument({scene::kId1,
                                   {static_cast<float>(width) / 2, static_cast<float>(height) / 2},
                                   4.0f});
        });
    }
    if (lights_ != nullptr)
        lights_->setDocument(present);
}

void SimBenchOlderReader::applyStep(const scene::SceneStep& step) {
    withScene([&step](scene::SimScene& scene) { scene::SceneTimeline::apply(step, scene); });
    const bool present = documentShown();
    if (glassTarget_ != nullptr && documents_ != nullptr) {
        glassTarget_->setDocument(present);
        documents_->withScene(
            [&step](scene::SimScene& scene) { scene::SceneTimeline::apply(step, scene); });
    }
    if (lights_ != nullptr)
        lights_->setDocument(present);
}

const std::vector<SimBenchInfo>& simOlderBenches() {
    static const std::vector<SimBenchInfo> benches = {
        {"older-switch",
         "one older reader of device type 3: MT9T001, the lights controller's document switch"},
        {"older-target", "one older reader of device type 2: MT9T001 watching a target window"},
        {"older-glass", "one older reader of device type 12: a target printed on the glass"},
        {"older-video",
         "one older reader of device type 1: MT9T001, live-video presence when asked for"},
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
