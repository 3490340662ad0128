// The process-wide status callback.
#include "rfupdate/StatusCallback.h"

#include <atomic>

namespace rfupdate {
namespace {

// Atomic only so that a host installing it late cannot tear the pointer; there is no lock.
std::atomic<StatusCallback>& installed() {
    static std::atomic<StatusCallback> callback{nullptr};
    return callback;
}

}  // namespace

StatusCallback SetStatusCallback(StatusCallback callback) {
    installed().store(callback);
    return callback;
}

void reportStatus(const void* sender, int code, const char* text) {
    if (const StatusCallback callback = installed().load())
        callback(sender, code, text);
}

}  // namespace rfupdate
