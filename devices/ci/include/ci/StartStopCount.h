// How often a component was started and stopped, for the owner's bookkeeping and its tests.
#pragma once

#include <atomic>

namespace ci {

struct StartStopCount {
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
};

}  // namespace ci
