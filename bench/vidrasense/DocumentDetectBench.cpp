// Contour detection on document masks of the usual frame sizes, against OpenCV's contour search
// of the same mask as the baseline.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <opencv2/imgproc.hpp>
#include <string>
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
// the tall frame with squares apart enough to come through the frame's smoothing (2), and on a
// camera frame's 1224 x 920 at its default scale (3). The search gives up when its steps run out;
// the counter shows how many it took.
void BM_AnalyzeContourLattice(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const bool scaleOne = kind == 1;
    const bool camera = kind == 3;
    const int scale = scaleOne ? 1 : static_cast<int>((camera ? 1224 : 1500) / 0.13f);
    const cv::Mat mask = scaleOne ? sim::scene::renderSquareLattice(cv::Size(1500, 1000), 4)
                         : camera
                             ? sim::scene::renderSquareLattice(cv::Size(1224, 920), 13)
                             : sim::scene::renderSquareLattice(
                                   cv::Size(1500, 3000), kind == 0 ? 13 : 15, kind == 0 ? 1 : 8);
    vidrasense::DocumentDetect detect;
    vidrasense::DocumentPosition position{};
    analyzeEachIteration(state, mask, scale, detect, position);
    if (detect.lastSearch().outcome != vidrasense::SearchBudget::Outcome::Spent)
        state.SkipWithError("the lattice did not spend the search's steps");
}

// Masks built to make the contour tracing work hardest, on the lattice's tall frame (and two at
// a camera frame's size), each alone and with a card among it (odd arguments): each row's time
// per frame beside the lattice that spends the whole budget and the ordinary card frame.
struct HostileRow {
    const char* name;
    cv::Size size;
    std::function<bool(int x, int y)> on;
};

cv::Mat paintMask(cv::Size size, const std::function<bool(int, int)>& on) {
    cv::Mat mask(size, CV_8UC1);
    for (int y = 0; y < size.height; ++y) {
        auto* row = mask.ptr<std::uint8_t>(y);
        for (int x = 0; x < size.width; ++x)
            row[x] = on(x, y) ? 255 : 0;
    }
    return mask;
}

const cv::Size kTall(1500, 3000);
const cv::Size kCamera(1224, 920);

const std::vector<HostileRow>& hostileRows() {
    static const std::vector<HostileRow> rows = {
        {"checkerboard 1", kTall, [](int x, int y) { return (x + y) % 2 == 0; }},
        {"checkerboard 2", kTall, [](int x, int y) { return (x / 2 + y / 2) % 2 == 0; }},
        {"checkerboard 8", kTall, [](int x, int y) { return (x / 8 + y / 8) % 2 == 0; }},
        {"stripes across 1", kTall, [](int, int y) { return y % 2 == 0; }},
        {"stripes down 1", kTall, [](int x, int) { return x % 2 == 0; }},
        {"grid pitch 3", kTall, [](int x, int y) { return x % 3 == 0 || y % 3 == 0; }},
        {"holes 6 every 8", kTall, [](int x, int y) { return x % 8 >= 6 || y % 8 >= 6; }},
        {"nested rings 2", kTall,
         [](int x, int y) {
             return (std::min({x, y, 1499 - x, 2999 - y}) / 2) % 2 == 0;
         }},
        {"noise 10%", kTall, [](int x, int y) { return (x * 7919 + y * 104729) % 97 < 10; }},
        {"noise 50%", kTall, nullptr},
        {"camera checkerboard 1", kCamera, [](int x, int y) { return (x + y) % 2 == 0; }},
        {"camera holes 6 every 8", kCamera, [](int x, int y) { return x % 8 >= 6 || y % 8 >= 6; }},
    };
    return rows;
}

void BM_AnalyzeContourHostile(benchmark::State& state) {
    const auto& row = hostileRows()[static_cast<size_t>(state.range(0) / 2)];
    const bool card = state.range(0) % 2 == 1;
    cv::Mat mask;
    if (row.on) {
        mask = paintMask(row.size, row.on);
    } else {
        cv::Mat values(row.size, CV_8UC1);
        cv::RNG(50).fill(values, cv::RNG::UNIFORM, 0, 100);
        mask = values < 50;
    }
    const int scale = static_cast<int>(row.size.width / 0.13f);
    if (card) {
        const sim::scene::PlacedDocument doc{
            sim::scene::kId1, {row.size.width * 0.5f, row.size.height * 0.5f}, 0.0f};
        const cv::Rect box = sim::scene::documentRect(doc, scale).boundingRect();
        mask(cv::Rect(box.x - 20, box.y - 20, box.width + 40, box.height + 40) &
             cv::Rect(0, 0, mask.cols, mask.rows))
            .setTo(0);
        mask.setTo(255, sim::scene::renderMask(mask.size(), scale, {doc}));
    }
    vidrasense::DocumentDetect detect;
    vidrasense::DocumentPosition position{};
    analyzeEachIteration(state, mask, scale, detect, position);
    state.counters["limit"] = static_cast<double>(detect.searchLimit(mask));
    state.counters["found"] = position.docType == vidrasense::kDocTypeId1 ? 1 : 0;
    state.SetLabel(std::string(row.name) + (card ? " + card" : "") + " " +
                   std::to_string(row.size.width) + "x" + std::to_string(row.size.height));
}

}  // namespace

BENCHMARK(BM_AnalyzeContourHostile)->DenseRange(0, 23)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyzeContourLattice)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindContoursBaseline)->Arg(640)->Arg(1024)->Arg(1500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyzeContour)->Arg(640)->Arg(1024)->Arg(1500)->Unit(benchmark::kMillisecond);
