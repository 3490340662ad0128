// Lines logged from many threads at once arrive whole.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "logging/BufferLog.h"
#include "logging/Log.h"
#include "logging/Logger.h"

namespace {

using logtest::LoggingTest;

constexpr int kThreads = 8;
constexpr int kLinesPerThread = 1000;

// Checks that every line is whole and that each worker's lines arrive complete and in order.
void expectWholeLines(const std::vector<std::string>& written, bool withTime) {
    std::map<int, int> nextLine;
    for (const std::string& text : written) {
        const auto rest = logtest::afterPrefix(text, withTime);
        ASSERT_TRUE(rest.has_value()) << text;
        int worker = -1;
        int index = -1;
        int total = -1;
        int consumed = 0;
        ASSERT_EQ(std::sscanf(rest->c_str(), "Threads: worker %d line %d of %d\n%n", &worker,
                              &index, &total, &consumed),
                  3)
            << text;
        ASSERT_EQ(static_cast<std::size_t>(consumed), rest->size()) << text;
        EXPECT_EQ(index, nextLine[worker]) << text;
        nextLine[worker] = index + 1;
    }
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
    expectWholeLines(written, false);

    std::vector<std::string> buffered;
    std::istringstream text(buffer->text());
    for (std::string entry; std::getline(text, entry);)
        buffered.push_back(entry + "\n");
    expectWholeLines(buffered, true);
}

}  // namespace
