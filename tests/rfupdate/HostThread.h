// A thread of the host's own that runs one command at a time when another thread hands it one,
// as a GUI host's user-interface thread does for a status callback (the SendMessage/Invoke
// pattern), and stays alive until the object goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace moduletest {

class HostThread {
public:
    HostThread() : thread_([this] { loop(); }) {}
    ~HostThread() {
        {
            const std::lock_guard<std::mutex> guard(lock_);
            quit_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    HostThread(const HostThread&) = delete;
    HostThread& operator=(const HostThread&) = delete;

    // Hands the call over and waits for its result at most the bound (real time); nothing when
    // the call did not return within it.
    std::optional<int> ask(std::function<int()> call, std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> guard(lock_);
        call_ = std::move(call);
        answer_.reset();
        changed_.notify_all();
        if (!changed_.wait_for(guard, bound, [this] { return answer_.has_value(); }))
            return std::nullopt;
        return answer_;
    }

private:
    void loop() {
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            changed_.wait(guard, [this] { return quit_ || call_; });
            if (quit_)
                return;
            const std::function<int()> call = std::move(call_);
            call_ = nullptr;
            guard.unlock();
            const int result = call();
            guard.lock();
            answer_ = result;
            changed_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::function<int()> call_;
    std::optional<int> answer_;
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace moduletest
