// Reply texts per calling thread, released as each thread ends or with their module.
#include "modularity/ReplyTexts.h"

namespace common::modularity {

ReplyTexts::ReplyTexts() : index_(FlsAlloc(&ReplyTexts::release)) {}

ReplyTexts::~ReplyTexts() {
    // Every thread's text goes now; no thread's end calls back into this object later.
    if (index_ != FLS_OUT_OF_INDEXES)
        FlsFree(index_);
}

void WINAPI ReplyTexts::release(PVOID held) {
    const auto* texts = static_cast<Held*>(held);
    texts->owner->held_.fetch_sub(1);
    delete texts;
}

const char* ReplyTexts::store(const std::string& text) {
    if (index_ == FLS_OUT_OF_INDEXES) {
        const std::lock_guard<std::mutex> guard(fallbackLock_);
        std::string& reply = fallback_[std::this_thread::get_id()];
        reply = text;
        return reply.c_str();
    }
    auto* held = static_cast<Held*>(FlsGetValue(index_));
    if (held == nullptr) {
        held = new Held{this, {}};
        FlsSetValue(index_, held);
        held_.fetch_add(1);
    }
    held->text = text;
    return held->text.c_str();
}

std::size_t ReplyTexts::count() const {
    const std::lock_guard<std::mutex> guard(fallbackLock_);
    return held_.load() + fallback_.size();
}

}  // namespace common::modularity
