// Linked into every test program that runs sensor threads: the program waits for them before it
// exits. A thread still running as the program exits could be cut off in the middle of a
// sanitizer's report, and the program would exit 0 with the report lost; one that outlives the
// tests is itself a failure.
#include <gtest/gtest.h>

#include "hostthread/HostThread.h"

namespace {

// Far above any bound of the threads' own.
constexpr int kLastThreadsMs = 30000;

class ThreadsOverAtExit : public ::testing::Environment {
public:
    void TearDown() override {
        EXPECT_TRUE(hostthread::HostThread::waitAllOver(kLastThreadsMs))
            << hostthread::HostThread::liveThreads()
            << " sensor threads still ran when the tests were over";
    }
};

const ::testing::Environment* const threadsOverAtExit =
    ::testing::AddGlobalTestEnvironment(new ThreadsOverAtExit);

}  // namespace
