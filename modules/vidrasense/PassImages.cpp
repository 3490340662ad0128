#include "vidrasense/PassImages.h"

#include <cstddef>
#include <cstdint>
#include <opencv2/imgproc.hpp>

#include "vidrasense/FrameFunctions.h"
#include "vidrasense/Vidrasense.h"

namespace vidrasense {

namespace {

constexpr int kSettleTimeMs = 250;

}  // namespace

int PassImages::add(const cv::Mat& frame, int kind, int& scale) {
    if (count_ == kMaxImages)
        return -1;
    quartered_ = false;
    cv::Mat& image = images_[count_];
    if (kind == kImageKindGrey) {
        image = frame;
    } else if (frame.type() == CV_8UC1 && kind >= 1 && kind <= 4) {
        // Halved when first needed: a pair of wide raw frames goes to the analysed size in one
        // pass, without the grey frames in between.
        raw_[count_] = frame;
        rawKinds_[count_] = kind;
    } else {
        const int result = halveBayerFrame(frame, kind, halved_[count_]);
        if (result != 0)
            return result;
        image = halved_[count_];
    }
    scale = frameScaleOf(static_cast<float>(size(count_).width) / static_cast<float>(frame.cols) *
                         static_cast<float>(scale));
    ++count_;
    return 0;
}

void PassImages::clear() {
    for (cv::Mat& image : images_)
        image.release();
    for (cv::Mat& raw : raw_)
        raw.release();
    count_ = 0;
    quartered_ = false;
}

cv::Size PassImages::size(std::size_t index) const {
    const cv::Mat& raw = raw_[index];
    return raw.empty() ? images_[index].size() : cv::Size(raw.cols / 2, raw.rows / 2);
}

int PassImages::type(std::size_t index) const {
    return raw_[index].empty() ? images_[index].type() : CV_8UC1;
}

int PassImages::halve(std::size_t index) {
    cv::Mat& raw = raw_[index];
    if (raw.empty())
        return 0;
    if (!makeImage(halved_[index], raw.rows / 2, raw.cols / 2, CV_8UC1, keepGoing_))
        return VideoDetection::kStopped;
    const int result = halveBayerFrame(raw, rawKinds_[index], halved_[index]);
    if (result != 0)
        return result;
    images_[index] = halved_[index];
    raw.release();
    return 0;
}

const cv::Mat& PassImages::image(std::size_t index) {
    halve(index);
    return images_[index];
}

bool PassImages::quarter(int threshold, std::size_t& secondAbove) {
    if (quartered_)
        return false;
    if (count_ == 1 && !raw_[0].empty() && size(0).width > kHalfSizeAboveColumns) {
        // One raw frame a pass goes to the analysed size in one pass as well. The detector takes
        // it as both images, as it does a grey frame: it smooths the second in place only once
        // it is done with the first.
        const cv::Size half(size(0).width / 2, size(0).height / 2);
        if (!makeImage(firstHalf_, half.height, half.width, CV_8UC1, keepGoing_) ||
            !quarterBayerFrame(raw_[0], rawKinds_[0], firstHalf_, keepGoing_))
            return false;
        quartered_ = true;
        return true;
    }
    if (count_ != 2 || raw_[0].empty() || raw_[1].empty() ||
        size(0).width <= kHalfSizeAboveColumns || size(0) != size(1))
        return false;
    const cv::Size half(size(0).width / 2, size(0).height / 2);
    if (!makeImage(firstHalf_, half.height, half.width, CV_8UC1, keepGoing_) ||
        !makeImage(analysedHalf_, half.height, half.width, CV_8UC1, keepGoing_))
        return false;
    if (!quarterBayerPair(raw_[0], rawKinds_[0], raw_[1], rawKinds_[1], firstHalf_, analysedHalf_,
                          threshold, secondAbove, keepGoing_))
        return false;
    quartered_ = true;
    return true;
}

bool PassImages::consistent() const {
    return count_ < 2 || (size(0) == size(1) && type(0) == type(1));
}

bool PassImages::readerOpen(std::size_t index, int threshold, int percentage) {
    // The share of pixels the binarisation would set, counted without writing the binary image.
    std::size_t count = 0;
    if (index != 1 || !quarter(threshold, count)) {
        if (halve(index) != 0)
            return false;
        count = countAbove(images_[index], threshold);
    }
    const double share =
        static_cast<double>(count) * 100.0 / static_cast<double>(size(index).area());
    return share > static_cast<double>(percentage);
}

int PassImages::analyse(VideoDetection& detector, int imageKind, int frameScale) {
    std::size_t unused = 0;
    const bool quartered = quartered_ || quarter(255, unused);
    for (std::size_t i = 0; i < count_ && !quartered; ++i) {
        const int result = halve(i);
        if (result != 0)
            return result;
    }
    const cv::Mat& first = images_[0];
    if (!quartered && first.cols <= kHalfSizeAboveColumns) {
        const cv::Mat* analysed = &first;
        if (count_ == 2) {
            if (!makeImage(difference_, first.rows, first.cols, CV_8UC1, keepGoing_))
                return VideoDetection::kStopped;
            cv::subtract(first, images_[1], difference_);
            analysed = &difference_;
        }
        detector.settleTime = kSettleTimeMs;
        if (analysed->total() > kMaxAnalysedPixels)
            return analyseSmaller(detector, *analysed, first, imageKind, frameScale);
        cv::Mat a = *analysed;
        cv::Mat b = first;
        return detector.analyzeFrame(a, b, imageKind);
    }
    detector.settleTime = 0;
    frameScale = static_cast<int>(static_cast<unsigned>(frameScale) / 2u);
    detector.setScale(frameScale);
    const cv::Size half(size(0).width / 2, size(0).height / 2);
    if (half.area() == 0)
        return VideoDetection::kInvalidFrame;
    // One raw frame quartered is its own analysed image.
    const bool ownAnalysed = quartered && count_ == 1;
    if (!makeImage(firstHalf_, half.height, half.width, CV_8UC1, keepGoing_) ||
        (!ownAnalysed && !makeImage(analysedHalf_, half.height, half.width, CV_8UC1, keepGoing_)))
        return VideoDetection::kStopped;
    // The difference and both halvings in one pass where the sizes allow, without the
    // full-size difference image. At exactly half the size OpenCV's bilinear resize averages
    // each 2 x 2 block, the same values as its vectorised area path, which it then takes.
    if (!quartered &&
        (count_ != 2 || !halveWithDifference(first, images_[1], firstHalf_, analysedHalf_))) {
        const cv::Mat* analysed = &first;
        if (count_ == 2) {
            if (!makeImage(difference_, first.rows, first.cols, CV_8UC1, keepGoing_))
                return VideoDetection::kStopped;
            cv::subtract(first, images_[1], difference_);
            analysed = &difference_;
        }
        if (detector.stopRequested())
            return VideoDetection::kStopped;
        cv::resize(*analysed, analysedHalf_, half, 0, 0, cv::INTER_LINEAR);
        cv::resize(first, firstHalf_, half, 0, 0, cv::INTER_LINEAR);
    }
    const cv::Mat& analysed = ownAnalysed ? firstHalf_ : analysedHalf_;
    if (analysed.total() > kMaxAnalysedPixels)
        return analyseSmaller(detector, analysed, firstHalf_, imageKind, frameScale);
    cv::Mat a = analysed;
    return detector.analyzeFrame(a, firstHalf_, imageKind);
}

int PassImages::analyseSmaller(VideoDetection& detector, const cv::Mat& analysed,
                               const cv::Mat& first, int imageKind, int frameScale) {
    const cv::Mat* a = &analysed;
    const cv::Mat* b = &first;
    // Each halving writes into the pair the previous one did not, the same pair for the same
    // step of every frame of one size.
    for (std::size_t step = 0; a->total() > kMaxAnalysedPixels; ++step) {
        if (detector.stopRequested())
            return VideoDetection::kStopped;
        const cv::Size half(a->cols / 2, a->rows / 2);
        if (half.area() == 0)
            return VideoDetection::kInvalidFrame;
        cv::Mat& smallerA = analysedSmaller_[step % 2];
        cv::Mat& smallerB = firstSmaller_[step % 2];
        if (!makeImage(smallerA, half.height, half.width, CV_8UC1, keepGoing_) ||
            !makeImage(smallerB, half.height, half.width, CV_8UC1, keepGoing_))
            return VideoDetection::kStopped;
        cv::resize(*a, smallerA, half, 0, 0, cv::INTER_LINEAR);
        cv::resize(*b, smallerB, half, 0, 0, cv::INTER_LINEAR);
        a = &smallerA;
        b = &smallerB;
        frameScale = static_cast<int>(static_cast<unsigned>(frameScale) / 2u);
    }
    detector.setScale(frameScale);
    cv::Mat analysedImage = *a;
    cv::Mat reference = *b;
    return detector.analyzeFrame(analysedImage, reference, imageKind);
}

}  // namespace vidrasense
