// A tool run as a process of its own and held by the test as its tracer, so that a signal reaches
// it at an exact point of its work (Ctrl-C half way through writing a file) however busy the
// machine is.
#pragma once

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tools::testing {

static_assert(sizeof(void*) == 8, "the system calls are read from x86-64 registers");

class TracedTool {
public:
    // Starts the tool with its standard output and error discarded, in this process's
    // environment or the one given, after prepare (when given) holds in the child; it stands
    // still until signalAt lets it run.
    explicit TracedTool(std::vector<std::string> argv, std::vector<std::string> env = {},
                        bool (*prepare)() = nullptr) {
        std::vector<char*> pointers;
        for (std::string& arg : argv)
            pointers.push_back(arg.data());
        pointers.push_back(nullptr);
        std::vector<char*> envPointers;
        for (std::string& entry : env)
            envPointers.push_back(entry.data());
        envPointers.push_back(nullptr);
        char** const environment = env.empty() ? environ : envPointers.data();
        pid_ = ::fork();
        if (pid_ == 0) {
            const int none = ::open("/dev/null", O_WRONLY);
            if (none < 0 || ::dup2(none, 1) < 0 || ::dup2(none, 2) < 0 ||
                (prepare != nullptr && !prepare()) ||
                ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
                ::_exit(127);
            ::execve(pointers[0], pointers.data(), environment);
            ::_exit(127);
        }
        // The exec stops the tool before its first instruction.
        int status = 0;
        traced_ = pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_ && WIFSTOPPED(status) &&
                  ::ptrace(PTRACE_SETOPTIONS, pid_, nullptr,
                           PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) == 0;
    }

    ~TracedTool() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    TracedTool(const TracedTool&) = delete;
    TracedTool& operator=(const TracedTool&) = delete;

    // Whether the tool stands still under this process's eye; false when tracing it was
    // refused (a container that forbids it) or the tool could not be started.
    bool traced() const { return traced_; }

    // A system call the tool stands at: on its way in, or on its way out once it is done.
    struct SystemCall {
        pid_t pid;
        long number;
        std::uint64_t firstArgument;
        bool entering;
    };

    // Lets the tool run until it stands at a system call for which at(call) holds, and sends it
    // signal there; the tool then goes on untraced. False when the tool ended (or could not be
    // traced) first.
    template <typename At>
    bool signalAt(At at, int signal) {
        int pending = 0;
        while (traced_ && ::ptrace(PTRACE_SYSCALL, pid_, nullptr, pending) == 0) {
            pending = 0;
            int status = 0;
            if (::waitpid(pid_, &status, 0) != pid_)
                break;
            if (WIFEXITED(status) || WIFSIGNALED(status)) {
                status_ = status;
                reaped_ = true;
                break;
            }
            // A signal for the tool is passed on to it.
            if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
                pending = WSTOPSIG(status);
                continue;
            }
            user_regs_struct regs{};
            if (::ptrace(PTRACE_GETREGS, pid_, nullptr, &regs) != 0)
                break;
            // On the way in the kernel has put no result in place yet.
            const SystemCall call{pid_, static_cast<long>(regs.orig_rax), regs.rdi,
                                  static_cast<long long>(regs.rax) == -ENOSYS};
            if (!at(call))
                continue;
            ::kill(pid_, signal);
            ::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
            return true;
        }
        return false;
    }

    // The file a descriptor of a process names; empty when it has none.
    static std::string fileOf(pid_t pid, std::uint64_t fd) {
        const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
        char path[PATH_MAX];
        const ssize_t size = ::readlink(link.c_str(), path, sizeof path);
        return size > 0 ? std::string(path, static_cast<std::size_t>(size)) : std::string();
    }

    // On the way out of making a folder, once a folder whose name starts with prefix is there
    // under folder, however deep.
    static auto madeFolderUnder(std::string folder, std::string prefix) {
        return [folder = std::move(folder), prefix = std::move(prefix)](const SystemCall& call) {
            if (call.entering || (call.number != SYS_mkdir && call.number != SYS_mkdirat))
                return false;
            std::error_code error;
            for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
                 !error && it != std::filesystem::recursive_directory_iterator();
                 it.increment(error)) {
                if (it->path().filename().string().rfind(prefix, 0) == 0)
                    return true;
            }
            return false;
        };
    }

    // At a write to a regular file under folder that already holds at least bytes.
    static auto writingUnder(std::string folder, std::uintmax_t bytes) {
        return [folder = std::move(folder), bytes](const SystemCall& call) {
            if (call.number != SYS_write && call.number != SYS_writev &&
                call.number != SYS_pwrite64)
                return false;
            const std::string file = fileOf(call.pid, call.firstArgument);
            struct stat st {};
            return file.rfind(folder + "/", 0) == 0 && ::stat(file.c_str(), &st) == 0 &&
                   S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) >= bytes;
        };
    }

    // Waits until the tool stands stopped (by a SIGSTOP that signalAt sent); false when it
    // ended instead.
    bool waitStopped() {
        int status = 0;
        while (!reaped_ && ::waitpid(pid_, &status, WUNTRACED) == pid_) {
            if (WIFSTOPPED(status))
                return true;
            if (WIFEXITED(status) || WIFSIGNALED(status)) {
                status_ = status;
                reaped_ = true;
            }
        }
        return false;
    }

    // Whether the tool has ended, without waiting; its wait status then in *status.
    bool ended(int* status) {
        if (!reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_)
            reaped_ = true;
        if (reaped_)
            *status = status_;
        return reaped_;
    }

    pid_t pid() const { return pid_; }

    // Sends the tool a signal (SIGCONT to one that stands stopped).
    void signal(int number) const { ::kill(pid_, number); }

    // Waits for the tool's end; its wait status.
    int reap() {
        if (!reaped_ && ::waitpid(pid_, &status_, 0) == pid_)
            reaped_ = true;
        return status_;
    }

private:
    pid_t pid_ = -1;
    bool traced_ = false;
    bool reaped_ = false;
    int status_ = 0;
};

}  // namespace tools::testing
