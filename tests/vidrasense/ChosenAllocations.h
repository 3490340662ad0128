// OpenCV's default allocator for a test's lifetime, able to refuse or hold chosen allocations:
// a refusal is what OpenCV's own allocator does when the process has no memory left for one (its
// out-of-memory error), a hold keeps the allocating thread inside it until the test lets it go.
// Every other allocation, and every release, is OpenCV's own.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <opencv2/core.hpp>
#include <thread>

namespace vidrasense::testing {

class ChosenAllocations : public cv::MatAllocator {
public:
    ChosenAllocations()
        : own_(cv::Mat::getStdAllocator()), previous_(cv::Mat::getDefaultAllocator()) {
        cv::Mat::setDefaultAllocator(this);
    }
    ~ChosenAllocations() override { cv::Mat::setDefaultAllocator(previous_); }
    ChosenAllocations(const ChosenAllocations&) = delete;
    ChosenAllocations& operator=(const ChosenAllocations&) = delete;

    // Allocations of exactly bytes bytes are counted from now, on thread only when one is given;
    // the nth of them (from 1; 0: none) is refused, or held when hold is set.
    void choose(std::size_t bytes, int nth, bool hold, std::thread::id thread = {}) {
        std::lock_guard<std::mutex> guard(lock_);
        bytes_ = bytes;
        nth_ = nth;
        hold_ = hold;
        thread_ = thread;
        seen_ = 0;
    }
    // How many such allocations came.
    int count() const {
        std::lock_guard<std::mutex> guard(lock_);
        return seen_;
    }
    // Whether the chosen allocation has come (been refused, or is held or was).
    bool came() const {
        std::lock_guard<std::mutex> guard(lock_);
        return came_;
    }
    // Waits until the chosen allocation is held, or until done() holds; true when it is held.
    bool waitHeld(const std::function<bool()>& done, std::chrono::seconds guardSpan) const {
        std::unique_lock<std::mutex> guard(lock_);
        const auto end = std::chrono::steady_clock::now() + guardSpan;
        while (!held_ && !done() && std::chrono::steady_clock::now() < end)
            changed_.wait_for(guard, std::chrono::milliseconds(1));
        return held_;
    }
    // Lets a held allocation (and any later one) go on.
    void release() {
        std::lock_guard<std::mutex> guard(lock_);
        released_ = true;
        changed_.notify_all();
    }

    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step,
                           cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
        if (data == nullptr)
            chosen(dims, sizes, type);
        return own_->allocate(dims, sizes, type, data, step, flags, usage);
    }
    bool allocate(cv::UMatData* data, cv::AccessFlag flags,
                  cv::UMatUsageFlags usage) const override {
        return own_->allocate(data, flags, usage);
    }
    void deallocate(cv::UMatData* data) const override { own_->deallocate(data); }

private:
    void chosen(int dims, const int* sizes, int type) const {
        std::size_t bytes = CV_ELEM_SIZE(type);
        for (int i = 0; i < dims; ++i)
            bytes *= static_cast<std::size_t>(std::max(sizes[i], 0));
        std::unique_lock<std::mutex> guard(lock_);
        if (bytes != bytes_ ||
            (thread_ != std::thread::id() && thread_ != std::this_thread::get_id()) ||
            ++seen_ != nth_)
            return;
        came_ = true;
        if (!hold_) {
            guard.unlock();
            CV_Error(cv::Error::StsNoMem, "refused by the test's allocator");
        }
        held_ = true;
        changed_.notify_all();
        // Against a test that never lets go only.
        changed_.wait_for(guard, std::chrono::seconds(120), [this] { return released_; });
    }

    cv::MatAllocator* own_;
    cv::MatAllocator* previous_;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::size_t bytes_ = 0;
    int nth_ = 0;
    bool hold_ = false;
    std::thread::id thread_;
    mutable int seen_ = 0;
    mutable bool came_ = false;
    mutable bool held_ = false;
    bool released_ = false;
};

}  // namespace vidrasense::testing
