// Number-to-name table of the result types, built while the library loads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace common::modularity {

// Every name of every named result type (94 names; 0 has two, in that order). The running
// library never reads it; it is kept for debugging sessions and ends at unload.
class ResultTypeNames {
public:
    ResultTypeNames();

    // The names of a value, empty for a value without one.
    std::vector<std::string> names(std::int32_t type) const;
    std::size_t nameCount() const { return nameCount_; }

private:
    std::map<std::int32_t, std::vector<std::string>> names_;
    std::size_t nameCount_ = 0;
};

}  // namespace common::modularity
