// The module host's event log.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "logging/Log.h"
#include "modularity/ProcessGlCommands.h"

namespace common::modularity {

// Logs the module host's events in the category "Modularity" and keeps a table from module
// id to name so that events carrying only an id can name the module. Its construction applies
// the TARVIK_LOG default switch. Thread-safe; shared by the orchestrator and the initializer.
class ModuleOrchestratorDebugger {
public:
    explicit ModuleOrchestratorDebugger(std::shared_ptr<common::log::Logger> logger);
    ~ModuleOrchestratorDebugger();
    ModuleOrchestratorDebugger(const ModuleOrchestratorDebugger&) = delete;
    ModuleOrchestratorDebugger& operator=(const ModuleOrchestratorDebugger&) = delete;

    void onModuleAdded(unsigned id, const std::string& name);
    void onModuleRemoved(unsigned id);
    void onCommandRegistered(eProcessGlCommands command, unsigned id);
    void onCommandUnregistered(eProcessGlCommands command);

    std::string getModuleName(unsigned id) const;

    // The switch is read before any text is built, so a dispatch with logging off stays cheap.
    void log(int level, const char* text) const;
    void logValue(int level, const char* format, std::int64_t value) const;
    void logId(int level, const char* format, unsigned id) const;
    template <typename... Args>
    void logFormatted(int level, const char* format, const Args&... args) const {
        if (logger_->isEnabled())
            common::log::print("", level, category_, format, args...);
    }

private:
    const std::string category_ = "Modularity";
    const std::string unknownName_ = "Unknown";
    std::shared_ptr<common::log::Logger> logger_;
    mutable std::recursive_mutex moduleNamesLock_;  // guards moduleNames_
    std::unordered_map<unsigned, std::string> moduleNames_;
};

}  // namespace common::modularity
