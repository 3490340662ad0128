// What the host-sequence tests of both sensor families share: the seeds to draw (a fixed CI
// sample, or as many as PELLAW_HOST_SEQUENCES asks for, from PELLAW_HOST_SEQUENCE_SEED), and a
// watchdog that fails the run when a sequence hangs, so that a wait without a bound shows as a
// failure with the sequence's name rather than as a time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace hostsequences {

inline std::vector<std::uint32_t> seeds(std::uint32_t sample) {
    std::uint32_t first = 1;
    std::uint32_t count = sample;
    if (const char* n = std::getenv("PELLAW_HOST_SEQUENCES"))
        count = static_cast<std::uint32_t>(std::strtoul(n, nullptr, 10));
    if (const char* f = std::getenv("PELLAW_HOST_SEQUENCE_SEED"))
        first = static_cast<std::uint32_t>(std::strtoul(f, nullptr, 10));
    std::vector<std::uint32_t> all;
    for (std::uint32_t i = 0; i < count; ++i)
        all.push_back(first + i);
    return all;
}

// Looks at a condition the sequences' threads change until it holds, for at most 30 s.
template <class Done>
bool waitUntil(Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The steps acted by one host thread, or (twoHosts) shared out in turn between two that start
// together; act(steps, second) runs on each. False when a host was still in a step after 30 s;
// the host's lock (held, when owned) is then let go, and both are awaited anyway.
template <class Step, class Act>
bool actOnHosts(const std::vector<Step>& steps, bool twoHosts, std::unique_lock<std::mutex>& held,
                Act act) {
    std::vector<Step> first = steps, second;
    if (twoHosts) {
        first.clear();
        for (std::size_t i = 0; i < steps.size(); ++i)
            (i % 2 == 0 ? first : second).push_back(steps[i]);
    }
    std::promise<void> go;
    std::shared_future<void> ready = go.get_future().share();
    auto one = std::async(std::launch::async, [&, ready] {
        ready.wait();
        act(first, false);
    });
    auto two = std::async(std::launch::async, [&, ready] {
        ready.wait();
        act(second, true);
    });
    go.set_value();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const bool returned = one.wait_until(deadline) == std::future_status::ready &&
                          two.wait_until(deadline) == std::future_status::ready;
    if (!returned && held.owns_lock())
        held.unlock();
    one.get();
    two.get();
    return returned;
}

// The end of a table host's triggering call (its mutex, changed and triggerReturned), and the
// wait for it: once the host let go, the call returns, though its thread may yet be descheduled.
template <class Host>
void markTriggerReturned(Host& host) {
    std::lock_guard lock(host.mutex);
    host.triggerReturned = true;
    host.changed.notify_all();
}
template <class Host>
bool waitTriggerReturned(Host& host) {
    std::unique_lock lock(host.mutex);
    return host.changed.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return host.triggerReturned; });
}

class Watchdog {
public:
    Watchdog(std::string name, std::chrono::seconds limit) {
        thread_ = std::thread([this, name = std::move(name), limit] {
            std::unique_lock lock(mutex_);
            if (!changed_.wait_for(lock, limit, [this] { return done_; })) {
                std::fprintf(stderr, "%s: the sequence did not finish within %d s\n", name.c_str(),
                             static_cast<int>(limit.count()));
                std::fflush(stderr);
                std::abort();
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace hostsequences
