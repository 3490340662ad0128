// What a run of the tools leaves behind when it is killed outright (SIGKILL, or its whole
// process group killed): no code of its own is left to remove its temporary files and folders,
// so a later run does. It removes only what a run of these tools made and no running tool
// holds: a name with the tools' mark in it, this user's, last changed before the later run
// began (another run may be between making it and locking it), and its lock free (each run
// holds what it makes locked while it lives).
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "filesystem/ReplacedFile.h"

namespace tools::output {

// In the name of every temporary file and folder the tools make, as in the library's own.
inline constexpr const char* kToolsMark = common::fs::kPartialMark;

// The characters mkstemp and mkdtemp put in place of their six X.
constexpr std::size_t kUniqueLength = 6;

// When this process started, on the wall clock, rounded down by a second more, so that nothing
// this run made counts as older than it; zero when the system does not say.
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
    return std::time(nullptr) - static_cast<std::time_t>(sinceBoot.tv_sec - startedAfterBoot) - 1;
}

// Whether a name is the prefix (which holds the mark) and mkstemp's six letters or digits.
inline bool isMarkedName(const std::string& name, const std::string& prefix) {
    if (name.size() != prefix.size() + kUniqueLength || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        if (std::isalnum(static_cast<unsigned char>(name[i])) == 0)
            return false;
    }
    return true;
}

// Removes the file or folder at path (remove) when a killed run left it: this user's, of the
// kind expected, changed before started, and its lock free, which is held while removing.
inline void removeIfLeftBehind(const std::string& path, bool folder, std::time_t started,
                               const std::function<void(const std::string&)>& remove) {
    struct stat seen {};
    if (::lstat(path.c_str(), &seen) != 0 ||
        (folder ? !S_ISDIR(seen.st_mode) : !S_ISREG(seen.st_mode)) || seen.st_uid != ::geteuid() ||
        seen.st_mtime >= started)
        return;
    const int fd = ::open(
        path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    if (fd < 0)
        return;
    struct stat held {};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
        held.st_ino == seen.st_ino && held.st_dev == seen.st_dev)
        remove(path);
    ::close(fd);
}

}  // namespace tools::output
