// The one clock behind every time service, real or virtual.
#include "platform/Time.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <map>
#include <thread>
#include <utility>

#include "platform/ProcessWatch.h"

namespace platform::clock {
namespace {

using Steady = std::chrono::steady_clock;

struct State {
    Steady::time_point origin = Steady::now();
    std::atomic<bool> isVirtual{false};
    std::atomic<bool> isLockstep{false};
    std::atomic<std::uint64_t> virtualNs{0};
    std::atomic<std::uint64_t> virtualEpochMs{1767225600000ULL};  // 2026-01-01 00:00:00 UTC
};

State& state() {
    static State s;
    return s;
}

// The threads waiting on lockstep time. Every move of the clock in lockstep is made under its
// mutex.
struct Registry {
    std::mutex mutex;
    // By deadline, then by the order the waits began (those of a thread that goes first at
    // equal deadlines before the others).
    std::map<std::pair<std::uint64_t, std::uint64_t>, lockstep::Wait*> waits;
    std::uint64_t nextOrder = 0;
    // Counts registrations, departures and moves: a look at the process taken before a change
    // decides nothing after it.
    std::uint64_t changes = 0;
};

Registry& registry() {
    static Registry r;
    return r;
}

thread_local lockstep::Wait* tlInnermostWait = nullptr;
thread_local bool tlFirstAtEqualDeadlines = false;
// The order of a wait of a thread that goes first at equal deadlines has this bit clear.
constexpr std::uint64_t kLaterAtEqualDeadlines = 1ULL << 63;

std::atomic<std::uint64_t> gBusyLimitServes{0};

// How many times kBusyLimitMs of real time a thread that runs without spending processor time
// (one that polls) may hold the lockstep clock.
constexpr int kPollerFactor = 20;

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

namespace {

// Waits begun in lockstep end when the clock leaves it.
void leaveLockstep() {
    if (!state().isLockstep.exchange(false))
        return;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    ++r.changes;
    for (auto& [key, wait] : r.waits)
        wait->wake();
}

}  // namespace

void useVirtual(std::uint64_t startMs) {
    State& s = state();
    leaveLockstep();
    s.virtualNs = startMs * 1000000;
    s.isVirtual = true;
}

void useLockstep(std::uint64_t startMs) {
    State& s = state();
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    s.virtualNs = startMs * 1000000;
    s.isVirtual = true;
    s.isLockstep = true;
    ++r.changes;
}

void useReal() {
    state().isVirtual = false;
    leaveLockstep();
}

bool isVirtual() {
    return state().isVirtual;
}

bool isLockstep() {
    return state().isLockstep;
}

void advance(std::uint64_t ms) {
    advanceNs(ms * 1000000);
}

void advanceNs(std::uint64_t ns) {
    State& s = state();
    if (!s.isVirtual)
        return;
    if (!s.isLockstep) {
        s.virtualNs += ns;
        return;
    }
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    s.virtualNs += ns;
    ++r.changes;
    if (!r.waits.empty())
        r.waits.begin()->second->wake();
}

namespace {

void lockstepWait(std::uint64_t ns) {
    if (ns == 0) {
        std::this_thread::yield();
        return;
    }
    lockstep::Wait wait(state().virtualNs + ns);
    while (!wait.due())
        wait.rest();
}

}  // namespace

void spend(std::uint64_t ms) {
    State& s = state();
    if (!s.isVirtual)
        return;
    if (!s.isLockstep) {
        advance(ms);
        return;
    }
    lockstepWait(ms * 1000000);
}

void computeFor(std::uint64_t us) {
    if (isLockstep())
        lockstepWait(us * 1000);
}

namespace lockstep {

FirstAtEqualDeadlines::FirstAtEqualDeadlines() : outer_(tlFirstAtEqualDeadlines) {
    tlFirstAtEqualDeadlines = true;
}

FirstAtEqualDeadlines::~FirstAtEqualDeadlines() {
    tlFirstAtEqualDeadlines = outer_;
}

Wait::Wait(std::uint64_t deadlineNs, std::condition_variable_any* wake)
    : deadlineNs_(deadlineNs), wakeAny_(wake), outer_(tlInnermostWait) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (outer_ != nullptr && outer_->registered_) {
        // The outer wait's thread is busy in this one: its deadline must not hold the clock.
        outer_->leave();
        outer_->suspended_ = true;
    }
    order_ = r.nextOrder++ | (tlFirstAtEqualDeadlines ? 0 : kLaterAtEqualDeadlines);
    enter();
    tlInnermostWait = this;
}

Wait::~Wait() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    leave();
    if (outer_ != nullptr && outer_->suspended_) {
        outer_->suspended_ = false;
        outer_->enter();
    }
    tlInnermostWait = outer_;
}

// Under the registry's mutex.
void Wait::enter() {
    Registry& r = registry();
    r.waits.emplace(std::make_pair(deadlineNs_, order_), this);
    registered_ = true;
    lookedAt_ = Steady::now();
    sliceUs_ = kShortSliceUs;
    ++r.changes;
    // This thread is about to wait: the first one may be able to go on.
    if (r.waits.begin()->second != this)
        r.waits.begin()->second->wake();
}

// Under the registry's mutex; the next wait is told it may be first now.
void Wait::leave() {
    if (!registered_)
        return;
    Registry& r = registry();
    const bool first = r.waits.begin()->second == this;
    r.waits.erase(std::make_pair(deadlineNs_, order_));
    registered_ = false;
    ++r.changes;
    if (first && !r.waits.empty())
        r.waits.begin()->second->wake();
}

// Under the registry's mutex.
void Wait::wake() {
    if (wakeAny_ != nullptr)
        wakeAny_->notify_all();
    else
        wakeOwn_.notify_all();
}

bool Wait::look() {
    State& s = state();
    Registry& r = registry();
    std::uint64_t now = 0;
    {
        std::lock_guard lock(r.mutex);
        const auto real = Steady::now();
        lookedAt_ = real;
        seenChanges_ = r.changes;
        if (!s.isLockstep)
            return true;
        // The first wait whose thread still looks at the clock is served, and only by its own
        // thread: the others, whatever their deadline, keep waiting.
        for (const auto& [key, wait] : r.waits) {
            if (wait == this)
                break;
            if (real - wait->lookedAt_ < std::chrono::milliseconds(kStalledMs)) {
                sliceUs_ = kSliceUs;  // woken when it is this wait's turn
                return false;
            }
        }
        now = s.virtualNs;
    }
    if (platform::process::othersAsleep())
        return true;
    const platform::process::OthersTime spent = platform::process::othersProcessorTime();
    const auto real = Steady::now();
    // Each move of the clock short of the deadline starts the count again; once the deadline
    // has passed, a thread that keeps moving the clock (advance) must not keep it from its turn.
    if (!busyCounted_ || (busyAtNs_ != now && busyAtNs_ < deadlineNs_)) {
        busyCounted_ = true;
        busySince_ = spent.atMost;
        busySinceReal_ = real;
        busyAtNs_ = now;
    }
    // A thread that polls in real time, sleeping between its looks, spends little processor
    // time: far more real time than the limit lets the clock go on all the same.
    if (spent.atLeast - busySince_ >= std::chrono::milliseconds(kBusyLimitMs) ||
        real - busySinceReal_ >= std::chrono::milliseconds(kBusyLimitMs) * kPollerFactor) {
        gBusyLimitServes.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    // Most threads that run at a wait's turn are about to wait themselves.
    sliceUs_ = std::min(2 * sliceUs_, kSliceUs);
    return false;
}

bool Wait::serve() {
    State& s = state();
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (s.isLockstep && s.virtualNs < deadlineNs_) {
        if (r.changes != seenChanges_)
            return false;
        s.virtualNs = deadlineNs_;
    }
    leave();
    return true;
}

bool Wait::due() {
    return look() && serve();
}

std::uint64_t busyLimitServes() {
    return gBusyLimitServes.load(std::memory_order_relaxed);
}

std::chrono::microseconds Wait::slice() const {
    return std::chrono::microseconds(sliceUs_);
}

void Wait::rest() {
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    wakeOwn_.wait_for(lock, slice());
}

}  // namespace lockstep

void setVirtualEpochMs(std::uint64_t unixMs) {
    state().virtualEpochMs = unixMs;
}

SYSTEMTIME localTime() {
    return wallTime(true);
}

}  // namespace platform::clock

void Sleep(DWORD milliseconds) {
    if (platform::clock::isLockstep()) {
        platform::clock::spend(milliseconds);
        return;
    }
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
