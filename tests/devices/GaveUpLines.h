// How a sensor or a reader tells its host that a call gave up on its own bound: a failure, and
// a log line "<where>: ERROR - ... after <bound> ms ...". The tests check that report, not the
// wall clock: on a busy machine a call that keeps its bound may still take seconds to return.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

namespace hostsequences {

// The lines that say a call gave up after one of the given bounds.
inline std::size_t gaveUpLines(const std::vector<std::string>& lines,
                               std::initializer_list<int> boundsMs) {
    std::size_t n = 0;
    for (const std::string& line : lines) {
        if (line.find(": ERROR - ") == std::string::npos)
            continue;
        for (const int bound : boundsMs) {
            if (line.find(" after " + std::to_string(bound) + " ms") != std::string::npos) {
                ++n;
                break;
            }
        }
    }
    return n;
}

}  // namespace hostsequences
