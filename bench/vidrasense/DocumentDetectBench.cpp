// Contour detection on document masks of the usual frame sizes, against OpenCV's contour search
// of the same mask as the baseline.
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>
#include <vector>

#include "scene/SimScene.h"
#include "vidrasense/DocumentDetect.h"

namespace {

// Frame width in pixels; the field of view is 130 mm wide, an ID-1 card tilted by 7 degrees.
cv::Mat documentMask(int width, int& scale) {
    const cv::Size size(width, width * 3 / 4);
    scale = static_cast<int>(width / 0.13f);
    const sim::scene::PlacedDocument card{
        sim::scene::kId1, {size.width * 0.5f, size.height * 0.5f}, 7.0f};
    return sim::scene::renderMask(size, scale, {card});
}

void BM_FindContoursBaseline(benchmark::State& state) {
    int scale = 0;
    const cv::Mat mask = documentMask(static_cast<int>(state.range(0)), scale);
    std::vector<std::vector<cv::Point>> contours;
    for (auto _ : state) {
        cv::findContours(mask, contours, cv::RETR_TREE, cv::CHAIN_APPROX_SIMPLE);
        benchmark::DoNotOptimize(contours.data());
    }
}

// The contour analysis of one mask at one scale, once per iteration; the detector keeps the
// last search's record and the position it found. The steps it took go to the counters.
void analyzeEachIteration(benchmark::State& state, const cv::Mat& mask, int scale,
                          vidrasense::DocumentDetect& detect,
                          vidrasense::DocumentPosition& position) {
    vidrasense::DocumentDetect::fillDocumentFormats(detect.documentFormats());
    detect.scalePixelValues(static_cast<float>(scale));
    cv::RotatedRect rect;
    for (auto _ : state) {
        const int result = detect.analyzeContour(mask, scale, rect, position);
        benchmark::DoNotOptimize(result);
    }
    state.counters["steps"] = static_cast<double>(detect.lastSearch().steps);
}

void BM_AnalyzeContour(benchmark::State& state) {
    int scale = 0;
    const cv::Mat mask = documentMask(static_cast<int>(state.range(0)), scale);
    vidrasense::DocumentDetect detect;
    vidrasense::DocumentPosition position{};
    analyzeEachIteration(state, mask, scale, detect, position);
    if (position.docType != vidrasense::kDocTypeId1)
        state.SkipWithError("the card was not found");
}

// The search's worst case beside the card: a lattice of small squares whose every line is an
// edge, on a tall frame at the default scale (0), on a 1500 x 1000 frame at scale 1 (1), and on
// the tall frame with squares apart enough to come through the frame's smoothing (2). The search
// gives up when its steps run out; the counter shows how many it took.
void BM_AnalyzeContourLattice(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const bool scaleOne = kind == 1;
    const int scale = scaleOne ? 1 : static_cast<int>(1500 / 0.13f);
    const cv::Mat mask = scaleOne
                             ? sim::scene::renderSquareLattice(cv::Size(1500, 1000), 4)
                             : sim::scene::renderSquareLattice(
                                   cv::Size(1500, 3000), kind == 0 ? 13 : 15, kind == 0 ? 1 : 8);
    vidrasense::DocumentDetect detect;
    vidrasense::DocumentPosition position{};
    analyzeEachIteration(state, mask, scale, detect, position);
    if (detect.lastSearch().outcome != vidrasense::SearchBudget::Outcome::Spent)
        state.SkipWithError("the lattice did not spend the search's steps");
}

}  // namespace

BENCHMARK(BM_AnalyzeContourLattice)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindContoursBaseline)->Arg(640)->Arg(1024)->Arg(1500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyzeContour)->Arg(640)->Arg(1024)->Arg(1500)->Unit(benchmark::kMillisecond);
