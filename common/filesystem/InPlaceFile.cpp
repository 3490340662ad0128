// A file written over in place, as a file that cannot be replaced by a rename is written.
#include "filesystem/InPlaceFile.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace common::fs {

namespace {

// Another writer in place holds the lock for as long as it writes one image: it is asked again
// every 20 ms, for about 5 s of this process's waiting (a process stopped meanwhile waits no
// less). A signal that ends the process ends the wait with it; nothing was touched yet.
constexpr int kLockTries = 250;
constexpr long kLockPollNs = 20L * 1000 * 1000;

// File systems on which every write goes to new blocks, whatever was reserved before it; the
// old blocks come back only once the new ones are in place.
constexpr unsigned long kCopyOnWrite[] = {
    BTRFS_SUPER_MAGIC,
    0xca451a4eUL,  // bcachefs
    0x2fc12fc1UL,  // ZFS
    NILFS_SUPER_MAGIC, F2FS_SUPER_MAGIC,
};

// Room beyond the file's own bytes that a copy-on-write file system spends on the records of the
// new blocks.
constexpr off_t kRecordsRoom = 64 * 1024;

// Whether any block of the file is shared with another file (a clone, a snapshot); false when
// the file system keeps no such record. The search stops, as shared, past kMostExtentBatches.
bool sharesBlocks(int fd) {
    constexpr unsigned kBatch = 64;
    constexpr int kMostExtentBatches = 1024;
    std::vector<unsigned char> buffer(sizeof(fiemap) + kBatch * sizeof(fiemap_extent));
    __u64 start = 0;
    for (int batch = 0; batch < kMostExtentBatches; ++batch) {
        std::fill(buffer.begin(), buffer.end(), 0);
        auto* map = reinterpret_cast<fiemap*>(buffer.data());
        map->fm_start = start;
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        map->fm_extent_count = kBatch;
        if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0)
            return false;
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
            const fiemap_extent& extent = map->fm_extents[i];
            if ((extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0)
                return true;
            if ((extent.fe_flags & FIEMAP_EXTENT_LAST) != 0)
                return false;
            start = extent.fe_logical + extent.fe_length;
        }
    }
    return true;
}

bool copiesOnWrite(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0)
        return true;
    const auto type = static_cast<unsigned long>(fs.f_type);
    if (std::find(std::begin(kCopyOnWrite), std::end(kCopyOnWrite), type) == std::end(kCopyOnWrite))
        return false;
    // A file kept out of copy-on-write (chattr +C) is written over in place.
    int flags = 0;
    return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || (flags & FS_NOCOW_FL) == 0;
}

int takeLock(int fd) {
    for (int tries = 0; tries < kLockTries; ++tries) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return errno;
        const timespec poll{0, kLockPollNs};
        ::nanosleep(&poll, nullptr);
    }
    return EWOULDBLOCK;
}

}  // namespace

bool overwritesInPlace(int fd) {
    return !copiesOnWrite(fd) && !sharesBlocks(fd);
}

int makeMemoryFile(const char* name) {
    return ::memfd_create(name, MFD_CLOEXEC);
}

void keepOwnerAndMode(int fd, const struct stat& old) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0)
        ::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    // After the owner: a change of owner clears the set-user and set-group bits.
    ::fchmod(fd, old.st_mode & 07777);
}

InPlaceFile::InPlaceFile(const std::string& target) {
    fd_ = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0 || ::fstat(fd_, &old_) != 0) {
        error_ = errno;
        return;
    }
    error_ = takeLock(fd_);
}

InPlaceFile::~InPlaceFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::string InPlaceFile::describe(int error) {
    if (error == EWOULDBLOCK)
        return "another program holds the file locked for writing, and did not let go within 5 s";
    return std::strerror(error);
}

int InPlaceFile::reserveRoom(off_t size) {
    if (size <= 0)
        return 0;
    // Where the old blocks cannot take the new bytes, the whole new file must fit in what is
    // free; a reservation there covers the bytes past the old end only.
    if (!overwritesInPlace(fd_)) {
        // Such a file system counts what was just written (a temporary copy of the new file,
        // say) only once it has committed it.
        ::syncfs(fd_);
        struct statvfs room {};
        if (::fstatvfs(fd_, &room) != 0)
            return errno;
        const auto free = static_cast<unsigned long long>(room.f_bavail) * room.f_frsize;
        if (free < static_cast<unsigned long long>(size + kRecordsRoom))
            return ENOSPC;
    }
    if (::fallocate(fd_, 0, 0, size) == 0)
        return 0;
    int error = errno;
    // A file system that reserves nothing ahead: the part past the old end is written with
    // zeros instead, which takes the same room.
    if (error == EOPNOTSUPP) {
        error = 0;
        static const char zeros[4096] = {};
        for (off_t at = old_.st_size; at < size && error == 0;) {
            const ssize_t put = ::pwrite(
                fd_, zeros, static_cast<std::size_t>(std::min<off_t>(size - at, sizeof zeros)), at);
            if (put > 0)
                at += put;
            else if (put < 0 && errno != EINTR)
                error = errno;
        }
    }
    if (error != 0) {
        // Gives back what was taken past the old end; the old bytes were not touched.
        ::ftruncate(fd_, old_.st_size);
    }
    return error;
}

int InPlaceFile::overwriteWith(int from) {
    if (error_ != 0)
        return error_;
    struct stat source {};
    if (::fstat(from, &source) != 0)
        return errno;
    const off_t size = source.st_size;
    int failure = reserveRoom(size);
    char buffer[65536];
    for (off_t at = 0; failure == 0 && at < size;) {
        const ssize_t got = ::pread(from, buffer, sizeof buffer, at);
        if (got <= 0) {
            if (got < 0 && errno == EINTR)
                continue;
            // A source shorter than it said: nothing of its end to write.
            failure = got < 0 ? errno : EIO;
            break;
        }
        for (ssize_t done = 0; failure == 0 && done < got;) {
            const ssize_t put =
                ::pwrite(fd_, buffer + done, static_cast<std::size_t>(got - done), at + done);
            if (put > 0)
                done += put;
            else if (put < 0 && errno != EINTR)
                failure = errno;
        }
        at += got;
    }
    if (failure == 0 && ((size < old_.st_size && ::ftruncate(fd_, size) != 0) || ::fsync(fd_) != 0))
        failure = errno;
    return failure;
}

}  // namespace common::fs
