// A temporary folder of the run's own, which every temporary folder made during the run goes
// into (TMPDIR names it) and which goes with the run however it ends: by its end, or by Ctrl-C
// or any signal part way, SIGKILL included. A whole process group killed takes the watcher
// that would remove it too; the next run removes such a folder (see LeftBehind.h).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "LeftBehind.h"
#include "OutputPlace.h"

namespace tools::output {

class RunFolder {
public:
    // Starts a watcher process: make it before any thread is started. The folder is named after
    // the tool. When no folder can be made, ready() is false and nothing was made: the tool
    // then says so (in) and stops, rather than let its simulators write anywhere else.
    explicit RunFolder(const std::string& tool) {
        const char* named = std::getenv("TMPDIR");
        in_ = named != nullptr && *named != '\0' ? named : "/tmp";
        reason_ = folderUnwritableReason(in_);
        if (!reason_.empty())
            return;
        const std::string prefix = tool + "." + kToolsMark;
        removeLeftFolders(prefix);
        std::string pattern = in_ + "/" + prefix + "XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            reason_ = std::strerror(errno);
            return;
        }
        // Held while this run and its watcher live: another run leaves the folder alone.
        const int lock = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int pipe[2] = {-1, -1};
        if (lock < 0 || ::flock(lock, LOCK_EX) != 0 || !lifelinePipe(pipe)) {
            reason_ = std::strerror(errno);
            if (lock >= 0)
                ::close(lock);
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
            reason_ = std::strerror(errno);
            ::close(pipe[1]);
            ::close(lock);
            ::rmdir(pattern.c_str());
            return;
        }
        path_ = pattern;
        lock_ = lock;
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
        ::close(lock_);
    }

    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;

    bool ready() const { return !path_.empty(); }
    // The run's folder; empty when not ready.
    const std::string& path() const { return path_; }
    // The folder the run's folder was to be made in, and why it could not be.
    const std::string& in() const { return in_; }
    const std::string& reason() const { return reason_; }

private:
    // The run folders of this tool that killed runs left in the temporary folder.
    void removeLeftFolders(const std::string& prefix) const {
        DIR* dir = ::opendir(in_.c_str());
        if (dir == nullptr)
            return;
        const std::time_t started = processStart();
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (isMarkedName(name, prefix))
                removeIfLeftBehind(in_ + "/" + name, true, started, [](const std::string& path) {
                    std::error_code ignored;
                    std::filesystem::remove_all(path, ignored);
                });
        }
        ::closedir(dir);
    }

    // A pipe whose ends are numbered above the standard streams, which the watcher replaces.
    static bool lifelinePipe(int ends[2]) {
        int made[2];
        if (::pipe2(made, O_CLOEXEC) != 0)
            return false;
        for (int i = 0; i < 2; ++i) {
            ends[i] = made[i] > STDERR_FILENO ? made[i] : ::fcntl(made[i], F_DUPFD_CLOEXEC, 3);
            if (ends[i] != made[i])
                ::close(made[i]);
        }
        if (ends[0] >= 0 && ends[1] >= 0)
            return true;
        const int error = errno;
        for (int i = 0; i < 2; ++i) {
            if (ends[i] >= 0)
                ::close(ends[i]);
        }
        errno = error;
        return false;
    }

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

    std::string in_;
    std::string reason_;
    std::string path_;
    int lock_ = -1;      // the folder, held locked (the watcher holds the same lock)
    int lifeline_ = -1;  // the watcher reads end of file from it once this process is gone
    pid_t watcher_ = -1;
};

}  // namespace tools::output
