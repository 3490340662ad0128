// The older glass-target sensor on a simulated type 12 reader whose strip frames show the glass
// target: the target search, the lamp around each round, the chip's frequency restored, the
// output switching of triggered chips, and the reports to the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>

#include "ChipRig.h"
#include "SensorHost.h"
#include "legacy/SimLegacyGlassTarget.h"
#include "ri/CSensorZ14.h"
#include "scene/TargetPatterns.h"

namespace ritest {
namespace {

using sim::legacy::SimLegacyRead;
using PortWrite = std::pair<std::uint8_t, std::uint8_t>;  // value, mask

// The product id decides which chip behaviour a test expects. With kTriggered, polling writes
// register 0x07 around its frames and Initialize sends one 0xF4 command; with kContinuous neither
// happens and Initialize takes at least a second on the platform clock instead.
constexpr std::uint16_t kTriggered = 0xC001;
constexpr std::uint16_t kContinuous = 0xC006;
// Both pairs use mask 0xC0, so a write concerns bits 7 and 6 only: on sets bit 7 and clears bit 6,
// off clears both. The lamp checks compare the whole pair, so a write with the same value under
// another mask would not count.
constexpr PortWrite kLampOn{0x80, 0xC0};
constexpr PortWrite kLampOff{0x00, 0xC0};
// The value has to come through unchanged: the refusal test looks for it both as Initialize's
// result and as the "-2" in the log line.
constexpr int kRefused = -2;
constexpr DWORD kNoFrame = 121;  // the driver's answer to a read no frame arrived for

using Report = CallbackReport;
using Host = ReportingHost;

// A chip whose frequency restore (the change that is not applied at once) is refused.
class RestoreRefusingChip final : public ri::CVideoChip {
public:
    int SetVideoFrequency(int frequency, bool apply) override {
        // Calls with apply set still reach the real chip, so the search can set its own frequency
        // and get its frame. Only the later step that puts the saved frequency back fails.
        return apply ? CVideoChip::SetVideoFrequency(frequency, apply) : kRefused;
    }
};

// Tests call open() for a sensor they initialise themselves, or start() for one ready to run. What
// the sensor did is then read from the simulator's records: lamp switching from the port writes,
// register traffic from the rig's writes, other commands from the firmware. Port writes are
// counted from portFrom_, so clear() marks the start of the period a test examines.
class SensorZ14Test : public devicetest::LoggedDeviceTest {
protected:
    void SetUp() override {
        LoggedDeviceTest::SetUp();
        // Set before any sensor exists and cleared in TearDown only after the sensor is gone, so
        // that a callback from the polling thread does not meet a null host.
        Host::current = &host_;
    }
    void TearDown() override {
        // The sensor goes first because its thread may still be polling through the chip, the port
        // and the host. The refusing chip and the target follow, since both were set up on the
        // rig, and the rig goes last of these.
        sensor_.reset();
        refusing_.reset();
        target_.reset();
        rig_.reset();
        Host::current = nullptr;
        LoggedDeviceTest::TearDown();
    }
    // A type 12 reader of the product with the target at (x, y); sensor not initialised, logs
    // empty.
    void open(std::uint16_t productId, int x = 641, int y = 187) {
        RigConfig config;
        config.productId = productId;
        rig_ = std::make_unique<ChipRig>(config);
        ASSERT_EQ(rig_->initialize(), 0);
        target_ = sim::legacy::showGlassTarget(*rig_->sim, *rig_->video);
        // A little noise by default makes the search and the judgement work on frames that are not
        // exact copies of the pattern. The test that compares pixels sets it back to 0.
        target_->setNoise(3.0f);
        target_->placeTarget(x, y);
        sensor_ = std::make_unique<ri::CSensorZ14>();
        // Initialising the rig leaves its own traffic and log lines. Dropping them here lets a
        // test take the first port write it sees as the sensor's.
        clear();
    }
    // Initialised with its thread, the host's callback set, the logs empty.
    void start(std::uint16_t productId) {
        open(productId);
        ASSERT_EQ(sensor_->Initialize(&rig_->hub, 1), 0);
        // The parameter's data is the address of a function pointer, hence the callback_ member:
        // the pointer needs a place in memory, and as a member it stays there for the whole test.
        ASSERT_EQ(sensor_->SetParameter(SP_CALLBACK, &callback_), 0);
        clear();
    }
    void clear() {
        rig_->clearLogs();
        // The bridge's list of port writes is not emptied here. Its present length is kept
        // instead, and portWrites() skips that many entries.
        portFrom_ = rig_->sim->bridge().portWrites().size();
        // Called for its side effect: taking the lines collected so far leaves the log empty for
        // the next check.
        logLines();
    }
    // Port writes since the last clear.
    std::vector<PortWrite> portWrites() const {
        // A copy, so the iterators below stay valid while the polling thread goes on writing to
        // the port.
        const auto all = rig_->sim->bridge().portWrites();
        return {all.begin() + static_cast<std::ptrdiff_t>(portFrom_), all.end()};
    }
    // Waits until n rounds have switched the lamp off since the last clear.
    bool waitRounds(std::size_t n) {
        // The sleep is real time, not the platform clock, so the polling thread gets to run.
        // Switch-offs are counted because each round ends with one: on, on, off, on, off is
        // RunSensor's lamp and two rounds. StopSensor switches the lamp off too, so the wait
        // belongs before it.
        for (int i = 0; i < kWaitMs; ++i) {
            const auto writes = portWrites();
            if (static_cast<std::size_t>(std::count(writes.begin(), writes.end(), kLampOff)) >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // Register writes since the last clear that touch register 0x07, the output control.
    std::vector<Bytes> outputWrites() const {
        std::vector<Bytes> picked;
        // Byte 0 is the command code and byte 1 the register, so the size must be tested before
        // c[1] is read.
        for (const Bytes& c : rig_->writes())
            if (c.size() >= 2 && c[1] == 0x07)
                picked.push_back(c);
        return picked;
    }
    // Counts commands at the simulated firmware. clear() starts this count anew as well, which is
    // how a test separates Initialize's commands from those of the polling.
    std::size_t sent(std::uint8_t code) const {
        return rig_->sim->firmware().commandsWith(code).size();
    }
    // The handle that each report to the host is expected to carry as its first value.
    HANDLE device() { return rig_->usb.GetDeviceHandle(); }

    std::unique_ptr<ChipRig> rig_;
    std::shared_ptr<sim::legacy::SimLegacyGlassTarget> target_;
    // Filled by one test only, but kept in the fixture so that TearDown can destroy it after the
    // sensor that uses it.
    std::unique_ptr<RestoreRefusingChip> refusing_;
    std::unique_ptr<ri::CSensorZ14> sensor_;
    // Length of the bridge's port log at the last clear(); entries before it belong to earlier
    // steps.
    std::size_t portFrom_ = 0;
    // Declared after sensor_, so it would be destroyed before it. The explicit reset of the sensor
    // in TearDown is what keeps the host alive for the last callback.
    Host host_;
    SensorCallback callback_ = &Host::callback;
};

// The rig's strip frames show the target only while the infrared lamp shines.
TEST_F(SensorZ14Test, StripFramesShowTheTargetUnderTheInfraredLamp) {
    open(kTriggered, 300, 100);
    // Without noise the window can be compared with the drawn pattern byte for byte.
    target_->setNoise(0.0f);
    ASSERT_EQ(rig_->chip.SetVideoMode(13), 0);
    // 500 rows of 1536 bytes, one byte for each pixel.
    std::vector<std::uint8_t> frame(768000);
    const auto glass = sim::scene::DrawTarget(sim::scene::TargetPattern::GlassTargetOld);
    // Cuts the target's 256 x 128 pixels out of the frame. The first byte taken is 100 * 1536 +
    // 300 = 153900, and each further row starts 1536 bytes later. It reads frame by reference, so
    // each call shows the latest capture.
    const auto window = [&] {
        std::vector<std::uint8_t> w;
        for (int r = 0; r < 128; ++r)
            w.insert(w.end(), frame.begin() + (100 + r) * 1536 + 300,
                     frame.begin() + (100 + r) * 1536 + 300 + 256);
        return w;
    };
    ASSERT_EQ(rig_->port.Write(1, 0x80, 0xC0), 0);
    ASSERT_EQ(rig_->chip.GetRawFrame(frame.data(), 768000), 0);
    EXPECT_EQ(window(), glass);
    ASSERT_EQ(rig_->port.Write(1, 0x00, 0xC0), 0);
    ASSERT_EQ(rig_->chip.GetRawFrame(frame.data(), 768000), 0);
    // The unlit frame need not be black, only too dark anywhere to show a pattern.
    EXPECT_LT(*std::max_element(frame.begin(), frame.end()), 10);
    ASSERT_EQ(rig_->port.Write(1, 0x80, 0xC0), 0);
    target_->setDocument(true);
    ASSERT_EQ(rig_->chip.GetRawFrame(frame.data(), 768000), 0);
    const auto covered = window();
    // Equal minimum and maximum mean a uniform window: the document hides the pattern although the
    // lamp is on. How bright the document is does not matter here.
    EXPECT_EQ(*std::min_element(covered.begin(), covered.end()),
              *std::max_element(covered.begin(), covered.end()));
}

struct FindCase {
    const char* name;
    std::uint16_t productId;
    int x;  // where the target lies
    int y;
    // The place rounded down to even numbers, as in 641 to 640 and 187 to 186; an even place is
    // found unchanged.
    int foundX;
    int foundY;
};

class SensorZ14FindTest : public SensorZ14Test, public ::testing::WithParamInterface<FindCase> {};

TEST_P(SensorZ14FindTest, FindsTheTargetAtEvenCoordinatesAndRestoresTheChip) {
    const FindCase& c = GetParam();
    open(c.productId, c.x, c.y);
    // A known frequency set beforehand, so that the check after Initialize can tell that the
    // search put it back and did not leave its own.
    ASSERT_EQ(rig_->chip.SetVideoFrequency(1, false), 0);
    // The tests that never call RunSensor pass 0 here; those that poll pass 1. The target search
    // runs in both cases.
    ASSERT_EQ(sensor_->Initialize(&rig_->hub, 0), 0);
    EXPECT_EQ(sensor_->targetX(), c.foundX);
    EXPECT_EQ(sensor_->targetY(), c.foundY);
    EXPECT_EQ(rig_->chip.GetVideoFrequency(), 1);
    EXPECT_EQ(rig_->chip.GetModeOption(), 0);
    // The mode is left at 13, the one whose 1536-byte rows the strip frame test reads.
    EXPECT_EQ(rig_->chip.GetVideoMode(), 13);
    const auto writes = portWrites();
    ASSERT_FALSE(writes.empty());
    // The lamp is the first thing switched and the last: the search must not look for the target
    // in the dark, nor leave the lamp burning.
    EXPECT_EQ(writes.front(), kLampOn);
    EXPECT_EQ(writes.back(), kLampOff);
    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, "CSensorZ14::FindTarget: save freq  = 1"));
    EXPECT_TRUE(contains(lines, "CSensorZ14::FindTarget: Get frame successfully"));
}

// FarCorner is the last odd place at which the 256 x 128 target still fits into the 1536 x 500
// frame: 1279 + 256 = 1535 and 371 + 128 = 499. Origin covers the opposite limit, where rounding
// down must not go below 0.
INSTANTIATE_TEST_SUITE_P(
    Places, SensorZ14FindTest,
    ::testing::Values(FindCase{"OddPlace", kTriggered, 641, 187, 640, 186},
                      FindCase{"EvenPlace", kTriggered, 900, 40, 900, 40},
                      FindCase{"FarCorner", kTriggered, 1279, 371, 1278, 370},
                      FindCase{"Origin", kTriggered, 0, 0, 0, 0},
                      FindCase{"StreamingChip", kContinuous, 333, 55, 332, 54}),
    [](const ::testing::TestParamInfo<FindCase>& info) { return info.param.name; });

TEST_F(SensorZ14Test, AFailingFrequencyRestoreFailsTheSearchAndKeepsTheOrigin) {
    open(kTriggered, 517, 233);
    refusing_ = std::make_unique<RestoreRefusingChip>();
    VideoChipInitParams params{};
    ASSERT_EQ(refusing_->Initialize(&rig_->hub, &params), 0);
    // A copy of the hub in which only the chip is exchanged, so the port and the transport are
    // still the rig's own.
    RigReader hub = rig_->hub;
    hub.chip = refusing_.get();
    logLines();

    EXPECT_EQ(sensor_->Initialize(&hub, 1), kRefused);
    // The target was found before the restore failed, and its place, 517 and 233 rounded down to
    // even, is kept although Initialize reports an error.
    EXPECT_EQ(sensor_->targetX(), 516);
    EXPECT_EQ(sensor_->targetY(), 232);
    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, "CSensorZ14::FindTarget: Get frame successfully"));
    EXPECT_TRUE(contains(lines, "CSensorZ14::FindTarget: ERROR set video frequency  = -2"));
    EXPECT_TRUE(
        contains(lines, "CSensorZ14::FindTarget: Could not find target and set video frame"));
    // No thread was prepared.
    EXPECT_EQ(sensor_->RunSensor(), 0);
    EXPECT_FALSE(sensor_->IsRunning());
}

TEST_F(SensorZ14Test, AFrameThatNeverComesFailsTheSearchAfterThreeTries) {
    open(kTriggered);
    rig_->video->frames().setDefaultBehaviour(SimLegacyRead::fail(kNoFrame));
    // The result is the chip's own code for the failed frame, the same -13 that the search logs,
    // passed on by Initialize.
    EXPECT_EQ(sensor_->Initialize(&rig_->hub, 1), -13);
    EXPECT_EQ(rig_->video->frames().readCount(), 3u);
    // The first synchronisation is Initialize's, then one after each of the first two tries.
    EXPECT_EQ(sent(0xF4), 3u);
    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, "CSensorZ14::FindTarget: ERROR get frame  = -13"));
    // The lamp must go off on the failure path too.
    EXPECT_EQ(portWrites().back(), kLampOff);
}

