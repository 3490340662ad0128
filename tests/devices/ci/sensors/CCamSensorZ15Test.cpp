// The feed-motor presence sensor on a simulated reader: the state table over status, sensor
// and motor bytes, the controller's "nothing new" pin, the motor control and the poll periods.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LoggedDeviceTest.h"
#include "SensorRig.h"
#include "sensors/CCamSensorZ15.h"

namespace sensortest {
namespace {

// Each test drives the feed-motor sensor against simulated hardware and judges it by what the
// host's callback recorded, by the state read back and by the commands the controller saw. A test
// first calls start(), which builds rig, host and sensor in that order, and then scripts
// controller bytes or bridge replies. Polling tests let RunSensor work on its own thread, wait on
// the rig's or host's signal and call Uninitialize before comparing results. The motor tests never
// start polling and check SetParameter alone.
class Z15Fixture : public devicetest::LoggedDeviceTest {
protected:
    // The sensor goes first because it was handed raw pointers to the rig and to the host's
    // function; the host goes before the rig whose signal it uses.
    void TearDown() override {
        sensor_.reset();
        host_.reset();
        rig_.reset();
        LoggedDeviceTest::TearDown();
    }
    void start() {
        rig_ = std::make_unique<SensorRig>(0x2D05);
        ASSERT_TRUE(rig_->opened());
        rig_->setDeviceType(30);
        ASSERT_EQ(rig_->usePort(30), 0);
        host_ = std::make_unique<Host>(rig_->signal());
        sensor_ = std::make_unique<ci::CCamSensorZ15>();
        ASSERT_EQ(sensor_->Initialize(rig_.get(), 1), 0);
        ASSERT_EQ(sensor_->SetParameter(SP_CALLBACK, &host_->function), 0);
        // What set-up itself sent is dropped here, so the exact counts in the tests, such as one
        // status query or 50 motor polls, start from zero.
        rig_->controller().clearCommands();
        rig_->light().clear();
        rig_->resetStatusQueries();
        logLines();
    }

