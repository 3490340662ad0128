// A file written whole or not at all: the old file stays until the new one is complete.
#pragma once

#include <sys/stat.h>

#include <string>

namespace common::fs {

// In the name of every temporary file and folder of ours, where no user would put it.
inline constexpr const char kPartialMark[] = "pellaw-partial-";

// The name the temporaries of a file start with (".NAME.pellaw-partial-"); bounded, since the
// file's own name may already be as long as allowed.
std::string temporaryPrefix(const std::string& target);

// A file opened for writing whose old content stays until commit: the new content is written
// under a temporary name beside it and renamed over it, or, where nothing can be added to its
// folder or a rename may not replace it, made in memory and written over it in place (see
// InPlaceFile). A new file is made under its own name and removed again by abandon; a device, a
// pipe or an empty file is written through its name, an empty one emptied again by abandon.
// Links are written through. Owns its descriptors; not thread-safe.
class ReplacedFile {
public:
    // Opens the named file for writing; access is O_WRONLY or O_RDWR.
    ReplacedFile(const std::string& name, int access);
    ~ReplacedFile();
    ReplacedFile(const ReplacedFile&) = delete;
    ReplacedFile& operator=(const ReplacedFile&) = delete;

    // A descriptor of the file to write, of the caller's to close; -1 with errno set when the
    // file cannot be written.
    int takeDescriptor();

    // Puts what was written in place (the writer's descriptor closed before); 0 or the error
    // number of why not (see InPlaceFile::describe), the old file then whole.
    int commit();

    // Drops what was written: the old file stays as it was, and a file this write made goes.
    void abandon();

private:
    enum class Way { None, New, Through, Temporary, InMemory };

    void openReplacement();

    std::string name_;
    std::string target_;     // the file replaced, links followed
    std::string temporary_;  // the temporary beside it, when there is one
    struct stat old_ {};
    Way way_ = Way::None;
    int held_ = -1;  // what was written, open for as long as this file lives
    int error_ = 0;
    bool emptyBefore_ = false;
};

}  // namespace common::fs
