// A slot for a sensor's thread that calls a host's function. The host may wait inside that
// function for something its own caller holds while it stops, ends or releases the sensor, so
// every wait for the thread is bounded: up to kBoundMs, then on only while the thread is in the
// sensor's own code (it is on its way); when the host's function holds it, the thread is let go.
// A thread let go calls no host again and touches nothing of its sensor: it unwinds as soon as
// the host's function returns.
//
// A start replaces the slot's thread: the old one is asked to end, and the new one waits for it
// before anything else, inside the host while the old one is (a stop of the new thread then
// gives up within the bound). A thread asked to stop or to end calls no host until it is let run
// again; a stop or end that could not wait for it leaves a clean-up that the thread runs when it
// parks or ends.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace hostthread {

class HostThread {
public:
    // How long a wait for the thread lasts (real time) while the host's function holds it.
    static constexpr int kBoundMs = 500;
    // What a stop or an end returns that had to give up on the thread (E_FAIL).
    static constexpr int kFailed = static_cast<int>(0x80004005u);

    enum class Ended {
        Joined,      // the thread is over
        NoThread,    // there was none
        OwnThread,   // asked on a thread of this slot: it ends once the host's function returns
        LeftBehind,  // the host's function held it past the bound; it ends on its own
    };

    // key names the slot's threads to inHostWith (what the host may wait for), or nothing.
    explicit HostThread(const void* key = nullptr) : key_(key) {}
    // Ends the thread within the bound, letting it go past it. Called on a thread of the slot
    // (current or replaced), it lets every thread of the slot go: each unwinds as soon as the
    // host's function returns, touching nothing of its sensor.
    ~HostThread();
    HostThread(const HostThread&) = delete;
    HostThread& operator=(const HostThread&) = delete;

    // Starts body on a new thread that replaces the current one (asked to end). Once body has
    // returned, unless the thread was let go, settle runs (the sensor is still there), then the
    // clean-up left for it; the work of atThreadEnd runs in every case. Throws what std::thread
    // throws, with the slot unchanged.
    void start(std::function<void()> body, std::function<void()> settle = nullptr);
    // Takes over other's thread as this slot's current one, asked to end: the next start waits
    // for it. The lives it replaces and still waits for come along.
    void adopt(HostThread& other);
    // A stop of the current thread: it calls no host until letRun.
    void askStop();
    void letRun();
    // Asks the current thread to end: it calls no host any more.
    void askEnd();
    // Asks the current thread to end and waits for it (beforeWait first): up to kBoundMs, then on
    // while it is in the sensor's own code. Returns at once on a thread of this slot. A thread
    // past its body that runs only handed-over work counts as over (Joined): that work may wait
    // for the caller's own action to end. So does one that has not begun and waits behind such a
    // thread; it stays the slot's current one, asked to end.
    Ended end(const std::function<void()>& beforeWait = nullptr);
    // Waits until the current thread is parked or over (or waits behind a hand-over), as end
    // waits. False when the host's function holds it (or holds the thread it replaces, which it
    // waits for first).
    bool waitParked(int boundMs = kBoundMs) const;
    // Marks the current thread as on its way (no longer parked) unless it was asked to end.
    void notParked();
    // Work the current thread runs once when it next parks after a stop or end, or when it ends
    // unless it was let go; replaces what was left before. Runs now when there is no thread.
    void cleanUpAtPark(std::function<void()> work);
    // Drops the clean-up left for a thread that is to run again; one asked to end keeps it.
    void dropCleanUp();
    bool cleanUpPending() const;

    // A wait for the thread to park that outlives the slot.
    class Watch {
    public:
        Watch() = default;
        // As waitParked; true at once for a watch of no thread.
        bool waitParked(int boundMs = kBoundMs) const;

    private:
        friend class HostThread;
        struct Life;
        explicit Watch(std::shared_ptr<Life> life) : life_(std::move(life)) {}
        std::shared_ptr<Life> life_;
    };
    Watch watch() const;

    std::thread::id threadId() const;
    // Whether the caller is a thread of this slot, current or replaced: the one answer both
    // sensor families ask.
    bool onThisThread() const;
    // On a thread of this slot: work that runs on it once its body is over, after which it
    // ends (it is asked to end now); what keeps the sensor's owner alive while the thread is
    // still inside it. False (nothing done) on any other thread.
    bool handOverHere(std::function<void()> work);

    // Threads of any slot not yet over, those let go included.
    static int liveThreads();
    // Waits until no thread of any slot runs, up to boundMs (real time); false when some still
    // do. What a process waits for before it exits.
    static bool waitAllOver(int boundMs);

    // On a thread of a slot: false once a stop or an end was asked of it. True elsewhere.
    static bool mayReport();
    // On a thread of a slot: whether an end was asked of it. False elsewhere.
    static bool endingHere();
    // Calls the host unless the calling thread may not report (false then). On a slot's thread a
    // wait that gives up meanwhile lets it go: it unwinds as soon as call returns, so the caller
    // keeps nothing that needs the sensor to be undone.
    template <class F>
    static bool callHost(F&& call) {
        if (!enterHost())
            return false;
        call();
        leaveHost();
        return true;
    }
    // On a slot's thread: parked (true) or on its way again. Parking after a stop or an end runs
    // the clean-up left for it first, with whatever the caller holds.
    static void markParked(bool parked);
    // On a slot's thread: work that runs when it ends, whatever the path (it must not use the
    // sensor, which may be gone). Elsewhere it runs now.
    static void atThreadEnd(std::function<void()> work);
    // Whether a thread of a slot with this key is now inside the host's function.
    static bool inHostWith(const void* key);
    // On a slot's thread inside the host's function: marks it as holding there what its key
    // names (or no longer); nothing elsewhere. Leaving the host's function clears it.
    static void markHolding(bool holding);
    // Whether a thread of a slot with this key is now inside the host's function holding what
    // the key names: the one such a thread's host may keep waiting, where a wait gives up.
    static bool holdingInHostWith(const void* key);
    // Whether the caller is a thread of a slot with this key.
    static bool onThreadWith(const void* key);
    // From any thread: hands work to a thread with this key that is now inside the host's
    // function, and asks it to end. The work runs on that thread once its body is over (its loop
    // leaves what it holds around the host call first; see handedOverHere), or as it unwinds
    // when it was let go. False (nothing done) when no such thread is inside the host's function.
    // With holding, only a thread that holds what the key names there takes it: the one a
    // caller that gave up on it waits for.
    static bool handOverFromHost(const void* key, std::function<void()> work, bool holding = false);
    // On a thread of any slot with this key, current, replaced or taken out of its slot by an
    // end still waiting for it: as handOverHere. What the owner's release from its callback
    // uses, whichever host action holds the thread meanwhile. False on any other thread.
    static bool handOverOnThreadWith(const void* key, std::function<void()> work);
    // On a slot's thread: whether work was handed over to it (its loop is then to end).
    static bool handedOverHere();

private:
    using Life = Watch::Life;
    static void run(const std::shared_ptr<Life>& life, const std::shared_ptr<Life>& previous,
                    const std::function<void()>& body, const std::function<void()>& settle);
    static bool enterHost();
    static void leaveHost();
    // Lets the calling thread go, if it is one of a slot.
    static void letGoHere();
    std::shared_ptr<Life> current() const;
    // On an older thread of the slot whose body is over: whether current does not wait for it.
    static bool mayWaitForSuccessor(const std::shared_ptr<Life>& current);

    const void* key_;
    mutable std::mutex mutex_;    // guards life_
    std::shared_ptr<Life> life_;  // of the current thread
};

}  // namespace hostthread
