// One round of the older readers' live-video presence sensor (the light the module asks for,
// the capture, the unlit second capture and the difference when it asks for both, the hand-over
// to the detection module) on the live-video bench reader, beside the detection module's own
// pass over the same pair of frames in the same run.
#include <benchmark/benchmark.h>
#include <platform/win32.h>
#include <time.h>

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "Capture.h"
#include "OlderReaders.h"
#include "access/ReaderLibrary.h"
#include "bench/SimBench.h"
#include "ci/ILight.h"
#include "ci/IReaderDevice.h"
#include "ci/IVideoChip.h"
#include "modularity/ModuleOrchestrator.h"
#include "ri/CSensorFullVideo.h"
#include "vidrasense/PassImages.h"
#include "vidrasense/Vidrasense.h"

namespace {

// The sensor hands its frames to the detection module of its process, as in the library.
common::modularity::ModuleRegistration<vidrasense::Vidrasense> detection;

constexpr int kLiveMode = 15;  // 512 x 384
// The MT9T001's glass, about 0.13 m across the frame.
constexpr float kKResolution = 0.13f;
constexpr int kRawKind = 2;

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The live-video bench reader opened and started with its live-video sensor, the card on the
// glass, its frames rendered once and served again.
struct OlderVideoReader {
    std::unique_ptr<sim::bench::SimBench> bench;
    std::shared_ptr<IReaderDevice> device;
    ri::CSensorFullVideo* sensor = nullptr;

    bool open() {
        platform::clock::useVirtual(0);
        bench = sim::bench::SimBench::make("older-video");
        bench->plug();
        bench->olderReader(0).video().frames().setReuseFrames(true);
        device = OpenReaderDevice(bench->olderReader(0).path().c_str(), 0);
        if (!device || device->Initialize(1, 1, true, false, false) != 0)
            return false;
        sensor = dynamic_cast<ri::CSensorFullVideo*>(device->GetSensor(false));
        // The run sizes the frame buffers; stopped again at once, its thread still waits out
        // its start on the bench's clock, which nothing moves here.
        return sensor != nullptr && readertool::watchWholeGlass(*sensor) == 0 &&
               sensor->RunSensor() == 0 && sensor->StopSensor() == 0;
    }
    ~OlderVideoReader() {
        if (device)
            ReleaseReaderDevice(std::move(device), true);
        bench.reset();
        platform::clock::useReal();
    }
};

void BM_OlderFullVideoRound(benchmark::State& state) {
    OlderVideoReader reader;
    if (!reader.open()) {
        state.SkipWithError("the live-video reader did not start");
        return;
    }
    sim::legacy::SimLegacyFrameEngine& frames = reader.bench->olderReader(0).video().frames();
    const std::size_t readsBefore = frames.readCount();
    for (auto _ : state) {
        int present = 0;
        if (reader.sensor->GetStateReal(&present) != 0) {
            state.SkipWithError("a round failed");
            break;
        }
        benchmark::DoNotOptimize(present);
    }
    if (state.iterations() > 0)
        state.counters["frames_per_round"] = static_cast<double>(frames.readCount() - readsBefore) /
                                             static_cast<double>(state.iterations());
}
BENCHMARK(BM_OlderFullVideoRound)->Unit(benchmark::kMillisecond);

// The round the sensor runs when the module asks for the difference picture (light request
// 31): infrared on, a capture, the light off, a second capture, their saturating difference,
// the hand-over. Built from the reader's own parts, since which light the module asks for
// depends on its history.
void BM_OlderTwoFrameRound(benchmark::State& state) {
    OlderVideoReader reader;
    if (!reader.open()) {
        state.SkipWithError("the live-video reader did not start");
        return;
    }
    std::int32_t width = 0, height = 0, bytes = 0;
    readertool::frameSize(*reader.device, kLiveMode, &width, &height, &bytes);
    IVideoChip* chip = reader.device->GetVideoChip();
    ILight* light = reader.device->GetLight(false);
    std::vector<std::uint8_t> first(static_cast<std::size_t>(bytes));
    std::vector<std::uint8_t> second(first.size());
    if (chip == nullptr || light == nullptr || chip->SetVideoMode(kLiveMode) != 0) {
        state.SkipWithError("no live video");
        return;
    }
    for (auto _ : state) {
        if (light->SetLight(LM_IR, 0) != 0 ||
            chip->GetRawFrame(first.data(), static_cast<unsigned>(bytes)) != 0 ||
            light->SetLight(LM_OFF, 0) != 0 ||
            chip->GetRawFrame(second.data(), static_cast<unsigned>(bytes)) != 0) {
            state.SkipWithError("a capture failed");
            break;
        }
        cv::Mat lit(height, width, CV_8UC1, first.data());
        const cv::Mat unlit(height, width, CV_8UC1, second.data());
        cv::subtract(lit, unlit, lit);
        benchmark::DoNotOptimize(reader.sensor->IsDocumentAvailable(first.data(), LM_IR_OFF_VD));
    }
}
BENCHMARK(BM_OlderTwoFrameRound)->Unit(benchmark::kMillisecond);

// The worker's pass over the infrared and the unlit frame of the same reader: their difference
// and the analysis.
void BM_ModulePassOnTheOlderFramePair(benchmark::State& state) {
    cv::setNumThreads(1);
    OlderVideoReader reader;
    if (!reader.open()) {
        state.SkipWithError("the live-video reader did not start");
        return;
    }
    readertool::RawFrame ir, off;
    readertool::StepFailure failure;
    if (!readertool::grabFrame(*reader.device, kLiveMode, LM_IR, ir, failure) ||
        !readertool::grabFrame(*reader.device, kLiveMode, LM_OFF, off, failure)) {
        state.SkipWithError("no frames");
        return;
    }
    const cv::Mat irFrame(ir.height, ir.width, CV_8UC1, ir.pixels.data());
    const cv::Mat offFrame(off.height, off.width, CV_8UC1, off.pixels.data());
    vidrasense::VideoDetection detector;
    vidrasense::prepareDetector(detector, kKResolution, -1, 0);
    vidrasense::PassImages images;
    for (auto _ : state) {
        const double start = threadSeconds();
        images.clear();
        int scale = static_cast<int>(static_cast<float>(ir.width) / kKResolution);
        int frameScale = scale;
        images.add(irFrame, kRawKind, frameScale);
        frameScale = scale;
        images.add(offFrame, kRawKind, frameScale);
        detector.setScale(frameScale);
        benchmark::DoNotOptimize(images.analyse(detector, vidrasense::eIM_ImageDiffIR, frameScale));
        state.SetIterationTime(threadSeconds() - start);
    }
}
BENCHMARK(BM_ModulePassOnTheOlderFramePair)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
