// Older readers end to end on the simulated benches: found at their own driver's path, read as
// the list reads a reader, opened through the library's entry with that path, started with the
// presence sensor their device type calls for, lit frames captured and written as images; and a
// camera reader and an older reader plugged and used together.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <typeinfo>
#include <vector>

#include "Capture.h"
#include "OlderReaders.h"
#include "Watch.h"
#include "access/DeviceListApi.h"
#include "access/ReaderLibrary.h"
#include "bench/SimBench.h"
#include "ci/ILight.h"
#include "ci/IReaderDevice.h"
#include "ci/ISensor.h"
#include "logging/Logger.h"
#include "modularity/ModuleOrchestrator.h"
#include "ri/CReaderDevice.h"
#include "vidrasense/Vidrasense.h"

namespace {

// The live-video sensor hands its frames to the detection module of its process, as in the
// library.
common::modularity::ModuleRegistration<vidrasense::Vidrasense> detection;

using readertool::RawFrame;
using readertool::StepFailure;
using sim::bench::SimBench;

constexpr int kFullMode = 1;   // 2048 x 1536
constexpr int kLiveMode = 15;  // 512 x 384

class OlderEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::clock::useVirtual(0);
        platform::debugOutput::startCapture();
        common::log::Logger::instance()->setEnabled(true);
        char pattern[] = "/tmp/older-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        for (auto& device : devices_)
            ReleaseReaderDevice(std::move(device), true);
        devices_.clear();
        bench_.reset();
        DeviceList list{};
        GetDevicesListLocked(&list);  // frees the last list's records
        common::log::Logger::instance()->setEnabled(false);
        platform::debugOutput::stopCapture();
        platform::devices::reset();
        platform::devicetree::reset();
        platform::registry::reset();
        platform::clock::useReal();
        std::filesystem::remove_all(dir_);
    }

    void plug(const char* bench) {
        bench_ = SimBench::make(bench);
        ASSERT_NE(bench_, nullptr);
        bench_->plug();
    }
    // Opened through the library's entry and started fully (lights, stored calibration).
    IReaderDevice* openAndStart(const std::string& path, bool video = false) {
        std::shared_ptr<IReaderDevice> device = OpenReaderDevice(path.c_str(), 0);
        if (device == nullptr)
            return nullptr;
        EXPECT_EQ(device->Initialize(1, 0, video, false, false), 0);
        devices_.push_back(std::move(device));
        return devices_.back().get();
    }
    static RawFrame grab(IReaderDevice& device, int mode, int light) {
        RawFrame frame;
        StepFailure failure;
        EXPECT_TRUE(readertool::grabFrame(device, mode, light, frame, failure))
            << failure.step << " " << failure.result;
        return frame;
    }

    std::string dir_;
    std::unique_ptr<SimBench> bench_;
    std::vector<std::shared_ptr<IReaderDevice>> devices_;
};

double mean(const RawFrame& f, int x, int y, int w, int h) {
    double sum = 0;
    for (int row = y; row < y + h; ++row)
        for (int col = x; col < x + w; ++col)
            sum += f.pixels[static_cast<std::size_t>(row) * f.width + col];
    return sum / (static_cast<double>(w) * h);
}

// The ID card lies in the middle of the glass, its printed lines on the left half; right of
// them the card is plain. The corner shows the bare glass.
double cardOverGlass(const RawFrame& f) {
    const int w = f.width / 10;
    const int h = f.height / 10;
    return mean(f, f.width * 64 / 100, (f.height - h) / 2, w, h) - mean(f, 0, 0, w, h);
}

struct OlderCase {
    const char* name;
    const char* bench;
    int deviceType;
    // As the list composes it: GUID bytes 8 and 9, the MT9T001's nibble 2 over byte 10's low
    // nibble, and the month.
    std::uint32_t serial;
    bool video;                    // the host asks for the live-video sensor
    const std::type_info* sensor;  // the presence sensor the reader object chooses
};

void PrintTo(const OlderCase& c, std::ostream* os) {
    *os << c.name;
}

class OlderBenchTest : public OlderEndToEndTest, public ::testing::WithParamInterface<OlderCase> {};

