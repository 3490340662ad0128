// The older readers' polling thread. It is created parked; resume, suspend and terminate are
// requests that it honours only before it takes the reader's critical section at the top of a
// cycle and inside its sleeps, so it is never stopped inside a cycle, nor while it holds the
// critical section, the logger or the heap. A request made on the thread itself (from the host's
// callback) only sets the flag: the thread parks or ends once it has left the critical section.
// What the thread shares with its owner lives apart from this object, so an owner destroyed on
// the thread itself (by work handed over with handOverAfterCycle) leaves it to end on its own.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "ri/CUsbDevice.h"

namespace ri {

class SensorThread {
public:
    struct Shared;

    // start runs once on the thread, after the start delay of the first resume; cycle runs inside
    // the critical section and returns the wait before the next cycle in milliseconds. after,
    // when given, runs once the critical section is left, with cycle's wait, and returns the
    // wait to keep: what a sensor tells the host outside the section goes there. The start
    // delay is counted from the first resume; a suspend inside it keeps its end.
    // previous, when given, is a thread this one replaces (asked to end from its own callback):
    // the new thread ends it before anything else, as the destructor would.
    SensorThread(CriticalSection& lock, int startDelayMs, std::function<void()> start,
                 std::function<int()> cycle, std::function<int(int)> after = nullptr,
                 std::unique_ptr<SensorThread> previous = nullptr);
    // How long an end waits (real time) for a thread the host's function holds.
    static constexpr int kEndWaitMs = 500;

    // Ends the thread and joins it, waiting at most kEndWaitMs while the host's function holds
    // it; destroyed on the thread itself or past that bound, it lets the thread go.
    ~SensorThread();
    SensorThread(const SensorThread&) = delete;
    SensorThread& operator=(const SensorThread&) = delete;

    void resume();
    void suspend();
    // Asks the thread to end; joins it unless called on the thread itself.
    void terminate();
    // Joins a thread asked to end; false (and nothing done) on the thread itself.
    bool reap();
    // Asks the thread to end and joins it, waiting (real time) at most timeoutMs while the
    // host's function holds it. False when it was let go instead: it unwinds as soon as the
    // host returns, touching only what it shares, and a later reap joins it.
    bool terminateWithin(int timeoutMs);

    // Calls the host. On the thread, a terminateWithin that gives up meanwhile lets the thread
    // go; it then unwinds as soon as the host returns, so the caller keeps nothing that needs
    // its owner to be undone but the critical section it may hold.
    template <class F>
    static void callHost(F&& call) {
        enterHost();
        call();
        leaveHost();
    }

    // Whether a sensor thread of this critical section is inside the host's function (where it
    // may wait for what the caller's host holds); what a wait for the section past its bound
    // asks before it gives up.
    static bool inHostWith(const CriticalSection& lock);
    // From any thread: hands work to a sensor thread of this critical section that is now
    // inside the host's function; it runs once that thread has left the host's function and
    // the section (at the end of its cycle, or as it unwinds when it was let go), after which
    // the thread ends. What keeps the section's owner alive while such a thread still holds
    // it. False (nothing done) when no such thread is inside the host's function.
    static bool handOverFromHost(const CriticalSection& lock, std::function<void()> work);

    bool terminating() const;
    // On a sensor thread: whether it was asked to end (it tells nobody anything then).
    static bool endingHere();
    // Waits (real time, up to timeoutMs) until the thread is parked or has ended; what a caller
    // uses that must know no cycle follows.
    bool waitParked(int timeoutMs) const;

    // A wait for the thread to park that does not need this object: it stays valid after the
    // object is destroyed (by another caller ending the thread), and then finds it ended.
    class ParkWatch {
    public:
        ParkWatch() = default;
        // As waitParked; true at once for a watch of no thread.
        bool wait(int timeoutMs) const;

    private:
        friend class SensorThread;
        explicit ParkWatch(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
        std::shared_ptr<Shared> shared_;
    };
    ParkWatch parkWatch() const { return ParkWatch(shared_); }

    // For tests: runs on the thread each time it begins (or goes on with) its start delay,
    // before it waits. Set before the first resume.
    void setStartDelayHook(std::function<void()> hook);
    bool onThisThread() const { return std::this_thread::get_id() == thread_.get_id(); }
    // On the thread only: work that runs once the current cycle is over, outside the critical
    // section, after which the thread ends without touching its owner again. False elsewhere.
    bool handOverAfterCycle(std::function<void()> work);

private:
    static void body(const std::shared_ptr<Shared>& s);
    static void runBody(Shared& s);
    // Waits until resumed and not suspended; false when asked to end.
    static bool waitRunnable(Shared& s);
    // Waits the period unless a suspend or terminate request ends it; false when asked to end.
    static bool pause(Shared& s, int ms);
    // Takes the critical section unless a request comes first; false without it.
    static bool enterCycle(Shared& s);
    static void enterHost();
    static void leaveHost();

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace ri
