// Fixture for module host tests: logging on, debugger output captured.
#pragma once

#include <gtest/gtest.h>
#include <platform/win32.h>

#include <string>
#include <vector>

#include "logging/Logger.h"

namespace modtest {

// Gives each test a freshly reset, enabled logger and a running capture of debugger output, and
// undoes both afterwards because the logger is one shared instance. A derived SetUp() has to call
// this one first. The static helpers reduce captured lines to their text and search them for an
// exact match.
class ModularityTest : public ::testing::Test {
protected:
    void SetUp() override {
        common::log::Logger::instance()->resetForTesting();
        common::log::Logger::instance()->setEnabled(true);
        platform::debugOutput::startCapture();
    }
    void TearDown() override {
        platform::debugOutput::stopCapture();
        common::log::Logger::instance()->resetForTesting();
    }
    // Captured lines without their "(tag) {pagefile} " prefix.
    static std::vector<std::string> bodies() {
        std::vector<std::string> result;
        for (const std::string& line : platform::debugOutput::takeCaptured()) {
            // Cuts after the first "} ", so "(t) {p} text" gives "text"; a line without that mark
            // is kept whole.
            const auto brace = line.find("} ");
            result.push_back(brace == std::string::npos ? line : line.substr(brace + 2));
        }
        return result;
    }
    static bool contains(const std::vector<std::string>& lines, const std::string& line) {
        for (const std::string& candidate : lines) {
            if (candidate == line)
                return true;
        }
        return false;
    }
};

}  // namespace modtest
