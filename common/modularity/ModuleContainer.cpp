// Module container: initialisation caching for 205 and 206.
#include "modularity/ModuleContainer.h"

#include "logging/Log.h"

namespace common::modularity::internal {

ModuleContainer::ModuleContainer(std::shared_ptr<moduleprocessgl::IProcessFunction> module,
                                 std::string name, std::vector<eProcessGlCommands> dependencies)
    : module_(std::move(module)), name_(std::move(name)), dependencies_(std::move(dependencies)) {}

// Only 205 and 206 take the lock. Other commands go straight to the module, so several threads can
// be inside it at once, and their results are not recorded.
int ModuleContainer::processgl(unsigned command, void* p1, const char* p2, int p3, void* p4) {
    if (command == ePC_InitModules) {
        std::lock_guard guard(lock_);
        // Only a successful initialisation is answered from the cache; after a failure the next
        // 205 calls the module again.
        if (initialized_)
            return initResult_;
        const int result = module_->process(command, p1, p2, p3, p4);
        recordInit(result);
        return result;
    }
    if (command == ePC_ReleaseModules) {
        std::lock_guard guard(lock_);
        lastResult_ = module_->process(command, p1, p2, p3, p4);
        // Lets the next 205 initialise the module afresh. If the module throws, this line is not
        // reached and it still counts as initialised.
        initialized_ = false;
        // The host contract answers 0 whatever the module said; keep its failure visible.
        if (lastResult_ < 0)
            common::log::print("", 2, "Modularity", "Release of module '%s' failed with %d", name_,
                               lastResult_);
        return ePCR_Success;
    }
    return module_->process(command, p1, p2, p3, p4);
}

// Success and Accepted both count as initialised. The signal is emitted outside this method's own
// guard, but processgl() calls it with lock_ held, so subscribers there still run under the lock.
void ModuleContainer::recordInit(int result) {
    bool nowInitialized = false;
    {
        std::lock_guard guard(lock_);
        initResult_ = result;
        lastResult_ = result;
        initialized_ = result == ePCR_Success || result == ePCR_Accepted;
        nowInitialized = initialized_;
    }
    initStatus.emit(nowInitialized);
}

bool ModuleContainer::initialized() const {
    std::lock_guard guard(lock_);
    return initialized_;
}

int ModuleContainer::initResult() const {
    std::lock_guard guard(lock_);
    return initResult_;
}

int ModuleContainer::lastResult() const {
    std::lock_guard guard(lock_);
    return lastResult_;
}

}  // namespace common::modularity::internal
