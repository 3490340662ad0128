// Dispatcher objects (events, mutexes), waits on the kernel clock, spin locks, interlocked calls.
#pragma once

#include <functional>

#include "kernel/Types.h"

enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };
enum WAIT_TYPE { WaitAll = 0, WaitAny = 1 };
enum KWAIT_REASON { Executive = 0, UserRequest = 6 };

// Every object a thread can wait on starts with this header. Each object has its own lock, as
// separate kernel objects have: operations on one object order nothing else. A zero-filled
// header is a valid unlocked header.
struct DISPATCHER_HEADER {
    UCHAR Type;        // one of the kDispatcher... kinds below
    LONG SignalState;  // > 0 signalled
    ULONG_PTR Owner;   // mutexes: the owning thread's number, 0 when free
    ULONG Waiters;     // threads blocked in a wait on this object
    ULONG_PTR Lock;    // guards the fields above and WaitList; 0 when free
    PVOID WaitList;    // the blocked waits, oldest first
};

inline constexpr UCHAR kDispatcherNotificationEvent = 0;
inline constexpr UCHAR kDispatcherSynchronizationEvent = 1;
inline constexpr UCHAR kDispatcherMutex = 2;
inline constexpr UCHAR kDispatcherThread = 3;

struct KEVENT {
    DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

struct KMUTEX {
    DISPATCHER_HEADER Header;
};
using PKMUTEX = KMUTEX*;
using PRKMUTEX = KMUTEX*;

inline constexpr LONG IO_NO_INCREMENT = 0;
inline constexpr ULONG MAXIMUM_WAIT_OBJECTS = 64;

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(PRKEVENT event, LONG increment, BOOLEAN wait);
LONG KeResetEvent(PRKEVENT event);
void KeClearEvent(PRKEVENT event);
LONG KeReadStateEvent(PRKEVENT event);

void KeInitializeMutex(PRKMUTEX mutex, ULONG level);
LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN wait);

// Timeout: null waits for ever; negative is relative in 100-ns units; otherwise an absolute
// system time. Returns STATUS_WAIT_0 + index (any) or STATUS_SUCCESS (all), or STATUS_TIMEOUT.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                               BOOLEAN alertable, PLARGE_INTEGER timeout);
NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType,
                                  KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                                  PLARGE_INTEGER timeout, PVOID waitBlockArray);
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval);

// A spin lock is a pointer-sized word, 0 when free, as on Windows.
using KSPIN_LOCK = ULONG_PTR;
using PKSPIN_LOCK = KSPIN_LOCK*;
inline constexpr KIRQL PASSIVE_LEVEL = 0;
inline constexpr KIRQL DISPATCH_LEVEL = 2;

void KeInitializeSpinLock(PKSPIN_LOCK lock);
void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql);
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql);
KIRQL KeGetCurrentIrql();

inline LONG InterlockedIncrement(LONG volatile* addend) {
    return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile* addend) {
    return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(LONG volatile* target, LONG value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline PVOID ReadPointerAcquire(PVOID volatile const* source) {
    return __atomic_load_n(source, __ATOMIC_ACQUIRE);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange,
                                               PVOID comparand) {
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return comparand;
}

namespace platform::kernel {

// Runs once, on the calling thread, right after that thread's next release of this spin lock:
// the window between two holds of a lock in which another thread's request can slip in. Tests
// pin races there; an empty function removes the hook.
void setSpinLockReleaseHook(PKSPIN_LOCK lock, std::function<void()> hook);

// Runs on whichever thread releases this spin lock, right after every release, until an empty
// function removes it: the same window met by a driver's own thread, which a test cannot arm a
// hook on. The watch may run on several threads at once and within itself (it may take the
// lock); whatever it uses must outlive its removal, since a call may still be under way then.
void setSpinLockReleaseWatch(PKSPIN_LOCK lock, std::function<void()> watch);

}  // namespace platform::kernel
