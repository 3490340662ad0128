// The older readers' lights-controller presence sensor on a simulated reader: calibration,
// polling periods, reports to the host's callback or the presence event, and stops made from
// inside the host's callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <tuple>

#include "ChipRig.h"
#include "SensorHost.h"
#include "ri/CSensor.h"

namespace ritest {
namespace {

using sim::legacy::SimLegacyLightCommand;
using Commands = std::vector<SimLegacyLightCommand>;

// Its text form is part of the event name that AHolderWhoseVariableIsNullSignalsTheNamedEvent
// opens, where the last eight bytes read 0102-030405060708. Change both together.
constexpr GUID kReaderGuid = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};

// The reader a sensor takes its transport and light from.
class SensorHub final : public RigReader {
public:
    // Answers only id 1, the GUID; another id returns -30 and leaves data untouched.
    int ReadDeviceParam(int id, void* data) override {
        if (id != 1)
            return -30;
        std::memcpy(data, &kReaderGuid, sizeof kReaderGuid);
        return 0;
    }
};

using Report = CallbackReport;
using Host = ReportingHost;

// Host::current points at this fixture's host_ from SetUp to TearDown, because the static callback
// has no other way to find the object that records its reports.
class SensorTest : public devicetest::LoggedDeviceTest {
protected:
    void SetUp() override {
        LoggedDeviceTest::SetUp();
        Host::current = &host_;
    }
    // The sensor goes first, since its thread may still be polling through the raw pointers in
    // hub_ to the light and the rig's usb. Host::current is cleared only after that, as a late
    // callback would dereference it. Leaving this to the members' own destruction would destroy
    // host_ and hub_ before sensor_, because they are declared after it.
    void TearDown() override {
        sensor_.reset();
        light_.reset();
        rig_.reset();
        Host::current = nullptr;
        LoggedDeviceTest::TearDown();
    }
    // A reader whose controller has version; light initialised, sensor bound, logs empty.
    void open(std::uint16_t version) {
        RigConfig config;
        config.lightsVersion = version;
        rig_ = std::make_unique<ChipRig>(config);
        ASSERT_EQ(rig_->initialize(), 0);
        light_ = std::make_unique<ri::CLight>();
        const LightInitParams params{1, 0, 0, 1, 0};
        ASSERT_EQ(light_->Initialize(&rig_->hub, &params), 0);
        // hub_ holds plain pointers into rig_ and light_, so both must outlive the sensor that is
        // given the hub.
        hub_.usb = &rig_->usb;
        hub_.light = light_.get();
        sensor_ = std::make_unique<ri::CSensor>();
        rig_->clearLogs();
        logLines();
    }
    // Initialised with its thread, the host's callback set, the logs empty.
    void start(std::uint16_t version = 0x2510) {
        open(version);
        ASSERT_EQ(sensor_->Initialize(&hub_, 1), 0);
        ASSERT_EQ(sensor_->SetParameter(SP_CALLBACK, &callback_), 0);
        // Calibration makes a presence query and sends commands of its own. Clearing them here
        // means that query 0 and command 0 in a test belong to what the test does next.
        rig_->clearLogs();
        logLines();
    }
    sim::legacy::SimLegacyLights& lights() { return *rig_->lights; }
    // Waits in real time, up to kWaitMs rounds of at least 1 ms, for the sensor's thread to reach
    // n queries in total since the log was last cleared; false when it does not.
    bool waitQueries(std::size_t n) {
        for (int i = 0; i < kWaitMs; ++i) {
            if (lights().presenceQueries().size() >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    HANDLE device() { return rig_->usb.GetDeviceHandle(); }

    std::unique_ptr<ChipRig> rig_;
    std::unique_ptr<ri::CLight> light_;
    std::unique_ptr<ri::CSensor> sensor_;
    SensorHub hub_;
    Host host_;
    // SetParameter takes the address of this variable, not the function pointer itself. As a
    // member it lasts beyond the call that registers it.
    SensorCallback callback_ = &Host::callback;
};

// The 550 ms can be checked exactly because the waits run on the simulated clock. The commands are
// then checked twice: as the lights controller received them, and as the packets that carried
// them.
TEST_F(SensorTest, InitializeCalibratesWithItsWaits) {
    open(0x2510);
    const std::uint64_t before = platform::clock::nowMs();
    ASSERT_EQ(sensor_->Initialize(&hub_, 1), 0);
    EXPECT_EQ(platform::clock::nowMs() - before, 550u);
    const Commands sent = lights().commands();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], (SimLegacyLightCommand{0x36, 0x00}));
    EXPECT_EQ(sent[1], (SimLegacyLightCommand{0x1B, 0x00}));
    EXPECT_EQ(lights().presenceQueries().size(), 1u);
    std::vector<Bytes> channel = rig_->sim->firmware().commands();
    // Keeps only packets starting with 0xE8 or 0xE9, in their original order. Light command {0x36,
    // 0x00} shows up as E9 36 00, and the test requires an E8 packet between it and the next
    // command.
    channel.erase(std::remove_if(channel.begin(), channel.end(),
                                 [](const Bytes& c) { return c[0] != 0xE8 && c[0] != 0xE9; }),
                  channel.end());
    ASSERT_GE(channel.size(), 3u);
    EXPECT_EQ(channel[0], (Bytes{0xE9, 0x36, 0x00}));
    EXPECT_EQ(channel[1], (Bytes{0xE8}));
    EXPECT_EQ(channel[2], (Bytes{0xE9, 0x1B, 0x00}));
    EXPECT_TRUE(
        contains(logLines(), "CSensor::PrepareThread: Event DOCUMENT_PRESENCE_EVENT was created"));
}

// Calibration needs the sensor free of a document; with one present Initialize returns -11 and
// leaves no thread behind. RunSensor still answers 0 then, so only IsRunning tells that nothing
// polls.
TEST_F(SensorTest, ADocumentDuringCalibrationFailsIt) {
    open(0x2510);
    lights().setDocument(true);
    EXPECT_EQ(sensor_->Initialize(&hub_, 1), -11);
    EXPECT_TRUE(
        contains(logLines(), "CSensor::PrepareThread: ERROR - Could not callibrate sensor"));
    EXPECT_EQ(sensor_->RunSensor(), 0);  // no thread: nothing happens
    EXPECT_FALSE(sensor_->IsRunning());
}

TEST_F(SensorTest, ReportsADocumentPlacedAndRemovedAtItsPeriods) {
    start();
    std::vector<int> seen;  // what the host reads as it hears of each change
    // Runs on the sensor's thread, before the host counts the report as handled. Once
    // waitReports(n) succeeds, seen already holds n entries, and each shows that GetState gives
    // the new state while the callback is still running.
    host_.setAction([&] {
        int state = -1;
        sensor_->GetState(&state);
        seen.push_back(state);
    });
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(waitQueries(3));
    EXPECT_TRUE(host_.reports().empty());  // absent from the start: nothing to report
    lights().setDocument(true);
    ASSERT_TRUE(host_.waitReports(1));
    // Taken after the report, so it indexes the first query still to come. If it is 5, t[4] is the
    // latest query made and t[5] the next, and their gap is the period used while a document is
    // present.
    const std::size_t presentAt = lights().presenceQueries().size();
    ASSERT_TRUE(waitQueries(presentAt + 2));
    lights().setDocument(false);
    ASSERT_TRUE(host_.waitReports(2));
    const std::size_t absentAt = lights().presenceQueries().size();
    ASSERT_TRUE(waitQueries(absentAt + 2));
    ASSERT_EQ(sensor_->StopSensor(), 0);
    EXPECT_EQ(host_.reports(),
              (std::vector<Report>{{device(), 1, 1, nullptr}, {device(), 1, 0, nullptr}}));
    EXPECT_EQ(seen, (std::vector<int>{SS_DOCUMENT_PRESENT, SS_DOCUMENT_ABSENT}));
    const std::vector<std::uint64_t> t = lights().presenceQueries();
    // The period depends on the state: 300 ms while a document is present, 150 ms while it is
    // absent, including at the start.
    EXPECT_EQ(t[presentAt] - t[presentAt - 1], 300u);
    EXPECT_EQ(t[absentAt] - t[absentAt - 1], 150u);
    EXPECT_EQ(t[1] - t[0], 150u);
}

// A document is present throughout, but the failing queries can't show it. The error is logged,
// the state stays absent and the host hears nothing.
TEST_F(SensorTest, AFailedStatusIsLoggedAndReportsNothing) {
    start();
    lights().setDocument(true);
    lights().failPresence(5, -1);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(waitQueries(3));
    ASSERT_EQ(sensor_->StopSensor(), 0);
    EXPECT_TRUE(contains(logLines(), "SensorThread: GetStateReal error = 0x5"));
    EXPECT_TRUE(host_.reports().empty());
    int state = -1;
    EXPECT_EQ(sensor_->GetState(&state), 0);
    EXPECT_EQ(state, SS_DOCUMENT_ABSENT);
}

// With version 0x250B, RunSensor sends the single command {0x00, 0x00} and waits at least 30 ms
// before it returns; the first query comes no earlier than that. StopSensor sends no command at
// all.
TEST_F(SensorTest, OlderControllersSwitchOffToRunAndHearNothingOnStop) {
    start(0x250B);
    std::uint8_t noIndicator = 1;
    ASSERT_EQ(sensor_->SetParameter(SP_NO_INDICATOR, &noIndicator), 0);
    const std::uint64_t before = platform::clock::nowMs();
    ASSERT_EQ(sensor_->RunSensor(), 0);
    const std::uint64_t after = platform::clock::nowMs();
    EXPECT_EQ(lights().commands(), (Commands{{0x00, 0x00}}));
    ASSERT_TRUE(waitQueries(1));
    EXPECT_GE(lights().presenceQueries()[0] - before, 30u);
    EXPECT_GE(after - before, 30u);
    lights().clearLog();
    ASSERT_EQ(sensor_->StopSensor(), 0);
    EXPECT_EQ(lights().commands(), Commands{});
}

TEST_F(SensorTest, NewerControllersStartAndStopSensing) {
    start(0x2510);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_EQ(sensor_->RunSensor(), 0);  // already running: nothing
    ASSERT_EQ(sensor_->StopSensor(), 0);
    const Commands sensing = lights().commands();
    ASSERT_GE(sensing.size(), 2u);
    EXPECT_EQ(sensing[0], (SimLegacyLightCommand{0x40, 0x01}));
    EXPECT_EQ(sensing[1], (SimLegacyLightCommand{0x40, 0x00}));
    // Exactly one start command proves that the second RunSensor sent nothing.
    EXPECT_EQ(std::count(sensing.begin(), sensing.end(), SimLegacyLightCommand{0x40, 0x01}), 1);
}

// start() has registered a callback, and passing the address of a null variable takes it away
// again. The sensor then signals the event named after the reader's GUID instead of calling the
// host.
TEST_F(SensorTest, AHolderWhoseVariableIsNullSignalsTheNamedEvent) {
    start();
    SensorCallback none = nullptr;
    ASSERT_EQ(sensor_->SetParameter(SP_CALLBACK, &none), 0);
    // OpenEventW finds only an event that already exists, so this must follow the Initialize in
    // start(), which creates it.
    HANDLE event = OpenEventW(0x1F0003, FALSE,
                              L"RdrPassUSBEvent_Passport{12345678-9ABC-DEF0-0102-030405060708}");
    ASSERT_NE(event, nullptr);
    lights().setDocument(true);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    platform::clock::useReal();  // a real wait for the signal
    EXPECT_EQ(WaitForSingleObject(event, kWaitMs), WAIT_OBJECT_0);
    int state = -1;
    EXPECT_EQ(sensor_->GetState(&state), 0);
    EXPECT_EQ(state, SS_DOCUMENT_PRESENT);  // the host woken by the event reads the new state
    ASSERT_EQ(sensor_->StopSensor(), 0);
    CloseHandle(event);
    EXPECT_TRUE(contains(logLines(), "SensorThread: Set event SS_DOCUMENT_PRESENT"));
    EXPECT_TRUE(host_.reports().empty());
}

struct ParameterCase {
    const char* name;
    int id;
    bool nullData;
    int expected;
};

class SensorParameterTest : public SensorTest,
                            public ::testing::WithParamInterface<ParameterCase> {};

// The sensor is initialised first, then asked once. A row with data passes a single byte, so it
// suits only ids that read no more than that.
TEST_P(SensorParameterTest, Answers) {
    open(0x2510);
    ASSERT_EQ(sensor_->Initialize(&hub_, 0), 0);
    std::uint8_t byte = 0;
    EXPECT_EQ(sensor_->SetParameter(GetParam().id, GetParam().nullData ? nullptr : &byte),
              GetParam().expected);
}

// Null data is not refused across the board: id 1 answers -2 to it, while id 10 accepts it with 0.
INSTANTIATE_TEST_SUITE_P(Ids, SensorParameterTest,
                         ::testing::Values(ParameterCase{"NoIndicator", 1, false, 0},
                                           ParameterCase{"NoIndicatorWithoutData", 1, true, -2},
                                           ParameterCase{"Bounds", 2, false, -1},
                                           ParameterCase{"Three", 3, false, 0},
                                           ParameterCase{"NullHolder", 10, true, 0},
                                           ParameterCase{"Thirteen", 13, false, 0},
                                           ParameterCase{"Fourteen", 14, false, -2},
                                           ParameterCase{"Zero", 0, false, -2}),
                         [](const ::testing::TestParamInfo<ParameterCase>& info) {
                             return info.param.name;
                         });

// The host stops or ends the sensor from its own callback, on the sensor's thread.
struct StopCase {
    const char* name;
    bool uninitialize;
};

class SensorStopInCallbackTest : public SensorTest,
                                 public ::testing::WithParamInterface<StopCase> {};

// The call is made on the very thread it is meant to stop, so it must return without waiting for
// that thread to end.
TEST_P(SensorStopInCallbackTest, ReturnsAndNothingFollows) {
    start();
    // Starts at a value the check would reject, so a 0 proves that the call returned. It is atomic
    // because the sensor's thread writes it and the test's thread reads it.
    std::atomic<int> result{99};
    host_.setAction([&] {
        result = GetParam().uninitialize ? sensor_->Uninitialize() : sensor_->StopSensor();
    });
    lights().setDocument(true);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(host_.waitReports(1));
    EXPECT_EQ(result, 0);
    // The reader's other callers get through: the thread left the critical section.
    EXPECT_EQ(sensor_->StopSensor(), 0);
    const std::size_t queries = lights().presenceQueries().size();
    // Gives a thread that was still alive a change to report. The 10000 ms that follow cover many
    // periods of 300 ms at most, so unchanged query and report counts mean that the polling has
    // ended.
    lights().setDocument(false);
    platform::clock::advance(10000);
    EXPECT_FALSE(sensor_->IsRunning());
    EXPECT_EQ(lights().presenceQueries().size(), queries);
    EXPECT_EQ(host_.reports().size(), 1u);
}

TEST_P(SensorStopInCallbackTest, RunSensorPollsAgain) {
    start();
    host_.setAction([&] {
        if (GetParam().uninitialize)
            sensor_->Uninitialize();
        else
            sensor_->StopSensor();
    });
    lights().setDocument(true);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(host_.waitReports(1));
    // Without this the second report would stop the sensor again. An empty action is skipped by
    // the host.
    host_.setAction(nullptr);
    // Must come before Initialize, whose calibration fails with -11 while a document is present.
    lights().setDocument(false);
    // Only an uninitialised sensor needs Initialize again. The callback is not set a second time,
    // yet the next report still arrives through it.
    if (GetParam().uninitialize) {
        ASSERT_EQ(sensor_->Initialize(&hub_, 1), 0);
    }
    // Counted after Initialize, because its calibration makes a query that would otherwise pass
    // for one of the new thread's.
    const std::size_t queries = lights().presenceQueries().size();
    ASSERT_EQ(sensor_->RunSensor(), 0);
    EXPECT_TRUE(sensor_->IsRunning());
    ASSERT_TRUE(waitQueries(queries + 2));
    // The host's count is cumulative, so 2 means one new report. The sensor remembers that it last
    // reported a document present, and so reports the removal made while it was stopped.
    ASSERT_TRUE(host_.waitReports(2));
    ASSERT_EQ(sensor_->StopSensor(), 0);
    EXPECT_EQ(host_.reports().back(), (Report{device(), 1, 0, nullptr}));
}

INSTANTIATE_TEST_SUITE_P(Stops, SensorStopInCallbackTest,
                         ::testing::Values(StopCase{"StopSensor", false},
                                           StopCase{"Uninitialize", true}),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                             return info.param.name;
                         });

// Uninitialize is called on a running sensor without StopSensor before it. The command {0x35,
// 0x00} must be the last one sent, and no query may follow even when the clock moves on 10000 ms.
TEST_F(SensorTest, UninitializeEndsThePollingAndSwitchesTheSensorOff) {
    start();
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(waitQueries(2));
    ASSERT_EQ(sensor_->Uninitialize(), 0);
    EXPECT_FALSE(sensor_->IsRunning());
    const Commands sent = lights().commands();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), (SimLegacyLightCommand{0x35, 0x00}));
    const std::size_t queries = lights().presenceQueries().size();
    platform::clock::advance(10000);
    EXPECT_EQ(lights().presenceQueries().size(), queries);
    EXPECT_TRUE(contains(logLines(), "CSensor::Uninitialize: END(0)"));
}

// There is deliberately no StopSensor: the destructor itself has to end a thread seen polling.
// Light and rig follow in the same order as in TearDown, which then finds the three pointers empty
// and does no harm.
TEST_F(SensorTest, DestroyingARunningSensorIsClean) {
    start();
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(waitQueries(3));
    sensor_.reset();
    light_.reset();
    rig_.reset();
}

}  // namespace
}  // namespace ritest