TEST_F(SensorZ14Test, EachRoundSwitchesTheLampOnAndOffAroundItsFrame) {
    start(kTriggered);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(waitRounds(3));
    ASSERT_EQ(sensor_->StopSensor(), 0);
    const auto writes = portWrites();
    // RunSensor's lamp, the rounds' pairs, StopSensor's switch-off.
    ASSERT_GE(writes.size(), 8u);
    // The first write is RunSensor's and the last StopSensor's, with on and off pairs between
    // them, so the number is even. Three rounds give at least 1 + 3 * 2 + 1 = 8 writes.
    ASSERT_EQ(writes.size() % 2, 0u);
    EXPECT_EQ(writes.front(), kLampOn);
    EXPECT_EQ(writes.back(), kLampOff);
    // Pairs start at index 1. The bound leaves out the last write: with eight writes i takes 1, 3
    // and 5, and index 7 is StopSensor's.
    for (std::size_t i = 1; i + 1 < writes.size(); i += 2) {
        EXPECT_EQ(writes[i], kLampOn) << i;
        EXPECT_EQ(writes[i + 1], kLampOff) << i;
    }
    // Each frame is taken with the sensor's output on, inside the lamp's switching.
    std::vector<Bytes> round;
    // Lamp commands and writes to register 0x07 are picked from one command log, which keeps their
    // order relative to each other. Entry 0 is RunSensor's lamp, so the first round takes entries
    // 1 to 4.
    for (const Bytes& c : rig_->sim->firmware().commands())
        if (c[0] == 0xE6 || (c[0] == 0xE4 && c.size() >= 2 && c[1] == 0x07))
            round.push_back(c);
    ASSERT_GE(round.size(), 5u);
    EXPECT_EQ(round[1], (Bytes{0xE6, 0x80, 0xC0}));
    EXPECT_EQ(round[2], (Bytes{0xE4, 0x07, 0x00, 0x02}));
    EXPECT_EQ(round[3], (Bytes{0xE4, 0x07, 0x00, 0x00}));
    EXPECT_EQ(round[4], (Bytes{0xE6, 0x00, 0xC0}));
    // Lit, the target shows: no document to report.
    EXPECT_TRUE(host_.reports().empty());
    EXPECT_TRUE(contains(logLines(), "SensorThread: START"));
}

