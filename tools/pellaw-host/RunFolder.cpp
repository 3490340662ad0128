#include "RunFolder.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace pellawhost {
namespace {

sigset_t endingSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&set, signal);
    return set;
}

}  // namespace

RunFolder::RunFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pellaw-host-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return;  // the simulators then use the temporary folder itself, as before
    path_ = pattern;
    ::setenv("TMPDIR", path_.c_str(), 1);
    // One thread takes the signals, so the folder is removed by ordinary code; then the signal
    // ends the process as it would have.
    const sigset_t set = endingSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([path = path_, set] {
        int signal = 0;
        if (sigwait(&set, &signal) != 0)
            return;
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
        std::signal(signal, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, signal);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        std::raise(signal);
    }).detach();
}

RunFolder::~RunFolder() {
    if (path_.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace pellawhost
