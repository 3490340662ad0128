// The target-window sensor (type 2 readers) and the glass-target sensor (type 12 readers) on a
// simulated bench reader: the real reader object, image sensor driver and light, the sensor
// model drawing the scene with a printed target in it. Each capture the sensor makes can be
// scripted (target seen, covered, or the capture failing).
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoggedDeviceTest.h"
#include "SensorRig.h"
#include "bench/SimBench.h"
#include "camreader/SimLitGroups.h"
#include "camreader/SimMt9t001.h"
#include "ci/CCamReaderDevice.h"
#include "hostthread/HostThread.h"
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
    s.identity.abilities = 0x00100000;  // one indicator diode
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
        renderer_ = std::make_shared<HookedRenderer>(
            std::shared_ptr<SimFrameRenderer>(&bench.scene(), [](SimFrameRenderer*) {}));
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
        bench_->reader().frames().setDefaultBehaviour(
            fail ? SimReadBehaviour::fail(ERROR_GEN_FAILURE) : SimReadBehaviour::complete());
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
    EXPECT_TRUE(
        contains(logLines(), "CCamSensorZ17::PrepareThread: ERROR - Could not callibrate sensor"));
    EXPECT_FALSE(device_->sensorZ17().threadAlive());
}

struct HistoryCase {
    const char* name;
    std::uint16_t deviceType;
    std::vector<Shot> shots;
    // The frame (counted from the first the script covers) whose analysis sends each note.
    std::vector<int> noteAfter;
    std::vector<Note> notes;
    bool failing = false;
};

class HistoryTest : public TargetSensorTest, public ::testing::WithParamInterface<HistoryCase> {};

// Presence needs two misses in a row and one sighting ends it; a failed capture moves the ring
// on, so the next good analysis pairs with the older entry.
TEST_P(HistoryTest, ReportsFromTheLastTwoAnalyses) {
    const HistoryCase& c = GetParam();
    const bool bar = c.deviceType == 2;
    build(c.deviceType, bar ? barTargetAt(120, 401) : glassTargetAt(901, 33));
    ASSERT_EQ(initialize(), 0);
    ISensor* sensor = device_->GetSensor(false);
    Host host(signal_);
    std::vector<int> seenAt;
    host.onCallback([&] { seenAt.push_back(captures()); });
    ASSERT_EQ(sensor->SetParameter(SP_CALLBACK, &host.function), 0);
    if (bar)
        script(256, 64, c.shots);
    else
        script(1536, 500, c.shots);
    ASSERT_EQ(sensor->RunSensor(), 0);
    ASSERT_TRUE(waitForCaptures(static_cast<int>(c.shots.size()) + 1));
    EXPECT_EQ(sensor->StopSensor(), 0);
    EXPECT_EQ(host.notes(), c.notes);
    EXPECT_EQ(seenAt, c.noteAfter);
    EXPECT_EQ(contains(logLines(), bar ? "CSensorZ17::GetStateReal ERROR - GetRawFrame = "
                                       : "CCamSensorZ14::GetStateReal ERROR - GetRawFrame = "),
              c.failing);
    EXPECT_EQ(device_->UnInitialize(), 0);
}

