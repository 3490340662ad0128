// The polling thread of a camera reader's presence sensor, as a slot that a new start can fill
// again. A thread asked to end from its own callback cannot join itself: the next start hands
// it to its successor, which joins it before anything else. Each start is a generation; a
// thread that ends after it was replaced leaves the sensor's flags to its successor. It decides
// that and clears the flags in one step under the sensor's control mutex, the mutex a start
// takes to begin a generation, so no restart can fall between the two.
//
// An end waits a bounded time. A thread still inside the host's function then is left to end
// on its own: once that function returns it unwinds at once, touching nothing of its sensor
// (which may be gone by then) and calling nobody back. So may a thread whose sensor went from
// inside its own callback (its reader released there).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace ci {

class PollingThread {
public:
    // How long an end waits for a thread (real time) that is inside the host's function.
    static constexpr int kEndWaitMs = 500;
    // What a stop or an end returns that had to give up on the thread (E_FAIL).
    static constexpr int kFailed = static_cast<int>(0x80004005u);

    enum class Ended {
        Joined,      // the thread has ended
        NoThread,    // there was none
        OwnThread,   // called on the thread itself: it ends when the host's function returns
        LeftBehind,  // the host's function held it past the bound; it ends on its own
    };

    // control guards the sensor's pause and stop flags and this slot's generation; wake is what
    // the thread waits on under it.
    PollingThread(std::mutex& control, std::condition_variable_any& wake, bool& stop)
        : control_(control), wake_(wake), stop_(stop) {}
    // The owner ends the thread first; one that could not be joined is let go.
    ~PollingThread();
    PollingThread(const PollingThread&) = delete;
    PollingThread& operator=(const PollingThread&) = delete;

    // Starts a thread, as a new generation, unless one exists that was not asked to end.
    // flagsLocked(starting) runs under control in either case, before the generation changes;
    // prepare runs before the thread is made, only when one is. The new thread joins the one
    // it replaces, runs body, then, while it is still the current generation, endLocked under
    // control. False when the existing thread was kept. Throws what std::thread throws, with
    // the slot left asked to end.
    bool start(const std::function<void(bool starting)>& flagsLocked,
               const std::function<void()>& prepare, std::function<void()> body,
               std::function<void()> endLocked);
    // Asks the thread to end: stop set and requestLocked run under control, wake notified. Then
    // (beforeJoin first) waits for it: without end while it is in the sensor's own code, up to
    // kEndWaitMs while it is inside the host's function. Called on a polling thread of this
    // slot it waits for nothing: a later end or start joins that one.
    Ended end(const std::function<void()>& requestLocked,
              const std::function<void()>& beforeJoin = nullptr);

    // Waits until the current thread is parked or has ended: up to kEndWaitMs, then on while
    // it is in the sensor's own code. False when the host's function holds it (or holds the
    // thread it replaces, which it waits for first). True at once when there is none.
    bool waitParked();
    // On a polling thread of this slot: it is parked (true) or on its way again (false).
    static void markParked(bool parked);

    // Whether a thread exists that has not been asked to end.
    bool exists();
    // The current thread's id; none when there is no thread.
    std::thread::id threadId();
    // Whether the caller is a polling thread of this slot, current or replaced.
    bool onThisThread() const;
    // Under control: whether the caller is to end: the thread was asked to, or the caller is a
    // polling thread of this slot that was replaced.
    bool endedLocked() const;
    // On a polling thread of this slot: work that runs when the thread ends, whether or not its
    // sensor is still there (it must not use the sensor). Elsewhere it runs now.
    void atThreadEnd(std::function<void()> work);

    // Calls the host. On a polling thread, an end waiting meanwhile may leave the thread
    // behind; it then unwinds as soon as the host returns, so its caller must hold no lock and
    // keep nothing that needs the sensor to be undone.
    template <class F>
    static void callHost(F&& call) {
        enterHost();
        call();
        leaveHost();
    }

    // For tests: runs on every polling thread that ends, each time it lets go of the control
    // mutex while it settles its flags (once, after its decision whether it is still the current
    // generation and the writes that decision leads to).
    static void setEndedHook(std::function<void()> hook);
    // For tests: runs on a caller that finds the control mutex held, before it waits for it.
    static void setContendedHook(std::function<void()> hook);

private:
    struct Life;
    void run(const std::shared_ptr<Life>& life, const std::shared_ptr<std::thread>& previous,
             unsigned generation, const std::function<void()>& body,
             const std::function<void()>& endLocked);
    std::unique_lock<std::mutex> lockControl();
    static void enterHost();
    static void leaveHost();

    std::mutex& control_;
    std::condition_variable_any& wake_;
    bool& stop_;
    unsigned generation_ = 0;  // under control_: of the thread that is to run
    std::mutex threadMutex_;   // guards thread_ and life_ against a start and an end at once
    std::mutex joinMutex_;     // one join at a time
    std::shared_ptr<std::thread> thread_;
    std::shared_ptr<Life> life_;  // of thread_
};

// For an Initialize that may come again while the thread runs and reads the reader's
// interfaces: writes the pointer only when it changes, so that the same reader leaves it
// untouched, and returns it.
template <class T, class U>
T* keep(T*& member, U* value) {
    if (member != value)
        member = value;
    return member;
}

}  // namespace ci
