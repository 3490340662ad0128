// A temporary folder of the run's own, which every temporary folder made during the run goes
// into (TMPDIR names it) and which goes with the run, also when Ctrl-C or a signal like it ends
// the run part way.
#pragma once

#include <string>

namespace pellawhost {

class RunFolder {
public:
    // Blocks the ending signals for every thread started after it: make it before any thread.
    RunFolder();
    ~RunFolder();
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;

private:
    std::string path_;
};

}  // namespace pellawhost
