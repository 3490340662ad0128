// Stop requests for the successive threads of one owner.
#pragma once

#include <cstdint>

namespace ci {

// Each thread is started with a generation of its own. A stop reaches every thread started
// before it, and starting a fresh thread never takes it back from one that is still ending, so
// whoever joins that thread never waits for ever. Guarded by the lock the threads wait under.
class ThreadStops {
public:
    // The generation of a thread about to start.
    std::uint64_t starting() { return ++newest_; }
    // Asks every thread started so far to stop; returns the newest generation.
    std::uint64_t stopAll() {
        stoppedThrough_ = newest_;
        return newest_;
    }
    bool stopped(std::uint64_t generation) const { return generation <= stoppedThrough_; }
    // False once a fresh thread was started: the state is the fresh thread's then.
    bool newest(std::uint64_t generation) const { return generation == newest_; }

private:
    std::uint64_t newest_ = 0;
    std::uint64_t stoppedThrough_ = 0;
};

}  // namespace ci
