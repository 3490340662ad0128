// The video document state machine: background model, motion, absence and fix tests.
#include "vidrasense/VideoDetection.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>
#include <utility>

#include "DetectionLog.h"
#include "logging/FunctionTrace.h"
#include "vidrasense/FrameFunctions.h"

namespace vidrasense {
namespace {

using detail::logLine;

// Decides frame by frame whether a document is absent, moving, settling or present, and reports
// where it lies. analyzeFrame sizes the buffers through setMode, smooths the frame and hands it to
// analyzeSmoothed, which either searches for a document against the learned background or measures
// the change against an earlier frame. Both routes write m_docStatusInt, which updateStatus turns
// into docStatus, the value getState reports together with the corners. The images are members
// reused from one frame to the next, so calls on one detector must not overlap.
constexpr int kWideFrameColumns = 1500;
constexpr double kChangeLevelInitialised = 25.0;
constexpr double kChangeLevelFirst = 50.0;
// Limits how much brightness change is forgiven: if every pixel rises by 80, only 50 is taken off,
// and the remaining 30 still exceeds the level of 25 and counts as change.
constexpr double kMaxBrightnessShift = 50.0;
constexpr float kMaxCornerFraction = 3.0f;

// The steady clock does not jump when the system time is set, so differences between two readings
// can be trusted as elapsed time.
std::int64_t steadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
               .count() /
           1000000;
}

// The pixels of a change image whose value less shift, made absolute and rounded to 8 bits as
// cv::convertScaleAbs does, lies above level as cv::threshold takes it for 8-bit images (its
// floor): what thresholding the shifted, converted image and counting it gives, in one pass.
std::size_t countChanged(const cv::Mat& change, float shift, double level) {
    const int floor = cvFloor(level);
    // An absolute 8-bit value lies between 0 and 255, so a negative floor lets every pixel through
    // and a floor of 255 or more lets none through; neither case needs the pixels.
    if (floor < 0)
        return change.total();
    if (floor >= 255)
        return 0;
    std::size_t count = 0;
    for (int i = 0; i < change.rows; ++i) {
        const float* row = change.ptr<float>(i);
        int j = 0;
#if CV_SIMD
        const cv::v_float32 shifts = cv::vx_setall_f32(shift);
        const cv::v_int32 limit = cv::vx_setall_s32(floor);
        cv::v_int32 counts = cv::vx_setzero_s32();
        // Full vectors only; the scalar loop below takes the rest of the row. With 4 lanes and 10
        // columns this covers columns 0 to 7 and leaves 8 and 9.
        for (; j <= change.cols - cv::v_float32::nlanes; j += cv::v_float32::nlanes) {
            // No saturation to 255 is needed here: the floor is below 255, so a value above 255
            // passes the comparison either way.
            const cv::v_int32 rounded = cv::v_round(cv::v_abs(cv::vx_load(row + j) - shifts));
            // A true lane is all ones, which reads as -1, so subtracting it adds one to that
            // lane's count.
            counts -= cv::v_reinterpret_as_s32(rounded > limit);
        }
        count += static_cast<std::size_t>(cv::v_reduce_sum(counts));
        cv::vx_cleanup();
#endif
        for (; j < change.cols; ++j)
            count += cv::saturate_cast<std::uint8_t>(std::abs(row[j] - shift)) > floor ? 1u : 0u;
    }
    return count;
}

void setCorners(VideoDetectionState& state, const float (&corners)[8]) {
    std::copy(std::begin(corners), std::end(corners), std::begin(state.corners));
}

}  // namespace

VideoDetection::VideoDetection() : clock_(steadyMilliseconds) {
    setMinimumSide(10000.0f);
}

void VideoDetection::setMillisecondClock(MillisecondClock clock) {
    // An empty function brings the steady clock back, so clock_ can be called without a test.
    clock_ = clock ? std::move(clock) : MillisecondClock(steadyMilliseconds);
}

void VideoDetection::markMovingTime() {
    movingTime_ = clock_();
}

std::int64_t VideoDetection::msSinceMoving() const {
    return clock_() - movingTime_;
}

