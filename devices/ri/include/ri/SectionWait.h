// Entering an older reader's critical section from a host action. The older sensors call the
// host inside that section; a host that holds what its callback waits for, and then asks for
// anything that takes the section, would wait for ever. Such a caller waits within a bound
// instead and fails.
#pragma once

#include <mutex>

#include "ri/CUsbDevice.h"

namespace ri {

// How long (real time) a host action waits for a section a sensor thread holds inside the
// host's function.
inline constexpr int kSectionWaitMs = 500;

// The section, retried every millisecond. Past kSectionWaitMs it gives up only while a sensor
// thread of this section is inside the host's function: a holder in our own code leaves by
// itself. Not owned when it gave up; empty for a null section (a component not bound).
std::unique_lock<CriticalSection> enterSectionWithin(CriticalSection* lock);

// On a sensor thread, outside its cycle: the section, retried every millisecond until a stop or
// an end is asked of the thread (a host stopping it may hold what the section's holder waits
// for). Not owned when it gave up.
std::unique_lock<CriticalSection> enterSectionOnThread(CriticalSection& lock);

// Whether enterSectionWithin gave up on lock; then logs
// "<where>: ERROR - the critical section is still held after 500 ms".
bool sectionBusy(const std::unique_lock<CriticalSection>& guard, const CriticalSection* lock,
                 const char* where);

}  // namespace ri
