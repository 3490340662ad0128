// Time services, all driven by one clock that tests may switch to virtual time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/ProcessWatch.h"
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
// Virtual time that moves only while no thread of the process runs, and then to the earliest
// deadline of the threads waiting on it (Sleep, spend, timed waits): what the threads see then
// does not depend on the machine's speed or load.
void useLockstep(std::uint64_t startMs = 0);
// Back to the steady real clock (the default).
void useReal();
bool isVirtual();
bool isLockstep();
// Moves virtual time forward at once, whatever the threads do; ignored in real mode.
void advance(std::uint64_t ms);
void advanceNs(std::uint64_t ns);
// This thread spends ms of virtual time, as a simulated device at work: in lockstep it waits
// until the clock has got there; other virtual time moves at once; nothing in real mode.
void spend(std::uint64_t ms);
// The computation this thread is about to make counts for us of lockstep time: it waits that
// long first, so what it computes is seen after its input by exactly that much, however fast
// the machine. Nothing in other modes, where the computation's own time counts.
void computeFor(std::uint64_t us);
// Local wall-clock time in virtual mode, as milliseconds since the Unix epoch at virtual 0.
void setVirtualEpochMs(std::uint64_t unixMs);
// Local time of day now: the real wall clock, or the virtual epoch plus virtual time.
SYSTEMTIME localTime();

// Virtual mode: a timed wait that no one ends counts as timed out and moves virtual time on by
// its timeout, so tests never wait for real timeouts. No one ends it once it has lasted this
// slice of real time and every other thread of the process is asleep, or they have spent the
// slice's processor time without ending it: a thread that a busy machine keeps waiting for a
// processor still ends the wait in time.
inline constexpr int kVirtualWaitSliceMs = 20;

namespace lockstep {

// How long a waiting thread sleeps between two looks at the clock and the process: short at
// first, then longer while the process keeps running.
inline constexpr int kShortSliceUs = 100;
inline constexpr int kSliceUs = 1000;
// A thread that runs this long without waiting no longer holds the clock, so that one that
// spins cannot stop it for ever. Counted in the processor time the other threads of the process
// spend, not in real time: on a busy machine a thread that computes gets a share of a processor
// only, and the clock must not give up on it for that. One that polls in real time, spending
// next to none, holds the clock at most twenty times this long in real time.
inline constexpr int kBusyLimitMs = 3000;
// A waiting thread that has not looked at the clock for this long is blocked elsewhere (on a
// lock that a waiting thread holds): the waits behind it are served.
inline constexpr int kStalledMs = 200;

// How many waits were served because another thread ran past kBusyLimitMs: none, where every
// thread of the process waits on the clock for what it waits for.
std::uint64_t busyLimitServes();

// While one lives, the waits its thread begins are served before other threads' waits with the
// same deadline, whichever began first: a thread that plays a script against simulated devices
// then always acts before (never after, by a race) a device's step due at the same time.
class FirstAtEqualDeadlines {
public:
    FirstAtEqualDeadlines();
    ~FirstAtEqualDeadlines();
    FirstAtEqualDeadlines(const FirstAtEqualDeadlines&) = delete;
    FirstAtEqualDeadlines& operator=(const FirstAtEqualDeadlines&) = delete;

private:
    const bool outer_;
};

// One thread's wait on lockstep time until a deadline, registered while it lasts. The waits
// are served one at a time, by deadline and then in the order they began; a wait begun inside
// another one on the same thread (a predicate that sleeps) stands in for it until it ends.
class Wait {
public:
    // wake, when given, is notified when this wait may have become due.
    explicit Wait(std::uint64_t deadlineNs, std::condition_variable_any* wake = nullptr);
    ~Wait();
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;

    // True when this wait may be served now: it is the first and no other thread of the
    // process runs (or the clock has left lockstep). Nothing moves yet.
    bool look();
    // Serves the wait looked at: the clock moves to its deadline if it is not there yet. False,
    // and nothing moved, when a wait began or ended or the clock moved since the look.
    bool serve();
    // Both: for a wait that nothing but the clock ends.
    bool due();
    // How long to sleep before the next look.
    std::chrono::microseconds slice() const;
    // Sleeps one slice, or less when this wait may have become due.
    void rest();
    // Tells the waiting thread to look again (the clock's own use, under its lock).
    void wake();

private:
    void enter();
    void leave();

    const std::uint64_t deadlineNs_;
    std::condition_variable_any* const wakeAny_;
    std::condition_variable_any wakeOwn_;
    Wait* const outer_;
    std::uint64_t order_ = 0;
    bool registered_ = false;
    bool suspended_ = false;  // while a wait inside this one stands in for it
    std::chrono::steady_clock::time_point lookedAt_{};
    std::uint64_t seenChanges_ = 0;
    int sliceUs_ = kShortSliceUs;
    // When other threads were first seen running at this virtual time, and the processor time
    // they had spent then.
    std::uint64_t busyAtNs_ = 0;
    bool busyCounted_ = false;
    std::chrono::nanoseconds busySince_{};
    std::chrono::steady_clock::time_point busySinceReal_{};
};

}  // namespace lockstep

// Waits on cv until pred holds or timeoutMs passes (INFINITE waits for ever); returns pred().
template <typename Lock, typename Pred>
bool waitFor(std::condition_variable_any& cv, Lock& lock, DWORD timeoutMs, Pred pred) {
    if (timeoutMs == INFINITE) {
        cv.wait(lock, pred);
        return true;
    }
    if (!isVirtual())
        return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
    if (isLockstep()) {
        // A predicate may take what it waits for (an auto-reset event): it is asked once a look.
        if (timeoutMs == 0)
            return pred();
        const std::uint64_t deadlineNs = nowNs() + static_cast<std::uint64_t>(timeoutMs) * 1000000;
        if (pred())
            return true;
        lockstep::Wait wait(deadlineNs, &cv);
        while (true) {
            // The lock is not held while the process is looked at: a thread blocked on it would
            // count as waiting, though it is about to end this wait. It is held from the last
            // look at the predicate until the clock has moved, so that what ended the wait just
            // before the look is not taken for a timeout.
            lock.unlock();
            const bool quiet = wait.look();
            lock.lock();
            if (pred())
                return true;
            if (quiet && wait.serve())
                return false;
            cv.wait_for(lock, wait.slice());
            if (pred())
                return true;
        }
    }
    process::IdleWait wait(std::chrono::milliseconds(
        timeoutMs < static_cast<DWORD>(kVirtualWaitSliceMs) ? timeoutMs : kVirtualWaitSliceMs));
    while (true) {
        if (cv.wait_for(lock, wait.rest(), pred))
            return true;
        // Not under the lock: a thread blocked on it would count as asleep.
        lock.unlock();
        const bool idle = wait.idle();
        lock.lock();
        if (pred())
            return true;
        if (idle)
            break;
    }
    advance(timeoutMs);
    return pred();
}

}  // namespace platform::clock