// Moves the buffers out so that another detector can take them through adoptImages. The size goes
// back to 0 x 0 with them, because setMode returns early on an unchanged size and would otherwise
// leave the next frame without buffers.
DetectionImages VideoDetection::takeImages() {
    DetectionImages images;
    images.current = std::move(current_);
    images.previous = std::move(previous_);
    images.reference = std::move(reference_);
    images.background = std::move(background_);
    images.half = std::move(half_);
    images.smoothed = std::move(smoothed_);
    images.mask = std::move(mask_);
    images.crop = std::move(crop_);
    images.changed = std::move(changed_);
    images.difference = std::move(difference_);
    images.documentMask = std::move(documentMask_);
    // The frame buffers are gone: the next frame sets the size again.
    currentStale_ = false;
    width_ = 0;
    height_ = 0;
    return images;
}

void VideoDetection::adoptImages(DetectionImages images) {
    // setMode zeroes the frame buffers it keeps, so only the work images may be adopted
    // whatever this detector's state; the frame buffers only while no size is set.
    if (width_ == 0 && height_ == 0) {
        // When a size is already set, the frame buffers passed in are dropped on return and this
        // detector keeps its own, with the background it has learned.
        current_ = std::move(images.current);
        previous_ = std::move(images.previous);
        reference_ = std::move(images.reference);
        background_ = std::move(images.background);
    }
    half_ = std::move(images.half);
    smoothed_ = std::move(images.smoothed);
    mask_ = std::move(images.mask);
    crop_ = std::move(images.crop);
    changed_ = std::move(images.changed);
    difference_ = std::move(images.difference);
    documentMask_ = std::move(images.documentMask);
}

int VideoDetection::setMode(int width, int height) {
    const common::log::FunctionTrace trace(detail::kLogLevel,
                                           "Vidrasense.dll: VideoDetection::setMode()");
    // The same size keeps the state, the background and the found position; a new size starts all
    // of them afresh.
    if (width == width_ && height == height_)
        return 0;
    width_ = width;
    height_ = height;
    currentStale_ = false;
    docStatus = eDocSt_NotReady;
    m_docStatusInt = eDS_DocumentFix;
    documentRect_ = cv::RotatedRect();
    reportedPosition_ = DocumentPosition{};
    foundPosition_ = DocumentPosition{};
    fixedPosition_ = DocumentPosition{};
    if (scale_ == 0) {
        // An unset or absurd divisor leaves the scale at 0, which the contour search refuses,
        // instead of converting an infinite quotient to int.
        const double scale = static_cast<double>(static_cast<float>(width) / resolutionDivisor_);
        // A NaN, as from 0 divided by 0, fails both comparisons and also leaves the scale at 0.
        // The upper bound keeps the conversion to int defined.
        if (scale >= 0.0 && scale <= static_cast<double>(INT_MAX))
            scale_ = static_cast<int>(scale);
    }
    scalePixelValues(static_cast<float>(scale_));
    // The tolerance counts thousandths of the scale: a scale of 400 and a tolerance of 20 give 8.
    // It has to follow the derivation of scale_ above.
    scaledCentreTolerance = scale_ * centreTolerance / 1000.0;
    // Some 45 MB for the tallest analysed frame, touched a chunk at a time so that a stop is
    // not kept waiting; a stop leaves the size unset, to be taken again by the next frame.
    try {
        // The buffers start zeroed, so until the background has learned something, subtracting it
        // gives the frame itself.
        if (!makeImage(current_, height, width, CV_32FC1, keepGoing(), true) ||
            !makeImage(background_, height, width, CV_32FC1, keepGoing(), true) ||
            !makeImage(previous_, height, width, CV_8UC1, keepGoing(), true) ||
            !makeImage(reference_, height, width, CV_8UC1, keepGoing(), true)) {
            width_ = 0;
            height_ = 0;
            return kStopped;
        }
    } catch (const cv::Exception& e) {
        // Only a lack of memory is turned into a refusal here; other OpenCV errors go on to the
        // caller, and analyzeFrame reports them as an invalid frame.
        if (!isNoMemory(e))
            throw;
        return refuseMode(width, height);
    } catch (const std::bad_alloc&) {
        return refuseMode(width, height);
    }
    return 0;
}

int VideoDetection::refuseMode(int width, int height) {
    // Nothing of the refused size is kept, and the next frame makes all of it again: a size
    // recorded without its buffers would skip their making for good.
    current_.release();
    background_.release();
    previous_.release();
    reference_.release();
    width_ = 0;
    height_ = 0;
    logLine("VideoDetection::setMode: no memory for the images of a %d x %d frame", width, height);
    return kNoMemory;
}

