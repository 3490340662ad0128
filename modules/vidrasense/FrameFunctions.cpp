// Frame operations of the live-video detection.
#include "vidrasense/FrameFunctions.h"

#include <cstdint>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

namespace vidrasense {

namespace {

// x / 3 for x <= 765 (three 8-bit values): the high half of x * 21846 is exact in that range.
constexpr std::uint16_t kThirdMultiplier = 21846;

// One output row from the raw rows top and bottom.
void halveRow(const std::uint8_t* top, const std::uint8_t* bottom, bool greenTopLeft,
              std::uint8_t* out, int columns) {
    int j = 0;
#if CV_SIMD
    // Read as 16-bit lanes, each lane holds one block's row: the even pixel in its low byte, the
    // odd one in its high byte (little-endian, as on every target).
    const int lanes = cv::v_uint16::nlanes;
    const cv::v_uint16 third = cv::vx_setall_u16(kThirdMultiplier);
    const cv::v_uint16 lowByte = cv::vx_setall_u16(0x00ff);
    const auto blockValues = [&](const std::uint8_t* t, const std::uint8_t* b) {
        const cv::v_uint16 topPair = cv::v_reinterpret_as_u16(cv::vx_load(t));
        const cv::v_uint16 bottomPair = cv::v_reinterpret_as_u16(cv::vx_load(b));
        const cv::v_uint16 tl = topPair & lowByte;
        const cv::v_uint16 tr = cv::v_shr<8>(topPair);
        const cv::v_uint16 bl = bottomPair & lowByte;
        const cv::v_uint16 br = cv::v_shr<8>(bottomPair);
        // Types 3 and 4: TL and BR count whole, BL and TR are averaged; 1 and 2: TR and BL.
        const cv::v_uint16 sum = greenTopLeft ? tl + br + cv::v_shr<1>(bl + tr)
                                              : tr + bl + cv::v_shr<1>(br + tl);
        return cv::v_mul_hi(sum, third);
    };
    for (; j <= columns - 2 * lanes; j += 2 * lanes) {
        const cv::v_uint16 first = blockValues(top + 2 * j, bottom + 2 * j);
        const cv::v_uint16 second = blockValues(top + 2 * j + 2 * lanes, bottom + 2 * j + 2 * lanes);
        cv::v_store(out + j, cv::v_pack(first, second));
    }
    cv::vx_cleanup();
#endif
    for (; j < columns; ++j) {
        const int tl = top[2 * j];
        const int tr = top[2 * j + 1];
        const int bl = bottom[2 * j];
        const int br = bottom[2 * j + 1];
        out[j] = static_cast<std::uint8_t>(greenTopLeft ? (tl + ((bl + tr) >> 1) + br) / 3
                                                        : (tr + ((br + tl) >> 1) + bl) / 3);
    }
}

}  // namespace

int halveBayerFrame(const cv::Mat& raw, int bayerType, cv::Mat& grey) {
    if (grey.data == raw.data)
        grey.release();
    grey.create(raw.rows / 2, raw.cols / 2, CV_8UC1);
    if (grey.rows == 0 || grey.cols == 0)
        return 0;
    if (raw.type() != CV_8UC1 || bayerType < 1 || bayerType > 4)
        return -1;
    // Types 3 and 4 start the block with a green pixel at top left, 1 and 2 at top right.
    const bool greenTopLeft = bayerType >= 3;
    for (int i = 0; i < grey.rows; ++i)
        halveRow(raw.ptr<std::uint8_t>(2 * i), raw.ptr<std::uint8_t>(2 * i + 1), greenTopLeft,
                 grey.ptr<std::uint8_t>(i), grey.cols);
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
        cv::RotatedRect(
            centre, cv::Size2f(static_cast<float>(src.cols), static_cast<float>(src.rows)), angle)
            .boundingRect();
    const cv::Rect area(canvas.width / 2 - width / 2, canvas.height / 2 - height / 2, width,
                        height);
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
