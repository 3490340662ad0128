// The pieces of a log line: time of day, thread tag, page-file usage.
#include "logging/LogLine.h"

#include <fmt/format.h>

#include <exception>

namespace common::log {

// Builds the text of one log line from a record, without a final newline, which the callers add.
// Thread tag and memory use are taken at the moment of the call, so it must run on the thread that
// logs. A full line looks like "[09:05:03.007] a.cpp:12 (136261) {1048576} net: hello"; time,
// file, category and message are left out when not wanted or empty.
void formatLogLine(std::ostream& out, const LogRecord& record) {
    if (record.withTime)
        out << '[' << formatTimeOfDay() << "] ";
    if (!record.file.empty())
        out << record.file << ':' << record.line << ' ';
    out << '(';
    try {
        out << threadTag(GetCurrentThreadId());
    } catch (const std::exception& e) {
        // A failed tag puts its reason between the brackets, and the rest of the line still
        // follows.
        out << e.what() << '\n';
    }
    out << ") ";
    out << '{' << processPagefileUsage() << "} ";
    if (!record.category.empty())
        out << record.category << ": ";
    if (!record.message.empty())
        out << record.message;
}

std::string formatTimeOfDay(const SYSTEMTIME& localTime) {
    return fmt::format("{:02}:{:02}:{:02}.{:03}", localTime.wHour, localTime.wMinute,
                       localTime.wSecond, localTime.wMilliseconds);
}

std::string formatTimeOfDay() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    return formatTimeOfDay(now);
}

std::string threadTag(std::uint32_t threadId) {
    std::uint32_t hash = 2166136261u;
    // Mixes in the id's four bytes, lowest first; the unsigned product wraps modulo 2^32.
    for (int i = 0; i < 4; ++i) {
        hash ^= (threadId >> (8 * i)) & 0xFFu;
        hash *= 16777619u;
    }
    std::string digits = std::to_string(hash);
    // Keeps the last six digits, so 2166136261 would give "136261". Different threads can
    // therefore share a tag.
    if (digits.size() > 6)
        digits.erase(0, digits.size() - 6);
    return digits;
}

std::uint64_t processPagefileUsage() {
    PROCESS_MEMORY_COUNTERS counters{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters)))
        return 0;
    return counters.PagefileUsage;
}

}  // namespace common::log
