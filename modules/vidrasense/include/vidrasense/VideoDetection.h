// Frame-by-frame decision whether a document lies under the camera, moves, or rests, and where.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>

#include "vidrasense/DetectionStates.h"
#include "vidrasense/DocumentDetect.h"
#include "vidrasense/VideoDetectionParameter.h"

namespace vidrasense {

// The buffers of a detector's frames and work images, kept apart from its state so that a later
// detector can take them over and find its memory already touched.
struct DetectionImages {
    cv::Mat current;  // smoothed current frame, 32-bit float
    cv::Mat previous;
    cv::Mat reference;
    cv::Mat background;
    cv::Mat half;
    cv::Mat smoothed;
    cv::Mat mask;
    cv::Mat crop;
    cv::Mat changed;
    cv::Mat difference;
    cv::Mat documentMask;
};

// The video document state machine. Owns its frame buffers; fed by one worker thread only and
// has no lock of its own.
class VideoDetection : public VideoDetectionParameter, public DocumentDetect {
public:
    // analyzeFrame's answer for a frame it cannot analyse (empty, wrong type, sizes apart).
    static constexpr int kInvalidFrame = -1;
    // checkMoving's answer when a passport page's clearing area leaves the change image.
    static constexpr int kClearingAreaOutside = 12;
    // analyzeFrame's answer when a stop came between two of its passes over the frame; nothing
    // judged from the frame is kept.
    static constexpr int kStopped = -2;
    // analyzeFrame's answer when an image of the frame's size could not be allocated; a size
    // whose frame buffers were refused is not kept, so the next frame makes them again.
    static constexpr int kNoMemory = -3;

    using MillisecondClock = std::function<std::int64_t()>;

    VideoDetection();
    virtual ~VideoDetection() = default;

    // Returns 0, kStopped when a stop came while it made the frame buffers, or kNoMemory when
    // one of them could not be allocated (all of them freed); either way the size is taken again
    // by the next frame.
    int setMode(int width, int height);
    // frame: the 8-bit image to analyse; reference: the worker's second image of the same size,
    // smoothed in place when a document becomes present; kind: the worker's image kind.
    virtual int analyzeFrame(const cv::Mat& frame, cv::Mat& reference, int kind);
    void getState(VideoDetectionState& state) const;

    // Each gives up, changing nothing, when a stop comes while it makes its buffers; checkMoving
    // then returns kStopped.
    int checkMoving(cv::Mat& changeMask);
    void checkAbsence(cv::Mat& mask);
    void checkFix(const cv::Mat& referenceFrame, cv::Mat& mask);

    void markMovingTime();
    std::int64_t msSinceMoving() const;
    // Replaces the steady clock (milliseconds) behind the moving time, for tests.
    void setMillisecondClock(MillisecondClock clock);

    // The two areas of a passport page's change image that do not count as motion.
    static std::array<cv::Rect, 2> id3ClearingAreas(int columns, int rows);

    // Hands the buffers over, to a later detector; this one keeps none and starts over.
    DetectionImages takeImages();
    // Takes over a former detector's buffers; their contents count for nothing, the sizes kept
    // by this detector stay as they are.
    void adoptImages(DetectionImages images);

    bool initialised() const { return initialised_; }
    void setInitialised(bool initialised) { initialised_ = initialised; }
    int scale() const { return scale_; }
    void setScale(int scale) { scale_ = scale; }
    float resolutionDivisor() const { return resolutionDivisor_; }
    void setResolutionDivisor(float divisor) { resolutionDivisor_ = divisor; }
    std::int64_t movingTime() const { return movingTime_; }
    const cv::RotatedRect& documentRect() const { return documentRect_; }
    const DocumentPosition& foundPosition() const { return foundPosition_; }

    int docStatus = eDocSt_NotReady;
    int m_docStatusInt = eDS_DocumentFix;

protected:
    int refuseMode(int width, int height);
    int analyzeSmoothed(const cv::Mat& smoothed, cv::Mat& reference, int kind);
    void updateStatus(cv::Mat& reference);
    // Share of the smoothed frame's pixels brighter than the background threshold.
    double litFraction(const cv::Mat& smoothed);
    // The current frame as floats, converted from the smoothed frame when not yet.
    const cv::Mat& currentFrame();
    // checkMoving's verdict on the share of changed pixels.
    int judgeChange(double kChange, cv::Mat& changeMask);
    // Gives crop the size of the document rectangle's upright crop of src; false when stopped.
    bool makeCrop(const cv::Mat& src, cv::Mat& crop);

    bool initialised_ = false;
    int width_ = 0;
    int height_ = 0;
    float resolutionDivisor_ = 0.0f;
    int scale_ = 0;
    cv::Mat current_;            // smoothed current frame, 32-bit float
    bool currentStale_ = false;  // current_ not yet converted from smoothed_
    int lastImageKind_ = -1;
    cv::Mat previous_;    // smoothed previous frame, 8-bit
    cv::Mat reference_;   // frame the document was found or fixed in, 8-bit
    cv::Mat background_;  // running average of the empty scene, 32-bit float
    std::int64_t movingTime_ = 0;
    DocumentPosition reportedPosition_{};
    DocumentPosition foundPosition_{};
    DocumentPosition fixedPosition_{};
    cv::RotatedRect documentRect_;
    MillisecondClock clock_;
    // Work buffers kept from frame to frame.
    cv::Mat half_;  // the smoothing's half-size image
    cv::Mat smoothed_;
    cv::Mat mask_;
    cv::Mat crop_;
    cv::Mat changed_;
    cv::Mat difference_;
    cv::Mat documentMask_;
};

}  // namespace vidrasense
