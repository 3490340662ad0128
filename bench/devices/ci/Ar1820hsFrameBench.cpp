// A full-resolution 12-bit frame of the 18-megapixel sensor (4896 x 3680): the driver's step
// from the completed packed transfer to the caller's 8-bit buffer, and the whole capture from
// the sensor model serving one pre-rendered frame; against memcpy of the same 8-bit bytes in
// the same run. The whole capture reports, per frame, the time the simulator spent serving the
// frame (sim_ms) and the rest (driver_ms) beside the total.
#include <benchmark/benchmark.h>
#include <platform/Time.h>
#include <platform/win32.h>

#include <chrono>
#include <memory>
#include <vector>

#include "FirmwareHub.h"
#include "FrameBench.h"
#include "camreader/SimAr1820hs.h"
#include "chips/CCamAR1820HS.h"
#include "imaging/Packed12To8.h"

namespace {

using namespace sim::camreader;

constexpr unsigned kWidth = 4896;
constexpr int kHeight = 3680;
constexpr std::size_t kFrameBytes = std::size_t{kWidth} * kHeight;
constexpr std::size_t kPackedBytes = kFrameBytes / 2 * 3;

void setBytes(benchmark::State& state) {
    benchci::setBytes(state, kFrameBytes);
}

void BM_MemcpyFrame8(benchmark::State& state) {
    benchci::memcpyBytes(state, kFrameBytes);
}
BENCHMARK(BM_MemcpyFrame8)->Unit(benchmark::kMillisecond);

// What GetRawFrameInternal does once the packed transfer has completed.
void BM_Raw12TransferTo8Bit(benchmark::State& state) {
    std::vector<std::uint8_t> packed(kPackedBytes);
    for (std::size_t i = 0; i < packed.size(); ++i)
        packed[i] = static_cast<std::uint8_t>(i * 37 + (i >> 9));
    std::vector<std::uint8_t> frame(kFrameBytes);
    imaging::BuildToneCurves12To8();
    for (auto _ : state) {
        imaging::ConvertPacked12To8(packed.data(), frame.data(), kWidth, kHeight);
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
    setBytes(state);
}
BENCHMARK(BM_Raw12TransferTo8Bit)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole capture; the driver's waits pass on the virtual clock. The frame-start request runs
// the sensor model on the caller's thread (rendering, packing, and copying into the queued
// reads), so that part is timed apart and reported beside the total.
void BM_Ar1820hsGetRawFrameMode38Raw12(benchmark::State& state) {
    platform::clock::useVirtual(0);
    {
        citest::FakeReader reader;
        if (reader.open() != 0) {
            state.SkipWithError("open failed");
            return;
        }
        auto sensor = simAttachAr1820hs(reader.bus());
        SimLitGroups lit;
        lit.white = true;
        sensor->connectFrames(
            {&reader.sim().frames(), &reader.bridge(), [lit] { return lit; }, nullptr, true});
        using Clock = std::chrono::steady_clock;
        Clock::duration inSimulator{};
        std::weak_ptr<SimAr1820hs> model = sensor;
        reader.bridge().onRequest(0xB1, [model, &inSimulator](const SimVendorRequest&) {
            const auto start = Clock::now();
            if (auto live = model.lock())
                live->startFrame();
            inSimulator += Clock::now() - start;
            return SimVendorReply{};
        });
        const PortInitParams port{0x3312, 30};
        citest::FirmwareHub hub(reader, &port);
        ci::CCamAR1820HS chip;
        const VideoChipInitParams params{1, 0, 0, 0, 1};
        if (chip.Initialize(&hub, &params) != 0 || chip.SetVideoMode(38) != 0) {
            state.SkipWithError("sensor set-up failed");
            return;
        }
        std::vector<std::uint8_t> frame(kFrameBytes);
        inSimulator = {};
        Clock::duration total{};
        for (auto _ : state) {
            const auto start = Clock::now();
            if (chip.GetRawFrame(frame.data(), static_cast<unsigned>(kFrameBytes)) != 0) {
                state.SkipWithError("bad frame");
                break;
            }
            benchmark::DoNotOptimize(frame.data());
            total += Clock::now() - start;
            state.PauseTiming();
            sensor->clearWrites();
            reader.clearLogs();
            state.ResumeTiming();
        }
        setBytes(state);
        const auto ms = [](Clock::duration d) {
            return std::chrono::duration<double, std::milli>(d).count();
        };
        state.counters["sim_ms"] =
            benchmark::Counter(ms(inSimulator), benchmark::Counter::kAvgIterations);
        state.counters["driver_ms"] =
            benchmark::Counter(ms(total - inSimulator), benchmark::Counter::kAvgIterations);
    }
    platform::devices::reset();
    platform::devicetree::reset();
    platform::clock::useReal();
}
BENCHMARK(BM_Ar1820hsGetRawFrameMode38Raw12)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
