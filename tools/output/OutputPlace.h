// Whether the tools' output files can be written where the user asked, found out before the
// work that makes them, and in the system's words when not; and why a write that failed all the
// same failed.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "LibraryLines.h"

namespace tools::output {

// Why no files can be made in the folder ("No such file or directory", "Not a directory",
// "Permission denied", ...); empty when they can.
inline std::string folderUnwritableReason(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
        return std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return std::strerror(ENOTDIR);
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return std::strerror(errno);
    return {};
}

// The folder part of a path: "." for a bare name, "/" for a name at the root.
inline std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Why the folder can neither be used nor made; empty when it can. The image library makes a
// missing folder, with its missing parents, before it saves, so a missing folder is refused
// only when the nearest folder that exists cannot take a new one.
inline std::string folderUnmakeableReason(const std::string& folder) {
    std::string existing = folder;
    struct stat st {};
    while (::stat(existing.c_str(), &st) != 0) {
        if (errno != ENOENT || existing == "." || existing == "/")
            return std::strerror(errno);
        existing = folderOf(existing);
    }
    return folderUnwritableReason(existing);
}

// Makes the folder and its missing parents, recording each folder it made (outermost first);
// why it cannot be used or made, in the system's words, or empty.
inline std::string makeFolderRecording(const std::string& folder, std::vector<std::string>* made) {
    for (std::size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
        const std::string prefix = folder.substr(0, at);
        if (::mkdir(prefix.c_str(), 0777) == 0)
            made->push_back(prefix);
        else if (errno != EEXIST)
            return std::strerror(errno);
        if (at == std::string::npos)
            break;
    }
    return folderUnwritableReason(folder);
}

// Removes the folders a failed step made, innermost first, each only while it is empty.
inline void removeMadeFolders(std::vector<std::string>* made) {
    for (auto it = made->rbegin(); it != made->rend(); ++it)
        ::rmdir(it->c_str());
    made->clear();
}

// Where a write to a path lands: the path itself, or the end of its chain of symbolic links,
// which need not exist yet (a plain open for writing makes it there).
struct WrittenPlace {
    std::string path;
    bool throughLink = false;
    std::string reason;  // why no place is reached (a loop of links), or empty
};

inline WrittenPlace writtenPlace(const std::string& path) {
    // As many links as the system follows in one open.
    constexpr int kMostLinks = 40;
    WrittenPlace place{path, false, {}};
    for (int followed = 0; followed <= kMostLinks; ++followed) {
        struct stat st {};
        if (::lstat(place.path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return place;
        std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t size = ::readlink(place.path.c_str(), target.data(), target.size());
        if (size <= 0 || static_cast<std::size_t>(size) >= target.size())
            return place;  // changed under us: the open says what it meets
        const std::string to(target.data(), static_cast<std::size_t>(size));
        place.path = to.front() == '/' ? to : folderOf(place.path) + "/" + to;
        place.throughLink = true;
    }
    place.reason = std::strerror(ELOOP);
    return place;
}

// Why the file cannot be written (made, or replaced when it exists); empty when it can, as far
// as the system tells without writing.
inline std::string fileUnwritableReason(const std::string& path) {
    const WrittenPlace place = writtenPlace(path);
    if (!place.reason.empty())
        return place.reason;
    struct stat st {};
    if (::stat(place.path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return std::strerror(EISDIR);
        if (::access(place.path.c_str(), W_OK) != 0)
            return std::strerror(errno);
        return {};
    }
    if (errno != ENOENT)
        return std::strerror(errno);
    // A link's target is made as a plain write makes it: in a folder that is there.
    if (place.throughLink)
        return folderUnwritableReason(folderOf(place.path));
    return folderUnmakeableReason(folderOf(place.path));
}

// Whether errno can be the failure of a write to a file the tool made: the library calls
// other things on the way (a thread pool looking for its plug-ins, the log), whose failures
// leave errno behind though the save failed for a reason of its own.
inline bool isWriteFailure(int error) {
    switch (error) {
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
        case EIO:
        case EROFS:
        case EACCES:
        case EPERM:
        case ENXIO:
        case ENODEV:
        case ESTALE:
            return true;
        default:
            return false;
    }
}

// A save through the image library, which answers with its own result codes only: the system's
// error of a write that failed inside it is the errno that write left.
struct SaveOutcome {
    int result = 0;
    int systemError = 0;  // 0: the save succeeded, or failed for no reason of the system's
    std::vector<std::string> libraryLines;  // what the codec libraries printed about a failure
    std::string cause;  // what the tool found itself: the format's limit the image is over, or
                        // why the file could not be made or put in place
};

// Runs the save alone between errno's reset and its reading: the folder and the file were made
// before, so no step of making them can leave its errno to the save's failure.
template <typename Save>
SaveOutcome saveKeepingSystemError(Save save) {
    LibraryLines printed;
    errno = 0;
    const int result = save();
    const int error = errno;
    const int systemError = result != 0 && isWriteFailure(error) ? error : 0;
    std::vector<std::string> lines = printed.lines();
    if (result == 0) {
        // Nothing to explain: what was printed goes on as printed.
        for (const std::string& line : lines)
            std::cerr << line << "\n";
        lines.clear();
    }
    return {result, systemError, std::move(lines), {}};
}

// Why a save failed, for the user: what the tool found itself; the system's words
// where the system refused the write (the libraries' own lines then only repeat it); else the
// library's result and what it printed.
inline std::string saveFailureReason(const SaveOutcome& outcome) {
    if (!outcome.cause.empty())
        return outcome.cause;
    if (outcome.systemError != 0)
        return std::strerror(outcome.systemError);
    const std::string printed = joined(outcome.libraryLines);
    return "the image library could not encode the image (result " +
           std::to_string(outcome.result) + ")" + (printed.empty() ? "" : ": " + printed);
}

}  // namespace tools::output
