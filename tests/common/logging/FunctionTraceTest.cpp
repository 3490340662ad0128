// Scope trace lines, with the clock in virtual mode so that elapsed times are exact.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "logging/FunctionTrace.h"
#include "logging/Logger.h"

namespace {

using common::log::FunctionTrace;
using common::log::Logger;
using logtest::LoggingTest;

class FunctionTraceTest : public LoggingTest {
protected:
    void SetUp() override {
        LoggingTest::SetUp();
        platform::clock::useVirtual(1000);
    }
    std::vector<std::string> bodies() {
        std::vector<std::string> result;
        for (const std::string& line : lines())
            result.push_back(body(line));
        return result;
    }
};

struct SwitchCase {
    const char* name;
    bool onAtStart;
    bool onAtEnd;
    std::vector<std::string> lines;
};

class FunctionTraceSwitchTest : public FunctionTraceTest,
                                public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(FunctionTraceSwitchTest, WritesOnlyForAStartedTraceWhileOn) {
    const auto logger = Logger::instance();
    logger->setEnabled(GetParam().onAtStart);
    {
        FunctionTrace trace(3, "Update");
        Sleep(5);
        logger->setEnabled(GetParam().onAtEnd);
    }
    EXPECT_EQ(bodies(), GetParam().lines);
}

const SwitchCase kSwitchCases[] = {
    {"OffThroughout", false, false, {}},
    {"OnThroughout", true, true, {"Update: begin\n", "Update: end (5.000000).\n"}},
    {"OnAtStartOnly", true, false, {"Update: begin\n"}},
    {"OnAtEndOnly", false, true, {}},
};

INSTANTIATE_TEST_SUITE_P(Switches, FunctionTraceSwitchTest, ::testing::ValuesIn(kSwitchCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FunctionTraceTest, NegativeResultInDecimalAndHex) {
    switchOn();
    {
        int result = -2;
        FunctionTrace trace(3, "Analyse", &result);
    }
    EXPECT_EQ(bodies(),
              (std::vector<std::string>{"Analyse: begin\n",
                                        "Analyse: end (0.000000). result = -2 (0xFFFFFFFE)\n"}));
}

TEST_F(FunctionTraceTest, ResultIsReadAtTheEnd) {
    switchOn();
    {
        int result = 0;
        FunctionTrace trace(3, "Analyse", &result);
        result = 2;
        Sleep(12);
        result = 0;
    }
    EXPECT_EQ(bodies(), (std::vector<std::string>{"Analyse: begin\n",
                                                  "Analyse: end (12.000000). result = 0 (0x0)\n"}));
}

TEST_F(FunctionTraceTest, TimedLinesCarryElapsedTimeAndKeepPercent) {
    switchOn();
    {
        FunctionTrace trace(3, "Frame");
        Sleep(3);
        trace.log(3, "100% done %d");
        trace.logFormatted(3, "state %s", "found");
        trace.logFormatted(3, "no conversion", "dropped");
        trace.log(4, "verbose");
    }
    EXPECT_EQ(bodies(), (std::vector<std::string>{
                            "Frame: begin\n", "Frame: (3.000000) 100% done %d\n",
                            "Frame: (3.000000) state found\n", "Frame: (3.000000) no conversion\n",
                            "Frame: end (3.000000).\n"}));
}

TEST_F(FunctionTraceTest, LogFormattedPassesFormatErrorToCaller) {
    switchOn();
    FunctionTrace trace(3, "Frame");
    EXPECT_THROW(trace.logFormatted(3, "%d", "text"), fmt::format_error);
}

TEST_F(FunctionTraceTest, UnstartedTraceWritesNoTimedLines) {
    {
        FunctionTrace trace(3, "Frame");
        switchOn();
        trace.log(3, "after the switch");
        trace.logFormatted(3, "%s", "after the switch");
    }
    EXPECT_TRUE(lines().empty());
}

TEST_F(FunctionTraceTest, VerboseTraceIsDropped) {
    switchOn();
    {
        int result = 0;
        FunctionTrace trace(4, "Dispatch", &result);
    }
    EXPECT_TRUE(lines().empty());
}

}  // namespace
