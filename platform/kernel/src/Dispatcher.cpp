// Kernel clock, events, mutexes and waits over one dispatcher lock.
#include "kernel/Dispatcher.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "DispatcherState.h"
#include "kernel/Clock.h"

namespace platform::kernel::detail {

Dispatcher& dispatcher() {
    static Dispatcher d;
    return d;
}

void notifyLocked(Dispatcher& d) {
    ++d.generation;
    d.changed.notify_all();
}

ULONG_PTR currentThreadNumber() {
    static std::atomic<ULONG_PTR> next{1};
    thread_local const ULONG_PTR number = next++;
    return number;
}

}  // namespace platform::kernel::detail

namespace {

using platform::kernel::detail::Dispatcher;
using platform::kernel::detail::dispatcher;
using platform::kernel::detail::notifyLocked;
using Steady = std::chrono::steady_clock;

// 1601-01-01 to 1970-01-01 in 100-ns units.
constexpr std::uint64_t kUnixEpochAs1601 = 116444736000000000ULL;
// Virtual system time starts at 2026-01-01 00:00:00 UTC.
constexpr std::uint64_t kVirtualEpochAs1601 = kUnixEpochAs1601 + 1767225600ULL * 10000000ULL;

struct ClockState {
    Steady::time_point origin = Steady::now();
    std::atomic<bool> isVirtual{false};
    std::atomic<bool> autoAdvance{false};
    std::atomic<std::uint64_t> virtual100ns{0};
};

ClockState& clockState() {
    static ClockState s;
    return s;
}

std::uint64_t interruptTime() {
    ClockState& c = clockState();
    if (c.isVirtual)
        return c.virtual100ns;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - c.origin).count() /
        100);
}

DISPATCHER_HEADER* headerOf(PVOID object) {
    return static_cast<DISPATCHER_HEADER*>(object);
}

bool isSignalledLocked(const DISPATCHER_HEADER* h) {
    if (h->Type == kDispatcherMutex)
        return h->Owner == 0 || h->Owner == platform::kernel::detail::currentThreadNumber();
    return h->SignalState > 0;
}

// A satisfied wait takes what it waited for: an auto-reset event resets, a mutex is owned.
void consumeLocked(DISPATCHER_HEADER* h) {
    if (h->Type == kDispatcherSynchronizationEvent) {
        h->SignalState = 0;
    } else if (h->Type == kDispatcherMutex) {
        h->Owner = platform::kernel::detail::currentThreadNumber();
        --h->SignalState;  // counts recursive acquisitions downwards from 1
    }
}

bool trySatisfyLocked(ULONG count, PVOID objects[], WAIT_TYPE waitType, NTSTATUS& status) {
    if (waitType == WaitAny) {
        for (ULONG i = 0; i < count; ++i) {
            if (isSignalledLocked(headerOf(objects[i]))) {
                consumeLocked(headerOf(objects[i]));
                status = STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
                return true;
            }
        }
        return false;
    }
    for (ULONG i = 0; i < count; ++i) {
        if (!isSignalledLocked(headerOf(objects[i])))
            return false;
    }
    for (ULONG i = 0; i < count; ++i)
        consumeLocked(headerOf(objects[i]));
    status = STATUS_SUCCESS;
    return true;
}

void advanceLocked(Dispatcher& d, std::uint64_t units) {
    clockState().virtual100ns += units;
    notifyLocked(d);
}

// Deadline in interrupt-time units, or 0 for "none" (wait for ever).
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

// Blocks until the state changes or the deadline may have passed.
void sleepLocked(Dispatcher& d, std::unique_lock<std::mutex>& lock, bool hasDeadline,
                 std::uint64_t deadline) {
    ClockState& c = clockState();
    if (!hasDeadline) {
        const std::uint64_t seen = d.generation;
        d.changed.wait(lock, [&] { return d.generation != seen; });
        return;
    }
    const std::uint64_t now = interruptTime();
    if (!c.isVirtual) {
        d.changed.wait_for(lock, std::chrono::nanoseconds((deadline - now) * 100));
        return;
    }
    const std::uint64_t seen = d.generation;
    if (!c.autoAdvance) {
        d.changed.wait(lock, [&] { return d.generation != seen; });
        return;
    }
    const auto slice = std::chrono::milliseconds(platform::kernel::clock::kAutoAdvanceSliceMs);
    if (!d.changed.wait_for(lock, slice, [&] { return d.generation != seen; })) {
        const std::uint64_t current = interruptTime();
        if (current < deadline)
            advanceLocked(d, deadline - current);
    }
}

NTSTATUS waitLocked(ULONG count, PVOID objects[], WAIT_TYPE waitType, PLARGE_INTEGER timeout) {
    Dispatcher& d = dispatcher();
    std::uint64_t deadline = 0;
    const bool hasDeadline = deadlineFor(timeout, deadline);
    std::unique_lock lock(d.mutex);
    for (;;) {
        NTSTATUS status = STATUS_SUCCESS;
        if (count > 0 && trySatisfyLocked(count, objects, waitType, status))
            return status;
        if (hasDeadline && interruptTime() >= deadline)
            return STATUS_TIMEOUT;
        ++d.blocked;
        for (ULONG i = 0; i < count; ++i)
            ++headerOf(objects[i])->Waiters;
        d.waitStarted.notify_all();
        sleepLocked(d, lock, hasDeadline, deadline);
        for (ULONG i = 0; i < count; ++i)
            --headerOf(objects[i])->Waiters;
        --d.blocked;
    }
}

}  // namespace

