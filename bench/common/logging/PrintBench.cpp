// Cost of a print call with logging off and on, beside an empty call measured in the same run.
#include <benchmark/benchmark.h>
#include <platform/win32.h>

#include "logging/Log.h"
#include "logging/Logger.h"

namespace {

[[gnu::noinline]] void emptyCall(int level, int value) {
    benchmark::DoNotOptimize(level);
    benchmark::DoNotOptimize(value);
}

void BM_EmptyCall(benchmark::State& state) {
    for (auto _ : state)
        emptyCall(3, 5);
}
BENCHMARK(BM_EmptyCall);

void BM_PrintLoggingOff(benchmark::State& state) {
    common::log::Logger::instance()->setEnabled(false);
    for (auto _ : state)
        common::log::print("", 3, "CI", "x=%d", 5);
}
BENCHMARK(BM_PrintLoggingOff);

void BM_PrintLoggingOnCaptured(benchmark::State& state) {
    platform::debugOutput::startCapture();
    common::log::Logger::instance()->setEnabled(true);
    std::size_t lines = 0;
    for (auto _ : state) {
        common::log::print("", 3, "CI", "x=%d", 5);
        // Keep the capture from growing without bound during long runs.
        if (++lines % 4096 == 0) {
            state.PauseTiming();
            benchmark::DoNotOptimize(platform::debugOutput::takeCaptured());
            state.ResumeTiming();
        }
    }
    common::log::Logger::instance()->setEnabled(false);
    platform::debugOutput::stopCapture();
}
BENCHMARK(BM_PrintLoggingOnCaptured);

// A dropped level-4 line is still rendered while logging is on.
void BM_PrintVerboseLoggingOn(benchmark::State& state) {
    platform::debugOutput::startCapture();
    common::log::Logger::instance()->setEnabled(true);
    for (auto _ : state)
        common::log::print("", 4, "CI", "x=%d", 5);
    common::log::Logger::instance()->setEnabled(false);
    platform::debugOutput::stopCapture();
}
BENCHMARK(BM_PrintVerboseLoggingOn);

}  // namespace
