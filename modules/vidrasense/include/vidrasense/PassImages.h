// The images of one detection worker pass, prepared for the detector.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <opencv2/core.hpp>

#include "vidrasense/VideoDetection.h"

namespace vidrasense {

// Takes the one or two frames of a pass, prepares them and lets the detector analyse them.
// The buffers stay allocated from pass to pass: fresh multi-megabyte buffers for every frame
// cost more in page faults than the work itself. Used by one thread.
class PassImages {
public:
    static constexpr std::size_t kMaxImages = 2;
    // Frames wider than this are analysed at half size.
    static constexpr int kHalfSizeAboveColumns = 1500;
    // Analysed images larger than this (a 1500-column frame 3000 rows tall) are halved again
    // until they fit, so that no frame costs an analysis more than such a frame does, and a stop
    // never waits long for one pass over it.
    static constexpr std::size_t kMaxAnalysedPixels = 1500u * 3000u;

    // A stop (the flag cleared by another thread; null: none) ends the making of a fresh buffer
    // between two chunks, and then the pass.
    void setKeepGoing(const std::atomic<bool>* keepGoing) { keepGoing_ = keepGoing; }

    // Adds the frame taken with the pass's next light: grey frames (kind 7) as they are, sharing
    // the frame's buffer; raw Bayer frames (kinds 1-4) halved, 8-bit ones when first needed
    // (sharing the frame's buffer until then, as grey frames do). scale: the frame's scale, which
    // becomes the image's. Returns 0, or halveBayerFrame's result with nothing added.
    int add(const cv::Mat& frame, int kind, int& scale);
    // Forgets the pass's images and keeps the buffers.
    void clear();

    std::size_t count() const { return count_; }
    // An image of the pass (a raw frame's halved now, when it was not yet).
    const cv::Mat& image(std::size_t index);
    cv::Size size(std::size_t index) const;
    int type(std::size_t index) const;
    // False when the two images of a pass differ in size or type (the region or the camera
    // changed between the two hand-overs); such a pass says nothing about the scene.
    bool consistent() const;

    // Whether the image taken without light shows the glass lit from outside: the share of its
    // pixels brighter than threshold, in per cent, above percentage. False after a stop that
    // cut its halving short.
    bool readerOpen(std::size_t index, int threshold, int percentage);

    // The analysis: with two images their difference (first minus second, saturating at 0);
    // frames wider than kHalfSizeAboveColumns halved (the detector's scale with them); the
    // settle time for the width; images above kMaxAnalysedPixels halved until they fit; then the
    // detector's analyzeFrame, whose result it returns. A stop between two of these passes
    // ends the analysis (VideoDetection::kStopped).
    int analyse(VideoDetection& detector, int imageKind, int frameScale);

private:
    // Halves analysed and first (the same size) until they fit kMaxAnalysedPixels, the
    // detector's scale with them, and analyses them.
    int analyseSmaller(VideoDetection& detector, const cv::Mat& analysed, const cv::Mat& first,
                       int imageKind, int frameScale);
    // Halves the raw frame of index, when it is one not yet halved; 0 or the halving's result.
    int halve(std::size_t index);
    // Two wide raw frames straight to the analysed pair of half their grey size (firstHalf_,
    // analysedHalf_), counting the second grey frame's pixels above threshold; one wide raw frame
    // likewise to firstHalf_ alone, which is also its analysed image (secondAbove untouched).
    // False when the frames are not such, were quartered already or the stop came.
    bool quarter(int threshold, std::size_t& secondAbove);

    std::array<cv::Mat, kMaxImages> images_;
    std::array<cv::Mat, kMaxImages> halved_;
    std::array<cv::Mat, kMaxImages> raw_;  // raw frames not yet halved
    std::array<int, kMaxImages> rawKinds_{};
    bool quartered_ = false;  // firstHalf_ and analysedHalf_ hold this pass's pair
    std::size_t count_ = 0;
    cv::Mat difference_;
    cv::Mat analysedHalf_;
    cv::Mat firstHalf_;
    std::array<cv::Mat, 2> analysedSmaller_;
    std::array<cv::Mat, 2> firstSmaller_;
    const std::atomic<bool>* keepGoing_ = nullptr;
};

}  // namespace vidrasense
