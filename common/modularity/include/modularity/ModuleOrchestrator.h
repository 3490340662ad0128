// The one object that knows the modules and routes processgl commands to them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "logging/Logger.h"
#include "modularity/AsyncInitializer.h"
#include "modularity/IProcessFunction.h"
#include "modularity/ModuleContainer.h"
#include "modularity/ModuleOrchestratorDebugger.h"
#include "modularity/ProcessGlCommands.h"
#include "modularity/Signal.h"
#include "modularity/TypeName.h"

namespace common::modularity {

// Holds the registered modules and, per command, the modules that listed it; dispatches each
// command on the caller's thread, one module after another, and merges their results. Runs
// the initializer for 205 and answers the global commands itself. No lock is held while a
// module runs. Thread-safe. The library has one (instance()); tests build their own.
class ModuleOrchestrator {
public:
    static ModuleOrchestrator& instance();

    explicit ModuleOrchestrator(unsigned workerCount = AsyncInitializer::defaultWorkerCount());
    ~ModuleOrchestrator();
    ModuleOrchestrator(const ModuleOrchestrator&) = delete;
    ModuleOrchestrator& operator=(const ModuleOrchestrator&) = delete;

    // Creates a T and adds it; returns T's id even when a T was registered already.
    template <typename T>
    unsigned registerModule(const std::vector<eProcessGlCommands>& dependencies) {
        const std::vector<eProcessGlCommands> copy = dependencies;
        const unsigned id = moduleIdOf<T>();
        addModule(std::make_shared<T>(), id, moduleNameOf<T>(), copy);
        return id;
    }

    template <typename T>
    std::weak_ptr<T> getModule() {
        return std::dynamic_pointer_cast<T>(getModule(moduleIdOf<T>()).lock());
    }

    // False, and nothing changes, when the id is registered already.
    bool addModule(std::shared_ptr<moduleprocessgl::IProcessFunction> module, unsigned id,
                   const std::string& name, const std::vector<eProcessGlCommands>& dependencies);
    bool removeModule(unsigned id);
    bool hasModule(unsigned id) const;
    std::weak_ptr<internal::ModuleContainer> getModuleContainer(unsigned id);
    std::weak_ptr<moduleprocessgl::IProcessFunction> getModule(unsigned id);
    // A copy of the ids serving the command, in registration order; logs a miss.
    std::vector<unsigned> getModulesForCommand(eProcessGlCommands command);
    // Whether any module serves the command; silent.
    bool isCommandRegistered(eProcessGlCommands command) const;

    int processgl(eProcessGlCommands command, void* p1, const char* p2, int p3, void* p4);
    // 0 after handling a global command (200-204, 207); 1 for every other command.
    int processGlobalCommand(eProcessGlCommands command, void* p1);

    AsyncInitializer& initializer() { return *initializer_; }
    const std::shared_ptr<ModuleOrchestratorDebugger>& debugger() const { return debugger_; }

    Signal<eProcessGlCommands, unsigned> commandRegistered;
    Signal<eProcessGlCommands> commandUnregistered;
    Signal<unsigned, const std::string&> moduleAdded;
    Signal<unsigned> moduleRemoved;

private:
    struct CommandHash {
        std::size_t operator()(eProcessGlCommands command) const {
            return static_cast<std::size_t>(command);
        }
    };
    using ModuleMap = std::unordered_map<unsigned, std::shared_ptr<internal::ModuleContainer>>;
    using CommandMap = std::unordered_map<eProcessGlCommands, std::vector<unsigned>, CommandHash>;

    void registerModuleCommands(unsigned id);
    void unregisterModule(unsigned id);
    void connectDebugger();
    int dispatch(eProcessGlCommands command, void* p1, const char* p2, int p3, void* p4);
    void runInitializer(void* p1, const char* p2);

    // Lock order: modulesLock_ before the initializer's lock before commandsLock_.
    ModuleMap modules_;
    mutable std::recursive_mutex modulesLock_;
    CommandMap commands_;
    mutable std::recursive_mutex commandsLock_;
    std::shared_ptr<common::log::Logger> logger_;
    std::shared_ptr<ModuleOrchestratorDebugger> debugger_;
    std::unique_ptr<AsyncInitializer> initializer_;

public:
    Signal<eProcessGlCommands, eProcessCommandsResult> commandProcessed;
};

// A module's load-time registration: registers T at construction and removes it at
// destruction, so modules leave in the reverse order of their registration.
template <typename T>
class ModuleRegistration {
public:
    explicit ModuleRegistration(const std::vector<eProcessGlCommands>& dependencies = {})
        : id_(ModuleOrchestrator::instance().registerModule<T>(dependencies)) {}
    ~ModuleRegistration() {
        try {
            ModuleOrchestrator::instance().removeModule(id_);
        } catch (...) {
            // Nothing can be reported while the library unloads.
        }
    }
    ModuleRegistration(const ModuleRegistration&) = delete;
    ModuleRegistration& operator=(const ModuleRegistration&) = delete;
    unsigned id() const { return id_; }

private:
    unsigned id_;
};

}  // namespace common::modularity
