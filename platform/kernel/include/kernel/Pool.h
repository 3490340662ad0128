// Kernel pool with per-tag accounting, so tests can see leaks by tag.
#pragma once

#include <string>

#include "kernel/Types.h"

enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolNx = 512 };

PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag);
void ExFreePoolWithTag(PVOID block, ULONG tag);
void ExFreePool(PVOID block);

// Writes a pool tag the way Windows tools show a multi-character literal: 'MBK' -> "MBK".
std::string poolTagText(ULONG tag);

namespace platform::kernel::pool {

struct TagUsage {
    std::size_t allocations = 0;
    std::size_t bytes = 0;
};

TagUsage outstanding(ULONG tag);
// One line per tag with allocations still held; empty when nothing leaked.
std::string leakReport();
// Makes the next count allocations fail (return null).
void failNextAllocations(int count);

}  // namespace platform::kernel::pool
