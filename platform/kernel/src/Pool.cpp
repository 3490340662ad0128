// Pool allocations counted per tag; freeing with the wrong tag stops the process as Windows would.
//
// Two threads that each allocate and free their own blocks share nothing here, as with a kernel's
// per-processor pool lists: a block carries its own header, the per-tag counts are relaxed
// atomics (they order nothing), and the allocator underneath is thread-safe by itself. So
// ThreadSanitizer sees only what the callers order themselves.
#include "kernel/Pool.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace {

constexpr std::uint32_t kLiveMark = 0x4C4F4F50;   // "POOL"
constexpr std::uint32_t kFreedMark = 0x45455246;  // "FREE"

// In front of every block; its size keeps the block aligned as malloc's own.
struct alignas(alignof(std::max_align_t)) BlockHeader {
    std::uint32_t mark;
    ULONG tag;
    std::size_t bytes;
};

// Tags in use, each with its counts. A slot is claimed once for a tag and never given back;
// the driver and its tests use a handful of tags.
struct TagSlot {
    std::atomic<std::uint64_t> key{0};  // 0 free, else kClaimed | tag
    std::atomic<std::size_t> allocations{0};
    std::atomic<std::size_t> bytes{0};
};

constexpr std::uint64_t kClaimed = std::uint64_t{1} << 32;

constexpr std::size_t kTagSlots = 256;

struct PoolState {
    TagSlot slots[kTagSlots];
    std::atomic<int> failuresLeft{0};
};

PoolState& poolState() {
    static PoolState state;
    return state;
}

[[noreturn]] void poolFault(const char* what, ULONG tag) {
    std::fprintf(stderr, "kernel pool: %s (tag '%s')\n", what, poolTagText(tag).c_str());
    std::abort();
}

// The slot of tag, claimed on first use. Relaxed throughout: the key is all a claim makes
// known, so finding a tag's slot orders nothing between two threads.
TagSlot& slotFor(ULONG tag) {
    PoolState& state = poolState();
    const std::uint64_t key = kClaimed | tag;
    const std::size_t start = (tag * 2654435761u) % kTagSlots;
    for (std::size_t i = 0; i < kTagSlots; ++i) {
        TagSlot& slot = state.slots[(start + i) % kTagSlots];
        std::uint64_t current = slot.key.load(std::memory_order_relaxed);
        if (current == 0 &&
            slot.key.compare_exchange_strong(current, key, std::memory_order_relaxed))
            return slot;
        if (current == key)
            return slot;
    }
    poolFault("too many pool tags", tag);
}

// Takes one injected failure if any is left.
bool takeFailure() {
    std::atomic<int>& left = poolState().failuresLeft;
    int current = left.load(std::memory_order_relaxed);
    while (current > 0) {
        if (left.compare_exchange_weak(current, current - 1, std::memory_order_relaxed))
            return true;
    }
    return false;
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
    if (takeFailure())
        return nullptr;
    auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + numberOfBytes));
    if (header == nullptr)
        return nullptr;
    header->mark = kLiveMark;
    header->tag = tag;
    header->bytes = numberOfBytes;
    TagSlot& slot = slotFor(tag);
    slot.allocations.fetch_add(1, std::memory_order_relaxed);
    slot.bytes.fetch_add(numberOfBytes, std::memory_order_relaxed);
    void* block = header + 1;
    // Pool memory is not zeroed; a recognisable pattern shows code that assumes it is.
    std::memset(block, 0xCD, numberOfBytes);
    return block;
}

void ExFreePoolWithTag(PVOID block, ULONG tag) {
    if (block == nullptr)
        poolFault("free of a block that is not allocated", tag);
    BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
    if (header->mark != kLiveMark)
        poolFault("free of a block that is not allocated", tag);
    if (tag != 0 && header->tag != tag)
        poolFault("free with a tag that differs from the allocation's", tag);
    header->mark = kFreedMark;
    TagSlot& slot = slotFor(header->tag);
    slot.allocations.fetch_sub(1, std::memory_order_relaxed);
    slot.bytes.fetch_sub(header->bytes, std::memory_order_relaxed);
    std::free(header);
}

void ExFreePool(PVOID block) {
    ExFreePoolWithTag(block, 0);
}

namespace platform::kernel::pool {

TagUsage outstanding(ULONG tag) {
    const TagSlot& slot = slotFor(tag);
    TagUsage usage;
    usage.allocations = slot.allocations.load(std::memory_order_relaxed);
    usage.bytes = slot.bytes.load(std::memory_order_relaxed);
    return usage;
}

std::string leakReport() {
    std::map<ULONG, TagUsage> byTag;
    for (const TagSlot& slot : poolState().slots) {
        const std::uint64_t key = slot.key.load(std::memory_order_relaxed);
        if (key == 0)
            continue;
        TagUsage usage;
        usage.allocations = slot.allocations.load(std::memory_order_relaxed);
        usage.bytes = slot.bytes.load(std::memory_order_relaxed);
        if (usage.allocations > 0)
            byTag[static_cast<ULONG>(key & 0xFFFFFFFF)] = usage;
    }
    std::string report;
    for (const auto& [tag, usage] : byTag) {
        report += "pool tag '" + poolTagText(tag) + "': " + std::to_string(usage.allocations) +
                  " allocation(s), " + std::to_string(usage.bytes) + " bytes not freed\n";
    }
    return report;
}

void failNextAllocations(int count) {
    poolState().failuresLeft.store(count, std::memory_order_relaxed);
}

}  // namespace platform::kernel::pool
