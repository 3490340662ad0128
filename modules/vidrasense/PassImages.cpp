#include "vidrasense/PassImages.h"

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
    cv::Mat& image = images_[count_];
    if (kind == kImageKindGrey) {
        image = frame;
    } else {
        const int result = halveBayerFrame(frame, kind, halved_[count_]);
        if (result != 0)
            return result;
        image = halved_[count_];
    }
    scale = static_cast<int>(static_cast<float>(image.cols) / static_cast<float>(frame.cols) *
                             static_cast<float>(scale));
    ++count_;
    return 0;
}

void PassImages::clear() {
    for (cv::Mat& image : images_)
        image.release();
    count_ = 0;
}

bool PassImages::consistent() const {
    return count_ < 2 ||
           (images_[0].size() == images_[1].size() && images_[0].type() == images_[1].type());
}

bool PassImages::readerOpen(std::size_t index, int threshold, int percentage) {
    // Each bright pixel adds 255 to the binarised sum, so the share is the count in per cent.
    cv::threshold(images_[index], bright_, threshold, 255, cv::THRESH_BINARY);
    const double count = static_cast<double>(cv::countNonZero(bright_));
    const double share = count * 100.0 / static_cast<double>(bright_.total());
    return share > static_cast<double>(percentage);
}

int PassImages::analyse(VideoDetection& detector, int imageKind, int frameScale) {
    const cv::Mat& first = images_[0];
    if (first.cols <= kHalfSizeAboveColumns) {
        const cv::Mat* analysed = &first;
        if (count_ == 2) {
            cv::subtract(first, images_[1], difference_);
            analysed = &difference_;
        }
        detector.settleTime = kSettleTimeMs;
        cv::Mat a = *analysed;
        cv::Mat b = first;
        return detector.analyzeFrame(a, b, imageKind);
    }
    detector.settleTime = 0;
    detector.setScale(static_cast<int>(static_cast<unsigned>(frameScale) / 2u));
    // The difference and both halvings in one pass where the sizes allow, without the
    // full-size difference image. At exactly half the size OpenCV's bilinear resize averages
    // each 2 x 2 block, the same values as its vectorised area path, which it then takes.
    if (count_ != 2 || !halveWithDifference(first, images_[1], firstHalf_, analysedHalf_)) {
        const cv::Mat* analysed = &first;
        if (count_ == 2) {
            cv::subtract(first, images_[1], difference_);
            analysed = &difference_;
        }
        const cv::Size half(first.cols / 2, first.rows / 2);
        cv::resize(*analysed, analysedHalf_, half, 0, 0, cv::INTER_LINEAR);
        cv::resize(first, firstHalf_, half, 0, 0, cv::INTER_LINEAR);
    }
    return detector.analyzeFrame(analysedHalf_, firstHalf_, imageKind);
}

}  // namespace vidrasense
