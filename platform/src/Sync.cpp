// Events, the named-event namespace and waits on the platform clock.
#include "platform/Sync.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SyncObjects.h"
#include "WideText.h"
#include "platform/Errors.h"
#include "platform/Time.h"

namespace platform::sync::detail {

// Shared by all sources that include SyncObjects.h, so every wait and every change of a signal
// meets at the same mutex and condition variable.
SyncState& state() {
    static SyncState s;
    return s;
}

}  // namespace platform::sync::detail

namespace {

using platform::sync::detail::EventObject;
using platform::sync::detail::state;
using platform::sync::detail::SyncState;
using platform::sync::detail::Waitable;

// Named events live while a handle to them is open; the namespace only refers to them.
struct Namespace {
    std::mutex mutex;  // guards events; never taken together with the sync lock
    // An entry stays after its event has died. Lookups must therefore lock or test the weak
    // pointer; finding the name alone proves nothing.
    std::map<std::wstring, std::weak_ptr<EventObject>> events;
};

Namespace& names() {
    static Namespace n;
    return n;
}

std::shared_ptr<EventObject> eventOf(HANDLE handle) {
    return platform::handles::getAs<EventObject>(handle);
}

// Null and empty names both make an unnamed event, which never enters the namespace. If a named
// event already exists, its handle is returned and manualReset and initialState are ignored.
HANDLE createEvent(bool manualReset, bool initialState, const wchar_t* name) {
    if (name == nullptr || *name == L'\0') {
        SetLastError(ERROR_SUCCESS);
        return platform::handles::add(std::make_shared<EventObject>(manualReset, initialState));
    }
    // MAX_PATH is 260, so a name of 260 characters passes and one of 261 is refused.
    if (std::wstring(name).size() > MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    std::shared_ptr<EventObject> event;
    bool existed = false;
    {
        Namespace& n = names();
        std::lock_guard lock(n.mutex);
        // A new name gets an empty weak pointer, whose lock() gives null just like that of a dead
        // event, so both cases create the object below. Lookup and store share one lock; otherwise
        // two threads could each make an event of the same name.
        std::weak_ptr<EventObject>& slot = n.events[name];
        event = slot.lock();
        existed = event != nullptr;
        if (!existed) {
            event = std::make_shared<EventObject>(manualReset, initialState);
            slot = event;
        }
    }
    HANDLE handle = platform::handles::add(event);
    // Set after the handle is made, as callers read ERROR_ALREADY_EXISTS to tell an opened event
    // from a new one.
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

// Resolves every handle before any lock is taken; false when one names nothing waitable.
bool resolve(DWORD count, const HANDLE* handles, std::vector<std::shared_ptr<Waitable>>& out) {
    // The collected pointers keep the objects alive through the wait, even if a handle is closed
    // meanwhile. On failure out may hold the objects resolved so far.
    out.reserve(count);
    for (DWORD i = 0; i < count; ++i) {
        auto object = platform::handles::getAs<Waitable>(handles[i]);
        if (!object)
            return false;
        out.push_back(std::move(object));
    }
    return true;
}

// Under the sync lock: takes the first signalled object (any), or all of them when each one
// is signalled (all). Sets result to the WAIT_OBJECT_0-based answer.
bool trySatisfyLocked(const std::vector<std::shared_ptr<Waitable>>& objects, bool waitAll,
                      DWORD& result) {
    if (!waitAll) {
        // The lowest index wins. If objects 1 and 2 are both signalled, only 1 is consumed and the
        // answer is WAIT_OBJECT_0 + 1; object 2 stays signalled for a later wait.
        for (std::size_t i = 0; i < objects.size(); ++i) {
            if (objects[i]->isSignalledLocked()) {
                objects[i]->consumeLocked();
                result = WAIT_OBJECT_0 + static_cast<DWORD>(i);
                return true;
            }
        }
        return false;
    }
    // All are tested before the first is consumed. In a single pass, an auto-reset event could
    // lose its signal to a wait that then goes on waiting.
    for (const auto& object : objects)
        if (!object->isSignalledLocked())
            return false;
    for (const auto& object : objects)
        object->consumeLocked();
    result = WAIT_OBJECT_0;
    return true;
}

}  // namespace

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
    if (name == nullptr)
        return createEvent(manualReset != FALSE, initialState != FALSE, nullptr);
    const std::wstring wide = platform::detail::widen(name);
    return createEvent(manualReset != FALSE, initialState != FALSE, wide.c_str());
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    return createEvent(manualReset != FALSE, initialState != FALSE, name);
}

// The access and inheritance arguments are ignored. Unlike createEvent, this never makes an event,
// and an empty name is an error.
HANDLE OpenEventW(DWORD, BOOL, LPCWSTR name) {
    if (name == nullptr || *name == L'\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::shared_ptr<EventObject> event;
    {
        Namespace& n = names();
        std::lock_guard lock(n.mutex);
        const auto it = n.events.find(name);
        // For an event whose last owner is gone lock() gives null, so it is reported as not found.
        if (it != n.events.end())
            event = it->second.lock();
    }
    if (!event) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return platform::handles::add(event);
}

BOOL SetEvent(HANDLE handle) {
    const auto event = eventOf(handle);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    SyncState& s = state();
    std::lock_guard lock(s.mutex);
    // Changing the state and notifying under the sync lock means a waiter can't test the event,
    // miss the change and then fall asleep.
    event->setLocked(s);
    return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
    const auto event = eventOf(handle);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    SyncState& s = state();
    std::lock_guard lock(s.mutex);
    event->resetLocked();
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    // One object with waitAll off, so success is always WAIT_OBJECT_0.
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<std::shared_ptr<Waitable>> objects;
    if (!resolve(count, handles, objects)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    SyncState& s = state();
    // Stays the answer unless trySatisfyLocked overwrites it, so the outcome of waitFor needn't be
    // looked at.
    DWORD result = WAIT_TIMEOUT;
    std::unique_lock lock(s.mutex);
    // Counted under the sync lock, which blockedWaiters takes as well.
    ++s.blocked;
    // The condition isn't a pure test: when it returns true it has already consumed the signals.
    // It reads object state, so it must run with the sync lock held.
    platform::clock::waitFor(s.changed, lock, milliseconds,
                             [&] { return trySatisfyLocked(objects, waitAll != FALSE, result); });
    --s.blocked;
    return result;
}

namespace platform::sync {

// Looks without consuming, so an auto-reset event keeps its signal. A handle that names nothing
// waitable gives false, with no error set here.
bool isSignalled(HANDLE handle) {
    const auto object = handles::getAs<detail::Waitable>(handle);
    if (!object)
        return false;
    std::lock_guard lock(detail::state().mutex);
    return object->isSignalledLocked();
}

bool eventExists(const std::wstring& name) {
    Namespace& n = names();
    std::lock_guard lock(n.mutex);
    const auto it = n.events.find(name);
    // A name whose event has died is still in the map, so the weak pointer decides.
    return it != n.events.end() && !it->second.expired();
}

std::size_t blockedWaiters() {
    detail::SyncState& s = detail::state();
    std::lock_guard lock(s.mutex);
    return s.blocked;
}

}  // namespace platform::sync
