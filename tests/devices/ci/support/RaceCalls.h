// Calls of one object from host threads of their own, released together.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace citest {

// Runs the calls at once and fails when one has not come back within a bound far above what
// any takes. A hung call cannot be joined: the process ends after the failure is reported.
inline void raceCalls(const std::vector<std::function<void()>>& calls) {
    std::atomic<std::size_t> arrived{0};
    std::vector<std::future<void>> done;
    std::vector<std::thread> threads;
    for (const auto& call : calls) {
        std::promise<void> finished;
        done.push_back(finished.get_future());
        threads.emplace_back([&arrived, &calls, call, finished = std::move(finished)]() mutable {
            ++arrived;
            while (arrived.load() < calls.size())
                std::this_thread::yield();
            call();
            finished.set_value();
        });
    }
    for (auto& f : done) {
        if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "a call of the race never returned";
            std::fflush(stdout);
            std::_Exit(1);
        }
    }
    for (auto& t : threads)
        t.join();
}

}  // namespace citest
