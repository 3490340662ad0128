// A stop against another thread's frame hand-overs, and memory the module cannot have: 1401 is
// answered while a 1405 of another thread is still copying its frame (a module's first frames
// allocate a whole buffer each); a refused allocation is told to the host once and the next
// frame tries again; a stopped worker ends after the pass the stop ended.
#include <gtest/gtest.h>
#include <json/value.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ChosenAllocations.h"
#include "ThreadTime.h"
#include "platform/win32.h"
#include "scene/SimScene.h"
#include "vidrasense/DocPos.h"
#include "vidrasense/JsonText.h"
#include "vidrasense/Vidrasense.h"

// Named apart from the other suites of this program, which a unity build may compile with it.
namespace handover_test {
namespace {

using vidrasense::VideoFrameDesc;
using vidrasense::Vidrasense;
using vidrasense::testing::ChosenAllocations;
using vidrasense::testing::kStopCpuBoundMs;
using vidrasense::testing::kThreadSanitizer;

constexpr const char* kWholeFrame = R"({"ImageROI":{"left":0,"top":1,"right":1,"bottom":0}})";
// Only against a hang: a busy machine may take long over the first frames of a module.
constexpr std::chrono::seconds kHangGuard{120};

class Deadline {
public:
    Deadline() : end_(std::chrono::steady_clock::now() + kHangGuard) {}
    bool passed() const { return std::chrono::steady_clock::now() > end_; }

private:
    std::chrono::steady_clock::time_point end_;
};

// The address of the futex the thread tid waits on, as the kernel reports it; 0 when it waits on
// none.
std::uintptr_t futexWaitedOn(pid_t tid) {
    std::ifstream calls("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    std::string address;
    if (!(calls >> number >> address) || number != SYS_futex)
        return 0;
    return static_cast<std::uintptr_t>(std::stoull(address, nullptr, 16));
}

// Whether the thread tid waits on a lock or a condition that lies inside the object of bytes
// at begin. Other waits (the sanitizer's allocator, the kernel's own) do not count.
bool waitsInside(pid_t tid, const void* begin, std::size_t bytes) {
    const std::uintptr_t at = futexWaitedOn(tid);
    const auto from = reinterpret_cast<std::uintptr_t>(begin);
    return at != 0 && at >= from && at < from + bytes;
}

// Whether the thread tid waits for a lock inside the object of bytes at begin that the thread
// holder holds. A lock's futex is the first word of its mutex, which also keeps its holder.
bool waitsForLockHeldBy(pid_t tid, const void* begin, std::size_t bytes, pid_t holder) {
    const std::uintptr_t at = futexWaitedOn(tid);
    const auto from = reinterpret_cast<std::uintptr_t>(begin);
    if (at == 0 || at < from || at + sizeof(pthread_mutex_t) > from + bytes)
        return false;
    const auto* mutex = reinterpret_cast<const pthread_mutex_t*>(at);
    return __atomic_load_n(&mutex->__data.__owner, __ATOMIC_RELAXED) == holder;
}

pid_t ownTid() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

struct Frame {
    cv::Mat pixels;
    int kind;
};

// The frames a camera gives under each light, a card at rest in the middle when asked.
struct Scene {
    Scene(cv::Size grey, bool raw, bool card, std::uint64_t seed) : size(grey) {
        sim::scene::SceneSettings settings;
        settings.frameSize = grey;
        settings.kResolution = 0.13003175;
        settings.noiseSigma = grey.area() > 5'000'000 ? 0.0f : 2.0f;
        settings.bayer = raw;
        settings.seed = seed;
        sim::scene::SimScene scene(settings);
        if (card) {
            scene.addDocument({sim::scene::kId1, {grey.width * 0.5f, grey.height * 0.5f}, 5.0f});
            truth = scene.truthCorners(0);
        }
        for (int light : {vidrasense::LM_OFF, vidrasense::LM_WHITE, vidrasense::LM_IR}) {
            const sim::scene::Light lit =
                light == vidrasense::LM_IR
                    ? sim::scene::Light::Infrared
                    : (light == vidrasense::LM_WHITE ? sim::scene::Light::White
                                                     : sim::scene::Light::Off);
            frames[light] = {scene.render(lit), raw ? 1 : vidrasense::kImageKindGrey};
        }
    }
    const Frame& under(int light) const {
        const auto it = frames.find(light);
        return it != frames.end() ? it->second : frames.at(vidrasense::LM_OFF);
    }
    std::size_t bytes() const { return frames.at(vidrasense::LM_OFF).pixels.total(); }

    cv::Size size;
    std::map<int, Frame> frames;
    std::array<cv::Point2f, 4> truth{};
};

class HandOverTest : public ::testing::Test {
protected:
    // OpenCV's own threads stay off: they allocate through the test's allocator too, and their
    // pool hands its work over in a library that ThreadSanitizer does not see.
    void SetUp() override {
        openCvThreads_ = cv::getNumThreads();
        cv::setNumThreads(1);
        platform::clock::useVirtual(10000);
        module_ = std::make_unique<Vidrasense>();
    }
    void TearDown() override {
        module_.reset();
        platform::clock::useReal();
        cv::setNumThreads(openCvThreads_);
    }

    int send(unsigned command, void* p1 = nullptr, const char* p2 = nullptr, void* p4 = nullptr) {
        return module_->process(command, p1, p2, 0, p4);
    }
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

    // A camera's frames, each of the light asked for, until the card is judged present or the
    // detector has ended analyses more; the last 1403 reply. Counts the 1405 results of 1.
    Json::Value feedUntilFound(const Scene& scene, const std::function<int()>& analysesEnded,
                               int analyses, int* refused = nullptr) {
        const int until = analysesEnded() + analyses;
        Json::Value state;
        const Deadline deadline;
        while (!deadline.passed()) {
            state = reply(1403);
            const int status = state["DetectStatus"].asInt();
            if (status == vidrasense::eDocSt_Ready ||
                status == vidrasense::eDocSt_UnknownDocPresent || analysesEnded() >= until)
                break;
            const int light = state["NeedLight"].asInt();
            const int result = sendFrame(scene.under(light), light);
            if (result != 0 && refused != nullptr)
                ++*refused;
            platform::clock::advance(20);
        }
        EXPECT_FALSE(deadline.passed()) << "the worker did not judge the scene";
        return state;
    }

    void expectCardFound(const Json::Value& state, const Scene& scene) {
        EXPECT_EQ(state["DetectStatus"].asInt(), vidrasense::eDocSt_Ready);
        EXPECT_EQ(state["DocPos"]["docType"].asInt(), vidrasense::kDocTypeId1);
        vidrasense::DocPos pos{};
        vidrasense::docPosFromJson(state["DocPos"], pos);
        for (int i = 0; i < 4; ++i) {
            EXPECT_NEAR(pos.corners[2 * i], scene.truth[i].x / scene.size.width, 0.01)
                << "corner " << i;
            EXPECT_NEAR(pos.corners[2 * i + 1], scene.truth[i].y / scene.size.height, 0.01)
                << "corner " << i;
        }
    }

    std::unique_ptr<Vidrasense> module_;
    int openCvThreads_ = -1;
};

// Counts the analyses ended, with those of the module's other detectors.
class CountedDetection : public vidrasense::VideoDetection {
public:
    explicit CountedDetection(std::atomic<int>& ended) : ended_(ended) {}
    int analyzeFrame(const cv::Mat& frame, cv::Mat& reference, int kind) override {
        const int result = VideoDetection::analyzeFrame(frame, reference, kind);
        ++ended_;
        return result;
    }

private:
    std::atomic<int>& ended_;
};

// Sends 1401 on a thread of its own while another thread's 1405 is held inside the allocation of
// its copy; true when the stop returned before it was let go, false when the stop was found
// waiting for a lock of the module that the copying thread holds. The stop comes once the worker
// has spent a given processor time from the call, or at once when it waits on the module.
class HeldCopyStop {
public:
    explicit HeldCopyStop(Vidrasense& module) : module_(module) {
        vidrasense::WorkerProbe probe;
        probe.starting = [this] {
            worker_ = pthread_self();
            workerTid_ = ownTid();
        };
        probe.stopping = [this](pthread_t worker) {
            workerCpuAtStop_ = vidrasense::testing::threadCpuMs(worker);
            reached_ = true;
        };
        probe.ending = [this] {
            if (reached_)
                afterStopMs_ = vidrasense::testing::ownCpuMs() - workerCpuAtStop_.load();
        };
        module.setWorkerProbe(std::move(probe));
    }
    // holder: the thread held inside its copy. momentMs: the worker's processor time before the
    // stop; 0 stops at once.
    bool stopWhileHeld(pid_t holder, double momentMs) {
        const Deadline deadline;
        while (workerTid_.load() == 0 && !deadline.passed())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (momentMs > 0.0 && workerTid_.load() != 0) {
            const pthread_t worker = worker_.load();
            const double from = vidrasense::testing::threadCpuMs(worker);
            vidrasense::testing::waitForCpu(worker, from, momentMs, [&] {
                return deadline.passed() ||
                       waitsInside(workerTid_.load(), &module_, sizeof(module_));
            });
            beforeStopMs_ = vidrasense::testing::threadCpuMs(worker) - from;
        }
        std::atomic<pid_t> tid{0};
        std::atomic<bool> returned{false};
        reached_ = false;
        std::thread stopper([&] {
            tid = ownTid();
            EXPECT_EQ(module_.process(1401, nullptr, nullptr, 0, nullptr), 0);
            returned = true;
        });
        while (!returned && !deadline.passed() &&
               (tid.load() == 0 ||
                !waitsForLockHeldBy(tid.load(), &module_, sizeof(module_), holder)))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const bool answered = returned;
        stopper_ = std::move(stopper);
        return answered;
    }
    void join() {
        if (stopper_.joinable())
            stopper_.join();
    }
    // The stopped worker's processor time from the stop to its end; negative before its end.
    double afterStopMs() const { return afterStopMs_; }
    // The worker's processor time from the call of stopWhileHeld to the stop.
    double beforeStopMs() const { return beforeStopMs_; }

private:
    Vidrasense& module_;
    std::thread stopper_;
    std::atomic<pthread_t> worker_{};
    std::atomic<pid_t> workerTid_{0};
    std::atomic<bool> reached_{false};
    std::atomic<double> workerCpuAtStop_{0.0};
    std::atomic<double> afterStopMs_{-1.0};
    double beforeStopMs_ = 0.0;
};

// A stop waits for no other thread's copy of a frame, not even the first of a fresh module,
// which allocates the exchange's buffer.
TEST_F(HandOverTest, StopIsAnsweredWhileAnotherThreadCopiesItsFrame) {
    ChosenAllocations allocations;
    HeldCopyStop stop(*module_);
    ASSERT_EQ(send(1406, nullptr, kWholeFrame), 0);
    ASSERT_EQ(send(1400), 0);
    const Frame frame{cv::Mat(920, 1224, CV_8UC1, cv::Scalar(60)), vidrasense::kImageKindGrey};
    std::atomic<bool> handedOver{false};
    std::atomic<pid_t> cameraTid{0};
    std::thread camera([&] {
        cameraTid = ownTid();
        allocations.choose(frame.pixels.total(), 1, true, std::this_thread::get_id());
        EXPECT_EQ(sendFrame(frame, vidrasense::LM_IR), 0);
        handedOver = true;
    });
    const bool held = allocations.waitHeld([&] { return handedOver.load(); }, kHangGuard);
    const bool answered = held && stop.stopWhileHeld(cameraTid.load(), 0.0);
    allocations.release();
    camera.join();
    stop.join();
    ASSERT_TRUE(held) << "the hand-over allocated no buffer";
    EXPECT_TRUE(answered) << "1401 waited for another thread's copy of its frame";
    EXPECT_EQ(send(1400), 0);
    EXPECT_EQ(sendFrame(frame, vidrasense::LM_IR), 0);
    EXPECT_EQ(send(1401), 0);
}

// Memory refused once --------------------------------------------------------------------------

struct RefusalCase {
    std::string name;
    bool handOver;  // the 1405's copy of its frame, else the worker's 32-bit image of a frame
    int nth;        // which allocation of that size
};

const RefusalCase kRefusals[] = {
    {"HandOverCopy", true, 1},
    {"DetectorFirstFrameImage", false, 1},
    {"DetectorSecondFrameImage", false, 2},
    {"DetectorWorkImage", false, 3},
};

class RefusedAllocationTest : public HandOverTest,
                              public ::testing::WithParamInterface<RefusalCase> {};

// The 1405 after the refusal answers 1 (the one that could not copy its frame, or the next
// after the worker's), once; the next frames make what was refused and the card is found.
TEST_P(RefusedAllocationTest, IsToldOnceAndTheNextFrameTriesAgain) {
    const RefusalCase& c = GetParam();
    const Scene scene({640, 480}, false, true, 7);
    std::atomic<int> ended{0};
    module_->setDetectorFactory([&ended] { return std::make_shared<CountedDetection>(ended); });
    ChosenAllocations allocations;
    if (c.handOver)
        allocations.choose(scene.bytes(), c.nth, false, std::this_thread::get_id());
    else
        allocations.choose(scene.bytes() * sizeof(float), c.nth, false);
    ASSERT_EQ(send(1406, nullptr, kWholeFrame), 0);
    ASSERT_EQ(send(1400), 0);
    int refused = 0;
    const Json::Value state = feedUntilFound(
        scene, [&] { return ended.load(); }, 200, &refused);
    EXPECT_TRUE(allocations.came()) << "nothing allocated the chosen image";
    EXPECT_EQ(refused, 1) << "1405 answers of 1";
    expectCardFound(state, scene);
    EXPECT_EQ(send(1401), 0);
}

INSTANTIATE_TEST_SUITE_P(Allocations, RefusedAllocationTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return info.param.name; });

// Buffers kept ---------------------------------------------------------------------------------

// The hand-overs copy into the buffers the worker gives back: a module allocates the buffers of
// a frame's size once, the exchange's and the worker's pair (mode 8, the IR and unlit pair),
// however many frames come.
TEST_F(HandOverTest, HandOversCopyIntoTheBuffersTheWorkerGivesBack) {
    const Scene scene({640, 480}, false, true, 11);
    std::atomic<int> ended{0};
    module_->setDetectorFactory([&ended] { return std::make_shared<CountedDetection>(ended); });
    ChosenAllocations allocations;
    allocations.choose(scene.bytes(), 0, false, std::this_thread::get_id());
    ASSERT_EQ(send(1406, nullptr, kWholeFrame), 0);
    ASSERT_EQ(send(1406, nullptr, R"({"DetectMode":8})"), 0);
    ASSERT_EQ(send(1400), 0);
    const Deadline deadline;
    while (ended.load() < 12 && !deadline.passed()) {
        const int light = reply(1403)["NeedLight"].asInt();
        ASSERT_EQ(sendFrame(scene.under(light), light), 0);
        platform::clock::advance(20);
    }
    ASSERT_GE(ended.load(), 12);
    EXPECT_LE(allocations.count(), 3) << "frame buffers allocated by the hand-overs";
    EXPECT_EQ(send(1401), 0);
}

// A worker started after a stop gets a new detector, which takes over the images of the former
// one: no image of the frame's size as 32-bit values is allocated again.
TEST_F(HandOverTest, RestartedWorkerTakesOverTheFormerDetectorsImages) {
    const Scene scene({640, 480}, false, true, 13);
    std::atomic<int> ended{0};
    module_->setDetectorFactory([&ended] { return std::make_shared<CountedDetection>(ended); });
    ASSERT_EQ(send(1406, nullptr, kWholeFrame), 0);
    ASSERT_EQ(send(1400), 0);
    const auto feed = [&](int analyses) {
        const int until = ended.load() + analyses;
        const Deadline deadline;
        while (ended.load() < until && !deadline.passed()) {
            const int light = reply(1403)["NeedLight"].asInt();
            ASSERT_EQ(sendFrame(scene.under(light), light), 0);
            platform::clock::advance(20);
        }
        ASSERT_GE(ended.load(), until);
    };
    feed(8);
    ASSERT_EQ(send(1401), 0);
    ChosenAllocations allocations;
    allocations.choose(scene.bytes() * sizeof(float), 0, false);
    ASSERT_EQ(send(1400), 0);
    feed(8);
    EXPECT_EQ(allocations.count(), 0) << "32-bit images of the frame's size allocated again";
    EXPECT_EQ(send(1401), 0);
}

// A stopped worker ----------------------------------------------------------------------------

// The worker, woken by a stop, finds the running flag cleared and ends after that one pass. The
// stopping thread gives way to the worker as soon as it wakes it: both share one processor, on
// which the stopping thread runs only when nothing else would. Each round a fresh module whose
// worker waits for its first frame.
TEST_F(HandOverTest, StoppedWorkerEndsAfterThePassTheStopEnded) {
    for (int round = 0; round < 3; ++round) {
        module_ = std::make_unique<Vidrasense>();
        auto detector = std::make_shared<vidrasense::VideoDetection>();
        module_->setDetectorFactory([detector] { return detector; });
        std::atomic<bool> stopAsked{false};
        std::atomic<int> passesAfter{0};
        std::atomic<int> runningAfter{0};
        vidrasense::WorkerProbe probe;
        probe.stopping = [&](pthread_t worker) {
            const int cpu = sched_getcpu();
            if (cpu >= 0) {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(cpu, &one);
                pthread_setaffinity_np(worker, sizeof(one), &one);
                pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
            }
            const sched_param lowest{};
            pthread_setschedparam(pthread_self(), SCHED_IDLE, &lowest);
            stopAsked = true;
        };
        probe.passed = [&] {
            if (!stopAsked)
                return;
            ++passesAfter;
            if (detector->keepGoing() != nullptr && detector->keepGoing()->load())
                ++runningAfter;
        };
        module_->setWorkerProbe(probe);
        ASSERT_EQ(send(1406, nullptr, kWholeFrame), 0);
        ASSERT_EQ(send(1400), 0);
        const Deadline deadline;
        while (reply(1403)["NeedLight"].asInt() != vidrasense::LM_IR && !deadline.passed())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::thread stopper([&] { EXPECT_EQ(send(1401), 0); });
        stopper.join();
        EXPECT_EQ(runningAfter.load(), 0) << "passes that found the stop with the flag still set";
        EXPECT_EQ(passesAfter.load(), 1) << "passes after the stop";
        module_.reset();
    }
    module_ = std::make_unique<Vidrasense>();
}

// A stop during a fresh module's first hand-overs ------------------------------------------------

struct FirstFramesCase {
    std::string name;
    cv::Size grey;  // the raw frame is twice as large
    std::uint32_t seed;
    int held;  // which of the hand-overs' allocations is held, from 1; 0: drawn
};

// CI runs the largest reader's frames once, holding the third allocation, the one that comes
// while the worker works; PELLAW_STOP_STORM=all the module's limit as well and more seeds, each
// drawing the allocation.
std::vector<FirstFramesCase> firstFramesCases() {
    const char* whole = std::getenv("PELLAW_STOP_STORM");
    const bool all = whole != nullptr && std::string(whole) == "all";
    if (!all)
        return {{"LargestReaderThirdSeed1405", {2448, 1840}, 1405, 3}};
    std::vector<FirstFramesCase> cases;
    for (int s = 0; s < 6; ++s) {
        const auto seed = static_cast<std::uint32_t>(1405 + 31 * s);
        cases.push_back({"LargestReaderSeed" + std::to_string(seed), {2448, 1840}, seed, 0});
        cases.push_back({"ModuleLimitSeed" + std::to_string(seed), {3464, 2421}, seed, 0});
    }
    return cases;
}

class FirstHandOversStopTest : public HandOverTest,
                               public ::testing::WithParamInterface<FirstFramesCase> {};

// One thread feeds a fresh module raw frames of the light asked for (mode 8: the IR and unlit
// pair), from its first frame; another stops it during one of the three hand-overs that
// allocate a buffer, drawn, once the worker has spent a drawn processor time from there (the
// third comes while the worker works on the first pair; before it the worker waits for a frame
// and the stop comes at once). The stop returns while that copy is held, the stopped worker
// ends within its processor-time bound, and after a new start the card is found.
TEST_P(FirstHandOversStopTest, StopIsAnsweredInsideTheCopyAndTheCardIsFoundAfter) {
    const FirstFramesCase& c = GetParam();
    if (kThreadSanitizer)
        GTEST_SKIP() << "ThreadSanitizer looks for races on the camera's frames";
    const Scene scene(c.grey, true, true, c.seed);
    std::mt19937 random(c.seed);
    const int drawn = std::uniform_int_distribution<int>(1, 3)(random);
    const int nth = c.held != 0 ? c.held : drawn;
    const double momentMs = std::uniform_real_distribution<double>(0.0, 300.0)(random);
    std::atomic<int> ended{0};
    module_->setDetectorFactory([&ended] { return std::make_shared<CountedDetection>(ended); });
    ChosenAllocations allocations;
    HeldCopyStop stop(*module_);
    ASSERT_EQ(send(1406, nullptr, kWholeFrame), 0);
    ASSERT_EQ(send(1406, nullptr, R"({"DetectMode":8})"), 0);
    ASSERT_EQ(send(1400), 0);
    std::atomic<bool> cameraDone{false};
    std::atomic<bool> released{false};
    std::atomic<pid_t> cameraTid{0};
    std::thread camera([&] {
        cameraTid = ownTid();
        allocations.choose(scene.bytes(), nth, true, std::this_thread::get_id());
        const Deadline deadline;
        while (!released && !deadline.passed()) {
            const int light = reply(1403)["NeedLight"].asInt();
            EXPECT_EQ(sendFrame(scene.under(light), light), 0);
            std::this_thread::yield();
        }
        cameraDone = true;
    });
    const bool held = allocations.waitHeld([&] { return cameraDone.load(); }, kHangGuard);
    const bool answered = held && stop.stopWhileHeld(cameraTid.load(), momentMs);
    released = true;
    allocations.release();
    camera.join();
    stop.join();
    ASSERT_TRUE(held) << "the first hand-overs allocated fewer than " << nth << " buffers";
    EXPECT_TRUE(answered) << "1401 waited for another thread's copy of its frame";
    EXPECT_GE(stop.afterStopMs(), 0.0) << "the stopped worker did not end";
    EXPECT_LT(stop.afterStopMs(), kStopCpuBoundMs)
        << "the worker went on for " << stop.afterStopMs()
        << " ms of processor time after the stop";
    RecordProperty("held_allocation", nth);
    RecordProperty("worker_ms_drawn", std::to_string(momentMs));
    RecordProperty("worker_ms_before_stop", std::to_string(stop.beforeStopMs()));
    RecordProperty("worker_ms_after_stop", std::to_string(stop.afterStopMs()));

    ASSERT_EQ(send(1400), 0);
    expectCardFound(feedUntilFound(
                        scene, [&] { return ended.load(); }, 400),
                    scene);
    EXPECT_EQ(send(1401), 0);
}

INSTANTIATE_TEST_SUITE_P(Frames, FirstHandOversStopTest, ::testing::ValuesIn(firstFramesCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace handover_test
