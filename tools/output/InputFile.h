// Why a file the user named as a tool's input cannot be read, in the system's words.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tools::output {

// Why the file cannot be read; what names the kind of file expected ("an image file"); empty
// when it can be read and holds something.
inline std::string inputUnreadableReason(const std::string& file, const std::string& what) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return std::strerror(errno);
    if (S_ISDIR(st.st_mode))
        return "a directory, not " + what;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::strerror(errno);
    ::close(fd);
    return S_ISREG(st.st_mode) && st.st_size == 0 ? "the file is empty" : "";
}

}  // namespace tools::output
