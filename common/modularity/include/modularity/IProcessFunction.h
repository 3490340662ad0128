// The interface every module of the library implements.
#pragma once

#include <vector>

#include "modularity/ProcessGlCommands.h"

namespace moduleprocessgl {

// One module: handles the processgl commands it lists. Owned by its container; a module that
// can be called from several threads protects itself.
class IProcessFunction {
public:
    explicit IProcessFunction(std::vector<eProcessGlCommands> supportedCommands)
        : supportedCommands(std::move(supportedCommands)) {}
    virtual ~IProcessFunction() = 0;
    IProcessFunction(const IProcessFunction&) = delete;
    IProcessFunction& operator=(const IProcessFunction&) = delete;

    // 0 success, 1 not handled, 6 accepted initialisation, negative: the module's errors.
    virtual int process(unsigned command, void* p1, const char* p2, int p3, void* p4) = 0;

    const std::vector<eProcessGlCommands>& getSupportedCommands() const {
        return supportedCommands;
    }

protected:
    std::vector<eProcessGlCommands> supportedCommands;  // fixed after construction
};

inline IProcessFunction::~IProcessFunction() = default;

}  // namespace moduleprocessgl
