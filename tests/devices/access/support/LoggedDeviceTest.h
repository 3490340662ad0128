// Virtual time and captured log lines for a test over simulated devices; the simulated device
// tables are emptied afterwards.
#pragma once

#include <gtest/gtest.h>
#include <platform/win32.h>

#include <algorithm>
#include <string>
#include <vector>

#include "logging/Logger.h"

namespace devicetest {

class LoggedDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::clock::useVirtual(0);
        common::log::Logger::instance()->resetForTesting();
        common::log::Logger::instance()->setEnabled(true);
        platform::debugOutput::startCapture();
    }
    // A fixture that owns devices releases them first, then calls this.
    void TearDown() override {
        platform::devices::reset();
        platform::devicetree::reset();
        platform::debugOutput::stopCapture();
        common::log::Logger::instance()->resetForTesting();
        platform::clock::useReal();
    }
    // The lines logged since the last call.
    static std::vector<std::string> logLines() { return platform::debugOutput::takeCaptured(); }
    static bool contains(const std::vector<std::string>& lines, const std::string& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
};

}  // namespace devicetest
