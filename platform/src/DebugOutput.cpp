// OutputDebugString routed to a sink chosen by the environment or by tests.
#include "platform/DebugOutput.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include <utf8.h>

namespace platform::debugOutput {
namespace {

struct State {
    std::mutex mutex;  // guards everything below
    Sink sink = Sink::Discard;
    std::string path;
    bool pathFailed = false;  // said once on standard error, until a write there succeeds
    std::vector<std::string> captured;
    // Runs once, at the first use of state(), so later changes to the environment have no effect.
    // Only the exact text "stderr" selects that stream; other non-empty text, even "STDERR", is
    // taken as a file path.
    State() {
        const char* env = std::getenv("PELLAW_DEBUG_OUTPUT");
        if (env == nullptr || *env == '\0')
            return;
        if (std::string(env) == "stderr") {
            sink = Sink::Stderr;
        } else {
            sink = Sink::File;
            path = env;
        }
    }
};

State& state() {
    static State s;
    return s;
}

void emit(std::string text) {
    State& s = state();
    // The lock is held through the whole write, so pieces from different threads come out one
    // after another and never mixed.
    std::lock_guard lock(s.mutex);
    switch (s.sink) {
        case Sink::Discard:
            break;
        case Sink::Stderr:
            std::fwrite(text.data(), 1, text.size(), stderr);
            break;
        case Sink::File: {
            int error = 0;
            // The file is opened for appending and closed again for each piece, so the text has
            // left the process's buffer when the call returns, and a file deleted in between is
            // created again.
            if (std::FILE* f = std::fopen(s.path.c_str(), "ab")) {
                const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
                if (!written)
                    error = errno;
                // Closing flushes the buffer, so a full disk may show up only here. An earlier
                // write error is kept, as it is the first cause.
                if (std::fclose(f) != 0 && error == 0)
                    error = errno;
                // A complete write rearms the message, so a later failure is reported again.
                if (written && error == 0)
                    s.pathFailed = false;
            } else {
                error = errno;
            }
            // The log going nowhere is said once, where the user sees it.
            if (error != 0 && !s.pathFailed) {
                s.pathFailed = true;
                std::fprintf(stderr,
                             "PELLAW_DEBUG_OUTPUT: %s cannot be written (%s); the log is lost\n",
                             s.path.c_str(), std::strerror(error));
            }
            break;
        }
        case Sink::Capture:
            s.captured.push_back(std::move(text));
            break;
    }
}

}  // namespace

void startCapture() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.sink = Sink::Capture;
    s.captured.clear();
}

void stopCapture() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.sink = Sink::Discard;
    s.captured.clear();
}

std::vector<std::string> takeCaptured() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Hands over the pieces and leaves an empty list while the sink stays as it is; the next call
    // returns only what came later.
    return std::exchange(s.captured, {});
}

void useStderr() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.sink = Sink::Stderr;
}

void useFile(const std::string& path) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.sink = Sink::File;
    s.path = path;
    s.pathFailed = false;
}

void discard() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Unlike stopCapture, this keeps pieces already captured, and takeCaptured can still fetch
    // them.
    s.sink = Sink::Discard;
}

Sink currentSink() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.sink;
}

}  // namespace platform::debugOutput

void OutputDebugStringW(LPCWSTR text) {
    if (text == nullptr)
        return;
    std::u16string units;
    for (const wchar_t* p = text; *p != 0; ++p)
        units.push_back(static_cast<char16_t>(*p));
    std::string utf8;
    try {
        // An unpaired surrogate makes this throw, possibly after the text before it was appended,
        // which is why the handler clears the result.
        utf8::utf16to8(units.begin(), units.end(), std::back_inserter(utf8));
    } catch (const utf8::exception&) {
        utf8.clear();  // malformed UTF-16: written as an empty piece, as the debugger would drop it
    }
    platform::debugOutput::emit(std::move(utf8));
}

void OutputDebugStringA(LPCSTR text) {
    // The bytes are passed on unchanged, with no conversion to UTF-8.
    if (text != nullptr)
        platform::debugOutput::emit(text);
}
