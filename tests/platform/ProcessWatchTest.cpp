// What the process watch tells a clock about the other threads.
#include <gtest/gtest.h>
#include <platform/ProcessWatch.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "ThreadSanitizer.h"

namespace {

// In a process of one thread the others have spent nothing, so the bounds must hold zero however
// far this thread's own clock moves between the reads: a count begun at an upper bound short of
// the truth would later see processor time that nobody spent, and a wait would time out beside a
// thread that was only kept from the processor.
TEST(ProcessWatchTest, OthersTimeBoundsHoldWhatTheOthersSpent) {
    // ThreadSanitizer starts its background thread again in a forked child: it is not alone.
    if (pellawtest::kThreadSanitizer)
        GTEST_SKIP() << "a forked child has ThreadSanitizer's thread beside it";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 0;
        for (int i = 0; i < 10000 && code == 0; ++i) {
            const platform::process::OthersTime others = platform::process::othersProcessorTime();
            if (others.atMost < std::chrono::nanoseconds(0))
                code = 1;
            else if (others.atLeast > std::chrono::nanoseconds(0))
                code = 2;
        }
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 1) << "the upper bound fell short of what the others spent";
    EXPECT_NE(WEXITSTATUS(status), 2) << "the lower bound exceeded what the others spent";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
