#include "sensors/PollingThread.h"

#include <utility>

namespace ci {

namespace {

// The slot whose polling thread this is, and the generation it runs as.
struct Running {
    const PollingThread* slot = nullptr;
    unsigned generation = 0;
};
thread_local Running tlRunning;

std::mutex hookMutex;
std::function<void()> endedHook;

}  // namespace

bool PollingThread::start(const std::function<void(bool starting)>& flagsLocked,
                          const std::function<void()>& prepare, std::function<void()> body,
                          std::function<void()> endLocked) {
    std::lock_guard guard(threadMutex_);
    std::shared_ptr<std::thread> previous;
    unsigned generation = 0;
    {
        std::lock_guard lock(control_);
        const bool starting = thread_ == nullptr || stop_;
        flagsLocked(starting);
        if (!starting)
            return false;
        previous = std::move(thread_);
        stop_ = false;
        generation = ++generation_;
    }
    if (prepare)
        prepare();
    try {
        thread_ = std::make_shared<std::thread>(
            [this, previous, generation, body = std::move(body), endLocked = std::move(endLocked)] {
                run(previous, generation, body, endLocked);
            });
    } catch (...) {
        thread_ = std::move(previous);
        std::lock_guard lock(control_);
        stop_ = true;
        throw;
    }
    return true;
}

bool PollingThread::end(const std::function<void()>& requestLocked,
                        const std::function<void()>& beforeJoin) {
    std::shared_ptr<std::thread> thread;
    {
        std::lock_guard guard(threadMutex_);
        {
            std::lock_guard lock(control_);
            stop_ = true;
            if (requestLocked)
                requestLocked();
        }
        wake_.notify_all();
        // A polling thread of this slot cannot wait for itself, nor for a successor that
        // waits for it.
        if (thread_ == nullptr || onThisThread())
            return false;
        thread.swap(thread_);
    }
    if (beforeJoin)
        beforeJoin();
    if (thread->joinable())
        thread->join();
    return true;
}

bool PollingThread::exists() {
    std::lock_guard guard(threadMutex_);
    std::lock_guard lock(control_);
    return thread_ != nullptr && !stop_;
}

bool PollingThread::onThisThread() const {
    return tlRunning.slot == this;
}

bool PollingThread::endedLocked() const {
    return stop_ || (onThisThread() && tlRunning.generation != generation_);
}

void PollingThread::setEndedHook(std::function<void()> hook) {
    std::lock_guard lock(hookMutex);
    endedHook = std::move(hook);
}

void PollingThread::run(const std::shared_ptr<std::thread>& previous, unsigned generation,
                        const std::function<void()>& body, const std::function<void()>& endLocked) {
    tlRunning = {this, generation};
    // The thread this one replaces ended from its own callback; it is gone once that returns.
    if (previous != nullptr && previous->joinable())
        previous->join();
    body();
    {
        // Decided and written in one step: a start between the two would find its flags
        // cleared by a thread it replaced.
        std::lock_guard lock(control_);
        if (generation == generation_ && endLocked)
            endLocked();
    }
    std::function<void()> hook;
    {
        std::lock_guard lock(hookMutex);
        hook = endedHook;
    }
    if (hook)
        hook();
    tlRunning = {};
}

}  // namespace ci
