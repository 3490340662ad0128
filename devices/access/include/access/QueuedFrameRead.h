// One frame read queued on a reader's transport, from AsyncRead to its collection.
#pragma once

#include <cstdint>

class IUsbDevice;

namespace devices::access {

// What the sensor drivers hold between AsyncRead and GetResultsBlocked. However the owner leaves
// before collect() (an early return, a failed request), the destructor cancels every read still
// queued and waits until each has ended, so the frame buffer is the caller's again once this is
// gone. Borrows the transport; takes the reader's device lock for the cancellation. Not
// thread-safe; one per grab.
class QueuedFrameRead {
public:
    explicit QueuedFrameRead(IUsbDevice& usb) : usb_(usb) {}
    ~QueuedFrameRead();
    QueuedFrameRead(const QueuedFrameRead&) = delete;
    QueuedFrameRead& operator=(const QueuedFrameRead&) = delete;

    // IUsbDevice::AsyncRead.
    int start(void* buffer, std::uint32_t frameBytes, bool wholeFrame);
    // IUsbDevice::GetResultsBlocked; the reads are over afterwards, whatever it returns.
    int collect(std::uint32_t timeoutMs, std::int32_t* bytesRead);

private:
    IUsbDevice& usb_;
    bool queued_ = false;
};

}  // namespace devices::access