struct OutputCase {
    const char* name;
    std::uint16_t productId;
    bool switchesOutput;  // writes register 0x07 around each frame
    // Number of 0xF4 commands Initialize sends. 0 also selects the check that a second passed.
    std::size_t initialSyncs;
};

class SensorZ14OutputTest : public SensorZ14Test,
                            public ::testing::WithParamInterface<OutputCase> {};

TEST_P(SensorZ14OutputTest, OnlyTriggeredChipsSwitchTheOutputAndResynchronise) {
    const OutputCase& c = GetParam();
    open(c.productId);
    const std::uint64_t before = platform::clock::nowMs();
    ASSERT_EQ(sensor_->Initialize(&rig_->hub, 1), 0);
    // The streaming chip is given a second to settle instead.
    if (c.initialSyncs == 0) {
        EXPECT_GE(platform::clock::nowMs() - before, 1000u);
    }
    EXPECT_EQ(sent(0xF4), c.initialSyncs);
    ASSERT_EQ(sensor_->SetParameter(SP_CALLBACK, &callback_), 0);
    // Initialize's synchronisation has been counted by now. From here on the logs hold polling
    // only, which must send no 0xF4 on either chip.
    clear();

    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(waitRounds(3));
    ASSERT_EQ(sensor_->StopSensor(), 0);
    EXPECT_EQ(outputWrites().empty(), !c.switchesOutput);
    if (!c.switchesOutput) {
        // Nothing but the frame triggers goes to the sensor's registers.
        EXPECT_GE(rig_->writes().size(), 3u);
        // Each write is compared, so a single stray register access during polling fails the test.
        for (const Bytes& w : rig_->writes())
            EXPECT_EQ(w, (Bytes{0xE4, 0x0B, 0x00, 0x01}));
    }
    EXPECT_EQ(sent(0xF4), 0u);
    EXPECT_EQ(sent(0xF1), 0u);
    EXPECT_TRUE(host_.reports().empty());
}

