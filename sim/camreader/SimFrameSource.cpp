// The simulated frame data stream and its per-read behaviour.
#include "camreader/SimFrameSource.h"

#include <algorithm>
#include <cstring>

namespace sim::camreader {

using platform::devices::Request;

// Answers read requests on a simulated data stream. Each read is numbered by arrival and its
// scripted behaviour looked up; replies are cut from the queued frames as one continuous run of
// bytes, with the generator or zeros filling in when the frames run out. In sensor-driven mode,
// reads set to complete wait in a queue until deliverFrame shares a frame out among them. Empty
// frames are not queued, because with repeat on, a queue of nothing but empty frames would keep
// fillLocked looping for ever.
void SimFrameSource::pushFrame(std::vector<std::uint8_t> frame) {
    std::lock_guard lock(mutex_);
    if (!frame.empty())
        frames_.push_back(std::move(frame));
}

void SimFrameSource::setRepeat(bool repeat) {
    std::lock_guard lock(mutex_);
    repeat_ = repeat;
}

void SimFrameSource::setGenerator(Generator generator) {
    std::lock_guard lock(mutex_);
    generator_ = std::move(generator);
}

void SimFrameSource::setReadBehaviour(std::size_t readIndex, SimReadBehaviour behaviour) {
    std::lock_guard lock(mutex_);
    // The index counts reads since the last clear(), starting at 0; a second call for the same
    // index replaces the first.
    behaviours_[readIndex] = behaviour;
}

void SimFrameSource::setDefaultBehaviour(SimReadBehaviour behaviour) {
    std::lock_guard lock(mutex_);
    defaultBehaviour_ = behaviour;
}

void SimFrameSource::clear() {
    std::lock_guard lock(mutex_);
    behaviours_.clear();
    defaultBehaviour_ = {};
    // sizes_ doubles as the read counter, so emptying it restarts the numbering that behaviours_
    // is keyed by. Queued frames, the stream position, held requests and the delivery counters
    // stay as they are.
    sizes_.clear();
    cancelled_ = 0;
}

std::vector<DWORD> SimFrameSource::readSizes() const {
    std::lock_guard lock(mutex_);
    return sizes_;
}

std::size_t SimFrameSource::readCount() const {
    std::lock_guard lock(mutex_);
    return sizes_.size();
}

std::size_t SimFrameSource::pendingCount() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

std::size_t SimFrameSource::cancelledCount() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void SimFrameSource::read(const std::shared_ptr<Request>& request) {
    std::lock_guard lock(mutex_);
    const std::size_t index = sizes_.size();
    sizes_.push_back(request->outputCapacity());
    auto it = behaviours_.find(index);
    const SimReadBehaviour behaviour = it != behaviours_.end() ? it->second : defaultBehaviour_;
    switch (behaviour.kind) {
        case SimReadBehaviour::Kind::Complete:
            // Only this kind obeys sensor-driven mode; short reads are still cut from the queued
            // frames. The arrival time is kept for the read limit and the longest wait.
            if (sensorDriven_)
                waiting_.push_back({request, platform::clock::nowMs()});
            else
                serveLocked(*request, request->outputCapacity());
            break;
        case SimReadBehaviour::Kind::Short:
            // The behaviour's value is a byte count here, capped at the caller's buffer; for a
            // failing read the same field is the completion status.
            serveLocked(*request,
                        std::min<std::size_t>(behaviour.value, request->outputCapacity()));
            break;
        case SimReadBehaviour::Kind::Pending:
            // Held unanswered until cancel or dropPending lets it go.
            pending_.push_back(request);
            break;
        case SimReadBehaviour::Kind::Fail:
            request->complete(behaviour.value);
            break;
    }
}

// Finds the request by object identity in either queue. Removal only releases the reference held
// here and does not complete the request; one found in neither queue is not counted.
void SimFrameSource::cancel(const Request& request) {
    std::lock_guard lock(mutex_);
    auto waiting = std::find_if(waiting_.begin(), waiting_.end(),
                                [&](const auto& held) { return held.request.get() == &request; });
    if (waiting != waiting_.end()) {
        waiting_.erase(waiting);
        ++cancelled_;
        return;
    }
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [&](const auto& held) { return held.get() == &request; });
    if (it != pending_.end()) {
        pending_.erase(it);
        ++cancelled_;
    }
}

void SimFrameSource::dropPending() {
    std::lock_guard lock(mutex_);
    // Requests released here do not add to the cancelled count.
    pending_.clear();
    waiting_.clear();
}

