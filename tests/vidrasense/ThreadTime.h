// The processor time of threads, for tests that bound the work done after a stop: unlike the
// wall clock it does not grow while a busy machine runs other threads.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "ThreadSanitizer.h"

namespace vidrasense::testing {

// The processor time a stopped worker or search may take before it ends: 100 ms, as a host needs.
// No step between two looks at the stop touches fresh memory of a frame's size any more (on a
// busy machine the first touch of a few megabytes alone took 70-250 ms of a thread's time), and a
// stop frees no frame's buffer (under AddressSanitizer freeing one 18 MB buffer took a stopped
// worker 20-150 ms). ThreadSanitizer, which makes every step many times slower, still allows
// twice that; the release figures are the benchmarks'.
using pellawtest::kThreadSanitizer;
inline constexpr double kStopCpuBoundMs = kThreadSanitizer ? 200.0 : 100.0;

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

// What a stop asked in the middle of a work found.
struct StopOutcome {
    // The work ended before the stop was asked (it was quicker this time), or its thread's clock
    // could not be read: nothing to judge.
    bool endedFirst = false;
    // The work's processor time from the stop to its end, in milliseconds.
    double afterStopMs = 0.0;
};

// Runs work on a thread of its own with keepGoing set, clears keepGoing once that thread has
// spent ms of processor time (or at once when the work has ended), joins it and says how much
// processor time the work went on for after the stop. work looks at keepGoing, as stopped code
// does.
inline StopOutcome stopAfterCpu(std::atomic<bool>& keepGoing, double ms,
                                const std::function<void()>& work) {
    keepGoing = true;
    std::atomic<bool> done{false};
    std::atomic<double> endedMs{0.0};
    std::atomic<pthread_t> worker{};
    std::atomic<double> startMs{-1.0};
    std::thread thread([&] {
        worker = pthread_self();
        startMs = ownCpuMs();
        work();
        endedMs = ownCpuMs();
        done = true;
    });
    while (startMs.load() < 0.0)
        std::this_thread::yield();
    waitForCpu(worker.load(), startMs.load(), ms, [&] { return done.load(); });
    const bool endedFirst = done.load();
    const double askedMs = threadCpuMs(worker.load());
    keepGoing = false;
    thread.join();
    StopOutcome outcome;
    outcome.endedFirst = endedFirst || askedMs < 0.0;
    outcome.afterStopMs = endedMs.load() - askedMs;
    return outcome;
}

}  // namespace vidrasense::testing
