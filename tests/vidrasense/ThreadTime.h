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
// No step between two looks at the stop touches fresh memory of a frame's size any more (on a
// busy machine the first touch of a few megabytes alone took 70-250 ms of a thread's time). The
// sanitizer trees still allow twice that: at a load of six times the cores one stopped analysis
// of a 1500 x 3000 frame of dots took 150 ms there, outside the contour search, for a cause not
// found yet; the release figures are the benchmarks'.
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

// Whether the tree runs under ThreadSanitizer, which makes every pass many times slower.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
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