INSTANTIATE_TEST_SUITE_P(Chips, SensorZ14OutputTest,
                         ::testing::Values(OutputCase{"Triggered", kTriggered, true, 1},
                                           OutputCase{"Streaming", kContinuous, false, 0}),
                         [](const ::testing::TestParamInfo<OutputCase>& info) {
                             return info.param.name;
                         });

TEST_F(SensorZ14Test, ReportsADocumentAfterTwoCoveredFramesAndItsRemovalAfterOne) {
    start(kTriggered);
    std::vector<int> seen;  // what the host reads as it hears of each change
    // The action runs inside the callback, so this checks that GetState already answers with the
    // new state when the host hears of it. The list is filled on the sensor's thread and therefore
    // read only after StopSensor.
    host_.setAction([&] {
        int state = -1;
        sensor_->GetState(&state);
        seen.push_back(state);
    });
    ASSERT_EQ(sensor_->RunSensor(), 0);
    // One uncovered round comes first, so the report that follows is caused by the document and
    // not by the start.
    ASSERT_TRUE(waitRounds(1));
    target_->setDocument(true);
    ASSERT_TRUE(host_.waitReports(1));
    target_->setDocument(false);
    ASSERT_TRUE(host_.waitReports(2));
    ASSERT_EQ(sensor_->StopSensor(), 0);
    // Each report holds the device handle, the kind 1, the new state and no data.
    EXPECT_EQ(host_.reports(),
              (std::vector<Report>{{device(), 1, 1, nullptr}, {device(), 1, 0, nullptr}}));
    EXPECT_EQ(seen, (std::vector<int>{SS_DOCUMENT_PRESENT, SS_DOCUMENT_ABSENT}));
    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, "SensorThread: Run Callback SS_DOCUMENT_PRESENT"));
    EXPECT_TRUE(contains(lines, "SensorThread: Run Callback SS_DOCUMENT_ABSENT"));
}