// The reference must match the frame in size and type, so an empty one is refused. It is not only
// read: updateStatus smooths it in place when the document becomes present, so the caller's pixels
// change on that frame.
int VideoDetection::analyzeFrame(const cv::Mat& frame, cv::Mat& reference, int kind) {
    const common::log::FunctionTrace trace(detail::kLogLevel,
                                           "Vidrasense.dll: VideoDetection::analyzeFrame");
    if (frame.empty() || frame.type() != CV_8UC1 || reference.type() != CV_8UC1 ||
        reference.size() != frame.size())
        return kInvalidFrame;
    try {
        logLine("document status internal: %s", docStateName(m_docStatusInt));
        // Each pass over the frame takes a bounded time; a stop is looked at between them.
        if (stopRequested())
            return kStopped;
        // A stop or a lack of memory ends the frame here, before the smoothed image or the state
        // machine is touched.
        const int mode = setMode(frame.cols, frame.rows);
        if (mode != 0)
            return mode;
        const cv::Size half = smoothingHalf(frame.size());
        if (!makeImage(half_, half.height, half.width, CV_8UC1, keepGoing()) ||
            !makeImage(smoothed_, frame.rows, frame.cols, CV_8UC1, keepGoing()))
            return kStopped;
        smoothFrame(frame, smoothed_, half_);
        if (stopRequested())
            return kStopped;
        // The floats are made when first read: a frame at rest is compared in its bytes.
        currentStale_ = true;
        return analyzeSmoothed(smoothed_, reference, kind);
    } catch (const cv::Exception& e) {
        logLine("VideoDetection::analyzeFrame: OpenCV error: %s", e.what());
        return isNoMemory(e) ? kNoMemory : kInvalidFrame;
    } catch (const std::bad_alloc&) {
        logLine("VideoDetection::analyzeFrame: no memory for a work image");
        return kNoMemory;
    }
}

int VideoDetection::analyzeSmoothed(const cv::Mat& smoothed, cv::Mat& reference, int kind) {
    cv::Mat& mask = mask_;
    // The search for a document runs only on this kind of image and only in the fix state.
    // checkFix runs even if checkAbsence has just set the absent state, and a document it finds
    // replaces that state with the fix wait.
    if (m_docStatusInt == eDS_DocumentFix && kind == eIM_ImageDiffIR) {
        checkAbsence(mask);
        if (stopRequested())
            return kStopped;
        // Copied before checkFix, which cuts the document out of reference_ to measure how well it
        // is filled.
        smoothed.copyTo(reference_);
        checkFix(reference_, mask);
        if (stopRequested())
            return kStopped;
    } else if (kind != lastImageKind_) {
        logLine("init first state");
        // Frames of different kinds are not compared with each other through previous_: the first
        // frame of a new kind only becomes the base for the next one.
        smoothed.copyTo(previous_);
        lastImageKind_ = kind;
        // A present document is still tested across a change of kind, since its comparison is with
        // reference_ and not with previous_.
        if (m_docStatusInt == eDS_DocumentPresent) {
            const int result = checkMoving(mask);
            if (result == kStopped)
                return kStopped;
            if (result != 0) {
                // A failed measurement counts as motion. The return skips updateStatus, so
                // docStatus keeps its earlier value until a later frame gets that far.
                m_docStatusInt = eDS_DocumentMoving;
                logLine("checkMoving hr!=0");
                return result;
            }
            smoothed.copyTo(reference_);
        }
        initialised_ = true;
        // updateStatus is skipped here too. checkMoving may have returned 0 and still have set the
        // moving state, which then shows in docStatus only after a later frame.
        return 0;
    } else {
        // Set before checkMoving, unlike in the branch above, so this path works with the level of
        // 25 and with half the present threshold from its first frame.
        initialised_ = true;
        const int result = checkMoving(mask);
        if (result == kStopped)
            return kStopped;
        if (result != 0) {
            m_docStatusInt = eDS_DocumentMoving;
            logLine("checkMoving hr!=0");
            return result;
        }
        const double lit = litFraction(smoothed);
        if (stopRequested())
            return kStopped;
        // The background learns only from frames that are mostly dark, so that a document lying
        // there is not absorbed into it. Each update goes halfway: a background of 10 under a
        // frame of 20 becomes 15, then 17.5.
        if (lit < backgroundUpdateRatio)
            cv::accumulateWeighted(currentFrame(), background_, 0.5);
        // Replaced only after checkMoving has compared this frame with the old one; copied
        // earlier, the change would come out as zero.
        smoothed.copyTo(previous_);
        lastImageKind_ = kind;
    }
    updateStatus(reference);
    // The frame buffers stay allocated between frames: fresh multi-megabyte buffers on every
    // frame cost more in page faults than the analysis itself.
    logLine("document status: %s", docStatusName(docStatus));
    logLine("document status internal: %s", docStateName(m_docStatusInt));
    return 0;
}

