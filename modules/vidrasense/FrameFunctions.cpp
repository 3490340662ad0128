// Frame operations of the live-video detection.
#include "vidrasense/FrameFunctions.h"

#include <opencv2/imgproc.hpp>

namespace vidrasense {

int halveBayerFrame(const cv::Mat& raw, int bayerType, cv::Mat& grey) {
    grey = cv::Mat(raw.rows / 2, raw.cols / 2, CV_8UC1);
    if (grey.rows == 0 || grey.cols == 0)
        return 0;
    if (raw.type() != CV_8UC1 || bayerType < 1 || bayerType > 4)
        return -1;
    // Types 3 and 4 start the block with a green pixel at top left, 1 and 2 at top right.
    const bool greenTopLeft = bayerType >= 3;
    for (int i = 0; i < grey.rows; ++i) {
        const std::uint8_t* top = raw.ptr<std::uint8_t>(2 * i);
        const std::uint8_t* bottom = raw.ptr<std::uint8_t>(2 * i + 1);
        std::uint8_t* out = grey.ptr<std::uint8_t>(i);
        for (int j = 0; j < grey.cols; ++j) {
            const int tl = top[2 * j];
            const int tr = top[2 * j + 1];
            const int bl = bottom[2 * j];
            const int br = bottom[2 * j + 1];
            out[j] = static_cast<std::uint8_t>(greenTopLeft ? (tl + ((bl + tr) >> 1) + br) / 3
                                                            : (tr + ((br + tl) >> 1) + bl) / 3);
        }
    }
    return 0;
}

void smoothFrame(const cv::Mat& src, cv::Mat& dst) {
    cv::Mat half;
    cv::pyrDown(src, half);
    cv::pyrUp(half, dst, src.size());
}

int cropRotatedRect(const cv::Mat& src, cv::Point2f centre, float angle, int width, int height,
                    cv::Mat& out) {
    if (src.empty() || width < 0 || height < 0)
        return 1;
    const cv::Rect canvas =
        cv::RotatedRect(centre, cv::Size2f(static_cast<float>(src.cols), static_cast<float>(src.rows)),
                        angle)
            .boundingRect();
    const cv::Rect area(canvas.width / 2 - width / 2, canvas.height / 2 - height / 2, width, height);
    if (canvas.width <= 0 || canvas.height <= 0 ||
        (area & cv::Rect(0, 0, canvas.width, canvas.height)) != area)
        return 1;
    // Only the requested area of the turned canvas is computed: the same pixels, without
    // turning (and allocating) the whole frame.
    cv::Mat turn = cv::getRotationMatrix2D(centre, angle, 1.0);
    turn.at<double>(0, 2) += canvas.width * 0.5 - centre.x - area.x;
    turn.at<double>(1, 2) += canvas.height * 0.5 - centre.y - area.y;
    cv::warpAffine(src, out, turn, area.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                   cv::Scalar(0));
    return 0;
}

}  // namespace vidrasense
