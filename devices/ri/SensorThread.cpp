// The older readers' cooperative polling thread.
#include "ri/SensorThread.h"

#include <platform/win32.h>

#include <chrono>
#include <map>
#include <mutex>

namespace ri {
namespace {

// How long the thread waits between tries of a busy critical section: a stop request ends
// the wait, so a caller that holds the section may join the thread.
constexpr auto kBusyRetry = std::chrono::milliseconds(1);

}  // namespace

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
    std::unique_ptr<SensorThread> previous;  // ended first, on the thread
    // Set and run on the thread; set by another thread only while this one is inside the
    // host's function (under mutex, which the thread takes on its way out of it).
    std::function<void()> handedOver;
    std::function<void()> delayHook;   // set before the first resume, read on the thread
    std::mutex mutex;                  // guards the flags below
    std::condition_variable_any wake;
    bool suspended = true;
    bool terminate = false;
    bool parked = false;
    bool inHost = false;     // inside the host's function
    bool abandoned = false;  // let go: it unwinds as soon as the host returns
    bool finished = false;   // it touches nothing of its owner any more
    std::condition_variable_any parkedChanged;
};

namespace {

// What the calling thread shares with its owner, on a sensor thread.
thread_local void* tlShared = nullptr;

// Unwinds a thread that was let go while it was inside the host's function.
struct LeftBehind {};

// The sensor threads now inside the host's function, by their critical section.
struct InHost {
    std::mutex mutex;
    std::multimap<const CriticalSection*, SensorThread::Shared*> locks;
};
InHost& inHostLocks() {
    static InHost* inHost = new InHost;  // never destroyed: a let-go thread may still leave
    return *inHost;
}

}  // namespace

SensorThread::SensorThread(CriticalSection& lock, int startDelayMs, std::function<void()> start,
                           std::function<int()> cycle, std::function<int(int)> after,
                           std::unique_ptr<SensorThread> previous)
    : shared_(std::make_shared<Shared>(lock, startDelayMs, std::move(start), std::move(cycle),
                                       std::move(after))) {
    shared_->previous = std::move(previous);
    thread_ = std::thread([s = shared_] { body(s); });
}

SensorThread::~SensorThread() {
    // Its owner went from inside one of its cycles, or the host's function holds it past the
    // bound: the thread ends by itself, touching only what it shares.
    if (onThisThread()) {
        {
            std::lock_guard guard(shared_->mutex);
            shared_->terminate = true;
        }
        if (thread_.joinable())
            thread_.detach();
        return;
    }
    if (!terminateWithin(kEndWaitMs) && thread_.joinable())
        thread_.detach();
}

void SensorThread::resume() {
    {
        std::lock_guard guard(shared_->mutex);
        shared_->suspended = false;
        if (!shared_->terminate)
            shared_->parked = false;  // it is on its way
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
    {
        std::lock_guard guard(shared_->mutex);
        shared_->terminate = true;
    }
    shared_->wake.notify_all();
    reap();
}

bool SensorThread::reap() {
    if (onThisThread())
        return false;
    if (thread_.joinable())
        thread_.join();
    return true;
}

bool SensorThread::terminateWithin(int timeoutMs) {
    if (onThisThread())
        return false;
    {
        std::unique_lock guard(shared_->mutex);
        shared_->terminate = true;
        shared_->wake.notify_all();
        Shared& s = *shared_;
        // Let go already: it is the host's until the host returns.
        if (s.abandoned && !s.finished && s.inHost)
            return false;
        s.parkedChanged.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                 [&s] { return s.finished; });
        // Past the bound only the host keeps it: in the sensor's own code it is on its way out.
        s.parkedChanged.wait(guard, [&s] { return s.finished || s.inHost; });
        if (!s.finished) {
            s.abandoned = true;
            return false;
        }
    }
    return reap();
}

void SensorThread::enterHost() {
    auto* s = static_cast<Shared*>(tlShared);
    if (s == nullptr)
        return;
    {
        InHost& in = inHostLocks();
        std::lock_guard guard(in.mutex);
        in.locks.emplace(&s->lock, s);
    }
    std::lock_guard guard(s->mutex);
    s->inHost = true;
    s->parkedChanged.notify_all();
}

