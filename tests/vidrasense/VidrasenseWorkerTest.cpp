// What reaches the detector through the module and its worker: frame kinds, sizes, scales and
// the reader model's settings; the reply texts of many threads; commands from 8 threads at once;
// stops at any moment and storms of stops and starts, bounded in the worker's processor time.
#include <gtest/gtest.h>
#include <json/value.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ThreadTime.h"
#include "access/ModelCodes.h"
#include "platform/win32.h"
#include "scene/SimScene.h"
#include "vidrasense/DocPos.h"
#include "vidrasense/DocumentPosition.h"
#include "vidrasense/JsonText.h"
#include "vidrasense/Vidrasense.h"

namespace {

using vidrasense::VideoFrameDesc;
using vidrasense::Vidrasense;
namespace models = devices::access::models;

constexpr const char* kWholeFrame = R"({"ImageROI":{"left":0,"top":1,"right":1,"bottom":0}})";

// What the detector was given for one analysis.
struct Analysis {
    int columns;
    int rows;
    int type;
    int firstPixel;
    int kind;
    int scale;
    int settleTime;
    int fixDifferenceThreshold;
};

// Keeps what every analysis was given, for the test thread to look at.
class AnalysisLog {
public:
    void add(const Analysis& analysis) {
        std::lock_guard<std::mutex> guard(lock_);
        analyses_.push_back(analysis);
    }
    std::vector<Analysis> all() {
        std::lock_guard<std::mutex> guard(lock_);
        return analyses_;
    }

private:
    std::mutex lock_;
    std::vector<Analysis> analyses_;
};

class RecordingDetection : public vidrasense::VideoDetection {
public:
    explicit RecordingDetection(AnalysisLog& log) : log_(log) {}
    int analyzeFrame(const cv::Mat& frame, cv::Mat& reference, int kind) override {
        log_.add({frame.cols, frame.rows, frame.type(),
                  frame.empty() ? -1 : static_cast<int>(frame.data[0]), kind, scale(), settleTime,
                  fixDifferenceThreshold});
        return VideoDetection::analyzeFrame(frame, reference, kind);
    }

private:
    AnalysisLog& log_;
};

// Only against a hang: a busy machine may take long over the first frames of a module.
constexpr std::chrono::seconds kHangGuard{120};

// A guard against a worker that never answers; the loops below never wait on a timer.
class Deadline {
public:
    explicit Deadline(std::chrono::seconds span = kHangGuard)
        : end_(std::chrono::steady_clock::now() + span) {}
    bool passed() const { return std::chrono::steady_clock::now() > end_; }

private:
    std::chrono::steady_clock::time_point end_;
};

using vidrasense::testing::kStopCpuBoundMs;
using vidrasense::testing::kThreadSanitizer;

// The worker's processor time from each stop to its end, through the module's probe.
class StopCost {
public:
    explicit StopCost(Vidrasense& module) {
        vidrasense::WorkerProbe probe;
        probe.stopping = [this](pthread_t worker) {
            const double ms = vidrasense::testing::threadCpuMs(worker);
            std::lock_guard<std::mutex> guard(lock_);
            asked_.push_back({worker, ms});
        };
        probe.ending = [this] {
            const double ms = vidrasense::testing::ownCpuMs();
            std::lock_guard<std::mutex> guard(lock_);
            for (auto it = asked_.begin(); it != asked_.end(); ++it) {
                if (pthread_equal(it->first, pthread_self()) != 0) {
                    after_.push_back(ms - it->second);
                    asked_.erase(it);
                    return;
                }
            }
        };
        module.setWorkerProbe(std::move(probe));
    }
    // One figure for each stopped worker that has ended, in milliseconds.
    std::vector<double> afterStopMs() {
        std::lock_guard<std::mutex> guard(lock_);
        return after_;
    }

private:
    std::mutex lock_;
    std::vector<std::pair<pthread_t, double>> asked_;
    std::vector<double> after_;
};

struct Frame {
    cv::Mat pixels;
    int kind;
};

// A raw Bayer frame of 2 x 2 blocks TL 10, TR 200, BL 31, BR 90: grey 93 for types 1 and 2,
// 71 for types 3 and 4.
cv::Mat rawBlocks(int columns, int rows) {
    cv::Mat raw(rows, columns, CV_8UC1);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < columns; ++j)
            raw.at<std::uint8_t>(i, j) =
                i % 2 == 0 ? (j % 2 == 0 ? 10 : 200) : (j % 2 == 0 ? 31 : 90);
    }
    return raw;
}

class VidrasenseWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::clock::useVirtual(10000);
        module_ = std::make_unique<Vidrasense>();
        module_->setDetectorFactory([this] { return std::make_shared<RecordingDetection>(log_); });
    }
    void TearDown() override {
        module_.reset();
        platform::clock::useReal();
    }

    int send(unsigned command, void* p1, const char* p2, void* p4 = nullptr) {
        return module_->process(command, p1, p2, 0, p4);
    }
    int send(unsigned command, const std::string& p2) { return send(command, nullptr, p2.c_str()); }

    Json::Value reply(unsigned command) {
        const char* text = nullptr;
        EXPECT_EQ(send(command, nullptr, nullptr, static_cast<void*>(&text)), 0);
        Json::Value root;
        EXPECT_EQ(vidrasense::parseJsonText(text, &root), 0);
        return root;
    }

    int sendFrame(const Frame& frame, int light) {
        VideoFrameDesc desc{frame.pixels.cols, frame.pixels.rows, frame.pixels.data, frame.kind};
        const std::string text = "{\"ImageLigthType\":" + std::to_string(light) + "}";
        const char* out = nullptr;
        return send(1405, &desc, text.c_str(), static_cast<void*>(&out));
    }

    // Gives the worker the frame of the light it asks for, as a camera would, until an
    // analysis satisfies wanted; returns it.
    Analysis feedUntil(const std::function<Frame(int light)>& camera,
                       const std::function<bool(const Analysis&)>& wanted) {
        const Deadline deadline;
        while (!deadline.passed()) {
            for (const Analysis& analysis : log_.all()) {
                if (wanted(analysis))
                    return analysis;
            }
            const int light = reply(1403)["NeedLight"].asInt();
            sendFrame(camera(light), light);
            platform::clock::advance(20);
            std::this_thread::yield();
        }
        ADD_FAILURE() << "no such analysis within the time-out";
        return Analysis{};
    }

    static bool any(const Analysis&) { return true; }

    AnalysisLog log_;
    std::unique_ptr<Vidrasense> module_;
};

