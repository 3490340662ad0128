// A file written whole or not at all: the old file stays until the new one is complete.
#include "filesystem/ReplacedFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "filesystem/InPlaceFile.h"

namespace common::fs {
namespace {

std::string baseOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string temporaryPrefix(const std::string& target) {
    return "." + baseOf(target).substr(0, 200) + "." + kPartialMark;
}

ReplacedFile::ReplacedFile(const std::string& name, int access) : name_(name) {
    if (name.empty()) {
        error_ = ENOENT;
        return;
    }
    held_ = ::open(name.c_str(), access | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (held_ >= 0) {
        way_ = Way::New;
        return;
    }
    if (errno != EEXIST) {
        error_ = errno;
        return;
    }
    struct stat there {};
    const bool reached = ::stat(name.c_str(), &there) == 0;
    if (reached && S_ISREG(there.st_mode) && there.st_size > 0) {
        // A file the user may not write is refused as a plain open for writing refuses it,
        // though a rename in a folder the user may write would replace it.
        if (::access(name.c_str(), W_OK) != 0) {
            error_ = errno;
            return;
        }
        old_ = there;
        openReplacement();
        return;
    }
    // Nothing to keep: a device, a pipe, an empty file, or a link to where a file is yet to be,
    // written through as a plain open for writing writes it.
    held_ = ::open(name.c_str(), access | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (held_ < 0) {
        error_ = errno;
        return;
    }
    way_ = Way::Through;
    emptyBefore_ = !reached || S_ISREG(there.st_mode);
}

void ReplacedFile::openReplacement() {
    char resolved[PATH_MAX];
    target_ = ::realpath(name_.c_str(), resolved) != nullptr ? resolved : name_;
    std::string pattern = folderOf(target_) + "/" + temporaryPrefix(target_) + "XXXXXX";
    held_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (held_ >= 0) {
        // Locked while it lives, so that a later run's clean-up does not take it for one left
        // by a process that was killed.
        ::flock(held_, LOCK_EX);
        temporary_ = pattern;
        way_ = Way::Temporary;
        return;
    }
    // Nothing can be added beside it: the new content is made in memory first, so that its
    // whole size is known before the old file is touched.
    held_ = makeMemoryFile("replacement");
    if (held_ < 0) {
        error_ = errno;
        return;
    }
    way_ = Way::InMemory;
}

ReplacedFile::~ReplacedFile() {
    if (!temporary_.empty())
        ::unlink(temporary_.c_str());
    if (held_ >= 0)
        ::close(held_);
}

int ReplacedFile::takeDescriptor() {
    if (error_ != 0) {
        errno = error_;
        return -1;
    }
    return ::fcntl(held_, F_DUPFD_CLOEXEC, 0);
}

int ReplacedFile::commit() {
    if (error_ != 0)
        return error_;
    if (way_ == Way::InMemory)
        return InPlaceFile(target_).overwriteWith(held_);
    if (way_ != Way::Temporary)
        return 0;
    keepOwnerAndMode(held_, old_);
    if (::fsync(held_) != 0)
        return errno;
    if (::rename(temporary_.c_str(), target_.c_str()) == 0) {
        temporary_.clear();
        return 0;
    }
    const int refused = errno;
    // A folder that lets only a file's owner replace it (the sticky bit): a file this process
    // may write is written in place, as a plain write would write it.
    if ((refused != EPERM && refused != EACCES) || ::access(target_.c_str(), W_OK) != 0)
        return refused;
    return InPlaceFile(target_).overwriteWith(held_);
}

void ReplacedFile::abandon() {
    if (way_ == Way::New)
        ::unlink(name_.c_str());
    else if (way_ == Way::Through && emptyBefore_)
        ::ftruncate(held_, 0);
    if (!temporary_.empty())
        ::unlink(temporary_.c_str());
    temporary_.clear();
    way_ = Way::None;
}

}  // namespace common::fs
