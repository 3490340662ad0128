// Files the simulated world writes on the host's disk: every write checked.
#include "sim_pcsc/SimFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace sim::pcsc {

int writeWholeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    int error = 0;
    // write may take fewer bytes than asked, so done advances by what was put; after EINTR error
    // stays 0 and the loop tries again from the same offset.
    for (std::size_t done = 0; error == 0 && done < bytes.size();) {
        const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (put > 0)
            done += static_cast<std::size_t>(put);
        else if (put < 0 && errno != EINTR)
            error = errno;
    }
    // close can report a failure too, but an earlier write error takes precedence.
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error != 0)
        ::unlink(path.c_str());
    return error;
}

}  // namespace sim::pcsc
