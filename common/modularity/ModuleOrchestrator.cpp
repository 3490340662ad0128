// Module orchestrator: registration, dispatch and the global commands.
#include "modularity/ModuleOrchestrator.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>
#include <utility>

#include "logging/BufferLog.h"
#include "logging/Log.h"
#include "modularity/ProcessObjectTable.h"

namespace common::modularity {
namespace {

constexpr const char* kGlobalCategory = "ModuleOrchestrtator";

}  // namespace

// Built on the first call, which C++ makes thread-safe for a local static, and destroyed when the
// program or library ends.
ModuleOrchestrator& ModuleOrchestrator::instance() {
    static ModuleOrchestrator orchestrator;
    return orchestrator;
}

// debugger_ is built from logger_, and initializer_ from debugger_, so the class must declare them
// in that order. The callback captures this; it is used only while a run plans, and the destructor
// stops the run before the members go.
ModuleOrchestrator::ModuleOrchestrator(unsigned workerCount)
    : logger_(common::log::Logger::instance()),
      debugger_(std::make_shared<ModuleOrchestratorDebugger>(logger_)),
      initializer_(std::make_unique<AsyncInitializer>(
          debugger_, [this](eProcessGlCommands command) { return getModulesForCommand(command); },
          std::vector<eProcessGlCommands>{ePC_InitialCommand}, workerCount)) {
    connectDebugger();
    ProcessObjectTable& table = ProcessObjectTable::instance();
    // dispatch() emits commandProcessed after the modules have been called, so during a 206 they
    // can still use the table. It is cleared whatever the merged result is.
    commandProcessed.connect([&table](eProcessGlCommands command, eProcessCommandsResult) {
        if (command == ePC_ReleaseModules)
            table.clear();
    });
}

ModuleOrchestrator::~ModuleOrchestrator() {
    try {
        // Comes before modulesLock_ is taken, because it waits for the run: a module that calls
        // back into the orchestrator while initialising could need that lock.
        initializer_->stop();
        std::lock_guard lock(modulesLock_);
        // The ids are copied because unregisterModule() erases from modules_, which would break a
        // loop over the map. The set also gives a fixed, ascending order of removal.
        std::set<unsigned> ids;
        for (const auto& [id, container] : modules_)
            ids.insert(id);
        for (const unsigned id : ids) {
            // A subscriber told of an earlier removal may have removed this module too.
            // hasModule() locks modulesLock_ again on this thread, so the mutex has to be
            // recursive.
            if (!hasModule(id))
                continue;
            initializer_->remove(id);
            unregisterModule(id);
        }
    } catch (...) {
        // Nothing can be reported while the library unloads; the members still end below.
    }
}

void ModuleOrchestrator::connectDebugger() {
    if (!debugger_)
        return;
    // Each subscription holds its own reference to the debugger and none to the orchestrator.
    const std::shared_ptr<ModuleOrchestratorDebugger> debugger = debugger_;
    commandRegistered.connect([debugger](eProcessGlCommands command, unsigned id) {
        debugger->onCommandRegistered(command, id);
    });
    commandUnregistered.connect(
        [debugger](eProcessGlCommands command) { debugger->onCommandUnregistered(command); });
    moduleAdded.connect(
        [debugger](unsigned id, const std::string& name) { debugger->onModuleAdded(id, name); });
    moduleRemoved.connect([debugger](unsigned id) { debugger->onModuleRemoved(id); });
}

// The order matters: registerModuleCommands() finds the container through modules_, so it must be
// stored first, and subscribers hear of the module before its commands. The initializer gets it
// last, when its commands can already be found by the planning. A known id returns false and
// changes nothing.
bool ModuleOrchestrator::addModule(std::shared_ptr<moduleprocessgl::IProcessFunction> module,
                                   unsigned id, const std::string& name,
                                   const std::vector<eProcessGlCommands>& dependencies) {
    if (hasModule(id))
        return false;
    auto container =
        std::make_shared<internal::ModuleContainer>(std::move(module), name, dependencies);
    {
        std::lock_guard lock(modulesLock_);
        modules_.emplace(id, container);
    }
    moduleAdded.emit(id, name);
    registerModuleCommands(id);
    initializer_->addEntry(id, container);
    return true;
}

bool ModuleOrchestrator::removeModule(unsigned id) {
    if (!hasModule(id))
        return false;
    // Taken off the list first, so that a run planned from now on does not include it. A job
    // already posted holds the container and finishes.
    initializer_->remove(id);
    unregisterModule(id);
    return true;
}

bool ModuleOrchestrator::hasModule(unsigned id) const {
    std::lock_guard lock(modulesLock_);
    return modules_.count(id) != 0;
}

// The caller gets no ownership and must lock the result and test it, since the module can be
// removed at any moment. An unknown id is logged and gives an empty pointer.
std::weak_ptr<internal::ModuleContainer> ModuleOrchestrator::getModuleContainer(unsigned id) {
    {
        std::lock_guard lock(modulesLock_);
        const auto it = modules_.find(id);
        if (it != modules_.end())
            return it->second;
    }
    if (debugger_)
        debugger_->logId(2, "Unknown module requested (ID %0x)", id);
    return {};
}

std::weak_ptr<moduleprocessgl::IProcessFunction> ModuleOrchestrator::getModule(unsigned id) {
    // Asked first so that probing for an absent module stays quiet; getModuleContainer() would log
    // a warning.
    if (!hasModule(id))
        return {};
    if (const auto container = getModuleContainer(id).lock())
        return container->module();
    return {};
}

// Returns a copy in registration order, so callers can go through it without the lock while
// modules come and go. A command nobody serves is logged and gives an empty list.
std::vector<unsigned> ModuleOrchestrator::getModulesForCommand(eProcessGlCommands command) {
    {
        std::lock_guard lock(commandsLock_);
        const auto it = commands_.find(command);
        if (it != commands_.end())
            return it->second;
    }
    if (debugger_)
        debugger_->logValue(2, "Command %d not registered from any known modules",
                            static_cast<std::int64_t>(command));
    return {};
}

bool ModuleOrchestrator::isCommandRegistered(eProcessGlCommands command) const {
    std::lock_guard lock(commandsLock_);
    return commands_.count(command) != 0;
}

void ModuleOrchestrator::registerModuleCommands(unsigned id) {
    const auto container = getModuleContainer(id).lock();
    if (!container)
        return;
    const std::vector<eProcessGlCommands> supported = container->module()->getSupportedCommands();
    for (const eProcessGlCommands command : supported) {
        {
            std::lock_guard lock(commandsLock_);
            // The position in this list decides the order of the calls in dispatch(). A module
            // that names a command twice is listed twice and called twice.
            commands_[command].push_back(id);
        }
        // Emitted after the lock is released, so subscribers may query the command table.
        commandRegistered.emit(command, id);
    }
}

// Relies on the module reporting the same commands as at registration: an id under a command it no
// longer names would stay in commands_, and dispatch() would log and skip it on each call.
void ModuleOrchestrator::unregisterModule(unsigned id) {
    std::shared_ptr<internal::ModuleContainer> container;
    {
        std::lock_guard lock(modulesLock_);
        const auto it = modules_.find(id);
        if (it == modules_.end())
            return;
        // This reference keeps the module alive after it leaves modules_, until the subscribers of
        // moduleRemoved have been told.
        container = it->second;
    }
    const std::vector<eProcessGlCommands> supported = container->module()->getSupportedCommands();
    for (const eProcessGlCommands command : supported) {
        std::lock_guard lock(commandsLock_);
        const auto it = commands_.find(command);
        if (it == commands_.end())
            continue;
        std::vector<unsigned>& ids = it->second;
        // Removes each occurrence of the id: taking 3 out of {3, 5, 3} leaves {5}.
        ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
        // isCommandRegistered() looks only at whether the key exists, so an empty list must not
        // remain.
        if (ids.empty()) {
            commands_.erase(it);
            // Unlike commandRegistered this is emitted with commandsLock_ held, so a subscriber
            // must not wait for another thread that needs that lock.
            commandUnregistered.emit(command);
        }
    }
    {
        std::lock_guard lock(modulesLock_);
        modules_.erase(id);
    }
    moduleRemoved.emit(id);
    // The module ends here unless a dispatch still holds its container.
    container.reset();
}

// Global commands are answered here and do not reach the modules; NotHandled means the command is
// not global. A 205 first lets the initializer run in dependency order and is then dispatched as
// usual: modules that succeeded answer from their cache, those that failed are tried once more.
int ModuleOrchestrator::processgl(eProcessGlCommands command, void* p1, const char* p2, int p3,
                                  void* p4) {
    const int global = processGlobalCommand(command, p1);
    if (global != ePCR_NotHandled)
        return global;
    if (command == ePC_InitModules && !initializer_->empty())
        runInitializer(p1, p2);
    return dispatch(command, p1, p2, p3, p4);
}

void ModuleOrchestrator::runInitializer(void* p1, const char* p2) {
    bool started = false;
    if (!initializer_->isRunning()) {
        debugger_->log(4, "Initializer run");
        // Another caller may start a run after the check above; start() then returns false and
        // this call just waits for that run. The wait also keeps p1 and p2 valid for the run
        // started here.
        started = initializer_->start(p1, p2);
    }
    // A 205 that arrives during another caller's run waits for that run and starts none.
    initializer_->waitUntilStopped();
    if (started)
        debugger_->log(4, "Initializer run done");
}

int ModuleOrchestrator::dispatch(eProcessGlCommands command, void* p1, const char* p2, int p3,
                                 void* p4) {
    // A snapshot: a module removed during the loop is skipped by the check below, and one added
    // now is not called this time.
    const std::vector<unsigned> ids = getModulesForCommand(command);
    debugger_->logFormatted(4, "Call %d, modules number: %0x", static_cast<unsigned>(command),
                            static_cast<unsigned>(ids.size()));
    // Results in call order, so that the merged result does not depend on hashing.
    std::vector<std::pair<unsigned, int>> results;
    for (const unsigned id : ids) {
        const auto container = getModuleContainer(id).lock();
        if (!container) {
            debugger_->logId(
                2, "Call module %0x failed: module object not exists (previously removed?)", id);
            continue;
        }
        const auto start = std::chrono::steady_clock::now();
        int result = ePCR_NotHandled;
        try {
            result = container->processgl(command, p1, p2, p3, p4);
        } catch (const std::exception& e) {
            debugger_->logFormatted(1, "Exception on module '%s' with call %d: %s",
                                    container->name(), static_cast<unsigned>(command), e.what());
            // A throwing module counts as not having handled the command, so the remaining modules
            // are still called and can supply the result.
            result = ePCR_NotHandled;
        }
        // Whole milliseconds, rounded down: 1,999,999 ns is logged as 1 ms.
        const std::int64_t elapsedMs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count() /
                                       1000000;
        debugger_->logFormatted(4, "Called command %d in module '%s' with result %d (%d ms)",
                                static_cast<unsigned>(command), container->name(), result,
                                elapsedMs);
        // A module listed twice keeps one entry in its first position, holding the result of its
        // last call.
        const auto same = std::find_if(results.begin(), results.end(),
                                       [id](const auto& entry) { return entry.first == id; });
        if (same != results.end())
            same->second = result;
        else
            results.emplace_back(id, result);
    }
    // The first answer other than NotHandled in call order wins, and a failure is such an answer:
    // NotHandled, -1, Success merges to -1. All modules have been called by then, so this chooses
    // the result and not who runs.
    int merged = ePCR_NotHandled;
    for (const auto& [id, result] : results) {
        if (result != ePCR_NotHandled) {
            merged = result;
            break;
        }
    }
    // Emitted even when no module serves the command; the result is then NotHandled.
    commandProcessed.emit(command, static_cast<eProcessCommandsResult>(merged));
    return merged;
}

int ModuleOrchestrator::processGlobalCommand(eProcessGlCommands command, void* p1) {
    using common::log::printStream;
    switch (command) {
        case ePC_SetLogFunction:
            printStream("", 3, kGlobalCategory, "Called global ePC_SetLogFunction");
            return ePCR_Success;
        case ePC_SetNotifyFunction:
            printStream("", 3, kGlobalCategory, "Called global ePC_SetNotifyFunction");
            return ePCR_Success;
        case ePC_SetFilePathFunction:
            printStream("", 3, "tarvikconfig", "setPathFunc = ", static_cast<const void*>(p1));
            printStream("", 3, kGlobalCategory, "Called global ePC_SetFilePathFunction");
            return ePCR_Success;
        case ePC_SetLogON:
            // Switched on before the line is printed, since printStream() drops everything while
            // logging is off. ePC_SetLogOFF prints first for the same reason.
            logger_->setEnabled(true);
            printStream("", 3, kGlobalCategory, "Called global ePC_SetLogON");
            return ePCR_Success;
        case ePC_SetLogOFF:
            printStream("", 3, kGlobalCategory, "Called global ePC_SetLogOFF");
            logger_->setEnabled(false);
            return ePCR_Success;
        case ePC_SetLogSession:
            // getWriter() creates and registers the writer on the first request; later requests
            // restart the capture on the same one.
            logger_->getWriter<common::log::BufferLog>()->startCapture();
            printStream("", 3, kGlobalCategory, "Called global ePC_SetLogSession");
            return ePCR_Success;
        default:
            return ePCR_NotHandled;
    }
}

}  // namespace common::modularity
