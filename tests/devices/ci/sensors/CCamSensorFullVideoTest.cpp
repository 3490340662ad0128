// The live-video presence sensor on a simulated reader: its polling thread against a detection
// module that replays scripted answers, an image sensor that draws its frames for the light
// that is on, and the simulated illumination controller with its document switch.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "../../ri/sensors/ProcessThreads.h"
#include "EndedThreadWindow.h"
#include "FullVideoRig.h"
#include "LoggedDeviceTest.h"
#include "hostthread/ActionLock.h"
#include "hostthread/HostThread.h"
#include "imaging/ImageRegistry.h"
#include "modularity/ModuleOrchestrator.h"
#include "sensors/CCamSensorFullVideo.h"

namespace sensortest {
namespace {

using ci::CCamSensorFullVideo;
using common::modularity::ModuleRegistration;

constexpr int kEFail = static_cast<int>(0x80004005);

struct Kind1 {
    unsigned value;
    int stateAtCall;
    bool operator==(const Kind1& o) const {
        return value == o.value && stateAtCall == o.stateAtCall;
    }
};
std::ostream& operator<<(std::ostream& os, const Kind1& k) {
    return os << "(" << k.value << ", state " << k.stateAtCall << ")";
}

class FullVideoTest : public devicetest::LoggedDeviceTest {
protected:
    void SetUp() override {
        LoggedDeviceTest::SetUp();
        makeRig(0x2C10);
    }
    void TearDown() override {
        if (sensor_) {
            sensor_->StopSensor();
            sensor_->Uninitialize();
        }
        host_.reset();
        sensor_.reset();
        registration_.reset();
        rig_.reset();
        LoggedDeviceTest::TearDown();
    }
    void makeRig(std::uint16_t version) {
        host_.reset();
        sensor_.reset();
        registration_.reset();
        rig_.reset();
        rig_ = std::make_unique<VideoRig>(version);
        ASSERT_TRUE(rig_->opened());
        script().reset(&rig_->signal());
        registration_ = std::make_unique<ModuleRegistration<ScriptedModule>>();
        sensor_ = std::make_unique<CCamSensorFullVideo>();
        host_ = std::make_unique<VideoHost>(rig_->signal(), *sensor_);
    }
    static ModuleScript& script() { return ModuleScript::instance(); }

    void initialize() { ASSERT_EQ(sensor_->Initialize(rig_.get(), 1), 0); }
    void holders(bool state, bool image, bool all) {
        if (state) {
            ASSERT_EQ(sensor_->SetParameter(SP_CALLBACK, &host_->state), 0);
        }
        if (image) {
            ASSERT_EQ(sensor_->SetParameter(SP_CALLBACK_IMAGE, &host_->image), 0);
        }
        if (all) {
            ASSERT_EQ(sensor_->SetParameter(SP_CALLBACK_ALL, &host_->all), 0);
        }
    }
    int command(int type, int param, void* pointer = nullptr) {
        ci::DocBoundsCommand c{type, param, pointer};
        return sensor_->SetParameter(SP_BOUNDS_COMMAND, &c);
    }
    std::vector<Kind1> kind1() {
        std::vector<Kind1> out;
        for (const auto& d : host_->ofKinds({1}))
            out.push_back({d.value, d.stateAtCall});
        return out;
    }
    ci::DocumentBounds bounds() {
        ci::DocumentBounds b{};
        EXPECT_EQ(sensor_->SetParameter(SP_DOCUMENT_BOUNDS, &b), 0);
        return b;
    }

    std::unique_ptr<VideoRig> rig_;
    std::unique_ptr<ModuleRegistration<ScriptedModule>> registration_;
    std::unique_ptr<CCamSensorFullVideo> sensor_;
    std::unique_ptr<VideoHost> host_;
};

TEST_F(FullVideoTest, StatusesAndReaderOpenAreReportedWithTheirDiodes) {
    script().setPasses({{11, 0}, {12, 1}, {13, 0}, {0, 0}});
    initialize();
    holders(true, false, false);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(host_->waitForStates({1, 6, 2, 5, 4, 0}));
    // The reader-open values leave the state as it was.
    EXPECT_EQ(kind1(), (std::vector<Kind1>{{1, 1}, {6, 1}, {2, 2}, {5, 2}, {4, 4}, {0, 0}}));
    EXPECT_EQ(rig_->light().diodes(), (std::vector<Diode>{{1, 0, 0}, {2, 0, 0}}));
    int state = -1, open = -1;
    EXPECT_EQ(sensor_->GetState(&state), 0);
    EXPECT_EQ(sensor_->GetExtendedState(&open), 0);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(open, 0);
}

TEST_F(FullVideoTest, BoundsStartCentredAndFollowTheModule) {
    const ci::DocumentBounds start = bounds();
    EXPECT_FLOAT_EQ(start.corners0x, 0.5f);
    EXPECT_FLOAT_EQ(start.corners0y, 0.5f);
    EXPECT_FLOAT_EQ(start.ugol, 1.0f);
    EXPECT_FLOAT_EQ(start.area, 1.0f);
    EXPECT_FLOAT_EQ(start.corners1x, 0.0f);
    EXPECT_EQ(start.docType, 0);
    script().setPasses({{11, 0, 0.25f}});
    initialize();
    holders(true, false, false);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(host_->waitForStates({1}));
    EXPECT_FLOAT_EQ(bounds().corners0x, 0.25f);
    ASSERT_EQ(sensor_->StopSensor(), 0);
    // The frame mode command clears the position.
    EXPECT_EQ(command(6, 0), 0);
    const ci::DocumentBounds cleared = bounds();
    EXPECT_FLOAT_EQ(cleared.corners0x, 0.0f);
    EXPECT_FLOAT_EQ(cleared.area, 0.0f);
}

// Notifications of kinds 2 and 6 under the holders and lights of each case.
struct ListCase {
    const char* name;
    int needLight;
    bool imageHolder;
    bool allHolder;
    std::vector<Pass> passes;
    std::vector<unsigned> waitStates;  // kind-1 values that mark the end of the script
    std::vector<Delivered> expected;   // kinds 2 and 6 in order (kind, value, data, ...)
};

Delivered list(int kind, int light, int status, float corner) {
    Delivered d{kind, 0};
    d.hasData = true;
    d.count = 2;
    d.imageType = 1;
    d.imageLight = light;
    d.imageStatus = status;
    d.imageWidth = FrameChip::kWidth;
    d.boundsType = 86;
    d.boundsLength = 48;
    d.corner0x = corner;
    return d;
}
Delivered gone() {
    return Delivered{2, 0};
}

class ListTest : public FullVideoTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ListTest, DeliversImageAndPosition) {
    const ListCase& c = GetParam();
    script().setNeedLight(c.needLight);
    script().setPasses(c.passes);
    initialize();
    holders(true, c.imageHolder, c.allHolder);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(host_->waitForStates(c.waitStates));
    std::vector<Delivered> got = host_->ofKinds({2, 6});
    got.resize(std::min(got.size(), c.expected.size() + 1));
    if (got.size() > c.expected.size()) {
        // Later passes repeat the last answer: only kind 6 may go on arriving.
        EXPECT_EQ(got.back().kind, 6);
        got.pop_back();
    }
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        const Delivered& g = got[i];
        const Delivered& e = c.expected[i];
        EXPECT_EQ(g.kind, e.kind);
        EXPECT_EQ(g.value, 0u);
        EXPECT_EQ(g.hasData, e.hasData);
        if (!e.hasData)
            continue;
        EXPECT_EQ(g.count, 2);
        EXPECT_EQ(g.imageType, 1);
        EXPECT_EQ(g.imageLight, e.imageLight);
        if (e.kind == 6) {
            EXPECT_EQ(g.imageStatus, e.imageStatus);
        }
        EXPECT_EQ(g.imageWidth, e.imageWidth);
        EXPECT_EQ(g.boundsType, 86);
        EXPECT_EQ(g.boundsLength, 48);
        EXPECT_FLOAT_EQ(g.corner0x, e.corner0x);
    }
}

