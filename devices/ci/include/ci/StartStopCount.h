// How often a component was started and stopped, for the owner's bookkeeping and its tests.
#pragma once

#include <atomic>
#include <cstdint>

namespace ci {

// One counter for every component's starts, so that the order of two starts can be told.
inline std::uint64_t nextStartStamp() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

struct StartStopCount {
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<std::uint64_t> lastStart{0};  // the stamp of the latest start, 0 before any

    void started() {
        starts++;
        lastStart = nextStartStamp();
    }
};

}  // namespace ci
