// An output file written under a temporary name beside its place and renamed over it once
// complete: a write that fails, or a tool ended part way by Ctrl-C or a signal like it,
// leaves the file that was there before, or none, and none of the folders made for it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "OutputPlace.h"

namespace tools::output {

namespace detail {

// The temporary file a signal handler removes, and the folders made for it: each a leading part
// of the file's folder, by its length; one file at a time in a process.
constexpr std::size_t kMostMadeFolders = 64;
inline char g_pendingPath[PATH_MAX + 1];
inline char g_madeFolder[PATH_MAX + 1];
inline std::size_t g_madeLengths[kMostMadeFolders];
inline volatile std::sig_atomic_t g_madeCount = 0;
inline volatile std::sig_atomic_t g_pendingSet = 0;

// The signals that end a tool part way; a file-size limit reached mid-write is one of them.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ};

extern "C" inline void removePendingAndEnd(int signal) {
    if (g_pendingSet != 0) {
        ::unlink(g_pendingPath);
        // Innermost first, each while it is empty.
        for (std::sig_atomic_t i = g_madeCount; i > 0; --i) {
            g_madeFolder[g_madeLengths[i - 1]] = '\0';
            ::rmdir(g_madeFolder);
        }
    }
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

// The name temporaries of a file start with; bounded, since the file's own name may already be
// as long as allowed.
inline std::string temporaryPrefix(const std::string& target) {
    return "." + baseOf(target).substr(0, 200) + ".";
}

// When this process started, on the wall clock; zero when the system does not say.
inline std::time_t processStart() {
    std::ifstream statFile("/proc/self/stat");
    std::string stat;
    std::getline(statFile, stat);
    // The command's name, in parentheses, may hold spaces; the start is the 20th field after it.
    const std::size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(nameEnd + 1));
    std::string field;
    for (int i = 0; i < 20 && fields >> field; ++i) {
    }
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    timespec sinceBoot{};
    if (!fields || ticksPerSecond <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &sinceBoot) != 0)
        return 0;
    const double startedAfterBoot = std::strtod(field.c_str(), nullptr) / ticksPerSecond;
    // Rounded down, so that nothing this run wrote counts as older than it.
    return std::time(nullptr) - static_cast<std::time_t>(sinceBoot.tv_sec - startedAfterBoot) - 1;
}

// Whether a name is a temporary of the file: the prefix and mkstemp's six characters.
inline bool isTemporaryName(const std::string& name, const std::string& prefix) {
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        if (std::isalnum(static_cast<unsigned char>(name[i])) == 0)
            return false;
    }
    return true;
}

// Removes the temporaries of the file that an earlier run left (one killed outright has no code
// left to run): this user's files of the file's own naming pattern, last written before this run
// began and held by no running tool (each holds its own locked while it lives).
inline void removeStaleTemporaries(const std::string& folder, const std::string& target) {
    const std::string prefix = temporaryPrefix(target);
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return;
    const std::time_t started = processStart();
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (!isTemporaryName(name, prefix))
            continue;
        const std::string path = folder + "/" + name;
        struct stat seen {};
        if (::lstat(path.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode) ||
            seen.st_uid != ::geteuid() || seen.st_mtime >= started)
            continue;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat held {};
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
            held.st_ino == seen.st_ino && held.st_dev == seen.st_dev)
            ::unlink(path.c_str());
        ::close(fd);
    }
    ::closedir(dir);
}

}  // namespace detail

