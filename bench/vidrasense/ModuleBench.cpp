// The detection module's two costs: the 1405 hand-over, which must not depend on how long an
// analysis takes, and one worker pass over a 2448 x 1840 frame including its preparation.
#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "scene/SimScene.h"
#include "vidrasense/FrameFunctions.h"
#include "vidrasense/Vidrasense.h"

namespace {

// A detector that takes 200 ms per analysis, as a far slower machine would.
class SlowDetection : public vidrasense::VideoDetection {
public:
    int analyzeFrame(const cv::Mat& frame, cv::Mat& reference, int kind) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return VideoDetection::analyzeFrame(frame, reference, kind);
    }
};

cv::Mat renderGrey(int width, int height, sim::scene::Light light) {
    sim::scene::SceneSettings settings;
    settings.frameSize = cv::Size(width, height);
    settings.noiseSigma = 2.0f;
    sim::scene::SimScene scene(settings);
    scene.addDocument({sim::scene::kId1, {width * 0.5f, height * 0.5f}, 5.0f});
    return scene.render(light);
}

void BM_HandOverWhileAnalysisIsSlow(benchmark::State& state) {
    vidrasense::Vidrasense module;
    module.setDetectorFactory([] { return std::make_shared<SlowDetection>(); });
    const char* reply = nullptr;
    module.process(1406, nullptr, R"({"ImageROI":{"left":0,"top":1,"right":1,"bottom":0}})", 0,
                   nullptr);
    module.process(1400, nullptr, nullptr, 0, nullptr);
    const cv::Mat frame = renderGrey(2448, 1840, sim::scene::Light::Infrared);
    vidrasense::VideoFrameDesc desc{frame.cols, frame.rows, frame.data, vidrasense::kImageKindGrey};
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        module.process(1405, &desc, R"({"ImageLigthType":2})", 0, static_cast<void*>(&reply));
        const auto end = std::chrono::steady_clock::now();
        const double elapsed = std::chrono::duration<double>(end - start).count();
        ms.push_back(elapsed * 1000.0);
        state.SetIterationTime(elapsed);
    }
    std::sort(ms.begin(), ms.end());
    if (!ms.empty())
        state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
    module.process(1401, nullptr, nullptr, 0, nullptr);
}

// As the worker does for a raw frame: halve the Bayer frame to 2448 x 1840, take the
// difference of the infrared and the dark frame, halve both for the analysis, analyse.
void BM_WorkerPassOf2448Frame(benchmark::State& state) {
    const cv::Mat ir = renderGrey(2448, 1840, sim::scene::Light::Infrared);
    const cv::Mat off = renderGrey(2448, 1840, sim::scene::Light::Off);
    cv::Mat rawIr;
    cv::Mat rawOff;
    cv::resize(ir, rawIr, cv::Size(), 2, 2, cv::INTER_NEAREST);
    cv::resize(off, rawOff, cv::Size(), 2, 2, cv::INTER_NEAREST);
    vidrasense::VideoDetection detector;
    vidrasense::prepareDetector(detector, 0.13003175f, -1, 0);
    cv::Mat greyIr, greyOff, diff, a, b;
    for (auto _ : state) {
        vidrasense::halveBayerFrame(rawIr, 1, greyIr);
        vidrasense::halveBayerFrame(rawOff, 1, greyOff);
        cv::subtract(greyIr, greyOff, diff);
        detector.setScale(static_cast<int>(2448 / 0.13003175f) / 2);
        const cv::Size half(greyIr.cols / 2, greyIr.rows / 2);
        cv::resize(diff, a, half, 0, 0, cv::INTER_LINEAR);
        cv::resize(greyIr, b, half, 0, 0, cv::INTER_LINEAR);
        benchmark::DoNotOptimize(detector.analyzeFrame(a, b, vidrasense::eIM_ImageDiffIR));
    }
}

}  // namespace

BENCHMARK(BM_HandOverWhileAnalysisIsSlow)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(200);
BENCHMARK(BM_WorkerPassOf2448Frame)->Unit(benchmark::kMillisecond);
