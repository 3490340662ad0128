// What the sensor capture benchmarks share: the full-resolution frame they move and the memcpy
// of it each capture is set beside.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace benchci {

inline constexpr std::uint32_t kFrameBytes = 2048 * 1536;

inline void setBytes(benchmark::State& state, std::size_t bytes = kFrameBytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytes));
}

// memcpy of as many bytes as a capture moves: the floor each capture is set beside.
inline void memcpyBytes(benchmark::State& state, std::size_t bytes) {
    std::vector<std::uint8_t> source(bytes, 0x5A);
    std::vector<std::uint8_t> target(bytes);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), bytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    setBytes(state, bytes);
}

inline void BM_MemcpyFrame(benchmark::State& state) {
    memcpyBytes(state, kFrameBytes);
}

}  // namespace benchci