const ListCase kListCases[] = {
    {"MovingUnderInfraredThenGone",
     2,
     true,
     true,
     {{12, 0, 0.25f}, {0, 0}},
     {2, 0},
     {list(2, 24, 0, 0.25f), list(6, 24, 2, 0.25f), list(6, 24, 0, 0.0f), gone()}},
    {"MovingUnderWhiteOnlyAll", 1, false, true, {{12, 0, 0.75f}}, {2}, {list(6, 6, 2, 0.75f)}},
    {"ReadyThenGoneOnlyImageHolder", 2, true, false, {{11, 0, 0.5f}, {0, 0}}, {1, 0}, {gone()}},
    {"LightOffNothingButGone", 0, true, true, {{12, 0, 0.5f}, {0, 0}}, {2, 0}, {gone()}},
    {"NoHolderNothing", 2, false, false, {{12, 0, 0.5f}, {0, 0}}, {2, 0}, {}},
};
INSTANTIATE_TEST_SUITE_P(Lists, ListTest, ::testing::ValuesIn(kListCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The infrared difference picture: lit frame minus the unlit one, or the lit frame alone when
// the chip has no buffer for the second.
struct DifferenceCase {
    const char* name;
    bool chipBuffer;
    std::vector<std::uint8_t> head;  // the first pixels handed over
    std::vector<int> grabLights;     // the light at the first two grabs
};

class DifferenceTest : public FullVideoTest,
                       public ::testing::WithParamInterface<DifferenceCase> {};

TEST_P(DifferenceTest, InfraredFrameLessUnlitFrame) {
    const DifferenceCase& c = GetParam();
    if (!c.chipBuffer)
        rig_->frames().refuseBuffers();
    script().setNeedLight(31);
    initialize();
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(script().waitForFrames(2));
    const HandedFrame f = script().frames()[0];
    EXPECT_EQ(f.width, 512);
    EXPECT_EQ(f.height, 384);
    EXPECT_EQ(f.kind, 2);
    EXPECT_EQ(f.light, 31);
    EXPECT_EQ(std::vector<std::uint8_t>(f.pixels.begin(), f.pixels.begin() + 8), c.head);
    const std::vector<int> grabs = rig_->frames().grabLights();
    ASSERT_GE(grabs.size(), 2u);
    EXPECT_EQ(std::vector<int>(grabs.begin(), grabs.begin() + 2), c.grabLights);
}

const DifferenceCase kDifferenceCases[] = {
    // Lit {200, 100, 30, 255} minus unlit {50, 150, 30, 0}, limited at 0.
    {"SecondFrameUnlit", true, {150, 0, 0, 255, 150, 0, 0, 255}, {27, 0}},
    {"NoChipBuffer", false, {200, 100, 30, 255, 200, 100, 30, 255}, {27, 27}},
};
INSTANTIATE_TEST_SUITE_P(Difference, DifferenceTest, ::testing::ValuesIn(kDifferenceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FullVideoTest, JpegDifferenceOfTwoDecodedFrames) {
    rig_->frames().setJpeg(true);
    rig_->frames().setLitPattern({200, 200, 200, 200});
    rig_->frames().setUnlitPattern({50, 50, 50, 50});
    script().setNeedLight(31);
    script().setPasses({{12, 0, 0.5f}});
    initialize();
    holders(true, false, true);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(host_->waitForStates({2}));
    const HandedFrame f = script().frames()[0];
    EXPECT_EQ(f.kind, 7);
    EXPECT_EQ(f.light, 31);
    ASSERT_EQ(f.pixels.size(), 512u * 384u);
    EXPECT_NEAR(f.pixels[0], 150, 2);
    EXPECT_NEAR(f.pixels[512 * 383 + 511], 150, 2);
    const std::vector<Delivered> all = host_->ofKinds({6});
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all[0].imageType, 1);
    EXPECT_EQ(all[0].imageLight, 24);
    EXPECT_EQ(all[0].imageStatus, 2);
    EXPECT_EQ(all[0].imageWidth, 512);
}

TEST_F(FullVideoTest, FrameModeChangedWhileRunningResizesTheBuffers) {
    initialize();
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(script().waitForFrames(1));
    EXPECT_EQ(command(6, 1), 0);  // refused in words only: the change is made
    const std::size_t now = script().frames().size();
    ASSERT_TRUE(script().waitForFrames(now + 2));
    const HandedFrame last = script().frames().back();
    EXPECT_EQ(last.width, 640);
    EXPECT_EQ(last.height, 480);
    const std::vector<unsigned> requests = rig_->frames().bufferRequests();
    EXPECT_EQ(requests.front(), 512u * 384u);
    EXPECT_EQ(requests.back(), 640u * 480u);
}

TEST_F(FullVideoTest, FailedReaderOpenQueryKeepsTheJudgement) {
    script().setPasses({{0, 1}});
    initialize();
    holders(true, false, false);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(host_->waitForStates({6}));
    script().failReaderOpen(true);
    script().setPasses({{11, 0}});
    ASSERT_TRUE(host_->waitForStates({6, 1}));
    const std::size_t now = script().frames().size();
    ASSERT_TRUE(script().waitForFrames(now + 2));
    EXPECT_EQ(kind1(), (std::vector<Kind1>{{6, 0}, {1, 1}}));
    int open = -1;
    EXPECT_EQ(sensor_->GetExtendedState(&open), 0);
    EXPECT_EQ(open, 1);
}

TEST_F(FullVideoTest, ChangedLightInTheSecondQueryDropsTheFrame) {
    rig_->frames().numberGrabs(true);
    // Query 1 asks for white, query 2 for infrared; then white throughout.
    script().setNeedLight(1, {1, 2});
    initialize();
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(script().waitForFrames(1));
    // The first frame handed over is the second grab's (every pixel 2 x 40).
    EXPECT_EQ(script().frames()[0].pixels[0], 80);
    const std::vector<int> switches = rig_->light().lightSwitches();
    ASSERT_GE(switches.size(), 6u);
    // White for grab 1, off at the break, white again for grab 2.
    EXPECT_EQ(std::vector<int>(switches.begin(), switches.begin() + 6),
              (std::vector<int>{1, 0, 0, 0, 1, 0}));
    EXPECT_TRUE(contains(logLines(), "CamVidrasenseThread:: break, new light needed"));
}

// Waits before processed frames of a still scene, and after one moving result.
struct PacingCase {
    const char* name;
    bool noPacing;
    std::vector<Pass> passes;
    std::vector<std::uint64_t> gapsMs;  // between successive frames handed over
};

class PacingTest : public FullVideoTest, public ::testing::WithParamInterface<PacingCase> {};

TEST_P(PacingTest, WaitsGrowOnAStillScene) {
    const PacingCase& c = GetParam();
    script().setPasses(c.passes);
    initialize();
    if (c.noPacing) {
        ASSERT_EQ(command(21, 1), 0);
    }
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(script().waitForFrames(c.gapsMs.size() + 1));
    const std::vector<HandedFrame> frames = script().frames();
    std::vector<std::uint64_t> gaps;
    for (std::size_t i = 1; i <= c.gapsMs.size(); ++i)
        gaps.push_back(frames[i].timeMs - frames[i - 1].timeMs);
    EXPECT_EQ(gaps, c.gapsMs);
    EXPECT_EQ(contains(logLines(), "high performance"), !c.noPacing);
}

const PacingCase kPacingCases[] = {
    {"Still", false, {{0, 0}}, {100, 200, 300, 300}},
    {"MovingResets",
     false,
     {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {12, 0}, {0, 0}, {0, 0}, {0, 0}},
     {100, 200, 300, 300, 0, 0, 100, 200}},
    {"NoPacing", true, {{0, 0}}, {0, 0, 0, 0}},
};
INSTANTIATE_TEST_SUITE_P(Pacing, PacingTest, ::testing::ValuesIn(kPacingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// JPEG frames that cannot be analysed end their pass; the next grab's frame is handed over.
struct JpegCase {
    const char* name;
    std::vector<Delivery> deliveries;
    int firstHandedGrab;
};

class JpegTest : public FullVideoTest, public ::testing::WithParamInterface<JpegCase> {};

TEST_P(JpegTest, BadFramesEndTheirPass) {
    rig_->frames().setJpeg(true);
    rig_->frames().numberGrabs(true);
    rig_->frames().queue(GetParam().deliveries);
    initialize();
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(script().waitForFrames(1));
    const HandedFrame f = script().frames()[0];
    EXPECT_EQ(f.kind, 7);
    EXPECT_EQ(f.width, 512);
    EXPECT_EQ(f.height, 384);
    const double mean = std::accumulate(f.pixels.begin(), f.pixels.end(), 0.0) /
                        static_cast<double>(f.pixels.size());
    EXPECT_NEAR(mean, 40.0 * GetParam().firstHandedGrab, 1.0);
}

const JpegCase kJpegCases[] = {
    {"GreyFrame", {Delivery::Jpeg}, 1},
    {"LengthBeyondTheBuffer", {Delivery::HugeJpegLength, Delivery::Jpeg}, 2},
    {"ImageOfAnotherSize", {Delivery::SmallJpeg, Delivery::Jpeg}, 2},
};
INSTANTIATE_TEST_SUITE_P(Jpeg, JpegTest, ::testing::ValuesIn(kJpegCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FullVideoTest, ColourJpegIsAnalysedAsGrey) {
    rig_->frames().setJpeg(true);
    rig_->frames().setLitPattern({120, 120, 120, 120});
    rig_->frames().queue({Delivery::ColourJpeg});
    initialize();
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(script().waitForFrames(1));
    const HandedFrame f = script().frames()[0];
    EXPECT_EQ(f.kind, 7);
    ASSERT_EQ(f.pixels.size(), 512u * 384u);
    // Red 160, green and blue 120: luma 132.
    EXPECT_NEAR(f.pixels[0], 132, 2);
    EXPECT_NEAR(f.pixels[512 * 200 + 300], 132, 2);
}

TEST_F(FullVideoTest, UninitializeReleasesTheDecodedImagesAndJoins) {
    rig_->frames().setJpeg(true);
    initialize();
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(script().waitForFrames(1));
    EXPECT_TRUE(sensor_->threadAlive());
    EXPECT_EQ(sensor_->Uninitialize(), 0);
    EXPECT_FALSE(sensor_->threadAlive());
    EXPECT_FALSE(sensor_->IsRunning());
    EXPECT_FALSE(imaging::FreeAllImages());  // nothing left
    const std::vector<unsigned> commands = script().commands();
    EXPECT_EQ(commands.back(), 1401u);
}

TEST_F(FullVideoTest, HostFunctionMayStopAndEndTheSensor) {
    rig_->frames().setJpeg(true);
    script().setPasses({{11, 0}});
    std::atomic<int> stopResult{1}, endResult{1};
    host_->onState([&](unsigned value) {
        if (value != 1)
            return;
        stopResult = sensor_->StopSensor();
        endResult = sensor_->Uninitialize();
    });
    initialize();
    holders(true, false, false);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(host_->waitForStates({1}));
    ASSERT_TRUE(rig_->signal().waitUntil([&] { return endResult == 0; }));
    EXPECT_EQ(stopResult, 0);
    // The thread ended on its own; a later end joins it and the decoded frames are gone.
    EXPECT_EQ(sensor_->Uninitialize(), 0);
    EXPECT_FALSE(sensor_->threadAlive());
    EXPECT_FALSE(imaging::FreeAllImages());
}

// The host ends the sensor from its function and runs it again before returning, with no
// Initialize between: the run starts no thread, and the ended one, switching the light on in
// the rest of its pass, switches it off again as it ends.
TEST_F(FullVideoTest, ARunAfterAnEndFromItsCallbackLeavesTheEndedThreadsLightOff) {
    script().setPasses({{12, 0}});
    script().setLightOffAfter(1);
    std::atomic<int> ended{1}, ran{1};
    std::atomic<bool> acted{false};
    host_->onCall([&](int kind, bool hasData) {
        if (kind != 2 || !hasData || acted.exchange(true))
            return;
        ended = sensor_->Uninitialize();
        ran = sensor_->RunSensor();
        rig_->signal().notify();
    });
    initialize();
    holders(true, true, true);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(rig_->signal().waitUntil([&] { return ran != 1; }));
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(ran, 0);
    ASSERT_TRUE(hostthread::HostThread::waitAllOver(20000)) << "the ended thread did not end";
    EXPECT_EQ(rig_->light().currentMode(), 0) << "the ended thread left the light on";
}

// An answer the adaptor cannot read throws out of need-light query 2: the cycle goes on with
// the frame taken under query 1's light, and reports nothing from the missing answer.
TEST_F(FullVideoTest, ExceptionInTheSecondQueryLetsTheCycleGoOn) {
    rig_->frames().numberGrabs(true);
    script().setPasses({{11, 0}});
    // Cycle 1: both queries answer white; cycle 2: query 1 white, query 2 unreadable.
    script().setNeedLight(1, {1, 1, 1, ModuleScript::kMalformed});
    initialize();
    holders(true, false, false);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(script().waitForFrames(3));
    const std::vector<HandedFrame> frames = script().frames();
    // Grab n has every pixel 40 x n: cycle 2's frame was analysed, none was dropped.
    EXPECT_EQ(frames[0].pixels[0], 40);
    EXPECT_EQ(frames[1].pixels[0], 80);
    EXPECT_EQ(frames[1].light, 1);
    EXPECT_EQ(kind1(), (std::vector<Kind1>{{1, 1}}));
    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, "CamVidrasenseThread:: Exception cathced!"));
    EXPECT_FALSE(contains(lines, "NeedLight Alarm"));
    EXPECT_FALSE(contains(lines, "break, new light needed"));
}

// Ended by the host's function on its own thread, then initialised and started again: the
// sensor runs a new thread that analyses and reports.
TEST_F(FullVideoTest, EndedFromItsCallbackThenStartedAgainReports) {
    script().setPasses({{11, 0}});
    std::atomic<int> endResult{1};
    std::atomic<bool> first{true};
    host_->onState([&](unsigned value) {
        if (value == 1 && first.exchange(false))
            endResult = sensor_->Uninitialize();
    });
    initialize();
    holders(true, false, false);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(rig_->signal().waitUntil([&] { return endResult == 0; }));
    script().setPasses({{0, 0}});
    initialize();
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(host_->waitForStates({1, 0}));
    script().setPasses({{11, 0}});
    ASSERT_TRUE(host_->waitForStates({1, 0, 1}));
    // The running thread may report further changes: the case is about these three.
    std::vector<Kind1> reported = kind1();
    ASSERT_GE(reported.size(), 3u);
    reported.resize(3);
    EXPECT_EQ(reported, (std::vector<Kind1>{{1, 1}, {0, 0}, {1, 1}}));
    // A new thread did it, and the ended one is gone.
    const std::vector<std::string> lines = logLines();
    const auto count = [&](const char* text) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        });
    };
    EXPECT_EQ(count("CamVidrasenseThread: START"), 2);
    EXPECT_EQ(count("CamVidrasenseThread: END"), 1);
    EXPECT_TRUE(sensor_->threadAlive());
    EXPECT_TRUE(sensor_->IsRunning());
    EXPECT_EQ(sensor_->Uninitialize(), 0);
    EXPECT_FALSE(sensor_->threadAlive());
}

