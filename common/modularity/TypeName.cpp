// Demangled module names.
#include "modularity/TypeName.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace common::modularity {
namespace {

// "ns::Outer<ns::Arg>" -> "Outer<ns::Arg>": the module log names a class without its scope.
std::string withoutScope(const std::string& name) {
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Only a "::" at depth 0 moves start, so separators inside template or parameter lists
        // survive: "a::B<c::D>" sets start to 3 and gives "B<c::D>".
        if (name[i] == '<' || name[i] == '(')
            ++depth;
        else if (name[i] == '>' || name[i] == ')')
            --depth;
        else if (depth == 0 && name.compare(i, 2, "::") == 0)
            start = i + 2;
    }
    return name.substr(start);
}

}  // namespace

std::string moduleNameOf(const std::type_info& type) {
    int status = 0;
    // __cxa_demangle allocates the text with malloc, so the pointer must release it with
    // std::free, not delete.
    const std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    // When demangling fails, the mangled name is used whole, without scope removal.
    if (status != 0 || !demangled)
        return std::string("class ") + type.name();
    return "class " + withoutScope(demangled.get());
}

}  // namespace common::modularity
