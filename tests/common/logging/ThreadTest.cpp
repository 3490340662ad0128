// Lines logged from many threads at once arrive whole.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "logging/BufferLog.h"
#include "logging/Log.h"
#include "logging/Logger.h"

namespace {

using logtest::LoggingTest;

// Starts several threads that log numbered lines at the same time, then checks the debugger output
// and the BufferLog with the same function. Lines of different workers may mix in any order, but
// each must be whole and each worker's numbers must run without a gap.
constexpr int kThreads = 8;
constexpr int kLinesPerThread = 1000;

// Checks that every line is whole and that each worker's lines arrive complete and in order.
void expectWholeLines(const std::vector<std::string>& written, const std::string& timePrefix) {
    // The worker is matched as one digit, so kThreads must not exceed 10.
    const std::regex line(timePrefix +
                          R"(\(\d{1,6}\) \{\d+\} Threads: worker (\d) line (\d+) of \d+\n)");
    std::map<int, int> nextLine;
    for (const std::string& text : written) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(text, match, line)) << text;
        const int worker = std::stoi(match[1]);
        EXPECT_EQ(std::stoi(match[2]), nextLine[worker]) << text;
        nextLine[worker] = std::stoi(match[2]) + 1;
    }
    // A worker with no lines has no entry, and the loop below would miss it.
    ASSERT_EQ(nextLine.size(), static_cast<std::size_t>(kThreads));
    for (const auto& [worker, count] : nextLine)
        EXPECT_EQ(count, kLinesPerThread) << "worker " << worker;
}

TEST_F(LoggingTest, EightThreadsLogWholeLines) {
    const auto buffer = common::log::Logger::instance()->getWriter<common::log::BufferLog>();
    buffer->startCapture();
    switchOn();
    std::vector<std::thread> workers;
    for (int worker = 0; worker < kThreads; ++worker) {
        workers.emplace_back([worker] {
            for (int i = 0; i < kLinesPerThread; ++i)
                common::log::print("", 3, "Threads", "worker %d line %d of %d", worker, i,
                                   kLinesPerThread);
        });
    }
    for (std::thread& worker : workers)
        worker.join();

    const auto written = lines();
    ASSERT_EQ(written.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
    expectWholeLines(written, "");

    std::vector<std::string> buffered;
    // The buffer must have room for all the lines, as it drops the oldest when full.
    std::istringstream text(buffer->text());
    for (std::string entry; std::getline(text, entry);)
        buffered.push_back(entry + "\n");
    expectWholeLines(buffered, R"(\[\d\d:\d\d:\d\d\.\d\d\d\] )");
}

}  // namespace
