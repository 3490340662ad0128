// The one-frame hand-off from the command thread to the detection worker.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <opencv2/core.hpp>

namespace vidrasense {

// Holds at most one frame; a new hand-over replaces a frame the worker has not taken yet, so a
// slow analysis drops frames instead of queueing them. Thread-safe.
class FrameExchange {
public:
    FrameExchange() = default;
    ~FrameExchange();
    FrameExchange(const FrameExchange&) = delete;
    FrameExchange& operator=(const FrameExchange&) = delete;

    // Copies frame into the buffer the worker gave back last, when it has the frame's size;
    // imageKind is the frame's pixel kind, kept with it for the preparation. The copy holds no
    // lock, so neither the worker nor a stop waits for it; of two hand-overs at once the one
    // that ends its copy last is the frame. Throws what the copy's allocation throws, with
    // nothing handed over.
    void handOver(const cv::Mat& frame, int lightType, int scale, int imageKind);
    void requestStop();
    void clearStop();
    // Waits for the next hand-over of a non-empty frame taken with light. 0 with the frame
    // swapped into out (out's old buffer, if nothing else shares it, is kept for the next
    // hand-over), 1 when a stop was requested.
    int waitImage(int light, cv::Mat& out, int& scale, int& imageKind);

private:
    std::recursive_mutex lock_;
    std::condition_variable_any signal_;
    int lightType_ = 0;
    bool newFrame_ = false;
    cv::Mat frame_;
    // A buffer for the next hand-over's copy: the worker's old one, or a frame replaced.
    cv::Mat spare_;
    int scale_ = 0;
    int imageKind_ = 0;
    bool stop_ = false;
    std::uint64_t handOvers_ = 0;  // lets a waiter tell a fresh hand-over from a pending one
};

}  // namespace vidrasense
