// Per-frame cost of the video state machine with a document at rest, against the pyramid
// smoothing of the same frame (the one pass every frame needs) as the baseline.
#include <cstdint>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include "scene/SimScene.h"
#include "vidrasense/FrameFunctions.h"
#include "vidrasense/VideoDetection.h"

namespace {

// Measures what one frame costs the video state machine once a document has settled, next to the
// smoothing pass alone. Both benchmarks render their synthetic frames before timing starts and are
// registered with the same three widths, so their figures can be compared size by size.
struct Frames {
    cv::Mat diff;
    cv::Mat ir;
};

Frames renderFrames(int width) {
    sim::scene::SceneSettings settings;
    // Keeps a 4:3 frame: width 640 gives 640 x 480 and 1500 gives 1500 x 1125. The document's
    // centre at 0.375 of the width is therefore half the height, 240 for the 480 rows.
    settings.frameSize = cv::Size(width, width * 3 / 4);
    settings.noiseSigma = 2.0f;
    sim::scene::SimScene scene(settings);
    scene.addDocument({sim::scene::kId1, {width * 0.5f, width * 0.375f}, 5.0f});
    Frames frames;
    frames.ir = scene.render(sim::scene::Light::Infrared);
    cv::subtract(frames.ir, scene.render(sim::scene::Light::Off), frames.diff);
    return frames;
}

void BM_SmoothFrameBaseline(benchmark::State& state) {
    const Frames frames = renderFrames(static_cast<int>(state.range(0)));
    cv::Mat smoothed;
    for (auto _ : state) {
        vidrasense::smoothFrame(frames.diff, smoothed);
        benchmark::DoNotOptimize(smoothed.data);
    }
}

void BM_AnalyzeFrame(benchmark::State& state) {
    const Frames frames = renderFrames(static_cast<int>(state.range(0)));
    vidrasense::VideoDetection detection;
    detection.setResolutionDivisor(0.13f);
    vidrasense::DocumentDetect::fillDocumentFormats(detection.documentFormats());
    std::int64_t now = 0;
    // Each reading of the clock is 1000 ms after the one before, so waits measured with it pass
    // within a few frames.
    detection.setMillisecondClock([&now] { return now += 1000; });  // settles at once
    cv::Mat reference = frames.ir.clone();
    // Untimed frames that bring the detector to rest, so that the loop below measures the settled
    // state and not the way to it.
    for (int i = 0; i < 8; ++i)
        detection.analyzeFrame(frames.diff, reference, vidrasense::eIM_ImageDiffIR);
    for (auto _ : state) {
        // Every call gets the same infrared pixels, whatever the previous one did to reference.
        // The copy is part of the measured time.
        reference = frames.ir.clone();
        benchmark::DoNotOptimize(
            detection.analyzeFrame(frames.diff, reference, vidrasense::eIM_ImageDiffIR));
    }
    // Checked after the loop: a run that ends in another state is reported as an error.
    if (detection.m_docStatusInt != vidrasense::eDS_DocumentPresent)
        state.SkipWithError("the document did not come to rest");
}

}  // namespace

BENCHMARK(BM_SmoothFrameBaseline)->Arg(640)->Arg(1024)->Arg(1500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyzeFrame)->Arg(640)->Arg(1024)->Arg(1500)->Unit(benchmark::kMillisecond);
