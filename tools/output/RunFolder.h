// A temporary folder of the run's own, which every temporary folder made during the run goes
// into (TMPDIR names it) and which goes with the run however it ends: by its end, or by Ctrl-C
// or any signal part way, SIGKILL included.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace tools::output {

class RunFolder {
public:
    // Starts a watcher process: make it before any thread is started. The folder is named after
    // the tool.
    explicit RunFolder(const std::string& tool) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (tool + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            return;  // the simulators then use the temporary folder itself
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) {
            ::rmdir(pattern.c_str());
            return;
        }
        // A process of its own removes the folder once this one is gone, whatever ended it: a
        // signal's default action leaves no code of this process to run.
        const pid_t watcher = ::fork();
        if (watcher == 0)
            watch(pipe, pattern);
        ::close(pipe[0]);
        if (watcher < 0) {
            ::close(pipe[1]);
            ::rmdir(pattern.c_str());
            return;
        }
        path_ = pattern;
        lifeline_ = pipe[1];
        watcher_ = watcher;
        ::setenv("TMPDIR", path_.c_str(), 1);
    }

    ~RunFolder() {
        if (path_.empty())
            return;
        ::close(lifeline_);
        int status = 0;
        while (::waitpid(watcher_, &status, 0) < 0 && errno == EINTR) {
        }
    }

    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;

private:
    [[noreturn]] static void watch(const int pipe[2], const std::string& folder) {
        ::close(pipe[1]);
        // The terminal's Ctrl-C reaches the whole process group; the watcher outlives it.
        for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            std::signal(signal, SIG_IGN);
        const int none = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd <= 2; ++fd)
            ::dup2(none, fd);
        for (char byte = 0;;) {
            const ssize_t got = ::read(pipe[0], &byte, 1);
            if (got == 0 || (got < 0 && errno != EINTR))
                break;
        }
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        ::_exit(0);
    }

    std::string path_;
    int lifeline_ = -1;  // the watcher reads end of file from it once this process is gone
    pid_t watcher_ = -1;
};

}  // namespace tools::output
