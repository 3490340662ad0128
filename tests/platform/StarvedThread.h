// A thread that a busy machine keeps from the processor, made on purpose: it runs at the weakest
// nice level on one processor beside a process that spins there, so that it is runnable all along
// and yet gets a sliver of that processor's time (about one in seventy). Not the idle policy: on a
// loaded machine that starves a thread for longer than any wait's guard against a hang.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "ThreadSanitizer.h"

namespace platformtest {

// ThreadSanitizer's own background thread spends processor time of the process all along; over
// the seconds a starved thread needs there, that alone exceeds what a wait allows other threads
// to spend without ending it, so these tests show nothing in that tree.
inline constexpr bool kStarvedThreadSound = !pellawtest::kThreadSanitizer;

class StarvedThread {
public:
    // Runs work on the starved thread once the processor has been taken from it there. It spends
    // next to nothing of its own before the work: where a host takes the processor from a virtual
    // one, that time is charged to the thread then running, and a thread that ran for long would
    // look like one that keeps running.
    explicit StarvedThread(std::function<void()> work) {
        cpu_set_t mine;
        CPU_ZERO(&mine);
        if (sched_getaffinity(0, sizeof mine, &mine) != 0)
            return;
        // One of this process's processors by its number, so that two such tests running at
        // once rarely share one.
        int pick = static_cast<int>(getpid() % CPU_COUNT(&mine));
        int cpu = 0;
        for (;; ++cpu) {
            if (CPU_ISSET(cpu, &mine) && pick-- == 0)
                break;
        }
        CPU_ZERO(&one_);
        CPU_SET(cpu, &one_);
        int ready[2];
        if (pipe(ready) != 0)
            return;
        hog_ = fork();
        if (hog_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            sched_setaffinity(0, sizeof one_, &one_);
            const char byte = 1;
            if (write(ready[1], &byte, 1) != 1)
                _exit(1);
            for (volatile unsigned long spin = 0;; spin = spin + 1)
                ;
        }
        close(ready[1]);
        char byte = 0;
        const bool hogRuns = hog_ > 0 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        if (!hogRuns)
            return;
        thread_ = std::thread([this, work = std::move(work)] {
            placed_ = sched_setaffinity(0, sizeof one_, &one_) == 0 &&
                      setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19) == 0;
            // Given up to the spinning process, it comes back only at the weakest level's turn.
            const long before = switchedOut();
            while (placed_ && switchedOut() == before)
                sched_yield();
            work();
        });
    }

    ~StarvedThread() { join(); }

    // Waits for the work to be done, then lets the processor go.
    void join() {
        if (thread_.joinable())
            thread_.join();
        if (hog_ > 0) {
            kill(hog_, SIGKILL);
            waitpid(hog_, nullptr, 0);
            hog_ = -1;
        }
    }

    StarvedThread(const StarvedThread&) = delete;
    StarvedThread& operator=(const StarvedThread&) = delete;

    // Whether the thread ran as asked, once joined.
    bool placed() const { return placed_.load(); }

private:
    // How often the thread was taken off the processor while runnable.
    static long switchedOut() {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_nivcsw;
    }

    cpu_set_t one_{};
    pid_t hog_ = -1;
    std::atomic<bool> placed_{false};
    std::thread thread_;
};

}  // namespace platformtest
