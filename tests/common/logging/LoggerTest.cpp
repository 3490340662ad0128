// The Logger's switches, level ceiling, writers and line layout.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <vector>

#include "LogCapture.h"
#include "logging/BufferLog.h"
#include "logging/FunctionTrace.h"
#include "logging/Log.h"
#include "logging/LogLine.h"
#include "logging/Logger.h"

namespace {

using common::log::BufferLog;
using common::log::Logger;
using logtest::LoggingTest;

// Sends lines through the log calls and compares what arrives at the debugger output and at a
// BufferLog. The fixture resets the Logger, which leaves it off, so tests that expect output call
// switchOn() first; body() then removes the tag and pagefile number, which vary from run to run.
// Writers are asked for by type and registered under the type's hash code. The helpers that build
// a line, and BufferLog's limit on size, are tested directly without the Logger, in plain TESTs.
TEST_F(LoggingTest, NothingReachesDebugOutputWhileOff) {
    common::log::print("", 3, "CI", "x=%d", 5);
    common::log::print("", 3, "CI", "%d");  // would be an error line if it were rendered
    common::log::print("", 3, "CI", std::wstring(L"w=%s"), std::wstring(L"x"));
    common::log::printStream("", 3, "CI", "piece", 1);
    common::log::logWideMessage("", 3, "CI", L"wide");
    common::log::write("", 3, "CI", "direct");
    { common::log::FunctionTrace trace(3, "Trace"); }
    EXPECT_TRUE(lines().empty());
}

TEST_F(LoggingTest, PrintWritesTagPagefileCategoryAndMessage) {
    switchOn();
    common::log::print("", 3, "CI", "x=%d", 5);
    const auto written = lines();
    ASSERT_EQ(written.size(), 1u);
    // regex_match must cover the whole text, so anything before the tag or after the newline
    // fails. body() below adds the check that the tag is this thread's.
    EXPECT_TRUE(std::regex_match(written[0], std::regex(R"(\(\d{1,6}\) \{\d+\} CI: x=5\n)")))
        << written[0];
    EXPECT_EQ(body(written[0]), "CI: x=5\n");
}

TEST_F(LoggingTest, EmptyCategoryLeavesOutTheCategoryPart) {
    switchOn();
    common::log::print("", 3, "", "plain");
    // An empty message still gives a line, with the category and its separator; only an empty
    // category removes the "CI: " part.
    common::log::print("", 3, "CI", "");
    const auto written = lines();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(body(written[0]), "plain\n");
    EXPECT_EQ(body(written[1]), "CI: \n");
}

TEST_F(LoggingTest, NonAsciiMessageReachesDebugOutputAsUtf8) {
    switchOn();
    common::log::print("", 3, "CI", "caf\xC3\xA9 %s", "\xE2\x82\xAC");
    const auto written = lines();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(body(written[0]), "CI: caf\xC3\xA9 \xE2\x82\xAC\n");
}

struct TagCase {
    const char* name;
    std::uint32_t threadId;
    const char* tag;
};

class ThreadTagTest : public ::testing::TestWithParam<TagCase> {};

TEST_P(ThreadTagTest, KeepsLastSixDigitsOfHash) {
    EXPECT_EQ(common::log::threadTag(GetParam().threadId), GetParam().tag);
}

// These tags are fixed values, so a change to the hash behind threadTag() fails here even if the
// cut to six digits still works.
const TagCase kTagCases[] = {
    {"Id1234", 1234, "661531"},
    {"IdZero", 0, "118805"},
    {"ShortHashShownWhole", 2967, "296831"},  // hash 296831 has only six digits
};

INSTANTIATE_TEST_SUITE_P(Tags, ThreadTagTest, ::testing::ValuesIn(kTagCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TimeOfDayTest, PadsEveryField) {
    SYSTEMTIME time{};
    // One-digit values show the zero padding, two places for each field and three for the
    // milliseconds; the second time fills every place.
    time.wHour = 9;
    time.wMinute = 5;
    time.wSecond = 3;
    time.wMilliseconds = 7;
    EXPECT_EQ(common::log::formatTimeOfDay(time), "09:05:03.007");
    time.wHour = 23;
    time.wMinute = 59;
    time.wSecond = 58;
    time.wMilliseconds = 999;
    EXPECT_EQ(common::log::formatTimeOfDay(time), "23:59:58.999");
}

TEST(LogLineTest, FileAndLineAppearOnlyWhenFileGiven) {
    std::ostringstream out;
    // The expected text ends right after the message: this call adds no newline.
    common::log::formatLogLine(out, {"dev.cpp", 12, "CI", "m", false});
    EXPECT_TRUE(std::regex_match(out.str(), std::regex(R"(dev\.cpp:12 \(\d{1,6}\) \{\d+\} CI: m)")))
        << out.str();
}

// One switch operation: explicit (the host's command) or default.
struct SwitchStep {
    // True calls setEnabled(), false calls setEnabledIfNotExplicit().
    bool explicitSwitch;
    bool on;
};

struct SwitchCase {
    const char* name;
    std::vector<SwitchStep> steps;
    bool enabled;
};

class LoggerSwitchTest : public LoggingTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(LoggerSwitchTest, ExplicitSwitchWinsOverDefaults) {
    const auto logger = Logger::instance();
    // The steps run in order on a Logger that SetUp has just reset, so no explicit switch from an
    // earlier test can decide the result.
    for (const SwitchStep& step : GetParam().steps) {
        if (step.explicitSwitch)
            logger->setEnabled(step.on);
        else
            logger->setEnabledIfNotExplicit(step.on);
    }
    EXPECT_EQ(logger->isEnabled(), GetParam().enabled);
}

// For example, ExplicitOffBeatsLaterDefault calls setEnabled(false) and then
// setEnabledIfNotExplicit(true); the second is ignored and logging stays off. A default gives way
// to any explicit switch, before or after it, while an explicit switch can be replaced by another.
const SwitchCase kSwitchCases[] = {
    {"OffAtStart", {}, false},
    {"DefaultOn", {{false, true}}, true},
    {"LastDefaultWins", {{false, true}, {false, false}}, false},
    {"ExplicitOffBeatsLaterDefault", {{true, false}, {false, true}}, false},
    {"ExplicitOnBeatsLaterDefault", {{true, true}, {false, false}}, true},
    {"ExplicitOverridesEarlierDefault", {{false, true}, {true, false}}, false},
    {"ExplicitMayChangeAgain", {{true, false}, {true, true}}, true},
};

INSTANTIATE_TEST_SUITE_P(Switches, LoggerSwitchTest, ::testing::ValuesIn(kSwitchCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct LevelCase {
    const char* name;
    int level;
    bool written;
};

class LoggerLevelTest : public LoggingTest, public ::testing::WithParamInterface<LevelCase> {};

// Levels up to 3 are written and 4 and above are dropped. There is no lower bound: -1 is written
// too.
TEST_P(LoggerLevelTest, CeilingIsThree) {
    switchOn();
    common::log::print("", GetParam().level, "CI", "m");
    EXPECT_EQ(lines().size(), GetParam().written ? 1u : 0u);
}

const LevelCase kLevelCases[] = {
    {"Negative", -1, true},     {"Zero", 0, true},     {"Error", 1, true},
    {"Framework", 2, true},     {"Progress", 3, true}, {"Verbose", 4, false},
    {"AboveVerbose", 5, false},
};

INSTANTIATE_TEST_SUITE_P(Levels, LoggerLevelTest, ::testing::ValuesIn(kLevelCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoggingTest, AskingTwiceForBufferLogGivesOneWriter) {
    const auto logger = Logger::instance();
    // The first request creates and registers the writer; the second finds it under the same key
    // and returns the same object.
    const auto first = logger->getWriter<BufferLog>();
    const auto second = logger->getWriter<BufferLog>();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(logger->hasWriter(typeid(BufferLog).hash_code()));
}

TEST_F(LoggingTest, AddWriterKeepsTheWriterAlreadyRegistered) {
    const auto logger = Logger::instance();
    const auto registered = logger->getWriter<BufferLog>();
    const auto other = std::make_shared<BufferLog>();
    // The key is already taken, so addWriter() returns the registered writer and not the one
    // passed in. A caller must go on with the returned pointer.
    EXPECT_EQ(logger->addWriter(typeid(BufferLog).hash_code(), other), registered);
}

TEST_F(LoggingTest, BufferLogCapturesTimedLinesOnlyWhileLoggingIsOn) {
    const auto buffer = Logger::instance()->getWriter<BufferLog>();
    // Capture begins while logging is still off, which shows that capturing alone does not let a
    // line through.
    buffer->startCapture();
    common::log::print("", 3, "CI", "while off");
    switchOn();
    common::log::print("", 3, "CI", "n=%d", 7);
    const std::string text = buffer->text();
    // The match covers the whole buffer, so it also proves that the "while off" line is not there.
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] \(\d{1,6}\) \{\d+\} CI: n=7\n)")))
        << text;
    // The debugger output got the same line without the time.
    const auto written = lines();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(body(written[0]), "CI: n=7\n");
}

TEST_F(LoggingTest, BufferLogKeepsNothingBeforeCaptureStarts) {
    const auto buffer = Logger::instance()->getWriter<BufferLog>();
    switchOn();
    common::log::print("", 3, "CI", "m");
    // Getting the writer does not start its capture, so the line printed above passes it by.
    EXPECT_FALSE(buffer->isCapturing());
    EXPECT_EQ(buffer->text(), "");
}

TEST(BufferLogTest, DropsOldestWholeLinesBeyondCapacity) {
    // Each line is "[HH:MM:SS.mmm] (tag) {N} C: mm\n": at least 31 bytes, so 100 bytes hold at
    // most three of them.
    BufferLog buffer(100);
    buffer.startCapture();
    for (const char* message : {"m1", "m2", "m3", "m4", "m5"})
        buffer.write("", 0, "C", message);
    const std::string text = buffer.text();
    EXPECT_LE(text.size(), 100u);
    // At most three lines fit, so m1 and m2 must be gone. Whether m3 and m4 remain depends on the
    // lengths of the tag and the pagefile number, so neither is checked.
    EXPECT_EQ(text.find("m1"), std::string::npos);
    EXPECT_EQ(text.find("m2"), std::string::npos);
    EXPECT_NE(text.find("C: m5\n"), std::string::npos);
    // A text that opens with the bracket of a time and closes with a newline was cut between
    // lines, not inside one.
    EXPECT_EQ(text.front(), '[');
    EXPECT_EQ(text.back(), '\n');
}

TEST(BufferLogTest, LineLargerThanCapacityIsNotKept) {
    BufferLog buffer(64);
    buffer.startCapture();
    buffer.write("", 0, "C", "short");
    // The message alone exceeds the 64 bytes. The line is not kept, and the shorter one before it
    // goes as well, leaving the buffer empty.
    buffer.write("", 0, "C", std::string(100, 'x'));
    EXPECT_EQ(buffer.text(), "");
    // The oversized line must not stop the buffer from taking later ones.
    buffer.write("", 0, "C", "again");
    EXPECT_NE(buffer.text().find("C: again\n"), std::string::npos);
}

}  // namespace
