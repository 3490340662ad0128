// The five-megapixel sensor's streamed JPEG delivery at 640 x 480: the driver's frame thread
// fills its buffers from the sensor model running at full speed while the caller takes each
// newest frame (the rate shows as frames per second, completion_to_return_us the time from the
// end of a frame's read to the return of the copy that took it); against memcpy of the caller's
// buffer.
#include <benchmark/benchmark.h>
#include <platform/Time.h>
#include <platform/win32.h>

#include <memory>
#include <vector>

#include "FirmwareHub.h"
#include "FrameBench.h"
#include "camreader/SimOv5640.h"
#include "chips/CCamOV5640_2.h"
#include "ci/IVideoChip.h"
#include "ci/TimeStamp.h"

namespace {

using namespace sim::camreader;

constexpr std::size_t kBufferBytes = 640 * 480;

constexpr PortInitParams kPort{0x3312, 30};

void BM_MemcpyJpegBuffer(benchmark::State& state) {
    benchci::memcpyBytes(state, kBufferBytes);
}
BENCHMARK(BM_MemcpyJpegBuffer)->Unit(benchmark::kMicrosecond);

// Each iteration waits for the thread's next frame and copies it out.
void BM_Ov5640ThreadDeliveryJpegMode6(benchmark::State& state) {
    platform::clock::useVirtual(0);
    {
        citest::FakeReader reader;
        reader.bridge().setSpeedByte(4);
        if (reader.open() != 0) {
            state.SkipWithError("open failed");
            return;
        }
        SimOv5640Pair pair([] { return false; });
        pair.attachTo(reader.bus());
        simConnectBlockWrites(reader.bridge(), reader.bus());
        citest::FirmwareHub hub(reader, &kPort);
        auto chip = std::make_unique<ci::CCamOV5640_2>();
        const VideoChipInitParams params{1, 0, 0, 0, 1};
        if (chip->Initialize(&hub, &params) != 0) {
            state.SkipWithError("sensor set-up failed");
            return;
        }
        SimLitGroups lit;
        lit.white = true;
        pair.alwaysPowered().connectFrames(
            {&reader.sim().frames(), &reader.bridge(), [lit] { return lit; }, nullptr, true});
        simConnectFrameStart(reader.bridge(), pair, false);
        int jpeg = 1;
        if (chip->SetVideoMode(6) != 0 || chip->ExecuteCommand(VEC_SET_JPEG_MODE, &jpeg) != 0) {
            state.SkipWithError("mode set-up failed");
            return;
        }
        // Frames from here on run on the real clock, so the read stamps give real latencies;
        // the exposure and light stamps are renewed on it, and the first frames wait them out.
        platform::clock::useReal();
        chip->CalcAndSetExpose(0x073C, static_cast<int>(chip->exposure(1)));
        TimeStamp light{};
        light.SetNow();
        chip->ExecuteCommand(VEC_SET_LAST_LIGHT_TIME, &light);
        std::vector<std::uint8_t> buffer(kBufferBytes);
        int warm = -1;
        for (int i = 0; i < 50 && warm != 0; ++i)
            warm = chip->GetRawFrame(buffer.data(), static_cast<unsigned>(kBufferBytes));
        if (warm != 0) {
            state.SkipWithError("no first frame");
            return;
        }
        double latencyNs = 0.0;
        for (auto _ : state) {
            if (chip->GetRawFrame(buffer.data(), static_cast<unsigned>(kBufferBytes)) != 0) {
                state.SkipWithError("no frame");
                break;
            }
            const auto returned = static_cast<std::int64_t>(platform::clock::nowNs());
            benchmark::DoNotOptimize(buffer.data());
            state.PauseTiming();
            latencyNs += static_cast<double>(returned - chip->lastCopiedFrame().readEnd);
            pair.alwaysPowered().clearWrites();
            reader.clearLogs();
            state.ResumeTiming();
        }
        state.counters["completion_to_return_us"] =
            benchmark::Counter(latencyNs / 1000.0, benchmark::Counter::kAvgIterations);
        state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBufferBytes);
        chip->Uninitialize();
        chip.reset();
    }
    platform::devices::reset();
    platform::devicetree::reset();
    platform::clock::useReal();
}
BENCHMARK(BM_Ov5640ThreadDeliveryJpegMode6)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
