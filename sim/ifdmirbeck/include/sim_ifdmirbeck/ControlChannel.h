// A Unix stream socket on which a test reaches the reader stand-in inside the PC/SC service's
// process, to change what the simulated reader holds while the service runs. Tests only.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace sim::ifdmirbeck {

// One request a connection: a line of at most kMaxRequest characters ending in '\n'. The
// handler's verdict is answered with "ok\n" or "refused\n" after the handler has returned, so
// the change has happened by the time the client reads the answer. Requests are served one at
// a time on the channel's own thread.
class ControlChannel final {
public:
    static constexpr std::size_t kMaxRequest = 64;
    using Handler = std::function<bool(const std::string& request)>;

    ControlChannel() = default;
    ~ControlChannel();
    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    // Listens on a new socket at path; false when the path exists or cannot be bound.
    bool open(const std::string& path, Handler handler);
    // Ends the thread, also in the middle of a request, and removes the socket.
    void close();

private:
    void serve();
    void answer(int connection);

    std::string path_;
    Handler handler_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};  // written once by close()
    std::thread thread_;
};

}  // namespace sim::ifdmirbeck
