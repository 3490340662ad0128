// The camera reader's separate USB HID I2C bridge: output reports in, input reports out.
#include "camreader/SimHidI2CBridge.h"

#include <algorithm>

namespace sim::camreader {

namespace {

// Carries I2C transfers in fixed-size HID reports. write checks and logs an output report and runs
// its transfer on the chip at the given address; a read operation also queues input reports, which
// matchLocked pairs in order with the host's waiting reads, whichever came first. Scripts change
// the message id or the number of replies, and held writes stay open until cancelled. Shared state
// is touched under the lock, but requests are completed after it is released.
constexpr std::size_t kMessageId = 4;
constexpr std::size_t kOperation = 5;
constexpr std::size_t kAddress = 6;
constexpr std::size_t kCount = 7;
constexpr std::size_t kData = 8;
constexpr std::size_t kInStatus = 5;
constexpr std::size_t kInData = 6;
constexpr std::size_t kMaxData = 5;

}  // namespace

SimHidI2CBridge::SimHidI2CBridge(platform::hid::Attributes attributes)
    : DeviceEndpoint(attributes, L"Simulated maker", L"HID I2C bridge") {}

void SimHidI2CBridge::attach(std::uint8_t address, std::shared_ptr<SimI2CDevice> device) {
    std::lock_guard lock(mutex_);
    devices_[address] = std::move(device);
}

void SimHidI2CBridge::dropNextReply() {
    // No shifted copies and no true answer: the next read operation gets no reply at all.
    offsetReplies(0, 0, false);
}

void SimHidI2CBridge::staleReplies(int count, bool thenAnswer) {
    // Sends count answers bearing the previous message id, followed by the true one if thenAnswer
    // is set.
    offsetReplies(-1, count, thenAnswer);
}

void SimHidI2CBridge::aheadReply(int delta) {
    offsetReplies(delta, 1, false);
}

void SimHidI2CBridge::offsetReplies(int offset, int count, bool thenAnswer) {
    std::lock_guard lock(mutex_);
    // Scripts queue up, and each read operation that is carried out uses one; write operations
    // leave them alone.
    scripts_.push_back({offset, count, thenAnswer});
}

void SimHidI2CBridge::writeNeverCompletes() {
    std::lock_guard lock(mutex_);
    // Calls add up: two calls hold the next two well-formed reports, whichever operation they
    // carry.
    ++holdWrites_;
}

std::vector<SimHidI2CBridge::OutputReport> SimHidI2CBridge::reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
}

void SimHidI2CBridge::clearReports() {
    std::lock_guard lock(mutex_);
    reports_.clear();
}

std::size_t SimHidI2CBridge::waitingReads() const {
    std::lock_guard lock(mutex_);
    return reads_.size();
}

std::size_t SimHidI2CBridge::heldWrites() const {
    std::lock_guard lock(mutex_);
    return heldWrites_.size();
}

// Carries out the transfer on the addressed chip; a read's answer is returned.
SimHidI2CBridge::InputReport SimHidI2CBridge::answerLocked(const OutputReport& report) {
    // The count byte comes from the host, so it is capped: a report asking for 9 bytes moves 5.
    const std::size_t count = std::min<std::size_t>(report[kCount], kMaxData);
    const auto found = devices_.find(report[kAddress]);
    SimI2CDevice* device = found == devices_.end() ? nullptr : found->second.get();
    InputReport input(kInputReportSize, 0);
    input[kMessageId] = report[kMessageId];
    // Starting from Nack makes an address with no chip report kNackStatus.
    SimI2CAck ack = SimI2CAck::Nack;
    if (report[kOperation] == kWrite) {
        if (device != nullptr)
            ack = device->write({report.begin() + kData, report.begin() + kData + count});
    } else if (device != nullptr) {
        std::vector<std::uint8_t> data;
        ack = device->read(count, data);
        if (ack == SimI2CAck::Ack)
            std::copy_n(data.begin(), std::min(data.size(), count), input.begin() + kInData);
    }
    input[kInStatus] = ack == SimI2CAck::Ack ? 0 : kNackStatus;
    return input;
}

