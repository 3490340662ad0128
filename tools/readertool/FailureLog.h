// The library's log kept while a command runs, so that a failure can show the component's own
// line beside the library's result.
#pragma once

#include <string>
#include <vector>

namespace readertool {

struct Session;

// Switches the library's log on and keeps what it writes for as long as it lives, unless the
// user sees the whole log already (--log). One at a time in a process.
class FailureLog final {
public:
    explicit FailureLog(bool shown);
    ~FailureLog();
    FailureLog(const FailureLog&) = delete;
    FailureLog& operator=(const FailureLog&) = delete;

    // Forgets what was logged so far: the next failure shows a line of what followed.
    void mark();
    // The lines logged since mark(); none with --log, where the user sees them already.
    std::vector<std::string> take();

private:
    const bool shown_;
};

// The last line that reports a failure: an error, a stop, a limit reached; empty when none.
std::string errorLine(const std::vector<std::string>& lines);

// After a failure: the library's error line among those logged, or that it logged none.
void showLibraryError(Session& session, const std::vector<std::string>& lines);

// A reader that could not be opened or started (step "open" or "start", a failed start's
// result), with the cause: no reader plugged at the path, or the library's error line.
void reportNotStarted(Session& session, const std::string& path, const std::string& step,
                      int result, FailureLog& log);

}  // namespace readertool