// Ended and started again by the host's function on the thread it ends: once the new thread
// analyses (it joined the ended one first), the sensor still reads as running, and a stop stops
// the analysis.
TEST_F(FullVideoTest, StartedAgainFromItsCallbackRuns) {
    script().setPasses({{11, 0}});
    std::atomic<bool> first{true};
    std::atomic<int> restarted{1};
    std::atomic<std::size_t> framesAtRestart{0};
    host_->onState([&](unsigned value) {
        if (value != 1 || !first.exchange(false))
            return;
        int r = sensor_->Uninitialize();
        if (r == 0)
            r = sensor_->Initialize(rig_.get(), 1);
        if (r == 0)
            r = sensor_->RunSensor();
        framesAtRestart = script().frames().size();
        restarted = r;
    });
    initialize();
    holders(true, false, false);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(rig_->signal().waitUntil([&] { return restarted == 0; }));
    ASSERT_TRUE(script().waitForFrames(framesAtRestart + 1));
    EXPECT_TRUE(sensor_->IsRunning());
    EXPECT_TRUE(sensor_->threadAlive());
    EXPECT_EQ(sensor_->StopSensor(), 0);
    const std::size_t analysed = script().frames().size();
    EXPECT_EQ(sensor_->Uninitialize(), 0);
    EXPECT_EQ(script().frames().size(), analysed);
}

