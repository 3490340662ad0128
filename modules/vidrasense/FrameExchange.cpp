#include "vidrasense/FrameExchange.h"

#include <utility>

namespace vidrasense {

FrameExchange::~FrameExchange() {
    signal_.notify_one();
}

void FrameExchange::handOver(const cv::Mat& frame, int lightType, int scale, int imageKind) {
    // The copy runs without the lock: a module's first frames allocate and first-touch a whole
    // buffer each, and neither the worker nor a stop may wait for that.
    cv::Mat buffer;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (!spare_.empty()) {
            buffer = std::move(spare_);
        } else if (!frame_.empty()) {
            // The frame not taken yet is replaced anyway; its buffer takes the copy.
            buffer = std::move(frame_);
            newFrame_ = false;
        }
    }
    if (buffer.u != nullptr && buffer.u->refcount != 1)
        buffer.release();
    frame.copyTo(buffer);
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        std::swap(frame_, buffer);
        // Another thread's frame, handed over during this copy, is replaced; its buffer waits
        // for the next hand-over.
        if (spare_.empty())
            spare_ = std::move(buffer);
        lightType_ = lightType;
        scale_ = scale;
        imageKind_ = imageKind;
        newFrame_ = true;
        ++handOvers_;
    }
    signal_.notify_one();
}

void FrameExchange::requestStop() {
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        stop_ = true;
    }
    signal_.notify_one();
}

void FrameExchange::clearStop() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    stop_ = false;
}

int FrameExchange::waitImage(int light, cv::Mat& out, int& scale, int& imageKind) {
    int result = 1;
    {
        std::unique_lock<std::recursive_mutex> guard(lock_);
        std::uint64_t seen = handOvers_;
        while (!stop_) {
            signal_.wait(guard, [&] { return stop_ || handOvers_ != seen; });
            if (stop_)
                break;
            seen = handOvers_;
            if (!newFrame_)
                continue;
            newFrame_ = false;
            if (lightType_ == light && !frame_.empty()) {
                // The waiter's old buffer, when it holds it alone, is the next hand-over's: the
                // pair swaps, and a camera's frames are copied into memory already touched.
                if (out.u == nullptr || out.u->refcount != 1)
                    out.release();
                std::swap(out, frame_);
                if (spare_.empty())
                    spare_ = std::move(frame_);
                frame_ = cv::Mat();
                scale = scale_;
                imageKind = imageKind_;
                result = 0;
                break;
            }
        }
    }
    signal_.notify_all();
    return result;
}

}  // namespace vidrasense
