// How a sensor or a reader tells its host that a call gave up on its own bound: a failure, and
// a log line "<where>: ERROR - ... after <bound> ms ...". The tests check that report, not the
// wall clock: on a busy machine a call that keeps its bound may still take seconds to return.
#pragma once

#include <platform/DebugOutput.h>

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <thread>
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

// Collects the captured log lines into seen until one holds text: a line the code under test logs
// at a step another thread waits for. False after 30 s (a hang guard only).
inline bool waitForLine(std::vector<std::string>& seen, const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        for (std::string& line : platform::debugOutput::takeCaptured()) {
            const bool found = line.find(text) != std::string::npos;
            seen.push_back(std::move(line));
            if (found)
                return true;
        }
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace hostsequences
