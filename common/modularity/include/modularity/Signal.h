// Thread-safe observer list raised with a fixed set of argument values.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace common::modularity {

// Subscribers run on the raising thread under the signal's mutex, in the order they connected.
// A subscriber may connect to, disconnect from or clear the signal that is calling it: the
// change is kept aside and made once every subscriber of this raise has been called, in the
// order the changes were asked (leaving from one's own notification is the natural use, and the
// mutex is not recursive). It must not raise that signal again. Another thread's change waits
// for the raise, so a disconnect that returned means no call follows. Thread-safe; owned by
// value and never copied.
template <typename... Args>
class Signal {
public:
    struct Slot {
        std::function<void(Args...)> callback;
        std::intptr_t key = 0;  // address of the callable the subscriber passed
        bool removed = false;
    };

    Signal() = default;
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    // Subscribes a copy of f; the key is the address of f itself, so a subscriber that wants
    // to disconnect later passes an object that outlives the subscription.
    template <typename F>
    Signal& connect(const F& f) {
        const auto key = reinterpret_cast<std::intptr_t>(&f);
        Slot slot{std::function<void(Args...)>(f), key, false};
        if (raisingHere()) {
            deferred_.push_back(Change{Change::Connect, std::move(slot)});
            return *this;
        }
        std::lock_guard lock(mutex_);
        slots_.push_back(std::move(slot));
        return *this;
    }

    // Removes every slot with the key, duplicates included.
    void disconnect(std::intptr_t key) {
        if (raisingHere()) {
            deferred_.push_back(Change{Change::Disconnect, Slot{nullptr, key, false}});
            return;
        }
        std::lock_guard lock(mutex_);
        compactLocked([key](const Slot& slot) { return slot.key == key; });
    }

    // Calls every subscriber. A subscriber's exception leaves emit at once: the later
    // subscribers are not called and nothing is compacted or notified.
    // Changes a subscriber asked for are made when emit leaves, by either way.
    void emit(Args... values) {
        {
            std::lock_guard lock(mutex_);
            const Raising raising(*this);
            for (const Slot& slot : slots_) {
                if (slot.callback && !slot.removed)
                    slot.callback(values...);
            }
            compactLocked([](const Slot& slot) { return !slot.callback || slot.removed; });
        }
        notifyWaiters();
    }

    void notifyWaiters() {
        std::shared_ptr<std::condition_variable> condition;
        {
            std::lock_guard lock(mutex_);
            if (afterEmit_)
                afterEmit_();
            condition = waitCondition_;
        }
        if (condition)
            condition->notify_all();
    }

    // Drops every subscriber.
    void clear() {
        if (raisingHere()) {
            deferred_.push_back(Change{Change::Clear, Slot{}});
            return;
        }
        std::lock_guard lock(mutex_);
        slots_.clear();
    }

    void setAfterEmit(std::function<void()> afterEmit) {
        std::lock_guard lock(mutex_);
        afterEmit_ = std::move(afterEmit);
    }

    void setWaitCondition(std::shared_ptr<std::condition_variable> condition) {
        std::lock_guard lock(mutex_);
        waitCondition_ = std::move(condition);
    }

    // From inside a subscriber: the count once the changes kept aside are made.
    std::size_t size() const {
        if (raisingHere()) {
            std::vector<std::intptr_t> keys;
            for (const Slot& slot : slots_)
                keys.push_back(slot.key);
            for (const Change& change : deferred_) {
                if (change.what == Change::Connect)
                    keys.push_back(change.slot.key);
                else if (change.what == Change::Clear)
                    keys.clear();
                else
                    keys.erase(std::remove(keys.begin(), keys.end(), change.slot.key), keys.end());
            }
            return keys.size();
        }
        std::lock_guard lock(mutex_);
        return slots_.size();
    }

private:
    // A change asked from inside a subscriber, made once the raise is over.
    struct Change {
        enum What { Connect, Disconnect, Clear } what;
        Slot slot;  // the new slot, or the key to drop
    };

    // Marks the raise on this thread (the signal's mutex held) and makes the changes its
    // subscribers asked for as it ends.
    class Raising {
    public:
        explicit Raising(Signal& s) : signal_(s) { signal_.raising_ = std::this_thread::get_id(); }
        ~Raising() {
            signal_.raising_ = std::thread::id();
            std::vector<Change> changes = std::move(signal_.deferred_);
            signal_.deferred_.clear();
            for (Change& change : changes) {
                if (change.what == Change::Connect) {
                    signal_.slots_.push_back(std::move(change.slot));
                } else if (change.what == Change::Clear) {
                    signal_.slots_.clear();
                } else {
                    const std::intptr_t key = change.slot.key;
                    signal_.compactLocked([key](const Slot& slot) { return slot.key == key; });
                }
            }
        }
        Raising(const Raising&) = delete;
        Raising& operator=(const Raising&) = delete;

    private:
        Signal& signal_;
    };

    bool raisingHere() const { return raising_.load() == std::this_thread::get_id(); }

    template <typename Pred>
    void compactLocked(Pred drop) {
        std::size_t next = 0;
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (drop(slots_[i]))
                continue;
            if (next != i)
                slots_[next] = std::move(slots_[i]);
            ++next;
        }
        slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(next), slots_.end());
    }

    mutable std::mutex mutex_;  // guards every member below; held while subscribers run
    std::atomic<std::thread::id> raising_{};  // the thread in emit, holding the mutex
    std::vector<Change> deferred_;
    std::shared_ptr<std::condition_variable> waitCondition_;
    std::function<void()> afterEmit_;
    std::vector<Slot> slots_;
};

}  // namespace common::modularity
