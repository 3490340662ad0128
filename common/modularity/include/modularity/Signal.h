// Thread-safe observer list raised with a fixed set of argument values.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace common::modularity {

// Subscribers run on the raising thread under the signal's mutex, in the order they connected.
// The mutex is not recursive: a subscriber must not connect to, disconnect from or raise the
// signal that is calling it. Thread-safe; owned by value and never copied.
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
        std::lock_guard lock(mutex_);
        slots_.push_back(Slot{std::function<void(Args...)>(f), key, false});
        return *this;
    }

    // Removes every slot with the key, duplicates included.
    void disconnect(std::intptr_t key) {
        std::lock_guard lock(mutex_);
        compactLocked([key](const Slot& slot) { return slot.key == key; });
    }

    // Calls every subscriber. A subscriber's exception leaves emit at once: the later
    // subscribers are not called and nothing is compacted or notified.
    void emit(Args... values) {
        {
            std::lock_guard lock(mutex_);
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

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return slots_.size();
    }

private:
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
    std::shared_ptr<std::condition_variable> waitCondition_;
    std::function<void()> afterEmit_;
    std::vector<Slot> slots_;
};

}  // namespace common::modularity