const HistoryCase kHistoryCases[] = {
    {"Z17OneMissIsNotPresence",
     2,
     {Shot::Seen, Shot::Covered, Shot::Seen, Shot::Covered, Shot::Seen},
     {},
     {}},
    {"Z17TwoMissesThenASighting",
     2,
     {Shot::Seen, Shot::Covered, Shot::Covered, Shot::Covered, Shot::Seen, Shot::Seen},
     {3, 5},
     {{1, 1}, {1, 0}}},
    // The chip tries a failed read once more on its alternate interface: two failing frames
    // make one failed capture.
    {"Z17FailedCaptureKeepsTheOlderEntry",
     2,
     {Shot::Covered, Shot::Fails, Shot::Fails, Shot::Covered, Shot::Covered, Shot::Seen},
     {5, 6},
     {{1, 1}, {1, 0}},
     true},
    {"Z14OnePresentJudgementIsNotPresence",
     12,
     {Shot::Seen, Shot::Covered, Shot::Seen, Shot::Covered, Shot::Seen},
     {},
     {}},
    {"Z14TwoPresentThenOneAbsent",
     12,
     {Shot::Covered, Shot::Seen, Shot::Covered, Shot::Covered, Shot::Seen, Shot::Seen},
     {4, 5},
     {{1, 1}, {1, 0}}},
    {"Z14FailedCaptureKeepsTheOlderEntry",
     12,
     {Shot::Covered, Shot::Fails, Shot::Fails, Shot::Covered, Shot::Covered, Shot::Seen},
     {5, 6},
     {{1, 1}, {1, 0}},
     true},
};
INSTANTIATE_TEST_SUITE_P(Cycles, HistoryTest, ::testing::ValuesIn(kHistoryCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct TimingCase {
    const char* name;
    std::uint16_t deviceType;
    Shot shot;  // every frame
    std::uint64_t startDelayMs;
    std::uint64_t periodMs;
};

class TimingTest : public TargetSensorTest, public ::testing::WithParamInterface<TimingCase> {};

// The thread waits its start delay, then captures once a period plus the capture's own time
// (on the platform clock).
TEST_P(TimingTest, StartDelayAndPeriodOfTheState) {
    const TimingCase& c = GetParam();
    const bool bar = c.deviceType == 2;
    build(c.deviceType, bar ? barTargetAt(400, 100) : glassTargetAt(200, 300));
    std::vector<std::uint64_t> times;
    bool calibrated = false;
    renderer_->onFrame([&](const SimFrameRequest& request) {
        if (request.width != (bar ? 256 : 1536))
            return;
        bool cover = false;
        {
            std::lock_guard lock(mutex_);
            times.push_back(platform::clock::nowMs());
            cover = calibrated && c.shot == Shot::Covered;
        }
        // This frame shows what the next one is to show.
        setCovered(cover);
        signal_.notify();
    });
    const std::uint64_t before = platform::clock::nowMs();
    ASSERT_EQ(initialize(), 0);
    std::size_t calibrationFrames = 0;
    {
        std::lock_guard lock(mutex_);
        calibrationFrames = times.size();
        calibrated = true;
    }
    setCovered(c.shot == Shot::Covered);
    ASSERT_EQ(device_->GetSensor(false)->RunSensor(), 0);
    ASSERT_TRUE(signal_.waitUntil([&] {
        std::lock_guard lock(mutex_);
        return times.size() >= calibrationFrames + 5;
    }));
    EXPECT_EQ(device_->UnInitialize(), 0);
    std::lock_guard lock(mutex_);
    EXPECT_GE(times[calibrationFrames] - before, c.startDelayMs);
    // The capture itself takes less than 100 ms of the clock here; a cycle that found the
    // device busy adds a period, so only the shortest cycle is bounded above.
    std::uint64_t shortest = ~std::uint64_t{0};
    for (std::size_t i = calibrationFrames + 2; i < calibrationFrames + 5; ++i) {
        EXPECT_GE(times[i] - times[i - 1], c.periodMs) << i;
        shortest = std::min(shortest, times[i] - times[i - 1]);
    }
    EXPECT_LT(shortest, c.periodMs + 100);
}

const TimingCase kTimingCases[] = {
    {"Z17Absent", 2, Shot::Seen, 2500, 100},
    {"Z17Present", 2, Shot::Covered, 2500, 500},
    {"Z14Absent", 12, Shot::Seen, 3000, 300},
    {"Z14Present", 12, Shot::Covered, 3000, 500},
};
INSTANTIATE_TEST_SUITE_P(Clock, TimingTest, ::testing::ValuesIn(kTimingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Glass-target sensor ----

// A match in the frame's last possible column and row (odd) gives the even origin below, whose
// window still lies inside the frame.
TEST_F(TargetSensorTest, Z14TargetAtTheFramesEdgeGivesTheEvenOriginBelow) {
    build(12, glassTargetAt(1279, 371));
    ASSERT_EQ(initialize(), 0);
    ASSERT_EQ(device_->GetSensor(false), &device_->sensorZ14());
    EXPECT_EQ(device_->sensorZ14().targetX(), 1278);
    EXPECT_EQ(device_->sensorZ14().targetY(), 370);
    EXPECT_TRUE(device_->sensorZ14().threadAlive());
    EXPECT_EQ(device_->UnInitialize(), 0);
}

TEST_F(TargetSensorTest, Z14DocumentOnTheReaderAtInitializeStartsNoThread) {
    build(12, glassTargetAt(640, 200));
    bench_->scene().withScene([](SimScene& scene) {
        scene.addDocument({sim::scene::kId1, {640.0f + 256 + 128, 200.0f + 532 + 64}, 3.0f});
    });
    EXPECT_EQ(initialize(), -20);
    EXPECT_TRUE(
        contains(logLines(), "CCamSensorZ14::PrepareThread: ERROR - Could not callibrate sensor"));
    EXPECT_FALSE(device_->sensorZ14().threadAlive());
}

// ---- Both sensors ----

class BothSensorsTest : public TargetSensorTest, public ::testing::WithParamInterface<int> {
protected:
    void buildAndStart() {
        build(static_cast<std::uint16_t>(GetParam()),
              GetParam() == 2 ? barTargetAt(300, 500) : glassTargetAt(100, 100));
        ASSERT_EQ(initialize(), 0);
        sensor_ = device_->GetSensor(false);
        ASSERT_NE(sensor_, nullptr);
    }
    ISensor* sensor_ = nullptr;
};

// The host's function calls back into the sensor, and the host ends the sensor meanwhile: the
// thread is joined without the device lock, so neither waits for the other.
TEST_P(BothSensorsTest, CallbackCallingGetStateAndStopSensorDuringUninitialize) {
    buildAndStart();
    Host host(signal_);
    std::atomic<bool> uninitializing{false};
    std::atomic<int> seenState{-1};
    host.onCallback([&] {
        signal_.notify();  // the note is in
        signal_.waitUntil([&] { return uninitializing.load(); });
        int state = -1;
        sensor_->GetState(&state);
        seenState = state;
        sensor_->StopSensor();
    });
    ASSERT_EQ(sensor_->SetParameter(SP_CALLBACK, &host.function), 0);
    setCovered(true);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(host.waitForNotes(1));
    std::atomic<int> ended{1};
    std::thread stopper([&] {
        uninitializing = true;
        signal_.notify();
        ended = device_->UnInitialize();
    });
    stopper.join();
    // The end waits 500 ms (real time) for a thread inside the host's function: on a loaded
    // machine the host's own calls may take longer, and the end then says so and lets the
    // thread go, which ends on its own once the host returns.
    if (ended != 0) {
        EXPECT_EQ(ended, static_cast<int>(0x80004005u));
        EXPECT_TRUE(contains(logLines(), "the sensor thread is still in the host's callback"));
    }
    EXPECT_TRUE(hostthread::HostThread::waitAllOver(20000)) << "the sensor thread did not end";
    EXPECT_FALSE(sensor_->IsRunning());
    EXPECT_EQ(host.notes(), (std::vector<Note>{{1, 1}}));
    EXPECT_EQ(seenState.load(), SS_DOCUMENT_PRESENT);  // published before the call
}

// The host's function ends the sensor on its own thread (at the report that the target is seen
// again, so that the next calibration sees it too); initialised and started again, the sensor
// measures and reports a covered target once more.
TEST_P(BothSensorsTest, EndedFromTheCallbackReportsAgainAfterInitialize) {
    buildAndStart();
    Host host(signal_);
    std::atomic<int> ended{1};
    std::atomic<int> calls{0};
    ISensor* sensor = sensor_;
    host.onCallback([&] {
        if (++calls == 2)
            ended = sensor->Uninitialize();
    });
    ASSERT_EQ(sensor->SetParameter(SP_CALLBACK, &host.function), 0);
    setCovered(true);
    ASSERT_EQ(sensor->RunSensor(), 0);
    ASSERT_TRUE(host.waitForNotes(1));
    setCovered(false);
    ASSERT_TRUE(signal_.waitUntil([&] { return ended == 0; }));

    ASSERT_EQ(sensor->Initialize(device_.get(), 1), 0);
    ASSERT_EQ(sensor->RunSensor(), 0);
    setCovered(true);
    ASSERT_TRUE(host.waitForNotes(3));
    EXPECT_EQ(host.notes(), (std::vector<Note>{{1, 1}, {1, 0}, {1, 1}}));
    EXPECT_EQ(device_->UnInitialize(), 0);
    EXPECT_FALSE(sensor->IsRunning());
}

// Two host threads end the sensor at once while its thread is inside the host's function, which
// holds it until both ends returned: the ends run one after the other (each gives up on the
// thread the host still holds after its bound, and says so).
TEST_P(BothSensorsTest, TwoHostEndsRunOneAfterTheOther) {
    buildAndStart();
    Host host(signal_);
    EndsFromTwoHosts ends(host, signal_);
    ASSERT_EQ(sensor_->SetParameter(SP_CALLBACK, &host.function), 0);
    setCovered(true);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(host.waitForNotes(1));
    logLines();
    const std::vector<int> results = ends.run(*sensor_);
    EXPECT_TRUE(hostthread::HostThread::waitAllOver(20000)) << "the sensor thread did not end";
    const std::vector<std::string> lines = logLines();
    const std::string order = callOrder(
        lines, GetParam() == 2 ? "CCamSensorZ17::Uninitialize: " : "CCamSensorZ14::Uninitialize: ");
    EXPECT_EQ(order.find("SS"), std::string::npos) << "the ends overlapped: " << order;
    for (int r : results)
        EXPECT_TRUE(r == 0 || r == static_cast<int>(0x80004005u)) << r;
    EXPECT_FALSE(sensor_->IsRunning());
}

// On the bench: a document laid over the target and taken away again reaches the host through
// its function, and through the named event when it set none.
TEST_P(BothSensorsTest, DocumentOverTheTargetReachesTheHost) {
    build(static_cast<std::uint16_t>(GetParam()),
          GetParam() == 2 ? barTargetAt(300, 500) : glassTargetAt(100, 100));
    ASSERT_EQ(initialize(/*plainEventName=*/true), 0);
    sensor_ = device_->GetSensor(false);
    const cv::Point2f centre = GetParam() == 2 ? cv::Point2f(600 + 256, 1000 + 64)
                                               : cv::Point2f(100 + 256 + 128, 100 + 532 + 64);
    const auto layDocument = [&](bool on) {
        bench_->scene().withScene([&](SimScene& scene) {
            scene.clearDocuments();
            if (on)
                scene.addDocument({sim::scene::kId1, centre, -2.0f});
        });
    };
    HANDLE event = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, kPlainEventName);
    ASSERT_NE(event, nullptr);
    const auto waitEvent = [&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until)
            if (WaitForSingleObject(event, 100) == WAIT_OBJECT_0)
                return true;
        return false;
    };
    const auto state = [&] {
        int s = -1;
        EXPECT_EQ(sensor_->GetState(&s), 0);
        return s;
    };
    ASSERT_EQ(sensor_->RunSensor(), 0);
    layDocument(true);
    ASSERT_TRUE(waitEvent());
    EXPECT_EQ(state(), SS_DOCUMENT_PRESENT);
    layDocument(false);
    ASSERT_TRUE(waitEvent());
    EXPECT_EQ(state(), SS_DOCUMENT_ABSENT);

    Host host(signal_);
    ASSERT_EQ(sensor_->SetParameter(SP_CALLBACK, &host.function), 0);
    layDocument(true);
    ASSERT_TRUE(host.waitForNotes(1));
    layDocument(false);
    ASSERT_TRUE(host.waitForNotes(2));
    EXPECT_EQ(host.notes(), (std::vector<Note>{{1, 1}, {1, 0}}));
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(device_->UnInitialize(), 0);
    CloseHandle(event);
}

// The host initialises the running sensor again from another thread, with a frame of the
// thread's between any two calls: each call succeeds and the thread goes on reporting a covered
// and an uncovered target once each.
TEST_P(BothSensorsTest, InitializedAgainFromAnotherThreadWhileRunningKeepsReporting) {
    buildAndStart();
    Host host(signal_);
    std::atomic<int> frames{0};
    renderer_->onFrame([&](const SimFrameRequest&) {
        ++frames;
        signal_.notify();
    });
    ASSERT_EQ(sensor_->SetParameter(SP_CALLBACK, &host.function), 0);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    std::vector<int> results;
    std::thread initializer([&] {
        for (int i = 0; i < 3; ++i) {
            results.push_back(sensor_->Initialize(device_.get(), 1));
            // Only the thread captures after the call returned.
            const int after = frames;
            if (!signal_.waitUntil([&] { return frames > after; }))
                break;
        }
    });
    initializer.join();
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0}));
    EXPECT_TRUE(sensor_->IsRunning());
    setCovered(true);
    ASSERT_TRUE(host.waitForNotes(1));
    setCovered(false);
    ASSERT_TRUE(host.waitForNotes(2));
    EXPECT_EQ(host.notes(), (std::vector<Note>{{1, 1}, {1, 0}}));
    EXPECT_EQ(device_->UnInitialize(), 0);
    EXPECT_FALSE(sensor_->IsRunning());
}

