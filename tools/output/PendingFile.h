// An output file written under a temporary name beside its place and renamed over it once
// complete: a write that fails, or a tool ended part way by Ctrl-C or a signal like it,
// leaves the file that was there before, or none.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "OutputPlace.h"

namespace tools::output {

namespace detail {

// The temporary file a signal handler removes; one at a time in a process.
inline char g_pendingPath[PATH_MAX + 1];
inline volatile std::sig_atomic_t g_pendingSet = 0;

// The signals that end a tool part way; a file-size limit reached mid-write is one of them.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ};

extern "C" inline void removePendingAndEnd(int signal) {
    if (g_pendingSet != 0)
        ::unlink(g_pendingPath);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

inline mode_t currentUmask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    }
    return 022;
}

// The last component of a path, without the folder.
inline std::string baseOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace detail

class PendingFile {
public:
    explicit PendingFile(std::string path) : target_(std::move(path)), writePath_(target_) {
        struct stat st {};
        if (::stat(target_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            // A device or a pipe is written in place: there is nothing to rename over it.
            ready_ = true;
            return;
        }
        if (::lstat(target_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            // The file a link names is the one replaced; the link stays.
            if (char* resolved = ::realpath(target_.c_str(), nullptr)) {
                target_ = resolved;
                std::free(resolved);
            }
        }
        const std::string folder = folderOf(target_);
        reason_ = makeFolderRecording(folder, &madeFolders_);
        if (!reason_.empty()) {
            removeMadeFolders(&madeFolders_);
            return;
        }
        // A hidden name of bounded length: the target's own may already be as long as allowed.
        const std::string base = detail::baseOf(target_).substr(0, 200);
        std::string pattern = folder + "/." + base + ".XXXXXX";
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) {
            reason_ = std::strerror(errno);
            removeMadeFolders(&madeFolders_);
            return;
        }
        // As the replaced file had it, or as a new file gets it.
        struct stat old {};
        const mode_t mode = ::stat(target_.c_str(), &old) == 0 ? (old.st_mode & 07777)
                                                               : (0666 & ~detail::currentUmask());
        ::fchmod(fd, mode);
        ::close(fd);
        writePath_ = pattern;
        temporary_ = true;
        holdSignals();
        ready_ = true;
    }

    ~PendingFile() {
        if (temporary_)
            ::unlink(writePath_.c_str());
        if (!committed_)
            removeMadeFolders(&madeFolders_);
        releaseSignals();
    }

    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Whether the image can be written to writePath(); reason() says why not.
    bool ready() const { return ready_; }
    const std::string& reason() const { return reason_; }
    const std::string& writePath() const { return writePath_; }

    // Puts the written file in place; why it could not be, in the system's words, or empty.
    std::string commit() {
        if (!temporary_) {
            committed_ = true;
            return {};
        }
        std::string why;
        const int fd = ::open(writePath_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0)
            why = std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        if (why.empty() && ::rename(writePath_.c_str(), target_.c_str()) != 0)
            why = std::strerror(errno);
        if (!why.empty())
            return why;
        temporary_ = false;
        committed_ = true;
        releaseSignals();
        return {};
    }

    // Drops what was written: the old file stays, and no folder this file made.
    void abandon() {
        if (temporary_)
            ::unlink(writePath_.c_str());
        temporary_ = false;
        removeMadeFolders(&madeFolders_);
        releaseSignals();
    }

private:
    void holdSignals() {
        if (writePath_.size() > PATH_MAX)
            return;
        std::memcpy(detail::g_pendingPath, writePath_.c_str(), writePath_.size() + 1);
        detail::g_pendingSet = 1;
        for (const int signal : detail::kEndingSignals) {
            struct sigaction action {};
            action.sa_handler = &detail::removePendingAndEnd;
            sigemptyset(&action.sa_mask);
            struct sigaction before {};
            ::sigaction(signal, nullptr, &before);
            // A signal the tool was started to ignore stays ignored (a background job's Ctrl-C;
            // a file-size limit that is to fail the write instead).
            if (before.sa_handler == SIG_IGN)
                continue;
            ::sigaction(signal, &action, &before);
            held_.emplace_back(signal, before);
        }
    }

    void releaseSignals() {
        for (const auto& [signal, before] : held_)
            ::sigaction(signal, &before, nullptr);
        held_.clear();
        detail::g_pendingSet = 0;
    }

    std::string target_;
    std::string writePath_;
    std::string reason_;
    std::vector<std::string> madeFolders_;
    std::vector<std::pair<int, struct sigaction>> held_;
    bool ready_ = false;
    bool temporary_ = false;
    bool committed_ = false;
};

}  // namespace tools::output
