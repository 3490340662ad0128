// The detection module's costs: the 1405 hand-over, which must not depend on how long an
// analysis takes; one worker pass over a 2448 x 1840 frame pair from 4896 x 3680 raw frames,
// beside a copy of the two raw frames measured in the same run; and how soon a stop returns,
// during an analysis and while another thread hands a fresh module its first frames.
#include <benchmark/benchmark.h>
#include <json/value.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "scene/SimScene.h"
#include "vidrasense/JsonText.h"
#include "vidrasense/PassImages.h"
#include "vidrasense/Vidrasense.h"

namespace {

constexpr int kRawColumns = 4896;
constexpr int kRawRows = 3680;
constexpr float kKResolution = 0.13003175f;
constexpr int kBayerType = 1;

// A detector that takes 200 ms per analysis, as a far slower machine would.
class SlowDetection : public vidrasense::VideoDetection {
public:
    explicit SlowDetection(std::atomic<int>& analyses) : analyses_(analyses) {}
    int analyzeFrame(const cv::Mat& frame, cv::Mat& reference, int kind) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ++analyses_;
        return VideoDetection::analyzeFrame(frame, reference, kind);
    }

private:
    std::atomic<int>& analyses_;
};

// The CPU time of the calling thread: the machine may be shared, the core the run is pinned to
// too, and only this thread's work counts.
double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

sim::scene::SimScene cardScene(int width, int height, bool bayer) {
    sim::scene::SceneSettings settings;
    settings.frameSize = cv::Size(width, height);
    settings.kResolution = kKResolution;
    settings.noiseSigma = 2.0f;
    settings.bayer = bayer;
    sim::scene::SimScene scene(settings);
    scene.addDocument({sim::scene::kId1, {width * 0.5f, height * 0.5f}, 5.0f});
    return scene;
}

sim::scene::Light sceneLight(int light) {
    return light == vidrasense::LM_IR ? sim::scene::Light::Infrared
                                      : (light == vidrasense::LM_WHITE ? sim::scene::Light::White
                                                                       : sim::scene::Light::Off);
}

// Every pass is slowed, not only the first: the camera follows the light the worker asks for
// (1403, not timed), so the worker keeps analysing while 1405 is measured.
void BM_HandOverWhileEveryPassIsSlow(benchmark::State& state) {
    std::atomic<int> analyses{0};
    vidrasense::Vidrasense module;
    module.setDetectorFactory([&analyses] { return std::make_shared<SlowDetection>(analyses); });
    module.process(1406, nullptr, R"({"ImageROI":{"left":0,"top":1,"right":1,"bottom":0}})", 0,
                   nullptr);
    module.process(1400, nullptr, nullptr, 0, nullptr);
    sim::scene::SimScene scene = cardScene(2448, 1840, false);
    const cv::Mat frames[] = {scene.render(sim::scene::Light::Off),
                              scene.render(sim::scene::Light::White),
                              scene.render(sim::scene::Light::Infrared)};
    std::vector<double> ms;
    const char* reply = nullptr;
    for (auto _ : state) {
        module.process(1403, nullptr, nullptr, 0, static_cast<void*>(&reply));
        Json::Value root;
        vidrasense::parseJsonText(reply, &root);
        const int light = root["NeedLight"].asInt();
        const cv::Mat& frame = frames[static_cast<int>(sceneLight(light))];
        vidrasense::VideoFrameDesc desc{frame.cols, frame.rows, frame.data,
                                        vidrasense::kImageKindGrey};
        const std::string text = "{\"ImageLigthType\":" + std::to_string(light) + "}";
        const auto start = std::chrono::steady_clock::now();
        module.process(1405, &desc, text.c_str(), 0, static_cast<void*>(&reply));
        const auto end = std::chrono::steady_clock::now();
        const double elapsed = std::chrono::duration<double>(end - start).count();
        ms.push_back(elapsed * 1000.0);
        state.SetIterationTime(elapsed);
        // A camera at 15 frames a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(66));
    }
    module.process(1401, nullptr, nullptr, 0, nullptr);
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) {
        state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
        state.counters["max_ms"] = ms.back();
    }
    state.counters["slow_analyses"] = analyses.load();
}

