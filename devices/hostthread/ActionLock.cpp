/*
 * Lets host actions run one at a time through ActionLock, or merely counts them through
 * OwnerActions, and lets others wait until none is running. Waiting is done by polling each
 * millisecond against a bound of kWaitMs. The hooks run at fixed points as an action enters or
 * leaves.
 */
#include "hostthread/ActionLock.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

namespace hostthread {

namespace {

std::atomic<bool> enteringHookSet{false};
std::mutex enteringHookMutex;
std::function<void()> enteringHook;

void runEnteringHook() {
    if (!enteringHookSet.load())
        return;
    // Copied under the mutex but called outside it, so a hook may itself call setEnteringHook
    // without deadlocking.
    std::function<void()> hook;
    {
        std::lock_guard lock(enteringHookMutex);
        hook = enteringHook;
    }
    if (hook)
        hook();
}

}  // namespace

void setEnteringHook(std::function<void()> hook) {
    std::lock_guard lock(enteringHookMutex);
    enteringHookSet = static_cast<bool>(hook);
    enteringHook = std::move(hook);
}

ActionHold ActionLock::enter() {
    std::unique_lock guard(mutex_, std::try_to_lock);
    const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!guard.owns_lock()) {
        const void* key = key_;
        // Passing the bound is not enough to give up: a key must be set, the caller must not be on
        // that key's thread, and heldInHost_ must confirm it. Otherwise the wait goes on beyond
        // kWaitMs. The caller recognises a give-up by a guard that owns nothing.
        if (key != nullptr && !HostThread::onThreadWith(key) &&
            std::chrono::steady_clock::now() >= bound && heldInHost_(key))
            return guard;
        // Polled: a holder leaves through a plain unlock, and the give-up looks at the host.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        guard.try_lock();
    }
    runEnteringHook();
    return guard;
}

bool ActionLock::awaitIdle(const std::function<void()>& onWait) {
    // Idle is proven by getting the lock, which is released again on return; a new action may
    // enter right afterwards.
    std::unique_lock guard(mutex_, std::try_to_lock);
    if (!guard.owns_lock() && onWait)
        onWait();
    const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!guard.owns_lock()) {
        if (std::chrono::steady_clock::now() >= bound)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        guard.try_lock();
    }
    return true;
}

namespace {

std::mutex leavingHookMutex;
std::function<void()> leavingHook;

}  // namespace

OwnerActions::Counted::Counted(OwnerActions& owner) : owner_(owner) {
    // Counted before the hook runs, so an awaitIdle started during the hook already sees this
    // action.
    ++owner_.running_;
    runEnteringHook();
}

OwnerActions::Counted::~Counted() {
    std::function<void()> hook;
    {
        std::lock_guard lock(leavingHookMutex);
        hook = leavingHook;
    }
    if (hook)
        hook();
    // Comes last, so the action still counts as running while the leaving hook executes.
    --owner_.running_;
}

void OwnerActions::setLeavingHook(std::function<void()> hook) {
    std::lock_guard lock(leavingHookMutex);
    leavingHook = std::move(hook);
}

bool OwnerActions::awaitIdle(const std::function<void()>& onWait) const {
    if (running_.load() != 0 && onWait)
        onWait();
    const auto bound =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(ActionLock::kWaitMs);
    // Polled, as the action lock is: an action leaves through a plain decrement.
    while (running_.load() != 0) {
        if (std::chrono::steady_clock::now() >= bound)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace hostthread
