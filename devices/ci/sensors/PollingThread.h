// The camera sensors' polling thread: the loop shape over the shared owner of a thread that
// calls a host. The sensor's control mutex guards its pause and stop flags and this slot's
// generation: each start is a generation, and a thread that ends after it was replaced leaves
// the sensor's flags to its successor. It decides that and clears the flags in one step under
// the control mutex, the mutex a start takes to begin a generation, so no restart can fall
// between the two. Starting, the bounded ends, let-go, parking and the host calls are the
// shared owner's.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "hostthread/ActionLock.h"
#include "hostthread/HostThread.h"

namespace ci {

class PollingThread {
public:
    using HostThread = hostthread::HostThread;
    using Ended = HostThread::Ended;
    // How long an end waits for a thread (real time) that is inside the host's function.
    static constexpr int kEndWaitMs = HostThread::kBoundMs;
    // What a stop or an end returns that had to give up on the thread (E_FAIL).
    static constexpr int kFailed = HostThread::kFailed;

    // control guards the sensor's pause and stop flags and this slot's generation; wake is what
    // the thread waits on under it. key names the slot's threads to HostThread::inHostWith.
    PollingThread(std::mutex& control, std::condition_variable_any& wake, bool& stop,
                  const void* key = nullptr)
        : control_(control), wake_(wake), stop_(stop), key_(key), host_(key) {}
    PollingThread(const PollingThread&) = delete;
    PollingThread& operator=(const PollingThread&) = delete;

    // Starts a thread, as a new generation, unless one exists that was not asked to end.
    // flagsLocked(starting) runs under control in either case, before the generation changes;
    // prepare runs before the thread is made, only when one is. The new thread waits for the
    // one it replaces, runs body, then, while it is still the current generation, endLocked
    // under control. False when the existing thread was kept. Throws what std::thread throws,
    // with the slot left asked to end.
    bool start(const std::function<void(bool starting)>& flagsLocked,
               const std::function<void()>& prepare, std::function<void()> body,
               std::function<void()> endLocked);
    // Asks the thread to end: stop set and requestLocked run under control, wake notified. Then
    // (beforeJoin first) waits for it within the shared bound.
    Ended end(const std::function<void()>& requestLocked,
              const std::function<void()>& beforeJoin = nullptr);

    // One host action's hold of the sensor's action lock.
    class Action {
    public:
        Action(const Action&) = delete;
        Action& operator=(const Action&) = delete;
        ~Action();
        bool owns_lock() const { return lock_.owns_lock(); }

    private:
        friend class PollingThread;
        Action(PollingThread& owner, hostthread::ActionHold lock, bool keyed)
            : owner_(owner), lock_(std::move(lock)), keyed_(keyed) {}
        PollingThread& owner_;
        hostthread::ActionHold lock_;
        const bool keyed_;  // this hold named the sensor's threads to the callers waiting
    };
    // The sensor's host actions (initialise, run, stop, end) one at a time, as the shared lock
    // takes them; not owned when the caller gave up, after "<where>: ERROR - another host action
    // is still running after 2000 ms". A caller gives up only behind a holder that is one of
    // this sensor's threads, which holds the lock inside the host's function (its callback), so
    // that a host holding what that callback waits for would keep both waiting. Every other
    // holder's waits are bounded, a thread of the sensor inside its image call holds nothing of
    // the lock, and a caller waits on for it.
    Action enterAction(const char* where);

    // Waits until the current thread is parked or has ended, within the shared bound.
    bool waitParked() { return host_.waitParked(); }
    static void markParked(bool parked) { HostThread::markParked(parked); }
    // A stop of the thread (it reports nothing until let run), and what it switches off when
    // it parks or ends after a stop that did not wait for it.
    void askStop() { host_.askStop(); }
    void letRun() { host_.letRun(); }
    void cleanUpAtPark(std::function<void()> work) { host_.cleanUpAtPark(std::move(work)); }
    void dropCleanUp() { host_.dropCleanUp(); }
    bool cleanUpPending() const { return host_.cleanUpPending(); }

    // On a polling thread of this slot (current, replaced, or one an end waits for): hands work
    // over to run on it once its body is over, and ends the thread as an end from its own
    // callback would. What the sensors' owner, let go from a callback, goes on. False on any
    // other thread.
    bool handOverHere(std::function<void()> work);
    // Waits until no other caller holds the action lock, within its bound; false when one does.
    bool awaitIdle() { return actions_.awaitIdle(); }
    // Whether a thread exists that has not been asked to end.
    bool exists();
    // The current thread's id; none when there is no thread.
    std::thread::id threadId() const { return host_.threadId(); }
    // Whether the caller is a polling thread of this slot, current or replaced.
    bool onThisThread() const { return host_.onThisThread(); }
    // Under control: whether the caller is to end: the thread was asked to, or the caller is a
    // polling thread of this slot that was replaced.
    bool endedLocked() const;
    static void atThreadEnd(std::function<void()> work) {
        HostThread::atThreadEnd(std::move(work));
    }

    // On a polling thread: false once a stop or an end was asked of it.
    static bool mayReport() { return HostThread::mayReport(); }
    // Calls the host unless a stop or an end was asked of the calling thread (false then).
    template <class F>
    static bool callHost(F&& call) {
        return HostThread::callHost(std::forward<F>(call));
    }

    // For tests: runs on every polling thread that ends, each time it lets go of the control
    // mutex while it settles its flags (once, after its decision whether it is still the current
    // generation and the writes that decision leads to).
    static void setEndedHook(std::function<void()> hook);
    // For tests: runs on a caller that finds the control mutex held, before it waits for it.
    static void setContendedHook(std::function<void()> hook);

private:
    std::unique_lock<std::mutex> lockControl();

    std::mutex& control_;
    std::condition_variable_any& wake_;
    bool& stop_;
    unsigned generation_ = 0;  // under control_: of the thread that is to run
    std::mutex startMutex_;    // one start or end request at a time
    const void* const key_;
    hostthread::ActionLock actions_;
    bool keyHeld_ = false;  // under actions_: a hold named the sensor's threads
    // Last: its threads use the members above until they are over.
    HostThread host_;
};

// For an Initialize that may come again while the thread runs and reads the reader's
// interfaces: writes the pointer only when it changes, so that the same reader leaves it
// untouched, and returns it. A reader that hands out nothing (the host ended it) gives nullptr
// and leaves the member as it was: the sensor's later stop or end still reaches the interface
// the reader owns, as the older sensors' do.
template <class T, class U>
T* keep(T*& member, U* value) {
    if (value == nullptr)
        return nullptr;
    if (member != value)
        member = value;
    return member;
}

}  // namespace ci
