// A kiosk reader on the simulated bench, opened and started through the reader object: a
// document placed on the glass and taken away reaches the host, and the indicator follows. A
// live-video reader beside it, whose state callback lets it go.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../../ri/sensors/ProcessThreads.h"
#include "FullVideoRig.h"
#include "LoggedDeviceTest.h"
#include "SensorRig.h"
#include "bench/SimBench.h"
#include "camreader/SimIoExpander.h"
#include "camreader/SimReaderSeed.h"
#include "camreader/SimSensorBase.h"
#include "camreader/SimSpiFlash.h"
#include "ci/CCamReaderDevice.h"
#include "devices/GaveUpLines.h"
#include "devices/HostSequences.h"
#include "hostthread/ActionLock.h"
#include "hostthread/HostThread.h"
#include "sensors/PollingThread.h"

namespace sensortest {
namespace {

class ReaderBenchTest : public devicetest::LoggedDeviceTest {
protected:
    void TearDown() override {
        device_.reset();
        sim_.reset();
        bench_.reset();
        registration_.reset();
        platform::registry::reset();
        LoggedDeviceTest::TearDown();
    }

    Signal signal_;
    SimI2CBus bus_;
    SimLightController controller_{0x2B21};
    SimSpiFlash flash_{SimSpiFlash::Capacity::Small512K};
    SimReaderSeed seed_{flash_};
    std::unique_ptr<SimCameraReader> sim_;
    std::shared_ptr<SimSensorBase> chip_;
    std::shared_ptr<ci::CCamReaderDevice> device_;

    // A kiosk reader on the bench, opened and initialised with its light and sensor.
    void open() {
        SimCameraReaderConfig config;
        config.vendorId = devices::access::kMakerVendorId;
        config.productId = citest::kFx3Product;
        config.firmwareVersion = 0x3312;
        sim_ = std::make_unique<SimCameraReader>(config);
        simAttachI2CBus(sim_->bridge(), bus_);
        simAttachSpiFlash(sim_->bridge(), flash_);
        controller_.attachTo(bus_);
        bus_.attach<SimIoExpander>(SimIoExpander::kId);  // the kiosk light's group switches
        seed_.deviceType(20);
        ASSERT_TRUE(seed_.ok());
        chip_ = simAttachSensor(bus_, SimSensorKind::Ar1820hs);
        sim_->plug();
        // Built as the library builds it, with the family's own release.
        device_ = std::static_pointer_cast<ci::CCamReaderDevice>(ci::MakeCamReaderDevice());
        ASSERT_EQ(device_->GetUsbDevice()->Open(sim_->pathA().c_str(), 1), 0);
        ASSERT_EQ(device_->Initialize(1, 1, false, false, false), 0);
    }
    // A live-video reader on the bench instead, its presence sensor the live-video one on the
    // scripted detection module, opened and initialised with its light and sensor.
    void openVideo() {
        ModuleScript::instance().reset(&signal_);
        registration_ = std::make_unique<common::modularity::ModuleRegistration<ScriptedModule>>();
        bench_ = sim::bench::SimBench::make("fx3-ar1335");
        ASSERT_NE(bench_, nullptr);
        bench_->plug();
        device_ = std::static_pointer_cast<ci::CCamReaderDevice>(ci::MakeCamReaderDevice());
        ASSERT_EQ(device_->GetUsbDevice()->Open(bench_->reader(0).reader().pathA().c_str(), 1), 0);
        ASSERT_EQ(device_->Initialize(1, 1, true, false, false), 0);
    }