// A restart tried while the thread ended from its callback is held between deciding that it is
// still the current generation and clearing the flags: the restarted sensor reads as running,
// and a stop stops its analysis.
TEST_F(FullVideoTest, ARestartAsTheEndedThreadSettlesItsFlagsKeepsTheSensorRunning) {
    script().setPasses({{11, 0}});
    EndedThreadWindow window;
    std::atomic<bool> first{true};
    std::atomic<int> endResult{1};
    host_->onState([&](unsigned value) {
        if (value == 1 && first.exchange(false))
            endResult = sensor_->Uninitialize();
    });
    initialize();
    holders(true, false, false);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    std::atomic<int> initialized{1}, started{1};
    std::atomic<std::size_t> framesAtRestart{0};
    ASSERT_TRUE(window.restartWhileHeld([&] {
        initialized = sensor_->Initialize(rig_.get(), 1);
        started = sensor_->RunSensor();
        framesAtRestart = script().frames().size();
    }));
    EXPECT_EQ(endResult, 0);
    ASSERT_EQ(initialized, 0);
    ASSERT_EQ(started, 0);
    ASSERT_TRUE(script().waitForFrames(framesAtRestart + 1));
    EXPECT_TRUE(sensor_->IsRunning());
    EXPECT_TRUE(sensor_->threadAlive());
    EXPECT_EQ(sensor_->StopSensor(), 0);
    const std::size_t analysed = script().frames().size();
    EXPECT_EQ(sensor_->Uninitialize(), 0);
    EXPECT_EQ(script().frames().size(), analysed);
}

// A host that stops, then ends the sensor while it holds the lock its state function takes: each
// call gives up after its bound with a failure and says why. Once the host lets go, the thread
// parks with the lights off, a second stop says 0 and nothing follows it; started again, it
// analyses and stops as before.
TEST_F(FullVideoTest, AHostHoldingTheLockItsFunctionTakesStopsAndEndsWithinTheBound) {
    std::mutex hostLock;
    std::atomic<int> entered{0};
    host_->onState([&](unsigned) {
        ++entered;
        rig_->signal().notify();
        std::lock_guard host(hostLock);
    });
    initialize();
    holders(true, false, false);
    script().setPasses({{11, 0}});
    std::unique_lock held(hostLock);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(rig_->signal().waitUntil([&] { return entered == 1; }));
    logLines();
    // Each call on a thread of its own: one that hangs fails here, and the host lets go.
    const auto call = [&](int (CCamSensorFullVideo::*op)()) {
        auto result = std::async(std::launch::async, [&] { return (sensor_.get()->*op)(); });
        if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the call did not return";
            held.unlock();
        }
        return result.get();
    };
    EXPECT_EQ(call(&CCamSensorFullVideo::StopSensor), kEFail);
    ASSERT_TRUE(held.owns_lock());
    EXPECT_TRUE(contains(logLines(),
                         "CCamSensorFullVideo::StopSensor: ERROR - the sensor thread is still in "
                         "the host's callback after 500 ms"));
    EXPECT_FALSE(sensor_->IsRunning());
    held.unlock();
    EXPECT_EQ(sensor_->StopSensor(), 0);
    EXPECT_EQ(rig_->light().currentMode(), 0);
    const std::size_t delivered = host_->delivered().size();
    const std::size_t analysed = script().frames().size();

    // The next report is held too, and the end gives up on it.
    script().setPasses({{0, 0}});
    held.lock();
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(rig_->signal().waitUntil([&] { return entered == 2; }));
    EXPECT_EQ(host_->delivered().size(), delivered + 1);  // nothing between the stop and the run
    EXPECT_GT(script().frames().size(), analysed);
    EXPECT_EQ(call(&CCamSensorFullVideo::Uninitialize), kEFail);
    ASSERT_TRUE(held.owns_lock());
    EXPECT_TRUE(contains(logLines(),
                         "CCamSensorFullVideo::Uninitialize: ERROR - the sensor thread is still in "
                         "the host's callback after 500 ms"));
    held.unlock();
    script().setPasses({{11, 0}});
    initialize();
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(host_->waitForStates({1, 0, 1}));
    EXPECT_EQ(sensor_->StopSensor(), 0);
    const std::size_t stopped = host_->delivered().size();
    EXPECT_EQ(sensor_->Uninitialize(), 0);
    EXPECT_EQ(host_->delivered().size(), stopped);
    EXPECT_EQ(entered, 3);
}

