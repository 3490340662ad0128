// Virtual time, captured log lines and a fake reader hub, for the tests of one reader component.
#pragma once

#include <gtest/gtest.h>
#include <platform/win32.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "FakeReader.h"
#include "camreader/SimBridge.h"
#include "logging/Logger.h"

namespace citest {

class ComponentFixture : public ::testing::Test {
protected:
    void SetUp() override {
        platform::clock::useVirtual(0);
        common::log::Logger::instance()->resetForTesting();
        common::log::Logger::instance()->setEnabled(true);
        platform::debugOutput::startCapture();
    }
    void TearDown() override {
        reader_.reset();
        platform::devices::reset();
        platform::devicetree::reset();
        platform::debugOutput::stopCapture();
        common::log::Logger::instance()->resetForTesting();
        platform::clock::useReal();
    }
    // Builds and opens the reader; its logs and the captured lines start empty afterwards.
    FakeReader& openReader(const FakeReaderConfig& config) {
        reader_ = std::make_unique<FakeReader>(config);
        EXPECT_EQ(reader_->open(), 0);
        reader_->clearLogs();
        platform::debugOutput::takeCaptured();
        return *reader_;
    }
    static std::vector<std::string> logLines() { return platform::debugOutput::takeCaptured(); }
    static bool contains(const std::vector<std::string>& lines, const std::string& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

    std::unique_ptr<FakeReader> reader_;
};

// One bridge request as text: "A9 in 0", "A7 out 1 =08", "B8 out 0 [00 00 00 00 01 00 00 00]".
// Writes of an 8-bit port show wValue; writes with a payload show the payload.
inline std::string describe(const sim::camreader::SimBridgeLogEntry& e) {
    char head[32];
    std::snprintf(head, sizeof head, "%02X %s %u", e.bRequest, e.direction == 0 ? "in" : "out",
                  static_cast<unsigned>(e.wIndex));
    std::string text = head;
    if (e.direction == 0)
        return text;
    if (e.payload.empty()) {
        char value[8];
        std::snprintf(value, sizeof value, " =%02X", static_cast<unsigned>(e.wValue));
        return text + value;
    }
    text += " [";
    for (std::size_t i = 0; i < e.payload.size(); ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", e.payload[i]);
        text += byte;
    }
    return text + "]";
}

inline std::vector<std::string> describe(
    const std::vector<sim::camreader::SimBridgeLogEntry>& log) {
    std::vector<std::string> lines;
    for (const auto& e : log)
        lines.push_back(describe(e));
    return lines;
}

}  // namespace citest
