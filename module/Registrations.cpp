// Load-time registration of the library's modules, all in this one file so that their order is
// fixed: the updater first (the first use of the orchestrator creates it, and with it the
// Logger and the debugger), then the SDK-wide tables, then the detection module. They are
// removed at unload in the reverse order: the detection module first, then the updater.
#include "modularity/ModuleOrchestrator.h"
#include "modularity/ResultTypeNames.h"
#include "rfupdate/CPellawate.h"
#include "vidrasense/Vidrasense.h"

namespace {

// 1. Firmware updater.
common::modularity::ModuleRegistration<rfupdate::CPellawate> updater;
// 2. SDK-wide tables (nothing reads them; kept for debugging sessions).
const common::modularity::ResultTypeNames resultTypeNames;
// 3. Detection module.
common::modularity::ModuleRegistration<vidrasense::Vidrasense> detection;
// Kept for debugging sessions; nothing reads them.
const unsigned detectionModuleId = detection.id();
const std::weak_ptr<vidrasense::Vidrasense> detectionModule =
    common::modularity::ModuleOrchestrator::instance().getModule<vidrasense::Vidrasense>();

}  // namespace
