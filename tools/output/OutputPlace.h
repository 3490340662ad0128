// Whether the tools' output files can be written where the user asked, found out before the
// work that makes them, and in the system's words when not.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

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

// Why the file cannot be written (made, or replaced when it exists); empty when it can, as far
// as the system tells without writing.
inline std::string fileUnwritableReason(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return std::strerror(EISDIR);
        if (::access(path.c_str(), W_OK) != 0)
            return std::strerror(errno);
        return {};
    }
    if (errno != ENOENT)
        return std::strerror(errno);
    const std::size_t slash = path.find_last_of('/');
    const std::string folder =
        slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return folderUnwritableReason(folder);
}

}  // namespace tools::output