double VideoDetection::litFraction(const cv::Mat& smoothed) {
    // The current frame is the smoothed 8-bit frame as floats, so counting the 8-bit pixels
    // above the threshold's floor (as OpenCV's binarisation compares them) gives the float
    // mask's sum, without writing the mask.
    const auto above = countAbove(smoothed, cvFloor(backgroundThreshold));
    return static_cast<double>(above) / static_cast<double>(smoothed.total());
}

void VideoDetection::updateStatus(cv::Mat& reference) {
    switch (m_docStatusInt) {
        case eDS_DocumentMoving:
            // Each pass in the moving state restarts the settling time, so the wait below counts
            // from the last motion seen here.
            markMovingTime();
            docStatus = eDocSt_MovingReady;
            break;
        case eDS_DocumentFix:
            docStatus = eDocSt_MovingReady;
            break;
        case eDS_DocumentFixWait: {
            const std::int64_t elapsed = msSinceMoving();
            // With a settle time of 250, an elapsed 249 ms still waits and 250 ms goes on. A
            // settle time of 0 lets the document become present in the same call that found it.
            if (elapsed < settleTime) {
                docStatus = eDocSt_MovingReady;
                logLine("waiting time: %lldms", static_cast<long long>(elapsed));
                break;
            }
            m_docStatusInt = eDS_DocumentPresent;
            // The type comes from foundPosition_, not from reportedPosition_, which checkFix may
            // have replaced with the whole frame.
            const int type = foundPosition_.docType;
            docStatus = (type == kDocTypeId1 || type == kDocTypeId2 || type == kDocTypeId3 ||
                         type == kDocTypeUnknownSize)
                            ? eDocSt_Ready
                            : eDocSt_UnknownDocPresent;
            // This smoothed image becomes the one checkMoving compares with while the document is
            // present. It has the frame's size, checked in analyzeFrame, so half_ fits it as
            // scratch space.
            smoothFrame(reference, reference, half_);
            reference.copyTo(reference_);
            break;
        }
        // docStatus keeps the value it got on becoming present, ready or unknown, until the state
        // changes.
        case eDS_DocumentPresent:
            break;
        default:
            docStatus = eDocSt_NotReady;
            break;
    }
}

const cv::Mat& VideoDetection::currentFrame() {
    // The floats are made at most once a frame. Code that reads the pixels of current_ directly
    // must call this first, or it sees an earlier frame.
    if (currentStale_) {
        smoothed_.convertTo(current_, CV_32F, 1.0, 0.0);
        currentStale_ = false;
    }
    return current_;
}

void VideoDetection::checkAbsence(cv::Mat& mask) {
    currentFrame();
    if (!makeImage(difference_, current_.rows, current_.cols, CV_32FC1, keepGoing()) ||
        !makeImage(mask, current_.rows, current_.cols, CV_32FC1, keepGoing()))
        return;
    // The difference is signed, so a pixel passes only by being brighter than the background by
    // more than the threshold.
    cv::subtract(current_, background_, difference_, cv::noArray(), CV_32F);
    cv::threshold(difference_, mask, backgroundThreshold, 1.0, cv::THRESH_BINARY);
    // The mask holds ones and zeros, so its sum is a count: 500 ones in 100000 pixels give 0.005.
    const double fraction = cv::sum(mask)[0] / static_cast<double>(background_.total());
    if (fraction < absenceRatio) {
        // A rectangle of zero width also tells checkMoving and judgeChange that there is no
        // document area to compare.
        documentRect_ = cv::RotatedRect();
        m_docStatusInt = eDS_DocumentAbsent;
        logLine("VideoDetection:: m_docStatusInt = eDS_DocumentAbsent");
    }
}

