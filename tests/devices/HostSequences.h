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