INSTANTIATE_TEST_SUITE_P(Types, BothSensorsTest, ::testing::Values(2, 12),
                         [](const auto& info) { return "Type" + std::to_string(info.param); });

// Stopping a sensor that is not running still shows the stopped diode, unless the host turned
// the indicator off.
TEST_F(TargetSensorTest, Z17StopWhenNotRunningShowsTheStoppedDiode) {
    build(2, barTargetAt(10, 10));
    ASSERT_EQ(initialize(), 0);
    ILight* light = device_->GetLight(false);
    ISensor* sensor = device_->GetSensor(false);
    const auto diode = [&] {
        DiodeColorParams p{0, 0, 0};
        EXPECT_EQ(light->ExecuteCommand(LEC_GET_DIODE_COLOR, &p), 0);
        return Diode{p.colour, p.diode, p.mode};
    };
    const auto setDiode = [&](int colour) {
        DiodeColorParams p{colour, 0, 0};
        ASSERT_EQ(light->ExecuteCommand(LEC_DIODE_COLOR, &p), 0);
    };
    setDiode(2);
    EXPECT_EQ(sensor->StopSensor(), 0);
    EXPECT_EQ(diode(), (Diode{3, 0, 0}));
    setDiode(2);
    std::uint8_t off = 1;
    ASSERT_EQ(sensor->SetParameter(SP_NO_INDICATOR, &off), 0);
    EXPECT_EQ(sensor->StopSensor(), 0);
    EXPECT_EQ(diode(), (Diode{2, 0, 0}));
    EXPECT_EQ(device_->UnInitialize(), 0);
}

