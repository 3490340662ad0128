// Whose frame wait a frame-wait abort ends. A chip keeps the abort for the thread that hands
// it over; a sensor that hands it over again for its running polling thread (the chip's own
// start dropped it) names that thread for the length of the call.
#pragma once

#include <thread>

namespace ci {

namespace detail {
inline thread_local std::thread::id tlFrameWaitFor;
}  // namespace detail

// The thread an abort handed over now belongs to: the named one, else the caller.
inline std::thread::id frameWaitOwner() {
    const std::thread::id named = detail::tlFrameWaitFor;
    return named != std::thread::id() ? named : std::this_thread::get_id();
}

// Names the owner of the aborts the calling thread hands over while it lives.
class FrameWaitOwnerScope {
public:
    explicit FrameWaitOwnerScope(std::thread::id owner) : previous_(detail::tlFrameWaitFor) {
        detail::tlFrameWaitFor = owner;
    }
    ~FrameWaitOwnerScope() { detail::tlFrameWaitFor = previous_; }
    FrameWaitOwnerScope(const FrameWaitOwnerScope&) = delete;
    FrameWaitOwnerScope& operator=(const FrameWaitOwnerScope&) = delete;

private:
    std::thread::id previous_;
};

}  // namespace ci
