// The simulated camera driver endpoint.
#include "camreader/SimCameraDriver.h"

#include <algorithm>

#include "camreader/SimBridge.h"
#include "camreader/SimFrameSource.h"

namespace sim::camreader {

using platform::devices::Request;

namespace {

constexpr std::size_t kSetupBytes = 6;
constexpr std::size_t kPathBytes = 256;
constexpr std::uint8_t kPlainReset = 0xFF;  // the selector-less reset in pipeResets()

// USB stores 16-bit fields low byte first, so a vendorId of 0x1234 puts 0x34 in d[8] and 0x12 in
// d[9]. Bytes that are not set here stay zero.
std::vector<std::uint8_t> deviceDescriptor(std::uint16_t vendorId, std::uint16_t productId) {
    std::vector<std::uint8_t> d(18, 0);
    d[0] = 18;    // bLength
    d[1] = 1;     // bDescriptorType: device
    d[2] = 0x00;  // bcdUSB 2.00
    d[3] = 0x02;
    d[7] = 64;  // bMaxPacketSize0
    d[8] = static_cast<std::uint8_t>(vendorId);
    d[9] = static_cast<std::uint8_t>(vendorId >> 8);
    d[10] = static_cast<std::uint8_t>(productId);
    d[11] = static_cast<std::uint8_t>(productId >> 8);
    d[17] = 1;  // bNumConfigurations
    return d;
}

}  // namespace

SimCameraDriver::SimCameraDriver(Identity identity, std::shared_ptr<SimBridge> bridge,
                                 std::shared_ptr<SimFrameSource> frames)
    : identity_(std::move(identity)), bridge_(std::move(bridge)), frames_(std::move(frames)) {}

// Arms a failure for later ioctl() calls with this code. A second call for the same code replaces
// the first, count included. Zero times disarms it, and a negative count lasts until it is
// replaced or clearFaults() runs.
void SimCameraDriver::failIoctl(DWORD code, DWORD lastError, int times) {
    std::lock_guard lock(mutex_);
    faults_[code] = {lastError, times};
}

void SimCameraDriver::clearFaults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

std::vector<SimIoctlLogEntry> SimCameraDriver::ioctlLog() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::vector<std::uint8_t> SimCameraDriver::altSettings() const {
    std::lock_guard lock(mutex_);
    return altSettings_;
}

std::vector<std::uint8_t> SimCameraDriver::pipeResets() const {
    std::lock_guard lock(mutex_);
    return pipeResets_;
}

int SimCameraDriver::opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
}

// The arguments are ignored and the open succeeds; only the count changes, for opens() to report.
DWORD SimCameraDriver::open(DWORD, DWORD, DWORD) {
    std::lock_guard lock(mutex_);
    ++opens_;
    return ERROR_SUCCESS;
}

// The caller must hold mutex_. A positive count drops by one per hit, so times = 2 fails two calls
// and lets the third through, leaving the entry at zero. A negative count is not changed and so
// does not run out.
bool SimCameraDriver::takeFaultLocked(DWORD code, DWORD* error) {
    auto it = faults_.find(code);
    if (it == faults_.end() || it->second.second == 0)
        return false;
    if (it->second.second > 0)
        --it->second.second;
    *error = it->second.first;
    return true;
}

void SimCameraDriver::ioctl(const std::shared_ptr<Request>& request) {
    const DWORD code = request->code();
    const auto& in = request->input();
    {
        // One lock covers the fault check, the log entry and the recorded settings, so concurrent
        // requests cannot interleave theirs. A request that is made to fail is still logged, with
        // its flag false.
        std::lock_guard lock(mutex_);
        DWORD error = ERROR_SUCCESS;
        const bool failed = takeFaultLocked(code, &error);
        log_.push_back({code, in, !failed});
        if (failed) {
            request->complete(error);
            return;
        }
        // Reached only when no fault was taken. The alternate setting is the second input byte,
        // hence the size test before in[1] is read.
        if (code == kIoctlSetInterface && in.size() >= 2)
            altSettings_.push_back(in[1]);
        else if (code == kIoctlResetPipe)
            pipeResets_.push_back(kPlainReset);
        else if (code == kIoctlResetPipeSelector && !in.empty())
            pipeResets_.push_back(in[0]);
    }
    // The lock is released by now, so the bridge is not called with mutex_ held.
    switch (code) {
        case kIoctlVendorRequest:
            vendorRequest(*request);
            return;
        case kIoctlResetPipe:
        case kIoctlResetPipeSelector:
        case kIoctlSetInterface:
            request->complete(in.empty() ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS);
            return;
        case kIoctlDriverVersion: {
            const auto& v = identity_.version;
            // Three 16-bit numbers, low byte first: version 1.2.3 goes out as 01 00 02 00 03 00.
            const std::uint8_t bytes[6] = {
                static_cast<std::uint8_t>(v.major), static_cast<std::uint8_t>(v.major >> 8),
                static_cast<std::uint8_t>(v.minor), static_cast<std::uint8_t>(v.minor >> 8),
                static_cast<std::uint8_t>(v.build), static_cast<std::uint8_t>(v.build >> 8)};
            request->reply(bytes, sizeof bytes);
            return;
        }
        case kIoctlDeviceDescriptor:
            request->reply(deviceDescriptor(identity_.vendorId, identity_.productId));
            return;
        case kIoctlDevicePath: {
            // The reply has a fixed size whatever the path's length. At most 255 characters are
            // copied into the zeroed buffer, so the last byte stays zero and ends the string.
            std::vector<std::uint8_t> path(kPathBytes, 0);
            std::copy_n(identity_.knownPath.begin(),
                        std::min(identity_.knownPath.size(), kPathBytes - 1), path.begin());
            request->reply(path);
            return;
        }
        default:
            request->complete(ERROR_INVALID_FUNCTION);
    }
}

void SimCameraDriver::vendorRequest(Request& request) {
    const auto& in = request.input();
    if (in.size() < kSetupBytes) {
        request.complete(ERROR_INVALID_PARAMETER);
        return;
    }
    // The first six bytes are the setup part: request, direction, then wValue and wIndex low byte
    // first, so 34 12 in bytes 2 and 3 gives a wValue of 0x1234. What follows is the payload,
    // which is empty for an input of exactly six bytes.
    SimVendorRequest vr;
    vr.bRequest = in[0];
    vr.direction = in[1];
    vr.wValue = static_cast<std::uint16_t>(in[2] | (in[3] << 8));
    vr.wIndex = static_cast<std::uint16_t>(in[4] | (in[5] << 8));
    vr.payload.assign(in.begin() + kSetupBytes, in.end());
    vr.replyCapacity = request.outputCapacity();
    const SimVendorReply reply = bridge_->handle(vr);
    // Direction 0 is the one that returns data to the caller; for other values success carries a
    // status only.
    if (!reply.ok)
        request.complete(reply.lastError);
    else if (vr.direction == 0)
        request.reply(reply.data);
    else
        request.complete(ERROR_SUCCESS);
}

void SimCameraDriver::read(const std::shared_ptr<Request>& request) {
    frames_->read(request);
}

void SimCameraDriver::cancel(const Request& request) {
    frames_->cancel(request);
}

}  // namespace sim::camreader
