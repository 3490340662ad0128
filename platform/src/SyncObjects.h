// The one lock behind every waitable object of the substitute, shared by its sources.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/Handles.h"
#include "platform/Sync.h"

namespace platform::sync::detail {

struct SyncState {
    std::mutex mutex;                     // guards the state of every Waitable and all waits
    std::condition_variable_any changed;  // notified whenever some object may have become signalled
    std::size_t blocked = 0;              // threads inside a wait
};

SyncState& state();

// An object a thread can wait on. Its state is read and changed only under state().mutex.
class Waitable : public handles::Object {
public:
    virtual bool isSignalledLocked() const = 0;
    // Takes what a satisfied wait takes (an auto-reset event resets).
    virtual void consumeLocked() {}
};

// Thread-safe through state().mutex.
class EventObject final : public Waitable {
public:
    EventObject(bool manualReset, bool signalled)
        : manualReset_(manualReset), signalled_(signalled) {}
    bool isSignalledLocked() const override { return signalled_; }
    void consumeLocked() override {
        if (!manualReset_)
            signalled_ = false;
    }
    bool isManualReset() const { return manualReset_; }
    // Call with state().mutex held; wakes every waiter so that each checks again.
    void setLocked(SyncState& s) {
        signalled_ = true;
        s.changed.notify_all();
    }
    void resetLocked() { signalled_ = false; }

private:
    const bool manualReset_;
    bool signalled_;
};

// Blocks under lock (holding state().mutex) until done() holds, for ever, counted as a waiter.
template <typename Pred>
void waitForeverLocked(SyncState& s, std::unique_lock<std::mutex>& lock, Pred done) {
    ++s.blocked;
    s.changed.wait(lock, done);
    --s.blocked;
}

}  // namespace platform::sync::detail
