// The detection worker: asks for lights, prepares frames and lets the detector analyse them.
#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <new>
#include <opencv2/core.hpp>
#include <vector>

#include "access/ModelCodes.h"
#include "logging/Log.h"
#include "platform/win32.h"
#include "vidrasense/FrameFunctions.h"
#include "vidrasense/PassImages.h"
#include "vidrasense/Vidrasense.h"

namespace vidrasense {

namespace {

constexpr const char* kCategory = "Vidrasense.dll";
constexpr int kLevel = 3;
constexpr int kLightTransmitted = 17;
// A pass whose document is moving drops its images while msSinceMoving() is below this: at 60 ms
// they are not analysed, at 100 ms they are.
constexpr std::int64_t kMovingPassIntervalMs = 100;
// What a frame's judgement takes on a bench's lockstep clock: the sensor's thread sees it after
// its next wait, never at the moment it handed the frame over, however fast the machine. Not a
// whole number of milliseconds, so that it never ends together with one of the sensor's waits.
constexpr std::uint64_t kJudgementUs = 4500;

template <typename... Pieces>
void logLine(const Pieces&... pieces) {
    common::log::printStream(std::string(), kLevel, kCategory, pieces...);
}

std::string imageKindName(int kind) {
    switch (kind) {
        case eIM_ImageOriginalIR:
            return "eIM_ImageOriginalIR";
        case eIM_ImageOriginalWHITE:
            return "eIM_ImageOriginalWHITE";
        case eIM_ImageDiffIR:
            return "eIM_ImageDiffIR";
        case eIM_ImageOriginalTR:
            return "eIM_ImageOriginalTR";
        default:
            return "<unknown>";
    }
}

// A light's position in the list is also the index of its frame and of its image in the pass, so
// the list order must stay the order in which the images are added.
struct LightPlan {
    int imageKind;
    std::vector<int> lights;
};

// Modes 2 and 9 settle the plan whatever the state; the other modes choose by the state of the
// previous pass. With a moving document, mode 1 gives one LM_WHITE image and mode 8 the pair of
// LM_IR and LM_OFF. A state without a case keeps eIM_ImageDiffIR.
LightPlan choosePlan(int mode, const VideoDetectionState& local) {
    if (mode == 2)
        return {eIM_ImageOriginalTR, {kLightTransmitted}};
    if (mode == 9)
        return {eIM_ImageOriginalWHITE, {LM_WHITE}};
    int kind = eIM_ImageDiffIR;
    switch (local.state) {
        case eDS_DocumentAbsent:
        case eDS_DocumentPresent:
            kind = mode == 8 ? eIM_ImageDiffIR : eIM_ImageOriginalIR;
            break;
        case eDS_DocumentMoving:
            kind = mode == 1 ? eIM_ImageOriginalWHITE
                             : (mode == 8 ? eIM_ImageDiffIR : eIM_ImageOriginalIR);
            break;
        // The mode plays no part in this state: only the status decides between one image and the
        // pair.
        case eDS_DocumentFix:
            kind = local.status == eDocSt_UnknownDocPresent ? eIM_ImageOriginalIR : eIM_ImageDiffIR;
            break;
        case eDS_DocumentFixWait:
            kind = mode == 0
                       ? eIM_ImageOriginalIR
                       : ((mode == 1 || mode == 8) ? eIM_ImageDiffIR : eIM_ImageOriginalWHITE);
            break;
        default:
            break;
    }
    if (kind == eIM_ImageOriginalIR)
        return {kind, {LM_IR}};
    if (kind == eIM_ImageOriginalWHITE)
        return {kind, {LM_WHITE}};
    // The difference kind needs two frames; LM_OFF comes second, so its image has index 1.
    return {kind, {LM_IR, LM_OFF}};
}

// Lives on the worker thread for one run, from a start to the next stop. It borrows the view, the
// detector and the image buffers, so buffers grown in one run are still there for the next.
class Worker {
public:
    Worker(WorkerView& view, VideoDetection& detector)
        : view_(view),
          detector_(detector),
          images_(view.images->pass),
          frames_(view.images->frames) {
        // The first plan is chosen before the detector has been asked for its state, so this value
        // decides it: in mode 0 that gives a single LM_IR image.
        local_.state = eDS_DocumentAbsent;
        images_.setKeepGoing(&view_.running);
    }