    std::unique_ptr<common::modularity::ModuleRegistration<ScriptedModule>> registration_;
    std::unique_ptr<sim::bench::SimBench> bench_;
};

TEST_F(ReaderBenchTest, DocumentPlacedThenRemovedReachesTheHost) {
    ASSERT_NO_FATAL_FAILURE(open());
    ISensor* sensor = device_->GetSensor(false);
    ASSERT_EQ(sensor, &device_->sensor());
    ILight* light = device_->GetLight(false);
    ASSERT_NE(light, nullptr);

    Host host(signal_);
    ASSERT_EQ(sensor->SetParameter(SP_CALLBACK, &host.function), 0);
    ASSERT_EQ(sensor->RunSensor(), 0);
    const auto diode0 = [&] {
        DiodeColorParams p{0, 0, 0};
        EXPECT_EQ(light->ExecuteCommand(LEC_GET_DIODE_COLOR, &p), 0);
        return Diode{p.colour, p.diode, p.mode};
    };

    controller_.setDocumentPresent(true);
    ASSERT_TRUE(host.waitForNotes(1));
    EXPECT_EQ(diode0(), (Diode{1, 0, 0}));
    controller_.setDocumentPresent(false);
    ASSERT_TRUE(host.waitForNotes(2));
    EXPECT_EQ(diode0(), (Diode{2, 0, 0}));
    EXPECT_EQ(host.notes(), (std::vector<Note>{{1, 1}, {1, 0}}));
    EXPECT_EQ(device_->UnInitialize(), 0);
    EXPECT_FALSE(sensor->IsRunning());
}

// The host's function ends the reader on the sensor's thread; initialised and started again,
// the reader reports a document placed afterwards.
TEST_F(ReaderBenchTest, ReaderEndedFromTheCallbackReportsAgainAfterInitialize) {
    ASSERT_NO_FATAL_FAILURE(open());
    ISensor* sensor = device_->GetSensor(false);
    Host host(signal_);
    std::atomic<int> ended{1};
    std::atomic<bool> first{true};
    host.onCallback([&] {
        if (first.exchange(false))
            ended = device_->UnInitialize();
    });
    ASSERT_EQ(sensor->SetParameter(SP_CALLBACK, &host.function), 0);
    ASSERT_EQ(sensor->RunSensor(), 0);
    controller_.setDocumentPresent(true);
    ASSERT_TRUE(signal_.waitUntil([&] { return ended == 0; }));

    controller_.setDocumentPresent(false);
    ASSERT_EQ(device_->Initialize(1, 1, false, false, false), 0);
    sensor = device_->GetSensor(false);
    ASSERT_EQ(sensor, &device_->sensor());
    ASSERT_EQ(sensor->RunSensor(), 0);
    ASSERT_TRUE(host.waitForNotes(2));
    controller_.setDocumentPresent(true);
    ASSERT_TRUE(host.waitForNotes(3));
    EXPECT_EQ(host.notes(), (std::vector<Note>{{1, 1}, {1, 0}, {1, 1}}));
    EXPECT_EQ(device_->UnInitialize(), 0);
    EXPECT_FALSE(sensor->IsRunning());
}

// The host releases the reader (its last reference) from its function, on the sensor's thread:
// the reader goes, the process goes on and the thread ends by itself. The host's function keeps
// state that outlives the test, so that nothing of the test is touched as the thread leaves it.
struct Releasing {
    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<ci::CCamReaderDevice>* device = nullptr;
    bool released = false;
};
Releasing& releasing() {
    static Releasing* r = new Releasing;  // never destroyed: the thread may still be in it
    return *r;
}
void WINAPI releasingHost(HANDLE, int kind, unsigned value, void*) {
    Releasing& r = releasing();
    std::lock_guard lock(r.mutex);
    if (kind != 1 || value != 1 || r.released || r.device == nullptr)
        return;
    r.device->reset();
    r.released = true;
    r.changed.notify_all();
}

TEST_F(ReaderBenchTest, TheHostMayReleaseTheReaderFromItsCallback) {
    ASSERT_NO_FATAL_FAILURE(open());
    ISensor* sensor = device_->GetSensor(false);
    Releasing& r = releasing();
    {
        std::lock_guard lock(r.mutex);
        r.device = &device_;
        r.released = false;
    }
    SensorCallback function = &releasingHost;
    ASSERT_EQ(sensor->SetParameter(SP_CALLBACK, &function), 0);
    const std::size_t threadsBefore = ritest::threadCount();
    ASSERT_EQ(sensor->RunSensor(), 0);
    controller_.setDocumentPresent(true);
    {
        std::unique_lock lock(r.mutex);
        ASSERT_TRUE(r.changed.wait_for(lock, std::chrono::seconds(30), [&] { return r.released; }));
        r.device = nullptr;
    }
    EXPECT_TRUE(ritest::waitForThreadCount(threadsBefore - 1));
    EXPECT_EQ(device_, nullptr);
}

// The host's function lets the reader go (its last reference) while another host thread is inside
// a stop of the sensor, its end, or the reader's own end, each waiting for the function's thread.
// The reader goes on that thread, and only once the action inside it has returned 0: the action
// still uses the reader as it returns, whichever it is. HeldReaderEnd holds the reader's end as it
// leaves, its sensor's end over and every action lock free: the reader is seen to wait for it.
enum class Inside { Stop, End, ReaderEnd, HeldReaderEnd };

// The host's state, never destroyed: the thread may still be in the function as the test ends.
struct Gated {
    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<ci::CCamReaderDevice>* device = nullptr;
    bool entered = false;
    bool gateOpen = false;
    bool released = false;
    bool held = false;                  // the reader's end, in the leaving hook
    bool holdOpen = false;              // lets it leave
    bool returned = false;              // the action, held or not
    SensorCallback function = nullptr;  // the variable whose address the sensor keeps
};
Gated& gated() {
    static Gated* g = new Gated;
    return *g;
}
void WINAPI gatedHost(HANDLE, int kind, unsigned value, void*) {
    Gated& g = gated();
    std::shared_ptr<ci::CCamReaderDevice> last;
    {
        std::unique_lock lock(g.mutex);
        if (kind != 1 || value != 1 || g.entered || g.device == nullptr)
            return;
        g.entered = true;
        g.changed.notify_all();
        g.changed.wait_for(lock, std::chrono::seconds(30), [&] { return g.gateOpen; });
        last = std::move(*g.device);
    }
    last.reset();
    std::lock_guard lock(g.mutex);
    g.released = true;
    g.changed.notify_all();
}

class ReaderReleaseDuringAnActionTest : public ReaderBenchTest,
                                        public ::testing::WithParamInterface<Inside> {
protected:
    void TearDown() override {
        hostthread::OwnerActions::setLeavingHook(nullptr);
        ReaderBenchTest::TearDown();
    }
    // Until the held end says the reader waits for it or the reader's thread is over; whether
    // it said so first.
    static bool saidItWaitsWhileHeld(std::vector<std::string>& lines, int threads) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            for (std::string& line : logLines())
                lines.push_back(std::move(line));
            if (contains(lines, "the reader goes once the host actions running in it are over"))
                return true;
            if (hostthread::HostThread::liveThreads() < threads)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
};

TEST_P(ReaderReleaseDuringAnActionTest, TheReaderGoesOnceTheActionInsideItReturned) {
    const hostsequences::Watchdog watchdog("CameraReleaseDuringAnAction", std::chrono::seconds(60));
    ASSERT_NO_FATAL_FAILURE(open());
    ISensor* sensor = device_->GetSensor(false);
    ASSERT_EQ(sensor, &device_->sensor());
    IReaderDevice* const reader = device_.get();
    Gated& g = gated();
    {
        std::lock_guard lock(g.mutex);
        g.device = &device_;
        g.entered = g.gateOpen = g.released = false;
        g.held = g.holdOpen = g.returned = false;
        g.function = &gatedHost;
    }
    const Inside inside = GetParam();
    if (inside == Inside::HeldReaderEnd) {
        hostthread::OwnerActions::setLeavingHook([&g] {
            std::unique_lock lock(g.mutex);
            if (g.held)
                return;
            g.held = true;
            g.changed.notify_all();
            g.changed.wait(lock, [&] { return g.holdOpen; });
        });
    }
    ASSERT_EQ(sensor->SetParameter(SP_CALLBACK, &g.function), 0);
    ASSERT_EQ(sensor->RunSensor(), 0);
    controller_.setDocumentPresent(true);
    {
        std::unique_lock lock(g.mutex);
        ASSERT_TRUE(g.changed.wait_for(lock, std::chrono::seconds(30), [&] { return g.entered; }));
    }
    const int threads = hostthread::HostThread::liveThreads();
    logLines();
    auto action = std::async(std::launch::async, [sensor, reader, inside, &g] {
        const int r = inside == Inside::Stop  ? sensor->StopSensor()
                      : inside == Inside::End ? sensor->Uninitialize()
                                              : reader->UnInitialize();
        std::lock_guard lock(g.mutex);
        g.returned = true;
        g.changed.notify_all();
        return r;
    });
    // The action has asked the thread to stop or end: it goes on to wait for the thread.
    std::vector<std::string> lines;
    const bool asked = hostsequences::waitForLine(
        lines, inside == Inside::Stop ? "CCamSensor::StopSensor: STOP sensor thread"
                                      : "CSensor::Uninitialize: START");
    {
        std::lock_guard lock(g.mutex);
        g.gateOpen = true;
    }
    g.changed.notify_all();
    if (inside == Inside::HeldReaderEnd) {
        bool held = false;
        {
            std::unique_lock lock(g.mutex);
            g.changed.wait_for(lock, std::chrono::seconds(30),
                               [&] { return g.held || g.returned; });
            held = g.held;
        }
        const bool saidItWaits = held && saidItWaitsWhileHeld(lines, threads);
        {
            std::lock_guard lock(g.mutex);
            g.holdOpen = true;
        }
        g.changed.notify_all();
        EXPECT_TRUE(held) << "the reader's end returned without passing the held place";
        EXPECT_TRUE(saidItWaits) << "the reader went while its end was still running";
    }
    ASSERT_TRUE(asked) << "the action did not begin";
    ASSERT_EQ(action.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the action did not return";
    EXPECT_EQ(action.get(), 0);
    {
        std::unique_lock lock(g.mutex);
        EXPECT_TRUE(g.changed.wait_for(lock, std::chrono::seconds(30), [&] { return g.released; }));
        g.device = nullptr;
    }
    EXPECT_TRUE(hostthread::HostThread::waitAllOver(20000)) << "a sensor thread still runs";
    for (std::string& line : logLines())
        lines.push_back(std::move(line));
    EXPECT_FALSE(contains(lines, "the reader is kept")) << "the reader was not freed";
    EXPECT_EQ(hostsequences::gaveUpLines(lines, {500, 2000}), 0u) << "a wait gave up";
    EXPECT_EQ(device_, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Camera, ReaderReleaseDuringAnActionTest,
                         ::testing::Values(Inside::Stop, Inside::End, Inside::ReaderEnd,
                                           Inside::HeldReaderEnd),
                         [](const auto& info) {
                             return std::string(info.param == Inside::Stop  ? "Stop"
                                                : info.param == Inside::End ? "End"
                                                : info.param == Inside::ReaderEnd
                                                    ? "ReaderEnd"
                                                    : "HeldReaderEnd");
                         });

// A live-video reader whose state callback lets it go (its last reference), alone or once
// another host thread is inside a stop or an end of the sensor, the reader's end or the reader's
// Initialize: the reader goes on the sensor's thread once the action beside it returned (the
// live-video hand-over of its release), the action returns 0 or says why it gave up, and no
// thread of the reader is left.
enum class Beside { Nothing, Stop, End, ReaderEnd, ReaderInit };

const char* nameOf(Beside b) {
    const char* names[] = {"Alone", "BesideAStop", "BesideAnEnd", "BesideTheReadersEnd",
                           "BesideTheReadersInitialize"};
    return names[static_cast<int>(b)];
}

// The host's state, never destroyed: the sensor's thread may still be in the function as the
// test ends.
struct ReleasingHost {
    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<ci::CCamReaderDevice>* device = nullptr;
    bool entered = false;
    bool actionBegun = false;  // the host thread beside is inside its action
    bool waitForAction = false;
    bool released = false;
    SensorCallback function = nullptr;  // the variable whose address the sensor keeps

    static ReleasingHost& instance() {
        static auto* host = new ReleasingHost;
        return *host;
    }
    static void WINAPI callback(HANDLE, int kind, unsigned value, void*) {
        ReleasingHost& h = instance();
        std::shared_ptr<ci::CCamReaderDevice> last;
        {
            std::unique_lock lock(h.mutex);
            if (kind != 1 || value != SS_DOCUMENT_PRESENT || h.entered || h.device == nullptr)
                return;
            h.entered = true;
            h.changed.notify_all();
            // A hang guard only: the host thread beside begins its action at once.
            h.changed.wait_for(lock, std::chrono::seconds(30),
                               [&] { return !h.waitForAction || h.actionBegun; });
            last = std::move(*h.device);
        }
        last.reset();
        std::lock_guard lock(h.mutex);
        h.released = true;
        h.changed.notify_all();
    }
    template <class P>
    bool waitFor(P pred) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), pred);
    }
};

thread_local bool tlBeside = false;  // the host thread beside the release

class LiveVideoReaderRelease : public ReaderBenchTest, public ::testing::WithParamInterface<Beside> {
protected:
    void SetUp() override {
        watchdog_ = std::make_unique<hostsequences::Watchdog>(
            std::string("LiveVideoReaderRelease") + nameOf(GetParam()), std::chrono::seconds(90));
        ReaderBenchTest::SetUp();
    }
    void TearDown() override {
        hostthread::setEnteringHook(nullptr);
        {
            ReleasingHost& h = ReleasingHost::instance();
            std::lock_guard lock(h.mutex);
            h.device = nullptr;
        }
        ReaderBenchTest::TearDown();
        watchdog_.reset();
    }

