// Number-to-name table of the result types.
#include "modularity/ResultTypeNames.h"

#include "modularity/ResultType.h"

namespace common::modularity {

ResultTypeNames::ResultTypeNames() {
// A value listed under several names keeps them all, in list order, so nameCount_ counts names
// rather than distinct values.
#define SDK_RESULT_TYPE_NAME(name, value) \
    names_[value].push_back(#name);       \
    ++nameCount_;
    SDK_RESULT_TYPES(SDK_RESULT_TYPE_NAME)
#undef SDK_RESULT_TYPE_NAME
}

std::vector<std::string> ResultTypeNames::names(std::int32_t type) const {
    const auto it = names_.find(type);
    // An unlisted number yields an empty vector.
    return it != names_.end() ? it->second : std::vector<std::string>{};
}

}  // namespace common::modularity
