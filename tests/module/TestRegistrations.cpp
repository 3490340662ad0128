// Test modules registered at load in a fixed order; they report their end and any release
// command through the debugger output, which outlives the library.
#include <platform/win32.h>

#include <stdexcept>

#include "modularity/ModuleOrchestrator.h"

namespace unloadtest {

class FirstModule : public moduleprocessgl::IProcessFunction {
public:
    FirstModule()
        : IProcessFunction(
              {ePC_InitModules, ePC_ReleaseModules, static_cast<eProcessGlCommands>(3001)}) {}
    ~FirstModule() override { OutputDebugStringA("destroyed first\n"); }
    int process(unsigned command, void*, const char*, int, void*) override {
        if (command == ePC_ReleaseModules)
            OutputDebugStringA("206 first\n");
        return command == 3001 || command == ePC_InitModules ? 0 : 1;
    }
};

class SecondModule : public moduleprocessgl::IProcessFunction {
public:
    SecondModule()
        : IProcessFunction({ePC_ReleaseModules, static_cast<eProcessGlCommands>(3002),
                            static_cast<eProcessGlCommands>(3003),
                            static_cast<eProcessGlCommands>(3004)}) {}
    ~SecondModule() override { OutputDebugStringA("destroyed second\n"); }
    int process(unsigned command, void*, const char*, int, void*) override {
        if (command == ePC_ReleaseModules)
            OutputDebugStringA("206 second\n");
        if (command == 3003)
            throw 42;  // outside the standard exception family
        if (command == 3004)
            throw std::runtime_error("no such thing");
        return command == 3002 ? -4 : 1;
    }
};

}  // namespace unloadtest

namespace {

common::modularity::ModuleRegistration<unloadtest::FirstModule> first;
common::modularity::ModuleRegistration<unloadtest::SecondModule> second;

}  // namespace
