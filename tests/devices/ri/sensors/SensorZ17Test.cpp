// The target-window presence sensor on a simulated reader with chip 0x1621 and a printed bar
// target in its scene: calibration (target search, window, gain search, what it puts back) and
// the polling judgement of covered and uncovered targets.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <tuple>

#include "ChipRig.h"
#include "LegacyReaderFixture.h"
#include "SensorHost.h"
#include "legacy/SimLegacyTarget.h"
#include "ri/CLight.h"
#include "ri/CSensorZ17.h"

namespace ritest {
namespace {

using sim::legacy::SimLegacyRead;

// These bytes return in the name of the event that the test without a holder opens: the last
// eight, 8 down to 1, are written there as 0807-060504030201.
constexpr GUID kReaderGuid = {0x2468ACE0, 0x1357, 0x9BDF, {8, 7, 6, 5, 4, 3, 2, 1}};
// The device parameter through which the sensor switches the pixel depth: 0 for 8-bit pixels, 1
// for 10-bit.
constexpr int kPixelDepthParam = 11;

// The reader the sensor takes its parts from; it keeps the pixel depth the sensor writes.
class WindowHub final : public RigReader {
public:
    // Answers just the two parameters this test provides, the reader's GUID and the last pixel
    // depth written, or 0 before the first write. Other ids get -30 and leave data untouched. The
    // caller's buffer must have room for a whole GUID when it asks for id 1.
    int ReadDeviceParam(int id, void* data) override {
        std::lock_guard guard(mutex_);
        if (id == 1) {
            std::memcpy(data, &kReaderGuid, sizeof kReaderGuid);
            return 0;
        }
        if (id == kPixelDepthParam) {
            *static_cast<int*>(data) = depths_.empty() ? 0 : depths_.back();
            return 0;
        }
        return -30;
    }
    int WriteDeviceParam(int id, const void* data) override {
        if (id != kPixelDepthParam)
            return -30;
        std::lock_guard guard(mutex_);
        // Each write is appended, not overwritten, so a test can check the order of the switching
        // as well as the final depth. Only the lowest bit is kept.
        depths_.push_back(*static_cast<const int*>(data) & 1);
        return 0;
    }
    std::vector<int> depths() const {
        std::lock_guard guard(mutex_);
        return depths_;
    }

private:
    // Guards depths_, which the test may read while the sensor is at work. Mutable because
    // depths() is const and still has to lock.
    mutable std::mutex mutex_;
    std::vector<int> depths_;
};

// The host's callback: each report with the number of frame reads made when it came.
struct Report {
    unsigned value;
    // Taken inside the callback. Less the count at the moment the scene changed, it tells how many
    // frames the sensor needed to notice.
    std::size_t reads;
};

// The callback is a static function, so it finds the host under test through current. The fixture
// must set current, and open() must set readCount, before the sensor may report: an empty
// readCount would throw when called.
class Host : public CallbackHost<Report> {
public:
    static Host* current;
    std::function<std::size_t()> readCount;
    static void WINAPI callback(HANDLE, int kind, unsigned value, void*) {
        // The reads are counted here, on the thread that reports and before it goes on, so frames
        // of later cycles are not included. The second argument says whether the report is of the
        // state kind.
        current->record({value, current->readCount()}, kind == kSensorCallbackState);
    }
};
Host* Host::current = nullptr;

// The rig supplies the real transport and chip classes on a simulated device, while hub_ stands in
// as the reader and records the pixel depths. Tests change the scene and then compare frame read
// counts, which measure the sensor's reaction in captures and not in time.
class SensorZ17Test : public devicetest::LoggedDeviceTest {
protected:
    void SetUp() override {
        LoggedDeviceTest::SetUp();
        Host::current = &host_;
    }
    void TearDown() override {
        // The sensor first, since its thread may still be reading frames and calling the host.
        // Then the scene, which was built on the rig's video, device and lights, then the light,
        // and the rig after them.
        sensor_.reset();
        scene_.reset();
        light_.reset();
        rig_.reset();
        Host::current = nullptr;
        LoggedDeviceTest::TearDown();
    }
    // A type 2 reader with chip 0x1621, its light, and the bar target at XGA pixel (x, y).
    void open(int x = 300, int y = 200) {
        RigConfig config;
        config.video.chipId = 0x1621;
        rig_ = std::make_unique<ChipRig>(config);
        ASSERT_EQ(rig_->initialize(), 0);
        light_ = std::make_unique<ri::CLight>();
        const LightInitParams params{2, 0, 0, 0, 0};
        ASSERT_EQ(light_->Initialize(&rig_->hub, &params), 0);
        scene_ = std::make_unique<sim::legacy::SimLegacyTargetScene>(*rig_->video, *rig_->sim,
                                                                     rig_->lights.get(), 2);
        scene_->placeBarTarget(x, y);
        // The hub holds plain pointers to parts it does not own. The test for missing parts sets
        // single ones to null after open().
        hub_.usb = &rig_->usb;
        hub_.chip = &rig_->chip;
        hub_.light = light_.get();
        sensor_ = std::make_unique<ri::CSensorZ17>();
        host_.readCount = [this] { return rig_->video->frames().readCount(); };
        // Last in open(), so that read counts and log lines start with the sensor's own work.
        rig_->clearLogs();
        logLines();
    }
    // Calibrated, the host's callback set, running.
    void run() {
        open();
        ASSERT_EQ(sensor_->Initialize(&hub_, 1), 0);
        // Set before RunSensor, so the first change already goes to the callback and not to the
        // named event.
        ASSERT_EQ(sensor_->SetParameter(SP_CALLBACK, &callback_), 0);
        ASSERT_EQ(sensor_->RunSensor(), 0);
        ASSERT_TRUE(waitReads(3));
    }
    // Waits until the frame pipe has had n reads since the last clear.
    bool waitReads(std::size_t n) {
        // The count runs on from the calibration unless the logs are cleared in between. A test
        // that needs a read made by the polling adds the calibration's reads to n or clears first.
        for (int i = 0; i < kWaitMs; ++i) {
            if (rig_->video->frames().readCount() >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // Runs change while the polling thread stands outside its cycle.
    void betweenCycles(const std::function<void()>& change) {
        // The polling thread holds this section during a cycle. Owning it means that no frame is
        // in progress, so a scene change and the read count taken with it belong to the same
        // moment. The change must not wait for the polling thread, which cannot go on until the
        // section is free.
        std::lock_guard guard(*ri::CriticalSectionOf(rig_->usb.GetCriticalSection()));
        change();
    }
    // The gains the calibration's passes logged, in order.
    static std::vector<int> passGains(const std::vector<std::string>& lines) {
        std::vector<int> gains;
        for (const std::string& line : lines) {
            // Searched for inside the line, as other text may stand before it. Lines that announce
            // a new gain lack the "delta" part and are skipped.
            const auto at = line.find("CSensorZ17::Calibrate:   delta = ");
            if (at == std::string::npos)
                continue;
            int delta = 0, gain = 0;
            // A blank in the format matches any run of blanks, so the spacing need not agree
            // exactly. Both numbers must be read, otherwise the line is ignored.
            if (std::sscanf(line.c_str() + at, "CSensorZ17::Calibrate:   delta = %d   Gain = %d",
                            &delta, &gain) == 2)
                gains.push_back(gain);
        }
        return gains;
    }
    int state() {
        int s = -1;
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and so need a
        // void function. On failure the caller gets -1, unless GetState wrote something else.
        EXPECT_EQ(sensor_->GetState(&s), 0);
        return s;
    }

    std::unique_ptr<ChipRig> rig_;
    std::unique_ptr<ri::CLight> light_;
    std::unique_ptr<sim::legacy::SimLegacyTargetScene> scene_;
    std::unique_ptr<ri::CSensorZ17> sensor_;
    // Lives as long as the fixture, so it outlasts the sensor that keeps working with it.
    WindowHub hub_;
    Host host_;
    SensorCallback callback_ = &Host::callback;
    // What the host does inside its callback.
};

TEST_F(SensorZ17Test, CalibrationPointsTheWindowAtTheTargetAndPutsTheChipBack) {
    // An odd place on purpose: the log must show it rounded down to even numbers, 300 and 202.
    open(301, 203);
    ASSERT_EQ(rig_->chip.SetVideoFrequency(1, false), 0);
    // A mode other than the window mode, 11, so that a calibration that failed to put the mode
    // back would be noticed.
    ASSERT_EQ(rig_->chip.SetVideoMode(15), 0);
    ASSERT_EQ(sensor_->Initialize(&hub_, 1), 0);
    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, "CSensorZ17::Calibrate: xmax = 300, ymax  =202"));
    EXPECT_TRUE(contains(lines, "CSensorZ17::Calibrate: END(0)"));
    EXPECT_TRUE(contains(lines, "CSensorZ17::PrepareThread: END(0)"));
    EXPECT_EQ(rig_->chip.GetVideoMode(), 15);
    EXPECT_EQ(rig_->chip.GetVideoFrequency(), 1);
    // 8-bit pixels while searching, 10-bit on the way out.
    EXPECT_EQ(hub_.depths(), (std::vector<int>{0, 1}));
    // The window stays set: the window mode shows 256 x 64 from full pixel (600, 404).
    ASSERT_EQ(rig_->chip.SetVideoMode(11), 0);
    sim::camreader::SimMt9t001& model = *rig_->video->mt9t001();
    // The found place doubles from XGA to full pixels, 300 to 600 and 202 to 404. The registers
    // hold these plus fixed offsets of 32 columns and 20 rows.
    EXPECT_EQ(model.effective(0x02), 600 + 32);
    EXPECT_EQ(model.effective(0x01), 404 + 20);
    EXPECT_EQ(model.outputWidth(), 256);
    EXPECT_EQ(model.outputHeight(), 64);
    // The gain came down from 15 until the bars' peaks were no brighter than 110 and stayed.
    const std::vector<int> gains = passGains(lines);
    ASSERT_FALSE(gains.empty());
    EXPECT_EQ(gains.front(), 15);
    // The mode option carries the gain. The last pass that was logged is the one whose gain stays,
    // so no further step may follow it.
    EXPECT_EQ(rig_->chip.GetModeOption(), gains.back());
    EXPECT_LT(gains.back(), 15);
    // Each pass lowers the gain by exactly one; a skipped or repeated value would fail here.
    for (std::size_t i = 1; i < gains.size(); ++i)
        EXPECT_EQ(gains[i], gains[i - 1] - 1);
}

TEST_F(SensorZ17Test, AlternatingDeltaEndsOnARepeatedGainAndJudgesTheGain15Window) {
    open();
    // Gain 15 sees nothing (more gain), 16 sees the bars too bright (less gain): 15, 16, 15, and
    // the next step, 16, was tried lately. The dark gain-15 window is judged: no bars.
    scene_->renderer().setGainResponse(
        [](int code) { return code == 15 ? 0.0f : sim::legacy::simLegacyBrightness(code); });
    // Initialize answers -11 for a failed calibration, whatever its cause; the calibration's own
    // result, -20, appears only in the log.
    EXPECT_EQ(sensor_->Initialize(&hub_, 1), -11);
    const auto lines = logLines();
    EXPECT_EQ(passGains(lines), (std::vector<int>{15, 16, 15}));
    EXPECT_TRUE(contains(lines, "CSensorZ17::Calibrate:   new Gain = 16"));
    EXPECT_TRUE(contains(lines, "CSensorZ17::Calibrate: END(-20)"));
    // That message belongs to running out of passes. Here the loop ended because a gain came up
    // again, so it must be absent.
    EXPECT_FALSE(contains(lines, "Could not calibrate brightness of video detector."));
    EXPECT_TRUE(contains(lines, "CSensorZ17::PrepareThread: ERROR - Could not callibrate sensor"));
    // The gain of the last judged window remains set; the 16 that would have come next is not
    // applied.
    EXPECT_EQ(rig_->chip.GetModeOption(), 15);
    // 10-bit pixels are switched on again on the failure path too.
    EXPECT_EQ(hub_.depths().back(), 1);
    EXPECT_EQ(sensor_->RunSensor(), 0);  // no thread: nothing happens
    EXPECT_FALSE(sensor_->IsRunning());
}

TEST_F(SensorZ17Test, FortyPositiveDeltasGiveUpAtGain55) {
    open();
    // A scene too dark at any gain.
    scene_->renderer().setGainResponse([](int) { return 0.0f; });
    EXPECT_EQ(sensor_->Initialize(&hub_, 1), -11);
    const auto lines = logLines();
    std::vector<int> expected;
    // Forty passes, at gains 15 to 54. Gain 55 is still chosen and set after the last of them, but
    // no pass is made with it, hence the exclusive bound.
    for (int gain = 15; gain < 55; ++gain)
        expected.push_back(gain);
    EXPECT_EQ(passGains(lines), expected);
    EXPECT_TRUE(contains(lines, "CSensorZ17::Calibrate:   new Gain = 55"));
    EXPECT_TRUE(contains(
        lines, "CSensorZ17::Calibrate: Could not calibrate brightness of video detector."));
    EXPECT_TRUE(contains(lines, "CSensorZ17::Calibrate: END(-20)"));
    EXPECT_EQ(rig_->chip.GetModeOption(), 55);
    EXPECT_EQ(hub_.depths().back(), 1);
}

TEST_F(SensorZ17Test, CoveredTargetIsPresentAfterTwoCyclesUncoveredAbsentAfterOne) {
    std::vector<int> seen;  // what the host reads as it hears of each change
    // The host asks for the state from inside its callback, so GetState has to work on the
    // sensor's own thread and give the new value already.
    host_.setAction([&] { seen.push_back(state()); });
    run();
    EXPECT_TRUE(host_.reports().empty());
    std::size_t coveredAt = 0;
    // Covering the target and taking the count in one step keeps a cycle from falling between
    // them, which would make the difference below one too large or too small.
    betweenCycles([&] {
        scene_->coverTarget(true);
        coveredAt = rig_->video->frames().readCount();
    });
    ASSERT_TRUE(host_.waitReports(1));
    EXPECT_EQ(host_.reports()[0].value, 1u);
    // One read for each cycle: the first hidden frame is only remembered, the second makes the
    // document present and reports it.
    EXPECT_EQ(host_.reports()[0].reads - coveredAt, 2u);
    EXPECT_EQ(state(), SS_DOCUMENT_PRESENT);

    std::size_t uncoveredAt = 0;
    betweenCycles([&] {
        scene_->coverTarget(false);
        uncoveredAt = rig_->video->frames().readCount();
    });
    ASSERT_TRUE(host_.waitReports(2));
    EXPECT_EQ(host_.reports()[1].value, 0u);
    // Removal needs no confirmation: the first frame that shows the target again is reported.
    EXPECT_EQ(host_.reports()[1].reads - uncoveredAt, 1u);
    EXPECT_EQ(state(), SS_DOCUMENT_ABSENT);
    EXPECT_EQ(sensor_->StopSensor(), 0);
    // Counted after the stop, when no further report can come in between.
    EXPECT_EQ(host_.reports().size(), 2u);
    EXPECT_EQ(seen, (std::vector<int>{SS_DOCUMENT_PRESENT, SS_DOCUMENT_ABSENT}));
}

TEST_F(SensorZ17Test, CapturesThatFailTwiceThenSucceedAreJudgedNormally) {
    run();
    std::size_t coveredAt = 0;
    betweenCycles([&] {
        // Reads are numbered from 0, so the present count is the number of the next read. With 7
        // reads made, reads 7 and 8 fail and read 9 is the third try of the same cycle; read 10
        // belongs to the second cycle, and 11 - 7 = 4.
        coveredAt = rig_->video->frames().readCount();
        rig_->video->frames().setReadBehaviour(coveredAt, SimLegacyRead::fail(31));
        rig_->video->frames().setReadBehaviour(coveredAt + 1, SimLegacyRead::fail(31));
        scene_->coverTarget(true);
        logLines();
    });
    ASSERT_TRUE(host_.waitReports(1));
    // Three tries in the first cycle, one in the second.
    EXPECT_EQ(host_.reports()[0].reads - coveredAt, 4u);
    EXPECT_EQ(host_.reports()[0].value, 1u);
    // Failed tries are not an error as long as a later try of the same cycle succeeds.
    EXPECT_FALSE(contains(logLines(), "SensorThread: GetStateReal error"));
}

TEST_F(SensorZ17Test, FailedCapturesLeaveTheState) {
    run();
    betweenCycles([&] { scene_->coverTarget(true); });
    ASSERT_TRUE(host_.waitReports(1));
    std::size_t failingFrom = 0;
    betweenCycles([&] {
        failingFrom = rig_->video->frames().readCount();
        rig_->video->frames().setDefaultBehaviour(SimLegacyRead::fail(31));
        // Uncovered while no frame arrives: were a failed capture taken for a judgement, or the
        // old one dropped, the state would change and a report would follow.
        scene_->coverTarget(false);
        logLines();
    });
    // Several cycles of three failed tries each.
    ASSERT_TRUE(waitReads(failingFrom + 9));
    std::size_t restoredAt = 0;
    // The checks and the repair of the frame pipe share one hold of the section. No good frame can
    // arrive before the old state has been checked, and the count is exact for the cycle that
    // follows.
    betweenCycles([&] {
        restoredAt = rig_->video->frames().readCount();
        EXPECT_EQ(state(), SS_DOCUMENT_PRESENT);
        EXPECT_EQ(host_.reports().size(), 1u);
        const auto lines = logLines();
        EXPECT_TRUE(contains(lines, "CSensorZ17::GetStateReal ERROR - GetRawFrame = "));
        EXPECT_TRUE(contains(lines, "SensorThread: GetStateReal error = 0x"));
        rig_->video->frames().setDefaultBehaviour(SimLegacyRead::complete());
    });
    ASSERT_TRUE(host_.waitReports(2));
    EXPECT_EQ(host_.reports()[1].value, 0u);
    // One good frame is enough for the removal, even after several failed cycles.
    EXPECT_EQ(host_.reports()[1].reads - restoredAt, 1u);
}

struct InterfaceCase {
    const char* name;
    bool reader, usb, chip, light;
    // -2 when there is no reader at all, -1 when the reader lacks one of its parts.
    int expected;
    const char* line;
};

class SensorZ17InterfaceTest : public SensorZ17Test,
                               public ::testing::WithParamInterface<InterfaceCase> {};

TEST_P(SensorZ17InterfaceTest, MissingPartsAreNamed) {
    const InterfaceCase& c = GetParam();
    open();
    // The parts are taken away after open() has built everything, so the rest of the hub is
    // complete and only the one missing part can cause the error.
    if (!c.usb)
        hub_.usb = nullptr;
    if (!c.chip)
        hub_.chip = nullptr;
    if (!c.light)
        hub_.light = nullptr;
    EXPECT_EQ(sensor_->Initialize(c.reader ? &hub_ : nullptr, 1), c.expected);
    EXPECT_TRUE(contains(logLines(), c.line));
    // The interfaces are checked before the calibration starts, so the camera is not touched.
    EXPECT_TRUE(rig_->video->frames().log().empty());  // nothing captured
}

// Each case lacks exactly one part, so the log line must name that one.
INSTANTIATE_TEST_SUITE_P(
    Parts, SensorZ17InterfaceTest,
    ::testing::Values(InterfaceCase{"Reader", false, true, true, true, -2,
                                    "CSensorZ17::Initialize: ERROR - IReader interface is NULL"},
                      InterfaceCase{"Transport", true, false, true, true, -1,
                                    "CSensorZ17::Initialize: ERROR - IUSBDevice interface is NULL"},
                      InterfaceCase{"Chip", true, true, false, true, -1,
                                    "CSensorZ17::Initialize: ERROR - VideoChip interface is NULL"},
                      InterfaceCase{"Light", true, true, true, false, -1,
                                    "CSensorZ17::Initialize: ERROR - Light interface is NULL"}),
    [](const ::testing::TestParamInfo<InterfaceCase>& info) { return info.param.name; });

struct Z17ParameterCase {
    const char* name;
    int id;
    bool nullData;
    int expected;
};

class SensorZ17ParameterTest : public SensorZ17Test,
                               public ::testing::WithParamInterface<Z17ParameterCase> {};

TEST_P(SensorZ17ParameterTest, Answers) {
    open();
    // Polling is not needed here, so the 0 is enough; the sensor still has to be initialised
    // before it is asked.
    ASSERT_EQ(sensor_->Initialize(&hub_, 0), 0);
    std::uint8_t byte = 0;
    EXPECT_EQ(sensor_->SetParameter(GetParam().id, GetParam().nullData ? nullptr : &byte),
              GetParam().expected);
}

// Ids 0 and 14 are refused with -2, and so is id 1 when its data is null. Id 2 has an answer of
// its own, -1.
INSTANTIATE_TEST_SUITE_P(Ids, SensorZ17ParameterTest,
                         ::testing::Values(Z17ParameterCase{"NoIndicator", 1, false, 0},
                                           Z17ParameterCase{"NoIndicatorWithoutData", 1, true, -2},
                                           Z17ParameterCase{"Bounds", 2, false, -1},
                                           Z17ParameterCase{"Nine", 9, false, 0},
                                           Z17ParameterCase{"Holder", 10, false, 0},
                                           Z17ParameterCase{"Thirteen", 13, false, 0},
                                           Z17ParameterCase{"Fourteen", 14, false, -2},
                                           Z17ParameterCase{"Zero", 0, false, -2}),
                         [](const ::testing::TestParamInfo<Z17ParameterCase>& info) {
                             return info.param.name;
                         });

TEST_F(SensorZ17Test, RunSensorLightsTheTargetAndWatchesTheWindowStopSensorPutsItBack) {
    open();
    ASSERT_EQ(sensor_->Initialize(&hub_, 1), 0);
    // A known mode for StopSensor to bring back, different from the 11 that RunSensor sets.
    ASSERT_EQ(rig_->chip.SetVideoMode(15), 0);
    // Starts the read count at 0 after the calibration, so that the two reads awaited below are
    // made by the polling.
    rig_->clearLogs();
    ASSERT_EQ(sensor_->RunSensor(), 0);
    EXPECT_TRUE(sensor_->IsRunning());
    EXPECT_EQ(rig_->chip.GetVideoMode(), 11);
    EXPECT_NE(rig_->lights->lamps().infrared, 0);
    // The calibration left 10-bit pixels on; polling switches them off again, as the search did.
    EXPECT_EQ(hub_.depths().back(), 0);
    // The second call must change nothing. Had it saved the current mode once more, StopSensor
    // would bring back 11 and not 15.
    ASSERT_EQ(sensor_->RunSensor(), 0);  // already running: nothing
    ASSERT_TRUE(waitReads(2));
    ASSERT_EQ(sensor_->StopSensor(), 0);
    EXPECT_FALSE(sensor_->IsRunning());
    EXPECT_EQ(rig_->chip.GetVideoMode(), 15);
    EXPECT_EQ(rig_->lights->lamps().infrared, 0);
    // Diode record {3, 0, 0}.
    EXPECT_EQ(rig_->lights->commandsWith(0x22).size(), 1u);
    // Stopped: no capture follows.
    const std::size_t reads = rig_->video->frames().readCount();
    // Time in which a thread still polling would capture again; the count must not move.
    platform::clock::advance(10000);
    EXPECT_EQ(rig_->video->frames().readCount(), reads);
    EXPECT_TRUE(contains(logLines(), "CSensorZ17::StopSensor: STOP sensor thread"));
}

TEST_F(SensorZ17Test, WithoutAHolderAChangeSignalsTheNamedEvent) {
    open();
    ASSERT_EQ(sensor_->Initialize(&hub_, 1), 0);
    // OpenEventW opens only an event that already exists, so Initialize must have created it by
    // now. The braces hold the GUID that the hub returned for device parameter 1.
    HANDLE event = OpenEventW(0x1F0003, FALSE,
                              L"RdrPassUSBEvent_Passport{2468ACE0-1357-9BDF-0807-060504030201}");
    ASSERT_NE(event, nullptr);
    // After Initialize, as the calibration needs the bars in view, and before RunSensor, so the
    // first polled frames already show a covered target.
    scene_->coverTarget(true);
    // The calibration's captures are still in the count, so one read more than this is the first
    // one of the polling.
    const std::size_t calibrationReads = rig_->video->frames().readCount();
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(waitReads(calibrationReads + 1));  // past the start delay
    platform::clock::useReal();                    // a real wait for the signal
    EXPECT_EQ(WaitForSingleObject(event, kWaitMs), WAIT_OBJECT_0);
    EXPECT_EQ(state(), SS_DOCUMENT_PRESENT);  // the host woken by the event reads the new state
    ASSERT_EQ(sensor_->StopSensor(), 0);
    CloseHandle(event);
    EXPECT_TRUE(contains(logLines(), "SensorThread: Set event SS_DOCUMENT_PRESENT"));
}

// The host stops or ends the sensor from its own callback, on the sensor's thread.
struct Z17StopCase {
    const char* name;
    bool uninitialize;
};

class SensorZ17StopInCallbackTest : public SensorZ17Test,
                                    public ::testing::WithParamInterface<Z17StopCase> {};

TEST_P(SensorZ17StopInCallbackTest, ReturnsNothingFollowsAndRunSensorPollsAgain) {
    open();
    ASSERT_EQ(sensor_->Initialize(&hub_, 1), 0);
    ASSERT_EQ(sensor_->SetParameter(SP_CALLBACK, &callback_), 0);
    // Holds a value neither call should give until the callback has run, and is atomic because the
    // callback writes it on the sensor's thread.
    std::atomic<int> result{99};
    host_.setAction([&] {
        // Either call comes from the very thread it is to end, so it must return without waiting
        // for that thread.
        result = GetParam().uninitialize ? sensor_->Uninitialize() : sensor_->StopSensor();
    });
    scene_->coverTarget(true);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(host_.waitReports(1));
    EXPECT_EQ(result, 0);
    // The reader's other callers get through: the thread left the critical section.
    EXPECT_EQ(sensor_->StopSensor(), 0);
    // Taken after the second stop, when the cycle that made the report is over. An unchanged count
    // after ten seconds of platform time means that no further cycle ran.
    const std::size_t reads = rig_->video->frames().readCount();
    platform::clock::advance(10000);
    EXPECT_FALSE(sensor_->IsRunning());
    EXPECT_EQ(rig_->video->frames().readCount(), reads);
    EXPECT_EQ(host_.reports().size(), 1u);

    // Without this the next report would stop or uninitialise the sensor again from inside the
    // callback.
    host_.setAction(nullptr);
    // Uncovered before Initialize is called again, since its calibration has to find the bars.
    scene_->coverTarget(false);
    if (GetParam().uninitialize) {
        ASSERT_EQ(sensor_->Initialize(&hub_, 1), 0);
    }
    ASSERT_EQ(sensor_->RunSensor(), 0);
    EXPECT_TRUE(sensor_->IsRunning());
    // Absence is reported only as a change, so the presence found in the first run must still be
    // known: after a plain stop, and also after Uninitialize and a fresh calibration.
    ASSERT_TRUE(host_.waitReports(2));
    ASSERT_EQ(sensor_->StopSensor(), 0);
    EXPECT_EQ(host_.reports().back().value, 0u);
}

INSTANTIATE_TEST_SUITE_P(Stops, SensorZ17StopInCallbackTest,
                         ::testing::Values(Z17StopCase{"StopSensor", false},
                                           Z17StopCase{"Uninitialize", true}),
                         [](const ::testing::TestParamInfo<Z17StopCase>& info) {
                             return info.param.name;
                         });

// The reader object of a type 2 reader with chip 0x1621 chooses the window sensor and
// initialises it after switching 10-bit pixels off; the calibration leaves them on.
class ReaderZ17Test : public legacytest::ReaderFixture {
protected:
    void TearDown() override {
        // The reader owns the sensor and may still use the device, so it goes first. The scene
        // refers to the video and the lights and is released before them; the base class ends the
        // rest.
        reader_.reset();
        scene_.reset();
        lights_.reset();
        video_.reset();
        ReaderFixture::TearDown();
    }
    void start(bool darkScene) {
        sim::legacy::SimLegacyReaderConfig config = legacytest::makerReader(0xC010);
        // These two records are what the reader object goes by when it chooses the window sensor.
        config.records.deviceType = 2;
        config.records.chipId = 0x1621;
        ASSERT_EQ(open(config), 0);
        // The camera, the lights and the scene are attached after the device is open but before
        // the test calls the reader's Initialize, whose calibration already needs the target in
        // view.
        video_ = std::make_unique<sim::legacy::SimLegacyVideo>(sim());
        lights_ = std::make_unique<sim::legacy::SimLegacyLights>(sim());
        scene_ =
            std::make_unique<sim::legacy::SimLegacyTargetScene>(*video_, sim(), lights_.get(), 2);
        scene_->placeBarTarget(300, 200);
        if (darkScene)
            scene_->renderer().setGainResponse([](int) { return 0.0f; });
    }
    std::vector<std::uint8_t> pixelDepths() {
        std::vector<std::uint8_t> depths;
        // Byte 1 of the 0xFB command is the depth. The at() call throws on a command that is too
        // short, where an index would read past its end.
        for (const Bytes& c : commands(0xFB))
            depths.push_back(c.at(1));
        return depths;
    }
    std::unique_ptr<sim::legacy::SimLegacyVideo> video_;
    std::unique_ptr<sim::legacy::SimLegacyLights> lights_;
    std::unique_ptr<sim::legacy::SimLegacyTargetScene> scene_;
};

struct ExitCase {
    const char* name;
    // No light at any gain, so the calibration runs out of passes and fails.
    bool darkScene;
    int result;
};

class ReaderZ17ExitTest : public ReaderZ17Test, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ReaderZ17ExitTest, CalibrationExitLeavesTenBitPixelsOn) {
    const ExitCase& c = GetParam();
    start(c.darkScene);
    EXPECT_EQ(reader_->Initialize(1, 1, false, false, false), c.result);
    // The sensor object stays with the reader even when its calibration failed, so its type can be
    // checked for both exits.
    EXPECT_NE(dynamic_cast<ri::CSensorZ17*>(reader_->GetSensor(true)), nullptr);
    // Off for the reader, off for the search, on at the calibration's exit.
    EXPECT_EQ(pixelDepths(), (std::vector<std::uint8_t>{0, 0, 1}));
    // The device's own record agrees with the last command sent.
    EXPECT_EQ(sim().firmware().records().tenBitMode, 1);
}

INSTANTIATE_TEST_SUITE_P(Exits, ReaderZ17ExitTest,
                         ::testing::Values(ExitCase{"TargetSeen", false, 0},
                                           ExitCase{"DarkScene", true, -11}),
                         [](const ::testing::TestParamInfo<ExitCase>& info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace ritest
