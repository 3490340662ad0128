// The bounded entry to an older reader's critical section.
#include "ri/SectionWait.h"

#include <chrono>
#include <thread>

#include "ri/Logging.h"
#include "ri/SensorThread.h"

namespace ri {

// A null lock gives a guard that owns nothing, so the caller has to check owns_lock() before
// relying on the section.
std::unique_lock<CriticalSection> enterSectionWithin(CriticalSection* lock) {
    if (lock == nullptr)
        return {};
    // A timed mutex is not understood by ThreadSanitizer: the lock is tried again instead.
    std::unique_lock guard(*lock, std::try_to_lock);
    const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSectionWaitMs);
    while (!guard.owns_lock()) {
        // Passing the bound is not enough to give up: the wait goes on unless a sensor thread
        // holds this lock inside the host's function.
        if (std::chrono::steady_clock::now() >= bound && SensorThread::inHostWith(*lock))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        guard.try_lock();
    }
    return guard;
}

// Has no time limit; it ends without the lock once mayReport() turns false.
std::unique_lock<CriticalSection> enterSectionOnThread(CriticalSection& lock) {
    std::unique_lock guard(lock, std::try_to_lock);
    while (!guard.owns_lock() && hostthread::HostThread::mayReport()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        guard.try_lock();
    }
    return guard;
}

bool sectionBusy(const std::unique_lock<CriticalSection>& guard, const CriticalSection* lock,
                 const char* where) {
    // A null lock is not busy, though its guard owns nothing.
    if (lock == nullptr || guard.owns_lock())
        return false;
    logLine("%s: ERROR - the critical section is still held after %d ms", where, kSectionWaitMs);
    return true;
}

}  // namespace ri
