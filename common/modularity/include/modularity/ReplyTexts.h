// Texts a module hands out to its callers, one per calling thread.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace common::modularity {

// The reply texts of one module, one per calling thread: another thread's command cannot free
// a text. Each thread that stored a text removes it when it ends; the module may have gone by
// then, so threads hold it weakly. Thread-safe.
class ReplyTexts {
public:
    // The calling thread's text, replaced by text. Stays valid until this thread stores again
    // or ends.
    const char* store(const std::shared_ptr<ReplyTexts>& self, const std::string& text);
    void releaseThread(std::thread::id thread);
    // Threads that hold a text now.
    std::size_t count() const;

private:
    mutable std::mutex lock_;
    std::map<std::thread::id, std::string> texts_;
};

}  // namespace common::modularity
