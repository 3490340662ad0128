// Small frame operations of the live-video detection: Bayer halving, smoothing, upright crop.
#pragma once

#include <atomic>
#include <cstddef>
#include <opencv2/core.hpp>

namespace vidrasense {

// How much fresh memory an image is given at a time before the next look at the stop. Memory
// touched for the first time can cost some 10 ms of processor time a megabyte on a busy machine,
// far more than the work done in it, so no step may touch a frame's worth of it unchecked.
inline constexpr std::size_t kTouchChunkBytes = std::size_t{256} << 10;

// Gives image rows x columns of type, so that the OpenCV step that writes it next finds its
// buffer ready and touches no fresh memory. A buffer that already has that shape, continuous
// and not shared, is kept as it is (zero: its pixels set to 0 as well); any other is replaced by
// a zero-filled one a chunk at a time, with a look at keepGoing (null: never cleared) between two
// chunks. Returns false when keepGoing was cleared; the image is then a one-row view of the
// buffer it was given, which the next call for the same shape takes back whole (and fills all
// of), so that a stop frees nothing of a frame's size.
bool makeImage(cv::Mat& image, int rows, int columns, int type, const std::atomic<bool>* keepGoing,
               bool zero = false);

// Whether an OpenCV error is its refusal to allocate memory.
inline bool isNoMemory(const cv::Exception& error) {
    return error.code == cv::Error::StsNoMem;
}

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

// Both steps at once for two raw Bayer frames of one size whose grey images (halveBayerFrame)
// have even sizes: firstQuarter and differenceQuarter are what halveWithDifference gives for the
// two grey images, and secondAbove is the number of the second grey image's pixels brighter than
// threshold; the grey images themselves are never written. Returns false, with nothing written,
// for other frames or where the processor lacks 256-bit vectors, and false as well when
// keepGoing (null: never) is cleared before the last rows, with the quarters part written.
bool quarterBayerPair(const cv::Mat& rawFirst, int typeFirst, const cv::Mat& rawSecond,
                      int typeSecond, cv::Mat& firstQuarter, cv::Mat& differenceQuarter,
                      int threshold, std::size_t& secondAbove,
                      const std::atomic<bool>* keepGoing = nullptr);

// out = floats - bytes, as 32-bit values: what cv::subtract gives for these types (each byte
// converted, then the floats subtracted), in one pass without its blockwise conversion. out is
// made when it has not floats' size and type.
void subtractBytes(const cv::Mat& floats, const cv::Mat& bytes, cv::Mat& out);
// out = first - second for two 8-bit images of one size, as 32-bit floats: subtractBytes's values
// for the floats of first, read from its bytes.
void subtractByteImages(const cv::Mat& first, const cv::Mat& second, cv::Mat& out);
// cv::mean of first - second as floats (what subtractByteImages writes), without writing it.
double meanOfDifference(const cv::Mat& first, const cv::Mat& second);
// The pixels of first - second whose value less shift, made absolute and rounded, lies above
// floor: the count of the float difference image, without writing it.
std::size_t countDifferenceAbove(const cv::Mat& first, const cv::Mat& second, float shift,
                                 int floor);

// The number of pixels of an 8-bit image brighter than threshold (all below 0, none from 255):
// what cv::threshold's binary image of it at that whole threshold would set.
std::size_t countAbove(const cv::Mat& image, int threshold);

// The same for one raw frame: quarter is what halveWithDifference's first half gives for its
// grey image. False, with nothing written, for other frames or where the processor lacks 256-bit
// vectors, and false as well when keepGoing (null: never) is cleared before the last rows.
bool quarterBayerFrame(const cv::Mat& raw, int type, cv::Mat& quarter,
                       const std::atomic<bool>* keepGoing = nullptr);

// A frame scale (pixels per metre) as the detector keeps it: truncated, 0 for a value that is
// not a number or not positive, and the largest int for one beyond it (a vast frame over a tiny
// resolution setting), never an out-of-range conversion.
int frameScaleOf(double pixelsPerMetre);

// src without its fine detail and sensor noise, at full size.
void smoothFrame(const cv::Mat& src, cv::Mat& dst);
// The same, with the half-size image in between kept in half.
void smoothFrame(const cv::Mat& src, cv::Mat& dst, cv::Mat& half);
// The size of the half-size image smoothFrame goes through.
cv::Size smoothingHalf(cv::Size size);

// The width x height area around centre, turned upright by angle degrees. Returns 0, or 1 with
// out untouched when the area does not lie on the turned canvas.
int cropRotatedRect(const cv::Mat& src, cv::Point2f centre, float angle, int width, int height,
                    cv::Mat& out);

}  // namespace vidrasense