    void pass();

private:
    void applySettings();
    // 0 with images_ filled, else the failing step's result.
    int takeImages(const LightPlan& plan, int& frameScale);
    void checkReaderOpen(std::size_t offIndex);
    void analyse(const LightPlan& plan, int frameScale);
    // Before anything judged from a frame is shown to the sensor.
    void publishing();

    WorkerView& view_;
    VideoDetection& detector_;
    VideoDetectionState local_{};
    // A first pass with any other kind already counts as a change and makes the detector
    // initialise anew.
    int previousKind_ = eIM_ImageDiffIR;
    PassImages& images_;
    // The frames of a pass, one per light; each swaps buffers with the exchange as it comes.
    std::array<cv::Mat, PassImages::kMaxImages>& frames_;
    bool judging_ = false;  // a frame has come that nothing shown yet was judged from
};

// Raises a flag that a later updateImage takes down and answers with 1, so the side that sends the
// frames hears of the failure once.
void noMemory(WorkerView& view) {
    logLine(
        "VideoDetectionThread: no memory for the images of a frame; the next frame tries "
        "again");
    view.allocationFailed = true;
}

// Charges the judging time once for what has come since the last publication. With two lights, the
// first frame is charged before the second light is asked for, the second frame before the
// reader-open value or the result. A publication that directly follows another costs nothing.
void Worker::publishing() {
    if (!judging_)
        return;
    judging_ = false;
    platform::clock::computeFor(kJudgementUs);
}

// Runs once at the start of a pass, so a setting changed while the pass waits for images counts
// from the next one. Exchanging the request for -1 consumes it, and a request stored later stays
// for the next pass.
void Worker::applySettings() {
    detector_.detectMode = view_.detectMode;
    detector_.onlyFormatted = view_.onlyFormatted;
    const int requested = view_.requestedScale.exchange(-1);
    if (requested != -1) {
        detector_.setScale(requested);
        view_.scale = requested;
    }
}

// Returns at the first failure, possibly with fewer images than lights; pass() then skips the
// analysis. The initial 1 makes a plan without lights a failure too.
int Worker::takeImages(const LightPlan& plan, int& frameScale) {
    int status = 1;
    for (std::size_t i = 0; i < plan.lights.size() && i < frames_.size(); ++i) {
        const int light = plan.lights[i];
        cv::Mat& frame = frames_[i];
        publishing();
        // The light has to be published before the wait, or the wait would be for a light that
        // nobody has been asked to switch on.
        view_.shared->setNeedLight(light);
        logLine("VideoDetectionThread: wait image (type = ", lightModeName(light), ")");
        int scale = 0;
        int kind = 0;
        status = view_.exchange->waitImage(light, frame, scale, kind);
        judging_ = judging_ || status == 0;
        logLine("VideoDetectionThread: wait result: ", status);
        // A wait can succeed and still bring an empty frame; that is reported as 1, so it never
        // joins the images.
        if (status != 0 || frame.empty())
            return status != 0 ? status : 1;
        logLine("VideoDetectionThread: bayerType: ", kind);
        status = images_.add(frame, kind, scale);
        if (status != 0)
            return status;
        // The scale that came with the frame replaces the one applySettings may have set, and the
        // view passes it on to the settings command.
        frameScale = scale;
        detector_.setScale(frameScale);
        view_.scale = frameScale;
    }
    return status;
}

// Judges the image taken with LM_OFF. A plan of one other light never gets here, so the published
// value then stays as the last judged pair left it.
void Worker::checkReaderOpen(std::size_t offIndex) {
    logLine("checkReaderOpen.check start");
    const bool open =
        images_.readerOpen(offIndex, detector_.readerOpenThreshold, detector_.readerOpenPercentage);
    logLine("checkReaderOpen.check stop");
    // A stop may have cut the halving of the frame short; its share says nothing then.
    if (!view_.running)
        return;
    publishing();
    view_.shared->setReaderOpen(open ? 1 : 0);
    logLine("checkReaderOpen.check set status");
}

void Worker::analyse(const LightPlan& plan, int frameScale) {
    if (!images_.consistent()) {
        logLine("VideoDetectionThread: images of one pass differ in size or type, skipped");
        return;
    }
    const auto off = std::find(plan.lights.begin(), plan.lights.end(), LM_OFF);
    if (off != plan.lights.end()) {
        const auto index = static_cast<std::size_t>(off - plan.lights.begin());
        // Other image types skip the judgement and leave the published reader value untouched.
        if (images_.type(index) == CV_8UC1)
            checkReaderOpen(index);
    }
    logLine("VideoDetectionThread: image ready, type = ", imageKindName(plan.imageKind));
    // Lack of memory does not end the step: the flag is raised, and the detector's state is still
    // read and published.
    if (images_.analyse(detector_, plan.imageKind, frameScale) == VideoDetection::kNoMemory)
        noMemory(view_);
    view_.scale = detector_.scale();
    detector_.getState(local_);
    publishing();
    view_.shared->setResult(local_);
}

void Worker::pass() {
    // An exception leaves a pass before its final clear, so whatever a failed pass had collected
    // is dropped here.
    images_.clear();
    applySettings();
    logLine("VideoDetectionThread: DocumentStateInt = ", docStateName(local_.state),
            ", DocumentState = ", docStatusName(local_.status));
    const int mode = detector_.detectMode;
    const LightPlan plan = choosePlan(mode, local_);
    if (plan.imageKind != previousKind_) {
        detector_.setInitialised(false);
        previousKind_ = plan.imageKind;
    }
    for (int light : plan.lights)
        logLine("VideoDetectionThread: need image (type = ", lightModeName(light), ")");
    int frameScale = 0;
    const int status = takeImages(plan, frameScale);
    logLine("VideoDetectionThread: check conditions");
    // Read even when no analysis follows, so that the next plan starts from the detector's own
    // state.
    detector_.getState(local_);
    const bool settled =
        local_.state != eDS_DocumentMoving || detector_.msSinceMoving() >= kMovingPassIntervalMs;
    // Mode 9 takes its image without having it analysed. The run flag is read again because a stop
    // may have come during the wait.
    if (settled && mode != 9 && status == 0 && view_.running)
        analyse(plan, frameScale);
    images_.clear();
    if (view_.passed)
        view_.passed();
}

}  // namespace

void prepareDetector(VideoDetection& detector, float kResolution, int deviceThreshold,
                     int deviceType) {
    // The casts assign only the two parameter parts of the detector, which puts them back to their
    // defaults. This has to come first, as it would undo the adjustments below.
    static_cast<VideoDetectionParameter&>(detector) = VideoDetectionParameter();
    static_cast<DocumentDetectionParameter&>(detector) = DocumentDetectionParameter();
    detector.setResolutionDivisor(kResolution);
    DocumentDetect::fillDocumentFormats(detector.documentFormats());
    float minimumSide = detector.minimumSide();
    // Lowers the minimum to the shortest side of any format and never raises it: starting at 60, a
    // format of 50 by 90 gives 50.
    for (const DocumentFormat& format : detector.documentFormats())
        minimumSide = std::min({minimumSide, format.width, format.height});
    detector.setMinimumSide(minimumSide);
    // The detector's moving time follows the system tick, which tests can drive.
    detector.setMillisecondClock([] { return static_cast<std::int64_t>(GetTickCount64()); });
    // A threshold of -1 keeps the default restored above.
    if (deviceThreshold != -1)
        detector.fixDifferenceThreshold = deviceThreshold;
    const auto model = static_cast<std::uint32_t>(deviceType);
    if (IsFullVideoModelCode(model))
        detector.presentChangeThreshold = detector.altPresentChangeThreshold;
    if (model == devices::access::models::kZ32_115 ||
        model == devices::access::models::kZ32_115Second)
        detector.missingEdgeSide = true;
}

// Runs passes until the run flag is cleared. It does not own the detector and only takes it out of
// the view when leaving. If a needed pointer is missing, it returns before any probe is called.
void VideoDetectionThread(WorkerView* view) {
    if (view == nullptr || view->shared == nullptr || view->detector == nullptr ||
        view->exchange == nullptr || view->images == nullptr)
        return;
    if (view->starting)
        view->starting();
    Worker worker(*view, *view->detector);
    while (view->running) {
        // Nothing thrown by one pass may end the host process; the next frames get their turn.
        try {
            worker.pass();
        } catch (const cv::Exception& e) {
            // cv::Exception and std::bad_alloc both derive from std::exception, so their handlers
            // must stand before that one. A failed allocation can arrive as either.
            if (isNoMemory(e))
                noMemory(*view);
            else
                logLine("VideoDetectionThread: pass failed: ", e.what());
        } catch (const std::bad_alloc&) {
            noMemory(*view);
        } catch (const std::exception& e) {
            logLine("VideoDetectionThread: pass failed: ", e.what());
        } catch (...) {
            logLine("VideoDetectionThread: pass failed");
        }
    }
    view->detector = nullptr;
    if (view->ending)
        view->ending();
}

}  // namespace vidrasense