bool SensorThread::inHostWith(const CriticalSection& lock) {
    InHost& in = inHostLocks();
    std::lock_guard guard(in.mutex);
    return in.locks.count(&lock) != 0;
}

bool SensorThread::handOverFromHost(const CriticalSection& lock, std::function<void()> work) {
    InHost& in = inHostLocks();
    std::lock_guard registry(in.mutex);
    const auto [first, last] = in.locks.equal_range(&lock);
    for (auto it = first; it != last; ++it) {
        // Alive while registered: the thread leaves the registry before it goes on.
        Shared& s = *it->second;
        std::lock_guard guard(s.mutex);
        if (!s.inHost || s.handedOver)
            continue;
        s.handedOver = std::move(work);
        s.terminate = true;
        s.wake.notify_all();
        return true;
    }
    return false;
}

void SensorThread::leaveHost() {
    auto* s = static_cast<Shared*>(tlShared);
    if (s == nullptr)
        return;
    {
        InHost& in = inHostLocks();
        std::lock_guard guard(in.mutex);
        const auto [first, last] = in.locks.equal_range(&s->lock);
        for (auto it = first; it != last; ++it) {
            if (it->second == s) {
                in.locks.erase(it);
                break;
            }
        }
    }
    std::lock_guard guard(s->mutex);
    s->inHost = false;
    if (s->abandoned)
        throw LeftBehind{};
}

bool SensorThread::endingHere() {
    auto* s = static_cast<Shared*>(tlShared);
    if (s == nullptr)
        return false;
    std::lock_guard guard(s->mutex);
    return s->terminate;
}

bool SensorThread::terminating() const {
    std::lock_guard guard(shared_->mutex);
    return shared_->terminate;
}

bool SensorThread::waitParked(int timeoutMs) const {
    return parkWatch().wait(timeoutMs);
}

bool SensorThread::ParkWatch::wait(int timeoutMs) const {
    if (shared_ == nullptr)
        return true;
    Shared& s = *shared_;
    std::unique_lock guard(s.mutex);
    return s.parkedChanged.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                    [&s] { return s.parked; });
}

void SensorThread::setStartDelayHook(std::function<void()> hook) {
    std::lock_guard guard(shared_->mutex);
    shared_->delayHook = std::move(hook);
}

bool SensorThread::handOverAfterCycle(std::function<void()> work) {
    if (!onThisThread())
        return false;
    shared_->handedOver = std::move(work);
    return true;
}

bool SensorThread::waitRunnable(Shared& s) {
    std::unique_lock guard(s.mutex);
    for (;;) {
        if (s.terminate)
            return false;
        if (!s.suspended)
            break;
        // Said again after every wake: a resume may have called it on its way meanwhile.
        if (!s.parked) {
            s.parked = true;
            s.parkedChanged.notify_all();
        }
        s.wake.wait(guard);
    }
    s.parked = false;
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

void SensorThread::body(const std::shared_ptr<Shared>& s) {
    // The thread this one replaces is still in its owner's code, or in the host's function:
    // it is over, or let go, before this one touches the owner.
    s->previous.reset();
    tlShared = s.get();
    try {
        runBody(*s);
    } catch (const LeftBehind&) {
        // Let go inside the host's function: its owner may be gone, unless work was handed
        // over to it meanwhile (its owner's release), which keeps the owner alive until now.
        std::function<void()> work;
        {
            std::lock_guard guard(s->mutex);
            work = std::move(s->handedOver);
            s->handedOver = nullptr;
        }
        if (work)
            work();
    }
    tlShared = nullptr;
    std::lock_guard guard(s->mutex);
    s->parked = true;
    s->finished = true;
    s->parkedChanged.notify_all();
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
            period = s.cycle();
        }
        if (s.after && !s.handedOver)
            period = s.after(period);
        if (s.handedOver) {
            // Whatever the work does to the owner, this thread touches only what it shares.
            const std::function<void()> work = std::move(s.handedOver);
            s.handedOver = nullptr;
            work();
            return;
        }
        if (!pause(s, period))
            return;
    }
}

}  // namespace ri
