// The process-wide table of shared objects that the release command empties.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace common::modularity {

// Named shared objects kept for the life of the process. The library creates the table at load
// and fills nothing into it; a host extension may. Every dispatched 206 empties it (the
// orchestrator connects that at its construction). Thread-safe.
class ProcessObjectTable {
public:
    static ProcessObjectTable& instance();

    ProcessObjectTable() = default;
    ProcessObjectTable(const ProcessObjectTable&) = delete;
    ProcessObjectTable& operator=(const ProcessObjectTable&) = delete;

    // Replaces an object already kept under the name.
    void put(const std::string& name, std::shared_ptr<void> object);
    std::shared_ptr<void> get(const std::string& name) const;
    std::size_t size() const;
    // The objects end after the lock is released, so their destructors may use the table.
    void clear();

private:
    mutable std::mutex mutex_;  // guards objects_
    std::map<std::string, std::shared_ptr<void>> objects_;
};

}  // namespace common::modularity