// As the worker does with an infrared and a dark raw frame: halve both, check the reader-open
// share of the dark one, take their difference, halve the pair for the analysis, analyse. Each
// iteration also copies the two raw frames, just before its pass in one iteration and just after
// it in the next, so that neither side always finds the caches as the other left them. The
// figure is "x_memcpy": the median over the iterations of each pass's time over the time of the
// copy beside it (the two share a moment of a busy machine's contention for memory and caches,
// which sways a pass of 6-8 ms by a third), and over the repetitions the median of those. Beside
// it "x_memcpy_sum" (all passes over all copies, which one disturbed iteration sways) and
// "x_memcpy_min" (the least pass over the least copy). Every buffer of both sides is touched
// before the timed iterations, which all take the same pass: a host's worker with the card at
// rest. Where the processor has 256-bit vectors the raw pair goes to the analysed pair in the
// reader-open check's one pass ("open_ms"), and "halve_ms" only takes the frames. Argument 1
// takes the pass of one raw infrared frame instead (detect mode 0, the card at rest), beside a
// copy of that one frame: with 256-bit vectors it goes to its analysed size in one pass as well,
// and that quarter-size image is the detector's analysed image and its reference at once. The
// detector's analysis of the 1224 x 920 image (some 3 ms here, most of the pass) costs the same
// whether one frame or two fed it, and the copy it is set beside is half the pair's. At rest the
// detector compares the smoothed frame with the previous one in their bytes (mean, count) and
// converts it to floats only when a step reads them, and the quartering fetches its four raw
// rows ahead. Seven runs on two cores of their own (the other six at load 4.5-6.3): one frame
// 1.8-2.4 ms, 1.86-2.03 times its copy (median 1.97; 2.43 the same hour before these two
// changes, 2.26-2.53 earlier on a busy machine); the pair 4.4-5.0 ms, 1.98-2.15 times.
void BM_WorkerPassOf2448FramePair(benchmark::State& state) {
    const bool single = state.range(0) != 0;
    // One thread for this figure only: the later benchmarks measure a host's module, with
    // OpenCV's own number of threads.
    const int threads = cv::getNumThreads();
    cv::setNumThreads(1);
    sim::scene::SimScene scene = cardScene(kRawColumns / 2, kRawRows / 2, true);
    const cv::Mat rawIr = scene.render(sim::scene::Light::Infrared);
    const cv::Mat rawOff = scene.render(sim::scene::Light::Off);
    cv::Mat copyIr(rawIr.size(), rawIr.type(), cv::Scalar(0));
    cv::Mat copyOff(rawOff.size(), rawOff.type(), cv::Scalar(0));
    const size_t bytes = rawIr.total();

    vidrasense::VideoDetection detector;
    vidrasense::prepareDetector(detector, kKResolution, -1, 0);
    vidrasense::PassImages images;
    double halveSeconds = 0.0;
    double readerOpenSeconds = 0.0;
    std::vector<double> passes;
    std::vector<double> copies;
    std::vector<double> quotients;
    const auto copy = [&] {
        const double start = threadSeconds();
        std::memcpy(copyIr.data, rawIr.data, bytes);
        if (!single)
            std::memcpy(copyOff.data, rawOff.data, bytes);
        benchmark::ClobberMemory();
        return threadSeconds() - start;
    };
    const auto pass = [&] {
        const double start = threadSeconds();
        images.clear();
        int scale = static_cast<int>(static_cast<float>(kRawColumns) / kKResolution);
        int frameScale = scale;
        images.add(rawIr, kBayerType, frameScale);
        if (!single) {
            frameScale = scale;
            images.add(rawOff, kBayerType, frameScale);
        }
        detector.setScale(frameScale);
        const double halved = threadSeconds();
        if (!single)
            benchmark::DoNotOptimize(
                images.readerOpen(1, detector.readerOpenThreshold, detector.readerOpenPercentage));
        const double checked = threadSeconds();
        benchmark::DoNotOptimize(images.analyse(
            detector, single ? vidrasense::eIM_ImageOriginalIR : vidrasense::eIM_ImageDiffIR,
            frameScale));
        const double end = threadSeconds();
        halveSeconds += halved - start;
        readerOpenSeconds += checked - halved;
        return end - start;
    };
    // Untimed first: the first pass makes the detector's working images (some 45 MB first
    // touched) and finds the card, the second takes its first frame at rest, which a host's
    // worker pays once per card laid, not per pass; the copy once, as its buffers were made.
    for (int i = 0; i < 3; ++i)
        pass();
    copy();
    halveSeconds = 0.0;
    readerOpenSeconds = 0.0;
    bool copyFirst = true;
    for (auto _ : state) {
        double copySeconds = 0.0;
        double passSeconds = 0.0;
        if (copyFirst) {
            copySeconds = copy();
            passSeconds = pass();
        } else {
            passSeconds = pass();
            copySeconds = copy();
        }
        copyFirst = !copyFirst;
        copies.push_back(copySeconds);
        passes.push_back(passSeconds);
        if (copySeconds > 0.0)
            quotients.push_back(passSeconds / copySeconds);
        state.SetIterationTime(passSeconds);
    }
    if (!quotients.empty()) {
        const double n = static_cast<double>(passes.size());
        double passSum = 0.0;
        double copySum = 0.0;
        for (size_t i = 0; i < passes.size(); ++i) {
            passSum += passes[i];
            copySum += copies[i];
        }
        std::sort(quotients.begin(), quotients.end());
        state.counters["x_memcpy"] = quotients[quotients.size() / 2];
        state.counters["x_memcpy_sum"] = passSum / copySum;
        state.counters["x_memcpy_min"] = *std::min_element(passes.begin(), passes.end()) /
                                         *std::min_element(copies.begin(), copies.end());
        state.counters["memcpy_ms"] = copySum / n * 1000.0;
        // Where the pass's time goes: halving both frames, the reader-open check, the rest.
        state.counters["halve_ms"] = halveSeconds / n * 1000.0;
        state.counters["open_ms"] = readerOpenSeconds / n * 1000.0;
        state.counters["analyse_ms"] = (passSum - halveSeconds - readerOpenSeconds) / n * 1000.0;
    }
    cv::setNumThreads(threads);
}