void KeQuerySystemTime(PLARGE_INTEGER currentTime) {
    ClockState& c = clockState();
    if (c.isVirtual) {
        currentTime->QuadPart = static_cast<LONGLONG>(kVirtualEpochAs1601 + c.virtual100ns);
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
    Dispatcher& d = dispatcher();
    std::scoped_lock lock(d.mutex);
    ClockState& c = clockState();
    c.virtual100ns = startMs * 10000;
    c.autoAdvance = autoAdvance;
    c.isVirtual = true;
    notifyLocked(d);
}

void useReal() {
    Dispatcher& d = dispatcher();
    std::scoped_lock lock(d.mutex);
    clockState().isVirtual = false;
    clockState().autoAdvance = false;
    notifyLocked(d);
}

bool isVirtual() {
    return clockState().isVirtual;
}

void setAutoAdvance(bool autoAdvance) {
    Dispatcher& d = dispatcher();
    std::scoped_lock lock(d.mutex);
    clockState().autoAdvance = autoAdvance;
    notifyLocked(d);
}

void advance100ns(std::uint64_t units) {
    if (!clockState().isVirtual)
        return;
    Dispatcher& d = dispatcher();
    std::scoped_lock lock(d.mutex);
    advanceLocked(d, units);
}

void advanceMs(std::uint64_t ms) {
    advance100ns(ms * 10000);
}

std::uint64_t nowMs() {
    return interruptTime() / 10000;
}

std::size_t blockedWaiters() {
    Dispatcher& d = dispatcher();
    std::scoped_lock lock(d.mutex);
    return d.blocked;
}

void awaitWaiter(PVOID object) {
    Dispatcher& d = dispatcher();
    std::unique_lock lock(d.mutex);
    d.waitStarted.wait(lock, [&] { return headerOf(object)->Waiters > 0; });
}

bool awaitWaiter(PVOID object, std::chrono::milliseconds realLimit) {
    Dispatcher& d = dispatcher();
    std::unique_lock lock(d.mutex);
    return d.waitStarted.wait_for(lock, realLimit, [&] { return headerOf(object)->Waiters > 0; });
}

}  // namespace platform::kernel::clock

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
    Dispatcher& d = dispatcher();
    std::scoped_lock lock(d.mutex);
    event->Header.Type =
        type == NotificationEvent ? kDispatcherNotificationEvent : kDispatcherSynchronizationEvent;
    event->Header.SignalState = state ? 1 : 0;
    event->Header.Owner = 0;
    event->Header.Waiters = 0;
}

LONG KeSetEvent(PRKEVENT event, LONG, BOOLEAN) {
    Dispatcher& d = dispatcher();
    std::scoped_lock lock(d.mutex);
    const LONG previous = event->Header.SignalState;
    event->Header.SignalState = 1;
    notifyLocked(d);
    return previous;
}

LONG KeResetEvent(PRKEVENT event) {
    Dispatcher& d = dispatcher();
    std::scoped_lock lock(d.mutex);
    const LONG previous = event->Header.SignalState;
    event->Header.SignalState = 0;
    return previous;
}

void KeClearEvent(PRKEVENT event) {
    KeResetEvent(event);
}

LONG KeReadStateEvent(PRKEVENT event) {
    Dispatcher& d = dispatcher();
    std::scoped_lock lock(d.mutex);
    return event->Header.SignalState;
}

void KeInitializeMutex(PRKMUTEX mutex, ULONG) {
    Dispatcher& d = dispatcher();
    std::scoped_lock lock(d.mutex);
    mutex->Header.Type = kDispatcherMutex;
    mutex->Header.SignalState = 1;
    mutex->Header.Owner = 0;
    mutex->Header.Waiters = 0;
}

LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN) {
    Dispatcher& d = dispatcher();
    std::scoped_lock lock(d.mutex);
    const LONG previous = mutex->Header.SignalState;
    if (mutex->Header.Owner != platform::kernel::detail::currentThreadNumber())
        return previous;  // Windows stops the system here; a no-op keeps the test alive
    if (++mutex->Header.SignalState == 1) {
        mutex->Header.Owner = 0;
        notifyLocked(d);
    }
    return previous;
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                               PLARGE_INTEGER timeout) {
    PVOID objects[1] = {object};
    const NTSTATUS status = waitLocked(1, objects, WaitAny, timeout);
    return status == STATUS_WAIT_0 ? STATUS_SUCCESS : status;
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType, KWAIT_REASON,
                                  KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout, PVOID) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS)
        return STATUS_INVALID_PARAMETER;
    return waitLocked(count, objects, waitType, timeout);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
    const NTSTATUS status = waitLocked(0, nullptr, WaitAny, interval);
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

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL) {
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

KIRQL KeGetCurrentIrql() {
    return PASSIVE_LEVEL;
}
