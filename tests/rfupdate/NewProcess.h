// One of the running test program's own (disabled) tests in a new process, as a host process
// that starts after this one or beside it.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rfupdatetest {

// Runs the test in a new process with this process's environment changed as given (none: the
// variable removed); its exit status, 0 when it passed.
inline int runTestInNewProcess(const std::string& test,
                               const std::map<std::string, std::optional<std::string>>& changes) {
    // Everything the new process needs is made before the fork: the child only execs.
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (changes.count(entry.substr(0, entry.find('='))) == 0)
            environment.push_back(entry);
    }
    for (const auto& [name, value] : changes)
        if (value)
            environment.push_back(name + "=" + *value);
    std::vector<char*> envp;
    for (std::string& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=" + test;
    char self[] = "/proc/self/exe";
    char disabled[] = "--gtest_also_run_disabled_tests";
    char brief[] = "--gtest_brief=1";
    char* argv[] = {self, filter.data(), disabled, brief, nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        execve(self, argv, envp.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace rfupdatetest
