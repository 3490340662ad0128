// Scope trace and timed lines.
#include "logging/FunctionTrace.h"

#include <platform/win32.h>

#include "logging/Log.h"

namespace common::log {
namespace {

// The performance counter, so that traces follow the platform clock (virtual in tests).
std::int64_t counterUs() {
    LARGE_INTEGER counter{};
    LARGE_INTEGER frequency{};
    if (!QueryPerformanceCounter(&counter) || !QueryPerformanceFrequency(&frequency) ||
        frequency.QuadPart <= 0)
        return 0;
    return counter.QuadPart * 1000000 / frequency.QuadPart;
}

}  // namespace

FunctionTrace::FunctionTrace(int level, const std::string& name, int* result) {
    try {
        if (!detail::loggingEnabled())
            return;
        startTimeUs_ = counterUs();
        name_ = name;
        result_ = result;
        level_ = level;
        started_ = true;
    } catch (...) {
        return;  // no memory for the name: the trace stays silent
    }
    print("", level_, name_, "begin");
}

FunctionTrace::~FunctionTrace() {
    try {
        if (!started_ || !detail::loggingEnabled())
            return;
        const double elapsed = elapsedMs();
        if (result_ != nullptr)
            print("", level_, name_, "end (%lf). result = %d (0x%X)", elapsed, *result_, *result_);
        else
            print("", level_, name_, "end (%lf).", elapsed);
    } catch (...) {
    }
}

void FunctionTrace::log(int level, const std::string& message) {
    if (!started_ || !detail::loggingEnabled())
        return;
    print("", level, name_, "(%lf) %s", elapsedMs(), message);
}

void FunctionTrace::logFormatted(int level, const std::string& format, const char* text) {
    if (!started_ || !detail::loggingEnabled())
        return;
    log(level, fmt::sprintf(format, text));
}

double FunctionTrace::elapsedMs() const {
    return static_cast<double>(counterUs() - startTimeUs_) / 1000.0;
}

}  // namespace common::log
