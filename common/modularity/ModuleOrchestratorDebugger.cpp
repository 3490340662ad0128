// Module host event log.
#include "modularity/ModuleOrchestratorDebugger.h"

#include <cstdlib>

namespace common::modularity {

// Reports module host events to a logger at level 4 and remembers each module's name, so that
// later events carrying only an ID can still be printed with one. onModuleAdded fills the map,
// getModuleName reads it and onModuleRemoved erases the entry, all under moduleNamesLock_. The log
// and event methods pass their text on to logFormatted. The constructor uses the logger at once,
// so it must not be null.
ModuleOrchestratorDebugger::ModuleOrchestratorDebugger(std::shared_ptr<common::log::Logger> logger)
    : logger_(std::move(logger)) {
    // Present with any value, the empty one included, switches logging on by default.
    logger_->setEnabledIfNotExplicit(std::getenv("TARVIK_LOG") != nullptr);
    log(4, "Debugger loaded");
}

ModuleOrchestratorDebugger::~ModuleOrchestratorDebugger() {
    log(4, "Debugger unloaded");
}

void ModuleOrchestratorDebugger::onModuleAdded(unsigned id, const std::string& name) {
    {
        std::lock_guard lock(moduleNamesLock_);
        // An ID that is already known keeps its first name here, while the log line prints the
        // name just passed.
        moduleNames_.try_emplace(id, name);
    }
    logFormatted(4, "Added '%s' (ID %0x)", name, id);
}

void ModuleOrchestratorDebugger::onModuleRemoved(unsigned id) {
    // getModuleName takes moduleNamesLock_ itself, so this runs before the lock below, and before
    // the erase, after which only unknownName_ would be found.
    logFormatted(4, "Removed '%s' (ID %0x)", getModuleName(id), id);
    std::lock_guard lock(moduleNamesLock_);
    moduleNames_.erase(id);
}

void ModuleOrchestratorDebugger::onCommandRegistered(eProcessGlCommands command, unsigned id) {
    logFormatted(4, "Registrered %d <- '%s' (ID %0x)", static_cast<unsigned>(command),
                 getModuleName(id), id);
}

void ModuleOrchestratorDebugger::onCommandUnregistered(eProcessGlCommands command) {
    logFormatted(4, "Unregistrered %d", static_cast<unsigned>(command));
}

std::string ModuleOrchestratorDebugger::getModuleName(unsigned id) const {
    std::lock_guard lock(moduleNamesLock_);
    const auto it = moduleNames_.find(id);
    return it != moduleNames_.end() ? it->second : unknownName_;
}

void ModuleOrchestratorDebugger::log(int level, const char* text) const {
    logFormatted(level, text);
}

void ModuleOrchestratorDebugger::logValue(int level, const char* format, std::int64_t value) const {
    logFormatted(level, format, value);
}

void ModuleOrchestratorDebugger::logId(int level, const char* format, unsigned id) const {
    logFormatted(level, format, id);
}

}  // namespace common::modularity
