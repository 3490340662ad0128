// Fixture for logging tests: a fresh Logger switched on, debugger output captured.
#pragma once

#include <gtest/gtest.h>
#include <platform/win32.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "logging/LogLine.h"
#include "logging/Logger.h"

namespace logtest {

// What follows "[HH:MM:SS.mmm] " (when withTime), "(tag) " and "{pagefile} " in a line, or
// nothing when those pieces are malformed; the tag's digits go to *tag when asked for.
inline std::optional<std::string> afterPrefix(const std::string& line, bool withTime,
                                              std::string* tag = nullptr) {
    std::size_t pos = 0;
    const auto digits = [&line, &pos](std::size_t min, std::size_t max) {
        const std::size_t start = pos;
        while (pos < line.size() && std::isdigit(static_cast<unsigned char>(line[pos])) &&
               pos - start < max)
            ++pos;
        return pos - start >= min ? line.substr(start, pos - start) : std::string();
    };
    const auto literal = [&line, &pos](const char* text) {
        const std::string expected(text);
        if (line.compare(pos, expected.size(), expected) != 0)
            return false;
        pos += expected.size();
        return true;
    };
    if (withTime) {
        if (!literal("[") || digits(2, 2).empty() || !literal(":") || digits(2, 2).empty() ||
            !literal(":") || digits(2, 2).empty() || !literal(".") || digits(3, 3).empty() ||
            !literal("] "))
            return std::nullopt;
    }
    if (!literal("("))
        return std::nullopt;
    const std::string tagDigits = digits(1, 6);
    if (tagDigits.empty() || !literal(") {") || digits(1, 20).empty() || !literal("} "))
        return std::nullopt;
    if (tag != nullptr)
        *tag = tagDigits;
    return line.substr(pos);
}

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
        std::string tag;
        const auto rest = afterPrefix(line, false, &tag);
        if (!rest || tag != currentTag())
            return "<bad prefix>";
        return *rest;
    }
    static std::string currentTag() { return common::log::threadTag(GetCurrentThreadId()); }
};

}  // namespace logtest
