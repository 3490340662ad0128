// The lit capture loop of video mode 1 (light on, one frame) through a reader opened with the
// library's entry, from a frame the sensor model rendered before, beside memcpy of the same
// bytes in the same run.
#include <benchmark/benchmark.h>
#include <platform/win32.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "access/ReaderLibrary.h"
#include "bench/SimBench.h"
#include "ci/ILight.h"
#include "ci/IReaderDevice.h"
#include "ci/IVideoChip.h"

namespace {

constexpr int kMode = 1;
// One byte a pixel, 3,145,728 bytes; the memcpy row and the capture row share this size, so their
// byte rates compare directly.
constexpr std::size_t kFrameBytes = 2048 * 1536;

void setBytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFrameBytes);
    // kIsRate divides the iteration count by the measured time, which turns it into frames per
    // second.
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_MemcpyFrame(benchmark::State& state) {
    std::vector<std::uint8_t> source(kFrameBytes, 0x5A);
    std::vector<std::uint8_t> target(kFrameBytes);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), kFrameBytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    setBytes(state);
}
BENCHMARK(BM_MemcpyFrame);

void BM_LitCaptureMode1(benchmark::State& state) {
    platform::clock::useVirtual(0);
    {
        // This inner scope makes the device and the bench go away before the platform resets below
        // it, while the clock is still virtual.
        std::unique_ptr<sim::bench::SimBench> bench = sim::bench::SimBench::make("fx3");
        bench->plug();
        bench->reader(0).reuseFrames(true);
        std::shared_ptr<IReaderDevice> device =
            OpenReaderDevice(bench->reader(0).reader().pathA().c_str(), 0);
        std::vector<std::uint8_t> frame(kFrameBytes);
        // The chain stops at the first step that fails, and the null test must come first. Its
        // last step captures a frame, so the cost of the first capture stays outside the timed
        // loop.
        if (!device || device->Initialize(1, 0, false, false, false) != 0 ||
            device->GetVideoChip()->SetVideoMode(kMode) != 0 ||
            device->RestoreSettings(kMode, LM_WHITE, 1, 1) != 0 ||
            device->GetLight(false)->SetLight(LM_WHITE, 0xFF) != 0 ||
            device->GetVideoChip()->GetRawFrame(frame.data(), kFrameBytes) != 0) {
            state.SkipWithError("no first frame");
        } else {
            for (auto _ : state) {
                // The light is set again before each capture, so an iteration costs one light
                // command plus one frame.
                if (device->GetLight(false)->SetLight(LM_WHITE, 0xFF) != 0 ||
                    device->GetVideoChip()->GetRawFrame(frame.data(), kFrameBytes) != 0) {
                    state.SkipWithError("bad frame");
                    break;
                }
                benchmark::DoNotOptimize(frame.data());
            }
            // A lit card, not an empty buffer, went through the loop.
            if (std::all_of(frame.begin(), frame.end(), [](std::uint8_t v) { return v == 0; }))
                state.SkipWithError("dark frames");
            setBytes(state);
        }
        // The device is null when opening failed. Otherwise ownership moves into the release call,
        // which runs while the bench it was opened on still exists.
        if (device)
            ReleaseReaderDevice(std::move(device), true);
    }
    platform::devices::reset();
    platform::devicetree::reset();
    // Puts back the real clock, so benchmarks run later in this process do not inherit the virtual
    // one.
    platform::clock::useReal();
}
BENCHMARK(BM_LitCaptureMode1)->Unit(benchmark::kMillisecond);

}  // namespace
