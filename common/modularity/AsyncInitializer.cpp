// Asynchronous module initializer.
#include "modularity/AsyncInitializer.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <set>

namespace common::modularity {

// Counts the jobs posted and not yet finished, so that a level waits for the one before it.
struct AsyncInitializer::JobCounter {
    // Guards jobs. The counter lives on the stack of runLevels, and each job holds a reference to
    // it until pool.join() has seen the job end.
    std::mutex mutex;
    std::condition_variable finished;
    // Raised before the job is posted, not when it starts, so a job still queued in the pool
    // already holds back the next level.
    int jobs = 0;
};

// The standard lets hardware_concurrency() answer 0 when the number is unknown; one worker is used
// then.
unsigned AsyncInitializer::defaultWorkerCount() {
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware == 0 ? 1 : hardware;
}

AsyncInitializer::AsyncInitializer(std::shared_ptr<ModuleOrchestratorDebugger> debugger,
                                   ModulesForCommand getModulesForCommand,
                                   std::vector<eProcessGlCommands> initialCommands,
                                   unsigned workerCount)
    : debugger_(std::move(debugger)),
      getModulesForCommand_(std::move(getModulesForCommand)),
      initialCommands_(std::move(initialCommands)),
      workerCount_(workerCount == 0 ? 1 : workerCount) {}

// stop() returns early when the run has already ended, and the finished thread then still sits in
// thread_. Destroying a joinable std::thread ends the process, so it is taken out and joined here.
// If stop() did the join, thread_ is empty and nothing is left to do.
AsyncInitializer::~AsyncInitializer() {
    stop();
    std::unique_ptr<std::thread> finished;
    {
        std::lock_guard lock(runLock_);
        finished = std::move(thread_);
    }
    if (finished && finished->joinable())
        finished->join();
}

// The dependencies are read once, here, so later changes in the container do not reach the plan.
// An expired container gives an entry without dependencies, which the next run drops. For an id
// already listed the first entry stays.
void AsyncInitializer::addEntry(unsigned id, std::weak_ptr<internal::ModuleContainer> container) {
    std::vector<eProcessGlCommands> dependencies;
    if (const auto shared = container.lock())
        dependencies = shared->dependencies();
    std::lock_guard lock(runLock_);
    for (const InitEntry& entry : entries_) {
        if (entry.id == id)
            return;
    }
    entries_.push_back(InitEntry{0, id, std::move(container), std::move(dependencies)});
}

// Also called by the run itself; runLevels walks its own copy of the list, so erasing here does
// not disturb its loop. An unknown id is ignored.
void AsyncInitializer::remove(unsigned id) {
    std::lock_guard lock(runLock_);
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [id](const InitEntry& entry) { return entry.id == id; });
    if (it != entries_.end())
        entries_.erase(it);
}

// Modules initialised by a run stay listed until a later run finds them initialised and removes
// them, so false does not mean that work is waiting.
bool AsyncInitializer::empty() const {
    std::lock_guard lock(runLock_);
    return entries_.empty();
}

bool AsyncInitializer::isRunning() const {
    std::lock_guard lock(runLock_);
    return running_;
}

std::vector<unsigned> AsyncInitializer::entryIds() const {
    std::lock_guard lock(runLock_);
    std::vector<unsigned> ids;
    for (const InitEntry& entry : entries_)
        ids.push_back(entry.id);
    return ids;
}

// Starts a run on its own thread, or returns false when one is in progress. p1 and p2 are handed
// on as bare pointers, so what they point to must outlive the run; waitUntilStopped() tells the
// caller when that is.
bool AsyncInitializer::start(void* p1, const char* p2) {
    std::lock_guard lock(runLock_);
    // Check and set happen under one lock, so of two simultaneous callers only one starts a run.
    // The join below can hold runLock_ because a run no longer takes it once running_ is false.
    if (running_)
        return false;
    // A previous run has already left its body; joining it here is quick.
    if (thread_ && thread_->joinable())
        thread_->join();
    thread_.reset();
    running_ = true;
    debugger_->log(4, "[initializerAsync] Process startup");
    try {
        thread_ = std::make_unique<std::thread>(&AsyncInitializer::run, this, p1, p2);
    } catch (...) {
        // Without this a failed thread creation would leave waitUntilStopped() blocked for ever
        // and make later starts return false.
        running_ = false;
        throw;
    }
    return true;
}

