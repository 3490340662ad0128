// The pieces of a log line and the formatter that joins them.
#pragma once

#include <platform/win32.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace common::log {

struct LogRecord {
    std::string file;
    int line = 0;
    std::string category;
    std::string message;
    bool withTime = false;
};

// Writes one line without its end: "[time] ", "file:line ", "(tag) ", "{pagefile} ",
// "category: ", message; the optional pieces only when present.
void formatLogLine(std::ostream& out, const LogRecord& record);

// "HH:MM:SS.mmm" of the given local time.
std::string formatTimeOfDay(const SYSTEMTIME& localTime);
// "HH:MM:SS.mmm" of the local time now.
std::string formatTimeOfDay();

// Last six decimal digits of the 32-bit FNV-1a hash of the thread id's four bytes.
std::string threadTag(std::uint32_t threadId);

// Committed private bytes of this process; 0 when they cannot be read.
std::uint64_t processPagefileUsage();

}  // namespace common::log