bool VideoDetection::makeCrop(const cv::Mat& src, cv::Mat& crop) {
    // Truncated to int just as in the calls to cropRotatedRect, so that the buffer has the size
    // the crop asks for: a width of 412.8 gives 412 in both places.
    const int width = static_cast<int>(documentRect_.size.width);
    const int height = static_cast<int>(documentRect_.size.height);
    if (width <= 0 || height <= 0)
        return true;  // the crop refuses it, touching nothing
    return makeImage(crop, height, width, src.type(), keepGoing());
}

// Looks for the document as the region brighter than the background. Each early return leaves the
// state as it was, so a later frame in the fix state tries again; only the full run starts the fix
// wait.
void VideoDetection::checkFix(const cv::Mat& referenceFrame, cv::Mat& mask) {
    if (docStatus == eDocSt_Ready)
        return;
    currentFrame();
    if (!makeImage(mask, current_.rows, current_.cols, CV_32FC1, keepGoing()))
        return;
    cv::subtract(current_, background_, mask, cv::noArray(), CV_32F);
    if (stopRequested())
        return;
    cv::threshold(mask, mask, fixDifferenceThreshold, 255.0, cv::THRESH_BINARY);
    cv::Mat& documentMask = documentMask_;
    if (!makeImage(documentMask, mask.rows, mask.cols, CV_8UC1, keepGoing()))
        return;
    mask.convertTo(documentMask, CV_8U);
    if (analyzeContour(documentMask, scale_, documentRect_, foundPosition_) != 0)
        return;
    if (stopRequested())
        return;
    reportedPosition_ = foundPosition_;

    cv::Mat& crop = crop_;
    if (!makeCrop(referenceFrame, crop) ||
        cropRotatedRect(referenceFrame, documentRect_.center, documentRect_.angle,
                        static_cast<int>(documentRect_.size.width),
                        static_cast<int>(documentRect_.size.height), crop) != 0 ||
        crop.empty())
        return;
    // Ones and zeros again, so the sum over the area is the lit share: 3000 lit pixels in a crop
    // of 10000 give 0.3.
    cv::threshold(crop, crop, cropThreshold, 1.0, cv::THRESH_BINARY);
    const float lit =
        static_cast<float>(cv::sum(crop)[0]) / static_cast<float>(crop.rows * crop.cols);
    // A poorly filled crop changes only what is reported. foundPosition_ and documentRect_ stay,
    // and the status and motion tests go on using them.
    if (lit < cropFillRatio)
        wholeFramePosition(width_, height_, nullptr, reportedPosition_);
    fixedPosition_ = foundPosition_;
    m_docStatusInt = eDS_DocumentFixWait;
    logLine("VideoDetection:: m_docStatusInt = eDS_DocumentFixWait");
}

// Gives the parts of an upright page whose changes are ignored. For 1000 x 700 these are columns
// 70 to 929 from row 49 down, and all of rows 350 to 699, so only the top band and two side strips
// of the upper half still count.
std::array<cv::Rect, 2> VideoDetection::id3ClearingAreas(int columns, int rows) {
    const float c = static_cast<float>(columns);
    const float r = static_cast<float>(rows);
    const int y = static_cast<int>(r * 0.07f);
    // The upper clearing area ends at the last row: one row more would leave the image
    // whenever 7 % of the rows is a whole number, and a resting page would count as moved.
    const cv::Rect upper(static_cast<int>(c * 0.07f), y, static_cast<int>(c * 0.86f), rows - y);
    const cv::Rect lowerHalf(0, rows / 2, columns, rows / 2);
    return {upper, lowerHalf};
}

