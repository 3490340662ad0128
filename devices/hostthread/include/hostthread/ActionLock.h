// A sensor's host actions (initialise, run, stop, end) one at a time, so that each sees the
// sensor in one state and a stop always stops the thread that runs: the rule both reader
// families keep.
//
// A holder's own waits are bounded (a wait for a thread the host's function holds gives up
// after HostThread::kBoundMs), so the wait for the holder is. A caller on a thread of the
// sensor (its host's callback acting on it while another action waits for that thread) waits
// on: the holder lets the thread go within its bound. Any other caller gives up past kWaitMs
// while a thread of the sensor is inside the host's function in a way that may keep the holder
// waiting (the family's own question, asked of the key), where a host that holds what its
// callback waits for would otherwise keep both waiting.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "hostthread/HostThread.h"

namespace hostthread {

// The action lock's mutex: recursive, and it counts its holds in the sensor's own memory, so
// that a hold let go after its sensor went (what the release rule keeps out) shows to the
// address checker too, not only inside the thread library where that checker does not look.
class ActionMutex {
public:
    void lock() {
        mutex_.lock();
        ++holds_;
    }
    bool try_lock() {
        if (!mutex_.try_lock())
            return false;
        ++holds_;
        return true;
    }
    void unlock() {
        --holds_;
        mutex_.unlock();
    }

private:
    std::recursive_mutex mutex_;
    int holds_ = 0;  // under mutex_
};

// One host action's hold of the lock.
using ActionHold = std::unique_lock<ActionMutex>;

class ActionLock {
public:
    // How long a host action waits for another one on the same sensor (real time).
    static constexpr int kWaitMs = 4 * HostThread::kBoundMs;

    // Whether a thread with this key is inside the host's function in a way a holder may wait
    // for: what a caller waiting past kWaitMs asks before it gives up.
    using HeldInHost = bool (*)(const void* key);

    // By default any thread of the key inside the host's function counts.
    explicit ActionLock(HeldInHost heldInHost = &HostThread::inHostWith)
        : heldInHost_(heldInHost) {}
    ActionLock(const ActionLock&) = delete;
    ActionLock& operator=(const ActionLock&) = delete;

    // Takes the lock for one action. Not owned when the caller gave up; recursive on its holder.
    ActionHold enter();
    // Waits until no other caller holds the lock, up to kWaitMs (real time: a holder's own waits
    // give up well before); false when one still does. What an owner about to go waits for: a host
    // action still running in the sensor on another thread (the host's callback let the owner go
    // meanwhile) is over before the memory it uses is. onWait runs once, first, when there is a
    // holder to wait for.
    bool awaitIdle(const std::function<void()>& onWait = nullptr);
    // What names the sensor's threads (HostThread's key), as the callers waiting for a holder
    // are to look for them; nothing, and no caller gives up.
    void setKey(const void* key) { key_ = key; }

private:
    const HeldInHost heldInHost_;
    ActionMutex mutex_;
    std::atomic<const void*> key_{nullptr};
};

// For tests: runs on every host action as it begins, once it holds its sensor's action lock or
// is counted among its owner's actions (what it uses is then kept until it is over).
void setEnteringHook(std::function<void()> hook);

// The host's own actions on the sensors' owner (a reader's end, say), which run beside its
// sensors' action locks: counted from first to last. A release handed to one of the owner's
// threads waits for them before the owner goes, whichever action runs.
class OwnerActions {
public:
    class Counted {
    public:
        explicit Counted(OwnerActions& owner);
        ~Counted();
        Counted(const Counted&) = delete;
        Counted& operator=(const Counted&) = delete;

    private:
        OwnerActions& owner_;
    };
    // Waits until none runs, up to ActionLock::kWaitMs (real time); false when one still does.
    // onWait runs once, first, when there is one to wait for.
    bool awaitIdle(const std::function<void()>& onWait = nullptr) const;

    // For tests: runs on every counted action as it leaves, the last thing it does while still
    // counted (its owner's memory is then still in use).
    static void setLeavingHook(std::function<void()> hook);

private:
    std::atomic<int> running_{0};
};

}  // namespace hostthread