struct JudgementCase {
    const char* name;
    bool covered;
    int before;  // the judgement of the previous frame: 1 hidden
    int state;
};

class SensorZ14JudgementTest : public SensorZ14Test,
                               public ::testing::WithParamInterface<JudgementCase> {};

// GetStateReal called directly, its two frames in a row.
TEST_P(SensorZ14JudgementTest, PresentOnlyAfterTwoHiddenFrames) {
    const JudgementCase& c = GetParam();
    open(kTriggered);
    ASSERT_EQ(sensor_->Initialize(&rig_->hub, 0), 0);
    // An unlit frame shows no target, so without the lamp even an uncovered one would look hidden.
    ASSERT_EQ(sensor_->Light(true), 0);  // a round's work, without the thread
    int state = -1;
    // The first call only supplies the previous judgement; its state is not checked. For
    // OneCovered the frames are uncovered, then covered, which is one hidden frame in a row and so
    // still absent.
    target_->setDocument(c.before == 1);
    ASSERT_EQ(sensor_->GetStateReal(&state), 0);
    target_->setDocument(c.covered);
    ASSERT_EQ(sensor_->GetStateReal(&state), 0);
    EXPECT_EQ(state, c.state);
}

INSTANTIATE_TEST_SUITE_P(Frames, SensorZ14JudgementTest,
                         ::testing::Values(JudgementCase{"TwoCovered", true, 1, 1},
                                           JudgementCase{"OneCovered", true, 0, 0},
                                           JudgementCase{"Uncovered", false, 1, 0}),
                         [](const ::testing::TestParamInfo<JudgementCase>& info) {
                             return info.param.name;
                         });

