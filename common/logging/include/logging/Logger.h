// The process-wide logger: the on/off switch, the filters and the registered writers.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "logging/WriterBase.h"

namespace common::log {

namespace writer {
class Windows;
}

// One per process, shared through instance(). One recursive mutex guards the state and the
// whole dispatch to the writers, so writers need no lock for the Logger's sake and may log
// again on the same thread. Thread-safe.
class Logger {
public:
    static std::shared_ptr<Logger> instance();

    Logger();
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // The host's explicit switch: wins over every default for the rest of the process.
    void setEnabled(bool on);
    // A default switch: applies only while the host has not switched explicitly.
    void setEnabledIfNotExplicit(bool on);
    bool isEnabled() const;

    // Hands the message to every writer unless it is off, filtered or above the level ceiling.
    // The line argument is not used: writers always receive 0.
    void log(const std::string& file, int line, int level, const std::string& category,
             const std::string& message);

    bool hasWriter(std::size_t key) const;
    // Registers writer under key unless one is there already; returns the one registered.
    std::shared_ptr<writer::writerBase> addWriter(std::size_t key,
                                                  std::shared_ptr<writer::writerBase> writer);

    // The writer of class T, created and registered on first request; one per class.
    template <typename T>
    std::shared_ptr<T> getWriter(std::shared_ptr<T> writer = {}) {
        const std::size_t key = typeid(T).hash_code();
        std::lock_guard lock(mutex_);
        if (!writer && !hasWriter(key))
            writer = std::make_shared<T>();
        return std::dynamic_pointer_cast<T>(addWriter(key, writer));
    }

    // Back to the state at construction (off, not set explicitly, only the debugger-output
    // writer). Tests only: the explicit flag is otherwise sticky for the whole process.
    void resetForTesting();

private:
    mutable std::recursive_mutex mutex_;  // guards every member below and the writers' calls
    bool enabled_ = false;
    bool enabledSetExplicitly_ = false;
    int maxLevel_ = 3;
    std::vector<std::string> categoryFilter_;  // empty: every category passes
    std::unordered_map<std::size_t, std::shared_ptr<writer::writerBase>> writers_;
    std::shared_ptr<writer::Windows> windowsWriter_;
};

}  // namespace common::log
