// Small frame operations of the live-video detection: Bayer halving, smoothing, upright crop.
#pragma once

#include <opencv2/core.hpp>

namespace vidrasense {

// Grey image of half the size from a raw 8-bit Bayer frame (types 1 to 4). Returns 0, or -1
// for another bayer type or a raw frame that is not 8-bit single-channel. As with OpenCV's own
// outputs, a grey buffer that already has the size and type is written over, not replaced.
int halveBayerFrame(const cv::Mat& raw, int bayerType, cv::Mat& grey);
// The same; wideVectors false keeps to the 128-bit rows that every processor runs, which the
// default takes only where 256-bit vectors are missing.
int halveBayerFrame(const cv::Mat& raw, int bayerType, cv::Mat& grey, bool wideVectors);

// In one pass over two 8-bit images of the same even size: firstHalf = first halved, and
// differenceHalf = (first - second, saturating at 0) halved, each output pixel the rounded mean
// of its 2 x 2 block (what cv::resize gives at exactly half the size). Returns false, with
// nothing written, for other sizes or types.
bool halveWithDifference(const cv::Mat& first, const cv::Mat& second, cv::Mat& firstHalf,
                         cv::Mat& differenceHalf);

// A frame scale (pixels per metre) as the detector keeps it: truncated, 0 for a value that is
// not a number or not positive, and the largest int for one beyond it (a vast frame over a tiny
// resolution setting), never an out-of-range conversion.
int frameScaleOf(double pixelsPerMetre);

// src without its fine detail and sensor noise, at full size.
void smoothFrame(const cv::Mat& src, cv::Mat& dst);

// The width x height area around centre, turned upright by angle degrees. Returns 0, or 1 with
// out untouched when the area does not lie on the turned canvas.
int cropRotatedRect(const cv::Mat& src, cv::Point2f centre, float angle, int width, int height,
                    cv::Mat& out);

}  // namespace vidrasense