    std::unique_ptr<hostsequences::Watchdog> watchdog_;
};

TEST_P(LiveVideoReaderRelease, TheReaderGoesOnItsSensorsThreadAndNothingIsLeft) {
    const Beside beside = GetParam();
    ASSERT_NO_FATAL_FAILURE(openVideo());
    ci::CCamSensorFullVideo* const sensor = &device_->sensorFullVideo();
    ASSERT_EQ(device_->GetSensor(false), sensor) << "the reader chose another sensor";
    IReaderDevice* const reader = device_.get();
    ReleasingHost& h = ReleasingHost::instance();
    {
        std::lock_guard lock(h.mutex);
        h.device = &device_;
        h.entered = h.actionBegun = h.released = false;
        h.waitForAction = beside != Beside::Nothing;
        h.function = &ReleasingHost::callback;
    }
    hostthread::setEnteringHook([] {
        if (!tlBeside)
            return;
        ReleasingHost& host = ReleasingHost::instance();
        std::lock_guard lock(host.mutex);
        host.actionBegun = true;
        host.changed.notify_all();
    });
    // A document at rest: the sensor tells the host it is there.
    ModuleScript::instance().setPasses({{11, 0}});
    ASSERT_EQ(sensor->SetParameter(SP_CALLBACK, &h.function), 0);
    const int threadsBefore = hostthread::HostThread::liveThreads();
    ASSERT_EQ(sensor->RunSensor(), 0);
    ASSERT_TRUE(h.waitFor([&] { return h.entered; })) << "the sensor told the host nothing";
    logLines();
    std::atomic<int> result{1};
    std::atomic<bool> returned{false};
    std::thread action;
    if (beside != Beside::Nothing) {
        action = std::thread([&, sensor, reader] {
            tlBeside = true;
            int r = 0;
            switch (beside) {
                case Beside::Stop: r = sensor->StopSensor(); break;
                case Beside::End: r = sensor->Uninitialize(); break;
                case Beside::ReaderEnd: r = reader->UnInitialize(); break;
                case Beside::ReaderInit: r = reader->Initialize(1, 1, true, false, false); break;
                case Beside::Nothing: break;
            }
            result = r;
            returned = true;
        });
    }
    EXPECT_TRUE(h.waitFor([&] { return h.released; })) << "the callback did not let the reader go";
    if (action.joinable()) {
        EXPECT_TRUE(hostsequences::waitUntil([&] { return returned.load(); }))
            << "the host thread's " << nameOf(beside) << " did not return";
        action.join();
    }
    EXPECT_TRUE(hostthread::HostThread::waitAllOver(20000))
        << hostthread::HostThread::liveThreads() << " threads still run (" << threadsBefore
        << " before the run)";
    const std::vector<std::string> lines = logLines();
    EXPECT_FALSE(contains(lines, "the reader is kept")) << "the released reader was kept";
    if (beside != Beside::Nothing) {
        EXPECT_TRUE(result == 0 || (result == ci::PollingThread::kFailed &&
                                    hostsequences::gaveUpLines(lines, {500, 2000}) > 0))
            << result;
    }
    EXPECT_EQ(device_, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Camera, LiveVideoReaderRelease,
                         ::testing::Values(Beside::Nothing, Beside::Stop, Beside::End,
                                           Beside::ReaderEnd, Beside::ReaderInit),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

// ---------------------------------------------------------------------------------------------
// Reader sequences, drawn at random from a seed: up to six host actions on the kiosk reader and
// its switch sensor (the sensor's stop, end, initialise, run, set a parameter; the reader's own
// end and initialise), made from another thread, inside the sensor's callback, or split between
// the callback and one to three host threads that start as it is entered; a third of them end
// with the callback letting the reader go (its last reference) while the host threads still act
// in it. A host thread is in its last step by then, or done: a host never calls a reader it let
// go. After every step: it returned within its bound (a failure says it gave up), a 0 from an
// end means no report follows; a released reader goes, and none is kept; once the host let go
// a reader still held ends with 0, no thread of it is left, and it starts and reports again.
//
// A third of the seeds also run on a live-video reader (drawn from a stream of their own, so that
// a seed draws and runs the same steps on the kiosk reader as before), whose live-video sensor's
// callback is the one that acts and lets the reader go; its document is the detection module's
// verdict.
//
// CI runs a fixed sample of seeds; PELLAW_HOST_SEQUENCES=<count> runs that many (from the seed
// PELLAW_HOST_SEQUENCE_SEED, 1 when not given).
enum class ReaderPlace { Other, Inside, Split };
enum class ReaderOp { Stop, End, Init, Run, SetParameter, ReaderEnd, ReaderInit, Release };

struct ReaderSequence {
    std::string name;
    ReaderPlace place;
    std::vector<ReaderOp> steps;
    int others = 0;      // Split: the host threads beside the callback
    bool video = false;  // on the live-video reader
};

void PrintTo(const ReaderSequence& s, std::ostream* os) {
    *os << s.name;
}

const char* nameOf(ReaderOp op) {
    const char* names[] = {"Stop",  "End",       "Init",       "Run",
                           "Param", "ReaderEnd", "ReaderInit", "Release"};
    return names[static_cast<int>(op)];
}

ReaderSequence drawReaderSequence(std::uint32_t seed, bool video) {
    std::mt19937 rng(seed);
    const auto draw = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const auto place = static_cast<ReaderPlace>(draw(3));
    const int others = place == ReaderPlace::Split ? 1 + draw(3) : 0;
    std::vector<ReaderOp> steps;
    const int length = 1 + draw(6);
    for (int i = 0; i < length; ++i)
        steps.push_back(static_cast<ReaderOp>(draw(7)));
    // The release is the callback's last step (the first actor's), from another thread the
    // sequence's last.
    if (draw(3) == 0) {
        if (place == ReaderPlace::Split) {
            const std::size_t actors = static_cast<std::size_t>(others) + 1;
            while (steps.size() % actors != 0)
                steps.push_back(static_cast<ReaderOp>(draw(7)));
        }
        steps.push_back(ReaderOp::Release);
    }
    const char* places[] = {"Other", "Inside", "Split"};
    std::string name = "Seed" + std::to_string(seed) + (video ? "_Video_" : "_") +
                       places[static_cast<int>(place)] + "_";
    for (const ReaderOp op : steps)
        name += nameOf(op);
    if (others != 0)
        name += "_Hosts" + std::to_string(others + 1);
    return {name, place, steps, others, video};
}

std::vector<ReaderSequence> readerSequences() {
    std::vector<ReaderSequence> all;
    // The callback lets the reader go while three host threads end the sensor, end the reader
    // and stop the sensor.
    all.push_back({"Named_Split_ReleaseBesideEndReaderEndStop_Hosts4",
                   ReaderPlace::Split,
                   {ReaderOp::Release, ReaderOp::End, ReaderOp::ReaderEnd, ReaderOp::Stop},
                   3});
    // The callback lets the reader go while a host thread initialises it again, which starts the
    // sensor's next thread: the reader's end, on the callback's thread, ends that one too.
    all.push_back({"Named_Split_ReleaseBesideReaderInit_Hosts2",
                   ReaderPlace::Split,
                   {ReaderOp::Release, ReaderOp::ReaderInit},
                   1});
    // A host thread ends the sensor (it gives up on the callback's thread), starts it again (the
    // new thread waits for the callback's) and ends the reader, which ends that new thread, as
    // the callback lets the reader go: the release on the callback's thread waits for the
    // reader's end, which may not wait for the new thread in turn.
    all.push_back({"Named_Split_ReleaseBesideEndInitReaderEnd_Hosts2",
                   ReaderPlace::Split,
                   {ReaderOp::SetParameter, ReaderOp::End, ReaderOp::SetParameter, ReaderOp::Init,
                    ReaderOp::Release, ReaderOp::ReaderEnd},
                   1});
    // Host threads end the reader and initialise it again at once, the sensor's end inside the
    // one and its Initialize inside the other.
    all.push_back({"Named_Split_RunReaderEndReaderInit_Hosts4",
                   ReaderPlace::Split,
                   {ReaderOp::Run, ReaderOp::ReaderEnd, ReaderOp::ReaderInit},
                   3});
    // The sensor initialised on a reader the host ended finds no light, then runs and stops.
    all.push_back({"Named_Other_ReaderEndInitRun",
                   ReaderPlace::Other,
                   {ReaderOp::ReaderEnd, ReaderOp::Init, ReaderOp::Run},
                   0});
    // On the live-video reader: its callback lets the reader go beside three host threads, beside
    // the reader's Initialize, and host threads end the reader and initialise it again at once.
    all.push_back({"Named_Video_Split_ReleaseBesideEndReaderEndStop_Hosts4",
                   ReaderPlace::Split,
                   {ReaderOp::Release, ReaderOp::End, ReaderOp::ReaderEnd, ReaderOp::Stop},
                   3,
                   true});
    all.push_back({"Named_Video_Split_ReleaseBesideReaderInit_Hosts2",
                   ReaderPlace::Split,
                   {ReaderOp::Release, ReaderOp::ReaderInit},
                   1,
                   true});
    all.push_back({"Named_Video_Split_RunReaderEndReaderInit_Hosts4",
                   ReaderPlace::Split,
                   {ReaderOp::Run, ReaderOp::ReaderEnd, ReaderOp::ReaderInit},
                   3,
                   true});
    for (const std::uint32_t seed : hostsequences::seeds(8)) {
        all.push_back(drawReaderSequence(seed, false));
        if (std::mt19937(seed ^ 0x165667b1u)() % 3 == 0)
            all.push_back(drawReaderSequence(seed, true));
    }
    return all;
}

// The host's state, never destroyed: a thread let go inside the function may leave it later.
struct SequenceHost {
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    bool triggered = false;
    bool triggerReturned = false;
    std::function<void()> inside;   // the trigger call's steps
    std::function<void()> onEnter;  // first, on the trigger call
    SensorCallback function = nullptr;

    static SequenceHost& instance() {
        static SequenceHost* host = new SequenceHost;
        return *host;
    }
    static void WINAPI callback(HANDLE, int kind, unsigned value, void*) {
        SequenceHost& h = instance();
        bool trigger = false;
        std::function<void()> inside;
        {
            std::lock_guard lock(h.mutex);
            ++h.entered;
            if (!h.triggered && kind == 1 && value == 1) {
                h.triggered = trigger = true;
                inside = h.inside;
            }
            h.changed.notify_all();
        }
        if (!trigger)
            return;
        if (h.onEnter)
            h.onEnter();
        if (inside)
            inside();
        hostsequences::markTriggerReturned(h);
    }
    int calls() {
        std::lock_guard lock(mutex);
        return entered;
    }
    void reset() {
        std::lock_guard lock(mutex);
        entered = 0;
        triggered = triggerReturned = false;
        inside = nullptr;
        onEnter = nullptr;
        function = &callback;
    }
    template <class Done>
    bool waitFor(Done done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), done);
    }
};

// Where each host thread stands: in an earlier step, in its last step (counted in the reader or
// holding its sensor's action lock), or done.
struct ActorState {
    std::atomic<int> stage{0};  // 0, 1 in the last step, 2 done
    std::atomic<bool> lastNow{false};
};
thread_local ActorState* currentActor = nullptr;

struct ReaderDone {
    ReaderOp op;
    int result = 1;
    int callsReturned = 0;
    int callsAfter = -1;  // when the next step that may start reports began, or once settled
};

class CameraReaderSequence : public ReaderBenchTest,
                             public ::testing::WithParamInterface<ReaderSequence> {
protected:
    void SetUp() override {
        watchdog_ =
            std::make_unique<hostsequences::Watchdog>(GetParam().name, std::chrono::seconds(120));
        ReaderBenchTest::SetUp();
    }
    void TearDown() override {
        hostthread::setEnteringHook(nullptr);
        ReaderBenchTest::TearDown();
        watchdog_.reset();
    }

    ReaderDone act(ReaderOp op) {
        ReaderDone d;
        d.op = op;
        switch (op) {
            case ReaderOp::Stop:
                d.result = sensor_->StopSensor();
                break;
            case ReaderOp::End:
                d.result = sensor_->Uninitialize();
                break;
            case ReaderOp::Init:
                d.result = sensor_->Initialize(reader_, 1);
                break;
            case ReaderOp::Run:
                d.result = sensor_->RunSensor();
                break;
            case ReaderOp::SetParameter:
                d.result = sensor_->SetParameter(SP_CALLBACK, &SequenceHost::instance().function);
                break;
            case ReaderOp::ReaderEnd:
                d.result = reader_->UnInitialize();
                break;
            case ReaderOp::ReaderInit:
                d.result = reader_->Initialize(1, 1, GetParam().video, false, false);
                break;
            case ReaderOp::Release: {
                // Once every other host thread is done or inside its last step.
                SequenceHost& h = SequenceHost::instance();
                h.waitFor([&] {
                    for (const auto& a : actors_) {
                        if (a->stage.load() == 0)
                            return false;
                    }
                    return true;
                });
                std::shared_ptr<ci::CCamReaderDevice> last;
                {
                    std::lock_guard lock(deviceMutex_);
                    last = std::move(device_);
                }
                last.reset();
                d.result = 0;
                break;
            }
        }
        d.callsReturned = SequenceHost::instance().calls();
        return d;
    }
    // A host thread's share: its last step is marked, so that the release may wait for it to be
    // inside the reader.
    void actAll(const std::vector<ReaderOp>& steps, std::vector<ReaderDone>& done,
                ActorState* actor) {
        currentActor = actor;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const ReaderOp op = steps[i];
            if (op == ReaderOp::Run || op == ReaderOp::Init || op == ReaderOp::ReaderInit) {
                for (ReaderDone& d : done) {
                    if (d.callsAfter < 0)
                        d.callsAfter = SequenceHost::instance().calls();
                }
            }
            // A parameter takes no action lock: the release waits for it to be over.
            if (actor != nullptr && i + 1 == steps.size() && op != ReaderOp::SetParameter)
                actor->lastNow = true;
            done.push_back(act(op));
        }
        if (actor != nullptr) {
            SequenceHost& h = SequenceHost::instance();
            std::lock_guard lock(h.mutex);
            actor->stage = 2;
            h.changed.notify_all();
        }
        currentActor = nullptr;
    }

