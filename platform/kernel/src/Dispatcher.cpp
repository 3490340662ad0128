// Kernel clock, events, mutexes and waits. Every dispatcher object has its own lock and its own
// list of blocked waits, so two threads are ordered only by the objects they both use.
#include "kernel/Dispatcher.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "DispatcherState.h"
#include "kernel/Clock.h"
#include "platform/ProcessWatch.h"

namespace {

using Steady = std::chrono::steady_clock;

// 1601-01-01 to 1970-01-01 in 100-ns units.
constexpr std::uint64_t kUnixEpochAs1601 = 116444736000000000ULL;
// Virtual system time starts at 2026-01-01 00:00:00 UTC.
constexpr std::uint64_t kVirtualEpochAs1601 = kUnixEpochAs1601 + 1767225600ULL * 10000000ULL;
// How often a wait on virtual time without auto-advance looks at the clock again.
constexpr auto kVirtualPoll = std::chrono::milliseconds(2);

// The clock's words are read and written relaxed: time orders nothing between threads, and
// ThreadSanitizer must not take a look at the clock for synchronisation.
struct ClockState {
    Steady::time_point origin = Steady::now();
    std::atomic<bool> isVirtual{false};
    std::atomic<bool> autoAdvance{false};
    std::atomic<std::uint64_t> virtual100ns{0};
    std::atomic<std::size_t> blocked{0};  // threads inside a wait
};

ClockState& clockState() {
    static ClockState s;
    return s;
}

bool isVirtualClock() {
    return clockState().isVirtual.load(std::memory_order_relaxed);
}

std::uint64_t interruptTime() {
    ClockState& c = clockState();
    if (isVirtualClock())
        return c.virtual100ns.load(std::memory_order_relaxed);
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - c.origin).count() /
        100);
}

// Moves virtual time forward to at least target; never back.
void advanceTo(std::uint64_t target) {
    std::atomic<std::uint64_t>& now = clockState().virtual100ns;
    std::uint64_t current = now.load(std::memory_order_relaxed);
    while (current < target &&
           !now.compare_exchange_weak(current, target, std::memory_order_relaxed))
        ;
}

// One blocked wait. Setters of its objects satisfy it (WaitAny) or ask it to look again
// (WaitAll) under its mutex.
struct WaitBlock {
    std::mutex mutex;  // guards the fields below
    std::condition_variable woken;
    WAIT_TYPE type = WaitAny;
    ULONG_PTR thread = 0;
    bool done = false;   // WaitAny: satisfied or timed out; setters leave it alone then
    bool poked = false;  // WaitAll: one of the objects changed
    NTSTATUS status = STATUS_TIMEOUT;
};

// A wait's place in one object's list; lives on the waiter's stack.
struct WaitEntry {
    WaitBlock* block;
    ULONG index;
    WaitEntry* next;
};

DISPATCHER_HEADER* headerOf(PVOID object) {
    return static_cast<DISPATCHER_HEADER*>(object);
}

