// What the kernel sources share about dispatcher objects besides the public calls.
#pragma once

#include "kernel/Dispatcher.h"
#include "kernel/Types.h"

namespace platform::kernel::detail {

// Signals an object that stays signalled (an ended thread) and releases its waiters.
void signalObject(DISPATCHER_HEADER* header);
// A number per thread, never 0, used as a mutex owner.
ULONG_PTR currentThreadNumber();

}  // namespace platform::kernel::detail