// A change reported at the cycle's first need-light query, the host stopping or ending the
// sensor inside that call, or stopping it from another thread while that call waits for the
// host's lock: the thread still switches the light of the query on before it sees the stop,
// and switches it off again where it parks or ends.
enum class StopWay { InCallStop, InCallEnd, WhileHeldStop };
struct InCallbackStopCase {
    const char* name;
    StopWay way;
};
void PrintTo(const InCallbackStopCase& c, std::ostream* os) {
    *os << c.name;
}
class InCallbackStopTest : public FullVideoTest,
                           public ::testing::WithParamInterface<InCallbackStopCase> {
protected:
    int stopOrEnd() {
        return GetParam().way == StopWay::InCallEnd ? sensor_->Uninitialize()
                                                    : sensor_->StopSensor();
    }
};

TEST_P(InCallbackStopTest, LeavesTheLightsOff) {
    const bool held = GetParam().way == StopWay::WhileHeldStop;
    script().setPasses({{11, 0}});
    std::mutex hostLock;
    std::unique_lock hold(hostLock, std::defer_lock);
    if (held)
        hold.lock();
    std::atomic<int> result{1};
    std::atomic<bool> entered{false};
    std::atomic<std::size_t> switchesAtStop{0};
    host_->onState([&](unsigned value) {
        // Present after an analysis; the next cycle's first query says absent.
        if (value == 1) {
            script().setQueryStatuses({0});
        } else if (value == 0 && !entered.exchange(true)) {
            switchesAtStop = rig_->light().lightSwitches().size();
            if (held) {
                rig_->signal().notify();
                std::lock_guard host(hostLock);
            } else {
                result = stopOrEnd();
            }
        }
    });
    initialize();
    holders(true, false, false);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    if (held) {
        ASSERT_TRUE(rig_->signal().waitUntil([&] { return entered.load(); }));
        auto stop = std::async(std::launch::async, [&] { return sensor_->StopSensor(); });
        if (stop.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the stop did not return";
            hold.unlock();
        }
        EXPECT_EQ(stop.get(), kEFail);
        ASSERT_TRUE(hold.owns_lock());
        EXPECT_EQ(rig_->light().currentMode(), 0);
        // Still held: a second stop cannot say the thread stopped either.
        EXPECT_EQ(sensor_->StopSensor(), kEFail);
        hold.unlock();
    } else {
        ASSERT_TRUE(rig_->signal().waitUntil([&] { return result != 1; }));
        EXPECT_EQ(result, 0);
    }
    // The thread switches the query's light on after the call returned.
    ASSERT_TRUE(rig_->signal().waitUntil([&] {
        const std::vector<int> s = rig_->light().lightSwitches();
        for (std::size_t i = switchesAtStop; i + 1 < s.size(); i += 2) {
            if (s[i] != 0)
                return true;
        }
        return false;
    }));
    // A stop from another thread waits for the park; an end joins the thread.
    EXPECT_EQ(stopOrEnd(), 0);
    EXPECT_EQ(rig_->light().currentMode(), 0) << "the light was left on";
    EXPECT_TRUE(contains(logLines(), "CamVidrasenseThread: suspend1"));
    EXPECT_EQ(kind1(), (std::vector<Kind1>{{1, 1}, {0, 0}}));
}

const InCallbackStopCase kInCallbackStopCases[] = {{"Stop", StopWay::InCallStop},
                                                   {"End", StopWay::InCallEnd},
                                                   {"StopWhileHeld", StopWay::WhileHeldStop}};
