// The register shadow the parallel-bus sensor drivers share.
#include "chips/ParallelSensorState.h"

#include <algorithm>
#include <limits>

namespace ci {

RegisterShadow::RegisterShadow(int first, int size)
    : first_(first), values_(static_cast<std::size_t>(size), 0) {}

std::uint16_t RegisterShadow::operator[](int reg) const {
    return covers(reg) ? values_[static_cast<std::size_t>(reg - first_)] : 0;
}

void RegisterShadow::store(int reg, std::uint16_t value) {
    if (!covers(reg))
        return;
    values_[static_cast<std::size_t>(reg - first_)] = value;
    // Only covered registers get this far, so a kept register outside the range never changes from
    // its initial 0.
    for (Value& k : kept_) {
        if (k.reg == reg)
            k.value = value;
    }
}

void RegisterShadow::sensorReset() {
    std::fill(values_.begin(), values_.end(), 0);
    for (const Value& v : resetValues_) {
        if (covers(v.reg))
            values_[static_cast<std::size_t>(v.reg - first_)] = v.value;
    }
}

// The reset runs first because the kept values are then copied from the refreshed shadow.
void RegisterShadow::clear() {
    sensorReset();
    for (Value& k : kept_)
        k.value = (*this)[k.reg];
}

std::uint16_t RegisterShadow::kept(int reg) const {
    for (const Value& k : kept_) {
        if (k.reg == reg)
            return k.value;
    }
    // A register not listed as kept falls back to the shadow, so after a reset this gives its
    // reset value.
    return (*this)[reg];
}

int longestExposureWithin(std::uint32_t frameWaitMs, std::uint32_t frameLength,
                          std::uint32_t lineLength, std::uint32_t pixelClockMHz) {
    if (lineLength == 0 || pixelClockMHz == 0)
        return std::numeric_limits<int>::max();
    // MHz times 1000 is clocks per millisecond: 1000 lines of 1500 clocks at 50 MHz take 30 ms. A
    // 500 ms wait then leaves 440 ms, or 4400 units.
    const double frameMs = static_cast<double>(frameLength) * lineLength / (pixelClockMHz * 1000.0);
    const double exposureMs = frameWaitMs - 2 * frameMs;
    // A wait shorter than two frame times gives a negative exposure, which is raised to 1.
    return std::max(1, static_cast<int>(exposureMs * 10));
}

int longestExposureAtTimings(std::uint32_t frameWaitMs, std::initializer_list<LineTiming> timings,
                             std::uint32_t fineIntegration, std::uint32_t maxRows,
                             std::uint32_t pixelClockMHz) {
    int longest = std::numeric_limits<int>::max();
    if (pixelClockMHz == 0)
        return longest;
    for (const LineTiming& t : timings) {
        if (t.lineLength == 0)
            continue;
        // The product is formed in 64 bits because 65535 rows of a long line can exceed 32.
        const std::uint64_t clocks = std::uint64_t{maxRows} * t.lineLength + fineIntegration;
        // MHz times 100 is clocks per 100 us, and the division rounds down to whole units.
        const std::uint64_t integrated = clocks / (std::uint64_t{pixelClockMHz} * 100);
        longest = static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(longest),
                                                           integrated));
        longest = std::min(longest, longestExposureWithin(frameWaitMs, t.frameLength,
                                                          t.lineLength, pixelClockMHz));
    }
    return std::max(1, longest);
}

}  // namespace ci
