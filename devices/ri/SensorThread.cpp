// The older readers' cooperative polling thread.
#include "ri/SensorThread.h"

#include <platform/win32.h>

#include <chrono>
#include <mutex>

namespace ri {
namespace {

// How long the thread waits between tries of a busy critical section: a stop request ends
// the wait, so a caller that holds the section may join the thread.
constexpr auto kBusyRetry = std::chrono::milliseconds(1);

// The section the calling sensor thread holds for its cycle, while it is in it.
thread_local const CriticalSection* tlCycleSection = nullptr;

// Marks the calling thread as in its cycle, holding lock, while it lives.
class InCycle {
public:
    explicit InCycle(const CriticalSection& lock) { tlCycleSection = &lock; }
    ~InCycle() { tlCycleSection = nullptr; }
    InCycle(const InCycle&) = delete;
    InCycle& operator=(const InCycle&) = delete;
};

}  // namespace

SensorThread::HoldingInHost::HoldingInHost() : section_(tlCycleSection) {
    if (section_ != nullptr)
        hostthread::HostThread::markHolding(true);
}

SensorThread::HoldingInHost::~HoldingInHost() {
    if (section_ != nullptr)
        hostthread::HostThread::markHolding(false);
}

// Everything the thread and its owner share; the thread keeps it alive until it ends.
struct SensorThread::Shared {
    Shared(CriticalSection& l, int delay, std::function<void()> s, std::function<int()> c,
           std::function<int(int)> a)
        : lock(l),
          startDelayMs(delay),
          start(std::move(s)),
          cycle(std::move(c)),
          after(std::move(a)) {}

    CriticalSection& lock;
    const int startDelayMs;
    std::function<void()> start;
    std::function<int()> cycle;
    std::function<int(int)> after;
    std::function<void()> delayHook;  // set before the first resume, read on the thread
    std::mutex mutex;                 // guards the flags below
    std::condition_variable_any wake;
    bool suspended = true;
    bool terminate = false;
};

SensorThread::SensorThread(CriticalSection& lock, int startDelayMs, std::function<void()> start,
                           std::function<int()> cycle, std::function<int(int)> after,
                           std::unique_ptr<SensorThread> previous)
    : shared_(std::make_shared<Shared>(lock, startDelayMs, std::move(start), std::move(cycle),
                                       std::move(after))),
      host_(&lock) {
    // The thread this one replaces is still in its owner's code, or in the host's function:
    // the new one waits for it before it touches the owner.
    if (previous != nullptr) {
        previous->requestEnd();
        host_.adopt(previous->host_);
    }
    host_.start([s = shared_] { runBody(*s); });
}

SensorThread::~SensorThread() {
    // Its owner went from inside one of its cycles, or the host's function holds it past the
    // bound: the thread ends by itself, touching only what it shares.
    requestEnd();
}

void SensorThread::requestEnd() {
    {
        std::lock_guard guard(shared_->mutex);
        shared_->terminate = true;
    }
    host_.askEnd();
    shared_->wake.notify_all();
}

void SensorThread::resume() {
    {
        std::lock_guard guard(shared_->mutex);
        shared_->suspended = false;
        host_.notParked();  // it is on its way
    }
    shared_->wake.notify_all();
}

void SensorThread::suspend() {
    {
        std::lock_guard guard(shared_->mutex);
        shared_->suspended = true;
    }
    shared_->wake.notify_all();
}

void SensorThread::terminate() {
    requestEnd();
    reap();
}

bool SensorThread::reap() {
    if (host_.onThisThread())
        return false;
    host_.end();
    return true;
}

bool SensorThread::end() {
    requestEnd();
    const hostthread::HostThread::Ended ended = host_.end();
    return ended == hostthread::HostThread::Ended::Joined ||
           ended == hostthread::HostThread::Ended::NoThread;
}

bool SensorThread::inHostWith(const CriticalSection& lock) {
    return hostthread::HostThread::holdingInHostWith(&lock);
}

bool SensorThread::handOverFromHost(const CriticalSection& lock, std::function<void()> work) {
    // Only the one holding the section there: the caller gave up on the section, not on the
    // host, and a thread in its image call holds nothing the caller waits for.
    return hostthread::HostThread::handOverFromHost(&lock, std::move(work), true);
}

bool SensorThread::terminating() const {
    std::lock_guard guard(shared_->mutex);
    return shared_->terminate;
}

void SensorThread::setStartDelayHook(std::function<void()> hook) {
    std::lock_guard guard(shared_->mutex);
    shared_->delayHook = std::move(hook);
}

bool SensorThread::waitRunnable(Shared& s) {
    std::unique_lock guard(s.mutex);
    for (;;) {
        if (s.terminate)
            return false;
        if (!s.suspended)
            break;
        // Said again after every wake: a resume may have called it on its way meanwhile.
        hostthread::HostThread::markParked(true);
        s.wake.wait(guard);
    }
    hostthread::HostThread::markParked(false);
    return true;
}

bool SensorThread::pause(Shared& s, int ms) {
    std::unique_lock guard(s.mutex);
    platform::clock::waitFor(s.wake, guard, static_cast<DWORD>(ms < 0 ? 0 : ms),
                             [&s] { return s.terminate || s.suspended; });
    return !s.terminate;
}

bool SensorThread::enterCycle(Shared& s) {
    std::unique_lock guard(s.mutex);
    for (;;) {
        if (s.terminate || s.suspended)
            return false;
        if (s.lock.try_lock())
            break;
        // On the lockstep clock the retry is a wait the clock knows: it does not move on past
        // the section's release while this thread looks the other way.
        if (platform::clock::isLockstep())
            platform::clock::waitFor(s.wake, guard, static_cast<DWORD>(kBusyRetry.count()),
                                     [&s] { return s.terminate || s.suspended; });
        else
            s.wake.wait_for(guard, kBusyRetry);
    }
    return true;
}

void SensorThread::runBody(Shared& s) {
    if (!waitRunnable(s))
        return;
    if (s.startDelayMs > 0) {
        // A suspend ends the wait early; the delay's end stays where the first resume put it.
        const DWORD delay = static_cast<DWORD>(s.startDelayMs);
        const DWORD started = GetTickCount();
        for (;;) {
            const DWORD elapsed = GetTickCount() - started;
            if (elapsed >= delay)
                break;
            std::function<void()> hook;
            {
                std::lock_guard guard(s.mutex);
                hook = s.delayHook;
            }
            if (hook)
                hook();
            if (!pause(s, static_cast<int>(delay - elapsed)) || !waitRunnable(s))
                return;
        }
    }
    s.start();
    for (;;) {
        if (!waitRunnable(s))
            return;
        if (!enterCycle(s))
            continue;
        int period = 0;
        {
            std::lock_guard held(s.lock, std::adopt_lock);
            const InCycle inCycle(s.lock);
            period = s.cycle();
        }
        // Work handed over to this thread (from its own callback, or from another thread while
        // it was inside the host's function) runs as it ends, once the section is left; it
        // touches only what it shares from here on.
        if (s.after && !hostthread::HostThread::handedOverHere())
            period = s.after(period);
        if (hostthread::HostThread::handedOverHere())
            return;
        if (!pause(s, period))
            return;
    }
}

}  // namespace ri
