// The detection module driven through processgl with rendered frames, its worker included.
#include <gtest/gtest.h>
#include <json/value.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <thread>
#include <vector>

#include "access/ModelCodes.h"
#include "modularity/ModuleOrchestrator.h"
#include "platform/win32.h"
#include "scene/SimScene.h"
#include "vidrasense/DocPos.h"
#include "vidrasense/JsonText.h"
#include "vidrasense/Vidrasense.h"

namespace {

using common::modularity::ModuleOrchestrator;
using common::modularity::ModuleRegistration;
using sim::scene::Light;
using sim::scene::PlacedDocument;
using sim::scene::SimScene;
using vidrasense::VideoFrameDesc;
using vidrasense::Vidrasense;

constexpr float kDefaultKResolution = 0.13003175f;
// The light the worker is expected to ask for in mode 2; it is used only in the table of light
// sequences.
constexpr int kLightTransmitted = 17;

// A guard against a worker that never answers; the loops below never wait on a timer, and a busy
// machine may delay what they wait for by many seconds.
class Deadline {
public:
    // The limit is measured on the steady clock, not on platform::clock. The tests put the
    // platform clock in virtual time and advance it by hand, so it could not tell how long a loop
    // has really been running.
    Deadline() : end_(std::chrono::steady_clock::now() + std::chrono::seconds(120)) {}
    bool passed() const { return std::chrono::steady_clock::now() > end_; }

private:
    std::chrono::steady_clock::time_point end_;
};

// Every command in these tests goes through here. For commands that answer, p4 is the address of a
// const char* that the module points at its reply text. The tests expect 0 for an accepted command
// and 1 for a refused one.
int send(unsigned command, void* p1, const char* p2, void* p4) {
    return ModuleOrchestrator::instance().processgl(static_cast<eProcessGlCommands>(command), p1,
                                                    p2, 0, p4);
}

// Fetches a state that needs no input and parses it at once, before another command is sent. The
// checks are EXPECT because a fatal assertion cannot be used in a function that returns a value,
// so a failure is recorded and the caller goes on.
Json::Value reply(unsigned command) {
    const char* text = nullptr;
    EXPECT_EQ(send(command, nullptr, nullptr, static_cast<void*>(&text)), 0);
    Json::Value root;
    EXPECT_EQ(vidrasense::parseJsonText(text, &root), 0);
    return root;
}

// Each call sends a new 1403, and the worker may change its request between two calls. The feeding
// loops therefore read the light once per turn and use that one value both to choose the frame and
// to label it.
int needLight() {
    return reply(1403)["NeedLight"].asInt();
}

// The descriptor borrows the pixels of frame, so the matrix must stay alive during the call. If
// the command is refused, the returned value is a null Json::Value, whose members read as 0; a
// caller that must tell this from a reply of zeros passes result.
Json::Value sendFrame(const cv::Mat& frame, int light, int* result = nullptr) {
    VideoFrameDesc desc{frame.cols, frame.rows, frame.data, vidrasense::kImageKindGrey};
    // For light 2 the text is {"ImageLigthType":2}.
    const std::string text = "{\"ImageLigthType\":" + std::to_string(light) + "}";
    const char* out = nullptr;
    const int r = send(1405, &desc, text.c_str(), static_cast<void*>(&out));
    if (result != nullptr)
        *result = r;
    Json::Value root;
    if (r == 0)
        vidrasense::parseJsonText(out, &root);
    return root;
}

// Any light other than infrared or white, the transmitted one included, is rendered as Off.
Light sceneLight(int light) {
    return light == vidrasense::LM_IR ? Light::Infrared
                                      : (light == vidrasense::LM_WHITE ? Light::White : Light::Off);
}

class VidrasenseModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock is made virtual before the module is registered, and TearDown undoes the two
        // in reverse order, so the registration exists only while virtual time is in force.
        platform::clock::useVirtual(10000);
        registration_ = std::make_unique<ModuleRegistration<Vidrasense>>();
    }
    void TearDown() override {
        // One test has already reset the registration by now; resetting an empty pointer does
        // nothing, so that test can share this TearDown.
        registration_.reset();
        platform::clock::useReal();
    }

    // Feeds the light the worker asks for, as a camera would, until the status is ready.
    Json::Value runUntilReady(SimScene& scene) {
        const Deadline deadline;
        Json::Value state;
        while (!deadline.passed()) {
            // One reply gives both the status and the light, so the frame below answers the same
            // state that was found not ready.
            state = reply(1403);
            if (state["DetectStatus"].asInt() == vidrasense::eDocSt_Ready)
                return state;
            const cv::Mat frame = scene.render(sceneLight(state["NeedLight"].asInt()));
            sendFrame(frame, state["NeedLight"].asInt());
            // Moves virtual time on by 20 for each frame fed; the yield then gives the worker's
            // thread a chance to run.
            platform::clock::advance(20);
            std::this_thread::yield();
        }
        // This failure is not fatal: the caller still gets the last state read and goes on to
        // compare its corners.
        ADD_FAILURE() << "no ready document within the time-out";
        return state;
    }

    // Compares the reported corners, which are fractions of the whole frame, with the scene's own,
    // which are in pixels. The tolerance of 0.01 is 6.4 pixels across and 4.8 down in a 640 x 480
    // frame. Corners are compared index by index, so their order must agree as well.
    void expectCornersOfTruth(const Json::Value& state, const SimScene& scene) {
        const auto truth = scene.truthCorners(0);
        vidrasense::DocPos pos{};
        vidrasense::docPosFromJson(state["DocPos"], pos);
        // The size is copied out and nothing is written through the cast, so the scene stays as it
        // was.
        const cv::Size size = const_cast<SimScene&>(scene).settings().frameSize;
        for (int i = 0; i < 4; ++i) {
            // x and y alternate in the array: corner 2 is at indices 4 and 5.
            EXPECT_NEAR(pos.corners[2 * i], truth[i].x / size.width, 0.01) << "corner " << i;
            EXPECT_NEAR(pos.corners[2 * i + 1], truth[i].y / size.height, 0.01) << "corner " << i;
        }
    }

    // The noise level and seed are fixed, so both detection tests start from the same settings.
    // Only one document is added, which is why the truth is read at index 0.
    static SimScene sceneWithCard() {
        sim::scene::SceneSettings settings;
        settings.frameSize = cv::Size(640, 480);
        settings.kResolution = kDefaultKResolution;
        settings.noiseSigma = 2.0f;
        settings.seed = 11;
        SimScene scene(settings);
        scene.addDocument(PlacedDocument{sim::scene::kId1, cv::Point2f(330.0f, 250.0f), 8.0f});
        return scene;
    }

    std::unique_ptr<ModuleRegistration<Vidrasense>> registration_;
};

