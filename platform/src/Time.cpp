// The one clock behind every time service, real or virtual.
#include "platform/Time.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <thread>
#include <utility>
#include <vector>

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

// Looks at the other threads of the process through their status files, kept open: a look
// costs a directory read and a read per thread.
class TaskWatch {
public:
    // True when no other thread of the process ran between two looks: each one was asleep at
    // the moment the first look ended, and none has been woken since.
    bool othersWaiting() {
        std::lock_guard lock(mutex_);
        const long self = static_cast<long>(::syscall(SYS_gettid));
        return look(self, first_) && look(self, second_) && first_ == second_;
    }

private:
    struct Task {
        long tid;
        int fd;
    };
    // A thread's state at one look: its context switches, voluntary and not.
    struct Seen {
        long tid;
        unsigned long switches;
        bool operator==(const Seen& other) const {
            return tid == other.tid && switches == other.switches;
        }
    };

    static unsigned long fieldAfter(const char* text, const char* label) {
        const char* at = std::strstr(text, label);
        return at == nullptr ? 0 : std::strtoul(at + std::strlen(label), nullptr, 10);
    }

    // The threads now, in the order the directory lists them; false when it cannot be read.
    bool listThreads(std::vector<long>& tids) {
        tids.clear();
        if (dirFd_ < 0)
            dirFd_ = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd_ < 0 || ::lseek(dirFd_, 0, SEEK_SET) != 0)
            return false;
        alignas(8) char buffer[4096];
        while (true) {
            const long n = ::syscall(SYS_getdents64, dirFd_, buffer, sizeof buffer);
            if (n < 0)
                return false;
            if (n == 0)
                return true;
            for (long at = 0; at < n;) {
                // struct linux_dirent64: inode, offset, record length, type, name.
                unsigned short length = 0;
                std::memcpy(&length, buffer + at + 16, sizeof length);
                const char* name = buffer + at + 19;
                char* end = nullptr;
                const long tid = std::strtol(name, &end, 10);
                if (end != name && *end == '\0')
                    tids.push_back(tid);
                at += length;
            }
        }
    }

    // Every thread but self; false when one of them runs, is about to, or ended.
    bool look(long self, std::vector<Seen>& seen) {
        seen.clear();
        std::vector<long> tids;
        if (!listThreads(tids))
            return true;  // nothing to see: the clock moves as if every thread waited
        for (std::size_t i = tasks_.size(); i-- > 0;) {
            if (std::find(tids.begin(), tids.end(), tasks_[i].tid) == tids.end())
                forget(tasks_[i].tid);
        }
        for (const long tid : tids) {
            if (tid == self)
                continue;
            const int fd = fdOf(tid);
            char text[4096];
            const ssize_t n = fd < 0 ? -1 : ::pread(fd, text, sizeof text - 1, 0);
            if (n <= 0) {
                forget(tid);
                return false;
            }
            text[n] = '\0';
            const char* state = std::strstr(text, "\nState:");
            if (state == nullptr)
                return false;
            state += std::strlen("\nState:");
            while (*state == ' ' || *state == '\t')
                ++state;
            // Running or runnable, or inside the kernel for a moment (a write, a page fault).
            if (*state == 'R' || *state == 'D')
                return false;
            seen.push_back({tid, fieldAfter(text, "\nvoluntary_ctxt_switches:") +
                                     fieldAfter(text, "\nnonvoluntary_ctxt_switches:")});
        }
        return true;
    }

    int fdOf(long tid) {
        for (const Task& task : tasks_)
            if (task.tid == tid)
                return task.fd;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%ld/status", tid);
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            tasks_.push_back({tid, fd});
        return fd;
    }

    // An ended thread's file reads nothing, and its number may come back for another thread.
    void forget(long tid) {
        for (std::size_t i = 0; i < tasks_.size(); ++i) {
            if (tasks_[i].tid == tid) {
                ::close(tasks_[i].fd);
                tasks_.erase(tasks_.begin() + static_cast<std::ptrdiff_t>(i));
                return;
            }
        }
    }

    std::mutex mutex_;  // one look at a time
    int dirFd_ = -1;
    std::vector<Task> tasks_;
    std::vector<Seen> first_;
    std::vector<Seen> second_;
};

bool othersWaiting() {
    // Never destroyed: a thread may still wait while the process ends.
    static TaskWatch* const watch = new TaskWatch;
    return watch->othersWaiting();
}

std::chrono::nanoseconds cpuTime(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The processor time the other threads of the process have spent: what a thread that keeps
// running uses up, whatever share of the machine it gets.
std::chrono::nanoseconds othersCpuTime() {
    return cpuTime(CLOCK_PROCESS_CPUTIME_ID) - cpuTime(CLOCK_THREAD_CPUTIME_ID);
}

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
    if (othersWaiting())
        return true;
    const std::chrono::nanoseconds spent = othersCpuTime();
    const auto real = Steady::now();
    // Each move of the clock short of the deadline starts the count again; once the deadline
    // has passed, a thread that keeps moving the clock (advance) must not keep it from its turn.
    if (!busyCounted_ || (busyAtNs_ != now && busyAtNs_ < deadlineNs_)) {
        busyCounted_ = true;
        busySince_ = spent;
        busySinceReal_ = real;
        busyAtNs_ = now;
    }
    // A thread that polls in real time, sleeping between its looks, spends little processor
    // time: far more real time than the limit lets the clock go on all the same.
    if (spent - busySince_ >= std::chrono::milliseconds(kBusyLimitMs) ||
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
