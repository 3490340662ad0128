// A queued frame read that never outlives its owner.
#include "access/QueuedFrameRead.h"

#include <mutex>

#include "access/HWDevice.h"
#include "access/IUsbDevice.h"

namespace devices::access {

QueuedFrameRead::~QueuedFrameRead() {
    if (!queued_)
        return;
    std::recursive_mutex* lock = usb_.GetMutex();
    HWDevice* core = usb_.GetHWDevice();
    if (lock != nullptr && core != nullptr) {
        std::lock_guard guard(*lock);
        core->CancelPendingReads();
        return;
    }
    // A transport without the driver core ends its reads the only way it offers.
    std::int32_t ignored = 0;
    usb_.GetResultsBlocked(0, &ignored);
}

int QueuedFrameRead::start(void* buffer, std::uint32_t frameBytes, bool wholeFrame) {
    queued_ = true;
    return usb_.AsyncRead(buffer, frameBytes, wholeFrame);
}

int QueuedFrameRead::collect(std::uint32_t timeoutMs, std::int32_t* bytesRead) {
    queued_ = false;
    return usb_.GetResultsBlocked(timeoutMs, bytesRead);
}

}  // namespace devices::access
