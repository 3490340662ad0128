/*
 * Runs a pcscd daemon as a child process of a test and watches it through two channels: its output
 * pipe and the socket it creates. start() prepares all strings before fork; the child then moves
 * into its own mount namespace, binds the run directory over /run and executes the daemon. A
 * reader thread drains the pipe into log_ and sets ended_ at its end, both under mutex_, and
 * changed_ wakes waitUntilReady() and stop(). stop() signals, reaps and joins, and the destructor
 * calls it too.
 */
#include "PcscdProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

extern char** environ;

namespace pcscdtest {
namespace {

constexpr const char* kReadyLine = "daemon ready";
constexpr const char* kSocketName = "pcscd.comm";

// pcscd opens its socket to everyone only after listen(): from then on a client connects.
bool socketListens(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
           (info.st_mode & S_IWOTH) != 0;
}

// Until the socket in directory listens, woken by the directory's own change events.
bool waitForSocket(const std::string& directory, std::chrono::steady_clock::time_point deadline) {
    const std::string path = directory + "/" + kSocketName;
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0)
        return false;
    bool listens = false;
    // The watch is in place before the first look at the socket, so a change between the look and
    // poll() leaves an event queued and is not lost.
    if (inotify_add_watch(watch, directory.c_str(), IN_CREATE | IN_ATTRIB | IN_MOVED_TO) >= 0) {
        for (;;) {
            listens = socketListens(path);
            // Rounded down to whole milliseconds: with 0.9 ms left the count is 0 and the loop
            // ends.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (listens || left.count() <= 0)
                break;
            pollfd ready{watch, POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
                break;
            char events[4096];
            // The events' content is unused, but unread ones would make the next poll() return at
            // once. The descriptor is non-blocking, so read() fails once the queue is empty and
            // ends this loop.
            while (read(watch, events, sizeof events) > 0) {
            }
        }
    }
    close(watch);
    return listens;
}

// Everything the child needs, built before fork: after it only async-signal-safe calls run.
struct ChildPlan {
    std::vector<std::string> argvText;
    std::vector<std::string> envText;
    std::vector<char*> argv;
    std::vector<char*> env;
    std::string uidMap;
    std::string gidMap;
    const char* program = nullptr;
    const char* runDirectory = nullptr;
    int output = -1;
};

// The pointers refer into texts, so texts must outlive them and must not be changed afterwards;
// the closing null is what execve() needs to find the end.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

bool startsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The caller's environment with the daemon's own preload and sanitizer settings: the
// daemon's allocations are not ours to check for leaks, and its own races not ours to report.
std::vector<std::string> daemonEnvironment(const std::string& preload,
                                           const std::string& tsanSuppressions) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (!startsWith(*entry, "LD_PRELOAD=") && !startsWith(*entry, "ASAN_OPTIONS=") &&
            !startsWith(*entry, "TSAN_OPTIONS="))
            env.emplace_back(*entry);
    // The caller's LD_PRELOAD was dropped above, so an empty preload leaves the daemon with none.
    if (!preload.empty())
        env.push_back("LD_PRELOAD=" + preload);
    env.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    env.push_back("TSAN_OPTIONS=halt_on_error=1 suppressions=" + tsanSuppressions);
    return env;
}

void say(const char* text) {
    const ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

[[noreturn]] void childFails(const char* step) {
    // Saved first, because the writes below may change errno.
    const int error = errno;
    say("pcscd test launcher: ");
    say(step);
    say(" failed, errno ");
    // Digits by hand: nothing that may allocate or lock runs between fork and exec.
    char digits[12];
    char* end = digits + sizeof digits;
    char* p = end;
    *--p = '\0';
    *--p = '\n';
    // Fills the buffer from its end: 13 puts '3', then '1' before the newline, giving "13". The
    // test p == end - 2 lets the first pass run for 0 as well, which prints "0".
    for (int value = error; p > digits && (value > 0 || p == end - 2); value /= 10)
        *--p = static_cast<char>('0' + value % 10);
    say(p);
    _exit(127);
}

bool writeWhole(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // One write for the whole text, since the kernel takes a uid or gid map in a single write
    // only.
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

// A mount namespace of its own; without the right to mount, inside a user namespace in which
// the caller is root.
void enterMountNamespace(const ChildPlan& plan) {
    if (unshare(CLONE_NEWNS) == 0)
        return;
    if (errno != EPERM)
        childFails("unshare");
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        childFails("unshare of a user namespace");
    // An unprivileged process may write gid_map only after setgroups is denied, so the order
    // matters.
    if (!writeWhole("/proc/self/setgroups", "deny") ||
        !writeWhole("/proc/self/uid_map", plan.uidMap) ||
        !writeWhole("/proc/self/gid_map", plan.gidMap))
        childFails("user namespace mapping");
}

// Runs between fork and exec, so it sticks to plain system calls. The death signal is tied to the
// thread that called start(), which therefore has to live as long as the daemon is needed.
[[noreturn]] void runChild(const ChildPlan& plan) {
    // The daemon must not outlive a test that crashes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // No message here: standard error may not lead to the pipe yet. From the next step on,
    // childFails() ends up in log().
    if (dup2(plan.output, STDOUT_FILENO) < 0 || dup2(plan.output, STDERR_FILENO) < 0)
        _exit(127);
    close(plan.output);
    enterMountNamespace(plan);
    // Nothing mounted here may reach the machine's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        childFails("making mounts private");
    if (mount(plan.runDirectory, "/run", nullptr, MS_BIND, nullptr) != 0)
        childFails("mounting the run directory");
    execve(plan.program, plan.argv.data(), plan.env.data());
    childFails("exec of pcscd");
}

}  // namespace

PcscdProcess::PcscdProcess(Options options) : options_(std::move(options)) {}

PcscdProcess::~PcscdProcess() {
    stop(std::chrono::seconds(5));
}

bool PcscdProcess::start() {
    // Watched for the daemon's socket; the daemon would make it itself.
    std::error_code error;
    std::filesystem::create_directories(options_.runDirectory + "/pcscd", error);
    int fds[2];
    // Close-on-exec keeps the pipe's ends out of other programs the test starts; the daemon keeps
    // only the copies dup2() made, which lack that flag.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        log_ = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    ChildPlan plan;
    plan.argvText = {options_.program, "-f", "-i", "-c", options_.config};
    plan.envText = daemonEnvironment(options_.preload, options_.tsanSuppressions);
    plan.argv = pointersTo(plan.argvText);
    plan.env = pointersTo(plan.envText);
    // Inside id, outside id, count: for user 1000 the text is "0 1000 1", making that one user
    // root inside.
    plan.uidMap = "0 " + std::to_string(getuid()) + " 1";
    plan.gidMap = "0 " + std::to_string(getgid()) + " 1";
    plan.program = options_.program.c_str();
    plan.runDirectory = options_.runDirectory.c_str();
    plan.output = fds[1];

    const pid_t pid = fork();
    if (pid == 0)
        runChild(plan);
    // While the parent held a write end, the reader would never see the end of the output.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        log_ = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    pid_ = pid;
    // Started after fork; the thread owns the read end and closes it.
    reader_ = std::thread([this, fd = fds[0]] { collectOutput(fd); });
    return true;
}

void PcscdProcess::collectOutput(int fd) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        std::lock_guard lock(mutex_);
        // Zero means that the last write end closed; a read error counts as the end too.
        if (n <= 0) {
            ended_ = true;
            changed_.notify_all();
            break;
        }
        log_.append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
    close(fd);
}

bool PcscdProcess::waitUntilReady(std::chrono::milliseconds bound) {
    // One deadline covers both waits: if the ready line takes 2 s of a 10 s bound, the socket has
    // 8 s left.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    {
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, deadline, [this] {
            return ended_ || log_.find(kReadyLine) != std::string::npos;
        });
        // A daemon that printed the line and then ended is not ready.
        if (ended_ || log_.find(kReadyLine) == std::string::npos)
            return false;
    }
    // The daemon may say so before its socket listens.
    return waitForSocket(options_.runDirectory + "/pcscd", deadline);
}

PcscdProcess::Exit PcscdProcess::stop(std::chrono::milliseconds bound) {
    Exit exit;
    // Makes a second stop() harmless, and keeps kill() from getting -1, which would signal every
    // process it may reach.
    if (pid_ <= 0)
        return exit;
    kill(pid_, SIGTERM);
    {
        // The daemon's output closes when it ends.
        std::unique_lock lock(mutex_);
        // Already true if the daemon ended before the signal. The child is not reaped yet, so its
        // pid cannot have been reused when SIGKILL follows.
        exit.stoppedByItself = changed_.wait_for(lock, bound, [this] { return ended_; });
    }
    if (!exit.stoppedByItself)
        kill(pid_, SIGKILL);
    while (waitpid(pid_, &exit.status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // Joined without holding mutex_, which the reader needs to record the end.
    if (reader_.joinable())
        reader_.join();
    return exit;
}

std::string PcscdProcess::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

}  // namespace pcscdtest
