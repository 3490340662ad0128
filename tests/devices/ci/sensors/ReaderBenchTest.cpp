// A kiosk reader on the simulated bench, opened and started through the reader object: a
// document placed on the glass and taken away reaches the host, and the indicator follows.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../ri/sensors/ProcessThreads.h"
#include "LoggedDeviceTest.h"
#include "SensorRig.h"
#include "camreader/SimIoExpander.h"
#include "camreader/SimReaderSeed.h"
#include "camreader/SimSensorBase.h"
#include "camreader/SimSpiFlash.h"
#include "ci/CCamReaderDevice.h"
#include "devices/GaveUpLines.h"
#include "devices/HostSequences.h"
#include "hostthread/ActionLock.h"
#include "hostthread/HostThread.h"

namespace sensortest {
namespace {

class ReaderBenchTest : public devicetest::LoggedDeviceTest {
protected:
    void TearDown() override {
        device_.reset();
        sim_.reset();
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

}  // namespace
}  // namespace sensortest
