// An output file written under a temporary name beside its place and renamed over it once
// complete: a write that fails, or a tool ended part way by Ctrl-C or a signal like it,
// leaves the file that was there before, or none, and none of the folders made for it. Where
// the old file cannot be replaced but may be written (a folder the user may not add to, or one
// that lets only a file's owner replace it), it is written over in place once the whole image
// is made and its room reserved.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "LeftBehind.h"
#include "OutputPlace.h"
#include "filesystem/InPlaceFile.h"
#include "filesystem/ReplacedFile.h"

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

// Removes the temporaries of the file that a killed run left (see LeftBehind.h).
inline void removeStaleTemporaries(const std::string& folder, const std::string& target) {
    const std::string prefix = common::fs::temporaryPrefix(target);
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return;
    const std::time_t started = processStart();
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (isMarkedName(name, prefix))
            removeIfLeftBehind(folder + "/" + name, false, started,
                               [](const std::string& path) { ::unlink(path.c_str()); });
    }
    ::closedir(dir);
}

// Sends the ending signals to handler and returns what each had before, to be put back by
// restoreSignals. A signal the tool was started to ignore stays ignored (a background job's
// Ctrl-C; a file-size limit that is to fail the write instead).
using SignalsBefore = std::vector<std::pair<int, struct sigaction>>;

inline SignalsBefore catchEndingSignals(void (*handler)(int), int flags) {
    SignalsBefore saved;
    for (const int signal : kEndingSignals) {
        struct sigaction action {};
        action.sa_handler = handler;
        action.sa_flags = flags;
        sigemptyset(&action.sa_mask);
        struct sigaction before {};
        ::sigaction(signal, nullptr, &before);
        if (before.sa_handler == SIG_IGN)
            continue;
        ::sigaction(signal, &action, &before);
        saved.emplace_back(signal, before);
    }
    return saved;
}

inline void restoreSignals(const SignalsBefore& saved) {
    for (const auto& [signal, before] : saved)
        ::sigaction(signal, &before, nullptr);
}

// The ending signals held back while a file is rewritten in place, so that Ctrl-C cannot cut it
// part way; one that came meanwhile ends the tool once the file is whole again. Caught, not
// blocked: a signal for the process reaches whichever of its threads does not block it.
inline volatile std::sig_atomic_t g_heldBack = 0;

extern "C" inline void holdBack(int signal) {
    g_heldBack = signal;
}

class HeldBackSignals {
public:
    HeldBackSignals() {
        g_heldBack = 0;
        before_ = catchEndingSignals(&holdBack, SA_RESTART);
    }
    ~HeldBackSignals() {
        restoreSignals(before_);
        if (g_heldBack != 0)
            std::raise(g_heldBack);
    }
    HeldBackSignals(const HeldBackSignals&) = delete;
    HeldBackSignals& operator=(const HeldBackSignals&) = delete;

private:
    SignalsBefore before_;
};

// Writes the bytes of the file open as from over the file at target, in place (see
// common::fs::InPlaceFile); why it could not be, or empty. The ending signals are held back only
// once the file is the tool's: a wait for another writer's lock ends by Ctrl-C as any wait does.
inline std::string writeInPlace(int from, const std::string& target) {
    common::fs::InPlaceFile file(target);
    if (file.error() != 0)
        return common::fs::InPlaceFile::describe(file.error());
    const HeldBackSignals held;
    const int failure = file.overwriteWith(from);
    return failure == 0 ? std::string() : common::fs::InPlaceFile::describe(failure);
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
        if (exists)
            old_ = old;
        if (reason_.empty()) {
            detail::removeStaleTemporaries(folder, target_);
            reason_ = makeTemporary(folder);
        }
        if (reason_.empty()) {
            holdSignals();
            ready_ = true;
            return;
        }
        removeMadeFolders(&madeFolders_);
        // No file can be added beside it (a folder the user may not add to): a file the user may
        // write is written in place. The image is made in memory first, so that its whole size
        // is known and reserved before the old file is touched.
        if (exists && ::access(target_.c_str(), W_OK) == 0) {
            reason_ = makeInMemory();
            ready_ = reason_.empty();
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
        if (inMemory_) {
            const std::string failure = detail::writeInPlace(held_, target_);
            if (!failure.empty())
                return failure;
            dropTemporary();
            committed_ = true;
            return {};
        }
        keepOwnerAndMode();
        // The writer closed its own descriptor; the data of the file is the same through ours.
        if (::fsync(held_) != 0)
            return std::strerror(errno);
        if (::rename(writePath_.c_str(), target_.c_str()) != 0) {
            const int refused = errno;
            // A folder that lets only a file's owner replace it (the sticky bit): a file the
            // user may write is written in place, as any other program would write it.
            if (!old_ || (refused != EPERM && refused != EACCES) ||
                ::access(target_.c_str(), W_OK) != 0)
                return std::strerror(refused);
            const std::string failure = detail::writeInPlace(held_, target_);
            if (!failure.empty())
                return failure;
            dropTemporary();
        } else {
            ::close(held_);
            held_ = -1;
        }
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
    std::string makeTemporary(const std::string& folder) {
        std::string pattern = folder + "/" + common::fs::temporaryPrefix(target_) + "XXXXXX";
        const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0)
            return std::strerror(errno);
        ::flock(fd, LOCK_EX);
        writePath_ = pattern;
        held_ = fd;
        return {};
    }

    // A file in memory the image library writes through its name in /proc, as it writes any
    // file; nothing of it is on disk.
    std::string makeInMemory() {
        const int fd = common::fs::makeMemoryFile("pending-image");
        if (fd < 0)
            return std::strerror(errno);
        const std::string name = "/proc/self/fd/" + std::to_string(fd);
        if (::access(name.c_str(), W_OK) != 0) {
            const int error = errno;
            ::close(fd);
            return std::strerror(error);
        }
        writePath_ = name;
        held_ = fd;
        inMemory_ = true;
        return {};
    }

    // The replaced file's owner, group and mode, as far as the user may give them (only a
    // privileged user gives a file away; a group the user is in can be kept); a new file's mode
    // as a plain write makes it.
    void keepOwnerAndMode() {
        if (old_)
            common::fs::keepOwnerAndMode(held_, *old_);
        else
            ::fchmod(held_, 0666 & ~detail::currentUmask());
    }

    void dropTemporary() {
        if (held_ < 0)
            return;
        if (!inMemory_)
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
        signalsBefore_ = detail::catchEndingSignals(&detail::removePendingAndEnd, 0);
    }

    void releaseSignals() {
        detail::restoreSignals(signalsBefore_);
        signalsBefore_.clear();
        detail::g_pendingSet = 0;
    }

    std::string target_;
    std::string writePath_;
    std::string reason_;
    std::vector<std::string> madeFolders_;
    detail::SignalsBefore signalsBefore_;
    std::optional<struct stat> old_;  // the file replaced, when there is one
    int held_ = -1;          // the temporary file, open and locked; -1 for a device or a pipe
    bool inMemory_ = false;  // held_ is a file in memory, written over the old file in place
    bool ready_ = false;
    bool committed_ = false;
};

}  // namespace tools::output
