// Log writer that keeps time-stamped lines in memory.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "logging/WriterBase.h"

namespace common::log {

// Keeps the most recent captured lines, each with the time of day in front, up to a byte
// capacity: the oldest whole lines go first, so a long-running host does not grow without
// bound. Capturing starts on request and never stops. Thread-safe.
class BufferLog final : public writer::writerBase {
public:
    static constexpr std::size_t kDefaultCapacity = 4u * 1024u * 1024u;

    explicit BufferLog(std::size_t capacityBytes = kDefaultCapacity);

    void write(const std::string& file, int line, const std::string& category,
               const std::string& message) override;

    void startCapture();
    bool isCapturing() const;
    // The lines kept, oldest first, each ended by "\n".
    std::string text() const;

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;  // guards every member below
    bool capture_ = false;
    std::deque<std::string> lines_;
    std::size_t size_ = 0;  // bytes in lines_
};

}  // namespace common::log
