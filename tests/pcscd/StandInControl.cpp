#include "StandInControl.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace pcscdtest {
namespace {

// Above the stand-in's own bound for the waits a request may ask for.
constexpr std::chrono::seconds kAnswerBound{10};

}  // namespace

std::string askStandIn(const std::string& path, const std::string& request) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "socket failed";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // A bound, not a timing: the answer comes as soon as the card has changed.
    const timeval bound{static_cast<time_t>(kAnswerBound.count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::string answer;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        answer = "connect failed";
    } else if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
               static_cast<ssize_t>(request.size())) {
        answer = "send failed";
    } else {
        shutdown(fd, SHUT_WR);  // the whole request is sent
        char buffer[64];
        ssize_t n = 0;
        while ((n = read(fd, buffer, sizeof buffer)) > 0)
            answer.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return answer;
}

}  // namespace pcscdtest
