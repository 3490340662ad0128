// One pass of the live-video presence sensor through the reader library, as its thread makes it:
// the frames grabbed, the JPEG decoded or the infrared-minus-unlit difference taken, and the
// frame handed to the detection module with the sensor's own detection pass. Beside it, in the
// same run, the detection module's own analysis of the same frames ("module_ms"), the work the
// hand-over sets going on the module's worker.
#include <benchmark/benchmark.h>
#include <platform/win32.h>
#include <time.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "Watch.h"
#include "access/ModelTables.h"
#include "access/ReaderLibrary.h"
#include "bench/SimBench.h"
#include "ci/ILight.h"
#include "ci/IReaderDevice.h"
#include "ci/IVideoChip.h"
#include "imaging/ImageCommands.h"
#include "imaging/ImageRegistry.h"
#include "modularity/ResultContainer.h"
#include "sensors/CCamSensorFullVideo.h"
#include "vidrasense/PassImages.h"
#include "vidrasense/VideoDetection.h"
#include "vidrasense/Vidrasense.h"

namespace {

constexpr int kVideoInfrared = 27;
// The module's image kinds: raw frames and decoded JPEG frames as the sensor passes them.
constexpr int kRawKind = 2;
constexpr int kGreyKind = 7;
// Frame-mode kinds of document-bounds command 6 and the modes they give on these readers.
constexpr int kFrameModeCommand = 6;

double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A bench reader opened through the library's entry with the video presence sensor, a card on
// the glass, its thread parked after one start (the buffers and the JPEG flag set up), and
// the video mode of frameKind programmed with the infrared settings.
class Rig {
public:
    Rig(const char* benchName, int frameKind, bool jpeg) {
        platform::clock::useVirtual(0);
        bench_ = sim::bench::SimBench::make(benchName);
        bench_->plug();
        bench_->reader(0).applyStep({0, sim::scene::SceneEvent::Place, 0.45f, 0.5f, 3.0f});
        device_ = OpenReaderDevice(bench_->reader(0).reader().pathA().c_str(), 0);
        if (!device_ || device_->Initialize(1, 1, true, false, false) != 0)
            return;
        sensor_ = dynamic_cast<ci::CCamSensorFullVideo*>(device_->GetSensor(false));
        chip_ = device_->GetVideoChip();
        light_ = device_->GetLight(false);
        if (sensor_ == nullptr || chip_ == nullptr || light_ == nullptr)
            return;
        std::int32_t on = jpeg ? 1 : 0;
        chip_->ExecuteCommand(VEC_SET_JPEG_MODE, &on);
        if (sensor_->DocBoundsExecCommand(kFrameModeCommand, frameKind, nullptr) != 0 ||
            !readertool::watchWholeFrame(*sensor_) || sensor_->RunSensor() != 0 ||
            sensor_->StopSensor() != 0)
            return;
        if (chip_->GetPreferredVideoMode(frameKind, &mode_) != 0 ||
            VideoModeToFrameSize(mode_, &width_, &height_, &bytes_) != 0 ||
            chip_->SetVideoMode(mode_) != 0 ||
            device_->RestoreSettings(mode_, kVideoInfrared, 1, 1) != 0)
            return;
        lit_.assign(static_cast<std::size_t>(bytes_), 0);
        unlit_.assign(static_cast<std::size_t>(bytes_), 0);
        ready_ = true;
    }
    ~Rig() {
        if (device_)
            ReleaseReaderDevice(std::move(device_), true);
        bench_.reset();
        platform::devices::reset();
        platform::devicetree::reset();
        platform::clock::useReal();
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    bool ready() const { return ready_; }
    int width() const { return width_; }
    int height() const { return height_; }
    std::vector<std::uint8_t>& lit() { return lit_; }
    std::vector<std::uint8_t>& unlit() { return unlit_; }
    ci::CCamSensorFullVideo& sensor() { return *sensor_; }

    bool grab(int light, std::vector<std::uint8_t>& into) {
        return light_->SetLight(light, 0) == 0 &&
               chip_->GetRawFrame(into.data(), static_cast<unsigned>(bytes_)) == 0;
    }

private:
    std::unique_ptr<sim::bench::SimBench> bench_;
    std::shared_ptr<IReaderDevice> device_;
    ci::CCamSensorFullVideo* sensor_ = nullptr;
    IVideoChip* chip_ = nullptr;
    ILight* light_ = nullptr;
    int mode_ = 0;
    std::int32_t width_ = 0, height_ = 0, bytes_ = 0;
    std::vector<std::uint8_t> lit_, unlit_;
    bool ready_ = false;
};

// The module's own pass over images as its worker gets them.
double modulePassSeconds(const cv::Mat& first, const cv::Mat* second, int kind, int imageKind) {
    vidrasense::VideoDetection detector;
    vidrasense::prepareDetector(detector, 0.14294055f, -1, 0);
    vidrasense::PassImages images;
    const double start = threadSeconds();
    int scale = static_cast<int>(static_cast<float>(first.cols) / 0.14294055f);
    int frameScale = scale;
    images.add(first, kind, frameScale);
    if (second != nullptr) {
        frameScale = scale;
        images.add(*second, kind, frameScale);
    }
    detector.setScale(frameScale);
    benchmark::DoNotOptimize(images.analyse(detector, imageKind, frameScale));
    return threadSeconds() - start;
}

void reportModule(benchmark::State& state, double passSeconds, double moduleSeconds) {
    if (state.iterations() == 0)
        return;
    const double n = static_cast<double>(state.iterations());
    state.counters["pass_ms"] = passSeconds / n * 1000.0;
    state.counters["module_ms"] = moduleSeconds / n * 1000.0;
    state.counters["x_module"] = moduleSeconds > 0 ? passSeconds / moduleSeconds : 0.0;
}

// The AR1820HS at 2448 x 1840 raw: infrared frame, unlit frame, their saturating difference,
// the sensor's detection pass on it.
void BM_SensorPassRaw2448(benchmark::State& state) {
    Rig rig("fx3-ar1820hs", 2, false);
    if (!rig.ready()) {
        state.SkipWithError("reader set-up failed");
        return;
    }
    std::vector<std::uint8_t> difference(rig.lit().size());
    double passSeconds = 0.0;
    double moduleSeconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!rig.grab(kVideoInfrared, rig.lit()) || !rig.grab(LM_OFF, rig.unlit())) {
            state.SkipWithError("no frame");
            break;
        }
        const cv::Mat lit(rig.height(), rig.width(), CV_8UC1, rig.lit().data());
        const cv::Mat unlit(rig.height(), rig.width(), CV_8UC1, rig.unlit().data());
        cv::Mat diff(rig.height(), rig.width(), CV_8UC1, difference.data());
        cv::subtract(lit, unlit, diff);
        benchmark::DoNotOptimize(rig.sensor().IsDocumentAvailable(difference.data(), LM_IR));
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed);
        passSeconds += elapsed;
        moduleSeconds += modulePassSeconds(lit, &unlit, kRawKind, vidrasense::eIM_ImageDiffIR);
    }
    reportModule(state, passSeconds, moduleSeconds);
}
BENCHMARK(BM_SensorPassRaw2448)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The AR1335 at 2100 x 1560 JPEG: the infrared frame grabbed as the co-processor compresses
// it, decoded and handed over by the sensor's detection pass.
void BM_SensorPassJpeg2100(benchmark::State& state) {
    Rig rig("fx3-ar1335", 0, true);
    if (!rig.ready()) {
        state.SkipWithError("reader set-up failed");
        return;
    }
    double passSeconds = 0.0;
    double moduleSeconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!rig.grab(kVideoInfrared, rig.lit())) {
            state.SkipWithError("no frame");
            break;
        }
        benchmark::DoNotOptimize(rig.sensor().IsDocumentAvailable(rig.lit().data(), LM_IR));
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed);
        passSeconds += elapsed;
        // The module's pass on the same frame, decoded as the sensor decoded it.
        std::uint32_t length = 0;
        std::memcpy(&length, rig.lit().data(), sizeof length);
        ResultContainer* decoded = nullptr;
        if (imaging::DecodeImageFromMemory(rig.lit().data() + 4, static_cast<int>(length),
                                           &decoded) != 0 ||
            decoded == nullptr) {
            state.SkipWithError("frame does not decode");
            break;
        }
        const auto* image = static_cast<const RawImageContainer*>(decoded->payload);
        const cv::Mat grey(rig.height(), rig.width(), CV_8UC1, image->bits);
        moduleSeconds +=
            modulePassSeconds(grey, nullptr, kGreyKind, vidrasense::eIM_ImageOriginalIR);
        imaging::FreeAllImages();
    }
    reportModule(state, passSeconds, moduleSeconds);
}
BENCHMARK(BM_SensorPassJpeg2100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
