// Fiber-local storage over one table for the process; the thread-end hook lives here, in the
// substitute, so that what a loaded library stores never keeps that library loaded.
#include "platform/Fls.h"

#include <mutex>
#include <set>
#include <vector>

#include "platform/Errors.h"

namespace {

struct Slot {
    bool used = false;
    PFLS_CALLBACK_FUNCTION callback = nullptr;
};

struct ThreadValues;

// Callbacks run under the lock, so that FlsFree returns only once none of its index runs.
// Recursive: a callback may use the storage.
struct Table {
    std::recursive_mutex lock;
    std::vector<Slot> slots;
    std::set<ThreadValues*> threads;
};

// Never destroyed: threads may end after the process's static objects.
Table& table() {
    static Table* t = new Table;
    return *t;
}

struct ThreadValues {
    std::vector<PVOID> values;

    ThreadValues() {
        const std::lock_guard guard(table().lock);
        table().threads.insert(this);
    }
    ~ThreadValues() {
        Table& t = table();
        const std::lock_guard guard(t.lock);
        t.threads.erase(this);
        for (std::size_t i = 0; i < values.size() && i < t.slots.size(); ++i) {
            PVOID value = values[i];
            values[i] = nullptr;
            if (value != nullptr && t.slots[i].used && t.slots[i].callback != nullptr)
                t.slots[i].callback(value);
        }
    }
};

ThreadValues& mine() {
    thread_local ThreadValues values;
    return values;
}

// Caller holds the lock.
bool valid(const Table& t, DWORD index) {
    if (index < t.slots.size() && t.slots[index].used)
        return true;
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
}

}  // namespace

DWORD FlsAlloc(PFLS_CALLBACK_FUNCTION callback) {
    Table& t = table();
    const std::lock_guard guard(t.lock);
    DWORD index = 0;
    while (index < t.slots.size() && t.slots[index].used)
        ++index;
    if (index == t.slots.size())
        t.slots.emplace_back();
    t.slots[index] = Slot{true, callback};
    for (ThreadValues* thread : t.threads)
        if (index < thread->values.size())
            thread->values[index] = nullptr;
    return index;
}

BOOL FlsFree(DWORD index) {
    Table& t = table();
    const std::lock_guard guard(t.lock);
    if (!valid(t, index))
        return FALSE;
    for (ThreadValues* thread : t.threads) {
        if (index >= thread->values.size() || thread->values[index] == nullptr)
            continue;
        PVOID value = thread->values[index];
        thread->values[index] = nullptr;
        if (t.slots[index].callback != nullptr)
            t.slots[index].callback(value);
    }
    t.slots[index] = Slot{};
    return TRUE;
}

PVOID FlsGetValue(DWORD index) {
    Table& t = table();
    const std::lock_guard guard(t.lock);
    if (!valid(t, index))
        return nullptr;
    const std::vector<PVOID>& values = mine().values;
    return index < values.size() ? values[index] : nullptr;
}

BOOL FlsSetValue(DWORD index, PVOID value) {
    Table& t = table();
    const std::lock_guard guard(t.lock);
    if (!valid(t, index))
        return FALSE;
    std::vector<PVOID>& values = mine().values;
    if (index >= values.size())
        values.resize(index + 1, nullptr);
    values[index] = value;
    return TRUE;
}
