// A file written over in place, as a file that cannot be replaced by a rename is written.
#pragma once

#include <sys/stat.h>

#include <string>

namespace common::fs {

// A file open for writing in place, held under its writers' lock (two writers in place take
// turns; a wait for the other one has a bound, and a signal ends it as it ends any sleep). Its
// new content goes over the old only once the file system has promised the room for all of it,
// so that a full disk leaves the old file whole and is named. Owns its descriptor; not
// thread-safe.
class InPlaceFile {
public:
    explicit InPlaceFile(const std::string& target);
    ~InPlaceFile();
    InPlaceFile(const InPlaceFile&) = delete;
    InPlaceFile& operator=(const InPlaceFile&) = delete;

    // Why the file cannot be written in place, as an error number (see describe); 0 when it can.
    int error() const { return error_; }

    // Writes the whole content of the file open as from over this one; 0, or why it could not
    // be. On failure the old content is whole.
    int overwriteWith(int from);

    // An error of these files in words: the system's, or that another writer's lock was not let
    // go within the wait's bound (EWOULDBLOCK).
    static std::string describe(int error);

private:
    int reserveRoom(off_t size);

    int fd_ = -1;
    struct stat old_ {};
    int error_ = 0;
};

// Whether the file system promises that bytes written over the open file's own take no room
// beyond what the file already holds: not where every write goes to new blocks (a copy-on-write
// file system), nor where the file shares its blocks with another.
bool overwritesInPlace(int fd);

// A file in memory (nothing of it on disk), open for reading and writing; -1 with errno set
// when none can be made.
int makeMemoryFile(const char* name);

// Gives the file open as fd the owner, group and mode of old, as far as this process may (only
// a privileged user gives a file away; a group the user is in can be kept).
void keepOwnerAndMode(int fd, const struct stat& old);

}  // namespace common::fs
