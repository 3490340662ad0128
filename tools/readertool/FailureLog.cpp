// The library's log kept for a failure's cause.
#include "FailureLog.h"

#include <platform/win32.h>

#include "Commands.h"
#include "StartedReader.h"
#include "logging/Logger.h"

namespace readertool {
namespace {

bool has(const std::string& text, const char* piece) {
    return text.find(piece) != std::string::npos;
}

}  // namespace

// With the whole log shown, neither the logger nor the capture is touched, and the other methods
// then do nothing, so the user's output stays as it was set up.
FailureLog::FailureLog(bool shown) : shown_(shown) {
    if (shown_)
        return;
    common::log::Logger::instance()->setEnabled(true);
    platform::debugOutput::startCapture();
}

// Undoes the constructor in reverse order, under the same condition, and leaves the logger
// switched off.
FailureLog::~FailureLog() {
    if (shown_)
        return;
    platform::debugOutput::stopCapture();
    common::log::Logger::instance()->setEnabled(false);
}

void FailureLog::mark() {
    if (!shown_)
        platform::debugOutput::takeCaptured();
}

std::vector<std::string> FailureLog::take() {
    if (shown_)
        return {};
    std::vector<std::string> lines = platform::debugOutput::takeCaptured();
    for (std::string& line : lines) {
        // Callers add their own newline. A line made only of line ends becomes empty but stays in
        // the list.
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
    }
    return lines;
}

std::string errorLine(const std::vector<std::string>& lines) {
    // Searches from the end, so the latest match wins even when ordinary lines follow it. The
    // match is case-sensitive.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (has(*it, "ERROR") || has(*it, "disconnected") || has(*it, "STOP") ||
            has(*it, "LIMIT") || has(*it, "NOTHING WAS CHANGED") || has(*it, "not found"))
            return *it;
    }
    return {};
}

void showLibraryError(Session& session, const std::vector<std::string>& lines) {
    const std::string line = errorLine(lines);
    if (!line.empty())
        session.err << "readertool: library log: " << line << "\n";
    else if (!lines.empty())
        session.err << "readertool: the library logged no error; --log shows every step\n";
}

void reportNotStarted(Session& session, const std::string& path, const std::string& step,
                      int result, FailureLog& log) {
    session.err << "readertool: " << path << ": could not " << step << " the reader"
                << (step == "start" ? " (" + std::to_string(result) + ")\n" : "\n");
    // The step is both a word in the message and the switch here: only a failed open asks for a
    // cause at the path, and the log is taken only when that gives none.
    const std::string cause = step == "open" ? openFailureCause(path) : "";
    if (!cause.empty())
        session.err << "readertool: " << cause << "\n";
    else
        showLibraryError(session, log.take());
}

}  // namespace readertool
