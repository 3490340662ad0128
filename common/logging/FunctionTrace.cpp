// Scope trace and timed lines.
#include "logging/FunctionTrace.h"

#include <platform/win32.h>

#include "logging/Log.h"

namespace common::log {
namespace {

// The platform clock, so that traces follow virtual time in tests.
std::int64_t nowNs() {
    return static_cast<std::int64_t>(platform::clock::nowNs());
}

}  // namespace

// Remembers the start and writes the "begin" line. The result pointer is read only in the
// destructor, so the int must outlive this object.
FunctionTrace::FunctionTrace(int level, const std::string& name, int* result) {
    try {
        if (!detail::loggingEnabled())
            return;
        startTimeNs_ = nowNs();
        name_ = name;
        result_ = result;
        level_ = level;
        // Set last, so a trace begun with logging off, or whose name could not be copied, stays
        // silent for its whole life.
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
        // Read at scope exit, so the final value is reported: -1 prints as "-1 (0xFFFFFFFF)". The
        // catch below matters because an exception leaving a destructor ends the process.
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
    // The rendered text reaches print as a "%s" argument, so percent signs in it are not
    // interpreted again.
    log(level, fmt::sprintf(format, text));
}

double FunctionTrace::elapsedMs() const {
    // 2,500,000 ns gives 2.5.
    return static_cast<double>(nowNs() - startTimeNs_) / 1000000.0;
}

}  // namespace common::log