// ---- Without a reader ----

struct ParameterCase {
    const char* name;
    int id;
    int result;
    int byteAfter;  // what the caller's byte (5 before) holds afterwards
};

class TargetParameterTest : public ::testing::TestWithParam<ParameterCase> {};

TEST_P(TargetParameterTest, BothSensorsAnswerTheTable) {
    const ParameterCase& c = GetParam();
    ci::CCamSensorZ17 z17;
    ci::CCamSensorZ14 z14;
    for (ISensor* sensor : {static_cast<ISensor*>(&z17), static_cast<ISensor*>(&z14)}) {
        std::uint8_t byte = 5;
        EXPECT_EQ(sensor->SetParameter(c.id, &byte), c.result);
        EXPECT_EQ(byte, c.byteAfter);
        EXPECT_EQ(sensor->SetParameter(c.id, nullptr), -2);
    }
}

const ParameterCase kParameterCases[] = {
    {"NoIndicator", SP_NO_INDICATOR, 0, 5},
    {"DocumentBounds", SP_DOCUMENT_BOUNDS, -30, 5},
    {"Three", 3, 0, 5},
    {"BoundsCommand", SP_BOUNDS_COMMAND, 0, 5},
    {"Motor", SP_MOTOR, 0, 5},
    {"Watchdog", SP_WATCHDOG, 0, 5},
    {"ImageHolder", SP_CALLBACK_IMAGE, 0, 5},
    {"IsVideoSensor", SP_IS_VIDEO_SENSOR, 0, 1},
    {"Unknown", 99, 0, 5},
};
INSTANTIATE_TEST_SUITE_P(Ids, TargetParameterTest, ::testing::ValuesIn(kParameterCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a chip (never initialised) stopping the glass-target sensor is refused and starting it
// does nothing; the target-window sensor refuses both.
TEST(TargetSensorWithoutChip, RunAndStop) {
    ci::CCamSensorZ14 z14;
    EXPECT_EQ(z14.StopSensor(), -2);
    EXPECT_EQ(z14.RunSensor(), 0);
    EXPECT_FALSE(z14.IsRunning());
    ci::CCamSensorZ17 z17;
    EXPECT_EQ(z17.StopSensor(), -32);
    EXPECT_EQ(z17.RunSensor(), -32);
    EXPECT_EQ(z17.Initialize(nullptr, 1), -2);
    EXPECT_EQ(z14.Initialize(nullptr, 1), -2);
    for (int id = 0; id <= 14; ++id) {
        EXPECT_EQ(z17.SetParameter(id, nullptr), -2) << id;
        EXPECT_EQ(z14.SetParameter(id, nullptr), -2) << id;
    }
}

}  // namespace
}  // namespace sensortest
