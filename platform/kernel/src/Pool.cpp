// Pool allocations recorded per tag; freeing with the wrong tag stops the process as Windows would.
#include "kernel/Pool.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace {

struct Allocation {
    ULONG tag;
    std::size_t bytes;
};

struct PoolState {
    std::mutex mutex;  // guards every member below
    std::map<void*, Allocation> live;
    int failuresLeft = 0;
};

PoolState& poolState() {
    static PoolState state;
    return state;
}

[[noreturn]] void poolFault(const char* what, ULONG tag) {
    std::fprintf(stderr, "kernel pool: %s (tag '%s')\n", what, poolTagText(tag).c_str());
    std::abort();
}

}  // namespace

std::string poolTagText(ULONG tag) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((tag >> shift) & 0xFF);
        if (c != 0)
            text += c;
    }
    return text;
}

PVOID ExAllocatePoolWithTag(POOL_TYPE, SIZE_T numberOfBytes, ULONG tag) {
    PoolState& state = poolState();
    std::scoped_lock lock(state.mutex);
    if (state.failuresLeft > 0) {
        --state.failuresLeft;
        return nullptr;
    }
    void* block = std::malloc(numberOfBytes == 0 ? 1 : numberOfBytes);
    if (block == nullptr)
        return nullptr;
    // Pool memory is not zeroed; a recognisable pattern shows code that assumes it is.
    std::memset(block, 0xCD, numberOfBytes);
    state.live[block] = Allocation{tag, numberOfBytes};
    return block;
}

void ExFreePoolWithTag(PVOID block, ULONG tag) {
    PoolState& state = poolState();
    std::scoped_lock lock(state.mutex);
    const auto it = state.live.find(block);
    if (it == state.live.end())
        poolFault("free of a block that is not allocated", tag);
    if (tag != 0 && it->second.tag != tag)
        poolFault("free with a tag that differs from the allocation's", tag);
    state.live.erase(it);
    std::free(block);
}

void ExFreePool(PVOID block) {
    ExFreePoolWithTag(block, 0);
}

namespace platform::kernel::pool {

TagUsage outstanding(ULONG tag) {
    PoolState& state = poolState();
    std::scoped_lock lock(state.mutex);
    TagUsage usage;
    for (const auto& [block, allocation] : state.live) {
        if (allocation.tag == tag) {
            ++usage.allocations;
            usage.bytes += allocation.bytes;
        }
    }
    return usage;
}

std::string leakReport() {
    PoolState& state = poolState();
    std::scoped_lock lock(state.mutex);
    std::map<ULONG, TagUsage> byTag;
    for (const auto& [block, allocation] : state.live) {
        TagUsage& usage = byTag[allocation.tag];
        ++usage.allocations;
        usage.bytes += allocation.bytes;
    }
    std::string report;
    for (const auto& [tag, usage] : byTag) {
        report += "pool tag '" + poolTagText(tag) + "': " + std::to_string(usage.allocations) +
                  " allocation(s), " + std::to_string(usage.bytes) + " bytes not freed\n";
    }
    return report;
}

void failNextAllocations(int count) {
    PoolState& state = poolState();
    std::scoped_lock lock(state.mutex);
    state.failuresLeft = count;
}

void reset() {
    PoolState& state = poolState();
    std::scoped_lock lock(state.mutex);
    for (auto& [block, allocation] : state.live)
        std::free(block);
    state.live.clear();
    state.failuresLeft = 0;
}

}  // namespace platform::kernel::pool
