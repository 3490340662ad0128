// The target-window sensor (type 2 readers) and the glass-target sensor (type 12 readers) on a
// simulated bench reader: the real reader object, image sensor driver and light, the sensor
// model drawing the scene with a printed target in it. Each capture the sensor makes can be
// scripted (target seen, covered, or the capture failing).
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LoggedDeviceTest.h"
#include "SensorRig.h"
#include "bench/SimBench.h"
#include "camreader/SimLitGroups.h"
#include "camreader/SimMt9t001.h"
#include "ci/CCamReaderDevice.h"
#include "sensors/CCamSensorZ14.h"
#include "sensors/CCamSensorZ17.h"

namespace sensortest {
namespace {

using sim::scene::PlacedDocument;
using sim::scene::PlacedTarget;
using sim::scene::SimScene;
using sim::scene::TargetPattern;

// What one capture of the running sensor shows.
enum class Shot { Seen, Covered, Fails };

// Draws through the bench's scene and lets the test act before each frame of a given size.
class HookedRenderer final : public SimFrameRenderer {
public:
    explicit HookedRenderer(std::shared_ptr<SimFrameRenderer> scene) : scene_(std::move(scene)) {}
    void onFrame(std::function<void(const SimFrameRequest&)> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }
    void render(const SimFrameRequest& request, std::uint8_t* out) override {
        std::function<void(const SimFrameRequest&)> hook;
        {
            std::lock_guard lock(mutex_);
            hook = hook_;
        }
        if (hook)
            hook(request);
        scene_->render(request, out);
    }

private:
    std::shared_ptr<SimFrameRenderer> scene_;
    std::mutex mutex_;
    std::function<void(const SimFrameRequest&)> hook_;
};

constexpr std::uint16_t kFx3Product = 0xE2A5;

sim::bench::SimBenchReaderSetup readerOfType(std::uint16_t deviceType) {
    sim::bench::SimBenchReaderSetup s;
    s.productId = kFx3Product;
    s.instance = deviceType == 2 ? L"5&7a1b2c&0&1" : L"5&7a1b2c&0&2";
    s.description = L"Camera reader";
    s.sensor = SimSensorKind::Mt9t001;
    s.lightsVersion = 0x2C10;
    s.identity.guid = kReaderGuid;
    s.identity.time = {2024, 5, 3, 9, 10, 20, 30, 0};
    s.identity.deviceType = deviceType;
    s.identity.installedLights = 0x0003;
    s.identity.serial = 0x1234 + deviceType;
    s.identity.labelSerial = "TG-240509-00" + std::to_string(deviceType);
    return s;
}

// The bar target's place in the XGA frame, and where the sensor array has it (twice as far,
// each template pixel two array pixels wide).
PlacedTarget barTargetAt(int xgaX, int xgaY) {
    return {TargetPattern::BarTarget, {2 * xgaX, 2 * xgaY}, false, 2};
}

// Video mode 13 shows the array from column 256, row 532, unbinned.
PlacedTarget glassTargetAt(int frameX, int frameY) {
    return {TargetPattern::GlassTarget, {frameX + 256, frameY + 532}, false, 1};
}

class TargetSensorTest : public devicetest::LoggedDeviceTest {
protected:
    void TearDown() override {
        if (renderer_)
            renderer_->onFrame(nullptr);
        device_.reset();
        bench_.reset();
        LoggedDeviceTest::TearDown();
    }

    // A reader of the type with the target placed and no document on the glass.
    void build(std::uint16_t deviceType, const PlacedTarget& target) {
        bench_ = std::make_unique<sim::bench::SimBenchReader>(readerOfType(deviceType));
        auto& bench = *bench_;
        renderer_ = std::make_shared<HookedRenderer>(std::shared_ptr<SimFrameRenderer>(
            &bench.scene(), [](SimFrameRenderer*) {}));
        // The type 12 board lights its groups from two bridge GPIO pins.
        std::function<SimLitGroups()> lights = [&bench] { return bench.lights().litGroups(); };
        if (deviceType == 12)
            lights = [&bench] {
                return simLitGroups(wiring::kGpioPairSwapped, nullptr, nullptr,
                                    &bench.reader().bridge());
            };
        bench.sensor().connectFrames(
            {&bench.reader().frames(), &bench.reader().bridge(), lights, renderer_, false});
        bench.scene().withScene([&](SimScene& scene) {
            scene.clearDocuments();
            scene.settings().noiseSigma = 4.0f;
            scene.placeTarget(target);
        });
        bench.reader().plug();
        device_ = std::make_shared<ci::CCamReaderDevice>();
        ASSERT_EQ(device_->GetUsbDevice()->Open(bench.reader().pathA().c_str(), 1), 0);
    }

    int initialize(bool plainEventName = false) {
        return device_->Initialize(1, 1, false, false, plainEventName);
    }

    void setCovered(bool covered) {
        bench_->scene().withScene([&](SimScene& scene) { scene.target()->covered = covered; });
    }

