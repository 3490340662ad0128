#include "vidrasense/FrameExchange.h"

#include <utility>

namespace vidrasense {

FrameExchange::~FrameExchange() {
    signal_.notify_one();
}

void FrameExchange::handOver(const cv::Mat& frame, int lightType, int scale, int imageKind) {
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        frame.copyTo(frame_);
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
