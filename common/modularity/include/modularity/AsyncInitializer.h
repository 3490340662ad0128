// Runs the modules' initialisation (command 205) on a worker pool, in dependency order.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "modularity/ModuleContainer.h"
#include "modularity/ModuleOrchestratorDebugger.h"
#include "modularity/ProcessGlCommands.h"

namespace common::modularity {

struct InitEntry {
    unsigned priority = 0;  // greater runs earlier
    unsigned id = 0;
    std::weak_ptr<internal::ModuleContainer> container;
    std::vector<eProcessGlCommands> dependencies;
};

// Orders the modules that still need initialisation into priority levels from their
// dependency commands and sends them 205 on a pool of workers: the modules of one level run at
// the same time, a level starts when the previous one has finished. One run at a time, on its
// own thread, joined before the next run starts and at destruction. Thread-safe.
class AsyncInitializer {
public:
    using ModulesForCommand = std::function<std::vector<unsigned>(eProcessGlCommands)>;

    // One worker per hardware thread, at least one.
    static unsigned defaultWorkerCount();

    AsyncInitializer(std::shared_ptr<ModuleOrchestratorDebugger> debugger,
                     ModulesForCommand getModulesForCommand,
                     std::vector<eProcessGlCommands> initialCommands,
                     unsigned workerCount = defaultWorkerCount());
    ~AsyncInitializer();
    AsyncInitializer(const AsyncInitializer&) = delete;
    AsyncInitializer& operator=(const AsyncInitializer&) = delete;

    // Appends an entry unless one with the id exists.
    void addEntry(unsigned id, std::weak_ptr<internal::ModuleContainer> container);
    // Removes the first entry with the id.
    void remove(unsigned id);
    bool empty() const;
    bool isRunning() const;
    std::vector<unsigned> entryIds() const;

    // Starts a run unless one is in progress; returns whether this call started it.
    bool start(void* p1, const char* p2);
    void waitUntilStopped();
    // Waits for a run in progress to end.
    void stop();

    // Gives each entry its priority and sorts the list, greatest first (stable). Dependency
    // cycles cannot converge: planning then stops after a bounded number of passes.
    static void plan(std::list<InitEntry>& entries, const ModulesForCommand& getModulesForCommand,
                     const std::vector<eProcessGlCommands>& initialCommands,
                     const ModuleOrchestratorDebugger* debugger);

private:
    struct JobCounter;

    void run(void* p1, const char* p2);
    void runLevels(void* p1, const char* p2);
    void initializeModule(const std::shared_ptr<internal::ModuleContainer>& container, unsigned id,
                          void* p1, const char* p2);

    std::shared_ptr<ModuleOrchestratorDebugger> debugger_;
    ModulesForCommand getModulesForCommand_;
    std::vector<eProcessGlCommands> initialCommands_;
    const unsigned workerCount_;
    mutable std::mutex runLock_;  // guards entries_, running_ and thread_
    std::list<InitEntry> entries_;
    bool running_ = false;
    std::unique_ptr<std::thread> thread_;
    std::condition_variable runEnded_;
};

}  // namespace common::modularity