// Returns at once when no run is active. It waits for the flag, not for the thread, which may
// still be writing its last log line.
void AsyncInitializer::waitUntilStopped() {
    std::unique_lock lock(runLock_);
    runEnded_.wait(lock, [this] { return !running_; });
}

// Does not cancel anything: it waits until the run has gone through its whole list. The thread is
// moved out under the lock, so one caller alone gets to join it.
void AsyncInitializer::stop() {
    std::unique_ptr<std::thread> runThread;
    {
        std::lock_guard lock(runLock_);
        if (!running_)
            return;
        runThread = std::move(thread_);
    }
    // Joined outside runLock: the run takes it to announce its end.
    if (runThread && runThread->joinable())
        runThread->join();
    debugger_->log(4, "[initializerAsync] Process stopped");
}

// Body of the run thread. An exception leaving a std::thread ends the process, so a failed run is
// logged here and then goes on to clear running_, which releases the waiters.
void AsyncInitializer::run(void* p1, const char* p2) {
    try {
        debugger_->log(4, "[initializerAsync] Thread started");
        runLevels(p1, p2);
    } catch (const std::exception& e) {
        debugger_->logFormatted(1, "[initializerAsync] Run failed: %s", e.what());
    } catch (...) {
        debugger_->log(1, "[initializerAsync] Run failed");
    }
    {
        // Changed under the lock so that a waiter cannot test the flag, miss this change and then
        // sleep through the notification.
        std::lock_guard lock(runLock_);
        running_ = false;
    }
    runEnded_.notify_all();
    debugger_->log(4, "[initializerAsync] Thread stopped");
}

// Works through the plan from the highest priority down. Modules of one level run in parallel on
// the pool, and a lower level is posted only when the jobs above it are done, so a module finds
// its dependencies already tried, though not necessarily successful.
void AsyncInitializer::runLevels(void* p1, const char* p2) {
    boost::asio::thread_pool pool(workerCount_);
    debugger_->log(4, "[initializerAsync] Planning");
    std::vector<InitEntry> work;
    {
        std::lock_guard lock(runLock_);
        // The planning callback is called with runLock_ held, and the orchestrator's callback
        // takes commandsLock_. Code holding commandsLock_ must therefore not call into the
        // initializer.
        plan(entries_, getModulesForCommand_, initialCommands_, debugger_.get());
        // A copy, so that the jobs are posted without runLock_ and entries can be added or removed
        // meanwhile; such changes do not affect this run.
        work.assign(entries_.begin(), entries_.end());
    }
    debugger_->logFormatted(4, "[initializerAsync] Planning done, %d modules in list, %u workers",
                            static_cast<int>(work.size()), workerCount_);

    JobCounter counter;
    unsigned level = work.empty() ? 0 : work.front().priority;
    for (const InitEntry& entry : work) {
        const auto container = entry.container.lock();
        // The module was removed since planning, or a 205 has already initialised it. The entry is
        // dropped, and level stays as it was because nothing was posted.
        if (!container || container->initialized()) {
            remove(entry.id);
            continue;
        }
        // The list is sorted downwards, so a smaller priority marks a new level. With priorities
        // 2, 1, 1, 0 the loop waits before the first 1 and before the 0, while both 1s may run
        // together.
        if (entry.priority < level) {
            debugger_->logFormatted(
                4, "[initializerAsync] Wait finished jobs in priority level %d, next level %d",
                level, entry.priority);
            std::unique_lock lock(counter.mutex);
            counter.finished.wait(lock, [&counter] { return counter.jobs == 0; });
            lock.unlock();
            debugger_->logFormatted(
                4, "[initializerAsync] Wait finished jobs in priority level %d done", level);
        }
        level = entry.priority;
        {
            std::lock_guard lock(counter.mutex);
            ++counter.jobs;
        }
        // The job owns a reference to the container, so a module removed meanwhile lives until its
        // initialisation is over.
        boost::asio::post(pool, [this, container, id = entry.id, p1, p2, &counter] {
            initializeModule(container, id, p1, p2);
            {
                std::lock_guard lock(counter.mutex);
                --counter.jobs;
            }
            counter.finished.notify_all();
        });
    }
    // The last level has no wait of its own; this join covers it and keeps counter alive until the
    // last job has returned.
    pool.join();
}

