// The older readers' full-video presence sensor on a simulated MT9T001 reader, with the real
// detection module behind a relay that records what reaches it: light requests and captures,
// notifications to the host, pacing on the virtual clock, the module's commands and the end of
// the sensor's thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <opencv2/core.hpp>
#include <tuple>

#include "DetectionRelay.h"
#include "LegacyReaderFixture.h"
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
    void clear() {
        std::lock_guard guard(mutex_);
        reports_.clear();
        images_.clear();
    }

private:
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
    return ModulePatch{false, {{"DetectStatus", detectStatus}, {"SleepTime", sleepTime}}};
}
ModulePatch light(int needLight) {
    return ModulePatch{false, {{"NeedLight", needLight}}};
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
            const SimLitGroups lit = sim::legacy::simLegacyLitGroups(lights_.get(), sim(), deviceType);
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
    std::shared_ptr<sim::legacy::SimLegacySceneRenderer> scene_;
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

}  // namespace
}  // namespace ritest
