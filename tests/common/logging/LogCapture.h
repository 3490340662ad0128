// Fixture for logging tests: a fresh Logger switched on, debugger output captured.
#pragma once

#include <gtest/gtest.h>
#include <platform/win32.h>

#include <regex>
#include <string>
#include <vector>

#include "logging/LogLine.h"
#include "logging/Logger.h"

namespace logtest {

class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        common::log::Logger::instance()->resetForTesting();
        platform::debugOutput::startCapture();
    }
    void TearDown() override {
        platform::debugOutput::stopCapture();
        common::log::Logger::instance()->resetForTesting();
        platform::clock::useReal();
    }
    static void switchOn() { common::log::Logger::instance()->setEnabled(true); }
    static std::vector<std::string> lines() { return platform::debugOutput::takeCaptured(); }

    // The line without its "(tag) {pagefile} " prefix, after checking that prefix against the
    // calling thread's tag; "<bad prefix>" when it does not match.
    static std::string body(const std::string& line) {
        static const std::regex prefix(R"(^\((\d{1,6})\) \{\d+\} )");
        std::smatch match;
        if (!std::regex_search(line, match, prefix) || match[1] != currentTag())
            return "<bad prefix>";
        return match.suffix();
    }
    static std::string currentTag() { return common::log::threadTag(GetCurrentThreadId()); }
};

}  // namespace logtest
