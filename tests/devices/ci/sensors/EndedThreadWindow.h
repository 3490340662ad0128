// Holds the first polling thread that ends, right after it has settled the sensor's flags, until
// the test lets it go: a restart made meanwhile falls in the window between an ended thread's
// decision and the end of its run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "sensors/PollingThread.h"

namespace sensortest {

class EndedThreadWindow {
public:
    EndedThreadWindow() : state_(std::make_shared<State>()) {
        // The hook keeps what it uses: a test that fails early leaves it nothing dangling.
        ci::PollingThread::setEndedHook([s = state_] {
            std::unique_lock lock(s->mutex);
            if (s->used)
                return;
            s->used = true;
            s->inside = true;
            s->changed.notify_all();
            s->changed.wait_for(lock, std::chrono::seconds(30), [&] { return s->released; });
        });
    }
    ~EndedThreadWindow() {
        release();
        ci::PollingThread::setEndedHook(nullptr);
    }
    EndedThreadWindow(const EndedThreadWindow&) = delete;
    EndedThreadWindow& operator=(const EndedThreadWindow&) = delete;

    // Until a thread is held in the window; false when none came.
    bool waitHeld() {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, std::chrono::seconds(30),
                                        [&] { return state_->inside; });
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
        bool released = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace sensortest
