// The process-wide table of shared objects.
#include "modularity/ProcessObjectTable.h"

#include <utility>

namespace common::modularity {

// Holds one process-wide map from names to type-erased shared objects, with its reads and writes
// made under one mutex.
ProcessObjectTable& ProcessObjectTable::instance() {
    static ProcessObjectTable table;
    return table;
}

void ProcessObjectTable::put(const std::string& name, std::shared_ptr<void> object) {
    // Declared before the lock so that it is destroyed after the unlock; a replaced object's
    // destructor may then use the table without deadlocking.
    std::shared_ptr<void> previous;
    std::lock_guard lock(mutex_);
    previous = std::exchange(objects_[name], std::move(object));
}

std::shared_ptr<void> ProcessObjectTable::get(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto it = objects_.find(name);
    return it != objects_.end() ? it->second : nullptr;
}

std::size_t ProcessObjectTable::size() const {
    std::lock_guard lock(mutex_);
    return objects_.size();
}

void ProcessObjectTable::clear() {
    std::map<std::string, std::shared_ptr<void>> released;
    {
        // Only the swap needs the lock; the objects are let go when released ends, after the
        // unlock.
        std::lock_guard lock(mutex_);
        released.swap(objects_);
    }
}

}  // namespace common::modularity
