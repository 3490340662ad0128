// A mode-1 frame (3 MB) grabbed by the MT9P031 driver from its sensor model serving one
// pre-rendered frame, against memcpy of the same bytes in the same run; and the time the model
// takes to render such a frame from the scene.
#include <benchmark/benchmark.h>
#include <platform/win32.h>

#include <memory>
#include <vector>

#include "FakeReader.h"
#include "FirmwareHub.h"
#include "FrameBench.h"
#include "camreader/SimMt9p031.h"
#include "camscene/SimSceneRenderer.h"
#include "chips/CCamMT9P031.h"

namespace {

using namespace sim::camreader;

using benchci::BM_MemcpyFrame;
using benchci::kFrameBytes;
using benchci::setBytes;

sim::scene::SceneSettings sceneSettings() {
    sim::scene::SceneSettings settings;
    settings.frameSize = cv::Size(SimMt9p031::kArrayWidth, SimMt9p031::kArrayHeight);
    settings.noiseSigma = 2.0f;
    return settings;
}

std::shared_ptr<sim::camscene::SimSceneRenderer> documentScene() {
    auto renderer = std::make_shared<sim::camscene::SimSceneRenderer>(sceneSettings());
    renderer->withScene([](sim::scene::SimScene& scene) {
        scene.addDocument({sim::scene::kId3, {1296, 972}, 5.0f});
    });
    return renderer;
}

BENCHMARK(BM_MemcpyFrame);

// The driver's waits pass on the virtual clock; what is measured is the transfer path.
void BM_Mt9p031GetRawFrameMode1(benchmark::State& state) {
    platform::clock::useVirtual(0);
    {
        citest::FakeReader reader;
        if (reader.open() != 0) {
            state.SkipWithError("open failed");
            return;
        }
        auto sensor = simAttachMt9p031(reader.bus());
        SimLitGroups lit;
        lit.white = true;
        sensor->connectFrames({&reader.sim().frames(), &reader.bridge(), [lit] { return lit; },
                               documentScene(), true});
        citest::FirmwareHub hub(reader);
        ci::CCamMT9P031 chip;
        const VideoChipInitParams params{1, 0x20000000, 0, 0, 0};
        if (chip.Initialize(&hub, &params) != 0 || chip.SetVideoMode(1) != 0) {
            state.SkipWithError("sensor set-up failed");
            return;
        }
        chip.CalculateAndSetExpose(300);
        std::vector<std::uint8_t> frame(kFrameBytes);
        for (auto _ : state) {
            if (chip.GetRawFrame(frame.data(), kFrameBytes) != 0) {
                state.SkipWithError("bad frame");
                break;
            }
            benchmark::DoNotOptimize(frame.data());
            state.PauseTiming();
            sensor->clearWrites();  // the model's write log would grow without bound
            reader.clearLogs();
            state.ResumeTiming();
        }
        setBytes(state);
    }
    platform::devices::reset();
    platform::devicetree::reset();
    platform::clock::useReal();
}
BENCHMARK(BM_Mt9p031GetRawFrameMode1)->Unit(benchmark::kMillisecond);

// The request the model makes for mode 1 at a 30 ms exposure under white light.
void BM_Mt9p031RenderMode1Frame(benchmark::State& state) {
    auto renderer = documentScene();
    SimFrameRequest request;
    request.width = 2048;
    request.height = 1536;
    request.order = SimBayerOrder::GRBG;
    request.viewX = 0x120 - SimMt9p031::kFirstColumn;
    request.viewY = 0x102 - SimMt9p031::kFirstRow;
    request.viewWidth = 2048;
    request.viewHeight = 1536;
    request.siteScale = {0.3f, 0.3f, 0.3f, 0.3f};
    request.lit.white = true;
    std::vector<std::uint8_t> frame(kFrameBytes);
    for (auto _ : state) {
        renderer->render(request, frame.data());
        benchmark::DoNotOptimize(frame.data());
    }
}
BENCHMARK(BM_Mt9p031RenderMode1Frame)->Unit(benchmark::kMillisecond);

}  // namespace
