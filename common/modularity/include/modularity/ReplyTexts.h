// Texts a module hands out to its callers, one per calling thread.
#pragma once

#include <platform/win32.h>

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace common::modularity {

// The reply texts of one module, one per calling thread: another thread's command cannot free
// a text. A thread's text goes when the thread ends or when this object goes, whichever comes
// first. They are held in fiber-local storage, whose thread-end hook belongs to the system, so
// that no text keeps the library that handed it out loaded. Thread-safe.
class ReplyTexts {
public:
    ReplyTexts();
    ~ReplyTexts();
    ReplyTexts(const ReplyTexts&) = delete;
    ReplyTexts& operator=(const ReplyTexts&) = delete;

    // The calling thread's text, replaced by text. Stays valid until this thread stores again
    // or ends, or this object goes.
    const char* store(const std::string& text);
    // Threads that hold a text now.
    std::size_t count() const;

private:
    struct Held {
        ReplyTexts* owner;
        std::string text;
    };
    static void WINAPI release(PVOID held);

    const DWORD index_;
    std::atomic<std::size_t> held_{0};
    // Only when the process has no fiber-local index left: kept until this object goes.
    mutable std::mutex fallbackLock_;
    std::map<std::thread::id, std::string> fallback_;
};

}  // namespace common::modularity
