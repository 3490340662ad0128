// A command run as a child process of the test, its wait for the end bounded by a guard against
// a hang (never a measure: a sound run ends long before it).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tools::testing {

// A run that could not be started or waited for.
inline constexpr int kNotRun = -1;
// A run still going when its guard ran out; it was killed then.
inline constexpr int kStillRunning = -2;

// A wait status as an exit status: 128 + the signal for a run a signal ended.
inline int exitStatusOf(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits for the child's end, up to guard when given; its wait status, or kStillRunning once the
// guard ran out (the child is killed and reaped then), or kNotRun.
inline int waitForEnd(pid_t child, std::optional<std::chrono::seconds> guard) {
    if (guard) {
        // The child's descriptor turns readable when it ends; a kernel without it waits unguarded.
        const int ended = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
        if (ended >= 0) {
            pollfd watch{ended, POLLIN, 0};
            const auto deadline = std::chrono::steady_clock::now() + *guard;
            int ready = 0;
            do {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                ready = ::poll(&watch, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
            } while (ready < 0 && errno == EINTR);
            ::close(ended);
            if (ready == 0) {
                ::kill(child, SIGKILL);
                ::waitpid(child, nullptr, 0);
                return kStillRunning;
            }
        }
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child)
        return kNotRun;
    return status;
}

// Runs argv (looked up on PATH when it names no folder) with its standard output and error on
// /dev/null, once inChild (when given) has done its part in the child: point a stream elsewhere,
// set a variable, change folder or user, or _exit when it cannot. Its exit status (see
// exitStatusOf); kNotRun, or kStillRunning when guard ran out first.
inline int runChild(std::vector<std::string> argv, const std::function<void()>& inChild = {},
                    std::optional<std::chrono::seconds> guard = std::nullopt) {
    std::vector<char*> pointers;
    for (std::string& arg : argv)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const int none = ::open("/dev/null", O_WRONLY);
        if (none < 0 || ::dup2(none, 1) < 0 || ::dup2(none, 2) < 0)
            ::_exit(127);
        if (inChild)
            inChild();
        ::execvp(pointers[0], pointers.data());
        ::_exit(127);
    }
    if (child < 0)
        return kNotRun;
    const int status = waitForEnd(child, guard);
    return status < 0 ? status : exitStatusOf(status);
}

}  // namespace tools::testing
