// Framing between USB bulk packets and the reader model.
#include "rfid/SimRfidUsbDevice.h"

#include <kernel/Clock.h>

#include <algorithm>
#include <cstring>

namespace sim::rfid {

namespace {

// Turns bulk OUT packets into reader commands and the reader's answers into 64-byte frames for
// bulk IN. bulkOut() joins long commands in pending_, has the reader run the finished command and
// queues the answer in reads_, from which each bulkIn() takes one read. A new command throws away
// what was left unread. Scripts, planned failures, held reads, read limits and one-time changes
// can replace or disturb this flow. mutex_ guards the state and is released before a one-time
// change runs.
constexpr std::size_t kFrameSize = 64;
constexpr std::size_t kPacketData = 60;  // new bytes in each continued packet
constexpr std::size_t kFrameData = 62;
constexpr std::size_t kFramesPerRead = 4;

// Data starts at byte 2, so at most 62 bytes fit; the rest of the frame stays zero.
Bytes plainFrame(const Bytes& data) {
    Bytes frame(kFrameSize, 0);
    frame[0] = 0x01;
    frame[1] = 0x00;
    std::copy_n(data.begin(), std::min(data.size(), kFrameSize - 2), frame.begin() + 2);
    return frame;
}

Bytes errorFrame(std::uint8_t code, const Bytes& details) {
    Bytes frame(kFrameSize, 0);
    frame[0] = 0xFF;
    frame[1] = code;
    std::copy_n(details.begin(), std::min(details.size(), kFrameSize - 2), frame.begin() + 2);
    return frame;
}

// Tells the sender that the packet was taken and the next part of the command may follow.
Bytes continuationFrame() {
    Bytes frame(kFrameSize, 0);
    frame[0] = 0xFF;
    frame[1] = 0xAA;
    return frame;
}

// Splits frames into reads of four.
std::deque<SimRfidUsbDevice::InRead> inReads(const std::vector<Bytes>& frames) {
    std::deque<SimRfidUsbDevice::InRead> reads;
    // The last read takes what is left: ten frames become reads of 4, 4 and 2.
    for (std::size_t i = 0; i < frames.size(); i += kFramesPerRead) {
        SimRfidUsbDevice::InRead read;
        const std::size_t end = std::min(frames.size(), i + kFramesPerRead);
        read.frames.assign(frames.begin() + static_cast<std::ptrdiff_t>(i),
                           frames.begin() + static_cast<std::ptrdiff_t>(end));
        reads.push_back(std::move(read));
    }
    return reads;
}

}  // namespace

SimRfidUsbDevice::SimRfidUsbDevice(SimRfidReader& reader)
    : reader_(reader), shape_(defaultShape()) {}

platform::kernel::usb::DeviceShape SimRfidUsbDevice::defaultShape() {
    platform::kernel::usb::DeviceShape shape{};
    shape.descriptor =
        USB_DEVICE_DESCRIPTOR{18, 1, 0x0200, 0, 0, 0, 64, 0x1FC9, 0x7001, 0x0100, 1, 2, 3, 1};
    shape.hasInterface = true;
    // Both endpoints use 64-byte packets, the same size as a frame.
    shape.altSettings = {{{kBulkInEndpoint, USB_ENDPOINT_TYPE_BULK, 64},
                          {kBulkOutEndpoint, USB_ENDPOINT_TYPE_BULK, 64}}};
    return shape;
}

// The header of the reply (4 bytes) is followed by the response. A response that fits the
// first frame's 60 bytes is one frame; a longer one is a block of k frames whose further
// frames come first, then the block's first frame, then an empty frame. L makes the driver's
// closing formula land on the full length.
std::vector<Bytes> SimRfidUsbDevice::apduFrames(const Bytes& response) {
    Bytes payload = {0x00, 0x00, 0x00, 0x00};
    payload.insert(payload.end(), response.begin(), response.end());
    // The count in byte 3 includes the 4 header bytes: a 2-byte response gives 6. With 60 response
    // bytes the frame is exactly full.
    if (response.size() <= 60) {
        Bytes frame(kFrameSize, 0);
        frame[0] = 0x01;
        frame[1] = 0x00;
        frame[2] = 0x00;
        frame[3] = static_cast<std::uint8_t>(payload.size());
        std::copy(response.begin(), response.end(), frame.begin() + 4);
        return {frame};
    }
    // A block holds at most nine frames (a frame number above 9 makes the driver start over),
    // so long answers come as several blocks of equal size, each above one frame.
    constexpr std::size_t kMaxBlock = 60 + kFrameData * 8;
    // Both divisions round up. A 600-byte response makes a payload of 604, over the 556 of one
    // block, so it becomes two blocks of 302. Cutting at 556 would leave a tail of 48, less than
    // the 60 bytes the first frame of a block copies.
    const std::size_t blocks = (payload.size() + kMaxBlock - 1) / kMaxBlock;
    const std::size_t blockSize = (payload.size() + blocks - 1) / blocks;
    std::vector<Bytes> frames;
    for (std::size_t start = 0; start < payload.size(); start += blockSize) {
        const std::size_t p = std::min(blockSize, payload.size() - start);
        const auto block = payload.begin() + static_cast<std::ptrdiff_t>(start);
        // The first frame carries 60 bytes and the others up to 62. A block of 304 bytes has 244
        // beyond the first frame, which takes 4 more, so k is 5.
        const std::size_t k = 1 + (p - 60 + kFrameData - 1) / kFrameData;
        for (std::size_t m = 2; m <= k; ++m) {
            Bytes frame(kFrameSize, 0);
            frame[0] = static_cast<std::uint8_t>(m);
            frame[1] = static_cast<std::uint8_t>(k);
            // Frame 2 starts at byte 60 of the block, frame 3 at 122 and so on; the last one may
            // be partly filled.
            const std::size_t offset = 60 + kFrameData * (m - 2);
            std::copy_n(block + static_cast<std::ptrdiff_t>(offset),
                        std::min(kFrameData, p - offset), frame.begin() + 2);
            frames.push_back(frame);
        }
        Bytes first(kFrameSize, 0);
        first[0] = 0x01;
        first[1] = static_cast<std::uint8_t>(k);
        first[2] = 0x00;
        // Kept to one byte: with k = 5 and p = 304 the sum is 316, which is stored as 60.
        first[3] = static_cast<std::uint8_t>((2 * k + 2 + p) % 256);
        std::copy_n(block, 60, first.begin() + 4);
        frames.push_back(first);
    }
    frames.push_back(Bytes(kFrameSize, 0));
    return frames;
}

platform::kernel::usb::DeviceShape SimRfidUsbDevice::shape() const {
    std::scoped_lock lock(mutex_);
    return shape_;
}

void SimRfidUsbDevice::setShape(const platform::kernel::usb::DeviceShape& shape) {
    std::scoped_lock lock(mutex_);
    shape_ = shape;
}

// Expects at least the code byte. Starts a new answer, so unread frames of the previous command
// are dropped first.
void SimRfidUsbDevice::answerLocked(const Bytes& command) {
    reads_.clear();
    // Remembered for bulkIn(), which runs a Between::Reads change only within an APDU answer.
    apduAnswer_ = command[0] == 0x41 || command[0] == 0x42;
    // One script replaces the answer to one command, in the order queued. The reader still runs
    // the command, so its log and card states move on, but its answer is ignored.
    if (!scripts_.empty()) {
        reads_.assign(scripts_.front().begin(), scripts_.front().end());
        scripts_.pop_front();
        reader_.execute(command);  // logged like any other command
        return;
    }
    const ReaderAnswer answer = reader_.execute(command);
    switch (answer.kind) {
        case ReaderAnswer::Kind::Plain:
            reads_ = inReads({plainFrame(answer.data)});
            break;
        case ReaderAnswer::Kind::Error:
            reads_ = inReads({errorFrame(answer.errorCode, answer.data)});
            break;
        case ReaderAnswer::Kind::Apdu:
            reads_ = inReads(apduFrames(answer.data));
            break;
        // Nothing is queued, so the next IN transfer succeeds with a zeroed buffer and no frame.
        case ReaderAnswer::Kind::None:
            break;
    }
}

platform::kernel::usb::TransferResult SimRfidUsbDevice::bulkOut(UCHAR endpoint, const UCHAR* data,
                                                                ULONG length) {
    // At least two bytes are needed because outLocked() reads the code and the count without
    // checking.
    if (endpoint != kBulkOutEndpoint || length < 2)
        return {USBD_STATUS_STALL_PID, 0};
    const Bytes packet(data, data + length);
    std::function<void()> change;
    platform::kernel::usb::TransferResult result;
    {
        std::scoped_lock lock(mutex_);
        result = outLocked(packet, length, change);
    }
    // Runs after the lock is released, so the change may itself call methods of this device that
    // take mutex_.
    if (change)
        change();
    return result;
}

// Hands out the waiting change if it is meant for this place and clears it, so it runs once. A
// change meant for the other place keeps waiting.
std::function<void()> SimRfidUsbDevice::takeChangeLocked(Between where) {
    if (!change_ || change_->first != where)
        return {};
    std::function<void()> change = std::move(change_->second);
    change_.reset();
    return change;
}

// Holds one change at a time: a new one replaces the old, and an empty function cancels it.
void SimRfidUsbDevice::changeOnceBetween(Between where, std::function<void()> change) {
    std::scoped_lock lock(mutex_);
    if (change)
        change_.emplace(where, std::move(change));
    else
        change_.reset();
}

platform::kernel::usb::TransferResult SimRfidUsbDevice::outLocked(const Bytes& packet, ULONG length,
                                                                  std::function<void()>& change) {
    constexpr UCHAR endpoint = kBulkOutEndpoint;
    // Checked before logging, so a packet that fails this way is not in packetLog() and does not
    // reach the reader.
    if (platform::kernel::usb::TransferResult failed; takeFailureLocked(endpoint, failed))
        return failed;
    packets_.push_back(packet);
    packetTimes_.push_back(platform::kernel::clock::nowMs());
    // Each packet is answered as if more were expected; nothing is collected and the reader gets
    // no command.
    if (endless_) {
        reads_ = inReads({continuationFrame()});
        return {USBD_STATUS_SUCCESS, length};
    }
    // Only APDU commands are ever longer than a packet; for the others byte 1 is data (a Mifare
    // block number may well be 0xFF).
    const bool longCommand = packet[0] == 0x41 || packet[0] == 0x42;
    const bool more = longCommand && packet[1] == 0xFF;
    const bool continuing = !pending_.empty();
    if (more || continuing) {
        // The joined command gets the first packet's code and a placeholder for the count, which
        // is filled in at the end.
        if (!continuing)
            pending_ = {packet[0], 0x00};
        // Each packet marked "more" brings 60 new bytes; the last one brings its count.
        const std::size_t count = more ? kPacketData : std::min<std::size_t>(packet[1], kFrameData);
        pending_.insert(pending_.end(), packet.begin() + 2,
                        packet.begin() + 2 + static_cast<std::ptrdiff_t>(count));
        if (more) {
            reads_ = inReads({continuationFrame()});
            change = takeChangeLocked(Between::Packets);
            return {USBD_STATUS_SUCCESS, length};
        }
        Bytes command;
        // The swap leaves pending_ empty, which is what makes the next packet start a new command.
        command.swap(pending_);
        // Only the low byte of the length fits: 150 is kept as it is, 300 becomes 44. The full
        // length is known from the size of the command.
        command[1] = static_cast<std::uint8_t>((command.size() - 2) & 0xFF);
        answerLocked(command);
        return {USBD_STATUS_SUCCESS, length};
    }
    // A single packet: for APDUs the count byte is the APDU length, otherwise the model reads
    // what it needs from the padded packet.
    Bytes command = packet;
    // Without the cut the packet's padding would reach the handler as part of the APDU. A count of
    // 5 leaves 7 bytes.
    if (packet[0] == 0x41)
        command.resize(std::min<std::size_t>(2 + packet[1], packet.size()));
    answerLocked(command);
    return {USBD_STATUS_SUCCESS, length};
}

// Returns false when the transfer is held, with no result set and no read used up. Otherwise
// result is filled in and true is returned, also for failures.
bool SimRfidUsbDevice::bulkIn(UCHAR endpoint, UCHAR* data, ULONG length,
                              platform::kernel::usb::TransferResult& result) {
    if (endpoint != kBulkInEndpoint) {
        result = {USBD_STATUS_STALL_PID, 0};
        return true;
    }
    InRead read;
    std::function<void()> change;
    {
        std::scoped_lock lock(mutex_);
        // A planned failure comes before holding and counting, so it neither uses up a queued read
        // nor adds to inReadCount().
        if (takeFailureLocked(endpoint, result))
            return true;
        if (holdIn_) {
            ++heldReads_;
            readHeld_.notify_all();
            return false;
        }
        ++inReads_;
        // Reads over the limit are still counted, and the queued answer stays where it is.
        if (inReadLimit_ && inReads_ > *inReadLimit_) {
            result = {USBD_STATUS_DEV_NOT_RESPONDING, 0};
            return true;
        }
        if (!reads_.empty()) {
            read = reads_.front();
            reads_.pop_front();
            // More reads must remain, so the change falls between two parts of one answer: after
            // this part is copied and before the next is fetched.
            if (!reads_.empty() && apduAnswer_)
                change = takeChangeLocked(Between::Reads);
        }
    }
    // The clock moves before the data is handed over, so the answer seems to have taken that long.
    if (read.advanceMs > 0)
        platform::kernel::clock::advanceMs(read.advanceMs);
    std::memset(data, 0, length);
    ULONG offset = 0;
    for (const Bytes& frame : read.frames) {
        // Frames are copied whole or not at all: a 256-byte buffer takes four, a 100-byte one
        // takes one.
        if (offset + kFrameSize > length)
            break;
        std::memcpy(data + offset, frame.data(), std::min(frame.size(), kFrameSize));
        offset += kFrameSize;
    }
    {
        std::scoped_lock lock(mutex_);
        // A script's own length wins, capped at the buffer size. Otherwise, for one frame in a
        // 256-byte buffer, short transfers report 64 and the usual ones 256.
        const ULONG transferred = read.transferLength ? std::min(*read.transferLength, length)
                                  : shortTransfers_   ? offset
                                                      : length;
        result = {USBD_STATUS_SUCCESS, transferred};
    }
    if (change)
        change();
    return true;
}

// Affects later bulkIn() calls; turning it off does not by itself finish transfers already held.
void SimRfidUsbDevice::holdInTransfers(bool hold) {
    std::scoped_lock lock(mutex_);
    holdIn_ = hold;
}

// Waits without a time limit. The count is the total of held reads so far and does not go down
// when holding ends.
void SimRfidUsbDevice::awaitHeldReads(std::size_t count) {
    std::unique_lock lock(mutex_);
    readHeld_.wait(lock, [&] { return heldReads_ >= count; });
}

void SimRfidUsbDevice::failNextTransfer(UCHAR endpoint, USBD_STATUS status) {
    std::scoped_lock lock(mutex_);
    // There is one slot per endpoint: a second call before the transfer replaces the first status.
    failures_[endpoint] = status;
}

bool SimRfidUsbDevice::takeFailureLocked(UCHAR endpoint,
                                         platform::kernel::usb::TransferResult& result) {
    const auto it = failures_.find(endpoint);
    if (it == failures_.end())
        return false;
    result = {it->second, 0};
    failures_.erase(it);
    return true;
}

std::vector<Bytes> SimRfidUsbDevice::packetLog() const {
    std::scoped_lock lock(mutex_);
    return packets_;
}

// Entries match packetLog() by index, as both lists are extended together.
std::vector<std::uint64_t> SimRfidUsbDevice::packetTimesMs() const {
    std::scoped_lock lock(mutex_);
    return packetTimes_;
}

// The reads are delivered as given, without the splitting that inReads() does. An empty script
// leaves its command without frames.
void SimRfidUsbDevice::scriptAnswer(std::vector<InRead> reads) {
    std::scoped_lock lock(mutex_);
    scripts_.push_back(std::move(reads));
}

void SimRfidUsbDevice::setShortTransfers(bool shortTransfers) {
    std::scoped_lock lock(mutex_);
    shortTransfers_ = shortTransfers;
}

// Counts from now on: after 7 reads a limit of 2 is stored as 9, so reads 8 and 9 pass and the
// tenth reports that the device is not responding. No value lifts the limit.
void SimRfidUsbDevice::limitInReads(std::optional<std::size_t> count) {
    std::scoped_lock lock(mutex_);
    inReadLimit_.reset();
    if (count)
        inReadLimit_ = inReads_ + *count;
}

std::size_t SimRfidUsbDevice::inReadCount() const {
    std::scoped_lock lock(mutex_);
    return inReads_;
}

void SimRfidUsbDevice::setEndlessContinuation(bool endless) {
    std::scoped_lock lock(mutex_);
    endless_ = endless;
}

}  // namespace sim::rfid
