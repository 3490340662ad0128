/*
 * Answers one-line text requests on a Unix-domain socket, one connection at a time, from a thread
 * that open() starts. Each connection is read up to a newline, the line goes to the handler, and
 * "ok" or "refused" is sent back before closing. Both waits, for a client and for its data, also
 * watch a wake pipe. close() writes to that pipe and joins the thread before it releases the
 * descriptors and handler the thread uses.
 */
#include "sim_ifdmirbeck/ControlChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim::ifdmirbeck {
namespace {

void closeFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Until fd is readable; false when the wake pipe says to end (or polling fails).
bool awaitReadable(int fd, int wake) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // The stop byte is looked at first and never read out, so it ends this wait and every
        // later one, even with data waiting.
        if (fds[1].revents != 0)
            return false;
        if (fds[0].revents != 0)
            return true;
    }
}

}  // namespace

ControlChannel::~ControlChannel() {
    close();
}

bool ControlChannel::open(const std::string& path, Handler handler) {
    close();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path) || !handler)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0)
        return false;
    // bind() refuses an existing path: nothing already there is ever replaced or removed.
    if (bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        closeFd(listener_);
        return false;
    }
    // Set only after bind() succeeded, since close() unlinks whatever path_ names.
    path_ = path;
    if (listen(listener_, 4) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
        close();
        return false;
    }
    handler_ = std::move(handler);
    thread_ = std::thread([this] { serve(); });
    return true;
}

// Waits for a running handler to return. It must not be called from the handler itself, as the
// thread would then join itself.
void ControlChannel::close() {
    if (thread_.joinable()) {
        const char stop = 0;
        const ssize_t ignored = write(wake_[1], &stop, 1);
        (void)ignored;
        thread_.join();
    }
    closeFd(listener_);
    closeFd(wake_[0]);
    closeFd(wake_[1]);
    if (!path_.empty())
        unlink(path_.c_str());
    path_.clear();
    handler_ = nullptr;
}

void ControlChannel::serve() {
    while (awaitReadable(listener_, wake_[0])) {
        const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        answer(connection);
        ::close(connection);
    }
}

// A line may hold kMaxRequest characters besides its newline; a longer or unfinished one is
// refused without reaching the handler. Text after the newline is dropped.
void ControlChannel::answer(int connection) {
    std::string request;
    bool whole = false;  // a line ending in '\n' arrived
    char buffer[kMaxRequest + 1];
    while (!whole && request.size() <= kMaxRequest) {
        if (!awaitReadable(connection, wake_[0]))
            return;
        const ssize_t n = read(connection, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return;
        if (n == 0)
            break;  // the client stopped sending before the end of the line
        request.append(buffer, static_cast<std::size_t>(n));
        const std::size_t end = request.find('\n');
        whole = end != std::string::npos;
        if (whole)
            request.resize(end);
    }
    bool done = false;
    if (whole && request.size() <= kMaxRequest) {
        try {
            done = handler_(request);
        } catch (...) {
            done = false;
        }
    }
    const char* reply = done ? "ok\n" : "refused\n";
    // MSG_NOSIGNAL keeps a client that has already gone from raising SIGPIPE in this process.
    const ssize_t ignored = send(connection, reply, std::strlen(reply), MSG_NOSIGNAL);
    (void)ignored;
}

}  // namespace sim::ifdmirbeck
