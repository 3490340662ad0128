// What the other threads of this process are doing, for clocks that move on their own: time
// may leap only while no other thread could still end a wait, whatever the machine's load.
#pragma once

#include <chrono>

namespace platform::process {

// True when no other thread of the process ran between two looks: each was asleep when the
// first look ended and none has been woken since. A thread waiting for a processor on a busy
// machine counts as running. True as well when the threads cannot be looked at.
bool othersAsleep();
// The processor time the other threads of the process have spent: what a thread that keeps
// running uses up, whatever share of the machine it gets. Known only between two bounds: it is
// the process's time less this thread's, and this thread's own clock moves between the two
// reads (on a virtual machine by however long the host kept the processor from it). A count
// begins at the upper bound and is judged by the lower one, so that neither is made up.
struct OthersTime {
    std::chrono::nanoseconds atLeast;
    std::chrono::nanoseconds atMost;
};
OthersTime othersProcessorTime();

// Decides when a timed wait that nothing has ended may count as timed out on a clock that moves
// on its own. Not before `slice` of real time, as a sibling process or a device thread in a
// system call gets that long, and then only once every other thread of the process is asleep
// or they have spent `slice` of processor time without ending it: a thread that a busy machine
// keeps from a processor holds the wait however long that takes. Past a minute of real time the
// wait counts as timed out anyway, so that a thread blocked out of the process's sight (in the
// kernel) cannot hold it for ever.
class IdleWait {
public:
    explicit IdleWait(std::chrono::milliseconds slice);
    // How long to sleep before the next look.
    std::chrono::microseconds rest() const;
    // True when nothing but the clock will end the wait. The caller holds no lock another
    // thread may be blocked on: that thread would count as asleep.
    bool idle();

private:
    const std::chrono::milliseconds slice_;
    const std::chrono::steady_clock::time_point began_;
    const std::chrono::nanoseconds othersBegan_;
    bool sliceOver_ = false;
};

}  // namespace platform::process
