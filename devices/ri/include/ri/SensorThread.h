// The older readers' polling thread. It is created parked; resume, suspend and terminate are
// requests that it honours only before it takes the reader's critical section at the top of a
// cycle and inside its sleeps, so it is never stopped inside a cycle, nor while it holds the
// critical section, the logger or the heap. A request made on the thread itself (from the host's
// callback) only sets the flag: the thread parks or ends once it has left the critical section.
// What the thread shares with its owner lives apart from this object, so an owner destroyed on
// one of its threads (by work handed over with handOverAfterCycle) leaves it to end on its own.
// Its start, bounded ends, let-go and host calls are the shared owner's.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "hostthread/HostThread.h"
#include "ri/CUsbDevice.h"

namespace ri {

// The older readers' loop shape over the shared owner of a thread that calls a host: suspend and
// resume, the start delay, the cycle inside the critical section and the report after it.
class SensorThread {
    struct Shared;

public:
    // start runs once on the thread, after the start delay of the first resume; cycle runs inside
    // the critical section and returns the wait before the next cycle in milliseconds. after,
    // when given, runs once the critical section is left, with cycle's wait, and returns the
    // wait to keep: what a sensor tells the host outside the section goes there. The start
    // delay is counted from the first resume; a suspend inside it keeps its end.
    // previous, when given, is a thread this one replaces (asked to end from its own callback):
    // the new thread waits for it before anything else.
    SensorThread(CriticalSection& lock, int startDelayMs, std::function<void()> start,
                 std::function<int()> cycle, std::function<int(int)> after = nullptr,
                 std::unique_ptr<SensorThread> previous = nullptr);
    // How long an end waits (real time) for a thread the host's function holds.
    static constexpr int kEndWaitMs = hostthread::HostThread::kBoundMs;

    // Ends the thread within the shared bound; destroyed on the thread itself or past that
    // bound, it lets the thread go.
    ~SensorThread();
    SensorThread(const SensorThread&) = delete;
    SensorThread& operator=(const SensorThread&) = delete;

    void resume();
    void suspend();
    // A stop the thread honours at its host calls too: it calls no host until let run again.
    void askStop() { host_.askStop(); }
    void letRun() { host_.letRun(); }
    // Asks the thread to end; waits for it (within the bound) unless called on the thread.
    void terminate();
    // Waits for a thread asked to end, within the bound; false (and nothing done) on the thread.
    bool reap();
    // Asks the thread to end and waits for it within the bound. False when it was let go (it
    // unwinds as soon as the host returns, touching only what it shares) or on the thread.
    bool end();

    // Calls the host unless a stop or an end was asked of the calling thread (false then).
    template <class F>
    static bool callHost(F&& call) {
        return hostthread::HostThread::callHost([&call] {
            const HoldingInHost holding;
            call();
        });
    }

    // Whether a sensor thread is inside the host's function from its cycle, so holding this
    // critical section (there it may wait for what the caller's host holds); what a wait for the
    // section past its bound asks before it gives up. A thread that calls the host outside its
    // cycle holds nothing of the section's, and a wait for the section does not give up on it.
    static bool inHostWith(const CriticalSection& lock);
    // The same, for the section as a key: the question the action lock gives up on.
    static bool heldInHost(const void* section) {
        return section != nullptr && inHostWith(*static_cast<const CriticalSection*>(section));
    }
    // On a sensor thread inside the host's function: marks it, while it lives, as holding its
    // cycle's section there (nothing when called outside the cycle).
    class HoldingInHost {
    public:
        HoldingInHost();
        ~HoldingInHost();
        HoldingInHost(const HoldingInHost&) = delete;
        HoldingInHost& operator=(const HoldingInHost&) = delete;

    private:
        const CriticalSection* section_;
    };
    // From any thread: hands work to a sensor thread that now holds this critical section
    // inside the host's function (see inHostWith); it runs once that thread has left the host's
    // function and the section (at the end of its cycle, or as it unwinds when it was let go),
    // after which the thread ends. What keeps the section's owner alive while such a thread
    // still holds it. False (nothing done) when no such thread is inside the host's function.
    static bool handOverFromHost(const CriticalSection& lock, std::function<void()> work);
    // On a sensor thread of this critical section's owner, whether or not a sensor still holds
    // it (an end takes it out before it waits): hands work over as handOverAfterCycle does.
    static bool handOverHere(const CriticalSection& lock, std::function<void()> work) {
        return hostthread::HostThread::handOverOnThreadWith(&lock, std::move(work));
    }

    bool terminating() const;
    // On a sensor thread: whether it was asked to end (it tells nobody anything then).
    static bool endingHere() { return hostthread::HostThread::endingHere(); }
    // Waits until the thread is parked or has ended: up to timeoutMs, then on while it is in
    // its owner's code; what a caller uses that must know no cycle follows.
    bool waitParked(int timeoutMs) const { return host_.waitParked(timeoutMs); }

    // A wait for the thread to park that does not need this object: it stays valid after the
    // object is destroyed (by another caller ending the thread), and then finds it ended.
    class ParkWatch {
    public:
        ParkWatch() = default;
        // As waitParked; true at once for a watch of no thread.
        bool wait(int timeoutMs) const { return watch_.waitParked(timeoutMs); }

    private:
        friend class SensorThread;
        explicit ParkWatch(hostthread::HostThread::Watch watch) : watch_(std::move(watch)) {}
        hostthread::HostThread::Watch watch_;
    };
    ParkWatch parkWatch() const { return ParkWatch(host_.watch()); }

    // For tests: runs on the thread each time it begins (or goes on with) its start delay,
    // before it waits. Set before the first resume.
    void setStartDelayHook(std::function<void()> hook);
    // The owner of the thread's lives: whether a caller is one of them (current or replaced)
    // is asked of it.
    const hostthread::HostThread& owner() const { return host_; }
    // On a thread of this slot (current or replaced) only: work that runs once that thread's
    // cycle is over, outside the critical section, after which it ends without touching its
    // owner again. False elsewhere.
    bool handOverAfterCycle(std::function<void()> work) {
        return host_.handOverHere(std::move(work));
    }

private:
    static void runBody(Shared& s);
    // Waits until resumed and not suspended; false when asked to end.
    static bool waitRunnable(Shared& s);
    // Waits the period unless a suspend or terminate request ends it; false when asked to end.
    static bool pause(Shared& s, int ms);
    // Takes the critical section unless a request comes first; false without it.
    static bool enterCycle(Shared& s);
    void requestEnd();

    std::shared_ptr<Shared> shared_;
    // Last: its thread uses what is shared until it is over.
    hostthread::HostThread host_;
};

}  // namespace ri