    // From now on each frame of the window's size follows the script: the target seen,
    // covered, or the capture failing; after the script the last entry holds.
    void script(int width, int height, std::vector<Shot> shots) {
        {
            std::lock_guard lock(mutex_);
            shots_.assign(shots.begin(), shots.end());
            captures_ = 0;
        }
        renderer_->onFrame([this, width, height](const SimFrameRequest& request) {
            if (request.width != width || request.height != height)
                return;
            Shot shot;
            Shot next;
            {
                std::lock_guard lock(mutex_);
                shot = shots_.front();
                if (shots_.size() > 1)
                    shots_.pop_front();
                next = shots_.front();
                ++captures_;
            }
            setCovered(shot == Shot::Covered);
            // This frame's read was asked for already: a failure is set up for the next one.
            failReads(next == Shot::Fails);
            signal_.notify();
        });
        failReads(shots.front() == Shot::Fails);
    }
    void failReads(bool fail) {
        bench_->reader().frames().setDefaultBehaviour(fail ? SimReadBehaviour::fail(ERROR_GEN_FAILURE)
                                                           : SimReadBehaviour::complete());
    }
    int captures() {
        std::lock_guard lock(mutex_);
        return captures_;
    }
    bool waitForCaptures(int n) {
        return signal_.waitUntil([&] { return captures() >= n; });
    }

    Signal signal_;
    std::unique_ptr<sim::bench::SimBenchReader> bench_;
    std::shared_ptr<HookedRenderer> renderer_;
    std::shared_ptr<ci::CCamReaderDevice> device_;
    std::mutex mutex_;
    std::deque<Shot> shots_;
    int captures_ = 0;
};

// ---- Target-window sensor ----

TEST_F(TargetSensorTest, Z17CalibrationPointsTheWindowAtTheEvenPlaceBelow) {
    build(2, barTargetAt(333, 211));
    ASSERT_EQ(initialize(), 0);
    ASSERT_EQ(device_->GetSensor(false), &device_->sensorZ17());
    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, "CCamSensorZ17::Calibrate: xmax = 332, ymax  =210"));
    auto& chip = static_cast<SimMt9t001&>(bench_->sensor());
    // The window registers count full-resolution pixels from the array's first column and row.
    EXPECT_EQ(chip.effective(0x02), 2 * 332 + 32);
    EXPECT_EQ(chip.effective(0x01), 2 * 210 + 20);
    EXPECT_EQ(chip.outputWidth(), 256);
    EXPECT_EQ(chip.outputHeight(), 64);
    EXPECT_TRUE(device_->sensorZ17().threadAlive());
    EXPECT_EQ(device_->UnInitialize(), 0);
    EXPECT_FALSE(device_->sensorZ17().threadAlive());
}

TEST_F(TargetSensorTest, Z17CoveredTargetAtCalibrationStartsNoThread) {
    PlacedTarget target = barTargetAt(333, 211);
    target.covered = true;
    build(2, target);
    EXPECT_EQ(initialize(), -20);
    EXPECT_TRUE(contains(logLines(), "CCamSensorZ17::PrepareThread: ERROR - Could not callibrate sensor"));
    EXPECT_FALSE(device_->sensorZ17().threadAlive());
}

struct HistoryCase {
    const char* name;
    std::vector<Shot> shots;
    // The frame (counted from the first the script covers) whose analysis sends each note.
    std::vector<int> noteAfter;
    std::vector<Note> notes;
    bool failing = false;
};

class Z17HistoryTest : public TargetSensorTest, public ::testing::WithParamInterface<HistoryCase> {};

// Presence needs two misses in a row and one sighting ends it; a failed capture moves the ring
// on, so the next good analysis pairs with the older entry.
TEST_P(Z17HistoryTest, ReportsFromTheLastTwoAnalyses) {
    const HistoryCase& c = GetParam();
    build(2, barTargetAt(120, 401));
    ASSERT_EQ(initialize(), 0);
    ISensor* sensor = device_->GetSensor(false);
    Host host(signal_);
    std::vector<int> seenAt;
    host.onCallback([&] { seenAt.push_back(captures()); });
    ASSERT_EQ(sensor->SetParameter(SP_CALLBACK, &host.function), 0);
    script(256, 64, c.shots);
    ASSERT_EQ(sensor->RunSensor(), 0);
    ASSERT_TRUE(waitForCaptures(static_cast<int>(c.shots.size()) + 1));
    EXPECT_EQ(sensor->StopSensor(), 0);
    EXPECT_EQ(host.notes(), c.notes);
    EXPECT_EQ(seenAt, c.noteAfter);
    EXPECT_EQ(contains(logLines(), "CSensorZ17::GetStateReal ERROR - GetRawFrame = "), c.failing);
    EXPECT_EQ(device_->UnInitialize(), 0);
}

const HistoryCase kHistoryCases[] = {
    {"OneMissIsNotPresence", {Shot::Seen, Shot::Covered, Shot::Seen, Shot::Covered, Shot::Seen},
     {}, {}},
    {"TwoMissesThenASighting",
     {Shot::Seen, Shot::Covered, Shot::Covered, Shot::Covered, Shot::Seen, Shot::Seen},
     {3, 5},
     {{1, 1}, {1, 0}}},
    // The chip tries a failed read once more on its alternate interface: two failing frames
    // make one failed capture.
    {"FailedCaptureKeepsTheOlderEntry",
     {Shot::Covered, Shot::Fails, Shot::Fails, Shot::Covered, Shot::Covered, Shot::Seen},
     {5, 6},
     {{1, 1}, {1, 0}},
     true},
};
INSTANTIATE_TEST_SUITE_P(Cycles, Z17HistoryTest, ::testing::ValuesIn(kHistoryCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sensortest
