// The system's PC/SC service (pcscd) run for one test, apart from any pcscd of the machine.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace pcscdtest {

// Runs `pcscd -f -i -c <config>` in a private mount namespace in which runDirectory is mounted
// over /run, so the daemon's fixed socket /run/pcscd/pcscd.comm is
// <runDirectory>/pcscd/pcscd.comm outside and no other pcscd is reached or disturbed. Without
// the right to mount, a user namespace maps the caller to root first. The daemon dies with the
// test process. Owns the child and the thread that collects its output; not thread-safe.
class PcscdProcess final {
public:
    struct Options {
        std::string program;       // the pcscd binary
        std::string config;        // a reader.conf file
        std::string runDirectory;  // appears as /run to the daemon
        std::string preload;       // LD_PRELOAD for the daemon; empty for none
        // ThreadSanitizer suppressions for the daemon, used when the preload is that runtime.
        std::string tsanSuppressions;
    };

    explicit PcscdProcess(Options options);
    ~PcscdProcess();
    PcscdProcess(const PcscdProcess&) = delete;
    PcscdProcess& operator=(const PcscdProcess&) = delete;

    // Starts the daemon; false (with the reason in log()) when it cannot be started.
    bool start();
    // Until the daemon says it serves clients and its socket listens; false when it ended or
    // the bound passed first.
    bool waitUntilReady(std::chrono::milliseconds bound);

    struct Exit {
        bool stoppedByItself = false;  // ended on SIGTERM within the bound, without SIGKILL
        int status = 0;                // as waitpid gives it
    };
    // SIGTERM, then SIGKILL when the daemon is still there after the bound; always reaps it.
    Exit stop(std::chrono::milliseconds bound);

    pid_t pid() const { return pid_; }
    // Everything the daemon wrote so far.
    std::string log() const;

private:
    void collectOutput(int fd);

    Options options_;
    pid_t pid_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;  // guards log_ and ended_
    std::condition_variable changed_;
    std::string log_;
    bool ended_ = false;  // the daemon closed its output
};

}  // namespace pcscdtest
