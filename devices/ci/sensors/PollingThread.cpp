#include "sensors/PollingThread.h"

#include <utility>

#include "ComponentCommon.h"

namespace ci {

namespace {

// The generation the calling polling thread runs as.
thread_local unsigned tlGeneration = 0;

std::mutex hookMutex;
std::function<void()> endedHook;
std::function<void()> contendedHook;

std::function<void()> hook(const std::function<void()>& which) {
    std::lock_guard lock(hookMutex);
    return which;
}

// The control mutex as an ending thread holds it to settle its flags. Each time the thread lets
// go of it the ended hook runs: a restart tried there meets the flags as that hold left them,
// wherever the hold's decision and writes are.
class SettleLock {
public:
    explicit SettleLock(std::mutex& mutex) : mutex_(mutex) { mutex_.lock(); }
    ~SettleLock() {
        mutex_.unlock();
        if (const auto h = hook(endedHook))
            h();
    }
    SettleLock(const SettleLock&) = delete;
    SettleLock& operator=(const SettleLock&) = delete;

private:
    std::mutex& mutex_;
};

}  // namespace

PollingThread::Action PollingThread::enterAction(const char* where) {
    std::unique_lock action = actions_.enter();
    if (!action.owns_lock()) {
        logLine("%s: ERROR - another host action is still running after %d ms", where,
                hostthread::ActionLock::kWaitMs);
        return Action(*this, std::move(action), false);
    }
    // Only a thread of this sensor is named, and only by its outermost hold.
    const bool keyed = key_ != nullptr && !keyHeld_ && onThisThread();
    if (keyed) {
        keyHeld_ = true;
        actions_.setKey(key_);
    }
    return Action(*this, std::move(action), keyed);
}

PollingThread::Action::~Action() {
    // Taken back before the lock is let go: the next holder names its own.
    if (keyed_) {
        owner_.actions_.setKey(nullptr);
        owner_.keyHeld_ = false;
    }
}

std::unique_lock<std::mutex> PollingThread::lockControl() {
    std::unique_lock lock(control_, std::try_to_lock);
    if (!lock.owns_lock()) {
        if (const auto h = hook(contendedHook))
            h();
        lock.lock();
    }
    return lock;
}

bool PollingThread::start(const std::function<void(bool starting)>& flagsLocked,
                          const std::function<void()>& prepare, std::function<void()> body,
                          std::function<void()> endLocked) {
    std::lock_guard guard(startMutex_);
    unsigned generation = 0;
    {
        const auto lock = lockControl();
        const bool starting = host_.threadId() == std::thread::id() || stop_;
        flagsLocked(starting);
        if (!starting)
            return false;
        stop_ = false;
        generation = ++generation_;
    }
    if (prepare)
        prepare();
    try {
        host_.start(
            [generation, body = std::move(body)] {
                tlGeneration = generation;
                body();
            },
            [this, generation, endLocked = std::move(endLocked)] {
                // Decided and written in one step: a start between the two would find its
                // flags cleared by a thread it replaced.
                const SettleLock lock(control_);
                if (generation == generation_ && endLocked)
                    endLocked();
            });
    } catch (...) {
        std::lock_guard lock(control_);
        stop_ = true;
        throw;
    }
    return true;
}

PollingThread::Ended PollingThread::end(const std::function<void()>& requestLocked,
                                        const std::function<void()>& beforeJoin) {
    // From a destructor (the host's callback let the sensor go, say), a host action still
    // running in the sensor on another thread is over first, within the bound; an action's own
    // end holds the lock already.
    actions_.awaitIdle();
    {
        std::lock_guard guard(startMutex_);
        {
            const auto lock = lockControl();
            stop_ = true;
            if (requestLocked)
                requestLocked();
        }
        host_.askEnd();
    }
    wake_.notify_all();
    return host_.end(beforeJoin);
}

bool PollingThread::handOverHere(std::function<void()> work) {
    if (!HostThread::handOverOnThreadWith(key_, std::move(work)))
        return false;
    {
        const auto lock = lockControl();
        stop_ = true;
    }
    wake_.notify_all();
    return true;
}

bool PollingThread::exists() {
    std::lock_guard guard(startMutex_);
    const auto lock = lockControl();
    return host_.threadId() != std::thread::id() && !stop_;
}

bool PollingThread::endedLocked() const {
    return stop_ || (onThisThread() && tlGeneration != generation_);
}

void PollingThread::setEndedHook(std::function<void()> hook) {
    std::lock_guard lock(hookMutex);
    endedHook = std::move(hook);
}

void PollingThread::setContendedHook(std::function<void()> hook) {
    std::lock_guard lock(hookMutex);
    contendedHook = std::move(hook);
}

}  // namespace ci