void SimFrameSource::setSensorDriven(bool driven) {
    std::lock_guard lock(mutex_);
    // Reads already waiting are not moved by a change of mode; they still need deliverFrame,
    // cancel or dropPending.
    sensorDriven_ = driven;
}

std::size_t SimFrameSource::deliverFrame(const std::uint8_t* frame, std::size_t size,
                                         std::uint64_t takesMs) {
    std::lock_guard lock(mutex_);
    // The clock moves before the time is sampled, so the time a frame takes counts towards the
    // wait of the reads it serves.
    if (takesMs > 0 && platform::clock::isVirtual())
        platform::clock::spend(takesMs);
    const std::uint64_t now = platform::clock::nowMs();
    // The front read is the oldest, so checking it alone is enough. With a limit of 100, a wait of
    // 100 passes and 101 loses the whole frame, while the reads stay queued. A limit of 0 turns
    // the check off.
    if (readLimitMs_ > 0 && !waiting_.empty() && now - waiting_.front().sinceMs > readLimitMs_) {
        ++lateFrames_;
        lostBytes_ += size;
        return 0;
    }
    std::size_t done = 0;
    bool reached = false;
    while (!waiting_.empty() && done < size) {
        const Waiting read = std::move(waiting_.front());
        waiting_.pop_front();
        // A frame of 10000 bytes against three waiting reads of 4096 gives replies of 4096, 4096
        // and 1808 bytes.
        const std::size_t take = std::min<std::size_t>(read.request->outputCapacity(), size - done);
        read.request->reply(frame + done, take);
        longestWaitMs_ = std::max(longestWaitMs_, now - read.sinceMs);
        done += take;
        reached = true;
    }
    if (reached)
        ++deliveredFrames_;
    // What no read had room for is counted as lost, not kept for the next read.
    lostBytes_ += size - done;
    return done;
}

void SimFrameSource::setReadLimitMs(std::uint64_t limitMs) {
    std::lock_guard lock(mutex_);
    readLimitMs_ = limitMs;
}

std::uint64_t SimFrameSource::longestWaitMs() const {
    std::lock_guard lock(mutex_);
    return longestWaitMs_;
}

std::size_t SimFrameSource::lateFrames() const {
    std::lock_guard lock(mutex_);
    return lateFrames_;
}

std::size_t SimFrameSource::waitingCount() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

std::size_t SimFrameSource::deliveredFrames() const {
    std::lock_guard lock(mutex_);
    return deliveredFrames_;
}

std::uint64_t SimFrameSource::lostBytes() const {
    std::lock_guard lock(mutex_);
    return lostBytes_;
}

// Answers straight from the front frame when it holds the whole part, so that serving a frame
// costs one copy into the caller's buffer.
void SimFrameSource::serveLocked(Request& request, std::size_t n) {
    // The subtraction cannot wrap below zero: fillLocked removes a frame as soon as its offset
    // reaches the end.
    if (!frames_.empty() && frames_.front().size() - frameOffset_ >= n) {
        request.reply(frames_.front().data() + frameOffset_, n);
        // Must follow the reply, since it may move or remove the frame the reply reads from.
        fillLocked(nullptr, n);
        return;
    }
    scratch_.resize(n);
    fillLocked(scratch_.data(), n);
    request.reply(scratch_.data(), n);
}

// Moves the stream on by n bytes, copying them to out unless it is null.
void SimFrameSource::fillLocked(std::uint8_t* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n && !frames_.empty()) {
        auto& front = frames_.front();
        // A read may span frames: with 4 bytes left in the front frame, a read of 8 takes those 4
        // and then 4 from the next.
        const std::size_t take = std::min(n - done, front.size() - frameOffset_);
        if (out != nullptr)
            std::memcpy(out + done, front.data() + frameOffset_, take);
        done += take;
        frameOffset_ += take;
        if (frameOffset_ == front.size()) {
            frameOffset_ = 0;
            // The bytes move to the back before the emptied front slot is popped, so a single
            // queued frame follows itself.
            if (repeat_)
                frames_.push_back(std::move(front));
            frames_.pop_front();
        }
    }
    if (done < n && out != nullptr) {
        if (generator_)
            generator_(streamOffset_ + done, out + done, n - done);
        else
            std::memset(out + done, 0, n - done);
    }
    streamOffset_ += n;
}

}  // namespace sim::camreader