// A worker's job. It never throws: a pool thread that throws ends the process, and the level
// wait would never see the job finish.
void AsyncInitializer::initializeModule(const std::shared_ptr<internal::ModuleContainer>& container,
                                        unsigned id, void* p1, const char* p2) {
    try {
        debugger_->logFormatted(4, "[initializerAsync][worker] Intialize module '%s'(%0x) start",
                                container->name(), id);
        {
            // Held during the whole call into the module, so a 205 arriving through processgl()
            // waits and then finds the recorded result. recordInit() and initialized() lock again
            // on this thread, which needs a recursive mutex.
            std::lock_guard lock(container->lock());
            // Checked again because a 205 may have initialised the module between the posting and
            // the start of this job.
            if (!container->initialized()) {
                // Stays in force when the module throws, so recordInit() below stores a failure
                // and a later 205 tries the module again.
                int result = ePCR_NotHandled;
                try {
                    result = container->module()->process(ePC_InitModules, p1, p2, 0, nullptr);
                } catch (const std::exception& e) {
                    debugger_->logFormatted(1, "Exception on module '%s' with call %d: %s",
                                            container->name(), static_cast<int>(ePC_InitModules),
                                            e.what());
                } catch (...) {
                    debugger_->logFormatted(1, "Exception on module '%s' with call %d: %s",
                                            container->name(), static_cast<int>(ePC_InitModules),
                                            "unknown exception");
                }
                container->recordInit(result);
            }
        }
        debugger_->logFormatted(
            4, "[initializerAsync][worker] Intialize module '%s'(%0x) end (inited: %s)",
            container->name(), id, container->initialized() ? "SUCCESS" : "FAILED");
    } catch (...) {
        // Only the logging or a subscriber of initStatus can get here; the counter still drops.
    }
}

void AsyncInitializer::plan(std::list<InitEntry>& entries,
                            const ModulesForCommand& getModulesForCommand,
                            const std::vector<eProcessGlCommands>& initialCommands,
                            const ModuleOrchestratorDebugger* debugger) {
    std::set<unsigned> initialIds;
    for (const eProcessGlCommands command : initialCommands) {
        for (const unsigned id : getModulesForCommand(command))
            initialIds.insert(id);
    }
    // Without a cycle every pass lifts a dependency chain by at least one link, so the passes
    // end well within twice the number of entries; a cycle would lift priorities for ever.
    const std::size_t maxPasses = 2 * (entries.size() + 1);
    unsigned top = 0;
    bool changed = true;
    std::size_t passes = 0;
    while (changed && passes < maxPasses) {
        changed = false;
        ++passes;
        for (InitEntry& entry : entries) {
            for (const eProcessGlCommands dependency : entry.dependencies) {
                for (const unsigned serving : getModulesForCommand(dependency)) {
                    // A serving module that is not in the list, for instance one initialised and
                    // dropped by an earlier run, puts no constraint on the order.
                    const auto it =
                        std::find_if(entries.begin(), entries.end(),
                                     [serving](const InitEntry& e) { return e.id == serving; });
                    // A dependency must rank strictly above the module that needs it. If A needs B
                    // and B needs C, listed in that order and all at 0, the first pass lifts B to
                    // 1 and C to 2, the second changes nothing, and the order becomes C, B, A.
                    // Listed as C, B, A the same result takes a third pass.
                    if (it != entries.end() && it->priority <= entry.priority) {
                        it->priority = entry.priority + 1;
                        changed = true;
                    }
                }
            }
            top = std::max(top, entry.priority);
            if (initialIds.count(entry.id) != 0)
                entry.priority = top + 1;
        }
    }
    if (changed && debugger != nullptr)
        debugger->logFormatted(
            2,
            "[initializerAsync] Dependency cycle among modules, planning stopped after %d passes",
            static_cast<int>(passes));
    // Highest priority first, as runLevels expects. std::list::sort is stable, so entries of equal
    // priority keep their relative order.
    entries.sort([](const InitEntry& a, const InitEntry& b) { return a.priority > b.priority; });
}

}  // namespace common::modularity
