// Holds the first polling thread that ends as it lets go of the sensor's control mutex after
// settling its flags, while a restart is tried on another thread: a settling done in two holds
// (the decision whether it is still the current generation, then the flag writes) is held
// between them. The thread is let go once the restart is over, or as soon as the restart finds
// the control mutex held (the window is closed to it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "sensors/PollingThread.h"

namespace sensortest {

class EndedThreadWindow {
public:
    EndedThreadWindow() : state_(std::make_shared<State>()) {
        // The hooks keep what they use: a test that fails early leaves them nothing dangling.
        ci::PollingThread::setEndedHook([s = state_] {
            std::unique_lock lock(s->mutex);
            if (s->used)
                return;
            s->used = true;
            s->inside = true;
            s->changed.notify_all();
            s->changed.wait_for(lock, std::chrono::seconds(30),
                                [&] { return s->released || s->contended; });
        });
        ci::PollingThread::setContendedHook([s = state_] {
            std::lock_guard lock(s->mutex);
            if (s->restarting)
                s->contended = true;
            s->changed.notify_all();
        });
    }
    ~EndedThreadWindow() {
        release();
        ci::PollingThread::setEndedHook(nullptr);
        ci::PollingThread::setContendedHook(nullptr);
    }
    EndedThreadWindow(const EndedThreadWindow&) = delete;
    EndedThreadWindow& operator=(const EndedThreadWindow&) = delete;

    // Waits until a thread is held in the window, then runs restart on another thread and
    // waits for it; false when no thread came.
    bool restartWhileHeld(const std::function<void()>& restart) {
        {
            std::unique_lock lock(state_->mutex);
            if (!state_->changed.wait_for(lock, std::chrono::seconds(30),
                                          [&] { return state_->inside; }))
                return false;
            state_->restarting = true;
        }
        std::thread helper([&] {
            restart();
            release();
        });
        helper.join();
        return true;
    }
    void release() {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool used = false;
        bool inside = false;
        bool restarting = false;
        bool contended = false;
        bool released = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace sensortest