    std::unique_ptr<hostsequences::Watchdog> watchdog_;
    std::mutex deviceMutex_;
    IReaderDevice* reader_ = nullptr;
    ISensor* sensor_ = nullptr;
    std::vector<std::unique_ptr<ActorState>> actors_;
};

TEST_P(CameraReaderSequence, EachStepKeepsItsBoundAndAReleasedReaderGoes) {
    const ReaderSequence& seq = GetParam();
    if (seq.video) {
        ASSERT_NO_FATAL_FAILURE(openVideo());
        sensor_ = &device_->sensorFullVideo();
    } else {
        ASSERT_NO_FATAL_FAILURE(open());
        sensor_ = &device_->sensor();
    }
    reader_ = device_.get();
    ASSERT_EQ(device_->GetSensor(false), sensor_);
    // The document on the glass, or gone: the switch's, or the detection module's verdict.
    const auto document = [this, video = seq.video](bool present) {
        if (video)
            ModuleScript::instance().setPasses({{present ? 11 : 0, 0}});
        else
            controller_.setDocumentPresent(present);
    };
    SequenceHost& host = SequenceHost::instance();
    host.reset();
    for (int k = 0; k < seq.others; ++k)
        actors_.push_back(std::make_unique<ActorState>());
    hostthread::setEnteringHook([] {
        ActorState* a = currentActor;
        if (a == nullptr || !a->lastNow || a->stage.load() != 0)
            return;
        SequenceHost& h = SequenceHost::instance();
        std::lock_guard lock(h.mutex);
        a->stage = 1;
        h.changed.notify_all();
    });
    std::vector<std::vector<ReaderOp>> shares(static_cast<std::size_t>(seq.others) + 1);
    for (std::size_t i = 0; i < seq.steps.size(); ++i)
        shares[i % shares.size()].push_back(seq.steps[i]);
    std::vector<ReaderDone> done;
    std::vector<std::vector<ReaderDone>> doneByOthers(static_cast<std::size_t>(seq.others));
    std::vector<std::future<void>> others;  // written inside the callback
    bool actedInside = false;               // under the host's mutex
    // The document goes at the report, so that a thread still running reports again.
    host.onEnter = [document] { document(false); };
    if (seq.place != ReaderPlace::Other) {
        host.inside = [&] {
            for (std::size_t k = 1; k < shares.size(); ++k)
                others.push_back(std::async(std::launch::async, [&, k] {
                    actAll(shares[k], doneByOthers[k - 1], actors_[k - 1].get());
                }));
            actAll(shares[0], done, nullptr);
            std::lock_guard lock(host.mutex);
            actedInside = true;
            host.changed.notify_all();
        };
    }
    ASSERT_EQ(sensor_->SetParameter(SP_CALLBACK, &host.function), 0);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    document(true);
    ASSERT_TRUE(host.waitFor([&] { return host.triggered; })) << "nothing was reported";
    if (seq.place == ReaderPlace::Other) {
        auto other = std::async(std::launch::async, [&] { actAll(seq.steps, done, nullptr); });
        ASSERT_EQ(other.wait_for(std::chrono::seconds(60)), std::future_status::ready)
            << "a step did not return";
        other.get();
    } else {
        ASSERT_TRUE(host.waitFor([&] { return actedInside; }))
            << "the steps inside the callback did not return";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (std::future<void>& other : others) {
            EXPECT_EQ(other.wait_until(deadline), std::future_status::ready)
                << "a host thread's step did not return";
            other.get();
        }
    }
    ASSERT_TRUE(hostsequences::waitTriggerReturned(host)) << "the host's function did not return";
    const bool released = device_ == nullptr;
    if (!released) {
        EXPECT_EQ(sensor_->StopSensor(), 0) << "a stop once the host let go";
        EXPECT_EQ(reader_->UnInitialize(), 0) << "the reader's end once the host let go";
    }
    // A released reader goes on the callback's thread once the actions inside it are over.
    EXPECT_TRUE(hostthread::HostThread::waitAllOver(20000))
        << hostthread::HostThread::liveThreads() << " sensor threads still run";
    std::vector<std::string> lines = logLines();
    EXPECT_FALSE(contains(lines, "the reader is kept")) << "a released reader was kept";
    {
        std::size_t failures = 0;
        const auto count = [&failures](const std::vector<ReaderDone>& by) {
            for (const ReaderDone& d : by)
                failures += d.result == ci::PollingThread::kFailed ? 1 : 0;
        };
        count(done);
        for (const auto& by : doneByOthers)
            count(by);
        EXPECT_LE(failures, hostsequences::gaveUpLines(lines, {500, 2000}))
            << "a failure that does not say why";
    }
    const int settled = host.calls();
    for (const auto& by : doneByOthers)
        done.insert(done.end(), by.begin(), by.end());
    for (const ReaderDone& d : done) {
        SCOPED_TRACE(nameOf(d.op));
        if (d.op == ReaderOp::Release || d.op == ReaderOp::Init || d.op == ReaderOp::Run ||
            d.op == ReaderOp::ReaderInit)
            continue;
        // Split: a step that waits for the thread the callback's own steps keep in the host
        // gives up within its bound.
        if (seq.place == ReaderPlace::Split) {
            EXPECT_TRUE(d.result == 0 || d.result == ci::PollingThread::kFailed) << d.result;
            continue;
        }
        EXPECT_EQ(d.result, 0);
        // Nothing is reported after an end with 0 until the next start (a stop lets a cycle in
        // progress finish with its report).
        if (d.result == 0 && (d.op == ReaderOp::End || d.op == ReaderOp::ReaderEnd)) {
            EXPECT_EQ(d.callsAfter < 0 ? settled : d.callsAfter, d.callsReturned)
                << "a report after a 0";
        }
    }
    if (released)
        return;
    // The reader starts and reports again: the sensor sees the glass empty, then a document.
    std::atomic<int> queries{0};
    const auto analyses = [] {
        const std::vector<unsigned> commands = ModuleScript::instance().commands();
        return static_cast<int>(std::count(commands.begin(), commands.end(), 1405u));
    };
    if (!seq.video)
        controller_.onQuery([&queries](std::uint8_t query) { queries += query == 0x07 ? 1 : 0; });
    document(false);
    ASSERT_EQ(reader_->Initialize(1, 1, seq.video, false, false), 0);
    ASSERT_EQ(device_->GetSensor(false), sensor_);
    ASSERT_EQ(sensor_->SetParameter(SP_CALLBACK, &host.function), 0);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    // The running thread's second query (analysis): its first measurement, which saw the glass
    // empty, is over (a document laid during the first could be taken for the one it saw before
    // the end).
    queries = 0;
    const int analysed = analyses();
    const bool polled = hostsequences::waitUntil([&] {
        return seq.video ? analyses() > analysed + 1 : queries.load() > 1;
    });
    if (!seq.video)
        controller_.onQuery(nullptr);
    ASSERT_TRUE(polled) << "the sensor did not poll after a new start";
    const int before = host.calls();
    document(true);
    ASSERT_TRUE(host.waitFor([&] { return host.entered > before; }))
        << "nothing was reported after a new start";
    EXPECT_EQ(reader_->UnInitialize(), 0);
    const int stopped = host.calls();
    EXPECT_TRUE(hostthread::HostThread::waitAllOver(20000)) << "a sensor thread still runs";
    EXPECT_EQ(host.calls(), stopped) << "a report after the end";
}

INSTANTIATE_TEST_SUITE_P(Camera, CameraReaderSequence, ::testing::ValuesIn(readerSequences()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace sensortest
