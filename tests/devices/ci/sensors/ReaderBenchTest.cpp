// A kiosk reader on the simulated bench, opened and started through the reader object: a
// document placed on the glass and taken away reaches the host, and the indicator follows.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "../../ri/sensors/ProcessThreads.h"
#include "LoggedDeviceTest.h"
#include "SensorRig.h"
#include "camreader/SimIoExpander.h"
#include "camreader/SimReaderSeed.h"
#include "camreader/SimSensorBase.h"
#include "camreader/SimSpiFlash.h"
#include "ci/CCamReaderDevice.h"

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
        device_ = std::make_shared<ci::CCamReaderDevice>();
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

}  // namespace
}  // namespace sensortest
