// Heap use of a stretch of code, seen through the address sanitizer's allocation hooks: the
// peak of the bytes it holds at once, its largest single request and its number of
// requests, from every thread.
// Without the address sanitizer nothing is measured and available() is false.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// GCC says so by a macro; clang before 15 only through __has_feature.
#if defined(IMAGING_TEST_ADDRESS_SANITIZER)
#define IMAGING_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define IMAGING_TEST_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(IMAGING_TEST_ADDRESS_SANITIZER)
// The runtime's allocator interface; GCC ships no header for it.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                  std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace imaging::test {

class AllocationMeter {
public:
    static bool available() {
#if defined(IMAGING_TEST_ADDRESS_SANITIZER)
        return true;
#else
        return false;
#endif
    }

    AllocationMeter() {
        install();
        state().live = 0;
        state().peak = 0;
        state().largest = 0;
        state().allocations = 0;
        state().armed = true;
    }
    ~AllocationMeter() {
        state().armed = false;
    }
    AllocationMeter(const AllocationMeter&) = delete;
    AllocationMeter& operator=(const AllocationMeter&) = delete;

    // Blocks freed in the stretch that were taken before it lower the count, so the peak
    // may read low by what the stretch released of older blocks, never high.
    std::int64_t peakBytes() const {
        return state().peak;
    }
    std::int64_t largestBytes() const {
        return state().largest;
    }
    std::int64_t allocations() const {
        return state().allocations;
    }

private:
    struct State {
        std::atomic<bool> armed{false};
        std::atomic<std::int64_t> live{0};
        std::atomic<std::int64_t> peak{0};
        std::atomic<std::int64_t> largest{0};
        std::atomic<std::int64_t> allocations{0};
    };
    static State& state() {
        static State s;
        return s;
    }
    static void raise(std::atomic<std::int64_t>& to, std::int64_t value) {
        std::int64_t seen = to.load();
        while (value > seen && !to.compare_exchange_weak(seen, value)) {
        }
    }
#if defined(IMAGING_TEST_ADDRESS_SANITIZER)
    static void onMalloc(const volatile void*, std::size_t size) {
        State& s = state();
        if (!s.armed)
            return;
        const auto bytes = static_cast<std::int64_t>(size);
        raise(s.peak, s.live += bytes);
        raise(s.largest, bytes);
        ++s.allocations;
    }
    static void onFree(const volatile void* pointer) {
        State& s = state();
        if (!s.armed || pointer == nullptr)
            return;
        // The hook runs before the block is released, while its size is still known.
        s.live -= static_cast<std::int64_t>(__sanitizer_get_allocated_size(pointer));
    }
    static void install() {
        static const bool installed =
            __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
        (void)installed;
    }
#else
    static void install() {}
#endif
};

}  // namespace imaging::test
