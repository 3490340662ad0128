// The calibration's frame analysis of a full-resolution frame beside the image library's
// histogram alone on the same frame, and one CalibrateV on the simulated sensor, in frames
// taken and milliseconds.
#include <benchmark/benchmark.h>
#include <platform/win32.h>

#include <chrono>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "FakeReader.h"
#include "FirmwareHub.h"
#include "camreader/SimMt9t001.h"
#include "camscene/SimSceneRenderer.h"
#include "chips/CCamMT9T001.h"
#include "chips/ParallelCalibration.h"

namespace {

// Compares the cost of examining one frame with the cost of a whole calibration. The two per-frame
// benchmarks build the same synthetic pattern before their timed loops, so their times and byte
// rates can be set side by side. The calibration benchmark does not use that pattern: it drives
// the chip driver through a simulated reader whose sensor model renders a scene. Its set-up has an
// order: virtual clock, open reader, attached and connected sensor, firmware, then chip.
constexpr int kWidth = 2048;
constexpr int kHeight = 1536;

// A frame with every grey level and the colour sites unequal.
std::vector<std::uint8_t> testFrame() {
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(kWidth) * kHeight);
    // The column step of 3 has no common factor with 256, so 256 neighbouring pixels of a row take
    // each grey level once. Odd rows get 40 extra: row 0 starts at 0, row 1 at 7 + 40 = 47.
    for (int row = 0; row < kHeight; ++row)
        for (int col = 0; col < kWidth; ++col)
            frame[static_cast<std::size_t>(row) * kWidth + col] =
                static_cast<std::uint8_t>((row * 7 + col * 3 + (row & 1) * 40) & 0xFF);
    return frame;
}

void BM_CalcHistOnly(benchmark::State& state) {
    std::vector<std::uint8_t> frame = testFrame();
    // The matrix only wraps the vector's memory, so the vector must outlive it and keep its size.
    const cv::Mat image(kHeight, kWidth, CV_8UC1, frame.data());
    const int channels[] = {0};
    const int bins[] = {256};
    // The upper bound is exclusive: 256 is what lets level 255 be counted, one bin per level.
    const float range[] = {0, 256};
    const float* ranges[] = {range};
    for (auto _ : state) {
        // Declared inside the loop, so each iteration also pays for allocating the result.
        cv::Mat hist;
        cv::calcHist(&image, 1, channels, cv::Mat(), hist, 1, bins, ranges);
        benchmark::DoNotOptimize(hist.data);
    }
    // Widening comes before the multiplication, as 683 frames of 3,145,728 bytes already exceed a
    // 32-bit int.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kWidth * kHeight);
}
BENCHMARK(BM_CalcHistOnly)->Unit(benchmark::kMillisecond);

void BM_AnalyseFrame(benchmark::State& state) {
    std::vector<std::uint8_t> frame = testFrame();
    ci::FrameAnalysis a;
    for (auto _ : state) {
        ci::ParallelCalibration::Analyse(ci::mt9t001CalibrationProfile(), frame.data(),
                                         static_cast<unsigned>(frame.size()), kWidth, kHeight,
                                         240, 1, &a);
        benchmark::DoNotOptimize(a);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kWidth * kHeight);
}
BENCHMARK(BM_AnalyseFrame)->Unit(benchmark::kMillisecond);

// One light-1 calibration at full resolution: brightness, colour and brightness again. The
// virtual clock takes the sensor's waits; the time is the host's work.
void BM_CalibrateVFullResolution(benchmark::State& state) {
    platform::clock::useVirtual(0);
    {
        citest::FakeReader reader;
        if (reader.open() != 0) {
            state.SkipWithError("open failed");
            return;
        }
        sim::scene::SceneSettings settings;
        settings.frameSize = cv::Size(sim::camreader::SimMt9t001::kArrayWidth,
                                      sim::camreader::SimMt9t001::kArrayHeight);
        auto sensor = sim::camreader::simAttachMt9t001(reader.bus());
        sensor->connectFrames({&reader.sim().frames(), &reader.bridge(),
                               [] { return sim::camreader::SimLitGroups{true}; },
                               std::make_shared<sim::camscene::SimSceneRenderer>(settings)});
        citest::FirmwareHub hub(reader);
        hub.GetFirmware()->Initialize(&hub);
        ci::CCamMT9T001 chip;
        const VideoChipInitParams params{1, 0, 0, 0, 0};
        if (chip.Initialize(&hub, &params) != 0) {
            state.SkipWithError("no chip");
        } else {
            std::size_t frames = 0;
            for (auto _ : state) {
                // Without this, later iterations would start with the table the previous one left
                // behind.
                chip.ClearCalibrationTable();
                // The sensor's count keeps running, so the difference is taken: 12 before and 20
                // after add 8.
                const std::size_t before = sensor->framesPutOut();
                if (chip.CalibrateV(1, 1, 1) != 0)
                    state.SkipWithError("calibration failed");
                frames += sensor->framesPutOut() - before;
            }
            // The library divides the sum by the iterations, so 24 frames over 3 calibrations show
            // as 8.
            state.counters["frames"] = benchmark::Counter(
                static_cast<double>(frames), benchmark::Counter::kAvgIterations);
        }
    }
    platform::clock::useReal();
}
BENCHMARK(BM_CalibrateVFullResolution)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
