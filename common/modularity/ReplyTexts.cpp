// Reply texts per calling thread, released as each thread ends.
#include "modularity/ReplyTexts.h"

#include <algorithm>
#include <vector>

namespace common::modularity {
namespace {

// Lives as long as its thread and, when the thread ends, removes the thread's texts from every
// module still there.
class ThreadReplies {
public:
    ~ThreadReplies() {
        const std::thread::id self = std::this_thread::get_id();
        for (const std::weak_ptr<ReplyTexts>& owner : owners_) {
            if (const std::shared_ptr<ReplyTexts> texts = owner.lock())
                texts->releaseThread(self);
        }
    }
    void remember(const std::shared_ptr<ReplyTexts>& texts) {
        owners_.erase(std::remove_if(owners_.begin(), owners_.end(),
                                     [](const auto& owner) { return owner.expired(); }),
                      owners_.end());
        for (const std::weak_ptr<ReplyTexts>& owner : owners_) {
            if (owner.lock() == texts)
                return;
        }
        owners_.push_back(texts);
    }

private:
    std::vector<std::weak_ptr<ReplyTexts>> owners_;
};

}  // namespace

const char* ReplyTexts::store(const std::shared_ptr<ReplyTexts>& self, const std::string& text) {
    thread_local ThreadReplies threadReplies;
    threadReplies.remember(self);
    std::lock_guard<std::mutex> guard(lock_);
    std::string& reply = texts_[std::this_thread::get_id()];
    reply = text;
    return reply.c_str();
}

void ReplyTexts::releaseThread(std::thread::id thread) {
    std::lock_guard<std::mutex> guard(lock_);
    texts_.erase(thread);
}

std::size_t ReplyTexts::count() const {
    std::lock_guard<std::mutex> guard(lock_);
    return texts_.size();
}

}  // namespace common::modularity