// Counts the analyses begun, so that a stop can be aimed inside one.
class CountedDetection : public vidrasense::VideoDetection {
public:
    explicit CountedDetection(std::atomic<int>& begun) : begun_(begun) {}
    int analyzeFrame(const cv::Mat& frame, cv::Mat& reference, int kind) override {
        ++begun_;
        return VideoDetection::analyzeFrame(frame, reference, kind);
    }

private:
    std::atomic<int>& begun_;
};

cv::Mat holesFrame(cv::Size size) {
    cv::Mat tile(8, 8, CV_8UC1, cv::Scalar(200));
    tile(cv::Rect(0, 0, 6, 6)).setTo(0);
    cv::Mat whole;
    cv::repeat(tile, size.height / 8 + 1, size.width / 8 + 1, whole);
    return whole(cv::Rect(cv::Point(0, 0), size)).clone();
}

// 1401 sent at a random moment while the worker analyses frames of the worst pattern found for
// the contour search: 6-pixel holes every 8 pixels at the camera's analysed size (0), on a tall
// 1500 x 3000 frame (1), on the tallest frame the module takes (2), noise on a raw sensor frame
// (3), and bright dots every 4 pixels on a 1500 x 3000 frame (4), the costliest tracing found
// through the module. The second argument: 0 a fresh module for every stop, its first analyses
// making the worker's buffers, as a host that loads the library and soon stops; 1 one module
// started again after every stop. The time is 1401's, from the call to its return, with OpenCV's
// default threads; "cpu_after_stop" is the worker's processor time from the stop to its end.
cv::Mat stopPattern(int row, int& kind) {
    kind = vidrasense::kImageKindGrey;
    if (row == 0)
        return holesFrame({1224, 920});
    if (row == 1)
        return holesFrame({1500, 3000});
    if (row == 2)
        return holesFrame({1500, 22369});
    if (row == 4) {
        cv::Mat tile(4, 4, CV_8UC1, cv::Scalar(0));
        tile.at<std::uint8_t>(0, 0) = 200;
        cv::Mat pattern;
        cv::repeat(tile, 750, 375, pattern);
        return pattern;
    }
    cv::Mat values(cv::Size(kRawColumns, kRawRows), CV_8UC1);
    cv::RNG(3).fill(values, cv::RNG::UNIFORM, 0, 100);
    cv::Mat pattern = cv::Mat::zeros(values.size(), CV_8UC1);
    pattern.setTo(200, values < 50);
    kind = kBayerType;
    return pattern;
}

double threadMs(pthread_t thread) {
    clockid_t clock{};
    timespec now{};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &now) != 0)
        return -1.0;
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) * 1e-6;
}

void addDistribution(benchmark::State& state, const char* name, std::vector<double> values) {
    if (values.empty())
        return;
    std::sort(values.begin(), values.end());
    const std::string prefix(name);
    state.counters[prefix + "_median"] = values[values.size() / 2];
    state.counters[prefix + "_p99"] = values[std::min(values.size() - 1, values.size() * 99 / 100)];
    state.counters[prefix + "_max"] = values.back();
}