class PendingFile {
public:
    explicit PendingFile(std::string path) : writePath_(std::move(path)) {
        // A link is written through: the file it names is the one made or replaced, and the link
        // stays.
        const WrittenPlace place = writtenPlace(writePath_);
        if (!place.reason.empty()) {
            reason_ = place.reason;
            return;
        }
        struct stat old {};
        const bool exists = ::stat(place.path.c_str(), &old) == 0;
        if (exists && !S_ISREG(old.st_mode)) {
            // A device or a pipe is written in place, through the name as given: there is nothing
            // to rename over it, and no writer may take the device's own name for a file of its.
            ready_ = true;
            return;
        }
        target_ = place.path;
        writePath_ = target_;
        const std::string folder = folderOf(target_);
        // A link's target is made as a plain write would make it, in a folder that is there.
        reason_ = place.throughLink ? folderUnwritableReason(folder)
                                    : makeFolderRecording(folder, &madeFolders_);
        if (reason_.empty()) {
            detail::removeStaleTemporaries(folder, target_);
            // As the replaced file had it, or as a new file gets it.
            reason_ = makeTemporary(
                folder, exists ? (old.st_mode & 07777) : (0666 & ~detail::currentUmask()));
        }
        if (reason_.empty()) {
            holdSignals();
            ready_ = true;
            return;
        }
        removeMadeFolders(&madeFolders_);
        // No file can be added beside it (a folder the user may not add to): a file the user may
        // write is written in place, as it was before temporaries, though a write cut short then
        // leaves a part of it.
        if (exists && ::access(target_.c_str(), W_OK) == 0) {
            reason_.clear();
            ready_ = true;
        }
    }

    ~PendingFile() {
        dropTemporary();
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
        if (held_ < 0) {
            committed_ = true;
            return {};
        }
        // The writer closed its own descriptor; the data of the file is the same through ours.
        if (::fsync(held_) != 0)
            return std::strerror(errno);
        if (::rename(writePath_.c_str(), target_.c_str()) != 0)
            return std::strerror(errno);
        ::close(held_);
        held_ = -1;
        committed_ = true;
        releaseSignals();
        return {};
    }

    // Drops what was written: the old file stays, and no folder this file made.
    void abandon() {
        dropTemporary();
        removeMadeFolders(&madeFolders_);
        releaseSignals();
    }

private:
    // Makes the temporary file beside the target, locked for as long as this file lives, so that
    // another run does not take it for one left by a run that was killed.
    std::string makeTemporary(const std::string& folder, mode_t mode) {
        std::string pattern = folder + "/" + detail::temporaryPrefix(target_) + "XXXXXX";
        const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0)
            return std::strerror(errno);
        ::flock(fd, LOCK_EX);
        ::fchmod(fd, mode);
        writePath_ = pattern;
        held_ = fd;
        return {};
    }

    void dropTemporary() {
        if (held_ < 0)
            return;
        ::unlink(writePath_.c_str());
        ::close(held_);
        held_ = -1;
    }

    void holdSignals() {
        const std::string folder = folderOf(target_);
        if (writePath_.size() > PATH_MAX || folder.size() > PATH_MAX)
            return;
        std::memcpy(detail::g_pendingPath, writePath_.c_str(), writePath_.size() + 1);
        std::memcpy(detail::g_madeFolder, folder.c_str(), folder.size() + 1);
        // Made folders are leading parts of the folder, outermost first; past the limit only the
        // outer ones are kept (an inner one left makes the outer ones stay too, never worse).
        std::size_t count = 0;
        for (const std::string& made : madeFolders_) {
            if (count < detail::kMostMadeFolders && folder.compare(0, made.size(), made) == 0)
                detail::g_madeLengths[count++] = made.size();
        }
        detail::g_madeCount = static_cast<std::sig_atomic_t>(count);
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
            signalsBefore_.emplace_back(signal, before);
        }
    }

    void releaseSignals() {
        for (const auto& [signal, before] : signalsBefore_)
            ::sigaction(signal, &before, nullptr);
        signalsBefore_.clear();
        detail::g_pendingSet = 0;
    }

    std::string target_;
    std::string writePath_;
    std::string reason_;
    std::vector<std::string> madeFolders_;
    std::vector<std::pair<int, struct sigaction>> signalsBefore_;
    int held_ = -1;  // the temporary file, open and locked; -1 when writing in place
    bool ready_ = false;
    bool committed_ = false;
};

}  // namespace tools::output
