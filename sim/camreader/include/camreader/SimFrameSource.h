// The video data a camera reader's driver hands to overlapped reads.
#pragma once

#include <platform/win32.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace sim::camreader {

// How one read ends.
struct SimReadBehaviour {
    enum class Kind { Complete, Short, Pending, Fail };
    Kind kind = Kind::Complete;
    DWORD value = 0;  // bytes for Short, the last error for Fail

    static SimReadBehaviour complete() { return {Kind::Complete, 0}; }
    static SimReadBehaviour shortRead(DWORD bytes) { return {Kind::Short, bytes}; }
    static SimReadBehaviour pending() { return {Kind::Pending, 0}; }  // never completes
    static SimReadBehaviour fail(DWORD lastError) { return {Kind::Fail, lastError}; }
};

// Fills reads from one byte stream: queued frames back to back, then a generator, then zeros.
// Each read takes the next bytes of the stream. Reads complete at once on the requesting
// thread (no virtual time passes) unless their behaviour says otherwise; a pending read stays
// held until it is cancelled or the device goes.
// Once a sensor drives it (setSensorDriven), reads that would complete wait instead for the
// frames the sensor delivers, as the bridge's bulk pipe waits for the sensor. Thread-safe.
class SimFrameSource final {
public:
    // Writes n bytes of the stream starting at offset (counted from the first byte served).
    using Generator = std::function<void(std::uint64_t offset, std::uint8_t* out, std::size_t n)>;

    void pushFrame(std::vector<std::uint8_t> frame);
    // Frames served go back to the end of the queue, so a few frames serve for ever.
    void setRepeat(bool repeat);
    void setGenerator(Generator generator);
    // Behaviour of the read with this index (0 = first read since the last clear).
    void setReadBehaviour(std::size_t readIndex, SimReadBehaviour behaviour);
    // Behaviour of every read without its own.
    void setDefaultBehaviour(SimReadBehaviour behaviour);
    // Forgets behaviours, sizes and the read count (queued frames stay).
    void clear();

    // Sensor side. Complete reads wait for deliverFrame from now on (or again complete at once).
    void setSensorDriven(bool driven);
    // Hands one frame to the waiting reads in order, each taking up to its size. The read in
    // which the frame ends completes short (a short transfer); reads after it keep waiting for
    // the next frame. Bytes beyond the waiting reads are lost (a long transfer). Returns the
    // bytes delivered. A frame that takes takesMs (its exposure and readout) ends that much
    // later on the virtual clock, which moves on by it first.
    std::size_t deliverFrame(const std::uint8_t* frame, std::size_t size,
                             std::uint64_t takesMs = 0);
    std::size_t waitingCount() const;     // reads waiting for a sensor frame
    std::size_t deliveredFrames() const;  // frames that reached at least one read
    std::uint64_t lostBytes() const;      // frame bytes no read took
    // Reads waiting longer than limitMs (0: no limit) for their frame have been given up by
    // the host: a frame ending later reaches none of them, and they go on waiting until their
    // own wait ends (a frame time-out). As a driver's fixed frame wait makes it.
    void setReadLimitMs(std::uint64_t limitMs);
    // The longest a read that got its frame waited for it, on the clock (ms).
    std::uint64_t longestWaitMs() const;
    std::size_t lateFrames() const;  // frames that ended after their read's limit

    std::vector<DWORD> readSizes() const;  // what each read asked for
    std::size_t readCount() const;
    std::size_t pendingCount() const;
    std::size_t cancelledCount() const;

    // Driver side.
    void read(const std::shared_ptr<platform::devices::Request>& request);
    void cancel(const platform::devices::Request& request);
    void dropPending();  // the device went: forget held reads

private:
    void fillLocked(std::uint8_t* out, std::size_t n);
    void serveLocked(platform::devices::Request& request, std::size_t n);

    mutable std::mutex mutex_;  // guards every member below
    std::deque<std::vector<std::uint8_t>> frames_;
    std::size_t frameOffset_ = 0;  // bytes of frames_.front() already served
    bool repeat_ = false;
    Generator generator_;
    std::uint64_t streamOffset_ = 0;
    std::map<std::size_t, SimReadBehaviour> behaviours_;
    SimReadBehaviour defaultBehaviour_;
    std::vector<DWORD> sizes_;
    std::vector<std::shared_ptr<platform::devices::Request>> pending_;
    struct Waiting {
        std::shared_ptr<platform::devices::Request> request;
        std::uint64_t sinceMs;  // when it started to wait, on the clock
    };
    bool sensorDriven_ = false;
    std::deque<Waiting> waiting_;
    std::size_t deliveredFrames_ = 0;
    std::uint64_t lostBytes_ = 0;
    std::uint64_t readLimitMs_ = 0;
    std::uint64_t longestWaitMs_ = 0;
    std::size_t lateFrames_ = 0;
    std::size_t cancelled_ = 0;
    std::vector<std::uint8_t> scratch_;
};

}  // namespace sim::camreader