void BM_StopDuringAnalysis(benchmark::State& state) {
    cv::setNumThreads(-1);  // OpenCV's default, whatever ran before
    const int row = static_cast<int>(state.range(0));
    const bool warm = state.range(1) != 0;
    int kind = vidrasense::kImageKindGrey;
    const cv::Mat pattern = stopPattern(row, kind);
    const cv::Mat dark = cv::Mat::zeros(pattern.size(), CV_8UC1);
    cv::RNG random(1401);
    std::vector<double> ms;
    std::mutex cpuLock;
    std::vector<std::pair<pthread_t, double>> asked;
    std::vector<double> cpuAfter;
    std::atomic<int> begun{0};
    const auto makeModule = [&] {
        auto module = std::make_unique<vidrasense::Vidrasense>();
        module->setDetectorFactory([&begun] { return std::make_shared<CountedDetection>(begun); });
        vidrasense::WorkerProbe probe;
        probe.stopping = [&](pthread_t worker) {
            const double cpu = threadMs(worker);
            std::lock_guard<std::mutex> guard(cpuLock);
            asked.push_back({worker, cpu});
        };
        probe.ending = [&] {
            const double cpu = threadMs(pthread_self());
            std::lock_guard<std::mutex> guard(cpuLock);
            for (auto it = asked.begin(); it != asked.end(); ++it) {
                if (pthread_equal(it->first, pthread_self()) != 0) {
                    cpuAfter.push_back(cpu - it->second);
                    asked.erase(it);
                    break;
                }
            }
        };
        module->setWorkerProbe(probe);
        module->process(1406, nullptr, R"({"ImageROI":{"left":0,"top":1,"right":1,"bottom":0}})", 0,
                        nullptr);
        return module;
    };
    std::unique_ptr<vidrasense::Vidrasense> module;
    for (auto _ : state) {
        if (!warm || !module)
            module = makeModule();
        begun = 0;
        module->process(1400, nullptr, nullptr, 0, nullptr);
        const char* reply = nullptr;
        const int wanted = 1 + random.uniform(0, 3);
        while (begun.load() < wanted) {
            module->process(1403, nullptr, nullptr, 0, static_cast<void*>(&reply));
            Json::Value root;
            vidrasense::parseJsonText(reply, &root);
            const int light = root["NeedLight"].asInt();
            const cv::Mat& frame = light == vidrasense::LM_OFF ? dark : pattern;
            vidrasense::VideoFrameDesc desc{frame.cols, frame.rows, frame.data, kind};
            const std::string text = "{\"ImageLigthType\":" + std::to_string(light) + "}";
            module->process(1405, &desc, text.c_str(), 0, static_cast<void*>(&reply));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random.uniform(0, 80000)));
        const auto start = std::chrono::steady_clock::now();
        module->process(1401, nullptr, nullptr, 0, nullptr);
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ms.push_back(elapsed * 1000.0);
        state.SetIterationTime(elapsed);
        if (!warm)
            module.reset();
    }
    module.reset();
    addDistribution(state, "stop_ms", ms);
    addDistribution(state, "cpu_after_stop", cpuAfter);
}