void lockHeader(DISPATCHER_HEADER* h) {
    for (;;) {
        ULONG_PTR expected = 0;
        if (__atomic_compare_exchange_n(&h->Lock, &expected, 1, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return;
        std::this_thread::yield();
    }
}

void unlockHeader(DISPATCHER_HEADER* h) {
    __atomic_store_n(&h->Lock, 0, __ATOMIC_RELEASE);
}

class HeaderLock {
public:
    explicit HeaderLock(DISPATCHER_HEADER* h) : h_(h) { lockHeader(h_); }
    ~HeaderLock() { unlockHeader(h_); }
    HeaderLock(const HeaderLock&) = delete;
    HeaderLock& operator=(const HeaderLock&) = delete;

private:
    DISPATCHER_HEADER* h_;
};

bool isSignalledForLocked(const DISPATCHER_HEADER* h, ULONG_PTR thread) {
    if (h->Type == kDispatcherMutex)
        return h->Owner == 0 || h->Owner == thread;
    return h->SignalState > 0;
}

// A satisfied wait takes what it waited for: an auto-reset event resets, a mutex is owned.
void consumeForLocked(DISPATCHER_HEADER* h, ULONG_PTR thread) {
    if (h->Type == kDispatcherSynchronizationEvent) {
        h->SignalState = 0;
    } else if (h->Type == kDispatcherMutex) {
        h->Owner = thread;
        --h->SignalState;  // counts recursive acquisitions downwards from 1
    }
}

// After h became signalled: satisfies its waits in arrival order for as long as it stays
// signalled for them.
void releaseWaitersLocked(DISPATCHER_HEADER* h) {
    for (auto* e = static_cast<WaitEntry*>(h->WaitList); e != nullptr; e = e->next) {
        WaitBlock& w = *e->block;
        std::scoped_lock lock(w.mutex);
        if (w.type == WaitAll) {
            w.poked = true;
            w.woken.notify_one();
            continue;
        }
        if (w.done)
            continue;
        if (!isSignalledForLocked(h, w.thread))
            return;  // taken: an auto-reset event or a mutex serves one wait at a time
        consumeForLocked(h, w.thread);
        w.done = true;
        w.status = STATUS_WAIT_0 + static_cast<NTSTATUS>(e->index);
        w.woken.notify_one();
    }
}

void linkLocked(DISPATCHER_HEADER* h, WaitEntry* entry) {
    auto** tail = reinterpret_cast<WaitEntry**>(&h->WaitList);
    while (*tail != nullptr)
        tail = &(*tail)->next;
    entry->next = nullptr;
    *tail = entry;
    __atomic_add_fetch(&h->Waiters, 1, __ATOMIC_RELAXED);
}

void unlink(DISPATCHER_HEADER* h, WaitEntry* entry) {
    const HeaderLock lock(h);
    for (auto** link = reinterpret_cast<WaitEntry**>(&h->WaitList); *link != nullptr;
         link = &(*link)->next) {
        if (*link == entry) {
            *link = entry->next;
            __atomic_sub_fetch(&h->Waiters, 1, __ATOMIC_RELAXED);
            return;
        }
    }
}

// Deadline in interrupt-time units; false for "none" (wait for ever).
bool deadlineFor(PLARGE_INTEGER timeout, std::uint64_t& deadline) {
    if (timeout == nullptr)
        return false;
    const std::uint64_t now = interruptTime();
    if (timeout->QuadPart < 0) {
        deadline = now + static_cast<std::uint64_t>(-timeout->QuadPart);
    } else {
        LARGE_INTEGER system{};
        KeQuerySystemTime(&system);
        const LONGLONG relative = timeout->QuadPart - system.QuadPart;
        deadline = now + (relative > 0 ? static_cast<std::uint64_t>(relative) : 0);
    }
    return true;
}

// Blocks on the wait's own condition until ready() or the deadline; false when the deadline
// came first. On virtual time the clock is looked at again every poll; with auto-advance the
// clock moves to the deadline once nothing but the clock will end the wait (see IdleWait).
template <typename Ready>
bool sleepUntil(std::unique_lock<std::mutex>& lock, WaitBlock& w, Ready ready, bool hasDeadline,
                std::uint64_t deadline) {
    ClockState& c = clockState();
    while (!ready()) {
        if (!hasDeadline) {
            w.woken.wait(lock);
            continue;
        }
        const std::uint64_t now = interruptTime();
        if (now >= deadline)
            return false;
        if (!isVirtualClock()) {
            w.woken.wait_for(lock, std::chrono::nanoseconds((deadline - now) * 100));
            continue;
        }
        if (!c.autoAdvance.load(std::memory_order_relaxed)) {
            w.woken.wait_for(lock, kVirtualPoll);
            continue;
        }
        platform::process::IdleWait idle{
            std::chrono::milliseconds(platform::kernel::clock::kAutoAdvanceSliceMs)};
        while (!ready() && isVirtualClock() && c.autoAdvance.load(std::memory_order_relaxed) &&
               interruptTime() < deadline) {
            if (w.woken.wait_for(lock, idle.rest(), ready))
                break;
            // Not under the wait's mutex: a setter blocked on it would count as asleep.
            lock.unlock();
            const bool nothingEnds = idle.idle();
            lock.lock();
            if (nothingEnds && !ready())
                advanceTo(deadline);
        }
    }
    return true;
}

struct BlockedCount {
    BlockedCount() { clockState().blocked.fetch_add(1, std::memory_order_relaxed); }
    ~BlockedCount() { clockState().blocked.fetch_sub(1, std::memory_order_relaxed); }
};

NTSTATUS waitAny(ULONG count, PVOID objects[], PLARGE_INTEGER timeout) {
    std::uint64_t deadline = 0;
    const bool hasDeadline = deadlineFor(timeout, deadline);
    WaitBlock w;
    w.type = WaitAny;
    w.thread = platform::kernel::detail::currentThreadNumber();
    WaitEntry entries[MAXIMUM_WAIT_OBJECTS];
    ULONG linked = 0;
    for (; linked < count; ++linked) {
        DISPATCHER_HEADER* h = headerOf(objects[linked]);
        const HeaderLock headerLock(h);
        std::scoped_lock lock(w.mutex);
        if (w.done)
            break;
        if (isSignalledForLocked(h, w.thread)) {
            consumeForLocked(h, w.thread);
            w.done = true;
            w.status = STATUS_WAIT_0 + static_cast<NTSTATUS>(linked);
            break;
        }
        entries[linked] = WaitEntry{&w, linked, nullptr};
        linkLocked(h, &entries[linked]);
    }
    {
        std::unique_lock lock(w.mutex);
        if (!w.done) {
            const BlockedCount blocked;
            if (!sleepUntil(
                    lock, w, [&] { return w.done; }, hasDeadline, deadline)) {
                w.done = true;
                w.status = STATUS_TIMEOUT;
            }
        }
    }
    for (ULONG i = 0; i < linked; ++i)
        unlink(headerOf(objects[i]), &entries[i]);
    return w.status;
}

NTSTATUS waitAll(ULONG count, PVOID objects[], PLARGE_INTEGER timeout) {
    std::uint64_t deadline = 0;
    const bool hasDeadline = deadlineFor(timeout, deadline);
    // Locked together in one order, so two such waits cannot hold each other up.
    DISPATCHER_HEADER* headers[MAXIMUM_WAIT_OBJECTS];
    for (ULONG i = 0; i < count; ++i)
        headers[i] = headerOf(objects[i]);
    std::sort(headers, headers + count);
    const ULONG distinct = static_cast<ULONG>(std::unique(headers, headers + count) - headers);
    WaitBlock w;
    w.type = WaitAll;
    w.thread = platform::kernel::detail::currentThreadNumber();
    WaitEntry entries[MAXIMUM_WAIT_OBJECTS];
    for (;;) {
        for (ULONG i = 0; i < distinct; ++i)
            lockHeader(headers[i]);
        bool all = true;
        for (ULONG i = 0; i < distinct && all; ++i)
            all = isSignalledForLocked(headers[i], w.thread);
        const bool late = !all && hasDeadline && interruptTime() >= deadline;
        if (all) {
            for (ULONG i = 0; i < distinct; ++i)
                consumeForLocked(headers[i], w.thread);
        } else if (!late) {
            w.poked = false;
            for (ULONG i = 0; i < distinct; ++i) {
                entries[i] = WaitEntry{&w, i, nullptr};
                linkLocked(headers[i], &entries[i]);
            }
        }
        for (ULONG i = distinct; i > 0; --i)
            unlockHeader(headers[i - 1]);
        if (all)
            return STATUS_SUCCESS;
        if (late)
            return STATUS_TIMEOUT;
        {
            std::unique_lock lock(w.mutex);
            const BlockedCount blocked;
            sleepUntil(
                lock, w, [&] { return w.poked; }, hasDeadline, deadline);
        }
        for (ULONG i = 0; i < distinct; ++i)
            unlink(headers[i], &entries[i]);
    }
}

void initializeHeader(DISPATCHER_HEADER* h, UCHAR type, LONG signalState) {
    // Initialisation is not synchronised, as on Windows: nobody may use the object meanwhile.
    h->Type = type;
    h->SignalState = signalState;
    h->Owner = 0;
    h->Waiters = 0;
    h->Lock = 0;
    h->WaitList = nullptr;
}

}  // namespace

namespace platform::kernel::detail {

void signalObject(DISPATCHER_HEADER* header) {
    const HeaderLock lock(header);
    header->SignalState = 1;
    releaseWaitersLocked(header);
}

// The thread's own descriptor: never 0, unique among live threads, and read without
// thread-local storage of this library, which a service that loads the driver with it holds
// as dynamic TLS and frees as a thread ends, while the thread may still be in a wait here.
ULONG_PTR currentThreadNumber() {
    return static_cast<ULONG_PTR>(pthread_self());
}

}  // namespace platform::kernel::detail

void KeQuerySystemTime(PLARGE_INTEGER currentTime) {
    if (isVirtualClock()) {
        currentTime->QuadPart = static_cast<LONGLONG>(
            kVirtualEpochAs1601 + clockState().virtual100ns.load(std::memory_order_relaxed));
        return;
    }
    const auto sinceUnix = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    currentTime->QuadPart = static_cast<LONGLONG>(
        kUnixEpochAs1601 + static_cast<std::uint64_t>(sinceUnix.count()) / 100);
}

ULONGLONG KeQueryInterruptTime() {
    return interruptTime();
}

namespace platform::kernel::clock {

void useVirtual(bool autoAdvance, std::uint64_t startMs) {
    ClockState& c = clockState();
    c.virtual100ns.store(startMs * 10000, std::memory_order_relaxed);
    c.autoAdvance.store(autoAdvance, std::memory_order_relaxed);
    c.isVirtual.store(true, std::memory_order_relaxed);
}

void useReal() {
    ClockState& c = clockState();
    c.isVirtual.store(false, std::memory_order_relaxed);
    c.autoAdvance.store(false, std::memory_order_relaxed);
}

bool isVirtual() {
    return isVirtualClock();
}

void setAutoAdvance(bool autoAdvance) {
    clockState().autoAdvance.store(autoAdvance, std::memory_order_relaxed);
}

void advance100ns(std::uint64_t units) {
    if (isVirtualClock())
        clockState().virtual100ns.fetch_add(units, std::memory_order_relaxed);
}

void advanceMs(std::uint64_t ms) {
    advance100ns(ms * 10000);
}

std::uint64_t nowMs() {
    return interruptTime() / 10000;
}

std::size_t blockedWaiters() {
    return clockState().blocked.load(std::memory_order_relaxed);
}

// Watching for a waiter must not order the test after it: the count is read relaxed, and
// looked at again until it is there.
namespace {

bool hasWaiter(PVOID object) {
    return __atomic_load_n(&headerOf(object)->Waiters, __ATOMIC_RELAXED) > 0;
}

}  // namespace

void awaitWaiter(PVOID object) {
    while (!hasWaiter(object))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool awaitWaiter(PVOID object, std::chrono::milliseconds realLimit) {
    const auto end = Steady::now() + realLimit;
    while (!hasWaiter(object)) {
        if (Steady::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace platform::kernel::clock

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
    initializeHeader(
        &event->Header,
        type == NotificationEvent ? kDispatcherNotificationEvent : kDispatcherSynchronizationEvent,
        state ? 1 : 0);
}

LONG KeSetEvent(PRKEVENT event, LONG, BOOLEAN) {
    const HeaderLock lock(&event->Header);
    const LONG previous = event->Header.SignalState;
    event->Header.SignalState = 1;
    releaseWaitersLocked(&event->Header);
    return previous;
}

LONG KeResetEvent(PRKEVENT event) {
    const HeaderLock lock(&event->Header);
    const LONG previous = event->Header.SignalState;
    event->Header.SignalState = 0;
    return previous;
}

void KeClearEvent(PRKEVENT event) {
    KeResetEvent(event);
}

LONG KeReadStateEvent(PRKEVENT event) {
    const HeaderLock lock(&event->Header);
    return event->Header.SignalState;
}

void KeInitializeMutex(PRKMUTEX mutex, ULONG) {
    initializeHeader(&mutex->Header, kDispatcherMutex, 1);
}

LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN) {
    const HeaderLock lock(&mutex->Header);
    const LONG previous = mutex->Header.SignalState;
    if (mutex->Header.Owner != platform::kernel::detail::currentThreadNumber())
        return previous;  // Windows stops the system here; a no-op keeps the test alive
    if (++mutex->Header.SignalState == 1) {
        mutex->Header.Owner = 0;
        releaseWaitersLocked(&mutex->Header);
    }
    return previous;
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                               PLARGE_INTEGER timeout) {
    PVOID objects[1] = {object};
    const NTSTATUS status = waitAny(1, objects, timeout);
    return status == STATUS_WAIT_0 ? STATUS_SUCCESS : status;
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType, KWAIT_REASON,
                                  KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout, PVOID) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS)
        return STATUS_INVALID_PARAMETER;
    return waitType == WaitAny ? waitAny(count, objects, timeout)
                               : waitAll(count, objects, timeout);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
    const NTSTATUS status = waitAny(0, nullptr, interval);
    return status == STATUS_TIMEOUT ? STATUS_SUCCESS : status;
}

void KeInitializeSpinLock(PKSPIN_LOCK lock) {
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql) {
    *oldIrql = PASSIVE_LEVEL;
    for (;;) {
        KSPIN_LOCK expected = 0;
        if (__atomic_compare_exchange_n(lock, &expected, 1, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return;
        std::this_thread::yield();
    }
}

namespace {

// The armed release hook. Only the lock's address is looked at on every release; the rest is
// read under the mutex once it matches.
std::atomic<PKSPIN_LOCK> gReleaseHookLock{nullptr};
std::mutex gReleaseHookMutex;  // guards the two below
std::thread::id gReleaseHookThread;
std::function<void()> gReleaseHook;

void runReleaseHook(PKSPIN_LOCK lock) {
    std::function<void()> hook;
    {
        std::scoped_lock guard(gReleaseHookMutex);
        if (gReleaseHookLock.load(std::memory_order_relaxed) != lock ||
            gReleaseHookThread != std::this_thread::get_id())
            return;
        hook = std::move(gReleaseHook);
        gReleaseHook = nullptr;
        gReleaseHookLock.store(nullptr, std::memory_order_relaxed);
    }
    hook();
}

// The armed release watch, looked at likewise; shared, since calls may outlast its removal.
std::atomic<PKSPIN_LOCK> gReleaseWatchLock{nullptr};
std::shared_ptr<const std::function<void()>> gReleaseWatch;  // guarded by gReleaseHookMutex

void runReleaseWatch(PKSPIN_LOCK lock) {
    std::shared_ptr<const std::function<void()>> watch;
    {
        std::scoped_lock guard(gReleaseHookMutex);
        if (gReleaseWatchLock.load(std::memory_order_relaxed) != lock)
            return;
        watch = gReleaseWatch;
    }
    if (watch)
        (*watch)();
}

}  // namespace

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL) {
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
    if (gReleaseHookLock.load(std::memory_order_acquire) == lock)
        runReleaseHook(lock);
    if (gReleaseWatchLock.load(std::memory_order_acquire) == lock)
        runReleaseWatch(lock);
}

void platform::kernel::setSpinLockReleaseWatch(PKSPIN_LOCK lock, std::function<void()> watch) {
    std::scoped_lock guard(gReleaseHookMutex);
    const bool armed = static_cast<bool>(watch);
    gReleaseWatch =
        armed ? std::make_shared<const std::function<void()>>(std::move(watch)) : nullptr;
    gReleaseWatchLock.store(armed ? lock : nullptr, std::memory_order_release);
}

void platform::kernel::setSpinLockReleaseHook(PKSPIN_LOCK lock, std::function<void()> hook) {
    std::scoped_lock guard(gReleaseHookMutex);
    gReleaseHookThread = std::this_thread::get_id();
    gReleaseHook = std::move(hook);
    gReleaseHookLock.store(gReleaseHook ? lock : nullptr, std::memory_order_release);
}

KIRQL KeGetCurrentIrql() {
    return PASSIVE_LEVEL;
}
