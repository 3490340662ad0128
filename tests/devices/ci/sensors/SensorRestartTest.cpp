// The polling sensors of the controller and the port pin, ended by the host's function on their
// own thread and initialised and started again: they measure once more and report a document
// placed afterwards.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "EndedThreadWindow.h"
#include "LoggedDeviceTest.h"
#include "SensorRig.h"
#include "sensors/CCamSensor.h"
#include "sensors/CCamSensorZ15.h"
#include "sensors/CamSensorGPIO.h"
#include "sensors/PollingThread.h"

namespace sensortest {
namespace {

struct RestartCase {
    const char* name;
    std::function<std::shared_ptr<ISensor>()> make;  // the sensor knows no virtual destructor
    std::uint16_t version;
    int deviceType;
    bool pin;  // the document switch is the bridge's port pin, not the controller's
};

void PrintTo(const RestartCase& c, std::ostream* os) {
    *os << c.name;
}

class SensorRestartTest : public devicetest::LoggedDeviceTest,
                          public ::testing::WithParamInterface<RestartCase> {
protected:
    void TearDown() override {
        sensor_.reset();
        host_.reset();
        rig_.reset();
        LoggedDeviceTest::TearDown();
    }
    void place(bool document) {
        if (GetParam().pin)
            pinLow_ = document;
        else
            rig_->controller().setDocumentPresent(document);
    }

    // The simulated reader, the host and the sensor of the case.
    void prepare() {
        const RestartCase& c = GetParam();
        rig_ = std::make_unique<SensorRig>(c.version);
        ASSERT_TRUE(rig_->opened());
        rig_->setDeviceType(c.deviceType);
        ASSERT_EQ(rig_->usePort(c.deviceType), 0);
        // The pin reads low (a document) while the test says so.
        rig_->bridge().onRequest(0xC1, [this](const SimVendorRequest& r) {
            if (r.direction != 0)
                return SimVendorReply{};
            ++pinReads_;
            if (pinHook_)
                pinHook_();
            rig_->signal().notify();
            return SimVendorReply::bytes(
                {static_cast<std::uint8_t>(pinLow_ ? 0x00 : 0x80), 0, 0, 0});
        });
        host_ = std::make_unique<Host>(rig_->signal());
        sensor_ = GetParam().make();
    }

    // The cycles the thread measured: reads of the pin or status queries of the controller.
    int cycles() { return GetParam().pin ? pinReads_.load() : rig_->statusQueries(); }

    std::unique_ptr<SensorRig> rig_;
    std::unique_ptr<Host> host_;
    std::shared_ptr<ISensor> sensor_;
    std::atomic<bool> pinLow_{false};
    std::atomic<int> pinReads_{0};
    std::function<void()> pinHook_;  // runs inside each read of the pin
};

TEST_P(SensorRestartTest, EndedFromItsCallbackThenStartedAgainReportsADocument) {
    ASSERT_NO_FATAL_FAILURE(prepare());
    ISensor* sensor = sensor_.get();
    std::atomic<int> ended{1};
    std::atomic<bool> first{true};
    host_->onCallback([&] {
        if (first.exchange(false))
            ended = sensor->Uninitialize();
    });
    ASSERT_EQ(sensor->Initialize(rig_.get(), 1), 0);
    ASSERT_EQ(sensor->SetParameter(SP_CALLBACK, &host_->function), 0);
    place(true);
    ASSERT_EQ(sensor->RunSensor(), 0);
    ASSERT_TRUE(rig_->signal().waitUntil([&] { return ended == 0; }));

    place(false);
    ASSERT_EQ(sensor->Initialize(rig_.get(), 1), 0);
    ASSERT_EQ(sensor->RunSensor(), 0);
    ASSERT_TRUE(host_->waitForNotes(2));  // the glass is measured empty again
    place(true);
    ASSERT_TRUE(host_->waitForNotes(3));
    EXPECT_EQ(host_->notes(), (std::vector<Note>{{1, 1}, {1, 0}, {1, 1}}));
    EXPECT_TRUE(sensor->IsRunning());
    EXPECT_EQ(sensor->Uninitialize(), 0);
    EXPECT_FALSE(sensor->IsRunning());
}

// Ended and started again by the host's function on the thread it ends: once the new thread
// reports (it joined the ended one first), the sensor still reads as running.
TEST_P(SensorRestartTest, StartedAgainFromItsCallbackRuns) {
    const RestartCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(prepare());
    ISensor* sensor = sensor_.get();
    std::atomic<int> restarted{1};
    std::atomic<bool> first{true};
    host_->onCallback([&] {
        if (!first.exchange(false))
            return;
        place(false);  // a calibration refuses a document on the glass
        int r = sensor->Uninitialize();
        if (r == 0)
            r = sensor->Initialize(rig_.get(), 1);
        if (r == 0)
            r = sensor->RunSensor();
        restarted = r;
    });
    ASSERT_EQ(sensor->Initialize(rig_.get(), 1), 0);
    ASSERT_EQ(sensor->SetParameter(SP_CALLBACK, &host_->function), 0);
    place(true);
    ASSERT_EQ(sensor->RunSensor(), 0);
    ASSERT_TRUE(rig_->signal().waitUntil([&] { return restarted == 0; }));
    ASSERT_TRUE(host_->waitForNotes(2));  // the new thread found the glass empty
    EXPECT_EQ(host_->notes(), (std::vector<Note>{{1, 1}, {1, 0}}));
    EXPECT_TRUE(sensor->IsRunning()) << c.name;
    EXPECT_EQ(sensor->Uninitialize(), 0);
    EXPECT_FALSE(sensor->IsRunning());
}

// A restart tried while the thread ended from its callback is held between deciding that it is
// still the current generation and clearing the flags: the restarted sensor reads as running
// and reports.
TEST_P(SensorRestartTest, ARestartAsTheEndedThreadSettlesItsFlagsKeepsTheSensorRunning) {
    ASSERT_NO_FATAL_FAILURE(prepare());
    ISensor* sensor = sensor_.get();
    EndedThreadWindow window;
    std::atomic<int> ended{1};
    std::atomic<bool> first{true};
    host_->onCallback([&] {
        if (first.exchange(false))
            ended = sensor->Uninitialize();
    });
    ASSERT_EQ(sensor->Initialize(rig_.get(), 1), 0);
    ASSERT_EQ(sensor->SetParameter(SP_CALLBACK, &host_->function), 0);
    place(true);
    ASSERT_EQ(sensor->RunSensor(), 0);
    std::atomic<int> initialized{1}, started{1};
    ASSERT_TRUE(window.restartWhileHeld([&] {
        place(false);
        initialized = sensor->Initialize(rig_.get(), 1);
        started = sensor->RunSensor();
    }));
    EXPECT_EQ(ended, 0);
    ASSERT_EQ(initialized, 0);
    ASSERT_EQ(started, 0);
    ASSERT_TRUE(host_->waitForNotes(2));
    EXPECT_TRUE(sensor->IsRunning());
    place(true);
    ASSERT_TRUE(host_->waitForNotes(3));
    EXPECT_EQ(host_->notes(), (std::vector<Note>{{1, 1}, {1, 0}, {1, 1}}));
    EXPECT_TRUE(sensor->IsRunning());
    EXPECT_EQ(sensor->Uninitialize(), 0);
    EXPECT_FALSE(sensor->IsRunning());
}

// The host initialises the running sensor again from another thread, several times while it
// reports: the thread keeps measuring with the same reader and reports each change once.
TEST_P(SensorRestartTest, InitializedAgainFromAnotherThreadWhileRunningKeepsReporting) {
    ASSERT_NO_FATAL_FAILURE(prepare());
    ISensor* sensor = sensor_.get();
    ASSERT_EQ(sensor->Initialize(rig_.get(), 1), 0);
    ASSERT_EQ(sensor->SetParameter(SP_CALLBACK, &host_->function), 0);
    ASSERT_EQ(sensor->RunSensor(), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> again{0};
    std::atomic<int> failed{0};
    // One Initialize per measured cycle, so that the thread reads the reader's interfaces
    // between any two of them.
    std::thread initializer([&] {
        while (!stop) {
            const int before = cycles();
            if (sensor->Initialize(rig_.get(), 1) != 0)
                ++failed;
            ++again;
            rig_->signal().notify();
            rig_->signal().waitUntil([&] { return stop || cycles() > before; });
        }
    });
    // Changes made while Initialize runs over and over still reach the host, one report each.
    place(true);
    EXPECT_TRUE(host_->waitForNotes(1));
    place(false);
    EXPECT_TRUE(host_->waitForNotes(2));
    place(true);
    EXPECT_TRUE(host_->waitForNotes(3));
    EXPECT_TRUE(rig_->signal().waitUntil([&] { return again >= 3; }));
    stop = true;
    rig_->signal().notify();
    initializer.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(host_->notes(), (std::vector<Note>{{1, 1}, {1, 0}, {1, 1}}));
    EXPECT_TRUE(sensor->IsRunning());
    EXPECT_EQ(sensor->Uninitialize(), 0);
    EXPECT_FALSE(sensor->IsRunning());
}

// An end from another host thread arrives while the thread measures a change, before it tells
// the host: the report is held back, and the thread of the next run tells the change, which is
// still there, rather than take it as told.
TEST_P(SensorRestartTest, AChangeAnEndHeldBackIsToldAtTheNextRun) {
    ASSERT_NO_FATAL_FAILURE(prepare());
    ISensor* sensor = sensor_.get();
    const std::thread::id hostThread = std::this_thread::get_id();
    std::atomic<int> ended{1};
    std::atomic<bool> endAsked{false};
    std::thread ender;
    std::atomic<bool> once{false};
    const auto endWhileMeasuring = [&] {
        if (std::this_thread::get_id() == hostThread || once.exchange(true))
            return;
        ender = std::thread([&] {
            ended = sensor->Uninitialize();
            rig_->signal().notify();
        });
        // Nothing announces the end to this thread but its own record, so it looks until it
        // is there; the bound only turns a hang into a failure.
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (ci::PollingThread::mayReport() && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        endAsked = !ci::PollingThread::mayReport();
    };
    if (GetParam().pin)
        pinHook_ = endWhileMeasuring;
    else
        rig_->onStatusQuery(endWhileMeasuring);
    ASSERT_EQ(sensor->Initialize(rig_.get(), 1), 0);
    ASSERT_EQ(sensor->SetParameter(SP_CALLBACK, &host_->function), 0);
    place(true);
    ASSERT_EQ(sensor->RunSensor(), 0);
    ASSERT_TRUE(rig_->signal().waitUntil([&] { return ended != 1; }));
    ender.join();
    EXPECT_TRUE(endAsked) << "the end was not asked while the thread measured";
    EXPECT_EQ(ended, 0);
    EXPECT_TRUE(host_->notes().empty()) << "a report after the end";
    pinHook_ = nullptr;
    rig_->onStatusQuery(nullptr);

    ASSERT_EQ(sensor->Initialize(rig_.get(), 1), 0);
    const int before = cycles();
    ASSERT_EQ(sensor->RunSensor(), 0);
    // By the fourth measurement's start the first one has reported whatever it had to.
    ASSERT_TRUE(rig_->signal().waitUntil(
        [&] { return !host_->notes().empty() || cycles() >= before + 4; }));
    EXPECT_EQ(host_->notes(), (std::vector<Note>{{1, 1}})) << "the change held back was never told";
    EXPECT_EQ(sensor->Uninitialize(), 0);
}

const RestartCase kRestartCases[] = {
    {"LightsController", [] { return std::make_shared<ci::CCamSensor>(); }, 0x2C10, 20, false},
    {"FeedMotor", [] { return std::make_shared<ci::CCamSensorZ15>(); }, 0x2D05, 30, false},
    {"PortPin", [] { return std::make_shared<ci::CamSensorGPIO>(); }, 0x2C10, 32, true},
};
INSTANTIATE_TEST_SUITE_P(Sensors, SensorRestartTest, ::testing::ValuesIn(kRestartCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sensortest