// KResolution: 1402 through the device table, 1406 within its range ------------------------------

struct ScaleCase {
    const char* name;
    std::string deviceType;  // 1402's text, empty: none sent
    std::string settings;    // 1406's text after the start, empty: none sent
    int scale;               // of a 640-column frame
    int fixDifferenceThreshold;
};

class ScaleTest : public VidrasenseWorkerTest, public ::testing::WithParamInterface<ScaleCase> {};

TEST_P(ScaleTest, FrameScaleAndThresholdReachTheDetector) {
    const ScaleCase& c = GetParam();
    if (!c.deviceType.empty()) {
        ASSERT_EQ(send(1402, c.deviceType), 0);
    }
    ASSERT_EQ(send(1406, kWholeFrame), 0);
    ASSERT_EQ(send(1400, nullptr, nullptr), 0);
    if (!c.settings.empty()) {
        ASSERT_EQ(send(1406, c.settings), 0);
    }
    const Frame frame{cv::Mat(48, 640, CV_8UC1, cv::Scalar(30)), vidrasense::kImageKindGrey};
    const Analysis first = feedUntil([&](int) { return frame; }, any);
    EXPECT_EQ(first.scale, c.scale);
    EXPECT_EQ(first.fixDifferenceThreshold, c.fixDifferenceThreshold);
}

std::string deviceType(std::uint32_t code) {
    return "{\"DeviceType\":" + std::to_string(code) + "}";
}

