// Cost of one dispatched processgl call with logging off, beside a direct virtual call of the
// same module in the same run.
#include <benchmark/benchmark.h>

#include <memory>

#include "logging/Logger.h"
#include "modularity/ModuleOrchestrator.h"

namespace {

// Both loops call the same trivial module with the same arguments, one through a base-class
// pointer and one through an orchestrator that has it registered, so the gap between them is the
// price of dispatch.
constexpr auto kCommand = static_cast<eProcessGlCommands>(3000);

class TrivialModule : public moduleprocessgl::IProcessFunction {
public:
    TrivialModule() : IProcessFunction({kCommand}) {}
    int process(unsigned command, void*, const char*, int p3, void*) override {
        // The loops pass p3 as 0, so a handled call returns 0 and other commands give 1.
        return command == kCommand ? p3 : 1;
    }
};

void BM_DirectVirtualCall(benchmark::State& state) {
    const std::shared_ptr<moduleprocessgl::IProcessFunction> module =
        std::make_shared<TrivialModule>();
    moduleprocessgl::IProcessFunction* target = module.get();
    // Hides the object's concrete type from the optimiser, which could otherwise inline the
    // virtual call.
    benchmark::DoNotOptimize(target);
    for (auto _ : state)
        benchmark::DoNotOptimize(target->process(kCommand, nullptr, nullptr, 0, nullptr));
}
BENCHMARK(BM_DirectVirtualCall);

void BM_DispatchedProcessglLoggingOff(benchmark::State& state) {
    common::log::Logger::instance()->setEnabled(false);
    common::modularity::ModuleOrchestrator orchestrator(1);
    orchestrator.registerModule<TrivialModule>({});
    for (auto _ : state)
        benchmark::DoNotOptimize(orchestrator.processgl(kCommand, nullptr, nullptr, 0, nullptr));
}
BENCHMARK(BM_DispatchedProcessglLoggingOff);

}  // namespace
