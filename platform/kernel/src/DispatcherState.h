// The one lock and condition behind every dispatcher object, shared by the kernel sources.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "kernel/Types.h"

namespace platform::kernel::detail {

struct Dispatcher {
    std::mutex mutex;                 // guards every dispatcher header and the generation
    std::condition_variable changed;  // notified on every signal and clock advance
    std::uint64_t generation = 0;     // counts those changes
    std::size_t blocked = 0;          // threads inside a wait
    // Notified when a thread starts waiting; kept apart from changed, whose waiters would
    // otherwise wake each other for ever.
    std::condition_variable waitStarted;
};

Dispatcher& dispatcher();
// Call with the dispatcher mutex held after changing a header.
void notifyLocked(Dispatcher& d);
// A number per thread, never 0, used as a mutex owner.
ULONG_PTR currentThreadNumber();

}  // namespace platform::kernel::detail
