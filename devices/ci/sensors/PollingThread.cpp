#include "sensors/PollingThread.h"

#include <chrono>
#include <utility>
#include <vector>

namespace ci {

// What a thread shares with its slot; the thread keeps it alive until it has ended.
struct PollingThread::Life {
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;   // the thread touches nothing of its sensor any more
    bool inHost = false;     // inside the host's function (or waiting for a thread that is)
    bool abandoned = false;  // let go: it unwinds as soon as the host returns
    bool parked = false;     // waiting to be resumed
    std::vector<std::function<void()>> atEnd;  // the thread's own
};

namespace {

// The slot whose polling thread this is, the generation it runs as and what it shares.
struct Running {
    const PollingThread* slot = nullptr;
    unsigned generation = 0;
    void* life = nullptr;
};
thread_local Running tlRunning;

// Unwinds a thread that was let go while it was inside the host's function.
struct LeftBehind {};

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

PollingThread::~PollingThread() {
    std::shared_ptr<std::thread> thread;
    std::shared_ptr<Life> life;
    {
        std::lock_guard guard(threadMutex_);
        thread = std::move(thread_);
        life = std::move(life_);
    }
    if (thread == nullptr || !thread->joinable())
        return;
    bool finished = true;
    if (life != nullptr) {
        std::lock_guard lock(life->mutex);
        finished = life->finished;
        if (!finished)
            life->abandoned = true;
    }
    // A thread still inside the host's function (the sensor goes from there, or an end gave up
    // on it) ends on its own, without this slot.
    if (finished && thread->get_id() != std::this_thread::get_id())
        thread->join();
    else
        thread->detach();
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
    std::lock_guard guard(threadMutex_);
    std::shared_ptr<std::thread> previous;
    std::shared_ptr<Life> previousLife;
    unsigned generation = 0;
    {
        const auto lock = lockControl();
        const bool starting = thread_ == nullptr || stop_;
        flagsLocked(starting);
        if (!starting)
            return false;
        previous = std::move(thread_);
        previousLife = std::move(life_);
        stop_ = false;
        generation = ++generation_;
    }
    if (prepare)
        prepare();
    auto life = std::make_shared<Life>();
    try {
        thread_ =
            std::make_shared<std::thread>([this, life, previous, generation, body = std::move(body),
                                           endLocked = std::move(endLocked)] {
                run(life, previous, generation, body, endLocked);
            });
        life_ = std::move(life);
    } catch (...) {
        thread_ = std::move(previous);
        life_ = std::move(previousLife);
        std::lock_guard lock(control_);
        stop_ = true;
        throw;
    }
    return true;
}

PollingThread::Ended PollingThread::end(const std::function<void()>& requestLocked,
                                        const std::function<void()>& beforeJoin) {
    std::shared_ptr<std::thread> thread;
    std::shared_ptr<Life> life;
    {
        std::lock_guard guard(threadMutex_);
        {
            const auto lock = lockControl();
            stop_ = true;
            if (requestLocked)
                requestLocked();
        }
        wake_.notify_all();
        // A polling thread of this slot cannot wait for itself, nor for a successor that
        // waits for it.
        if (thread_ == nullptr)
            return Ended::NoThread;
        if (onThisThread())
            return Ended::OwnThread;
        thread = thread_;
        life = life_;
    }
    if (beforeJoin)
        beforeJoin();
    if (life != nullptr) {
        std::unique_lock lock(life->mutex);
        life->changed.wait_for(lock, std::chrono::milliseconds(kEndWaitMs),
                               [&] { return life->finished; });
        // Past the bound only the host keeps it: in the sensor's own code it is on its way out.
        life->changed.wait(lock, [&] { return life->finished || life->inHost; });
        if (!life->finished) {
            life->abandoned = true;
            return Ended::LeftBehind;
        }
    }
    {
        std::lock_guard guard(threadMutex_);
        if (thread_ == thread) {
            thread_.reset();
            life_.reset();
        }
    }
    std::lock_guard join(joinMutex_);
    if (thread->joinable())
        thread->join();
    return Ended::Joined;
}

bool PollingThread::waitParked() {
    std::shared_ptr<Life> life;
    {
        std::lock_guard guard(threadMutex_);
        life = life_;
    }
    if (life == nullptr)
        return true;
    std::unique_lock lock(life->mutex);
    const auto done = [&] { return life->parked || life->finished; };
    if (life->changed.wait_for(lock, std::chrono::milliseconds(kEndWaitMs), done))
        return true;
    // Past the bound only the host keeps it: in the sensor's own code it is on its way.
    life->changed.wait(lock, [&] { return done() || life->inHost; });
    return done();
}

void PollingThread::markParked(bool parked) {
    auto* life = static_cast<Life*>(tlRunning.life);
    if (life == nullptr)
        return;
    {
        std::lock_guard lock(life->mutex);
        life->parked = parked;
    }
    life->changed.notify_all();
}

bool PollingThread::exists() {
    std::lock_guard guard(threadMutex_);
    const auto lock = lockControl();
    return thread_ != nullptr && !stop_;
}

std::thread::id PollingThread::threadId() {
    std::lock_guard guard(threadMutex_);
    return thread_ != nullptr ? thread_->get_id() : std::thread::id();
}

bool PollingThread::onThisThread() const {
    return tlRunning.slot == this;
}

bool PollingThread::endedLocked() const {
    return stop_ || (onThisThread() && tlRunning.generation != generation_);
}

void PollingThread::atThreadEnd(std::function<void()> work) {
    if (tlRunning.life == nullptr) {
        work();
        return;
    }
    static_cast<Life*>(tlRunning.life)->atEnd.push_back(std::move(work));
}

void PollingThread::enterHost() {
    auto* life = static_cast<Life*>(tlRunning.life);
    if (life == nullptr)
        return;
    {
        std::lock_guard lock(life->mutex);
        life->inHost = true;
    }
    life->changed.notify_all();
}

void PollingThread::leaveHost() {
    auto* life = static_cast<Life*>(tlRunning.life);
    if (life == nullptr)
        return;
    std::lock_guard lock(life->mutex);
    life->inHost = false;
    if (life->abandoned)
        throw LeftBehind{};
}

void PollingThread::setEndedHook(std::function<void()> hook) {
    std::lock_guard lock(hookMutex);
    endedHook = std::move(hook);
}

void PollingThread::setContendedHook(std::function<void()> hook) {
    std::lock_guard lock(hookMutex);
    contendedHook = std::move(hook);
}

void PollingThread::run(const std::shared_ptr<Life>& life,
                        const std::shared_ptr<std::thread>& previous, unsigned generation,
                        const std::function<void()>& body, const std::function<void()>& endLocked) {
    tlRunning = {this, generation, life.get()};
    bool left = false;
    try {
        // The thread this one replaces ended from its own callback, or was let go inside it:
        // it is gone once the host returns, which this one waits for as if it were the host.
        if (previous != nullptr && previous->joinable())
            callHost([&] { previous->join(); });
        body();
    } catch (const LeftBehind&) {
        left = true;
    }
    if (!left) {
        // Decided and written in one step: a start between the two would find its flags
        // cleared by a thread it replaced.
        const SettleLock lock(control_);
        const bool current = generation == generation_;
        if (current && endLocked)
            endLocked();
    }
    // From here on the sensor may be gone.
    for (const auto& work : life->atEnd)
        work();
    {
        std::lock_guard lock(life->mutex);
        life->finished = true;
    }
    life->changed.notify_all();
    tlRunning = {};
}

}  // namespace ci
