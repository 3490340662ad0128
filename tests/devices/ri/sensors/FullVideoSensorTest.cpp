// The older readers' full-video presence sensor on a simulated MT9T001 reader, with the real
// detection module behind a relay that records what reaches it: light requests and captures,
// notifications to the host, pacing on the virtual clock, the module's commands and the end of
// the sensor's thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "DetectionRelay.h"
#include "LegacyReaderFixture.h"
#include "ProcessThreads.h"
#include "legacy/SimLegacyLights.h"
#include "legacy/SimLegacyScene.h"
#include "legacy/SimLegacyVideo.h"
#include "ri/CSensorFullVideo.h"

namespace ritest {
namespace {

using namespace legacytest;
using sim::camreader::SimLitGroups;

constexpr int kWaitMs = 30000;  // only reached when the code under test hangs
constexpr int kWidth = 512;     // live video
constexpr int kHeight = 384;

struct Report {
    int kind;
    unsigned value;
    bool withData;
    bool operator==(const Report& o) const {
        return std::tie(kind, value, withData) == std::tie(o.kind, o.value, o.withData);
    }
};

std::ostream& operator<<(std::ostream& os, const Report& r) {
    return os << "{kind " << r.kind << ", " << r.value << (r.withData ? ", data}" : "}");
}

// A kind-2 notification's container as the host saw it during the callback.
struct SeenImage {
    int count = 0;
    int type = 0;
    int light = 0;
    BITMAPINFOHEADER header{};
    bool greyPalette = false;
    std::vector<std::uint8_t> pixels;
};

// The host: records every notification, on the sensor's thread.
class Host {
public:
    static Host* current;
    static void WINAPI callback(HANDLE, int kind, unsigned value, void* data) {
        current->record(kind, value, data);
    }
    void record(int kind, unsigned value, void* data) {
        std::function<void(int, unsigned)> act;
        {
            std::lock_guard guard(mutex_);
            act = action;
        }
        if (act)
            act(kind, value);  // on the sensor's thread
        std::lock_guard guard(mutex_);
        reports_.push_back({kind, value, data != nullptr});
        if (kind == 2 && data != nullptr) {
            const auto* note = static_cast<const ri::RawImageNotification*>(data);
            SeenImage seen;
            seen.count = note->count;
            const ResultContainer* c = note->containers[0];
            seen.type = c->type;
            seen.light = c->light;
            const auto* raw = static_cast<const RawImageContainer*>(c->payload);
            seen.header = raw->header->bmiHeader;
            const auto* palette = reinterpret_cast<const RGBQUAD*>(
                reinterpret_cast<const std::uint8_t*>(raw->header) + sizeof(BITMAPINFOHEADER));
            seen.greyPalette = true;
            for (int i = 0; i < 256; ++i) {
                const RGBQUAD q = palette[i];
                seen.greyPalette = seen.greyPalette && q.rgbBlue == i && q.rgbGreen == i &&
                                   q.rgbRed == i && q.rgbReserved == 0;
            }
            seen.pixels.assign(raw->bits, raw->bits + seen.header.biWidth * seen.header.biHeight);
            images_.push_back(std::move(seen));
        }
        changed_.notify_all();
    }
    bool waitFor(const std::function<bool(const std::vector<Report>&)>& done) {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, std::chrono::milliseconds(kWaitMs),
                                 [&] { return done(reports_); });
    }
    std::vector<Report> reports(int kind) const {
        std::lock_guard guard(mutex_);
        std::vector<Report> out;
        for (const Report& r : reports_)
            if (r.kind == kind)
                out.push_back(r);
        return out;
    }
    std::vector<SeenImage> images() const {
        std::lock_guard guard(mutex_);
        return images_;
    }
    void setAction(std::function<void(int, unsigned)> a) {
        std::lock_guard guard(mutex_);
        action = std::move(a);
    }
    void clear() {
        std::lock_guard guard(mutex_);
        reports_.clear();
        images_.clear();
    }

private:
    std::function<void(int, unsigned)> action;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Report> reports_;
    std::vector<SeenImage> images_;
};
Host* Host::current = nullptr;

std::size_t countOf(const std::vector<Report>& reports, const Report& r) {
    return static_cast<std::size_t>(std::count(reports.begin(), reports.end(), r));
}

ModulePatch status(int detectStatus, int sleepTime = 40) {
    return ModulePatch{false, {{"DetectStatus", detectStatus}, {"SleepTime", sleepTime}}, {}};
}
ModulePatch light(int needLight) {
    return ModulePatch{false, {{"NeedLight", needLight}}, {}};
}

class FullVideoSensorTest : public ReaderFixture {
protected:
    void SetUp() override {
        ReaderFixture::SetUp();
        Host::current = &host_;
        module_ = std::make_unique<DetectionRelayRegistration>();
    }
    void TearDown() override {
        reader_.reset();
        module_.reset();
        lights_.reset();
        video_.reset();
        Host::current = nullptr;
        ReaderFixture::TearDown();
    }

    // A reader of the device type with the MT9T001 and the document scene, initialised with
    // its light and the live-video sensor; the host's callbacks set.
    void start(int deviceType = 1) {
        SimLegacyReaderConfig config = makerReader(0xC010);
        config.records.deviceType = static_cast<std::uint16_t>(deviceType);
        config.records.chipId = 0x1621;
        ASSERT_EQ(open(config), 0);
        video_ = std::make_unique<sim::legacy::SimLegacyVideo>(sim());
        lights_ = std::make_unique<sim::legacy::SimLegacyLights>(sim());
        scene_ = sim::legacy::simShowScene(*video_, sim(), lights_.get(), deviceType);
        ASSERT_NE(scene_, nullptr);
        video_->frames().setLights([this, deviceType] {
            const SimLitGroups lit =
                sim::legacy::simLegacyLitGroups(lights_.get(), sim(), deviceType);
            std::lock_guard guard(litMutex_);
            lit_.push_back(lit);
            return lit;
        });
        ASSERT_EQ(reader_->Initialize(1, 1, true, false, false), 0);
        sensor_ = dynamic_cast<ri::CSensorFullVideo*>(reader_->GetSensor(true));
        ASSERT_NE(sensor_, nullptr);
        ASSERT_EQ(sensor_->SetParameter(SP_CALLBACK, &callback_), 0);
        ASSERT_EQ(sensor_->SetParameter(SP_CALLBACK_IMAGE, &callback_), 0);
        // The host's region of interest: the whole frame (top and bottom counted from below).
        static const float kWholeFrame[4] = {0.0f, 1.0f, 1.0f, 0.0f};
        ri::DocBoundsCommand roi{19, 0, kWholeFrame};
        ASSERT_EQ(sensor_->SetParameter(SP_BOUNDS_COMMAND, &roi), 0);
    }
    void placeCard() {
        scene_->withScene([](sim::scene::SimScene& s) {
            s.clearDocuments();
            s.addDocument({sim::scene::kId1, {1024.0f, 768.0f}, 5.0f});
        });
    }
    void removeCard() {
        scene_->withScene([](sim::scene::SimScene& s) { s.clearDocuments(); });
    }
    DetectionRelay& relay() { return module_->relay(); }
    std::vector<SimLitGroups> litFrames() {
        std::lock_guard guard(litMutex_);
        return lit_;
    }
    void clearLit() {
        std::lock_guard guard(litMutex_);
        lit_.clear();
    }
    bool waitRounds(std::size_t n) { return relay().waitCalls(1404, n); }

