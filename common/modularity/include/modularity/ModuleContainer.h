// The orchestrator's holder of one module and its initialisation state.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "modularity/IProcessFunction.h"
#include "modularity/Signal.h"

namespace common::modularity::internal {

// Owns one module (shared with short-lived users), its name and dependency commands, and
// caches its initialisation: a module is initialised once however often 205 arrives, and 206
// clears that. lock() serialises 205/206 handling; other commands go to the module unlocked.
class ModuleContainer {
public:
    ModuleContainer(std::shared_ptr<moduleprocessgl::IProcessFunction> module, std::string name,
                    std::vector<eProcessGlCommands> dependencies);
    ModuleContainer(const ModuleContainer&) = delete;
    ModuleContainer& operator=(const ModuleContainer&) = delete;

    int processgl(unsigned command, void* p1, const char* p2, int p3, void* p4);
    // Records the result of an initialisation call made by the initializer (lock held).
    void recordInit(int result);

    std::recursive_mutex& lock() { return lock_; }
    const std::shared_ptr<moduleprocessgl::IProcessFunction>& module() const { return module_; }
    const std::string& name() const { return name_; }
    const std::vector<eProcessGlCommands>& dependencies() const { return dependencies_; }
    bool initialized() const;
    int initResult() const;
    int lastResult() const;

    Signal<bool> initStatus;  // raised with the new state after every initialisation call

private:
    std::shared_ptr<moduleprocessgl::IProcessFunction> module_;
    std::string name_;
    std::vector<eProcessGlCommands> dependencies_;
    mutable std::recursive_mutex lock_;  // guards the three members below
    bool initialized_ = false;
    int initResult_ = 0;
    int lastResult_ = 0;
};

}  // namespace common::modularity::internal
