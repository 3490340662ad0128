// The processor time of threads, for tests that bound the work done after a stop: unlike the
// wall clock it does not grow while a busy machine runs other threads.
#pragma once

#include <pthread.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <thread>

namespace vidrasense::testing {

// The processor time a stopped worker or search may take before it ends: 100 ms, as a host needs.
// The sanitizer trees allow twice that: their allocator gives OpenCV's temporaries fresh memory
// at every call, so one call that cannot be interrupted costs more there (the bordered copy of
// the mask inside the contour tracing makes it some 70 ms on a 1500 x 3000 mask at a load of four
// times the cores, against 28 ms in a release build), and the benchmarks give the release
// figures.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr double kStopCpuBoundMs = 200.0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr double kStopCpuBoundMs = 200.0;
#else
inline constexpr double kStopCpuBoundMs = 100.0;
#endif
#else
inline constexpr double kStopCpuBoundMs = 100.0;
#endif

inline double clockMs(clockid_t clock) {
    timespec now{};
    if (clock_gettime(clock, &now) != 0)
        return -1.0;
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) * 1e-6;
}

// The calling thread's processor time in milliseconds.
inline double ownCpuMs() {
    return clockMs(CLOCK_THREAD_CPUTIME_ID);
}

// Another running thread's processor time in milliseconds; negative when it cannot be read.
inline double threadCpuMs(pthread_t thread) {
    clockid_t clock{};
    if (pthread_getcpuclockid(thread, &clock) != 0)
        return -1.0;
    return clockMs(clock);
}

// Waits until thread has spent ms of processor time beyond from, or until over() holds (the work
// ended first). Polls every millisecond: the wait follows the thread's work, not the wall clock.
inline void waitForCpu(pthread_t thread, double from, double ms,
                       const std::function<bool()>& over) {
    while (!over()) {
        const double now = threadCpuMs(thread);
        if (now < 0.0 || now - from >= ms)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace vidrasense::testing
