// Framing between USB bulk packets and the reader model.
#include "rfid/SimRfidUsbDevice.h"

#include <algorithm>
#include <cstring>

namespace sim::rfid {

namespace {

constexpr std::size_t kFrameSize = 64;

Bytes plainFrame(const Bytes& data) {
    Bytes frame(kFrameSize, 0);
    frame[0] = 0x01;
    frame[1] = 0x00;
    std::copy_n(data.begin(), std::min(data.size(), kFrameSize - 2), frame.begin() + 2);
    return frame;
}

Bytes errorFrame(std::uint8_t code) {
    Bytes frame(kFrameSize, 0);
    frame[0] = 0xFF;
    frame[1] = code;
    return frame;
}

}  // namespace

SimRfidUsbDevice::SimRfidUsbDevice(SimRfidReader& reader)
    : reader_(reader), shape_(defaultShape()) {}

platform::kernel::usb::DeviceShape SimRfidUsbDevice::defaultShape() {
    platform::kernel::usb::DeviceShape shape{};
    shape.descriptor =
        USB_DEVICE_DESCRIPTOR{18, 1, 0x0200, 0, 0, 0, 64, 0x1FC9, 0x7001, 0x0100, 1, 2, 3, 1};
    shape.hasInterface = true;
    shape.altSettings = {{{kBulkInEndpoint, USB_ENDPOINT_TYPE_BULK, 64},
                          {kBulkOutEndpoint, USB_ENDPOINT_TYPE_BULK, 64}}};
    return shape;
}

platform::kernel::usb::DeviceShape SimRfidUsbDevice::shape() const {
    std::scoped_lock lock(mutex_);
    return shape_;
}

void SimRfidUsbDevice::setShape(const platform::kernel::usb::DeviceShape& shape) {
    std::scoped_lock lock(mutex_);
    shape_ = shape;
}

platform::kernel::usb::TransferResult SimRfidUsbDevice::bulkOut(UCHAR endpoint, const UCHAR* data,
                                                                ULONG length) {
    if (endpoint != kBulkOutEndpoint || length == 0)
        return {USBD_STATUS_STALL_PID, 0};
    const Bytes packet(data, data + length);
    {
        std::scoped_lock lock(mutex_);
        packets_.push_back(packet);
    }
    const ReaderAnswer answer = reader_.execute(packet);
    std::scoped_lock lock(mutex_);
    frames_.clear();
    if (answer.kind == ReaderAnswer::Kind::Plain)
        frames_.push_back(plainFrame(answer.data));
    else if (answer.kind == ReaderAnswer::Kind::Error)
        frames_.push_back(errorFrame(answer.errorCode));
    return {USBD_STATUS_SUCCESS, length};
}

bool SimRfidUsbDevice::bulkIn(UCHAR endpoint, UCHAR* data, ULONG length,
                              platform::kernel::usb::TransferResult& result) {
    if (endpoint != kBulkInEndpoint) {
        result = {USBD_STATUS_STALL_PID, 0};
        return true;
    }
    std::scoped_lock lock(mutex_);
    if (holdIn_)
        return false;
    std::memset(data, 0, length);
    ULONG offset = 0;
    // Up to four frames per read; what is not answered yet reads as empty frames.
    while (offset + kFrameSize <= length && !frames_.empty()) {
        std::memcpy(data + offset, frames_.front().data(), kFrameSize);
        frames_.pop_front();
        offset += kFrameSize;
    }
    result = {USBD_STATUS_SUCCESS, length};
    return true;
}

void SimRfidUsbDevice::holdInTransfers(bool hold) {
    std::scoped_lock lock(mutex_);
    holdIn_ = hold;
}

std::vector<Bytes> SimRfidUsbDevice::packetLog() const {
    std::scoped_lock lock(mutex_);
    return packets_;
}

}  // namespace sim::rfid