    std::unique_ptr<SensorRig> rig_;
    std::unique_ptr<Host> host_;
    std::unique_ptr<ci::CCamSensorZ15> sensor_;
};

// The state is both what GetState must return and the value of the single note expected; 0 stands
// for no note at all.
struct Z15Case {
    const char* name;
    std::uint8_t status;
    std::uint8_t sensor;
    std::uint8_t motor;
    int state;
};
class Z15TableTest : public Z15Fixture, public ::testing::WithParamInterface<Z15Case> {};

TEST_P(Z15TableTest, StatusSensorAndMotorGiveTheState) {
    const Z15Case& c = GetParam();
    start();
    rig_->controller().setStatus(c.status, c.sensor);
    rig_->controller().setMotor(c.motor);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    // The second query shows that the first cycle is over. Two cycles with the same bytes must
    // still give one note, since an unchanged state is not reported again.
    ASSERT_TRUE(rig_->waitForStatusQueries(2));
    ASSERT_EQ(sensor_->Uninitialize(), 0);
    int state = -1;
    ASSERT_EQ(sensor_->GetState(&state), 0);
    EXPECT_EQ(state, c.state);
    const std::vector<Note> expected =
        c.state == 0 ? std::vector<Note>{} : std::vector<Note>{{1, unsigned(c.state)}};
    EXPECT_EQ(host_->notes(), expected);
    if (c.state == SS_DOCUMENT_INSIDE) {
        EXPECT_EQ(rig_->light().diodes().front(), (Diode{3, 0, 0}));
    }
}
// Rows differ by one byte where possible: 0x0D, 3 is present with motor 0 but inside with motor 1,
// and a running motor gives inside even when the status is 0x00.
const Z15Case kZ15Cases[] = {
    {"PresentWithMotorStopped", 0x0D, 3, 0, SS_DOCUMENT_PRESENT},
    {"InsideBySensorByteOne", 0x0D, 1, 1, SS_DOCUMENT_INSIDE},
    {"InsideBySensorByteOneMotorStopped", 0x0D, 1, 0, SS_DOCUMENT_INSIDE},
    {"PresentButMotorRunningIsInside", 0x0D, 3, 1, SS_DOCUMENT_INSIDE},
    {"MotorRunningWithOtherStatusIsInside", 0x00, 3, 1, SS_DOCUMENT_INSIDE},
    {"SensorByteTwoIsAbsent", 0x0D, 2, 0, SS_DOCUMENT_ABSENT},
};
INSTANTIATE_TEST_SUITE_P(State, Z15TableTest, ::testing::ValuesIn(kZ15Cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Z15Fixture, NothingNewPinSkipsTheExchangeAfterTheFirstPoll) {
    start();
    std::atomic<int> reads{0};
    // The bit is set from the very first read, so the one status query expected below proves that
    // the first poll asks the controller regardless of the pin.
    rig_->bridge().onRequest(0xB8, [&](const SimVendorRequest&) {
        ++reads;
        rig_->signal().notify();
        return SimVendorReply::bytes({0x00, 0x00, 0x00, 0x20});  // bit 29, little-endian
    });
    rig_->controller().setStatus(0x0D, 3);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(host_->waitForNotes(1));
    // Had a later cycle queried the controller, it would have met this changed status and raised
    // the query count above one.
    rig_->controller().setStatus(0x00, 3);
    // Each cycle reads the pin first; two more cycles ask the controller nothing.
    ASSERT_TRUE(rig_->signal().waitUntil([&] { return reads >= 3; }));
    ASSERT_EQ(sensor_->Uninitialize(), 0);
    EXPECT_EQ(rig_->statusQueries(), 1);
    EXPECT_EQ(host_->notes(), (std::vector<Note>{{1, 1}}));
}

TEST_F(Z15Fixture, MotorOnWhileStoppedReportsInsideFromTheCallingThread) {
    start();
    rig_->controller().setMotorLatency(3);
    std::thread::id callbackThread;
    host_->onCallback([&] { callbackThread = std::this_thread::get_id(); });
    std::uint8_t on = 1;
    EXPECT_EQ(sensor_->SetParameter(SP_MOTOR, &on), 0);
    // The notes are compared without waiting, because the callback must have run before
    // SetParameter returned.
    EXPECT_EQ(host_->notes(), (std::vector<Note>{{1, 4}}));
    EXPECT_EQ(callbackThread, std::this_thread::get_id());
    std::uint8_t running = 0;
    EXPECT_EQ(sensor_->SetParameter(SP_GET_MOTOR, &running), 0);
    EXPECT_EQ(running, 1);
    EXPECT_TRUE(rig_->light().diodes().empty());
    std::uint8_t off = 0;
    EXPECT_EQ(sensor_->SetParameter(SP_MOTOR, &off), 0);
    // Switching the motor off adds no second note.
    EXPECT_EQ(host_->notes().size(), 1u);
}

TEST_F(Z15Fixture, MotorThatNeverMovesFailsAndReportsNothing) {
    start();
    rig_->controller().setMotorLatency(-1);
    std::uint8_t on = 1;
    EXPECT_EQ(sensor_->SetParameter(SP_MOTOR, &on), -4);
    EXPECT_TRUE(host_->notes().empty());
    int state = -1;
    sensor_->GetState(&state);
    EXPECT_EQ(state, SS_DOCUMENT_ABSENT);
    // No polling thread runs here, so every 0x32 command counted comes from the one SetParameter
    // call, which gives up with -4 after 50 of them.
    int polls = 0;
    for (const Bytes& b : rig_->commands())
        polls += b == Bytes{0x32} ? 1 : 0;
    EXPECT_EQ(polls, 50);
}

TEST_F(Z15Fixture, FailedPortReadFailsTheCycle) {
    start();
    rig_->controller().setStatus(0x0D, 3);
    rig_->bridge().failRequest(0xB8, ERROR_GEN_FAILURE, 1);
    // Counted when the report is made: a later cycle may query again before the test stops it.
    std::atomic<int> queriesAtReport{-1};
    host_->onCallback([&] {
        int unset = -1;
        // Only the first callback finds -1 and stores its count. A value of 1 means that the
        // failed cycle ended before querying the status.
        queriesAtReport.compare_exchange_strong(unset, rig_->statusQueries());
    });
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(host_->waitForNotes(1));  // the second cycle reads again and reports
    ASSERT_EQ(sensor_->Uninitialize(), 0);
    EXPECT_EQ(queriesAtReport, 1);
    EXPECT_TRUE(contains(logLines(), "SensorZ15Thread: GetStateReal error = 0x"));
}

struct Z15PeriodCase {
    const char* name;
    bool present;
    std::uint64_t cycleMs;
};
class Z15PeriodTest : public Z15Fixture, public ::testing::WithParamInterface<Z15PeriodCase> {};

// A cycle is its period plus the 2 ms waits after the status and the motor queries.
TEST_P(Z15PeriodTest, PollsAtThePeriodOfTheState) {
    start();
    rig_->controller().setStatus(GetParam().present ? 0x0D : 0x00, 3);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(rig_->waitForStatusQueries(3));
    ASSERT_EQ(sensor_->Uninitialize(), 0);
    std::vector<std::uint64_t> times;
    // The single byte 0x07 marks a status query, so the gap between two of them is one whole
    // cycle.
    for (const SimLightCommand& c : rig_->controller().commands())
        if (c.bytes == Bytes{0x07})
            times.push_back(c.timeNs / 1000000);
    ASSERT_GE(times.size(), 3u);
    // The first interval is left out. With a document absent the gap is 250 + 2 + 2 = 254 ms, with
    // one present 450 + 2 + 2 = 454 ms.
    EXPECT_EQ(times[2] - times[1], GetParam().cycleMs);
}
const Z15PeriodCase kZ15PeriodCases[] = {{"Absent", false, 254}, {"Present", true, 454}};
INSTANTIATE_TEST_SUITE_P(Period, Z15PeriodTest, ::testing::ValuesIn(kZ15PeriodCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Z15Fixture, UninitializeReturnsWhileTheCallbackReentersGetState) {
    start();
    Signal& signal = rig_->signal();
    std::atomic<bool> uninitializing{false};
    // The callback is held until the stopper is about to call Uninitialize, so GetState can run
    // while the sensor is being stopped. If Uninitialize waited for the thread holding a lock that
    // GetState needs, the join below would hang.
    host_->onCallback([&] {
        signal.waitUntil([&] { return uninitializing.load(); });
        int state = -1;
        sensor_->GetState(&state);
    });
    rig_->controller().setStatus(0x0D, 3);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(rig_->waitForStatusQueries(1));
    std::thread stopper([&] {
        uninitializing = true;
        signal.notify();
        sensor_->Uninitialize();
    });
    stopper.join();
    // Starting from 9 shows that the 0 was written by the call, which still answers after
    // Uninitialize.
    std::uint8_t byte = 9;
    EXPECT_EQ(sensor_->SetParameter(SP_IS_VIDEO_SENSOR, &byte), 0);
    EXPECT_EQ(byte, 0);
}

}  // namespace
}  // namespace sensortest