const ScaleCase kScaleCases[] = {
    {"NoDeviceType", "", "", 4921, 15},
    {"Z47Model", deviceType(models::kZ47_115), "", 4687, 30},
    {"Z48Model", deviceType(models::kZ48_115), "", 7312, 40},
    {"Z21Model", deviceType(models::kZ21_115), "", 3831, 40},
    {"Z32ModelTakesTheDefault", deviceType(models::kZ32_115), "", 4921, 40},
    {"UnknownModel", deviceType(0x99115), "", 4921, 40},
    {"KResolutionInRange", "", R"({"VideodetectionKResolution":0.25})", 2560, 15},
    {"KResolutionZeroKeepsTheValue", deviceType(models::kZ47_115),
     R"({"VideodetectionKResolution":0})", 4687, 30},
    {"NegativeKResolutionRefused", "", R"({"VideodetectionKResolution":-0.25})", 4921, 15},
    {"TinyKResolutionRefused", "", R"({"VideodetectionKResolution":0.001})", 4921, 15},
    {"HugeKResolutionRefused", "", R"({"VideodetectionKResolution":100})", 4921, 15},
    {"InfiniteKResolutionRefused", "", R"({"VideodetectionKResolution":1e39})", 4921, 15},
};
INSTANTIATE_TEST_SUITE_P(Cases, ScaleTest, ::testing::ValuesIn(kScaleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Frame width: half size above 1500 columns ------------------------------------------------------

struct WidthCase {
    const char* name;
    int width;
    int analysedColumns;
    int scale;
    int settleTime;
};

class WidthTest : public VidrasenseWorkerTest, public ::testing::WithParamInterface<WidthCase> {};

TEST_P(WidthTest, WideFramesAreAnalysedAtHalfSize) {
    const WidthCase& c = GetParam();
    ASSERT_EQ(send(1406, kWholeFrame), 0);
    ASSERT_EQ(send(1400, nullptr, nullptr), 0);
    const Frame frame{cv::Mat(40, c.width, CV_8UC1, cv::Scalar(30)), vidrasense::kImageKindGrey};
    const Analysis first = feedUntil([&](int) { return frame; }, any);
    EXPECT_EQ(first.columns, c.analysedColumns);
    EXPECT_EQ(first.rows, c.width > 1500 ? 20 : 40);
    EXPECT_EQ(first.scale, c.scale);
    EXPECT_EQ(first.settleTime, c.settleTime);
}

const WidthCase kWidthCases[] = {
    {"AtTheLimit", 1500, 1500, 11535, 250},
    {"JustAbove", 1502, 751, 5775, 0},
    {"Wide", 2000, 1000, 7690, 0},
};
INSTANTIATE_TEST_SUITE_P(Widths, WidthTest, ::testing::ValuesIn(kWidthCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Frame kinds ------------------------------------------------------------------------------------

struct KindCase {
    const char* name;
    int kind;
    int grey;
};

class BayerKindTest : public VidrasenseWorkerTest,
                      public ::testing::WithParamInterface<KindCase> {};

TEST_P(BayerKindTest, RawFramesAreHalvedByTheirType) {
    const KindCase& c = GetParam();
    ASSERT_EQ(send(1406, kWholeFrame), 0);
    ASSERT_EQ(send(1400, nullptr, nullptr), 0);
    const Frame frame{rawBlocks(1280, 96), c.kind};
    const Analysis first = feedUntil([&](int) { return frame; }, any);
    EXPECT_EQ(first.columns, 640);
    EXPECT_EQ(first.rows, 48);
    EXPECT_EQ(first.type, CV_8UC1);
    EXPECT_EQ(first.firstPixel, c.grey);
    EXPECT_EQ(first.scale, 4921);  // half of the raw frame's 9843
}

const KindCase kKindCases[] = {
    {"Type1", 1, 93},
    {"Type2", 2, 93},
    {"Type3", 3, 71},
    {"Type4", 4, 71},
};
INSTANTIATE_TEST_SUITE_P(Kinds, BayerKindTest, ::testing::ValuesIn(kKindCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VidrasenseWorkerTest, ColourFramesAreNeverAnalysedAndTheWorkerGoesOn) {
    ASSERT_EQ(send(1406, kWholeFrame), 0);
    ASSERT_EQ(send(1400, nullptr, nullptr), 0);
    const Frame colour{cv::Mat(48, 64, CV_8UC3, cv::Scalar(10, 20, 30)),
                       vidrasense::kImageKindColour};
    for (int i = 0; i < 20; ++i) {
        const int light = reply(1403)["NeedLight"].asInt();
        ASSERT_EQ(sendFrame(colour, light), 0);
        platform::clock::advance(20);
        std::this_thread::yield();
    }
    // The passes that failed still read the detector's state (fix): the next one may ask for
    // the infrared and the dark frame and analyse their difference.
    const Frame infrared{cv::Mat(48, 64, CV_8UC1, cv::Scalar(77)), vidrasense::kImageKindGrey};
    const Frame dark{cv::Mat(48, 64, CV_8UC1, cv::Scalar(20)), vidrasense::kImageKindGrey};
    const Analysis first =
        feedUntil([&](int light) { return light == vidrasense::LM_OFF ? dark : infrared; }, any);
    EXPECT_EQ(first.type, CV_8UC1);
    EXPECT_EQ(first.firstPixel, first.kind == vidrasense::eIM_ImageDiffIR ? 57 : 77);
}

// The infrared frame is raw, the dark one grey: each is prepared by its own kind, so the pair
// is analysed as the difference of the halved infrared frame (71) and the dark frame (20).
TEST_F(VidrasenseWorkerTest, EachFrameOfAPassIsPreparedByItsOwnKind) {
    ASSERT_EQ(send(1406, kWholeFrame), 0);
    ASSERT_EQ(send(1400, nullptr, nullptr), 0);
    ASSERT_EQ(send(1406, R"({"DetectMode":8})"), 0);
    const Frame infrared{rawBlocks(128, 96), 3};
    const Frame dark{cv::Mat(48, 64, CV_8UC1, cv::Scalar(20)), vidrasense::kImageKindGrey};
    const Analysis difference =
        feedUntil([&](int light) { return light == vidrasense::LM_OFF ? dark : infrared; },
                  [](const Analysis& a) { return a.kind == vidrasense::eIM_ImageDiffIR; });
    EXPECT_EQ(difference.columns, 64);
    EXPECT_EQ(difference.firstPixel, 51);
}

// A stop during an analysis ----------------------------------------------------------------------

// Holds each analysis of a difference frame until its worker is asked to stop, then runs it:
// the stop always comes while a frame is being analysed.
class AnalysisAtTheStop : public vidrasense::VideoDetection {
public:
    int analyzeFrame(const cv::Mat& frame, cv::Mat& reference, int kind) override {
        if (kind == vidrasense::eIM_ImageDiffIR) {
            analysing_ = true;
            const Deadline deadline;
            while (keepGoing() != nullptr && keepGoing()->load() && !deadline.passed())
                std::this_thread::yield();
        }
        const int result = VideoDetection::analyzeFrame(frame, reference, kind);
        if (kind == vidrasense::eIM_ImageDiffIR)
            result_ = result;
        return result;
    }
    bool analysing() const { return analysing_; }
    int result() const { return result_; }

private:
    std::atomic<bool> analysing_{false};
    std::atomic<int> result_{1};
};

// A lattice of small squares would keep the contour search busy for its whole budget; the stop
// ends it at once, so neither the stop nor another thread's frame waits for it.
TEST_F(VidrasenseWorkerTest, StopEndsTheSearchOfALatticeFrame) {
    auto detector = std::make_shared<AnalysisAtTheStop>();
    module_->setDetectorFactory([detector] { return detector; });
    ASSERT_EQ(send(1406, kWholeFrame), 0);
    ASSERT_EQ(send(1400, nullptr, nullptr), 0);
    const Frame lattice{sim::scene::renderSquareLattice({1500, 3000}, 15, 8, 0, 200),
                        vidrasense::kImageKindGrey};
    const Frame dark{cv::Mat::zeros(3000, 1500, CV_8UC1), vidrasense::kImageKindGrey};
    const Deadline deadline;
    while (!detector->analysing() && !deadline.passed()) {
        const int light = reply(1403)["NeedLight"].asInt();
        sendFrame(light == vidrasense::LM_OFF ? dark : lattice, light);
        platform::clock::advance(20);
        std::this_thread::yield();
    }
    ASSERT_TRUE(detector->analysing());
    std::thread other([&] { EXPECT_EQ(sendFrame(lattice, vidrasense::LM_IR), 0); });
    EXPECT_EQ(send(1401, nullptr, nullptr), 0);
    other.join();
    // The analysis ended at its first look at the stop, before the frame's first pass.
    EXPECT_EQ(detector->result(), vidrasense::VideoDetection::kStopped);
    EXPECT_EQ(detector->lastSearch().steps, 0u);
}

// Holds each analysis of a difference frame, whatever the stop, until the test lets it go.
class HeldAnalysis : public vidrasense::VideoDetection {
public:
    int analyzeFrame(const cv::Mat& frame, cv::Mat& reference, int kind) override {
        if (kind == vidrasense::eIM_ImageDiffIR) {
            std::unique_lock<std::mutex> guard(lock_);
            held_ = true;
            changed_.notify_all();
            changed_.wait_for(guard, kHangGuard, [this] { return released_; });
        }
        return VideoDetection::analyzeFrame(frame, reference, kind);
    }
    bool waitHeld() {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, kHangGuard, [this] { return held_; });
    }
    void release() {
        std::lock_guard<std::mutex> guard(lock_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
};

// While 1401 waits for the worker to end, other threads' commands are served: the stop does not
// hold the command lock across the worker's end.
TEST_F(VidrasenseWorkerTest, CommandsOfOtherThreadsGoOnWhileAStopWaitsForTheWorker) {
    auto detector = std::make_shared<HeldAnalysis>();
    module_->setDetectorFactory([detector] { return detector; });
    ASSERT_EQ(send(1406, kWholeFrame), 0);
    ASSERT_EQ(send(1400, nullptr, nullptr), 0);
    const Frame bright{cv::Mat(120, 160, CV_8UC1, cv::Scalar(200)), vidrasense::kImageKindGrey};
    const Frame dark{cv::Mat::zeros(120, 160, CV_8UC1), vidrasense::kImageKindGrey};
    std::atomic<bool> fed{false};
    std::thread camera([&] {
        const Deadline deadline;
        while (!fed && !deadline.passed()) {
            const int light = reply(1403)["NeedLight"].asInt();
            sendFrame(light == vidrasense::LM_OFF ? dark : bright, light);
            platform::clock::advance(20);
            std::this_thread::yield();
        }
    });
    const bool held = detector->waitHeld();
    fed = true;
    camera.join();
    ASSERT_TRUE(held) << "no difference frame was analysed";

    std::thread stopper([&] { EXPECT_EQ(send(1401, nullptr, nullptr), 0); });
    // The stop has cleared the running flag: it is inside 1401, before or at the worker's end.
    const Deadline deadline;
    while (detector->keepGoing()->load() && !deadline.passed())
        std::this_thread::yield();
    auto others = std::async(std::launch::async, [&] {
        const char* text = nullptr;
        const int needLight = send(1403, nullptr, nullptr, static_cast<void*>(&text));
        return needLight == 0 && sendFrame(bright, vidrasense::LM_IR) == 0;
    });
    const bool served = others.wait_for(kHangGuard) == std::future_status::ready;
    detector->release();
    stopper.join();
    EXPECT_TRUE(served) << "1403 and 1405 waited for the worker that 1401 was ending";
    EXPECT_TRUE(others.get());
    // A new start after the stop finds the worker gone and runs a fresh one.
    EXPECT_EQ(send(1400, nullptr, nullptr), 0);
    EXPECT_EQ(send(1401, nullptr, nullptr), 0);
}

// Whether the thread tid sleeps (waits on a lock or a condition), as the kernel reports it.
bool threadSleeps(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
}

// A start while a stopped worker is still ending waits for that end: two workers would share the
// frame exchange, and the old one, finding the module running again, would never end.
TEST_F(VidrasenseWorkerTest, StartWaitsForAStoppedWorkerStillEnding) {
    auto held = std::make_shared<HeldAnalysis>();
    std::atomic<int> made{0};
    module_->setDetectorFactory([&made, held]() -> std::shared_ptr<vidrasense::VideoDetection> {
        return made++ == 0 ? held : std::make_shared<vidrasense::VideoDetection>();
    });
    std::atomic<int> order{0};
    std::atomic<int> endedAt{-1};
    vidrasense::WorkerProbe probe;
    probe.ending = [&] {
        if (endedAt.load() < 0)
            endedAt = order++;
    };
    module_->setWorkerProbe(probe);
    ASSERT_EQ(send(1406, kWholeFrame), 0);
    ASSERT_EQ(send(1400, nullptr, nullptr), 0);
    const Frame bright{cv::Mat(120, 160, CV_8UC1, cv::Scalar(200)), vidrasense::kImageKindGrey};
    const Frame dark{cv::Mat::zeros(120, 160, CV_8UC1), vidrasense::kImageKindGrey};
    std::atomic<bool> fed{false};
    std::thread camera([&] {
        const Deadline deadline;
        while (!fed && !deadline.passed()) {
            const int light = reply(1403)["NeedLight"].asInt();
            sendFrame(light == vidrasense::LM_OFF ? dark : bright, light);
            platform::clock::advance(20);
            std::this_thread::yield();
        }
    });
    const bool isHeld = held->waitHeld();
    fed = true;
    camera.join();
    ASSERT_TRUE(isHeld) << "no difference frame was analysed";

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        EXPECT_EQ(send(1401, nullptr, nullptr), 0);
        stopped = true;
    });
    const Deadline deadline(kHangGuard);
    while (held->keepGoing()->load() && !deadline.passed())
        std::this_thread::yield();
    // The start comes while the worker is held inside its analysis; it is let go once the start
    // has returned or waits.
    std::atomic<pid_t> starterId{0};
    std::atomic<int> startedAt{-1};
    std::thread starter([&] {
        starterId = static_cast<pid_t>(syscall(SYS_gettid));
        EXPECT_EQ(send(1400, nullptr, nullptr), 0);
        startedAt = order++;
    });
    while (startedAt.load() < 0 && !deadline.passed() &&
           (starterId.load() == 0 || !threadSleeps(starterId.load())))
        std::this_thread::yield();
    const bool startedFirst = startedAt.load() >= 0;
    held->release();
    if (startedFirst) {
        ADD_FAILURE() << "the start returned while the stopped worker was still in its analysis";
        // The old worker now runs beside the new one and its stop never ends.
        std::fflush(stdout);
        std::_Exit(1);
    }
    while ((!stopped || startedAt.load() < 0) && !deadline.passed())
        std::this_thread::yield();
    if (deadline.passed()) {
        ADD_FAILURE() << "a call has not returned after " << kHangGuard.count() << " s";
        std::fflush(stdout);
        std::_Exit(1);
    }
    stopper.join();
    starter.join();
    EXPECT_LT(endedAt.load(), startedAt.load()) << "the start returned before the old worker ended";
    EXPECT_EQ(made.load(), 2) << "the start made its own detector";
    EXPECT_EQ(send(1401, nullptr, nullptr), 0);
}

// A stop at any moment of an analysis, whatever the frame: 1401, and another thread's 1405 sent
// at the same moment, return, and the worker spends little processor time between the stop and
// its end; every analysis before it ended within its steps. The frames are the masks the contour
// search found hardest, as bright patterns under the infrared light, each alone and with a card
// among it, at the camera's analysed size, and the largest frames the module takes.
cv::Mat tiled(cv::Size size, const cv::Mat& tile) {
    cv::Mat whole;
    cv::repeat(tile, size.height / tile.rows + 1, size.width / tile.cols + 1, whole);
    return whole(cv::Rect(cv::Point(0, 0), size)).clone();
}

constexpr std::uint8_t kPatternLevel = 200;

cv::Mat holesTile(int hole, int pitch) {
    cv::Mat tile(pitch, pitch, CV_8UC1, cv::Scalar(kPatternLevel));
    tile(cv::Rect(0, 0, hole, hole)).setTo(0);
    return tile;
}

cv::Mat checkerTile(int pitch) {
    cv::Mat tile(2 * pitch, 2 * pitch, CV_8UC1, cv::Scalar(0));
    tile(cv::Rect(0, 0, pitch, pitch)).setTo(kPatternLevel);
    tile(cv::Rect(pitch, pitch, pitch, pitch)).setTo(kPatternLevel);
    return tile;
}

cv::Mat stripesTile(int pitch, bool across) {
    cv::Mat tile(2 * pitch, 2 * pitch, CV_8UC1, cv::Scalar(0));
    tile(across ? cv::Rect(0, 0, 2 * pitch, pitch) : cv::Rect(0, 0, pitch, 2 * pitch))
        .setTo(kPatternLevel);
    return tile;
}

cv::Mat gridTile(int pitch) {
    cv::Mat tile(pitch + 1, pitch + 1, CV_8UC1, cv::Scalar(0));
    tile.row(0).setTo(kPatternLevel);
    tile.col(0).setTo(kPatternLevel);
    return tile;
}

cv::Mat noiseFrame(cv::Size size, int percent) {
    cv::Mat values(size, CV_8UC1);
    cv::RNG rng(static_cast<std::uint64_t>(percent) + 11u);
    rng.fill(values, cv::RNG::UNIFORM, 0, 100);
    cv::Mat frame(size, CV_8UC1, cv::Scalar(0));
    frame.setTo(kPatternLevel, values < percent);
    return frame;
}

cv::Mat nestedRings(cv::Size size, int pitch) {
    cv::Mat frame(size, CV_8UC1, cv::Scalar(0));
    for (int ring = 0; 2 * ring * pitch < std::min(size.width, size.height); ++ring) {
        const int inset = 2 * ring * pitch;
        cv::rectangle(frame,
                      cv::Rect(inset, inset, size.width - 2 * inset, size.height - 2 * inset),
                      cv::Scalar(kPatternLevel), pitch);
    }
    return frame;
}

// A card lit brighter than the pattern in the middle of the frame, the pattern cleared around it.
cv::Mat withCard(const cv::Mat& pattern) {
    cv::Mat frame = pattern.clone();
    const float scale = static_cast<float>(frame.cols) / 0.13003175f;
    const sim::scene::PlacedDocument card{
        sim::scene::kId1, {frame.cols * 0.5f, frame.rows * 0.5f}, 0.0f};
    const cv::Rect box = sim::scene::documentRect(card, scale).boundingRect();
    frame(cv::Rect(box.x - 24, box.y - 24, box.width + 48, box.height + 48) &
          cv::Rect(0, 0, frame.cols, frame.rows))
        .setTo(0);
    frame.setTo(250, sim::scene::renderMask(frame.size(), scale, {card}));
    return frame;
}

struct StopCase {
    std::string name;
    std::function<cv::Mat()> make;
    int kind;
};

// ThreadSanitizer makes every pass many times slower: there the table looks for races in a few
// rows of the camera's size; the other trees run it whole.
bool runsUnderThreadSanitizer(const std::string& name) {
    return name == "Checkerboard1WithCard" || name == "HolesOf6Every8" || name == "Noise50" ||
           name == "Lattice13WithCard";
}

std::vector<StopCase> stopCases() {
    const cv::Size camera(1224, 920);
    std::vector<StopCase> patterns;
    for (int pitch : {1, 2, 4, 8}) {
        const std::string p = std::to_string(pitch);
        patterns.push_back({"Checkerboard" + p, [=] { return tiled(camera, checkerTile(pitch)); },
                            vidrasense::kImageKindGrey});
        patterns.push_back({"StripesAcross" + p,
                            [=] { return tiled(camera, stripesTile(pitch, true)); },
                            vidrasense::kImageKindGrey});
        patterns.push_back({"StripesDown" + p,
                            [=] { return tiled(camera, stripesTile(pitch, false)); },
                            vidrasense::kImageKindGrey});
        patterns.push_back({"Grid" + p, [=] { return tiled(camera, gridTile(pitch + 1)); },
                            vidrasense::kImageKindGrey});
    }
    patterns.push_back({"HolesOf6Every8", [=] { return tiled(camera, holesTile(6, 8)); },
                        vidrasense::kImageKindGrey});
    for (int percent : {10, 50, 90}) {
        patterns.push_back({"Noise" + std::to_string(percent),
                            [=] { return noiseFrame(camera, percent); },
                            vidrasense::kImageKindGrey});
    }
    patterns.push_back(
        {"NestedRings2", [=] { return nestedRings(camera, 2); }, vidrasense::kImageKindGrey});
    patterns.push_back(
        {"Lattice13",
         [=] { return sim::scene::renderSquareLattice(camera, 13, 1, 0, kPatternLevel); },
         vidrasense::kImageKindGrey});
    std::vector<StopCase> cases;
    for (const StopCase& pattern : patterns) {
        cases.push_back(pattern);
        cases.push_back({pattern.name + "WithCard",
                         [make = pattern.make] { return withCard(make()); }, pattern.kind});
    }
    // Bright dots survive the smoothing as countless small regions; OpenCV's search for their
    // parents in the hierarchy mode took 1 to 11 s on such frames.
    for (int pitch : {4, 6}) {
        const auto dots = [pitch] {
            cv::Mat tile(pitch, pitch, CV_8UC1, cv::Scalar(0));
            tile.at<std::uint8_t>(0, 0) = kPatternLevel;
            return tiled({1500, 3000}, tile);
        };
        const std::string name = "TallDotsEvery" + std::to_string(pitch);
        cases.push_back({name, dots, vidrasense::kImageKindGrey});
        cases.push_back(
            {name + "WithCard", [dots] { return withCard(dots()); }, vidrasense::kImageKindGrey});
    }
    cases.push_back({"TallNoise",
                     [] {
                         return noiseFrame({1500, 3000}, 50);
                     },
                     vidrasense::kImageKindGrey});
    cases.push_back({"TallLattice",
                     [] {
                         return sim::scene::renderSquareLattice({1500, 3000}, 15, 8, 0, 200);
                     },
                     vidrasense::kImageKindGrey});
    cases.push_back({"TallestTaken",
                     [] {
                         return tiled({1500, 22369}, holesTile(6, 8));
                     },
                     vidrasense::kImageKindGrey});
    cases.push_back({"WidestTaken",
                     [] {
                         return tiled({8192, 4096}, holesTile(6, 8));
                     },
                     vidrasense::kImageKindGrey});
    cases.push_back({"RawSensorNoise", [] { return noiseFrame({4896, 3680}, 50); }, 1});
    return cases;
}

// Counts the analyses begun and ended, keeps the worker's thread and its processor time at the
// start of the last analysis, and whether every contour search stayed within its limit.
class CountedAnalysis : public vidrasense::VideoDetection {
public:
    int analyzeFrame(const cv::Mat& frame, cv::Mat& reference, int kind) override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            worker_ = pthread_self();
            startCpuMs_ = vidrasense::testing::ownCpuMs();
        }
        ++begun_;
        const int result = VideoDetection::analyzeFrame(frame, reference, kind);
        const std::uint64_t limit =
            searchSteps() + frame.total() * vidrasense::DocumentDetect::kPixelSteps;
        if (lastSearch().steps > limit)
            overLimit_ = true;
        ++ended_;
        return result;
    }
    int begun() const { return begun_; }
    int ended() const { return ended_; }
    bool overLimit() const { return overLimit_; }
    // The worker's thread and its processor time when the last analysis began.
    std::pair<pthread_t, double> lastStart() {
        std::lock_guard<std::mutex> guard(lock_);
        return {worker_, startCpuMs_};
    }

private:
    std::atomic<int> begun_{0};
    std::atomic<int> ended_{0};
    std::atomic<bool> overLimit_{false};
    std::mutex lock_;
    pthread_t worker_{};
    double startCpuMs_ = 0.0;
};

class StopAtAnyMomentTest : public VidrasenseWorkerTest,
                            public ::testing::WithParamInterface<StopCase> {};

// Every row starts a new module, so that the stop lands in one of the first analyses after the
// start, those that make the worker's buffers, at a moment drawn in the worker's processor time.
TEST_P(StopAtAnyMomentTest, StopAndFramesReturnSoon) {
    const StopCase& c = GetParam();
    if (kThreadSanitizer && !runsUnderThreadSanitizer(c.name))
        GTEST_SKIP() << "runs whole in the other trees";
    auto detector = std::make_shared<CountedAnalysis>();
    module_->setDetectorFactory([detector] { return detector; });
    StopCost cost(*module_);
    ASSERT_EQ(send(1406, kWholeFrame), 0);
    ASSERT_EQ(send(1400, nullptr, nullptr), 0);
    const Frame pattern{c.make(), c.kind};
    const Frame dark{cv::Mat::zeros(pattern.pixels.size(), CV_8UC1), c.kind};
    std::mt19937 random(static_cast<std::uint32_t>(std::hash<std::string>()(c.name)));
    const int analyses = std::uniform_int_distribution<int>(1, 2)(random);
    const double momentMs = std::uniform_real_distribution<double>(0.0, 300.0)(random);
    const Deadline deadline(kHangGuard);
    while (detector->begun() < analyses && !deadline.passed()) {
        const int light = reply(1403)["NeedLight"].asInt();
        ASSERT_EQ(sendFrame(light == vidrasense::LM_OFF ? dark : pattern, light), 0);
        platform::clock::advance(20);
    }
    ASSERT_GE(detector->begun(), analyses) << "the worker analysed too few frames";
    // The camera's next frame is on its way; the stop comes once the analysis has run for the
    // drawn processor time, or has ended.
    {
        const int light = reply(1403)["NeedLight"].asInt();
        ASSERT_EQ(sendFrame(light == vidrasense::LM_OFF ? dark : pattern, light), 0);
    }
    const auto [worker, startMs] = detector->lastStart();
    vidrasense::testing::waitForCpu(worker, startMs, momentMs,
                                    [&] { return detector->ended() >= analyses; });

    std::atomic<bool> frameReturned{false};
    std::thread other([&] {
        EXPECT_EQ(sendFrame(pattern, vidrasense::LM_IR), 0);
        frameReturned = true;
    });
    EXPECT_EQ(send(1401, nullptr, nullptr), 0);
    other.join();
    EXPECT_TRUE(frameReturned);
    const std::vector<double> after = cost.afterStopMs();
    ASSERT_EQ(after.size(), 1u) << "the stopped worker did not end";
    EXPECT_LT(after[0], kStopCpuBoundMs)
        << "the worker went on for " << after[0] << " ms of processor time after the stop";
    EXPECT_FALSE(detector->overLimit()) << "a contour search passed its limit";
    RecordProperty("cpu_after_stop_ms", std::to_string(after[0]));
}

INSTANTIATE_TEST_SUITE_P(Frames, StopAtAnyMomentTest, ::testing::ValuesIn(stopCases()),
                         [](const auto& info) { return info.param.name; });

// A frame larger than the module takes is refused before anything is copied or analysed.
TEST_F(VidrasenseWorkerTest, FrameAboveTheLargestIsRefused) {
    ASSERT_EQ(send(1406, kWholeFrame), 0);
    const cv::Mat big(1, static_cast<int>(vidrasense::kMaxFramePixels) + 1, CV_8UC1, cv::Scalar(1));
    const cv::Mat largest(1, static_cast<int>(vidrasense::kMaxFramePixels), CV_8UC1, cv::Scalar(1));
    EXPECT_EQ(sendFrame({big, vidrasense::kImageKindGrey}, vidrasense::LM_IR), 1);
    EXPECT_EQ(sendFrame({largest, vidrasense::kImageKindGrey}, vidrasense::LM_IR), 0);
}

// Reply texts ------------------------------------------------------------------------------------

TEST_F(VidrasenseWorkerTest, ReplyTextsGoWithTheirThreads) {
    ASSERT_EQ(send(1406, kWholeFrame), 0);
    const char* mine = nullptr;
    ASSERT_EQ(send(1404, nullptr, nullptr, static_cast<void*>(&mine)), 0);
    const std::string myText = mine;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([this] {
            const char* text = nullptr;
            EXPECT_EQ(send(1403, nullptr, nullptr, static_cast<void*>(&text)), 0);
            const Frame frame{cv::Mat(48, 64, CV_8UC1, cv::Scalar(5)), vidrasense::kImageKindGrey};
            EXPECT_EQ(sendFrame(frame, 2), 0);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(module_->replyTextCount(), 1u);
    EXPECT_EQ(std::string(mine), myText) << "other threads' replies leave this one alone";
}

// Commands from 8 threads at once -----------------------------------------------------------------

TEST_F(VidrasenseWorkerTest, EightThreadsSendingCommandsAtOnce) {
    ASSERT_EQ(send(1406, kWholeFrame), 0);
    ASSERT_EQ(send(1400, nullptr, nullptr), 0);
    constexpr int kThreads = 8;
    constexpr int kRounds = 30;
    const Frame frame{cv::Mat(60, 80, CV_8UC1, cv::Scalar(40)), vidrasense::kImageKindGrey};
    const std::string settings[] = {
        R"({"DetectMode":0})",
        R"({"DetectOnlyFormattedDoc":0,"VideodetectionFramePpm":5000})",
        R"({"ImageROI":{"left":0,"top":1,"right":0.5,"bottom":0},"VideodetectionFrameMode":1})",
        kWholeFrame,
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const char* text = nullptr;
                switch ((t + round) % 3) {
                    case 0: {
                        ASSERT_EQ(send(1403, nullptr, nullptr, static_cast<void*>(&text)), 0);
                        const std::string copy = text;
                        Json::Value root;
                        ASSERT_EQ(vidrasense::parseJsonText(text, &root), 0);
                        EXPECT_TRUE(root.isMember("NeedLight"));
                        EXPECT_EQ(std::string(text), copy);
                        break;
                    }
                    case 1: {
                        const int light =
                            (t + round) % 2 == 0 ? vidrasense::LM_IR : vidrasense::LM_OFF;
                        VideoFrameDesc desc{frame.pixels.cols, frame.pixels.rows, frame.pixels.data,
                                            frame.kind};
                        const std::string p2 = "{\"ImageLigthType\":" + std::to_string(light) + "}";
                        ASSERT_EQ(send(1405, &desc, p2.c_str(), static_cast<void*>(&text)), 0);
                        Json::Value root;
                        ASSERT_EQ(vidrasense::parseJsonText(text, &root), 0);
                        EXPECT_TRUE(root.isMember("SleepTime"));
                        break;
                    }
                    default:
                        EXPECT_EQ(send(1406, settings[(t + round) % 4]), 0);
                        break;
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(module_->replyTextCount(), 0u);
    EXPECT_EQ(send(1401, nullptr, nullptr), 0);
}

}  // namespace

namespace {

// Stops and starts from two host threads -------------------------------------------------------

// A scene family: frames under each light the worker asks for, and whether a card lies in them.
struct StormFamily {
    std::string name;
    cv::Size frame;  // the grey frame; a raw frame is twice as large
    bool raw;
    bool card;
};

const StormFamily kStormFamilies[] = {
    {"CameraCard", {1224, 920}, false, true},  {"RawCameraCard", {1224, 920}, true, true},
    {"TallCard", {1500, 3000}, false, true},   {"WideCard", {3000, 1500}, false, true},
    {"SmallCard", {640, 480}, false, true},    {"TallestCard", {1500, 22369}, false, true},
    {"WidestCard", {8192, 4096}, false, true}, {"RawSensorCard", {2448, 1840}, true, true},
    {"EmptyGlass", {1224, 920}, false, false}, {"HolesOf6Every8", {1224, 920}, false, false},
};

struct StormCase {
    StormFamily family;
    std::uint32_t seed;
    int operations;  // by each of the two threads
};

// CI runs a few families with one storm each; PELLAW_STOP_STORM=all every family with many.
std::vector<StormCase> stormCases() {
    const char* whole = std::getenv("PELLAW_STOP_STORM");
    const bool all = whole != nullptr && std::string(whole) == "all";
    std::vector<StormCase> cases;
    for (const StormFamily& family : kStormFamilies) {
        const bool sampled = family.name == "CameraCard" || family.name == "RawCameraCard" ||
                             family.name == "TallCard" || family.name == "HolesOf6Every8";
        if (!all && !sampled)
            continue;
        const int seeds = all ? 10 : 1;
        for (int s = 0; s < seeds; ++s)
            cases.push_back({family, static_cast<std::uint32_t>(1400 + 97 * s), all ? 40 : 12});
    }
    return cases;
}

class StopStormTest : public VidrasenseWorkerTest, public ::testing::WithParamInterface<StormCase> {
protected:
    void SetUp() override {
        VidrasenseWorkerTest::SetUp();
        const StormFamily& family = GetParam().family;
        sim::scene::SceneSettings settings;
        settings.frameSize = family.frame;
        settings.kResolution = 0.13003175;
        settings.noiseSigma = family.frame.area() > 5'000'000 ? 0.0f : 2.0f;
        settings.bayer = family.raw;
        settings.seed = GetParam().seed;
        sim::scene::SimScene scene(settings);
        if (family.card) {
            scene.addDocument(
                {sim::scene::kId1, {family.frame.width * 0.5f, family.frame.height * 0.5f}, 5.0f});
            truth_ = scene.truthCorners(0);
        }
        for (int light : {vidrasense::LM_OFF, vidrasense::LM_WHITE, vidrasense::LM_IR}) {
            cv::Mat frame =
                scene.render(light == vidrasense::LM_IR
                                 ? sim::scene::Light::Infrared
                                 : (light == vidrasense::LM_WHITE ? sim::scene::Light::White
                                                                  : sim::scene::Light::Off));
            if (family.name == "HolesOf6Every8" && light != vidrasense::LM_OFF)
                frame = tiled(family.frame, holesTile(6, 8));
            frames_[light] = {frame, family.raw ? 1 : vidrasense::kImageKindGrey};
        }
        module_->setDetectorFactory([this] {
            auto detector = std::make_shared<CountedAnalysis>();
            std::lock_guard<std::mutex> guard(detectorsLock_);
            detectors_.push_back(detector);
            return detector;
        });
    }

    const Frame& frameFor(int light) {
        const auto it = frames_.find(light);
        return it != frames_.end() ? it->second : frames_.at(vidrasense::LM_OFF);
    }

    // One host thread's seeded run of commands; frames follow the light the worker asks for.
    void storm(std::uint32_t seed, int operations) {
        std::mt19937 random(seed);
        // 1400, 1401, 1403, 1405: frames most often, so that analyses are under way.
        std::discrete_distribution<int> pick({2, 2, 1, 5});
        for (int i = 0; i < operations; ++i) {
            switch (pick(random)) {
                case 0:
                    EXPECT_EQ(send(1400, nullptr, nullptr), 0);
                    break;
                case 1:
                    EXPECT_EQ(send(1401, nullptr, nullptr), 0);
                    break;
                case 2:
                    reply(1403);
                    break;
                default: {
                    const int light = reply(1403)["NeedLight"].asInt();
                    EXPECT_EQ(sendFrame(frameFor(light), light), 0);
                    platform::clock::advance(20);
                    break;
                }
            }
        }
    }

    bool anyOverLimit() {
        std::lock_guard<std::mutex> guard(detectorsLock_);
        return std::any_of(detectors_.begin(), detectors_.end(),
                           [](const auto& d) { return d->overLimit(); });
    }

    std::map<int, Frame> frames_;
    std::array<cv::Point2f, 4> truth_{};
    std::mutex detectorsLock_;
    std::vector<std::shared_ptr<CountedAnalysis>> detectors_;
};

TEST_P(StopStormTest, EveryCallReturnsAndEveryStopIsAnsweredSoon) {
    const StormCase& c = GetParam();
    if (kThreadSanitizer && c.family.frame.area() > 2'000'000)
        GTEST_SKIP() << "ThreadSanitizer looks for races on the camera's frames";
    StopCost cost(*module_);
    ASSERT_EQ(send(1406, kWholeFrame), 0);
    // Two host threads, each with its own seeded order of commands; a watch against a hang only.
    std::mutex doneLock;
    std::condition_variable doneSignal;
    int done = 0;
    std::vector<std::thread> hosts;
    for (std::uint32_t t = 0; t < 2; ++t) {
        hosts.emplace_back([&, t] {
            storm(c.seed * 2 + t, c.operations);
            std::lock_guard<std::mutex> guard(doneLock);
            ++done;
            doneSignal.notify_all();
        });
    }
    {
        std::unique_lock<std::mutex> guard(doneLock);
        if (!doneSignal.wait_for(guard, kHangGuard, [&] { return done == 2; })) {
            ADD_FAILURE() << "a call has not returned after " << kHangGuard.count() << " s";
            // The module cannot be taken down while a call hangs in it.
            std::fflush(stdout);
            std::_Exit(1);
        }
    }
    for (std::thread& host : hosts)
        host.join();

    // Then a camera's frames until the worker has judged the scene: a card is found as the
    // card it is, and no other format is ever reported for it.
    ASSERT_EQ(send(1400, nullptr, nullptr), 0);
    Json::Value state;
    const Deadline deadline(kHangGuard);
    int analysesWanted = 0;
    {
        std::lock_guard<std::mutex> guard(detectorsLock_);
        analysesWanted = detectors_.back()->ended() + 8;
    }
    while (!deadline.passed()) {
        state = reply(1403);
        const int status = state["DetectStatus"].asInt();
        if (c.family.card &&
            (status == vidrasense::eDocSt_Ready || status == vidrasense::eDocSt_UnknownDocPresent))
            break;
        {
            std::lock_guard<std::mutex> guard(detectorsLock_);
            if (!c.family.card && detectors_.back()->ended() >= analysesWanted)
                break;
        }
        const int light = state["NeedLight"].asInt();
        ASSERT_EQ(sendFrame(frameFor(light), light), 0);
        platform::clock::advance(20);
    }
    ASSERT_FALSE(deadline.passed()) << "the worker did not judge the scene";
    if (c.family.card) {
        EXPECT_EQ(state["DetectStatus"].asInt(), vidrasense::eDocSt_Ready);
        EXPECT_EQ(state["DocPos"]["docType"].asInt(), vidrasense::kDocTypeId1)
            << "the card was reported as another format";
        vidrasense::DocPos pos{};
        vidrasense::docPosFromJson(state["DocPos"], pos);
        for (int i = 0; i < 4; ++i) {
            EXPECT_NEAR(pos.corners[2 * i], truth_[i].x / c.family.frame.width, 0.01)
                << "corner " << i;
            EXPECT_NEAR(pos.corners[2 * i + 1], truth_[i].y / c.family.frame.height, 0.01)
                << "corner " << i;
        }
    }
    EXPECT_EQ(send(1401, nullptr, nullptr), 0);

    const std::vector<double> after = cost.afterStopMs();
    EXPECT_FALSE(after.empty());
    for (double ms : after)
        EXPECT_LT(ms, kStopCpuBoundMs)
            << "a worker went on for " << ms << " ms of processor time after its stop";
    EXPECT_FALSE(anyOverLimit()) << "a contour search passed its limit";
    RecordProperty("stops", static_cast<int>(after.size()));
    RecordProperty(
        "most_cpu_after_a_stop_ms",
        std::to_string(after.empty() ? 0.0 : *std::max_element(after.begin(), after.end())));
}

INSTANTIATE_TEST_SUITE_P(Families, StopStormTest, ::testing::ValuesIn(stormCases()),
                         [](const auto& info) {
                             return info.param.family.name + "Seed" +
                                    std::to_string(info.param.seed);
                         });

}  // namespace
