// Shared set-up of the HID bridge and co-processor suites: fresh platform state on the virtual
// clock, logging on with its output captured.
#pragma once

#include <gtest/gtest.h>
#include <platform/win32.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "logging/Logger.h"

namespace hidtest {

// Case tables print by their names, in test listings too.
template <typename Case, typename = decltype(std::declval<Case>().name)>
std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << c.name;
}

class PlatformFixture {
protected:
    static void setUpPlatform() {
        platform::modules::reset();
        platform::devicetree::reset();
        platform::devices::reset();
        platform::clock::useVirtual();
        common::log::Logger::instance()->resetForTesting();
        common::log::Logger::instance()->setEnabled(true);
        platform::debugOutput::startCapture();
    }
    static void tearDownPlatform() {
        platform::debugOutput::stopCapture();
        common::log::Logger::instance()->resetForTesting();
        platform::devices::reset();
        platform::devicetree::reset();
        platform::modules::reset();
        platform::clock::useReal();
    }

    // Every captured line so far, kept across calls.
    const std::vector<std::string>& lines() {
        for (auto& line : platform::debugOutput::takeCaptured())
            lines_.push_back(std::move(line));
        return lines_;
    }
    int countLines(const std::string& text) {
        const auto& all = lines();
        return static_cast<int>(std::count_if(all.begin(), all.end(), [&text](const auto& line) {
            return line.find(text) != std::string::npos;
        }));
    }

private:
    std::vector<std::string> lines_;
};

}  // namespace hidtest
