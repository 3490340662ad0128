// Copy and release of the result types whose payloads are records with owned parts.
#include "modularity/ResultRecords.h"

#include "ResultCopy.h"

namespace results::detail {

bool copyNestedPayload(const ResultContainer&, void*& payloadCopy) {
    payloadCopy = nullptr;
    return false;
}

bool releaseNestedPayload(ResultContainer&) {
    return false;
}

}  // namespace results::detail
