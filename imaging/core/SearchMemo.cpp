// The per-thread memo of a buffer search.
#include "SearchMemo.h"

namespace imaging {
namespace {

// Keeps the calling thread's memos as a stack linked through outer_, with the newest one current.
// Constructing a memo pushes it and destroying it puts back the one before, so memos must end in
// reverse order on the thread that made them.
thread_local SearchMemo* currentMemo = nullptr;

}  // namespace

SearchMemo::SearchMemo() : outer_(currentMemo) {
    currentMemo = this;
}

SearchMemo::~SearchMemo() {
    currentMemo = outer_;
}

SearchMemo* SearchMemo::current() {
    return currentMemo;
}

SearchMemo* SearchMemo::exchangeCurrent(SearchMemo* memo) noexcept {
    SearchMemo* const was = currentMemo;
    currentMemo = memo;
    return was;
}

bool SearchMemo::recall(const void* place, int operation, int& result) const {
    const auto found = failures_.find({place, operation});
    if (found == failures_.end())
        return false;
    result = found->second;
    return true;
}

void SearchMemo::remember(const void* place, int operation, int result) noexcept {
    try {
        // A later result for the same place and operation replaces the earlier one.
        failures_[{place, operation}] = result;
    } catch (...) {
        // Without room to remember, the next attempt reads the structure again.
    }
}

bool SearchMemo::firstSaying(const char* text) noexcept {
    constexpr std::size_t kDistinctWarnings = 16;
    // Tested before the insertion, so once 16 texts are held even a new one gives false.
    if (said_.size() >= kDistinctWarnings)
        return false;
    try {
        return said_.emplace(text).second;
    } catch (...) {
        return false;
    }
}

}  // namespace imaging