    std::unique_ptr<DetectionRelayRegistration> module_;
    std::unique_ptr<sim::legacy::SimLegacyVideo> video_;
    std::unique_ptr<sim::legacy::SimLegacyLights> lights_;
    std::shared_ptr<sim::legacy::SimLegacyLiveRenderer> scene_;
    ri::CSensorFullVideo* sensor_ = nullptr;
    Host host_;
    SensorCallback callback_ = &Host::callback;
    std::mutex litMutex_;
    std::vector<SimLitGroups> lit_;
};

TEST_F(FullVideoSensorTest, ReportsAPlacedCardAndItsRemoval) {
    start();
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(waitRounds(3));
    placeCard();
    ASSERT_TRUE(host_.waitFor([](const std::vector<Report>& r) {
        return countOf(r, {1, SS_DOCUMENT_PRESENT, false}) == 1;
    }));
    int state = -1;
    EXPECT_EQ(sensor_->GetState(&state), 0);
    EXPECT_EQ(state, SS_DOCUMENT_PRESENT);
    vidrasense::DocPos pos{};
    ASSERT_EQ(sensor_->SetParameter(SP_DOCUMENT_BOUNDS, &pos), 0);
    EXPECT_GT(pos.area, 0.0f);
    removeCard();
    ASSERT_TRUE(host_.waitFor([](const std::vector<Report>& r) {
        return countOf(r, {1, SS_DOCUMENT_ABSENT, false}) == 1;
    }));
    EXPECT_EQ(sensor_->StopSensor(), 0);
}

// Virtual times of the module's calls of one command.
std::vector<std::uint64_t> timesOf(const std::vector<ModuleCall>& calls) {
    std::vector<std::uint64_t> out;
    for (const ModuleCall& c : calls)
        out.push_back(c.atMs);
    return out;
}

// The waits between rounds: from each round's last module call (1404) to the next round's
// first (1403).
std::vector<std::uint64_t> pauses(DetectionRelay& relay) {
    const std::vector<std::uint64_t> ends = timesOf(relay.calls(1404));
    const std::vector<std::uint64_t> starts = timesOf(relay.calls(1403));
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i < ends.size() && i + 1 < starts.size(); ++i)
        out.push_back(starts[i + 1] - ends[i]);
    return out;
}

TEST_F(FullVideoSensorTest, LightRequest31TakesALitAndAnUnlitFrameAndHandsTheirDifference) {
    start();
    placeCard();
    relay().always(1403, light(31));
    relay().always(1405, status(0));
    clearLit();
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(waitRounds(2));
    ASSERT_EQ(sensor_->StopSensor(), 0);

    const std::vector<ModuleCall> frames = relay().calls(1405);
    const std::vector<SimLitGroups> lit = litFrames();
    ASSERT_GE(frames.size(), 2u);
    ASSERT_EQ(lit.size(), 2 * frames.size());
    SimLitGroups infrared;
    infrared.infrared = true;
    for (std::size_t i = 0; i < lit.size(); ++i)
        EXPECT_EQ(lit[i], i % 2 == 0 ? infrared : SimLitGroups{}) << "capture " << i;

    std::vector<std::uint8_t> litFrame(kWidth * kHeight), darkFrame(kWidth * kHeight);
    scene_->renderNow(infrared, litFrame.data());
    scene_->renderNow(SimLitGroups{}, darkFrame.data());
    cv::Mat expected;
    cv::subtract(cv::Mat(kHeight, kWidth, CV_8UC1, litFrame.data()),
                 cv::Mat(kHeight, kWidth, CV_8UC1, darkFrame.data()), expected);
    ASSERT_NE(cv::countNonZero(cv::Mat(kHeight, kWidth, CV_8UC1, darkFrame.data())), 0);
    for (const ModuleCall& call : frames) {
        EXPECT_EQ(call.text, R"({"ImageLigthType":31})");
        EXPECT_EQ(call.kind, 2);
        ASSERT_EQ(call.width, kWidth);
        ASSERT_EQ(call.height, kHeight);
        const cv::Mat got(kHeight, kWidth, CV_8UC1, const_cast<std::uint8_t*>(call.frame.data()));
        EXPECT_EQ(cv::countNonZero(got != expected), 0);
    }
}

struct ImageCase {
    const char* name;
    int needLight;
    bool imageHolder;
    int containerLight;  // -1: no image goes out
};

class RawImageTest : public FullVideoSensorTest, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(RawImageTest, MovingReadySendsTheFrameOnlyForALitRoundWithAHolder) {
    const ImageCase& c = GetParam();
    start();
    placeCard();
    if (!c.imageHolder) {
        ASSERT_EQ(sensor_->SetParameter(SP_CALLBACK_IMAGE, nullptr), 0);
    }
    relay().always(1403, light(c.needLight));
    relay().always(1405, status(12));
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(waitRounds(3));
    ASSERT_EQ(sensor_->StopSensor(), 0);

