// The target sensors' template search over a whole frame and one window judgement, beside the
// image library's match called directly on the same images.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "scene/TargetPatterns.h"
#include "sensors/CCamSensorZ14.h"
#include "sensors/TargetAnalysis.h"

namespace {

// Sets the project's template search against OpenCV's on identical input, and times the judgement
// of a single window by itself. A scene is a noise frame with one target pattern planted at a
// fixed place, and it keeps the pattern too, so the search and library benchmarks get both images
// from one builder. The thin benchmark functions only choose the pattern and frame size; scene
// building stays outside the timed loops.
struct Scene {
    std::vector<std::uint8_t> frame;
    std::vector<std::uint8_t> target;
    int width;
    int height;
    sim::scene::PatternSize size;
};

Scene makeScene(sim::scene::TargetPattern pattern, int width, int height) {
    Scene s{std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height),
            sim::scene::DrawTarget(pattern), width, height, sim::scene::SizeOf(pattern)};
    // The fixed seed gives the same noise on each run, so the two searches see identical pixels.
    std::mt19937 noise(3);
    for (auto& px : s.frame)
        px = static_cast<std::uint8_t>(noise() % 64);
    // Plants the target with its top left corner at column 201, row 101; in a frame 1024 wide its
    // first byte lands at 101 × 1024 + 201 = 103625. Nothing checks the fit: the frame must be at
    // least 201 pixels wider and 101 rows higher than the pattern.
    for (int r = 0; r < s.size.height; ++r)
        std::copy(s.target.begin() + r * s.size.width, s.target.begin() + (r + 1) * s.size.width,
                  s.frame.begin() + (101 + r) * width + 201);
    return s;
}

void searchBench(benchmark::State& state, sim::scene::TargetPattern pattern, int width,
                 int height) {
    const Scene s = makeScene(pattern, width, height);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ci::FindTemplate(s.frame.data(), s.width, s.height,
                                                  s.target.data(), s.size.width, s.size.height));
    }
}

void libraryBench(benchmark::State& state, sim::scene::TargetPattern pattern, int width,
                  int height) {
    // Not const, unlike in searchBench, because the matrix headers take a mutable pointer into
    // these vectors.
    Scene s = makeScene(pattern, width, height);
    const cv::Mat frame(s.height, s.width, CV_8UC1, s.frame.data());
    const cv::Mat templ(s.size.height, s.size.width, CV_8UC1, s.target.data());
    // Kept outside the loop so that its buffer is allocated once and reused.
    cv::Mat result;
    for (auto _ : state) {
        // This yields a score for every position, where the lowest is the best match; picking out
        // that minimum is not part of the time.
        cv::matchTemplate(frame, templ, result, cv::TM_SQDIFF);
        benchmark::DoNotOptimize(result.data);
    }
}

void BM_SearchXga(benchmark::State& state) {
    searchBench(state, sim::scene::TargetPattern::BarTarget, 1024, 768);
}
void BM_LibraryMatchXga(benchmark::State& state) {
    libraryBench(state, sim::scene::TargetPattern::BarTarget, 1024, 768);
}
void BM_SearchGlassFrame(benchmark::State& state) {
    searchBench(state, sim::scene::TargetPattern::GlassTarget, 1536, 500);
}
void BM_LibraryMatchGlassFrame(benchmark::State& state) {
    libraryBench(state, sim::scene::TargetPattern::GlassTarget, 1536, 500);
}

void BM_BarWindowJudgement(benchmark::State& state) {
    // The drawn pattern itself is the window, with no frame around it.
    const auto window = sim::scene::DrawTarget(sim::scene::TargetPattern::BarTarget);
    for (auto _ : state)
        benchmark::DoNotOptimize(ci::AnalyseTargetZ17(window.data()));
}

void BM_GlassWindowJudgement(benchmark::State& state) {
    const Scene s = makeScene(sim::scene::TargetPattern::GlassTarget, 1536, 500);
    for (auto _ : state)
        benchmark::DoNotOptimize(ci::CCamSensorZ14::AnalyseTarget(s.frame.data(), 201, 101));
}

}  // namespace

BENCHMARK(BM_SearchXga)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryMatchXga)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchGlassFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryMatchGlassFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarWindowJudgement)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlassWindowJudgement)->Unit(benchmark::kMillisecond);
