// Demangled module names.
#include "modularity/TypeName.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace common::modularity {

std::string moduleNameOf(const std::type_info& type) {
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    return std::string("class ") + (status == 0 && demangled ? demangled.get() : type.name());
}

}  // namespace common::modularity