TEST_F(SensorZ14Test, AFrameThatFailsTwiceIsTakenOnTheThirdTry) {
    open(kTriggered);
    ASSERT_EQ(sensor_->Initialize(&rig_->hub, 0), 0);
    // Starts the read count at 0, which makes the read numbers given below predictable.
    rig_->clearLogs();
    ASSERT_EQ(sensor_->Light(true), 0);
    target_->setDocument(true);
    int state = -1;
    ASSERT_EQ(sensor_->GetStateReal(&state), 0);
    // Read 0 was the first GetStateReal's. Reads 1 and 2 fail and read 3 succeeds, all within the
    // second call, so four reads are counted.
    rig_->video->frames().setReadBehaviour(1, SimLegacyRead::fail(kNoFrame));
    rig_->video->frames().setReadBehaviour(2, SimLegacyRead::fail(kNoFrame));
    ASSERT_EQ(sensor_->GetStateReal(&state), 0);
    // Present needs two hidden frames in a row, so the failed tries between them must not have
    // wiped the first judgement.
    EXPECT_EQ(state, SS_DOCUMENT_PRESENT);
    EXPECT_EQ(rig_->video->frames().readCount(), 4u);
    // Unlike the target search, the polling tries again without synchronising between its tries.
    EXPECT_EQ(sent(0xF4), 0u);
}

TEST_F(SensorZ14Test, AFailedRoundIsLoggedAndReportsNothing) {
    start(kTriggered);
    target_->setDocument(true);
    rig_->video->frames().setDefaultBehaviour(SimLegacyRead::fail(kNoFrame));
    ASSERT_EQ(sensor_->RunSensor(), 0);
    // A failed round still switches the lamp off, so rounds can be counted although no frame
    // arrives.
    ASSERT_TRUE(waitRounds(2));
    ASSERT_EQ(sensor_->StopSensor(), 0);
    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, "CSensorZ14::GetStateReal ERROR - GetRawFrame = -13"));
    // -13 printed as an unsigned 32-bit number.
    EXPECT_TRUE(contains(lines, "SensorThread: GetStateReal error = 0xFFFFFFF3"));
    EXPECT_TRUE(host_.reports().empty());
    int state = -1;
    EXPECT_EQ(sensor_->GetState(&state), 0);
    // The document lay there all the time, but without a frame nothing was judged and the state
    // stays as it was.
    EXPECT_EQ(state, SS_DOCUMENT_ABSENT);
}

struct StopCase {
    const char* name;
    bool uninitialize;
};

class SensorZ14StopInCallbackTest : public SensorZ14Test,
                                    public ::testing::WithParamInterface<StopCase> {};

