#include "RunFolder.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>

namespace pellawhost {

RunFolder::RunFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pellaw-host-XXXXXX").string();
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
    if (watcher == 0) {
        ::close(pipe[1]);
        // The terminal's Ctrl-C reaches the whole process group; the watcher outlives it.
        for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            std::signal(signal, SIG_IGN);
        const int none = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd <= 2; ++fd)
            ::dup2(none, fd);
        char byte = 0;
        while (::read(pipe[0], &byte, 1) > 0 || errno == EINTR) {
        }
        std::error_code ignored;
        std::filesystem::remove_all(pattern, ignored);
        ::_exit(0);
    }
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

RunFolder::~RunFolder() {
    if (path_.empty())
        return;
    ::close(lifeline_);
    int status = 0;
    while (::waitpid(watcher_, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace pellawhost
