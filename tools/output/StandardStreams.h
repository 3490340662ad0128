// The standard streams a tool is started with, made sound before it opens anything.
#pragma once

#include <fcntl.h>
#include <unistd.h>

namespace tools::output {

// A standard stream that is closed is opened on /dev/null, so that no file or pipe the tool
// opens takes its number: the tool's messages would land in it, or a helper process would take
// the pipe for its own stream and replace it.
inline void openClosedStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1)
            continue;
        // The lowest free number: this one, since those below it are open.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

}  // namespace tools::output
