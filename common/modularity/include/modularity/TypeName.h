// Module ids and names from a class's run-time type information.
#pragma once

#include <string>
#include <typeinfo>

namespace common::modularity {

// "class X": the class name alone, without its namespaces, as the module log shows it.
std::string moduleNameOf(const std::type_info& type);

template <typename T>
unsigned moduleIdOf() {
    return static_cast<unsigned>(typeid(T).hash_code());
}

template <typename T>
std::string moduleNameOf() {
    return moduleNameOf(typeid(T));
}

}  // namespace common::modularity
