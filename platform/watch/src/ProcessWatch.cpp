// The other threads of the process, seen through their status files and processor clocks.
#include "platform/ProcessWatch.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace platform::process {
namespace {

// Looks at the other threads of the process through their status files, kept open: a look
// costs a directory read and a read per thread.
class TaskWatch {
public:
    // True when no other thread of the process ran between two looks: each one was asleep at
    // the moment the first look ended, and none has been woken since.
    bool othersWaiting() {
        std::lock_guard lock(mutex_);
        const long self = static_cast<long>(::syscall(SYS_gettid));
        return look(self, first_) && look(self, second_) && first_ == second_;
    }

private:
    struct Task {
        long tid;
        int fd;
    };
    // A thread's state at one look: its context switches, voluntary and not.
    struct Seen {
        long tid;
        unsigned long switches;
        bool operator==(const Seen& other) const {
            return tid == other.tid && switches == other.switches;
        }
    };

    static unsigned long fieldAfter(const char* text, const char* label) {
        const char* at = std::strstr(text, label);
        return at == nullptr ? 0 : std::strtoul(at + std::strlen(label), nullptr, 10);
    }

    // The threads now, in the order the directory lists them; false when it cannot be read.
    bool listThreads(std::vector<long>& tids) {
        tids.clear();
        if (dirFd_ < 0)
            dirFd_ = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd_ < 0 || ::lseek(dirFd_, 0, SEEK_SET) != 0)
            return false;
        alignas(8) char buffer[4096];
        while (true) {
            const long n = ::syscall(SYS_getdents64, dirFd_, buffer, sizeof buffer);
            if (n < 0)
                return false;
            if (n == 0)
                return true;
            for (long at = 0; at < n;) {
                // struct linux_dirent64: inode, offset, record length, type, name.
                unsigned short length = 0;
                std::memcpy(&length, buffer + at + 16, sizeof length);
                const char* name = buffer + at + 19;
                char* end = nullptr;
                const long tid = std::strtol(name, &end, 10);
                if (end != name && *end == '\0')
                    tids.push_back(tid);
                at += length;
            }
        }
    }

    // Every thread but self; false when one of them runs, is about to, or ended.
    bool look(long self, std::vector<Seen>& seen) {
        seen.clear();
        std::vector<long> tids;
        if (!listThreads(tids))
            return true;  // nothing to see: the clock moves as if every thread waited
        for (std::size_t i = tasks_.size(); i-- > 0;) {
            if (std::find(tids.begin(), tids.end(), tasks_[i].tid) == tids.end())
                forget(tasks_[i].tid);
        }
        for (const long tid : tids) {
            if (tid == self)
                continue;
            const int fd = fdOf(tid);
            char text[4096];
            const ssize_t n = fd < 0 ? -1 : ::pread(fd, text, sizeof text - 1, 0);
            if (n <= 0) {
                forget(tid);
                return false;
            }
            text[n] = '\0';
            const char* state = std::strstr(text, "\nState:");
            if (state == nullptr)
                return false;
            state += std::strlen("\nState:");
            while (*state == ' ' || *state == '\t')
                ++state;
            // Running or runnable, or inside the kernel for a moment (a write, a page fault).
            if (*state == 'R' || *state == 'D')
                return false;
            seen.push_back({tid, fieldAfter(text, "\nvoluntary_ctxt_switches:") +
                                     fieldAfter(text, "\nnonvoluntary_ctxt_switches:")});
        }
        return true;
    }

    int fdOf(long tid) {
        for (const Task& task : tasks_)
            if (task.tid == tid)
                return task.fd;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%ld/status", tid);
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            tasks_.push_back({tid, fd});
        return fd;
    }

    // An ended thread's file reads nothing, and its number may come back for another thread.
    void forget(long tid) {
        for (std::size_t i = 0; i < tasks_.size(); ++i) {
            if (tasks_[i].tid == tid) {
                ::close(tasks_[i].fd);
                tasks_.erase(tasks_.begin() + static_cast<std::ptrdiff_t>(i));
                return;
            }
        }
    }

    std::mutex mutex_;  // one look at a time
    int dirFd_ = -1;
    std::vector<Task> tasks_;
    std::vector<Seen> first_;
    std::vector<Seen> second_;
};

std::chrono::nanoseconds cpuTime(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// How often an idle wait looks at the process once its first slice is over.
constexpr std::chrono::microseconds kLookEvery{2000};
constexpr std::chrono::seconds kHangGuard{60};

}  // namespace

bool othersAsleep() {
    // Never destroyed: a thread may still wait while the process ends.
    static TaskWatch* const watch = new TaskWatch;
    return watch->othersWaiting();
}

OthersTime othersProcessorTime() {
    const std::chrono::nanoseconds ownBefore = cpuTime(CLOCK_THREAD_CPUTIME_ID);
    const std::chrono::nanoseconds process = cpuTime(CLOCK_PROCESS_CPUTIME_ID);
    const std::chrono::nanoseconds ownAfter = cpuTime(CLOCK_THREAD_CPUTIME_ID);
    return {process - ownAfter, process - ownBefore};
}

IdleWait::IdleWait(std::chrono::milliseconds slice)
    : slice_(slice),
      began_(std::chrono::steady_clock::now()),
      othersBegan_(othersProcessorTime().atMost) {}

std::chrono::microseconds IdleWait::rest() const {
    if (sliceOver_)
        return std::min<std::chrono::microseconds>(kLookEvery, slice_);
    return slice_;
}

bool IdleWait::idle() {
    const auto waited = std::chrono::steady_clock::now() - began_;
    if (waited < slice_)
        return false;
    sliceOver_ = true;
    if (waited >= kHangGuard)
        return true;
    return othersProcessorTime().atLeast - othersBegan_ >= slice_ || othersAsleep();
}

}  // namespace platform::process
