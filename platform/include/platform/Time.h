// Time services, all driven by one clock that tests may switch to virtual time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/Types.h"

void Sleep(DWORD milliseconds);
DWORD GetTickCount();
ULONGLONG GetTickCount64();
BOOL QueryPerformanceCounter(LARGE_INTEGER* counter);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
void GetLocalTime(SYSTEMTIME* time);
void GetSystemTime(SYSTEMTIME* time);
void GetSystemTimeAsFileTime(FILETIME* time);

namespace platform::clock {

// Milliseconds since the clock's origin (process start, or the virtual start).
std::uint64_t nowMs();
// Microseconds, for performance counters.
std::uint64_t nowUs();
// Nanoseconds, for scope traces.
std::uint64_t nowNs();
// Switches to virtual time starting at startMs; Sleep then advances it at once.
void useVirtual(std::uint64_t startMs = 0);
// Back to the steady real clock (the default).
void useReal();
bool isVirtual();
// Moves virtual time forward; ignored in real mode.
void advance(std::uint64_t ms);
void advanceNs(std::uint64_t ns);
// Local wall-clock time in virtual mode, as milliseconds since the Unix epoch at virtual 0.
void setVirtualEpochMs(std::uint64_t unixMs);
// Local time of day now: the real wall clock, or the virtual epoch plus virtual time.
SYSTEMTIME localTime();

// Virtual mode: a timed wait that no one ends within a short real slice counts as timed out
// and moves virtual time on by its timeout, so tests never wait for real timeouts.
inline constexpr int kVirtualWaitSliceMs = 20;

// Waits on cv until pred holds or timeoutMs passes (INFINITE waits for ever); returns pred().
template <typename Lock, typename Pred>
bool waitFor(std::condition_variable_any& cv, Lock& lock, DWORD timeoutMs, Pred pred) {
    if (timeoutMs == INFINITE) {
        cv.wait(lock, pred);
        return true;
    }
    if (!isVirtual())
        return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
    const auto slice = std::chrono::milliseconds(
        timeoutMs < static_cast<DWORD>(kVirtualWaitSliceMs) ? timeoutMs : kVirtualWaitSliceMs);
    if (cv.wait_for(lock, slice, pred))
        return true;
    advance(timeoutMs);
    return pred();
}

}  // namespace platform::clock