INSTANTIATE_TEST_SUITE_P(AtFirstQuery, InCallbackStopTest,
                         ::testing::ValuesIn(kInCallbackStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A stop asked inside one of a pass's host calls holds back every later call of that pass: the
// list of every frame after the moving document's image, the document-gone image after the
// list.
struct StopInPassCase {
    const char* name;
    std::vector<Pass> passes;
    int stopIn;         // the kind whose call with data stops the sensor
    int nth;            // the how-manieth such call
    int stateThen;      // the state before the pass, which the held-back change leaves
    unsigned heldBack;  // the pass's change, told at the next run
};
void PrintTo(const StopInPassCase& c, std::ostream* os) {
    *os << c.name;
}
class StopInPassTest : public FullVideoTest,
                       public ::testing::WithParamInterface<StopInPassCase> {};

TEST_P(StopInPassTest, NothingFollowsTheCallThatStopped) {
    const StopInPassCase& c = GetParam();
    script().setPasses(c.passes);
    std::atomic<int> stopped{1};
    std::atomic<std::size_t> at{0};
    int seen = 0;  // the thread's
    host_->onCall([&](int kind, bool hasData) {
        if (kind == c.stopIn && hasData && ++seen == c.nth) {
            at = host_->delivered().size();
            stopped = sensor_->StopSensor();
        }
    });
    initialize();
    holders(true, true, true);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(rig_->signal().waitUntil([&] { return stopped != 1; }));
    EXPECT_EQ(stopped, 0);
    // Once it has parked nothing more can come.
    EXPECT_EQ(sensor_->StopSensor(), 0);
    const std::vector<Delivered> delivered = host_->delivered();
    ASSERT_GE(delivered.size(), at.load());
    for (std::size_t i = at; i < delivered.size(); ++i)
        ADD_FAILURE() << "kind " << delivered[i].kind
                      << (delivered[i].hasData ? " with" : " without")
                      << " data came after the stop";
    int state = -1;
    EXPECT_EQ(sensor_->GetState(&state), 0);
    EXPECT_EQ(state, c.stateThen);
    // The change the stop held back is told at the next run.
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(rig_->signal().waitUntil([&] {
        const std::vector<Delivered> now = host_->delivered();
        for (std::size_t i = delivered.size(); i < now.size(); ++i) {
            if (now[i].kind == 1 && now[i].value == c.heldBack)
                return true;
        }
        return false;
    }));
    EXPECT_EQ(sensor_->StopSensor(), 0);
}

const StopInPassCase kStopInPassCases[] = {
    {"InTheImageOfAMovingDocument", {{12, 0}}, 2, 1, 0, 2},
    {"InTheListBeforeTheDocumentGone", {{12, 0}, {0, 0}}, 6, 2, 2, 0},
};
INSTANTIATE_TEST_SUITE_P(Pass, StopInPassTest, ::testing::ValuesIn(kStopInPassCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The host holds the lock its state function takes through an end that lets the thread go,
// then initialises and runs the sensor again: the new thread first waits for the one let go,
// which the host still holds. A stop then gives up within its bound, as it does on a thread in
// the host's function; once the host lets go, everything parks and the sensor runs and stops.
TEST_F(FullVideoTest, AStopAfterARestartBehindALetGoThreadReturnsWithinTheBound) {
    std::mutex hostLock;
    std::atomic<int> entered{0};
    host_->onState([&](unsigned) {
        ++entered;
        rig_->signal().notify();
        std::lock_guard host(hostLock);
    });
    initialize();
    holders(true, false, false);
    script().setPasses({{11, 0}});
    std::unique_lock held(hostLock);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(rig_->signal().waitUntil([&] { return entered == 1; }));
    const auto call = [&](int (CCamSensorFullVideo::*op)()) {
        auto result = std::async(std::launch::async, [&] { return (sensor_.get()->*op)(); });
        if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the call did not return";
            held.unlock();
        }
        return result.get();
    };
    EXPECT_EQ(call(&CCamSensorFullVideo::Uninitialize), kEFail);
    ASSERT_TRUE(held.owns_lock());
    initialize();
    ASSERT_EQ(sensor_->RunSensor(), 0);
    EXPECT_EQ(call(&CCamSensorFullVideo::StopSensor), kEFail);
    ASSERT_TRUE(held.owns_lock());
    EXPECT_FALSE(sensor_->IsRunning());
    held.unlock();
    EXPECT_EQ(sensor_->StopSensor(), 0);
    EXPECT_EQ(rig_->light().currentMode(), 0);
    EXPECT_EQ(entered, 1);  // nothing was reported after the end or the stop
    script().setPasses({{0, 0}});
    ASSERT_EQ(sensor_->RunSensor(), 0);
    // The new thread starts from absent and tells it; passes after it may tell more before the
    // wait looks, so the record is waited for, not a count.
    ASSERT_TRUE(host_->waitForStates({1, 0})) << "nothing was reported after the new run";
    EXPECT_EQ(sensor_->StopSensor(), 0);
    EXPECT_EQ(sensor_->Uninitialize(), 0);
}

// A stop asked on the sensor's thread while it shows a change on the diode, after it looked
// for a stop and before it tells the host: the report is held back, and the next run tells it.
TEST_F(FullVideoTest, AChangeAStopHeldBackIsToldAtTheNextRun) {
    initialize();
    holders(true, false, false);
    script().setPasses({{11, 0}});
    std::atomic<int> stopped{1};
    bool once = false;  // the thread's
    rig_->light().onDiode([&](const Diode& d) {
        if (d.colour != 1 || once)
            return;
        once = true;
        stopped = sensor_->StopSensor();
    });
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(rig_->signal().waitUntil([&] { return stopped != 1; }));
    EXPECT_EQ(stopped, 0);
    EXPECT_EQ(sensor_->StopSensor(), 0);
    EXPECT_TRUE(host_->ofKinds({1}).empty()) << "a report after the stop";
    // The thread tells it before it analyses the next frame.
    const std::size_t analysed = script().frames().size();
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(script().waitForFrames(analysed + 1));
    EXPECT_EQ(kind1(), (std::vector<Kind1>{{1, 1}})) << "the change held back was never told";
    EXPECT_EQ(sensor_->StopSensor(), 0);
}

// The sensor's thread is inside its call of every analysed frame, which holds nothing of the
// sensor's host actions, while a second Initialize waits for the reader's device lock that
// another of the host's reader calls keeps: a stop from a third host thread waits for that
// Initialize as long as it takes, then stops the sensor. It does not give up on the thread in
// its image call. (The device is kept busy for half as long again as the give-up bound, or until
// the stop returned: that only decides whether a stop that gives up is caught.)
TEST_F(FullVideoTest, AStopWaitsForAnActionBehindAThreadInItsImageCall) {
    initialize();
    holders(false, false, true);
    std::mutex gate;
    bool open = false;  // under gate
    std::condition_variable opened;
    std::atomic<bool> inImage{false};
    host_->onCall([&](int kind, bool) {
        if (kind != ci::kSensorCallbackAll)
            return;
        inImage = true;
        rig_->signal().notify();
        std::unique_lock lock(gate);
        opened.wait_for(lock, std::chrono::seconds(60), [&] { return open; });
    });
    const auto letGo = [&] {
        // The host drops its function first: nothing is reported after the gate.
        __atomic_store_n(&host_->all, SensorCallback{nullptr}, __ATOMIC_RELEASE);
        {
            std::lock_guard lock(gate);
            open = true;
        }
        opened.notify_all();
    };
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(rig_->signal().waitUntil([&] { return inImage.load(); }));
    std::unique_lock device(rig_->deviceLock());
    auto second =
        std::async(std::launch::async, [&] { return sensor_->Initialize(rig_.get(), 1); });
    // It counts its start once it holds the action.
    while (sensor_->counts().starts < 2 &&
           second.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
    auto stop = std::async(std::launch::async, [&] { return sensor_->StopSensor(); });
    static_cast<void>(
        stop.wait_for(std::chrono::milliseconds(3 * hostthread::ActionLock::kWaitMs / 2)));
    letGo();
    device.unlock();
    EXPECT_EQ(second.get(), 0);
    EXPECT_EQ(stop.get(), 0) << "the stop gave up behind a thread that held nothing of its lock";
    EXPECT_FALSE(contains(logLines(), "another host action is still running"));
    EXPECT_FALSE(sensor_->IsRunning());
    EXPECT_EQ(rig_->light().currentMode(), 0);
    EXPECT_EQ(sensor_->Uninitialize(), 0);
}

// The module keeps the light on between passes; an end from another thread, with no stop
// before it, leaves it off.
TEST_F(FullVideoTest, AnEndWithTheLightKeptOnLeavesItOff) {
    initialize();
    script().setLightOffAfter(1);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(script().waitForFrames(2));
    ASSERT_NE(rig_->light().currentMode(), 0) << "the light was not kept on between passes";
    EXPECT_EQ(sensor_->Uninitialize(), 0);
    EXPECT_EQ(rig_->light().currentMode(), 0) << "the end left the light on";
}

// A second initialise of a running sensor keeps it running: frames go on being analysed.
TEST_F(FullVideoTest, ASecondInitializeKeepsTheSensorRunning) {
    initialize();
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(script().waitForFrames(1));
    initialize();
    const std::size_t analysed = script().frames().size();
    ASSERT_TRUE(script().waitForFrames(analysed + 2));
    EXPECT_TRUE(sensor_->IsRunning());
    EXPECT_EQ(sensor_->StopSensor(), 0);
}

// Initialised again from another thread, with a frame analysed between any two calls: every
// call succeeds and frames go on being analysed.
TEST_F(FullVideoTest, InitializedAgainFromAnotherThreadWhileRunningKeepsAnalysing) {
    initialize();
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(script().waitForFrames(1));
    std::vector<int> results;
    std::thread initializer([&] {
        for (int i = 0; i < 3; ++i) {
            results.push_back(sensor_->Initialize(rig_.get(), 1));
            if (!script().waitForFrames(script().frames().size() + 1))
                break;
        }
    });
    initializer.join();
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0}));
    const std::size_t analysed = script().frames().size();
    ASSERT_TRUE(script().waitForFrames(analysed + 2));
    EXPECT_TRUE(sensor_->IsRunning());
    EXPECT_EQ(sensor_->StopSensor(), 0);
}

// The host lets the sensor go (with its reader) from inside its state function: the process
// goes on and the thread ends by itself. The host's function is its own here, with state that
// outlives the test, so that nothing of the test is touched as the thread leaves it.
struct Releasing {
    std::mutex mutex;
    std::condition_variable changed;
    std::unique_ptr<CCamSensorFullVideo>* sensor = nullptr;
    bool released = false;
};
Releasing& releasing() {
    static Releasing* r = new Releasing;  // never destroyed: the thread may still be in it
    return *r;
}
void WINAPI releasingHost(HANDLE, int kind, unsigned value, void*) {
    Releasing& r = releasing();
    std::lock_guard lock(r.mutex);
    if (kind != 1 || value != 1 || r.released || r.sensor == nullptr)
        return;
    // As the reader's destructor does.
    (*r.sensor)->Uninitialize();
    r.sensor->reset();
    r.released = true;
    r.changed.notify_all();
}

TEST_F(FullVideoTest, TheHostMayDestroyTheSensorFromItsFunction) {
    script().setPasses({{11, 0}});
    Releasing& r = releasing();
    {
        std::lock_guard lock(r.mutex);
        r.sensor = &sensor_;
        r.released = false;
    }
    SensorCallback function = &releasingHost;
    initialize();
    ASSERT_EQ(sensor_->SetParameter(SP_CALLBACK, &function), 0);
    const std::size_t threadsBefore = ritest::threadCount();  // the thread is there, paused
    ASSERT_EQ(sensor_->RunSensor(), 0);
    {
        std::unique_lock lock(r.mutex);
        ASSERT_TRUE(r.changed.wait_for(lock, std::chrono::seconds(30), [&] { return r.released; }));
        r.sensor = nullptr;
    }
    EXPECT_TRUE(ritest::waitForThreadCount(threadsBefore - 1));
    // The module was told to stop, and nothing reaches it afterwards.
    EXPECT_EQ(script().commands().back(), 1401u);
    const std::size_t commands = script().commands().size();
    platform::clock::advance(10000);
    EXPECT_EQ(script().commands().size(), commands);
}

// The controller is left sensing on its own when the sensor ends, on the controllers and reader
// types of the restart gate only.
struct RestartGateCase {
    const char* name;
    std::uint16_t version;
    int deviceType;
    bool restarts;
};

class RestartGateTest : public FullVideoTest,
                        public ::testing::WithParamInterface<RestartGateCase> {};

TEST_P(RestartGateTest, UninitializeStartsTheControllersSensing) {
    const RestartGateCase& c = GetParam();
    makeRig(c.version);
    rig_->setDeviceType(c.deviceType);
    initialize();
    rig_->controller().clearCommands();
    EXPECT_EQ(sensor_->Uninitialize(), 0);
    const std::vector<Bytes> commands = rig_->commands();
    const std::vector<Bytes> expected =
        c.restarts ? std::vector<Bytes>{{0x40, 0x01}} : std::vector<Bytes>{};
    EXPECT_EQ(commands, expected);
}

const RestartGateCase kRestartGateCases[] = {
    {"Family25FromItsVersion", 0x250C, 1, true},
    {"Family25Before", 0x250B, 1, false},
    {"Family2BNever", 0x2B10, 1, false},
    {"Family2C", 0x2C01, 1, true},
    {"Family32", 0x3200, 1, true},
    {"Type2Never", 0x2C10, 2, false},
    {"Type67Never", 0x2C10, 67, false},
};
INSTANTIATE_TEST_SUITE_P(Gate, RestartGateTest, ::testing::ValuesIn(kRestartGateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The controller's switch

class SwitchTest : public FullVideoTest {};

TEST_F(SwitchTest, OlderControllerIsNotSupported) {
    makeRig(0x2B02);
    initialize();
    rig_->controller().clearCommands();
    logLines();
    EXPECT_EQ(command(7, 1), 0);
    EXPECT_TRUE(contains(logLines(),
                         "CSensorFullVideo::DocBoundsExecCommand(): This version of lights is not "
                         "supported - 0x2b02"));
    EXPECT_TRUE(rig_->commands().empty());
}

TEST_F(SwitchTest, CalibratedSwitchReportsAPlacedDocumentWithoutVideo) {
    makeRig(0x2B03);
    initialize();
    holders(true, false, false);
    rig_->controller().clearCommands();
    ASSERT_EQ(command(7, 1), 0);
    EXPECT_EQ(rig_->commands(),
              (std::vector<Bytes>{{0x36, 0x00}, {0x07}, {0x1B, 0x00}, {0x00, 0x00}, {0x40, 0x00}}));
    // A second enable changes nothing.
    rig_->controller().clearCommands();
    EXPECT_EQ(command(7, 1), 0);
    EXPECT_TRUE(rig_->commands().empty());

    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(script().waitForFrames(2));
    const std::size_t before = script().frames().size();
    rig_->controller().setDocumentPresent(true);
    ASSERT_TRUE(host_->waitForStates({1}));
    // Seen by the switch within the cycle it was placed in, at most one frame later.
    const std::size_t atReport = script().frames().size();
    EXPECT_LE(atReport, before + 1);
    const ci::DocumentBounds b = bounds();
    EXPECT_FLOAT_EQ(b.corners0x, 0.0f);
    EXPECT_FLOAT_EQ(b.area, 0.0f);
    // While the switch sees it, video detection is skipped.
    rig_->resetStatusQueries();
    ASSERT_TRUE(rig_->waitForStatusQueries(4));
    EXPECT_EQ(script().frames().size(), atReport);
}

TEST_F(SwitchTest, DocumentDuringCalibrationKeepsTheSwitchOff) {
    makeRig(0x2B03);
    initialize();
    rig_->controller().setDocumentPresent(true);
    rig_->controller().clearCommands();
    EXPECT_EQ(command(7, 1), -20);
    EXPECT_EQ(rig_->commands(), (std::vector<Bytes>{{0x36, 0x00}, {0x07}, {0x40, 0x00}}));
    // The polling thread never asks the switch.
    rig_->resetStatusQueries();
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(script().waitForFrames(3));
    EXPECT_EQ(rig_->statusQueries(), 0);
}

TEST_F(SwitchTest, CommandsWhileRunningAreRefusedAndChangeNothing) {
    makeRig(0x2B03);
    initialize();
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(script().waitForFrames(1));
    rig_->controller().clearCommands();
    rig_->resetStatusQueries();
    EXPECT_EQ(command(7, 1), kEFail);
    EXPECT_EQ(command(17, 0), kEFail);
    EXPECT_EQ(command(18, 1), kEFail);
    EXPECT_TRUE(rig_->commands().empty());
    // Video detection goes on, without the switch.
    const std::size_t now = script().frames().size();
    ASSERT_TRUE(script().waitForFrames(now + 2));
    EXPECT_EQ(rig_->statusQueries(), 0);
    ASSERT_EQ(sensor_->StopSensor(), 0);
    EXPECT_EQ(command(17, 0), 0);
    EXPECT_EQ(command(18, 0), 0);
}

// Command 18 with 1: the switch alone decides, every cycle, and no frame is analysed.
TEST_F(SwitchTest, SwitchOnlyReportsWhatTheSwitchSees) {
    makeRig(0x2B03);
    initialize();
    holders(true, false, false);
    ASSERT_EQ(command(7, 1), 0);
    ASSERT_EQ(command(18, 1), 0);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    rig_->controller().setDocumentPresent(true);
    ASSERT_TRUE(host_->waitForStates({1}));
    rig_->controller().setDocumentPresent(false);
    ASSERT_TRUE(host_->waitForStates({1, 0}));
    ASSERT_EQ(sensor_->StopSensor(), 0);
    EXPECT_EQ(kind1(), (std::vector<Kind1>{{1, 1}, {0, 0}}));
    EXPECT_TRUE(script().frames().empty());
    EXPECT_TRUE(rig_->frames().grabLights().empty());
}

// A controller that keeps asking to be initialised again: each reading of the switch serves
// the request once (off, on, and the calibration's reading, which fails), the device lock is
// free between the thread's calls, and stopping and ending return.
TEST_F(SwitchTest, ControllerAskingForReinitialisationForeverIsServedOncePerReading) {
    makeRig(0x2B03);  // a family whose calibration reads the switch
    initialize();
    ASSERT_EQ(command(7, 1), 0);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(script().waitForFrames(1));
    rig_->resetStatusQueries();
    rig_->controller().clearCommands();
    rig_->controller().setStatus(0x36, 3);
    ASSERT_TRUE(rig_->waitForStatusQueries(6));
    Signal& signal = rig_->signal();
    std::atomic<bool> locked{false};
    std::thread other([&] {
        std::lock_guard lock(rig_->deviceLock());
        locked = true;
        signal.notify();
    });
    ASSERT_TRUE(signal.waitUntil([&] { return locked.load(); }));
    other.join();
    const int seen = rig_->statusQueries();
    ASSERT_TRUE(rig_->waitForStatusQueries(seen + 4));
    std::atomic<bool> ended{false};
    std::thread stopper([&] {
        EXPECT_EQ(sensor_->StopSensor(), 0);
        EXPECT_EQ(sensor_->Uninitialize(), 0);
        ended = true;
        signal.notify();
    });
    ASSERT_TRUE(signal.waitUntil([&] { return ended.load(); }));
    stopper.join();
    const std::vector<Bytes> commands = rig_->commands();
    int served = 0;
    for (std::size_t i = 0; i + 3 < commands.size(); ++i) {
        if (commands[i] != Bytes{0x35, 0x00})
            continue;
        ++served;
        EXPECT_EQ(commands[i + 1], (Bytes{0x36, 0x00})) << i;
        EXPECT_EQ(commands[i + 2], (Bytes{0x07})) << i;
        EXPECT_NE(commands[i + 3], (Bytes{0x35, 0x00})) << i;
    }
    EXPECT_GE(served, 2);
    EXPECT_TRUE(contains(logLines(),
                         "CCamSensorFullVideo::GetStateHardReal: ERROR - Re-initialisation asked "
                         "while calibrating"));
}

// ---- The bridge's watchdog timer ----

struct WatchdogCase {
    const char* name;
    DWORD registryTimeout;  // 0: no value
    bool onBefore;
    std::uint8_t on;
    SimBridge::Watchdog bridge;  // refreshes not compared
    std::vector<std::string> lines;
};

class WatchdogTest : public FullVideoTest, public ::testing::WithParamInterface<WatchdogCase> {
protected:
    void TearDown() override {
        FullVideoTest::TearDown();
        platform::registry::reset();
    }
};

// Parameter 8 switches the bridge's timer: on with the registry's timeout (0, the bridge's own,
// when there is none in 5..60), off with 60; parameter 9 reads back what was asked.
TEST_P(WatchdogTest, ParameterEightSwitchesTheBridgesTimer) {
    const WatchdogCase& c = GetParam();
    const wchar_t* key = L"SYSTEM\\CurrentControlSet\\Services\\TvkCamera";
    platform::registry::setDword(HKEY_LOCAL_MACHINE, key, L"UseWatchDogTimer", 1);
    if (c.registryTimeout != 0)
        platform::registry::setDword(HKEY_LOCAL_MACHINE, key, L"WatchDogTimerTimeout",
                                     c.registryTimeout);
    makeRig(0x2C10);  // the transport reads the registry as it opens
    initialize();
    if (c.onBefore) {
        std::uint8_t on = 1;
        ASSERT_EQ(sensor_->SetParameter(SP_WATCHDOG, &on), 0);
        ASSERT_TRUE(rig_->bridge().watchdog().on);
    }
    logLines();
    std::uint8_t on = c.on;
    EXPECT_EQ(sensor_->SetParameter(SP_WATCHDOG, &on), 0);
    const SimBridge::Watchdog watchdog = rig_->bridge().watchdog();
    EXPECT_EQ(watchdog.on, c.bridge.on);
    EXPECT_EQ(watchdog.timeoutSeconds, c.bridge.timeoutSeconds);
    EXPECT_EQ(watchdog.defaultTimeout, c.bridge.defaultTimeout);
    std::vector<std::string> timerLines;
    for (const std::string& line : logLines()) {
        const std::size_t from = line.find("CCamSensorFullVideo::DoTimerCmd: ");
        if (from != std::string::npos)
            timerLines.push_back(line.substr(from, line.find_last_not_of('\n') + 1 - from));
    }
    EXPECT_EQ(timerLines, c.lines);
    std::uint8_t read = 0xFF;
    EXPECT_EQ(sensor_->SetParameter(SP_GET_WATCHDOG, &read), 0);
    EXPECT_EQ(read, c.on);
}

const WatchdogCase kWatchdogCases[] = {
    {"OnWithoutTimeoutValue",
     0,
     false,
     1,
     {true, 60, true},
     {"CCamSensorFullVideo::DoTimerCmd: Timer CMD = 1",
      "CCamSensorFullVideo::DoTimerCmd: Timeout = 0"}},
    {"OnWithTimeoutInRange",
     30,
     false,
     1,
     {true, 30, false},
     {"CCamSensorFullVideo::DoTimerCmd: Timer CMD = 1",
      "CCamSensorFullVideo::DoTimerCmd: Timeout = 30"}},
    {"OnWithTimeoutOutOfRange",
     4,
     false,
     1,
     {true, 60, true},
     {"CCamSensorFullVideo::DoTimerCmd: Timer CMD = 1",
      "CCamSensorFullVideo::DoTimerCmd: Timeout = 0"}},
    {"Off", 30, true, 0, {false, 30, false}, {"CCamSensorFullVideo::DoTimerCmd: Timer CMD = 0"}},
};
INSTANTIATE_TEST_SUITE_P(Timer, WatchdogTest, ::testing::ValuesIn(kWatchdogCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sensortest
