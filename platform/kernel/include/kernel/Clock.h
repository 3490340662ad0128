// The kernel's clock: real time by default, or virtual time that tests move forward.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "kernel/Types.h"

// 100-ns units since 1601-01-01 UTC.
void KeQuerySystemTime(PLARGE_INTEGER currentTime);
// 100-ns units since start-up.
ULONGLONG KeQueryInterruptTime();

namespace platform::kernel::clock {

// Virtual time starts at startMs. Without autoAdvance a timed wait ends only when a test
// advances the clock past its deadline (or the object is signalled). With autoAdvance a wait
// that nothing ends moves the clock to its own deadline: once it has lasted kAutoAdvanceSliceMs
// of real time and every other thread of the process is asleep or has spent that much processor
// time without ending it, so that a busy machine's slow scheduling does not end it early.
void useVirtual(bool autoAdvance = false, std::uint64_t startMs = 0);
void useReal();
// Switches auto-advance on or off without moving the virtual clock.
void setAutoAdvance(bool autoAdvance);
bool isVirtual();
// Moves virtual time forward and wakes every waiter; ignored in real mode.
void advanceMs(std::uint64_t ms);
void advance100ns(std::uint64_t units);
// Milliseconds since start-up (real) or virtual milliseconds.
std::uint64_t nowMs();

// Threads blocked in a wait right now; tests use it to know a waiter has started waiting.
std::size_t blockedWaiters();
// Blocks until a thread waits on the object (an event, a mutex or a thread).
void awaitWaiter(void* object);
// The same with a bound in real time, as a guard against a test hanging; false when it ran out.
bool awaitWaiter(void* object, std::chrono::milliseconds realLimit);

inline constexpr int kAutoAdvanceSliceMs = 20;

}  // namespace platform::kernel::clock