    const std::vector<ModuleCall> frames = relay().calls(1405);
    const std::vector<SeenImage> images = host_.images();
    EXPECT_TRUE(host_.reports(1).empty());  // 12 counts as absent, as before
    if (c.containerLight < 0) {
        EXPECT_TRUE(images.empty());
        return;
    }
    // The image goes out after the round has left the critical section: a round that the stop
    // overtook there tells nobody.
    ASSERT_LE(images.size(), frames.size());
    ASSERT_GE(images.size() + 1, frames.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        const SeenImage& image = images[i];
        EXPECT_EQ(image.count, 1);
        EXPECT_EQ(image.type, 1);
        EXPECT_EQ(image.light, c.containerLight);
        EXPECT_EQ(image.header.biSize, 40u);
        EXPECT_EQ(image.header.biWidth, kWidth);
        EXPECT_EQ(image.header.biHeight, kHeight);  // rows as captured, top first
        EXPECT_EQ(image.header.biPlanes, 1);
        EXPECT_EQ(image.header.biBitCount, 8);
        EXPECT_EQ(image.header.biSizeImage, 196608u);
        EXPECT_EQ(image.header.biClrUsed, 256u);
        EXPECT_EQ(image.header.biClrImportant, 256u);
        EXPECT_TRUE(image.greyPalette);
        EXPECT_EQ(image.pixels, frames[i].frame) << "round " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lights, RawImageTest,
    ::testing::Values(ImageCase{"Infrared", 2, true, 24}, ImageCase{"White", 1, true, 6},
                      ImageCase{"InfraredThenOff", 31, true, 24}, ImageCase{"NoLight", 0, true, -1},
                      ImageCase{"NoHolder", 2, false, -1}),
    [](const ::testing::TestParamInfo<ImageCase>& info) { return std::string(info.param.name); });

TEST_F(FullVideoSensorTest, AbsentStatusResetsThePositionAndSendsAnEmptyImage) {
    start();
    relay().always(1403, light(2));
    ModulePatch ready = status(11);
    ready.position = {{"corners0x", 0.25f}, {"corners2y", 0.75f}, {"ugol", 3.5f}, {"area", 0.375f}};
    relay().always(1405, ready);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(host_.waitFor([](const std::vector<Report>& r) {
        return countOf(r, {1, SS_DOCUMENT_PRESENT, false}) == 1;
    }));
    vidrasense::DocPos pos{};
    ASSERT_EQ(sensor_->SetParameter(SP_DOCUMENT_BOUNDS, &pos), 0);
    EXPECT_EQ(pos.corners[0], 0.25f);
    EXPECT_EQ(pos.corners[5], 0.75f);
    EXPECT_EQ(pos.ugol, 3.5f);
    EXPECT_EQ(pos.area, 0.375f);
    EXPECT_TRUE(host_.reports(2).empty());

    relay().always(1405, status(0));
    ASSERT_TRUE(host_.waitFor([](const std::vector<Report>& r) {
        return countOf(r, {1, SS_DOCUMENT_ABSENT, false}) == 1;
    }));
    ASSERT_EQ(sensor_->StopSensor(), 0);
    ASSERT_EQ(sensor_->SetParameter(SP_DOCUMENT_BOUNDS, &pos), 0);
    const float reset[12] = {0.5f, 0.5f, 0, 0, 0, 0, 0, 0, 1.0f, 1.0f, 0, 0};
    EXPECT_EQ(std::memcmp(&pos, reset, sizeof reset), 0);
    const std::vector<Report> images = host_.reports(2);
    ASSERT_FALSE(images.empty());
    for (const Report& r : images)
        EXPECT_EQ(r, (Report{2, 0, false}));
}

TEST_F(FullVideoSensorTest, UnknownDocumentStatusLeavesTheStateAsItWas) {
    start();
    relay().always(1403, light(2));
    relay().always(1405, status(13));
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(waitRounds(3));
    EXPECT_TRUE(host_.reports(1).empty());
    relay().always(1405, status(11));
    ASSERT_TRUE(host_.waitFor([](const std::vector<Report>& r) {
        return countOf(r, {1, SS_DOCUMENT_PRESENT, false}) == 1;
    }));
    relay().always(1405, status(13));
    const std::size_t rounds = relay().calls(1404).size();
    ASSERT_TRUE(waitRounds(rounds + 3));
    ASSERT_EQ(sensor_->StopSensor(), 0);
    int state = -1;
    EXPECT_EQ(sensor_->GetState(&state), 0);
    EXPECT_EQ(state, SS_DOCUMENT_PRESENT);
    EXPECT_EQ(host_.reports(1), (std::vector<Report>{{1, SS_DOCUMENT_PRESENT, false}}));
}

TEST_F(FullVideoSensorTest, PausesOnceAfterAPresentRunAndThenSleepsAsTheModuleSays) {
    start();
    relay().always(1403, light(2));
    relay().queue(1405, {status(11, 40), status(11, 40), status(11, 3), status(0, 100),
                         status(11, 25), status(11, 0), status(0, 60)});
    relay().always(1405, status(0, 100));
    const std::uint64_t before = platform::clock::nowMs();
    ASSERT_EQ(sensor_->RunSensor(), 0);
    const std::uint64_t after = platform::clock::nowMs();
    ASSERT_TRUE(relay().waitCalls(1403, 8));
    ASSERT_EQ(sensor_->StopSensor(), 0);

    const std::uint64_t first = relay().calls(1403).at(0).atMs;
    EXPECT_LE(first - after, 2500u);
    EXPECT_GE(first - before, 2500u);
    const std::vector<std::uint64_t> waits = pauses(relay());
    ASSERT_GE(waits.size(), 7u);
    const std::vector<std::uint64_t> expected{840, 40, 10, 100, 825, 10, 60};
    EXPECT_EQ(std::vector<std::uint64_t>(waits.begin(), waits.begin() + 7), expected);
    EXPECT_EQ(host_.reports(1),
              (std::vector<Report>{{1, 1, false}, {1, 0, false}, {1, 1, false}, {1, 0, false}}));
}

TEST_F(FullVideoSensorTest, AFailedLightRequestIsNoMeasurement) {
    start();
    relay().always(1403, ModulePatch{true, {}, {}});
    relay().always(1405, status(11, 40));
    clearLit();
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(relay().waitCalls(1403, 5));
    EXPECT_TRUE(relay().calls(1405).empty());
    EXPECT_TRUE(litFrames().empty());
    EXPECT_TRUE(host_.reports(1).empty());

    relay().always(1403, light(2));
    ASSERT_TRUE(host_.waitFor([](const std::vector<Report>& r) {
        return countOf(r, {1, SS_DOCUMENT_PRESENT, false}) == 1;
    }));
    relay().always(1403, ModulePatch{true, {}, {}});
    const std::size_t asked = relay().calls(1403).size();
    ASSERT_TRUE(relay().waitCalls(1403, asked + 5));
    ASSERT_EQ(sensor_->StopSensor(), 0);
    int state = -1;
    EXPECT_EQ(sensor_->GetState(&state), 0);
    EXPECT_EQ(state, SS_DOCUMENT_PRESENT);
    EXPECT_EQ(host_.reports(1), (std::vector<Report>{{1, SS_DOCUMENT_PRESENT, false}}));
    // Unanswered rounds wait the shortest sleep and keep the present run's pause spent.
    const std::vector<std::uint64_t> starts = timesOf(relay().calls(1403));
    for (std::size_t i = asked + 1; i < asked + 5; ++i)
        EXPECT_EQ(starts[i] - starts[i - 1], 10u) << "round " << i;
}

TEST_F(FullVideoSensorTest, BoundsCommands) {
    start();
    const float values[4] = {0.1f, 0.9f, 0.9f, 0.1f};
    relay().clear();
    EXPECT_EQ(sensor_->DocBoundsExecCommand(7, 0, values), static_cast<int>(0x80004005u));
    ri::DocBoundsCommand seven{7, 0, values};
    EXPECT_EQ(sensor_->SetParameter(SP_BOUNDS_COMMAND, &seven), 0);
    EXPECT_TRUE(relay().calls().empty());

    relay().always(1406, ModulePatch{true, {}, {}});
    ri::DocBoundsCommand mode{5, 1, nullptr};
    EXPECT_EQ(sensor_->SetParameter(SP_BOUNDS_COMMAND, &mode), 0);
    EXPECT_EQ(sensor_->DocBoundsExecCommand(5, 1, nullptr), 1);
    EXPECT_EQ(relay().calls(1406).size(), 2u);

    EXPECT_EQ(sensor_->SetParameter(SP_DOCUMENT_BOUNDS, nullptr), -2);
    EXPECT_EQ(sensor_->SetParameter(SP_NO_INDICATOR, nullptr), -2);
    EXPECT_EQ(sensor_->SetParameter(SP_BOUNDS_COMMAND, nullptr), -2);
    EXPECT_EQ(sensor_->SetParameter(14, nullptr), -2);
    EXPECT_EQ(sensor_->SetParameter(0, nullptr), -2);
    for (int id : {3, 5, 6, 7, 8, 9, 12, 13})
        EXPECT_EQ(sensor_->SetParameter(id, nullptr), 0) << id;
}

TEST_F(FullVideoSensorTest, FrameModeWhileRunningIsForwardedButKeepsTheFrameKind) {
    start();
    relay().always(1403, light(2));
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(waitRounds(1));
    relay().clear();
    ri::DocBoundsCommand full{6, 1, nullptr};
    EXPECT_EQ(sensor_->SetParameter(SP_BOUNDS_COMMAND, &full), 0);
    ASSERT_EQ(relay().calls(1406).size(), 1u);
    EXPECT_EQ(relay().calls(1406)[0].text, R"({"VideodetectionFrameMode":1})");
    ASSERT_TRUE(relay().waitCalls(1405, 2));
    ASSERT_EQ(sensor_->StopSensor(), 0);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(relay().waitCalls(1405, 3));
    ASSERT_EQ(sensor_->StopSensor(), 0);
    for (const ModuleCall& c : relay().calls(1405)) {
        EXPECT_EQ(c.width, kWidth);
        EXPECT_EQ(c.height, kHeight);
    }
}

TEST_F(FullVideoSensorTest, FrameModeWhileStoppedTakesFullFramesAtTheNextRun) {
    start();
    relay().always(1403, light(2));
    ri::DocBoundsCommand full{6, 1, nullptr};
    EXPECT_EQ(sensor_->SetParameter(SP_BOUNDS_COMMAND, &full), 0);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(relay().waitCalls(1405, 1));
    ASSERT_EQ(sensor_->StopSensor(), 0);
    const ModuleCall frame = relay().calls(1405).at(0);
    EXPECT_EQ(frame.width, 2048);
    EXPECT_EQ(frame.height, 1536);
}

TEST_F(FullVideoSensorTest, BrightnessComesFromTheChipsExposure) {
    start();
    EXPECT_EQ(sensor_->defaultExposure(), 0x619);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    // 0x619 x 0.6 + 1
    EXPECT_EQ(video_->mt9t001()->effective(9), 0x3A9);
    ASSERT_EQ(sensor_->StopSensor(), 0);
}

struct EndCase {
    const char* name;
    int deviceType;
    bool releasesController;
    bool throughReader;
};

class UninitializeTest : public FullVideoSensorTest,
                         public ::testing::WithParamInterface<EndCase> {};

TEST_P(UninitializeTest, EndsTheThreadStopsTheModuleAndCanStartAgain) {
    const EndCase& c = GetParam();
    start(c.deviceType);
    placeCard();
    relay().always(1405, status(12));
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(waitRounds(3));
    sim().firmware().clearLog();
    relay().clear();
    host_.clear();

    EXPECT_EQ(c.throughReader ? reader_->UnInitialize() : sensor_->Uninitialize(), 0);
    const std::size_t reports = host_.reports(1).size() + host_.reports(2).size();
    EXPECT_FALSE(sensor_->IsRunning());
    const std::vector<ModuleCall> calls = relay().calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().command, 1401u);
    EXPECT_EQ(relay().calls(1401).size(), 1u);
    const std::vector<Bytes> released = sim().firmware().commandsWith(0xE9);
    EXPECT_EQ(std::count(released.begin(), released.end(), Bytes{0xE9, 0x41, 0x00}),
              c.releasesController ? 1 : 0);
    platform::clock::advance(10000);
    EXPECT_EQ(relay().calls().size(), calls.size());
    EXPECT_EQ(host_.reports(1).size() + host_.reports(2).size(), reports);

