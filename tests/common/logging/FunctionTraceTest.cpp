// Scope trace lines, with the clock in virtual mode so that elapsed times are exact.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "logging/FunctionTrace.h"
#include "logging/Logger.h"

namespace {

using common::log::FunctionTrace;
using common::log::Logger;
using logtest::LoggingTest;

// Runs scope traces in inner blocks, so that each destructor has written its end line before the
// captured text is compared. The base SetUp resets the logger and starts the capture; the clock
// then becomes virtual, and the base TearDown puts the real one back. A test that expects output
// turns logging on before it constructs the trace, moves the clock with Sleep or advanceNs, and
// compares the stripped lines from bodies() with exact text.
class FunctionTraceTest : public LoggingTest {
protected:
    void SetUp() override {
        LoggingTest::SetUp();
        platform::clock::useVirtual(1000);
    }
    // A line whose prefix does not carry this thread's tag comes back from body() as "<bad
    // prefix>", so comparing with these bodies checks the prefix as well.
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

// WithParamInterface rather than TestWithParam, because the fixture already derives from
// ::testing::Test and a second Test base would be ambiguous.
class FunctionTraceSwitchTest : public FunctionTraceTest,
                                public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(FunctionTraceSwitchTest, WritesOnlyForAStartedTraceWhileOn) {
    const auto logger = Logger::instance();
    logger->setEnabled(GetParam().onAtStart);
    {
        FunctionTrace trace(3, "Update");
        Sleep(5);
        // Switched inside the block, so the begin line saw the first setting and the end line sees
        // this one.
        logger->setEnabled(GetParam().onAtEnd);
    }
    EXPECT_EQ(bodies(), GetParam().lines);
}

// A trace begun while off stays silent even if logging comes on before it ends; one begun while on
// loses its end line if logging goes off.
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
        // -2 in 32-bit two's complement is 0xFFFFFFFE. The virtual clock does not move here, hence
        // 0.000000.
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
        // Declared before the trace, so that it is still alive when the trace's destructor reads
        // it through the pointer.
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
        // log() takes its text as it is, so "%d" stays in the line; logFormatted() renders its
        // format and ignores an argument without a conversion. The level 4 line is above the
        // ceiling of 3 and is dropped.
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
    // Unlike print(), which turns a rendering failure into an error line, logFormatted() lets the
    // exception out.
    EXPECT_THROW(trace.logFormatted(3, "%d", "text"), fmt::format_error);
}

TEST_F(FunctionTraceTest, UnstartedTraceWritesNoTimedLines) {
    {
        FunctionTrace trace(3, "Frame");
        // Too late for this trace: it was constructed while logging was off, so its own lines and
        // its end line stay unwritten.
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

TEST_F(FunctionTraceTest, ElapsedTimeKeepsNanoseconds) {
    switchOn();
    {
        FunctionTrace trace(3, "Frame");
        Sleep(1);
        platform::clock::advanceNs(234);
        trace.log(3, "step");
        platform::clock::advanceNs(1);
    }
    EXPECT_EQ(bodies(), (std::vector<std::string>{"Frame: begin\n", "Frame: (1.000234) step\n",
                                                  "Frame: end (1.000235).\n"}));
}

// On the real clock: a 1 ms sleep reads as at least 1 ms and at most what the test itself saw
// pass around the trace (milliseconds, however long a busy machine made the sleep), and the
// digits below a microsecond are measured, not padded (all three traces ending on a whole
// microsecond is a 1e-9 chance).
TEST_F(FunctionTraceTest, RealClockTraceOfOneMillisecondSleep) {
    // SetUp left the clock virtual, and a virtual clock would not follow sleep_for.
    platform::clock::useReal();
    switchOn();
    constexpr int kTraces = 3;
    std::vector<double> around;
    for (int i = 0; i < kTraces; ++i) {
        // Read before the trace is constructed and again after it is destroyed, so the difference
        // bounds the traced time from above.
        const auto before = std::chrono::steady_clock::now();
        {
            FunctionTrace trace(3, "Sleep");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        around.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before)
                .count());
    }
    const std::vector<std::string> all = bodies();
    ASSERT_EQ(all.size(), 2u * kTraces);
    bool subMicrosecondDigits = false;
    for (int i = 0; i < kTraces; ++i) {
        // Each trace writes two lines, begin at 2 * i and end at 2 * i + 1.
        const std::string& end = all[2 * i + 1];
        ASSERT_EQ(end.rfind("Sleep: end (", 0), 0u) << end;
        // "Sleep: end (" is 12 characters long, so the number starts at index 12: "Sleep: end
        // (1.083412)." gives "1.083412".
        const std::string number = end.substr(12, end.find(')') - 12);
        ASSERT_EQ(number.size() - number.find('.'), 7u) << end;  // six decimals
        const double ms = std::strtod(number.c_str(), nullptr);
        EXPECT_GE(ms, 1.0) << end;
        EXPECT_LE(ms, around[static_cast<std::size_t>(i)]) << end;
        // The last three of the six decimals are nanoseconds, "412" in 1.083412. One trace with
        // other digits than "000" is enough.
        subMicrosecondDigits |= number.substr(number.size() - 3) != "000";
    }
    EXPECT_TRUE(subMicrosecondDigits);
}

}  // namespace