TEST_F(VidrasenseModuleTest, DocumentInsideTheRegionIsReportedInWholeFrameFractions) {
    // The region leaves out a tenth on each side: 64 to 576 across and 48 to 432 down in the 640 x
    // 480 frame. A corner at 0.3 of the frame width lies at 0.25 of the region, so reporting
    // region fractions by mistake would miss by 0.05, well over the tolerance.
    ASSERT_EQ(send(1406, nullptr, R"({"ImageROI":{"left":0.1,"top":0.9,"right":0.9,"bottom":0.1}})",
                   nullptr),
              0);
    ASSERT_EQ(send(205, nullptr, nullptr, nullptr), 0);
    SimScene scene = sceneWithCard();
    const Json::Value state = runUntilReady(scene);
    expectCornersOfTruth(state, scene);
    // A new frame mode clears the stored status until the worker stores a new result.
    ASSERT_EQ(send(1406, nullptr, R"({"VideodetectionFrameMode":1})", nullptr), 0);
    // The status is read straight after the mode change with no frame fed in between, because a
    // new result would replace the cleared status.
    EXPECT_EQ(reply(1403)["DetectStatus"].asInt(), vidrasense::eDocSt_NotReady);
}

TEST_F(VidrasenseModuleTest, RestartedWorkerDetectsLikeTheFirst) {
    ASSERT_EQ(
        send(1406, nullptr, R"({"ImageROI":{"left":0,"top":1,"right":1,"bottom":0}})", nullptr), 0);
    // Start, stop, then start again through the other start command. The detection that follows
    // has to come from the second run.
    ASSERT_EQ(send(205, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(send(206, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(send(1400, nullptr, nullptr, nullptr), 0);
    SimScene scene = sceneWithCard();
    const Json::Value state = runUntilReady(scene);
    expectCornersOfTruth(state, scene);
}

TEST_F(VidrasenseModuleTest, FirstLightAfterStartInModeZeroIsInfrared) {
    ASSERT_EQ(send(1400, nullptr, nullptr, nullptr), 0);
    const Deadline deadline;
    // No frame is sent here, so the loop only waits for the worker's thread to make its first
    // request. The check after the loop also catches a time-out.
    while (needLight() != vidrasense::LM_IR && !deadline.passed())
        std::this_thread::yield();
    EXPECT_EQ(needLight(), vidrasense::LM_IR);
}

// Grey frame of 100 x 100 with the given number of pixels above the reader-open threshold.
cv::Mat offFrame(int brightPixels) {
    // The frame has 10000 pixels, so 100 bright ones make one percent. They fill the rows from the
    // top left: pixel 250 is row 2, column 50. The count must not exceed 10000, or the writes
    // would leave the matrix.
    cv::Mat frame(100, 100, CV_8UC1, cv::Scalar(5));
    for (int i = 0; i < brightPixels; ++i)
        frame.at<std::uint8_t>(i / 100, i % 100) = 200;
    return frame;
}

struct LightSequenceCase {
    // Becomes part of the test's name, so it must be unique within its table and hold no spaces or
    // punctuation. The same goes for the other case tables.
    const char* name;
    int mode;
    std::vector<int> lights;  // the lights asked for, in order, once the mode is in force
};

class LightSequenceTest : public VidrasenseModuleTest,
                          public ::testing::WithParamInterface<LightSequenceCase> {};

// Passes the worker ends after the first light of the sequence was asked for: the pass that
// asked may have begun in the old mode, the later ones run in the new mode whole. CI runs a few;
// PELLAW_LIGHT_PASSES=<n> runs n.
int passesInTheNewMode() {
    const char* asked = std::getenv("PELLAW_LIGHT_PASSES");
    // atoi gives 0 for text that is not a number, so an unset variable, such text, zero and
    // negative values all lead to the default of 8.
    const int passes = asked != nullptr ? std::atoi(asked) : 0;
    return passes > 0 ? passes : 8;
}

// Feeds whatever is asked for until the worker asks for the first light of the sequence in the
// new mode, then follows the sequence, feeding each light in turn, for a few whole passes.
TEST_P(LightSequenceTest, WorkerAsksForTheLightsOfItsMode) {
    const LightSequenceCase& c = GetParam();
    // Shared with the worker, which may outlive this body when an assertion ends it.
    const auto passes = std::make_shared<std::atomic<int>>(0);
    {
        // The block limits the life of this strong reference. Held to the end of the test, it
        // could keep the module alive after its registration is gone.
        const auto module = ModuleOrchestrator::instance().getModule<Vidrasense>().lock();
        ASSERT_NE(module, nullptr);
        vidrasense::WorkerProbe probe;
        probe.passed = [passes] { ++*passes; };
        // The probe is installed before the worker is started below, so the count covers its
        // passes from the first one.
        module->setWorkerProbe(std::move(probe));
    }
    ASSERT_EQ(
        send(1406, nullptr, R"({"ImageROI":{"left":0,"top":1,"right":1,"bottom":0}})", nullptr), 0);
    ASSERT_EQ(send(1400, nullptr, nullptr, nullptr), 0);
    const std::string mode = "{\"DetectMode\":" + std::to_string(c.mode) + "}";
    // The mode is changed while the worker is already running, so it may first ask for lights of
    // the earlier mode. The loop below therefore looks for the first light of the sequence before
    // it starts to count.
    ASSERT_EQ(send(1406, nullptr, mode.c_str(), nullptr), 0);
    // The same dark frame answers every light, so the scene never changes.
    const cv::Mat frame = offFrame(0);
    std::vector<int> seen;
    const Deadline deadline;
    int last = -1;
    const int wanted = passesInTheNewMode();
    int passesBeforeTheFirstLight = -1;
    std::size_t firstLightAt = 0;  // where in seen
    // Runs until the wanted number of passes has ended since the first light was seen. If 3 passes
    // had ended by then and 8 are wanted, the loop stops at 11.
    while (passesBeforeTheFirstLight == -1 || passes->load() - passesBeforeTheFirstLight < wanted) {
        ASSERT_FALSE(deadline.passed())
            << passes->load() << " passes, the worker asked for " << ::testing::PrintToString(seen);
        const int light = needLight();
        // Only changes are recorded: polls that read 1, 1, 2, 2, 1 leave 1, 2, 1 in seen.
        if (light != last) {
            seen.push_back(light);
            last = light;
        }
        if (passesBeforeTheFirstLight == -1 && light == c.lights[0]) {
            passesBeforeTheFirstLight = passes->load();
            // A first match is always a light pushed in this same turn, since an earlier sighting
            // would have matched earlier. It is therefore the last entry.
            firstLightAt = seen.size() - 1;
        }
        sendFrame(frame, light);
        platform::clock::advance(20);
        std::this_thread::yield();
    }
    // The tail of what was asked for repeats the mode's sequence; a single light is asked for
    // alone from its first time on.
    ASSERT_GE(seen.size(), c.lights.size());
    if (c.lights.size() == 1) {
        // Nothing may be added after the first match. If seen is {infrared, white} in mode 9,
        // firstLightAt is 1 and the size must be 2.
        EXPECT_EQ(seen.size(), firstLightAt + 1) << ::testing::PrintToString(seen);
        EXPECT_EQ(seen.back(), c.lights[0]);
    } else {
        const std::vector<int> tail(seen.end() - static_cast<long>(c.lights.size()), seen.end());
        std::vector<int> expected = c.lights;
        // The loop can stop at either light of a pair, so {off, infrared} is as good as {infrared,
        // off}. One rotation covers this because no sequence in the table is longer than two; a
        // longer one would need every rotation tried.
        if (tail != expected)
            std::rotate(expected.begin(), expected.begin() + 1, expected.end());
        EXPECT_EQ(tail, expected);
    }
}

// The first light of each row is the one the test waits for, so it matters which light is listed
// first.
const LightSequenceCase kLightSequences[] = {
    {"Mode0StillSceneAsksInfraredThenOff", 0, {vidrasense::LM_IR, vidrasense::LM_OFF}},
    {"Mode2Transmitted", 2, {kLightTransmitted}},
    {"Mode8InfraredThenOff", 8, {vidrasense::LM_IR, vidrasense::LM_OFF}},
    {"Mode9WhiteOnly", 9, {vidrasense::LM_WHITE}},
};
INSTANTIATE_TEST_SUITE_P(Modes, LightSequenceTest, ::testing::ValuesIn(kLightSequences),
                         [](const auto& info) { return std::string(info.param.name); });

// Waits until 1404 reports expected, feeding the OFF frame when it is asked for and a dark
// infrared frame otherwise.
int readerOpenAfterFeeding(const cv::Mat& off, const cv::Mat& ir, int expected) {
    const Deadline deadline;
    int open = -1;
    while (!deadline.passed()) {
        // The state is read before anything is fed, so a value that already matches returns at
        // once. On a time-out the last value read is returned, and the caller's comparison fails
        // with it.
        open = reply(1404)["IsReaderOpen"].asInt();
        if (open == expected)
            return open;
        const int light = needLight();
        sendFrame(light == vidrasense::LM_OFF ? off : ir, light);
        platform::clock::advance(20);
        std::this_thread::yield();
    }
    return open;
}

TEST_F(VidrasenseModuleTest, ReaderOpenFollowsTheShareOfBrightPixelsInTheOffFrame) {
    ASSERT_EQ(
        send(1406, nullptr, R"({"ImageROI":{"left":0,"top":1,"right":1,"bottom":0}})", nullptr), 0);
    ASSERT_EQ(send(1400, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(send(1406, nullptr, R"({"DetectMode":8})", nullptr), 0);
    const cv::Mat ir = offFrame(0);
    // 600 bright pixels are 6 percent of the frame and must count as open; the 500 of the next
    // call are 5 percent and must not. The open case has to come first: the state is 0 until a
    // bright frame is analysed, so a wait for 0 would end without feeding anything.
    EXPECT_EQ(readerOpenAfterFeeding(offFrame(600), ir, 1), 1);
    EXPECT_EQ(readerOpenAfterFeeding(offFrame(500), ir, 0), 0);
}

TEST_F(VidrasenseModuleTest, FramesOfTwoSizesInOnePassAreSkippedAndTheWorkerGoesOn) {
    ASSERT_EQ(
        send(1406, nullptr, R"({"ImageROI":{"left":0,"top":1,"right":1,"bottom":0}})", nullptr), 0);
    ASSERT_EQ(send(1400, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(send(1406, nullptr, R"({"DetectMode":8})", nullptr), 0);
    // Every pixel is bright, so a single analysed pass would report the reader open. The 0
    // expected after the loop thus shows that the passes were skipped.
    const cv::Mat smallOff(80, 80, CV_8UC1, cv::Scalar(200));
    const cv::Mat ir = offFrame(0);
    // Every OFF frame differs in size from the infrared one: no pass is analysed.
    const Deadline deadline;
    int offFrames = 0;
    while (!deadline.passed() && offFrames < 20) {
        const int light = needLight();
        // Counts turns in which OFF was asked for, not passes; one request may be counted more
        // than once if the worker has not moved on.
        if (light == vidrasense::LM_OFF)
            ++offFrames;
        sendFrame(light == vidrasense::LM_OFF ? smallOff : ir, light);
        platform::clock::advance(20);
        std::this_thread::yield();
    }
    EXPECT_EQ(reply(1404)["IsReaderOpen"].asInt(), 0);
    // Frames of one size are analysed again.
    EXPECT_EQ(readerOpenAfterFeeding(offFrame(600), ir, 1), 1);
}

TEST_F(VidrasenseModuleTest, DestroyingTheModuleWhileTheWorkerWaitsJoinsIt) {
    ASSERT_EQ(send(205, nullptr, nullptr, nullptr), 0);
    // No frame was sent, so the worker is still waiting for one when the module goes. If
    // destruction did not end that wait, the test would hang here.
    registration_.reset();
    EXPECT_FALSE(
        ModuleOrchestrator::instance().isCommandRegistered(static_cast<eProcessGlCommands>(1405)));
}

// The flags replace one pointer each by null. The test passes a descriptor and a reply address to
// every command, even those that need neither, unless a flag says otherwise.
struct BadCommandCase {
    const char* name;
    unsigned command;
    bool nullDescriptor;
    bool nullReply;
    bool nullPixels;
    int width;
    const char* text;
};

class BadCommandTest : public VidrasenseModuleTest,
                       public ::testing::WithParamInterface<BadCommandCase> {};

TEST_P(BadCommandTest, GivesOneAndWritesNothing) {
    const BadCommandCase& c = GetParam();
    const cv::Mat frame(10, 10, CV_8UC1, cv::Scalar(0));
    VideoFrameDesc desc{c.width, 10, c.nullPixels ? nullptr : frame.data, 7};
    // A known text stands in the reply pointer beforehand, so a refused command that still stored
    // a reply would show up in the comparison below.
    const char* out = "untouched";
    EXPECT_EQ(send(c.command, c.nullDescriptor ? nullptr : &desc, c.text,
                   c.nullReply ? nullptr : static_cast<void*>(&out)),
              1);
    EXPECT_STREQ(out, "untouched");
}

// Each row spoils one thing in a command that is otherwise complete, so a result of 1 points to
// that check. RegionOfTextMembers is well-formed JSON whose member has the wrong type.
const BadCommandCase kBadCommands[] = {
    {"FrameWithoutDescriptor", 1405, true, false, false, 10, "{}"},
    {"FrameWithoutReply", 1405, false, true, false, 10, "{}"},
    {"FrameWithoutPixels", 1405, false, false, true, 10, "{}"},
    {"FrameOfNoWidth", 1405, false, false, false, 0, "{}"},
    {"FrameOfNegativeWidth", 1405, false, false, false, -4, "{}"},
    {"FrameWithBadText", 1405, false, false, false, 10, "{bad"},
    {"NeedLightWithoutReply", 1403, false, true, false, 10, nullptr},
    {"ReaderOpenWithoutReply", 1404, false, true, false, 10, nullptr},
    {"DeviceTypeWithBadText", 1402, false, false, false, 10, "{"},
    {"SettingsWithBadText", 1406, false, false, false, 10, ""},
    {"RegionOfTextMembers", 1406, false, false, false, 10, R"({"ImageROI":{"left":"a"}})"},
    {"UnservedCommand", 1407, false, false, false, 10, "{}"},
};
INSTANTIATE_TEST_SUITE_P(Commands, BadCommandTest, ::testing::ValuesIn(kBadCommands),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VidrasenseModuleTest, RegionBeyondTheFrameIsClampedAndLaterFramesStillPass) {
    ASSERT_EQ(
        send(1406, nullptr, R"({"ImageROI":{"left":-5,"top":7,"right":9,"bottom":-3}})", nullptr),
        0);
    const cv::Mat frame(50, 60, CV_8UC1, cv::Scalar(0));
    int result = -1;
    sendFrame(frame, 2, &result);
    EXPECT_EQ(result, 0);
    // The second frame shows that storing the first one under the clamped region does not hinder
    // the next.
    sendFrame(frame, 2, &result);
    EXPECT_EQ(result, 0);
}

TEST_F(VidrasenseModuleTest, FrameBeforeTheStartRepliesTheZeroState) {
    const cv::Mat frame(50, 60, CV_8UC1, cv::Scalar(0));
    int result = -1;
    const Json::Value root = sendFrame(frame, 2, &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(root["SleepTime"].asInt(), 0);
    EXPECT_EQ(root["DetectStatus"].asInt(), 0);
    EXPECT_EQ(root["DocPos"]["corners0x"].asFloat(), 0.0f);
    ASSERT_EQ(send(205, nullptr, nullptr, nullptr), 0);
    // The same frame gets a different reply once the worker is started: SleepTime goes from 0 to
    // 100.
    EXPECT_EQ(sendFrame(frame, 2)["SleepTime"].asInt(), 100);
}

struct RegionCase {
    const char* name;
    const char* region;
    float originX;  // where the region's top-left corner lies in the whole frame
    float originY;
};

class RegionTest : public VidrasenseModuleTest, public ::testing::WithParamInterface<RegionCase> {};

// Before any result the position is all zero, so every corner comes back as the region's origin
// in fractions of a 1000 x 500 frame.
TEST_P(RegionTest, CornersAreMappedThroughTheRegion) {
    const RegionCase& c = GetParam();
    const std::string settings = std::string(R"({"ImageROI":)") + c.region + "}";
    // The worker is never started in this test, so no result can replace the zero position.
    ASSERT_EQ(send(1406, nullptr, settings.c_str(), nullptr), 0);
    const cv::Mat frame(500, 1000, CV_8UC1, cv::Scalar(0));
    int result = -1;
    sendFrame(frame, vidrasense::LM_IR, &result);
    ASSERT_EQ(result, 0);
    // Any corner would do, as all four map to the same point. For MiddleBand that point is pixel
    // (200, 125), which is 0.2 and 0.25 of the frame.
    const Json::Value pos = reply(1403)["DocPos"];
    EXPECT_FLOAT_EQ(pos["corners2x"].asFloat(), c.originX);
    EXPECT_FLOAT_EQ(pos["corners2y"].asFloat(), c.originY);
}

// UpsideDown is MiddleBand with left and right, and top and bottom, exchanged. Both expect the
// same origin, so the order in which the sides are given must not matter.
const RegionCase kRegions[] = {
    {"WholeFrame", R"({"left":0,"top":1,"right":1,"bottom":0})", 0.0f, 0.0f},
    {"MiddleBand", R"({"left":0.2,"top":0.75,"right":0.8,"bottom":0.25})", 0.2f, 0.25f},
    {"UpsideDown", R"({"left":0.8,"top":0.25,"right":0.2,"bottom":0.75})", 0.2f, 0.25f},
    {"BeyondTheFrameIsClamped", R"({"left":-0.1,"top":1.5,"right":1.2,"bottom":-2})", 0.0f, 0.0f},
};
INSTANTIATE_TEST_SUITE_P(Regions, RegionTest, ::testing::ValuesIn(kRegions),
                         [](const auto& info) { return std::string(info.param.name); });

struct LightOffCase {
    const char* name;
    int deviceType;
    int mode;
    int expected;
};

class LightOffAfterTest : public VidrasenseModuleTest,
                          public ::testing::WithParamInterface<LightOffCase> {};

TEST_P(LightOffAfterTest, FollowsModeAndModel) {
    const LightOffCase& c = GetParam();
    const std::string device = "{\"DeviceType\":" + std::to_string(c.deviceType) + "}";
    // The device type is set before the start and the mode after it, so the value read at the end
    // must reflect both.
    ASSERT_EQ(send(1402, nullptr, device.c_str(), nullptr), 0);
    ASSERT_EQ(send(205, nullptr, nullptr, nullptr), 0);
    const std::string mode = "{\"DetectMode\":" + std::to_string(c.mode) + "}";
    ASSERT_EQ(send(1406, nullptr, mode.c_str(), nullptr), 0);
    EXPECT_EQ(reply(1403)["LightOffAfter"].asInt(), c.expected);
}

// The first three rows change only the mode, and the result goes from 0 to 1 outside mode 0. The
// fourth repeats mode 0 with another model and expects 1, so there the model alone decides.
const LightOffCase kLightOffCases[] = {
    {"PlainModelMode0", static_cast<int>(devices::access::models::kZ47_115), 0, 0},
    {"PlainModelMode1", static_cast<int>(devices::access::models::kZ47_115), 1, 1},
    {"PlainModelMode9", static_cast<int>(devices::access::models::kZ47_115), 9, 1},
    {"FullVideoModelMode0", static_cast<int>(devices::access::models::kZ57_115), 0, 1},
    {"SecondBuildFullVideoModel", static_cast<int>(devices::access::models::kZ33_110Second), 2, 1},
};
INSTANTIATE_TEST_SUITE_P(Models, LightOffAfterTest, ::testing::ValuesIn(kLightOffCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
