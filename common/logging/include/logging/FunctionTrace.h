// Scope trace: "begin" at creation, the elapsed time (and result) at the end.
#pragma once

#include <cstdint>
#include <string>

namespace common::log {

// Brackets a piece of work with two log lines whose category is the trace's name. It starts
// only when logging is on at its creation; a trace that did not start writes nothing at all.
// Belongs to the thread that created it; not copyable.
class FunctionTrace {
public:
    // result, when given, is read at the end of the traced work, not now.
    FunctionTrace(int level, const std::string& name, int* result = nullptr);
    ~FunctionTrace();
    FunctionTrace(const FunctionTrace&) = delete;
    FunctionTrace& operator=(const FunctionTrace&) = delete;

    // A line "(elapsed ms) message"; the message is not a format.
    void log(int level, const std::string& message);
    // Renders format with text as its one argument, then writes it as a timed line. A format
    // error of that rendering reaches the caller.
    void logFormatted(int level, const std::string& format, const char* text);

private:
    double elapsedMs() const;

    int* result_ = nullptr;
    std::string name_;
    std::int64_t startTimeNs_ = 0;  // monotonic clock at the start, in nanoseconds
    bool started_ = false;
    int level_ = 0;
};

}  // namespace common::log
