// A live-video camera reader on the simulated bench, built as the library builds it (with the
// family's own release), its presence sensor the live-video one on the scripted detection
// module. The host's state callback lets the reader go (its last reference), alone or once
// another host thread is inside a stop or an end of the sensor, the reader's end or the reader's
// Initialize: the reader goes on the sensor's thread once the action beside it returned, the
// action returns 0 or says why it gave up, and no thread of the reader is left.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FullVideoRig.h"
#include "LoggedDeviceTest.h"
#include "bench/SimBench.h"
#include "ci/CCamReaderDevice.h"
#include "devices/GaveUpLines.h"
#include "devices/HostSequences.h"
#include "hostthread/ActionLock.h"
#include "hostthread/HostThread.h"
#include "sensors/PollingThread.h"

namespace sensortest {
namespace {

using common::modularity::ModuleRegistration;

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

class LiveVideoReaderRelease : public devicetest::LoggedDeviceTest,
                               public ::testing::WithParamInterface<Beside> {
protected:
    void SetUp() override {
        watchdog_ = std::make_unique<hostsequences::Watchdog>(
            std::string("LiveVideoReaderRelease") + nameOf(GetParam()), std::chrono::seconds(90));
        LoggedDeviceTest::SetUp();
        ModuleScript::instance().reset(&signal_);
        registration_ = std::make_unique<ModuleRegistration<ScriptedModule>>();
        bench_ = sim::bench::SimBench::make("fx3-ar1820hs");
        ASSERT_NE(bench_, nullptr);
        bench_->plug();
        // Built as the library builds it, with the family's own release.
        device_ = std::static_pointer_cast<ci::CCamReaderDevice>(ci::MakeCamReaderDevice());
        ASSERT_EQ(device_->GetUsbDevice()->Open(bench_->reader(0).reader().pathA().c_str(), 1), 0);
        ASSERT_EQ(device_->Initialize(1, 1, true, false, false), 0);
    }
    void TearDown() override {
        hostthread::setEnteringHook(nullptr);
        {
            ReleasingHost& h = ReleasingHost::instance();
            std::lock_guard lock(h.mutex);
            h.device = nullptr;
        }
        device_.reset();
        bench_.reset();
        registration_.reset();
        platform::registry::reset();
        LoggedDeviceTest::TearDown();
        watchdog_.reset();
    }

    std::unique_ptr<hostsequences::Watchdog> watchdog_;
    Signal signal_;
    std::unique_ptr<ModuleRegistration<ScriptedModule>> registration_;
    std::unique_ptr<sim::bench::SimBench> bench_;
    std::shared_ptr<ci::CCamReaderDevice> device_;
};

TEST_P(LiveVideoReaderRelease, TheReaderGoesOnItsSensorsThreadAndNothingIsLeft) {
    const Beside beside = GetParam();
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

}  // namespace
}  // namespace sensortest
