// The handle table.
#include "platform/Handles.h"

#include <mutex>
#include <unordered_map>

#include "platform/Errors.h"

namespace platform::handles {
namespace {

// Maps handle numbers to shared objects in one process-wide table guarded by one mutex. add stores
// an object under a fresh number, get lends a further shared reference, and CloseHandle gives up
// the table's own, so an object in use elsewhere outlives its handle. Numbers count up from the
// last one given out and are not taken back on close.
struct Table {
    std::mutex mutex;  // guards everything below
    std::unordered_map<std::uintptr_t, std::shared_ptr<Object>> objects;
    std::uintptr_t next = 0x1000;
};

Table& table() {
    static Table t;
    return t;
}

}  // namespace

HANDLE add(std::shared_ptr<Object> object) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    t.next += 4;  // Windows handles are multiples of four
    t.objects.emplace(t.next, std::move(object));
    return reinterpret_cast<HANDLE>(t.next);
}

std::shared_ptr<Object> get(HANDLE handle) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    const auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == t.objects.end() ? nullptr : it->second;
}

std::size_t openCount() {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    return t.objects.size();
}

}  // namespace platform::handles

BOOL CloseHandle(HANDLE handle) {
    std::shared_ptr<platform::handles::Object> doomed;  // destroyed outside the lock
    {
        auto& t = platform::handles::table();
        std::lock_guard lock(t.mutex);
        const auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == t.objects.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // Erasing the entry while it still owned the object could run a destructor under the
        // mutex, and one that closes another handle would lock it twice.
        doomed = std::move(it->second);
        t.objects.erase(it);
    }
    return TRUE;
}