TEST_P(SensorZ14StopInCallbackTest, ReturnsAndNoRoundFollows) {
    start(kTriggered);
    // 99 is a result neither call is expected to give, so a 0 shows that the call inside the
    // callback returned. Atomic, as the sensor's thread writes it.
    std::atomic<int> result{99};
    host_.setAction([&] {
        result = GetParam().uninitialize ? sensor_->Uninitialize() : sensor_->StopSensor();
    });
    target_->setDocument(true);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(host_.waitReports(1));
    EXPECT_EQ(result, 0);
    // Stopping once more from the test's thread must also succeed. The port writes are counted
    // after it, so its own lamp switching cannot be mistaken for another round.
    EXPECT_EQ(sensor_->StopSensor(), 0);
    const std::size_t writes = portWrites().size();
    target_->setDocument(false);
    // Ten seconds on the platform clock give a thread that is still polling time for more rounds,
    // which would show as new port writes. The uncovered target would then bring a second report
    // as well.
    platform::clock::advance(10000);
    EXPECT_FALSE(sensor_->IsRunning());
    EXPECT_EQ(portWrites().size(), writes);
    EXPECT_EQ(host_.reports().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Stops, SensorZ14StopInCallbackTest,
                         ::testing::Values(StopCase{"StopSensor", false},
                                           StopCase{"Uninitialize", true}),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                             return info.param.name;
                         });

TEST_F(SensorZ14Test, InitializeAndRunSensorMeasureAgainAfterUninitialize) {
    start(kTriggered);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(waitRounds(1));
    ASSERT_EQ(sensor_->Uninitialize(), 0);
    EXPECT_FALSE(sensor_->IsRunning());
    EXPECT_EQ(sensor_->RunSensor(), 0);  // no thread: nothing
    EXPECT_FALSE(sensor_->IsRunning());
    EXPECT_TRUE(contains(logLines(), "CSensorZ14::Uninitialize: END(0)"));
    ASSERT_EQ(sensor_->Initialize(&rig_->hub, 1), 0);
    // Only after Initialize, because its search has to see the target.
    target_->setDocument(true);
    clear();
    ASSERT_EQ(sensor_->RunSensor(), 0);
    EXPECT_TRUE(sensor_->IsRunning());
    // The callback is not set again after Uninitialize, so this report also shows that the one
    // from start() is still in use.
    ASSERT_TRUE(host_.waitReports(1));
    ASSERT_EQ(sensor_->StopSensor(), 0);
    EXPECT_EQ(host_.reports(), (std::vector<Report>{{device(), 1, 1, nullptr}}));
}

TEST_F(SensorZ14Test, DestroyingARunningSensorIsClean) {
    start(kTriggered);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(waitRounds(2));
    sensor_.reset();
    // Counted once the destructor has returned; from then on the port must stay untouched.
    const std::size_t writes = portWrites().size();
    platform::clock::advance(10000);
    EXPECT_EQ(portWrites().size(), writes);
}

struct ParameterCase {
    const char* name;
    int id;
    bool nullData;
    int expected;
};

class SensorZ14ParameterTest : public SensorZ14Test,
                               public ::testing::WithParamInterface<ParameterCase> {};

TEST_P(SensorZ14ParameterTest, AnswersWhenInitialised) {
    open(kTriggered);
    ASSERT_EQ(sensor_->Initialize(&rig_->hub, 1), 0);
    // One byte serves as data for the ids that are given any; the cases with nullData pass a null
    // pointer instead.
    std::uint8_t byte = 1;
    EXPECT_EQ(sensor_->SetParameter(GetParam().id, GetParam().nullData ? nullptr : &byte),
              GetParam().expected);
}

// Null data is judged by id: id 1 refuses it with -2, while id 10 accepts it.
INSTANTIATE_TEST_SUITE_P(
    Ids, SensorZ14ParameterTest,
    ::testing::Values(ParameterCase{"Bounds", 2, false, -1}, ParameterCase{"Twenty", 20, false, -2},
                      ParameterCase{"Five", 5, false, 0}, ParameterCase{"NoIndicator", 1, false, 0},
                      ParameterCase{"NoIndicatorWithoutData", 1, true, -2},
                      ParameterCase{"NullHolder", 10, true, 0}),
    [](const ::testing::TestParamInfo<ParameterCase>& info) { return info.param.name; });

}  // namespace
}  // namespace ritest