TEST_P(OlderBenchTest, FoundAtItsDriversPathOpenedStartedAndCaptures) {
    const OlderCase& c = GetParam();
    plug(c.bench);
    DeviceList list{};
    EXPECT_EQ(GetDevicesListLocked(&list), kDeviceListNoReader) << "the camera list stays empty";

    const std::vector<readertool::OlderReaderPath> older = readertool::olderReaderPaths();
    ASSERT_EQ(older.size(), 1u);
    EXPECT_EQ(older[0].path, bench_->olderReader(0).path());
    DeviceListRecord record{};
    ASSERT_EQ(ReadDeviceListRecord(older[0].path.c_str(), &record), kDeviceListOk);
    EXPECT_EQ(record.size, sizeof record);
    EXPECT_EQ(record.serialNumber, c.serial);
    EXPECT_EQ(record.firmwareVersion, 0x0812u);

    IReaderDevice* device = openAndStart(older[0].path, c.video);
    ASSERT_NE(device, nullptr);
    auto* reader = dynamic_cast<ri::CReaderDevice*>(device);
    ASSERT_NE(reader, nullptr) << "an older reader object";
    EXPECT_EQ(reader->deviceType(), c.deviceType);
    EXPECT_EQ(reader->chipId(), 0x1621);
    ISensor* sensor = device->GetSensor(true);
    ASSERT_NE(sensor, nullptr);
    EXPECT_EQ(typeid(*sensor), *c.sensor);

    // The target benches start with empty glass: the card is laid on it.
    bench_->olderReader(0).applyStep({0, sim::scene::SceneEvent::Place, 0.5f, 0.5f, 4.0f});
    for (int light : {LM_WHITE, LM_IR}) {
        const RawFrame frame = grab(*device, kFullMode, light);
        ASSERT_EQ(frame.pixels.size(), 2048u * 1536u);
        EXPECT_GT(cardOverGlass(frame), 15.0) << "light " << light;
        const std::string path = dir_ + "/older-" + std::to_string(light) + ".png";
        EXPECT_EQ(readertool::writeFrame(frame, false, path), 0);
        EXPECT_GT(std::filesystem::file_size(path), 0u);
    }
    const RawFrame live = grab(*device, kLiveMode, LM_IR);
    EXPECT_EQ(live.width, 512);
    EXPECT_EQ(live.height, 384);
}

const OlderCase kOlderCases[] = {
    {"DocumentSwitch", "older-switch", 3, 0x052F36A8, true, &typeid(ri::CSensor)},
    {"TargetWindow", "older-target", 2, 0x092A5E93, false, &typeid(ri::CSensorZ17)},
    {"GlassTarget", "older-glass", 12, 0x02231C86, false, &typeid(ri::CSensorZ14)},
    {"LiveVideo", "older-video", 1, 0x112D49B7, true, &typeid(ri::CSensorFullVideo)},
};

