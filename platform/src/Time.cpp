// The one clock behind every time service, real or virtual.
#include "platform/Time.h"

#include <atomic>
#include <ctime>
#include <thread>

namespace platform::clock {
namespace {

using Steady = std::chrono::steady_clock;

struct State {
    Steady::time_point origin = Steady::now();
    std::atomic<bool> isVirtual{false};
    std::atomic<std::uint64_t> virtualNs{0};
    std::atomic<std::uint64_t> virtualEpochMs{1767225600000ULL};  // 2026-01-01 00:00:00 UTC
};

State& state() {
    static State s;
    return s;
}

SYSTEMTIME fromTm(const std::tm& tm, int ms) {
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(tm.tm_year + 1900);
    st.wMonth = static_cast<WORD>(tm.tm_mon + 1);
    st.wDayOfWeek = static_cast<WORD>(tm.tm_wday);
    st.wDay = static_cast<WORD>(tm.tm_mday);
    st.wHour = static_cast<WORD>(tm.tm_hour);
    st.wMinute = static_cast<WORD>(tm.tm_min);
    st.wSecond = static_cast<WORD>(tm.tm_sec);
    st.wMilliseconds = static_cast<WORD>(ms);
    return st;
}

std::uint64_t wallUnixMs() {
    State& s = state();
    if (s.isVirtual)
        return s.virtualEpochMs + s.virtualNs / 1000000;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

SYSTEMTIME wallTime(bool local) {
    const std::uint64_t ms = wallUnixMs();
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    if (local)
        localtime_r(&secs, &tm);
    else
        gmtime_r(&secs, &tm);
    return fromTm(tm, static_cast<int>(ms % 1000));
}

}  // namespace

std::uint64_t nowNs() {
    State& s = state();
    if (s.isVirtual)
        return s.virtualNs;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - s.origin).count());
}

std::uint64_t nowUs() {
    return nowNs() / 1000;
}

std::uint64_t nowMs() {
    return nowUs() / 1000;
}

void useVirtual(std::uint64_t startMs) {
    State& s = state();
    s.virtualNs = startMs * 1000000;
    s.isVirtual = true;
}

void useReal() {
    state().isVirtual = false;
}

bool isVirtual() {
    return state().isVirtual;
}

void advance(std::uint64_t ms) {
    advanceNs(ms * 1000000);
}

void advanceNs(std::uint64_t ns) {
    State& s = state();
    if (s.isVirtual)
        s.virtualNs += ns;
}

void setVirtualEpochMs(std::uint64_t unixMs) {
    state().virtualEpochMs = unixMs;
}

SYSTEMTIME localTime() {
    return wallTime(true);
}

}  // namespace platform::clock

void Sleep(DWORD milliseconds) {
    if (platform::clock::isVirtual()) {
        platform::clock::advance(milliseconds);
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

DWORD GetTickCount() {
    return static_cast<DWORD>(platform::clock::nowMs());
}

ULONGLONG GetTickCount64() {
    return platform::clock::nowMs();
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* counter) {
    if (counter == nullptr)
        return FALSE;
    counter->QuadPart = static_cast<LONGLONG>(platform::clock::nowUs());
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (frequency == nullptr)
        return FALSE;
    frequency->QuadPart = 1000000;  // the counter counts microseconds
    return TRUE;
}

void GetLocalTime(SYSTEMTIME* time) {
    if (time != nullptr)
        *time = platform::clock::localTime();
}

void GetSystemTime(SYSTEMTIME* time) {
    if (time != nullptr)
        *time = platform::clock::wallTime(false);
}

void GetSystemTimeAsFileTime(FILETIME* time) {
    if (time == nullptr)
        return;
    // 100-ns intervals since 1601-01-01.
    constexpr std::uint64_t kUnixEpochIn1601 = 116444736000000000ULL;
    const std::uint64_t ticks = kUnixEpochIn1601 + platform::clock::wallUnixMs() * 10000ULL;
    time->dwLowDateTime = static_cast<DWORD>(ticks);
    time->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}