void SimHidI2CBridge::queueRepliesLocked(const OutputReport& report) {
    // The transfer runs before any script is looked at, so even a dropped reply has had its effect
    // on the chip.
    InputReport answer = answerLocked(report);
    if (scripts_.empty()) {
        inputs_.push_back(std::move(answer));
        return;
    }
    const Script script = scripts_.front();
    scripts_.pop_front();
    // The scripted answers carry the chip's data too, as a bridge replaying an old answer would.
    InputReport shifted = answer;
    // The id wraps within a byte: id 0 with offset -1 becomes 255.
    shifted[kMessageId] = static_cast<std::uint8_t>(report[kMessageId] + script.offset);
    for (int i = 0; i < script.count; ++i)
        inputs_.push_back(shifted);
    if (script.thenAnswer)
        inputs_.push_back(std::move(answer));
}

std::vector<std::pair<std::shared_ptr<platform::devices::Request>, SimHidI2CBridge::InputReport>>
SimHidI2CBridge::matchLocked() {
    std::vector<std::pair<std::shared_ptr<platform::devices::Request>, InputReport>> matched;
    // Pairs oldest with oldest and leaves the surplus on either side queued for a later call.
    while (!reads_.empty() && !inputs_.empty()) {
        matched.emplace_back(std::move(reads_.front()), std::move(inputs_.front()));
        reads_.pop_front();
        inputs_.pop_front();
    }
    return matched;
}

void SimHidI2CBridge::write(const std::shared_ptr<platform::devices::Request>& request) {
    const auto& bytes = request->input();
    // A malformed report fails before it is logged or uses up a hold. The size is tested first, so
    // an empty input is never indexed.
    if (bytes.size() != kOutputReportSize || bytes[0] != 0) {
        request->complete(ERROR_INVALID_PARAMETER);
        return;
    }
    OutputReport report{};
    std::copy(bytes.begin(), bytes.end(), report.begin());
    decltype(matchLocked()) matched;
    bool hold = false;
    {
        std::lock_guard lock(mutex_);
        reports_.push_back(report);
        // A held report is logged, but its transfer is not carried out.
        if (holdWrites_ > 0) {
            --holdWrites_;
            heldWrites_.push_back(request);
            hold = true;
        } else if (report[kOperation] == kRead) {
            queueRepliesLocked(report);
            matched = matchLocked();
        } else {
            // The answer is dropped: a write operation queues no input report, and the request
            // completes with success even if the chip refused.
            answerLocked(report);
        }
    }
    // The write completes before the reads it feeds, and outside the lock, so a completion that
    // issues the next request can take the mutex.
    if (!hold)
        request->complete(ERROR_SUCCESS, static_cast<DWORD>(kOutputReportSize));
    for (auto& [read, input] : matched)
        read->reply(input);
}

void SimHidI2CBridge::read(const std::shared_ptr<platform::devices::Request>& request) {
    decltype(matchLocked()) matched;
    {
        std::lock_guard lock(mutex_);
        reads_.push_back(request);
        // An answer may already be queued, in which case this read is served at once.
        matched = matchLocked();
    }
    for (auto& [read, input] : matched)
        read->reply(input);
}

// Releases the request without completing it. One already paired by matchLocked is in neither
// list, so cancelling it changes nothing.
void SimHidI2CBridge::cancel(const platform::devices::Request& request) {
    std::lock_guard lock(mutex_);
    const auto same = [&request](const auto& held) { return held.get() == &request; };
    reads_.erase(std::remove_if(reads_.begin(), reads_.end(), same), reads_.end());
    heldWrites_.erase(std::remove_if(heldWrites_.begin(), heldWrites_.end(), same),
                      heldWrites_.end());
}

}  // namespace sim::camreader