INSTANTIATE_TEST_SUITE_P(Benches, OlderBenchTest, ::testing::ValuesIn(kOlderCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OlderEndToEndTest, BothFamiliesOnOneBenchAreListedOpenedAndUsedTogether) {
    plug("mixed");
    DeviceList list{};
    ASSERT_EQ(GetDevicesListLocked(&list), kDeviceListOk);
    ASSERT_EQ(list.count, 1) << "the older reader stays out of the camera readers' list";
    EXPECT_EQ(list.records[0].serialNumber, 0x032D649Fu);
    const std::string cameraPath = list.records[0].devicePath;
    const std::vector<readertool::OlderReaderPath> older = readertool::olderReaderPaths();
    ASSERT_EQ(older.size(), 1u);

    IReaderDevice* camera = openAndStart(cameraPath);
    IReaderDevice* olderReader = openAndStart(older[0].path);
    ASSERT_NE(camera, nullptr);
    ASSERT_NE(olderReader, nullptr);
    int isCamera = -1;
    ASSERT_EQ(camera->IsCamReader(&isCamera), 0);
    EXPECT_EQ(isCamera, 1);
    ASSERT_EQ(olderReader->IsCamReader(&isCamera), 0);
    EXPECT_EQ(isCamera, 0);

    // Captures alternate between the two; each keeps its own sensor, lights and settings.
    for (int round = 0; round < 2; ++round) {
        for (int light : {LM_WHITE, LM_IR}) {
            const RawFrame fromCamera = grab(*camera, kFullMode, light);
            const RawFrame fromOlder = grab(*olderReader, kFullMode, light);
            EXPECT_GT(cardOverGlass(fromCamera), 30.0);
            EXPECT_GT(cardOverGlass(fromOlder), 15.0);
        }
    }
    // The list still finds the one camera reader while both are open.
    ASSERT_EQ(GetDevicesListLocked(&list), kDeviceListOk);
    ASSERT_EQ(list.count, 1);
    EXPECT_EQ(list.records[0].serialNumber, 0x032D649Fu);
}

// ---- Presence, end to end ----

// Waits on the bench's clock for a kind-1 report of the state; false after timeoutMs. The
// presence tests watch on the lockstep clock, as the tool's own watch does: it moves only while
// every thread waits, so a bound on it is the sensor's time, whatever the machine's load.
bool waitForState(readertool::ReportCollector& collector, unsigned state, std::uint64_t timeoutMs) {
    const std::uint64_t start = platform::clock::nowMs();
    while (platform::clock::nowMs() - start < timeoutMs) {
        for (const readertool::SensorReport& r : collector.take(100))
            if (r.kind == kSensorCallbackState && r.value == state)
                return true;
    }
    return false;
}

constexpr std::uint64_t kReportWithinMs = 20000;

TEST_F(OlderEndToEndTest, LiveVideoReaderReportsAPlacedDocumentItsPositionAndItsRemoval) {
    plug("older-video");
    sim::bench::SimBenchOlderReader& glass = bench_->olderReader(0);
    std::shared_ptr<IReaderDevice> device = OpenReaderDevice(glass.path().c_str(), 0);
    ASSERT_NE(device, nullptr);
    devices_.push_back(device);
    ASSERT_EQ(device->Initialize(1, 1, true, false, false), 0);
    ISensor* sensor = device->GetSensor(false);
    ASSERT_NE(dynamic_cast<ri::CSensorFullVideo*>(sensor), nullptr);
    const std::vector<sim::scene::SceneStep> steps = glass.setup().timeline.steps();
    ASSERT_EQ(steps.size(), 3u);
    sim::scene::SceneSettings scene;
    glass.withScene([&scene](sim::scene::SimScene& s) { scene = s.settings(); });

    readertool::ReportCollector collector(*sensor);
    ASSERT_EQ(readertool::watchWholeGlass(*sensor), 0);
    glass.applyStep(steps[0]);
    platform::clock::useLockstep(platform::clock::nowMs());
    ASSERT_EQ(sensor->RunSensor(), 0);
    glass.applyStep(steps[1]);
    ASSERT_TRUE(waitForState(collector, SS_DOCUMENT_PRESENT, kReportWithinMs));
    float bounds[12] = {};
    ASSERT_EQ(sensor->SetParameter(SP_DOCUMENT_BOUNDS, bounds), 0);
    sim::scene::Corners corners;
    for (int k = 0; k < 4; ++k)
        corners[static_cast<std::size_t>(k)] = {bounds[2 * k], bounds[2 * k + 1]};
    EXPECT_LE(
        sim::scene::cornerDistance(sim::scene::SceneTimeline::truth(steps[1], scene), corners),
        0.02f);
    glass.applyStep(steps[2]);
    ASSERT_TRUE(waitForState(collector, SS_DOCUMENT_ABSENT, kReportWithinMs));
    ASSERT_EQ(sensor->StopSensor(), 0);
    platform::clock::useVirtual(platform::clock::nowMs());

    // The card back on the glass, captured under white, infrared and no light.
    glass.applyStep(steps[1]);
    std::vector<RawFrame> frames;
    for (int light : {LM_WHITE, LM_IR, LM_OFF}) {
        frames.push_back(grab(*device, kFullMode, light));
        const std::string path = dir_ + "/older-" + std::to_string(light) + ".png";
        EXPECT_EQ(readertool::writeFrame(frames.back(), false, path), 0);
        EXPECT_GT(std::filesystem::file_size(path), 0u);
    }
    EXPECT_GT(cardOverGlass(frames[1]), cardOverGlass(frames[2]) + 20.0)
        << "infrared lights the card, no light leaves it dark";
}

TEST_F(OlderEndToEndTest, TargetWindowReaderReportsThePlacementThroughItsTarget) {
    plug("older-target");
    sim::bench::SimBenchOlderReader& glass = bench_->olderReader(0);
    std::shared_ptr<IReaderDevice> device = OpenReaderDevice(glass.path().c_str(), 0);
    ASSERT_NE(device, nullptr);
    devices_.push_back(device);
    ASSERT_EQ(device->Initialize(1, 1, false, false, false), 0);
    ISensor* sensor = device->GetSensor(false);
    ASSERT_NE(dynamic_cast<ri::CSensorZ17*>(sensor), nullptr);
    const std::vector<sim::scene::SceneStep> steps = glass.setup().timeline.steps();

    readertool::ReportCollector collector(*sensor);
    platform::clock::useLockstep(platform::clock::nowMs());
    ASSERT_EQ(sensor->RunSensor(), 0);
    glass.applyStep(steps[1]);
    EXPECT_TRUE(waitForState(collector, SS_DOCUMENT_PRESENT, kReportWithinMs));
    glass.applyStep(steps[2]);
    EXPECT_TRUE(waitForState(collector, SS_DOCUMENT_ABSENT, kReportWithinMs));
    EXPECT_EQ(sensor->StopSensor(), 0);
}

// ---- Both families watched together ----

// The states one reader's sensor reported, on its own callback.
struct StateLog {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::vector<unsigned> states;

    void add(int kind, unsigned value) {
        if (kind != kSensorCallbackState)
            return;
        {
            std::lock_guard lock(mutex);
            states.push_back(value);
        }
        changed.notify_all();
    }
    // Waits on the bench's clock, in the steps the sensors' own waits take, until the last
    // state is the one given.
    bool waitLast(unsigned state) {
        const std::uint64_t start = platform::clock::nowMs();
        std::unique_lock lock(mutex);
        const auto reached = [&] { return !states.empty() && states.back() == state; };
        while (!reached() && platform::clock::nowMs() - start < kReportWithinMs)
            platform::clock::waitFor(changed, lock, 100, reached);
        return reached();
    }
    std::vector<unsigned> all() {
        std::lock_guard lock(mutex);
        return states;
    }
    void clear() {
        std::lock_guard lock(mutex);
        states.clear();
    }
};

StateLog g_cameraStates;
StateLog g_olderStates;
void WINAPI onCamera(HANDLE, int kind, unsigned value, void*) {
    g_cameraStates.add(kind, value);
}
void WINAPI onOlder(HANDLE, int kind, unsigned value, void*) {
    g_olderStates.add(kind, value);
}
SensorCallback g_cameraHolder = onCamera;
SensorCallback g_olderHolder = onOlder;

TEST_F(OlderEndToEndTest, BothFamiliesAreWatchedAtTheSameTimeWithoutInterference) {
    g_cameraStates.clear();
    g_olderStates.clear();
    plug("mixed");
    DeviceList list{};
    ASSERT_EQ(GetDevicesListLocked(&list), kDeviceListOk);
    ASSERT_EQ(list.count, 1);
    const std::string cameraPath = list.records[0].devicePath;
    sim::bench::SimBenchReader& cameraGlass = bench_->reader(0);
    sim::bench::SimBenchOlderReader& olderGlass = bench_->olderReader(0);

    std::shared_ptr<IReaderDevice> camera = OpenReaderDevice(cameraPath.c_str(), 0);
    std::shared_ptr<IReaderDevice> older = OpenReaderDevice(olderGlass.path().c_str(), 0);
    ASSERT_NE(camera, nullptr);
    ASSERT_NE(older, nullptr);
    devices_.push_back(camera);
    devices_.push_back(older);
    ASSERT_EQ(camera->Initialize(1, 1, false, false, false), 0);
    ASSERT_EQ(older->Initialize(1, 1, true, false, false), 0);
    ISensor* cameraSensor = camera->GetSensor(false);
    ISensor* olderSensor = older->GetSensor(false);
    ASSERT_NE(cameraSensor, nullptr);
    ASSERT_NE(dynamic_cast<ri::CSensorFullVideo*>(olderSensor), nullptr);
    ASSERT_EQ(cameraSensor->SetParameter(SP_CALLBACK, &g_cameraHolder), 0);
    ASSERT_EQ(olderSensor->SetParameter(SP_CALLBACK, &g_olderHolder), 0);
    ASSERT_EQ(readertool::watchWholeGlass(*olderSensor), 0);
    olderGlass.applyStep({0, sim::scene::SceneEvent::Empty});
    platform::clock::useLockstep(platform::clock::nowMs());
    ASSERT_EQ(cameraSensor->RunSensor(), 0);
    ASSERT_EQ(olderSensor->RunSensor(), 0);

    const sim::scene::SceneStep place{0, sim::scene::SceneEvent::Place, 0.5f, 0.5f, 4.0f};
    const sim::scene::SceneStep remove{0, sim::scene::SceneEvent::Remove};
    olderGlass.applyStep(place);
    ASSERT_TRUE(g_olderStates.waitLast(SS_DOCUMENT_PRESENT));
    cameraGlass.applyStep(place);
    ASSERT_TRUE(g_cameraStates.waitLast(SS_DOCUMENT_PRESENT));
    // The card leaves the older reader only: the camera reader keeps its own.
    olderGlass.applyStep(remove);
    ASSERT_TRUE(g_olderStates.waitLast(SS_DOCUMENT_ABSENT));
    cameraGlass.applyStep(remove);
    ASSERT_TRUE(g_cameraStates.waitLast(SS_DOCUMENT_ABSENT));
    EXPECT_EQ(cameraSensor->StopSensor(), 0);
    EXPECT_EQ(olderSensor->StopSensor(), 0);

    const std::vector<unsigned> presentThenAbsent = {SS_DOCUMENT_PRESENT, SS_DOCUMENT_ABSENT};
    EXPECT_EQ(g_cameraStates.all(), presentThenAbsent);
    EXPECT_EQ(g_olderStates.all(), presentThenAbsent);
    // The list still finds the one camera reader while both are in use.
    ASSERT_EQ(GetDevicesListLocked(&list), kDeviceListOk);
    ASSERT_EQ(list.count, 1);
    EXPECT_EQ(list.records[0].serialNumber, 0x032D649Fu);
}

}  // namespace
