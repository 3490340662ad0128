// The older readers' cooperative polling thread.
#include "ri/SensorThread.h"

#include <platform/win32.h>

#include <chrono>

namespace ri {
namespace {

// How long the thread waits between tries of a busy critical section: a stop request ends
// the wait, so a caller that holds the section may join the thread.
constexpr auto kBusyRetry = std::chrono::milliseconds(1);

}  // namespace

SensorThread::SensorThread(CriticalSection& lock, int startDelayMs, std::function<void()> start,
                           std::function<int()> cycle, std::function<int(int)> after)
    : lock_(lock),
      startDelayMs_(startDelayMs),
      start_(std::move(start)),
      cycle_(std::move(cycle)),
      after_(std::move(after)) {
    thread_ = std::thread([this] { body(); });
}

SensorThread::~SensorThread() {
    terminate();
}

void SensorThread::resume() {
    {
        std::lock_guard guard(mutex_);
        suspended_ = false;
        if (!terminate_)
            parked_ = false;  // it is on its way
    }
    wake_.notify_all();
}

void SensorThread::suspend() {
    {
        std::lock_guard guard(mutex_);
        suspended_ = true;
    }
    wake_.notify_all();
}

void SensorThread::terminate() {
    {
        std::lock_guard guard(mutex_);
        terminate_ = true;
    }
    wake_.notify_all();
    reap();
}

bool SensorThread::reap() {
    if (onThisThread())
        return false;
    if (thread_.joinable())
        thread_.join();
    return true;
}

bool SensorThread::terminating() const {
    std::lock_guard guard(mutex_);
    return terminate_;
}

bool SensorThread::waitParked(int timeoutMs) const {
    std::unique_lock guard(mutex_);
    return parkedChanged_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                   [this] { return parked_; });
}

bool SensorThread::waitRunnable() {
    std::unique_lock guard(mutex_);
    if (terminate_ || suspended_) {
        parked_ = true;
        parkedChanged_.notify_all();
    }
    wake_.wait(guard, [this] { return terminate_ || !suspended_; });
    if (terminate_)
        return false;
    parked_ = false;
    return true;
}

bool SensorThread::pause(int ms) {
    std::unique_lock guard(mutex_);
    platform::clock::waitFor(wake_, guard, static_cast<DWORD>(ms < 0 ? 0 : ms),
                             [this] { return terminate_ || suspended_; });
    return !terminate_;
}

bool SensorThread::enterCycle() {
    std::unique_lock guard(mutex_);
    for (;;) {
        if (terminate_ || suspended_)
            return false;
        if (lock_.try_lock())
            break;
        wake_.wait_for(guard, kBusyRetry);
    }
    return true;
}

void SensorThread::body() {
    runBody();
    std::lock_guard guard(mutex_);
    parked_ = true;
    parkedChanged_.notify_all();
}

void SensorThread::runBody() {
    if (!waitRunnable())
        return;
    if (startDelayMs_ > 0 && !pause(startDelayMs_))
        return;
    start_();
    for (;;) {
        if (!waitRunnable())
            return;
        if (!enterCycle())
            continue;
        int period = 0;
        {
            std::lock_guard held(lock_, std::adopt_lock);
            period = cycle_();
        }
        if (after_)
            period = after_(period);
        if (!pause(period))
            return;
    }
}

}  // namespace ri