    ASSERT_EQ(sensor_->Initialize(reader_.get(), 1), 0);
    EXPECT_EQ(relay().calls(1400).size(), 1u);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(relay().waitCalls(1405, 3));
    EXPECT_TRUE(sensor_->IsRunning());
}

INSTANTIATE_TEST_SUITE_P(DeviceTypes, UninitializeTest,
                         ::testing::Values(EndCase{"Type1", 1, true, false},
                                           EndCase{"Type2", 2, false, false},
                                           EndCase{"Type1ThroughTheReader", 1, true, true}),
                         [](const ::testing::TestParamInfo<EndCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(FullVideoSensorTest, TheHostMayEndTheSensorFromItsCallback) {
    start();
    relay().always(1403, light(2));
    relay().always(1405, status(11));
    std::mutex m;
    std::condition_variable done;
    int result = -100;
    host_.setAction([&](int kind, unsigned value) {
        if (kind != 1 || value != SS_DOCUMENT_PRESENT)
            return;
        const int r = sensor_->Uninitialize();
        std::lock_guard guard(m);
        result = r;
        done.notify_all();
    });
    ASSERT_EQ(sensor_->RunSensor(), 0);
    {
        std::unique_lock guard(m);
        ASSERT_TRUE(done.wait_for(guard, std::chrono::milliseconds(kWaitMs),
                                  [&] { return result != -100; }));
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(relay().calls(1401).size(), 1u);
    host_.setAction(nullptr);
    // A later start joins the ended thread and measures again.
    ASSERT_EQ(sensor_->Initialize(reader_.get(), 1), 0);
    const std::size_t frames = relay().calls(1405).size();
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(relay().waitCalls(1405, frames + 2));
    EXPECT_EQ(sensor_->StopSensor(), 0);
}

// A stop made while a report is on its way returns 0 only once that report is over; the host
// reads the new state as it hears of it. A stop that waited past its bound (a busy machine may
// hold the report that long) fails instead, and says so.
TEST_F(FullVideoSensorTest, AStopReturnsAfterTheReportInFlightAndNoneFollows) {
    start();
    relay().always(1403, light(2));
    relay().always(1405, status(11));
    std::mutex m;
    std::condition_variable changed;
    bool entered = false, stopAsked = false, stopReturned = false, finished = false,
         heardAfterStop = false;
    int seen = -1;
    host_.setAction([&](int kind, unsigned) {
        if (kind != 1)
            return;
        int state = -1;
        sensor_->GetState(&state);
        std::unique_lock guard(m);
        seen = state;
        entered = true;
        changed.notify_all();
        // The report is held until the stop is asked for, and a while longer: a stop that
        // returned meanwhile would come before its end. The while is well inside the stop's own
        // bound; the wait for the stop only turns a hang into a failure.
        changed.wait_for(guard, std::chrono::milliseconds(kWaitMs), [&] { return stopAsked; });
        changed.wait_for(guard, std::chrono::milliseconds(100), [&] { return stopReturned; });
        heardAfterStop = stopReturned;
        finished = true;
        changed.notify_all();
    });
    ASSERT_EQ(sensor_->RunSensor(), 0);
    {
        std::unique_lock guard(m);
        ASSERT_TRUE(
            changed.wait_for(guard, std::chrono::milliseconds(kWaitMs), [&] { return entered; }));
        stopAsked = true;
        changed.notify_all();
    }
    logLines();
    const int stopped = sensor_->StopSensor();
    const std::vector<std::string> lines = logLines();
    std::unique_lock guard(m);
    stopReturned = true;
    changed.notify_all();
    ASSERT_TRUE(
        changed.wait_for(guard, std::chrono::milliseconds(kWaitMs), [&] { return finished; }));
    if (stopped == 0) {
        EXPECT_FALSE(heardAfterStop) << "a stop that returned 0 before the report was over";
    } else {
        EXPECT_EQ(stopped, ri::kFailed);
        EXPECT_TRUE(contains(lines,
                             "CSensorFullVideo::StopSensor: ERROR - the sensor thread is still "
                             "telling the host after 500 ms"))
            << "a failed stop that does not say why";
    }
    EXPECT_EQ(seen, SS_DOCUMENT_PRESENT);
}

// A host that stops the sensor while it holds a lock its own callback takes (the report in
// flight waits for the host, the host for the stop): the stop gives up after its bound with a
// failure and says why. A stop that returns 0 has no report after it.
// Lets the test wait until the host's function has been entered.
struct EntrySignal {
    std::mutex m;
    std::condition_variable changed;
    bool entered = false;

    void enter() {
        std::lock_guard guard(m);
        entered = true;
        changed.notify_all();
    }
    bool awaitEntered() {
        std::unique_lock guard(m);
        return changed.wait_for(guard, std::chrono::milliseconds(kWaitMs), [&] { return entered; });
    }
};

TEST_F(FullVideoSensorTest, AStopThatCannotOutwaitTheReportInFlightFails) {
    start();
    relay().always(1403, light(2));
    relay().always(1405, status(11));
    std::mutex hostLock;  // the host's own, taken by its callback
    EntrySignal signal;
    std::mutex m;
    bool stoppedWithZero = false;
    int reportsAfterAStopWithZero = 0;
    host_.setAction([&](int kind, unsigned) {
        if (kind != 1)
            return;
        signal.enter();
        std::lock_guard host(hostLock);
        std::lock_guard guard(m);
        if (stoppedWithZero)
            ++reportsAfterAStopWithZero;
    });
    std::unique_lock held(hostLock);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(signal.awaitEntered());
    logLines();
    EXPECT_NE(sensor_->StopSensor(), 0);
    EXPECT_TRUE(
        logged("CSensorFullVideo::StopSensor: ERROR - the sensor thread is still telling "
               "the host"));
    EXPECT_FALSE(sensor_->IsRunning());
    // Still held: a second stop cannot say the thread stopped either.
    EXPECT_EQ(sensor_->StopSensor(), ri::kFailed);
    held.unlock();
    // Stopped already: a second stop still says 0 only once the report is over.
    ASSERT_EQ(sensor_->StopSensor(), 0);
    {
        std::lock_guard guard(m);
        stoppedWithZero = true;
    }
    const std::size_t reports = host_.reports(1).size();
    EXPECT_EQ(reports, 1u);
    EXPECT_EQ(sensor_->Uninitialize(), 0);  // joins: whatever was on its way has arrived
    EXPECT_EQ(host_.reports(1).size(), reports);
    std::lock_guard guard(m);
    EXPECT_EQ(reportsAfterAStopWithZero, 0);
}

// A host whose image function takes the lock it holds while it stops and ends the sensor: the
// image goes out of the critical section, so the stop and the end each give up after their
// bound with a failure and say why. Once the host lets go, the sensor starts and stops again.
TEST_F(FullVideoSensorTest, AHostHoldingTheLockItsImageFunctionTakesStopsAndEndsWithinTheBound) {
    start();
    placeCard();
    relay().always(1403, light(2));
    relay().always(1405, status(12));
    std::mutex hostLock;
    EntrySignal signal;
    host_.setAction([&](int kind, unsigned) {
        if (kind != 2)
            return;
        signal.enter();
        std::lock_guard host(hostLock);
    });
    std::unique_lock held(hostLock);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(signal.awaitEntered());
    logLines();
    // Each call on a thread of its own: one that hangs fails here, and the host lets go.
    const auto call = [&](int (ri::CSensorFullVideo::*op)()) {
        auto result = std::async(std::launch::async, [&] { return (sensor_->*op)(); });
        if (result.wait_for(std::chrono::milliseconds(kWaitMs)) != std::future_status::ready) {
            ADD_FAILURE() << "the call did not return";
            held.unlock();
        }
        return result.get();
    };
    EXPECT_EQ(call(&ri::CSensorFullVideo::StopSensor), ri::kFailed);
    EXPECT_EQ(call(&ri::CSensorFullVideo::Uninitialize), ri::kFailed);
    ASSERT_TRUE(held.owns_lock());
    const std::vector<std::string> lines = logLines();
    EXPECT_TRUE(contains(lines,
                         "CSensorFullVideo::StopSensor: ERROR - the sensor thread is still "
                         "telling the host"));
    EXPECT_TRUE(contains(lines,
                         "CSensorFullVideo::Uninitialize: ERROR - the sensor thread is "
                         "still in the host's callback after 500 ms"));
    held.unlock();
    host_.setAction(nullptr);
    ASSERT_EQ(sensor_->Initialize(reader_.get(), 1), 0);
    const std::size_t frames = relay().calls(1405).size();
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(relay().waitCalls(1405, frames + 2));
    EXPECT_EQ(sensor_->StopSensor(), 0);
    const std::size_t images = host_.images().size();
    EXPECT_EQ(sensor_->Uninitialize(), 0);
    EXPECT_EQ(host_.images().size(), images);
}

// A stop asked on the sensor's thread inside a round (here while the module judges the frame):
// the round's image and report, due once the critical section is left, are held back.
TEST_F(FullVideoSensorTest, AStopInsideTheRoundHoldsBackItsImage) {
    start();
    relay().always(1403, light(2));
    relay().always(1405, status(12));
    std::atomic<int> stopped{1};
    relay().onCall(1405, [&] {
        if (stopped == 1)
            stopped = sensor_->StopSensor();
    });
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(relay().waitCalls(1404, 1));
    EXPECT_EQ(sensor_->StopSensor(), 0);  // once it has parked
    relay().onCall(1405, nullptr);
    EXPECT_EQ(stopped, 0);
    EXPECT_TRUE(host_.reports(2).empty());
    EXPECT_TRUE(host_.images().empty());
}

// A stop asked inside a round's image call holds back the report of the same round, which the
// next run makes instead.
TEST_F(FullVideoSensorTest, AStopInTheImageCallHoldsBackTheRoundsReport) {
    start();
    relay().always(1403, light(2));
    relay().always(1405, status(11));
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(host_.waitFor([](const std::vector<Report>& r) {
        return countOf(r, {1, SS_DOCUMENT_PRESENT, false}) == 1;
    }));
    std::atomic<int> stopped{1};
    host_.setAction([&](int kind, unsigned) {
        if (kind == 2 && stopped == 1)
            stopped = sensor_->StopSensor();
    });
    // Moving: an image, and absent for the state.
    relay().always(1405, status(12));
    ASSERT_TRUE(host_.waitFor([](const std::vector<Report>& r) {
        return countOf(r, {2, 0, true}) == 1;
    }));
    EXPECT_EQ(sensor_->StopSensor(), 0);  // once it has parked
    host_.setAction(nullptr);
    EXPECT_EQ(stopped, 0);
    EXPECT_EQ(host_.reports(1), (std::vector<Report>{{1, SS_DOCUMENT_PRESENT, false}}));
    int state = -1;
    EXPECT_EQ(sensor_->GetState(&state), 0);
    EXPECT_EQ(state, SS_DOCUMENT_PRESENT);
    // The change is told at the next run.
    relay().always(1405, status(0));
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(host_.waitFor([](const std::vector<Report>& r) {
        return countOf(r, {1, SS_DOCUMENT_ABSENT, false}) == 1;
    }));
    EXPECT_EQ(sensor_->StopSensor(), 0);
}

// A stop asked once the round has chosen to tell its change and left the critical section, here
// on the sensor's thread while the lights controller shows the change on the diode just before
// the host is told: the report is held back, though the round had already chosen to make it, and
// the next run tells the change.
TEST_F(FullVideoSensorTest, AStopAfterTheRoundChoseToReportHoldsBackTheReport) {
    start();
    relay().always(1403, light(2));
    relay().always(1405, status(11));
    std::promise<int> stopped;
    std::future<int> stopResult = stopped.get_future();
    std::atomic<bool> armed{true};
    lights_->onCommand([&](const sim::legacy::SimLegacyLightCommand& c) {
        // Diode 0 going to "present" (0x20) or "absent" (0x21): the round's state change.
        if ((c.command == 0x20 || c.command == 0x21) && armed.exchange(false))
            stopped.set_value(sensor_->StopSensor());
    });
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_EQ(stopResult.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    EXPECT_EQ(stopResult.get(), 0);
    EXPECT_EQ(sensor_->StopSensor(), 0);  // once it has parked: the round is over
    lights_->onCommand(nullptr);
    EXPECT_TRUE(host_.reports(1).empty()) << "a report after the stop returned 0";
    // The change is told at the next run.
    ASSERT_EQ(sensor_->RunSensor(), 0);
    EXPECT_TRUE(host_.waitFor([](const std::vector<Report>& r) {
        return countOf(r, {1, SS_DOCUMENT_PRESENT, false}) == 1;
    })) << "the change held back was never told";
    EXPECT_EQ(sensor_->StopSensor(), 0);
    EXPECT_EQ(sensor_->Uninitialize(), 0);
    EXPECT_EQ(host_.reports(1), (std::vector<Report>{{1, SS_DOCUMENT_PRESENT, false}}));
    EXPECT_FALSE(lights_->lamps().any()) << "a lamp was left on";
}

// A host that keeps the lock its state function takes through its whole teardown: the end
// lets the report in flight go, and what follows (the reader released, or the sensor started
// again, its next report held too, and ended again) returns within its bound. Once the host
// lets go, the threads let go end on their own.
struct TeardownCase {
    const char* name;
    bool restart;  // initialise, run and end again before the release
};
void PrintTo(const TeardownCase& c, std::ostream* os) {
    *os << c.name;
}
class HeldTeardownTest : public FullVideoSensorTest,
                         public ::testing::WithParamInterface<TeardownCase> {};

TEST_P(HeldTeardownTest, ReturnsWithinTheBound) {
    start();
    relay().always(1403, light(2));
    relay().always(1405, status(11));
    std::mutex hostLock;
    std::mutex m;
    std::condition_variable changed;
    int entered = 0;
    host_.setAction([&](int kind, unsigned) {
        if (kind != 1)
            return;
        {
            std::lock_guard guard(m);
            ++entered;
            changed.notify_all();
        }
        std::lock_guard host(hostLock);
    });
    const auto awaitEntered = [&](int n) {
        std::unique_lock guard(m);
        return changed.wait_for(guard, std::chrono::milliseconds(kWaitMs),
                                [&] { return entered >= n; });
    };
    std::unique_lock held(hostLock);
    // Each call on a thread of its own, within a bound far above the sensor's own.
    const auto within = [&](const std::function<int()>& op) {
        auto result = std::async(std::launch::async, op);
        if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the call did not return";
            held.unlock();
        }
        return result.get();
    };
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(awaitEntered(1));
    EXPECT_EQ(within([&] { return sensor_->Uninitialize(); }), ri::kFailed);
    ASSERT_TRUE(held.owns_lock());
    if (GetParam().restart) {
        ASSERT_EQ(within([&] { return sensor_->Initialize(reader_.get(), 1); }), 0);
        relay().always(1405, status(0));
        ASSERT_EQ(within([&] { return sensor_->RunSensor(); }), 0);
        ASSERT_TRUE(awaitEntered(2));
        EXPECT_EQ(within([&] { return sensor_->Uninitialize(); }), ri::kFailed);
        ASSERT_TRUE(held.owns_lock());
    }
    EXPECT_EQ(within([&] {
                  reader_.reset();
                  return 0;
              }),
              0);
    ASSERT_TRUE(held.owns_lock());
    held.unlock();
    // Each report let go leaves the host's function (its record is the host's last step).
    EXPECT_TRUE(host_.waitFor([&](const std::vector<Report>& reports) {
        std::lock_guard guard(m);
        return static_cast<int>(std::count_if(reports.begin(), reports.end(), [](const Report& r) {
                   return r.kind == 1;
               })) == entered;
    }));
    host_.setAction(nullptr);
    const std::size_t calls = relay().calls().size();
    platform::clock::advance(10000);
    EXPECT_EQ(relay().calls().size(), calls);
}

const TeardownCase kTeardownCases[] = {{"Release", false}, {"RestartThenRelease", true}};
INSTANTIATE_TEST_SUITE_P(HostLock, HeldTeardownTest, ::testing::ValuesIn(kTeardownCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One host thread stops the sensor while another uninitialises it, a report in flight, round
// after round: neither touches what the other frees, both return and the sensor's thread ends.
TEST_F(FullVideoSensorTest, AStopAndAnUninitializeFromTwoThreadsWithAReportInFlight) {
    constexpr int kRounds = 8;
    start();
    relay().always(1403, light(2));
    std::mutex m;
    std::condition_variable changed;
    bool entered = false, open = false;
    host_.setAction([&](int kind, unsigned) {
        if (kind != 1)
            return;
        std::unique_lock guard(m);
        entered = true;
        changed.notify_all();
        changed.wait_for(guard, std::chrono::milliseconds(kWaitMs), [&] { return open; });
    });
    std::vector<std::string> seen;
    // Lines are kept, so that waiting for one loses none of the others.
    const auto waitLogged = [&](const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        for (;;) {
            for (std::string& line : logLines())
                seen.push_back(std::move(line));
            if (contains(seen, text))
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) {
            ASSERT_EQ(sensor_->Initialize(reader_.get(), 1), 0);
        }
        int state = -1;
        ASSERT_EQ(sensor_->GetState(&state), 0);
        relay().always(1405, status(state == SS_DOCUMENT_PRESENT ? 0 : 11));
        {
            std::lock_guard guard(m);
            entered = open = false;
        }
        ASSERT_EQ(sensor_->RunSensor(), 0);
        {
            std::unique_lock guard(m);
            ASSERT_TRUE(changed.wait_for(guard, std::chrono::milliseconds(kWaitMs),
                                         [&] { return entered; }));
        }
        seen.clear();
        logLines();
        // The stop has found the thread before the uninitialise ends it.
        std::atomic<int> stopped{1}, ended{1};
        std::thread stopper([&] { stopped = sensor_->StopSensor(); });
        ASSERT_TRUE(waitLogged("CSensorFullVideo::StopSensor: STOP sensor thread"));
        std::thread ender([&] { ended = sensor_->Uninitialize(); });
        ASSERT_TRUE(waitLogged("CSensorFullVideo::Uninitialize: START"));
        {
            std::lock_guard guard(m);
            open = true;
            changed.notify_all();
        }
        stopper.join();
        ender.join();
        // The stop's wait is bounded in real time: on a loaded machine it may give up before
        // the report is released, which it must then say. Either way it returns, unharmed.
        if (stopped != 0) {
            EXPECT_TRUE(
                waitLogged("CSensorFullVideo::StopSensor: ERROR - the sensor thread is "
                           "still telling the host"));
        }
        EXPECT_EQ(ended, 0);
        EXPECT_FALSE(sensor_->IsRunning());
        // The thread is gone: nothing reaches the module any more.
        const std::size_t calls = relay().calls().size();
        platform::clock::advance(10000);
        EXPECT_EQ(relay().calls().size(), calls);
    }
}

// The host lets the reader go from the sensor's report: the release completes and the sensor's
// thread ends with the reader.
TEST_F(FullVideoSensorTest, TheHostMayReleaseTheReaderFromItsCallback) {
    start();
    relay().always(1403, light(2));
    relay().always(1405, status(11));
    const std::size_t threadsBefore = threadCount();
    std::mutex m;
    std::condition_variable changed;
    bool released = false;
    host_.setAction([&](int kind, unsigned value) {
        if (kind != 1 || value != SS_DOCUMENT_PRESENT || released)
            return;
        reader_.reset();  // the last reference
        std::lock_guard guard(m);
        released = true;
        changed.notify_all();
    });
    ASSERT_EQ(sensor_->RunSensor(), 0);
    {
        std::unique_lock guard(m);
        ASSERT_TRUE(
            changed.wait_for(guard, std::chrono::milliseconds(kWaitMs), [&] { return released; }));
    }
    EXPECT_TRUE(waitForThreadCount(threadsBefore - 1));
    host_.setAction(nullptr);
    const std::size_t calls = relay().calls().size();
    platform::clock::advance(10000);
    EXPECT_EQ(relay().calls().size(), calls);
}

struct ChipCase {
    const char* name;
    std::uint16_t chipId;
    int result;
    int defaultExposure;
    bool readsExposure;  // register 9, through E3
};

class SensorChipTest : public FullVideoSensorTest,
                       public ::testing::WithParamInterface<ChipCase> {};

// Only the MT9T001 keeps its exposure in register 9; the other accepted chip keeps the
// sensor's default, and no bytes of an unanswered read become an exposure.
TEST_P(SensorChipTest, DefaultExposureComesOnlyFromTheMt9t001) {
    const ChipCase& c = GetParam();
    SimLegacyReaderConfig config = makerReader(0xC010);
    config.records.chipId = c.chipId;
    ASSERT_EQ(open(config), 0);
    sim::legacy::SimLegacyVideoConfig chip;
    chip.chipId = c.chipId;
    video_ = std::make_unique<sim::legacy::SimLegacyVideo>(sim(), chip);
    lights_ = std::make_unique<sim::legacy::SimLegacyLights>(sim());
    ASSERT_EQ(reader_->Initialize(1, 0, false, false, false), 0);
    sim().firmware().clearLog();
    ri::CSensorFullVideo sensor;
    EXPECT_EQ(sensor.Initialize(reader_.get(), 0), c.result);
    EXPECT_EQ(sensor.defaultExposure(), c.defaultExposure);
    const std::vector<Bytes> reads = sim().firmware().commandsWith(0xE3);
    EXPECT_EQ(std::count(reads.begin(), reads.end(), Bytes{0xE3, 0x09, 0x02}),
              c.readsExposure ? 1 : 0);
    sensor.StopThread();
}

INSTANTIATE_TEST_SUITE_P(Chips, SensorChipTest,
                         ::testing::Values(ChipCase{"Mt9t001", 0x1621, 0, 0x619, true},
                                           ChipCase{"Wide", 0x2B01, 0, 256, false},
                                           ChipCase{"Other", 0x96B1, -1, 256, false}),
                         [](const ::testing::TestParamInfo<ChipCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(FullVideoSensorTest, ARunningSensorEndsWithItsReader) {
    start();
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(waitRounds(2));
    reader_.reset();
    const std::size_t calls = relay().calls().size();
    platform::clock::advance(10000);
    EXPECT_EQ(relay().calls().size(), calls);
}

// The live video of the simulated MT9T001: brightness follows exposure and gains.
struct LevelCase {
    const char* name;
    std::uint16_t shutter;  // register 9
    std::uint16_t gain;     // registers 0x2B-0x2E
    double ratio;           // mean level against shutter 400 at gain 8
};

class SceneLevelTest : public ::testing::TestWithParam<LevelCase> {};

double meanLevel(std::uint16_t shutter, std::uint16_t gain, const SimLitGroups& lit) {
    sim::camreader::SimMt9t001 model;
    const auto write = [&](std::uint16_t reg, std::uint16_t value) {
        model.writeReg(
            reg, {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF)});
    };
    write(0x22, 3);  // skip to 512 x 384, as live video does
    write(0x23, 3);
    write(9, shutter);
    for (std::uint16_t reg : {0x2B, 0x2C, 0x2D, 0x2E})
        write(reg, gain);
    sim::legacy::SimLegacyLiveRenderer renderer(model, sim::legacy::simLegacySceneSettings());
    renderer.withScene([](sim::scene::SimScene& s) {
        s.addDocument({sim::scene::kId1, {1024.0f, 768.0f}, 0.0f});
    });
    std::vector<std::uint8_t> frame(kWidth * kHeight);
    renderer.renderNow(lit, frame.data());
    return cv::mean(cv::Mat(kHeight, kWidth, CV_8UC1, frame.data()))[0];
}

TEST_P(SceneLevelTest, MeanLevelFollowsShutterAndGain) {
    const LevelCase& c = GetParam();
    SimLitGroups infrared;
    infrared.infrared = true;
    const double reference = meanLevel(400, 8, infrared);
    ASSERT_GT(reference, 5.0);
    EXPECT_NEAR(meanLevel(c.shutter, c.gain, infrared) / reference, c.ratio, 0.03 * c.ratio);
}

INSTANTIATE_TEST_SUITE_P(Registers, SceneLevelTest,
                         ::testing::Values(LevelCase{"HalfShutter", 200, 8, 0.5},
                                           LevelCase{"DoubleShutter", 800, 8, 2.0},
                                           LevelCase{"DoubleAnalogGain", 400, 16, 2.0},
                                           LevelCase{"DigitalGain", 400, 0x0808, 2.0}),
                         [](const ::testing::TestParamInfo<LevelCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(SceneLightTest, InfraredShowsTheCardWhiteShowsMoreNoLightShowsLittle) {
    SimLitGroups infrared, white;
    infrared.infrared = true;
    white.white = true;
    const double dark = meanLevel(400, 8, SimLitGroups{});
    const double ir = meanLevel(400, 8, infrared);
    const double lit = meanLevel(400, 8, white);
    EXPECT_LT(dark * 3, ir);
    EXPECT_LT(ir, lit);
}

}  // namespace
}  // namespace ritest
