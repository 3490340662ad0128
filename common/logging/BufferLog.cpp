// In-memory log writer with a bounded history.
#include "logging/BufferLog.h"

#include <sstream>

#include "logging/LogLine.h"

namespace common::log {

// Formats each message into one string and queues it, with size_ kept equal to the bytes queued so
// that trimming needs no recount. Messages that arrive before startCapture are discarded. One
// mutex covers writing, trimming and reading, so text() returns a consistent snapshot.
BufferLog::BufferLog(std::size_t capacityBytes) : capacity_(capacityBytes) {}

void BufferLog::write(const std::string& file, int line, const std::string& category,
                      const std::string& message) {
    std::lock_guard lock(mutex_);
    if (!capture_)
        return;
    std::ostringstream text;
    formatLogLine(text, LogRecord{file, line, category, message, true});
    // The newline is part of the entry and counts towards the capacity.
    text << '\n';
    std::string entry = text.str();
    size_ += entry.size();
    lines_.push_back(std::move(entry));
    // A single line larger than the whole capacity is dropped with the rest.
    while (size_ > capacity_ && !lines_.empty()) {
        // With a capacity of 100, a 50-byte line after a 60-byte one makes 110; the older line
        // goes and 50 remain.
        size_ -= lines_.front().size();
        lines_.pop_front();
    }
}

void BufferLog::startCapture() {
    std::lock_guard lock(mutex_);
    capture_ = true;
}

bool BufferLog::isCapturing() const {
    std::lock_guard lock(mutex_);
    return capture_;
}

std::string BufferLog::text() const {
    std::lock_guard lock(mutex_);
    std::string all;
    all.reserve(size_);
    for (const std::string& entry : lines_)
        all += entry;
    return all;
}

}  // namespace common::log