// The return value tells only of a stop or a failed measurement; motion itself is reported through
// m_docStatusInt, which judgeChange sets.
int VideoDetection::checkMoving(cv::Mat& changeMask) {
    const bool inPresent =
        m_docStatusInt == eDS_DocumentPresent && documentRect_.size.width != 0.0f;
    const cv::Mat& comparison = inPresent ? reference_ : previous_;
    // Only the size and channel count of current_ are read here, so it does not matter that its
    // pixels may be stale. A mismatch returns 0 and leaves the state alone.
    if (comparison.rows != current_.rows || comparison.cols != current_.cols ||
        comparison.channels() != current_.channels())
        return 0;
    if (!makeImage(changeMask, current_.rows, current_.cols, CV_32FC1, keepGoing()))
        return kStopped;
    const double level = initialised_ ? kChangeLevelInitialised : kChangeLevelFirst;
    // The current frame's floats are its smoothed bytes: with an 8-bit comparison the change is
    // counted from the bytes, the same values without writing and reading the float images.
    const bool fromBytes =
        currentStale_ && comparison.type() == CV_8UC1 && smoothed_.size() == comparison.size();
    // Without a rectangle to cut out, no change image is needed: mean and count come straight from
    // the bytes, and changeMask is left unwritten.
    if (fromBytes && !inPresent) {
        const double shift = std::clamp(meanOfDifference(smoothed_, comparison),
                                        -kMaxBrightnessShift, kMaxBrightnessShift);
        const double kChange =
            static_cast<double>(countDifferenceAbove(smoothed_, comparison,
                                                     static_cast<float>(shift), cvFloor(level))) /
            static_cast<double>(comparison.total());
        return judgeChange(kChange, changeMask);
    }
    // A present document needs the change as an image, because its rectangle is cropped from it.
    // In the other two branches currentFrame() is called before current_ is read, which brings the
    // floats up to date.
    if (fromBytes)
        subtractByteImages(smoothed_, comparison, changeMask);
    else if (comparison.type() == CV_8UC1 && currentFrame().type() == CV_32FC1)
        subtractBytes(current_, comparison, changeMask);
    else
        cv::subtract(currentFrame(), comparison, changeMask, cv::noArray(), CV_32F);

    // A present document counts only inside its rectangle, turned upright.
    cv::Mat* counted = &changeMask;
    if (inPresent) {
        if (!makeCrop(changeMask, crop_))
            return kStopped;
        const int result = cropRotatedRect(changeMask, documentRect_.center, documentRect_.angle,
                                           static_cast<int>(documentRect_.size.width),
                                           static_cast<int>(documentRect_.size.height), crop_);
        if (result != 0)
            return result;
        counted = &crop_;
    }
    // A uniform change of brightness (exposure, ambient light) is not motion.
    const double shift =
        std::clamp(cv::mean(*counted)[0], -kMaxBrightnessShift, kMaxBrightnessShift);
    double kChange = 0.0;
    // Only an ID3 page needs the thresholded image, since parts of it are cleared before counting;
    // the others are counted in one pass.
    if (!inPresent || foundPosition_.docType != kDocTypeId3) {
        // The image arithmetic works in the image's floats.
        kChange = static_cast<double>(countChanged(*counted, static_cast<float>(shift), level)) /
                  static_cast<double>(counted->total());
    } else {
        *counted -= shift;
        cv::Mat& changed = changed_;
        if (!makeImage(changed, counted->rows, counted->cols, CV_8UC1, keepGoing()))
            return kStopped;
        cv::convertScaleAbs(*counted, changed);
        cv::threshold(changed, changed, level, 255.0, cv::THRESH_BINARY);
        const cv::Rect whole(0, 0, changed.cols, changed.rows);
        for (const cv::Rect& area : id3ClearingAreas(changed.cols, changed.rows)) {
            // The intersection equals the area only if the area lies wholly inside the image.
            // Taking a region that sticks out would make OpenCV throw.
            if ((area & whole) != area) {
                logLine(
                    "VideoDetection::checkMoving: ID3 doc cropping failed - crop area "
                    "incorrect (mat [%dx%d], rect [%d:%d %d:%d])",
                    changed.cols, changed.rows, area.x, area.y, area.width, area.height);
                return kClearingAreaOutside;
            }
            changed(area).setTo(0);
        }
        // The divisor is the whole crop, cleared parts included: at 1000 x 700 at most 91140 of
        // 700000 pixels can count, a share of about 0.13.
        kChange =
            static_cast<double>(cv::countNonZero(changed)) / static_cast<double>(changed.total());
    }
    return judgeChange(kChange, changeMask);
}