// 1401 on a fresh module whose first frames are being handed over, the host's largest reader's
// raw frames (4896 x 3680, row 0) or the module's limit (6928 x 4842, row 1), in mode 8 (the IR
// and unlit pair): its first three hand-overs each allocate and first-touch a whole frame. The
// second argument: 0 one host thread hands the frames over and then stops, 1 a camera thread
// hands them over from the module's first frame on while another thread stops at a random moment
// of the first 300 ms. The time is 1401's, from the call to its return; "stop_cpu" is the
// stopping thread's processor time in it and "cpu_after_stop" the worker's from the stop to its
// end, both in milliseconds. On two cores of their own, five runs (the other six at load 4-21):
// with the camera thread at 4896 x 3680 p99 2.4-7.0 ms (one thread 2.2-3.0), at the limit
// 3.9-7.3 ms. The stop's own processor time is mostly under 1 ms; the rest is waiting for the
// worker to run its last few milliseconds and end, so the wall time grows with the share of the
// cores the three threads get: eight busy loops on the two cores gave p99 21 ms, twenty 48 ms (one
// thread 84 ms).
void BM_StopWhileFirstFramesAreHandedOver(benchmark::State& state) {
    cv::setNumThreads(-1);
    const bool limit = state.range(0) != 0;
    const bool twoThreads = state.range(1) != 0;
    sim::scene::SimScene scene =
        limit ? cardScene(3464, 2421, true) : cardScene(kRawColumns / 2, kRawRows / 2, true);
    const cv::Mat ir = scene.render(sim::scene::Light::Infrared);
    const cv::Mat off = scene.render(sim::scene::Light::Off);
    cv::RNG random(1405);
    std::vector<double> ms;
    std::vector<double> stopCpu;
    std::mutex cpuLock;
    std::vector<std::pair<pthread_t, double>> asked;
    std::vector<double> cpuAfter;
    const auto handOver = [&](vidrasense::Vidrasense& module) {
        const char* reply = nullptr;
        module.process(1403, nullptr, nullptr, 0, static_cast<void*>(&reply));
        Json::Value root;
        vidrasense::parseJsonText(reply, &root);
        const int light = root["NeedLight"].asInt();
        const cv::Mat& frame = light == vidrasense::LM_OFF ? off : ir;
        vidrasense::VideoFrameDesc desc{frame.cols, frame.rows, frame.data, kBayerType};
        const std::string text = "{\"ImageLigthType\":" + std::to_string(light) + "}";
        module.process(1405, &desc, text.c_str(), 0, static_cast<void*>(&reply));
    };
    for (auto _ : state) {
        vidrasense::Vidrasense module;
        vidrasense::WorkerProbe probe;
        probe.stopping = [&](pthread_t worker) {
            const double cpu = threadMs(worker);
            std::lock_guard<std::mutex> guard(cpuLock);
            asked.push_back({worker, cpu});
        };
        probe.ending = [&] {
            const double cpu = threadMs(pthread_self());
            std::lock_guard<std::mutex> guard(cpuLock);
            for (auto it = asked.begin(); it != asked.end(); ++it) {
                if (pthread_equal(it->first, pthread_self()) != 0) {
                    cpuAfter.push_back(cpu - it->second);
                    asked.erase(it);
                    break;
                }
            }
        };
        module.setWorkerProbe(probe);
        module.process(1406, nullptr,
                       R"({"ImageROI":{"left":0,"top":1,"right":1,"bottom":0},"DetectMode":8})", 0,
                       nullptr);
        module.process(1400, nullptr, nullptr, 0, nullptr);
        const auto moment = std::chrono::microseconds(random.uniform(0, 300000));
        std::atomic<bool> cameraOn{true};
        std::atomic<bool> cameraBegun{false};
        std::thread camera;
        if (twoThreads) {
            camera = std::thread([&] {
                cameraBegun = true;
                while (cameraOn)
                    handOver(module);
            });
            while (!cameraBegun)
                std::this_thread::yield();
            std::this_thread::sleep_for(moment);
        } else {
            const auto end = std::chrono::steady_clock::now() + moment;
            do
                handOver(module);
            while (std::chrono::steady_clock::now() < end);
        }
        const double cpuStart = threadSeconds();
        const auto start = std::chrono::steady_clock::now();
        module.process(1401, nullptr, nullptr, 0, nullptr);
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        stopCpu.push_back((threadSeconds() - cpuStart) * 1000.0);
        ms.push_back(elapsed * 1000.0);
        state.SetIterationTime(elapsed);
        cameraOn = false;
        if (camera.joinable())
            camera.join();
    }
    addDistribution(state, "stop_ms", ms);
    addDistribution(state, "stop_cpu", stopCpu);
    addDistribution(state, "cpu_after_stop", cpuAfter);
}

void BM_MemcpyOfRawPair(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(kRawColumns) * kRawRows;
    std::vector<unsigned char> ir(bytes, 1), off(bytes, 2), a(bytes, 0), b(bytes, 0);
    for (auto _ : state) {
        std::memcpy(a.data(), ir.data(), bytes);
        std::memcpy(b.data(), off.data(), bytes);
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(b.data());
    }
}

}  // namespace

BENCHMARK(BM_HandOverWhileEveryPassIsSlow)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);
// The same number of iterations in every repetition; the median row is the figure to read.
BENCHMARK(BM_WorkerPassOf2448FramePair)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(60)
    ->Repetitions(9)
    ->ComputeStatistics("min", [](const std::vector<double>& values) {
        return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
    });
BENCHMARK(BM_MemcpyOfRawPair)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopWhileFirstFramesAreHandedOver)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->UseManualTime()
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopDuringAnalysis)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})
    ->UseManualTime()
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);
