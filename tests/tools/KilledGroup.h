// A tool killed with its whole process group (kill -9 -PGID, timeout -s KILL) while its
// simulated world holds a folder: nothing of the run is left to remove it, not even the
// watcher it started for that.
#pragma once

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/TracedTool.h"

namespace tools::testing {

inline bool leadOwnGroup() {
    return ::setpgid(0, 0) == 0;
}

// Runs the tool in a process group of its own, kills the group once its world's folder is made
// under tmp, and waits for every process of it to be gone; what the group left in tmp.
inline std::set<std::string> leftByAKilledGroup(const std::vector<std::string>& argv,
                                                const std::vector<std::string>& env,
                                                const std::string& tmp) {
    std::set<std::string> before;
    for (const auto& entry : std::filesystem::directory_iterator(tmp))
        before.insert(entry.path().filename().string());
    // The processes the tool leaves behind come to this process, to be waited for.
    EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    {
        TracedTool tool(argv, env, &leadOwnGroup);
        EXPECT_TRUE(tool.traced()) << "the tool could not be traced";
        EXPECT_TRUE(tool.signalAt(TracedTool::madeFolderUnder(tmp, "pellaw-world-"), SIGSTOP))
            << "the tool ended before its world was made";
        EXPECT_TRUE(tool.waitStopped());
        ::kill(-tool.pid(), SIGKILL);
        const int status = tool.reap();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    // Every process of the group is gone once none is left to wait for; bounded against a hang.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::waitpid(-1, nullptr, WNOHANG) >= 0 && std::chrono::steady_clock::now() < guard)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
        if (before.count(entry.path().filename().string()) == 0)
            left.insert(entry.path().filename().string());
    }
    return left;
}

}  // namespace tools::testing