int VideoDetection::judgeChange(double kChange, cv::Mat& changeMask) {
    const bool inPresent =
        m_docStatusInt == eDS_DocumentPresent && documentRect_.size.width != 0.0f;
    logLine("VideoDetection::analyzeFrameFull: kChange Full - %f", kChange);

    if (inPresent) {
        // Once initialised, half the change is enough to call a present document moved: a
        // threshold of 0.04 becomes 0.02.
        const double threshold =
            initialised_ ? presentChangeThreshold / 2.0 : presentChangeThreshold;
        if (kChange > threshold) {
            m_docStatusInt = eDS_DocumentMoving;
            // The old rectangle no longer applies, and clearing it sends the following comparisons
            // to previous_ over the whole frame.
            documentRect_ = cv::RotatedRect();
            logLine("VideoDetection:: m_docStatusInt = eDS_DocumentMoving");
        }
        return 0;
    }
    if (kChange > changeThreshold) {
        m_docStatusInt = eDS_DocumentMoving;
        // In this mode the frame that moved is tested for absence at once, which may replace the
        // moving state just set. changeMask serves as scratch space, its content being used up by
        // now.
        if (detectMode == 8)
            checkAbsence(changeMask);
        // Sets how many calm frames must pass before the fix state; 1500 columns still count as
        // narrow, 1501 as wide.
        movingHold = current_.cols <= kWideFrameColumns ? movingHoldNarrow : movingHoldWide;
    } else if (m_docStatusInt == eDS_DocumentMoving && movingHold != 0) {
        // With a hold of 3, three calm frames count it down to 0 and the fourth goes to the fix
        // state. Another change above the threshold sets it anew.
        --movingHold;
    } else if (m_docStatusInt != eDS_DocumentAbsent) {
        // A calm frame during the fix wait comes here too, so the document is searched for again
        // while the time since the last motion keeps running. The absent state is left only
        // through a change above the threshold.
        m_docStatusInt = eDS_DocumentFix;
        previous_.copyTo(reference_);
        logLine("VideoDetection:: m_docStatusInt = eDS_DocumentFix");
    }
    return 0;
}

void VideoDetection::getState(VideoDetectionState& state) const {
    const common::log::FunctionTrace trace(detail::kLogLevel,
                                           "Vidrasense.dll: VideoDetection::getState()");
    // Both tables name the same four corners as x and y pairs, but start at different ones: (0, 1)
    // for the default and (0, 0) when found corners are rejected.
    static constexpr float kWholeFrame[8] = {0, 1, 0, 0, 1, 0, 1, 1};
    static constexpr float kResetFrame[8] = {0, 0, 1, 0, 1, 1, 0, 1};
    state.state = m_docStatusInt;
    state.status = docStatus;
    state.angle = 0.0f;
    state.area = 1.0f;
    state.docType = 0;
    state.spare = 0;
    setCorners(state, kWholeFrame);

    const bool reports = detectMode == 0 || detectMode == 1 || detectMode == 8;
    // The found position is reported only once a document has settled and a size is set. Otherwise
    // the whole frame filled in above stands, which also keeps the division below away from zero.
    if (docStatus != eDocSt_NotReady && docStatus != eDocSt_MovingReady && reports && width_ > 0 &&
        height_ > 0) {
        bool outOfRange = false;
        for (int i = 0; i < 8; ++i) {
            // Even entries are x and odd ones y, so each is divided by its own side: x = 320 in a
            // frame 640 wide gives 0.5.
            const float extent = static_cast<float>(i % 2 == 0 ? width_ : height_);
            state.corners[i] = reportedPosition_.corners[i] / extent;
            // Written as a negated range test so that a NaN counts as out of range as well.
            if (!(state.corners[i] >= -kMaxCornerFraction &&
                  state.corners[i] <= kMaxCornerFraction))
                outOfRange = true;
        }
        state.angle = reportedPosition_.angle;
        state.area = reportedPosition_.area;
        state.docType = reportedPosition_.docType;
        // One corner out of range discards the angle, area, type and all corners together, while
        // the status stays as it is.
        if (outOfRange) {
            state.angle = 0.0f;
            state.area = 1.0f;
            state.docType = 0;
            setCorners(state, kResetFrame);
        }
    }
    // Truncated for the log, so 0.499 shows as 49. The range test above keeps the values within
    // 300 either way, well inside an int.
    const auto percent = [&state](int i) { return static_cast<int>(state.corners[i] * 100.0f); };
    logLine(
        "VideoDetectionThread: DocType = %d, Corners - (%d;%d) (%d;%d) (%d;%d) (%d;%d) "
        "Angle - %d DocState - %s",
        state.docType, percent(0), percent(1), percent(2), percent(3), percent(4), percent(5),
        percent(6), percent(7), static_cast<int>(state.angle), docStatusName(state.status));
}

}  // namespace vidrasense
