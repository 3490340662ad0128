// A full-resolution capture through the three-megapixel sensor's driver from a frame the model
// rendered before, against memcpy of the same bytes in the same run; and the model's rendering
// of one full frame of a document scene.
#include <benchmark/benchmark.h>
#include <platform/win32.h>

#include <memory>
#include <vector>

#include "FakeReader.h"
#include "FirmwareHub.h"
#include "FrameBench.h"
#include "camreader/SimMt9t001.h"
#include "camscene/SimSceneRenderer.h"
#include "chips/CCamMT9T001.h"

namespace {

using benchci::BM_MemcpyFrame;
using benchci::kFrameBytes;
using benchci::setBytes;

// Separates the cost of bringing a full-resolution frame through the driver from the cost of
// producing one in the model. Both benchmarks take their scene settings from here, but only the
// rendering one adds a document. The capture path is built from the reader outwards, sensor model,
// hub, firmware and chip, and runs on the virtual clock; the rendering path calls the renderer
// directly with a request filled in by hand.
sim::scene::SceneSettings fullFrameScene() {
    sim::scene::SceneSettings settings;
    settings.frameSize =
        cv::Size(sim::camreader::SimMt9t001::kArrayWidth, sim::camreader::SimMt9t001::kArrayHeight);
    settings.noiseSigma = 2.0f;
    return settings;
}

// The shared header defines this benchmark but does not register it, so each program that wants
// the baseline must do so itself.
BENCHMARK(BM_MemcpyFrame);

void BM_GetRawFrameFullResolution(benchmark::State& state) {
    platform::clock::useVirtual(0);
    {
        citest::FakeReader reader;
        if (reader.open() != 0) {
            state.SkipWithError("open failed");
            return;
        }
        auto sensor = sim::camreader::simAttachMt9t001(reader.bus());
        sensor->connectFrames({&reader.sim().frames(), &reader.bridge(),
                               [] { return sim::camreader::SimLitGroups{true}; },
                               std::make_shared<sim::camscene::SimSceneRenderer>(fullFrameScene()),
                               true});
        citest::FirmwareHub hub(reader);
        hub.GetFirmware()->Initialize(&hub);
        ci::CCamMT9T001 chip;
        const VideoChipInitParams params{1, 0, 0, 0, 0};
        std::vector<std::uint8_t> frame(kFrameBytes);
        // The checks stop at the first failure, so no frame is asked of a chip that failed to
        // initialise or refused the mode. The frame fetched here is untimed and keeps
        // first-capture work out of the loop.
        if (chip.Initialize(&hub, &params) != 0 || chip.SetVideoMode(1) != 0 ||
            chip.GetRawFrame(frame.data(), kFrameBytes) != 0) {
            state.SkipWithError("no first frame");
        } else {
            for (auto _ : state) {
                if (chip.GetRawFrame(frame.data(), kFrameBytes) != 0) {
                    state.SkipWithError("bad frame");
                    break;
                }
                benchmark::DoNotOptimize(frame.data());
            }
            setBytes(state);
        }
    }
    // The simulated devices are reset only after the scope above has destroyed the objects that
    // used them.
    platform::devices::reset();
    platform::devicetree::reset();
    platform::clock::useReal();
}
BENCHMARK(BM_GetRawFrameFullResolution);

void BM_RenderFullFrame(benchmark::State& state) {
    sim::camscene::SimSceneRenderer renderer(fullFrameScene());
    renderer.withScene([](sim::scene::SimScene& scene) {
        // The position is half of 2048 × 1536, the size requested below.
        scene.addDocument({sim::scene::kId3, {1024, 768}, 7.0f});
    });
    sim::camreader::SimFrameRequest request;
    request.width = 2048;
    request.height = 1536;
    // View and output have equal sizes, so the request covers one view site per output pixel.
    request.viewWidth = 2048;
    request.viewHeight = 1536;
    request.siteScale = {0.3f, 0.3f, 0.3f, 0.3f};
    request.lit.white = true;
    std::vector<std::uint8_t> frame(kFrameBytes);
    for (auto _ : state) {
        renderer.render(request, frame.data());
        benchmark::DoNotOptimize(frame.data());
    }
    setBytes(state);
}
BENCHMARK(BM_RenderFullFrame)->Unit(benchmark::kMillisecond);

}  // namespace
