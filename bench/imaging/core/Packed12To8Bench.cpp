// Packed 12-bit to 8-bit conversion of a full sensor frame against memcpy of the same input.
// Each conversion reports "vs_memcpy": its input bytes per second as a fraction of the
// memcpy rate measured in the same run.
#include <omp.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "imaging/Packed12To8.h"

namespace {

constexpr unsigned kWidth = 4896;
constexpr int kRows = 3680;
constexpr std::size_t kPackedBytes = std::size_t{kWidth} / 2 * 3 * kRows;

const std::vector<std::uint8_t>& packedFrame() {
    static const std::vector<std::uint8_t> frame = [] {
        std::vector<std::uint8_t> bytes(kPackedBytes);
        std::mt19937 random(42);
        for (auto& b : bytes)
            b = static_cast<std::uint8_t>(random());
        return bytes;
    }();
    return frame;
}

// Bytes per second of memcpy over the frame, best of several copies.
double memcpyRate() {
    static const double rate = [] {
        std::vector<std::uint8_t> copy(packedFrame());
        double best = 0;
        for (int i = 0; i < 10; ++i) {
            const auto start = std::chrono::steady_clock::now();
            std::memcpy(copy.data(), packedFrame().data(), kPackedBytes);
            benchmark::DoNotOptimize(copy.data());
            benchmark::ClobberMemory();
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            best = std::max(best, static_cast<double>(kPackedBytes) / took.count());
        }
        return best;
    }();
    return rate;
}

void BM_Memcpy(benchmark::State& state) {
    // Both sides warm: the frame is made and the copy's pages are faulted in before timing.
    const std::vector<std::uint8_t>& frame = packedFrame();
    std::vector<std::uint8_t> copy(frame);
    for (auto _ : state) {
        std::memcpy(copy.data(), frame.data(), kPackedBytes);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackedBytes));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

// Argument: thread count, 0 for all available.
void BM_ConvertPacked12To8(benchmark::State& state) {
    const int previous = omp_get_max_threads();
    omp_set_num_threads(state.range(0) == 0 ? omp_get_num_procs()
                                            : static_cast<int>(state.range(0)));
    std::vector<std::uint8_t> out(std::size_t{kWidth} * kRows);
    imaging::BuildToneCurves12To8();
    const double baseline = memcpyRate();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        imaging::ConvertPacked12To8(packedFrame().data(), out.data(), kWidth, kRows);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    omp_set_num_threads(previous);
    const auto bytes = static_cast<double>(state.iterations()) * kPackedBytes;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["vs_memcpy"] = bytes / took.count() / baseline;
}
BENCHMARK(BM_ConvertPacked12To8)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
