// A temporary folder of the run's own, which every temporary folder made during the run goes
// into (TMPDIR names it) and which goes with the run however it ends: by its end, or by Ctrl-C
// or any signal part way.
#pragma once

#include <sys/types.h>

#include <string>

namespace pellawhost {

class RunFolder {
public:
    // Starts a watcher process: make it before any thread is started.
    RunFolder();
    ~RunFolder();
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;

private:
    std::string path_;
    int lifeline_ = -1;  // the watcher reads end of file from it once this process is gone
    pid_t watcher_ = -1;
};

}  // namespace pellawhost
