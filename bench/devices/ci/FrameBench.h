// What the sensor capture benchmarks share: the full-resolution frame they move and the memcpy
// of it each capture is set beside.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace benchci {

inline constexpr std::uint32_t kFrameBytes = 2048 * 1536;

inline void setBytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFrameBytes);
}

inline void BM_MemcpyFrame(benchmark::State& state) {
    std::vector<std::uint8_t> source(kFrameBytes, 0x5A);
    std::vector<std::uint8_t> target(kFrameBytes);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), kFrameBytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    setBytes(state);
}

}  // namespace benchci
