/*
 * Answers numbered commands that start and stop a detection worker, feed it frames and report its
 * findings as JSON text. A frame's region is copied into the exchange, the worker judges it, and
 * its result comes back through ResultSync, where later commands read it. Commands run under
 * commandLock_, which is let go for the two slow steps: copying a frame and joining a stopped
 * worker. A stop therefore has two halves, stopThread under the lock and joinStopped without it,
 * and joining_ holds back another start or stop in between. The worker uses members of this object
 * through view_, so it must be joined before they go.
 */
#include "vidrasense/Vidrasense.h"

#include <json/value.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <opencv2/core.hpp>
#include <utility>
#include <vector>

#include "access/ModelCodes.h"
#include "config/TarvikConfig.h"
#include "logging/FunctionTrace.h"
#include "logging/Log.h"
#include "logging/Logger.h"
#include "vidrasense/DocPos.h"
#include "vidrasense/FrameFunctions.h"
#include "vidrasense/JsonText.h"

namespace vidrasense {

namespace {

constexpr const char* kCategory = "Vidrasense.dll";
constexpr int kLevel = 3;

// 205 and 1400 are handled alike, as are 206 and 1401.
enum : unsigned {
    kInitModules = 205,
    kReleaseModules = 206,
    kStart = 1400,
    kStop = 1401,
    kDeviceType = 1402,
    kNeedLight = 1403,
    kReaderOpen = 1404,
    kUpdateImage = 1405,
    kSettings = 1406,
};

// Metres across the frame width below and above which a KResolution cannot come from a reader.
constexpr float kMinKResolution = 0.01f;
constexpr float kMaxKResolution = 10.0f;

template <typename... Pieces>
void logLine(const Pieces&... pieces) {
    common::log::printStream(std::string(), kLevel, kCategory, pieces...);
}

// The numbers are spelled out a second time here, so a command added to the enum and to dispatch()
// has to be added to this list too.
std::vector<eProcessGlCommands> servedCommands() {
    std::vector<eProcessGlCommands> commands;
    for (unsigned command : {205u, 206u, 1400u, 1401u, 1402u, 1403u, 1404u, 1405u, 1406u})
        commands.push_back(static_cast<eProcessGlCommands>(command));
    return commands;
}

// The width is what turns pixels into a scale: a frame 1280 pixels wide over 0.128 gives 10000
// pixels per metre.
struct ModelResolution {
    std::uint32_t code;
    float kResolution;
};

namespace models = devices::access::models;

constexpr ModelResolution kResolutions[] = {
    {models::kZ21_115, 0.1670473f},  {models::kZ22_115, 0.1670103f},
    {models::kZ30_000, 0.13860963f}, {models::kZ30_100, 0.13860963f},
    {models::kZ31_000, 0.13430052f}, {models::kZ32_110, 0.14754963f},
    {models::kZ33_110, 0.1450151f},  {models::kZ47_115, 0.13653333f},
    {models::kZ48_115, 0.08752137f}, {models::kZ56_115, 0.1322449f},
    {models::kZ57_115, 0.13860963f}, {models::kZ59_115, 0.128f},
    {models::kZ61_115, 0.14294055f}, {models::kZ67_115, 0.14146718f},
};
// Applies to a device code that has no row in the table.
constexpr float kDefaultKResolution = 0.13003175f;

// Both limits are themselves accepted; infinities and NaN are not.
bool saneKResolution(float k) {
    return std::isfinite(k) && k >= kMinKResolution && k <= kMaxKResolution;
}

}  // namespace

// ResultSync ------------------------------------------------------------------------------------

int ResultSync::setResult(const VideoDetectionState& state) {
    const common::log::FunctionTrace trace(kLevel, "Vidrasense.dll: ResultSync::setResult()");
    // The worker writes and the commands read, so the structure is copied whole under the lock;
    // otherwise a reader could get the new state with the old corners.
    std::lock_guard<std::mutex> guard(resultLock_);
    const std::int32_t spare = result_.spare;
    result_ = state;
    result_.spare = spare;  // the spare word is not part of the result
    return 0;
}

int ResultSync::getResult(VideoDetectionState& state) {
    const common::log::FunctionTrace trace(kLevel, "Vidrasense.dll: ResultSync::getResult()");
    std::lock_guard<std::mutex> guard(resultLock_);
    // The caller's spare word survives the copy, just as the stored one does in setResult.
    const std::int32_t spare = state.spare;
    state = result_;
    state.spare = spare;
    return 0;
}

// The light has a lock of its own, so publishing it does not wait for a result being copied.
void ResultSync::setNeedLight(int light) {
    std::lock_guard<std::mutex> guard(needLightLock_);
    needLight_ = light;
}

int ResultSync::needLight() {
    std::lock_guard<std::mutex> guard(needLightLock_);
    return needLight_;
}

void ResultSync::setReaderOpen(int open) {
    std::lock_guard<std::mutex> guard(readerOpenLock_);
    readerOpen_ = open;
}

int ResultSync::readerOpen() {
    std::lock_guard<std::mutex> guard(readerOpenLock_);
    return readerOpen_;
}

// Vidrasense ------------------------------------------------------------------------------------

Vidrasense::Vidrasense()
    : IProcessFunction(servedCommands()), replies_(std::make_shared<ReplyTexts>()) {
    // The view holds plain pointers to members of this object, which the worker uses without
    // owning them.
    view_.exchange = &exchange_;
    view_.images = &workerImages_;
}

// The starting, ending and passed hooks are copied into the view by the next start, so a running
// worker keeps its old ones. The stopping hook is read at the stop itself and takes effect at
// once.
void Vidrasense::setWorkerProbe(WorkerProbe probe) {
    std::lock_guard<std::mutex> guard(commandLock_);
    probe_ = std::move(probe);
}

std::size_t Vidrasense::replyTextCount() const {
    return replies_->count();
}

// Stops in the same two halves as process(): under the lock first, then the join without it,
// because joinStopped takes the lock itself.
Vidrasense::~Vidrasense() {
    try {
        std::unique_lock<std::mutex> guard(commandLock_);
        std::thread worker = stopThread(guard);
        guard.unlock();
        joinStopped(std::move(worker));
    } catch (...) {
        // Nothing can be reported while the module goes away.
    }
    // A stop has already moved the detector out; one is still here if a start created it but could
    // not start its thread.
    detectorOwner_.reset();
}

// Used when a start finds no detector, so a running worker keeps the one it has.
void Vidrasense::setDetectorFactory(DetectorFactory factory) {
    std::lock_guard<std::mutex> guard(commandLock_);
    detectorFactory_ = std::move(factory);
}

// Runs one command under the lock and joins a stopped worker afterwards, so a stop returns only
// when the thread has ended. The pointer in p4 is read for the log only if the command reported
// that it stored a text there.
int Vidrasense::process(unsigned command, void* p1, const char* p2, int /*p3*/, void* p4) {
    std::unique_lock<std::mutex> guard(commandLock_);
    logLine("Vidrasense::process start");
    bool replied = false;
    std::thread stopped;
    const int result = dispatch(command, p1, p2, p4, replied, guard, stopped);
    if (replied)
        logLine("Vidrasense::process result json = ", *static_cast<const char**>(p4));
    logLine("Vidrasense::process stop, result=", result);
    // The worker ends without the command lock, so that other threads' commands go on.
    guard.unlock();
    joinStopped(std::move(stopped));
    return result;
}

int Vidrasense::dispatch(unsigned command, void* p1, const char* p2, void* p4, bool& replied,
                         std::unique_lock<std::mutex>& guard, std::thread& stopped) {
    switch (command) {
        case kInitModules:
        case kStart:
            init();
            startThread(guard);
            return 0;
        case kReleaseModules:
        case kStop:
            // The thread is handed up to process(), since joining it here would hold the command
            // lock for as long as the worker needs to finish.
            stopped = stopThread(guard);
            return 0;
        case kDeviceType:
            return setDeviceTypeCommand(p2);
        case kNeedLight:
            replied = needLightAndState(p4) == 0;
            return replied ? 0 : 1;
        case kReaderOpen:
            replied = readerOpen(p4) == 0;
            return replied ? 0 : 1;
        case kUpdateImage: {
            const int result = updateImage(p1, p2, p4, guard);
            replied = result == 0;
            return result;
        }
        case kSettings:
            return settings(p2);
        default:
            return 1;
    }
}

// Each start comes through here, but only the first one does the work.
int Vidrasense::init() {
    if (initialised_)
        return 0;
    logLine("Vidrasense::init() Start");
    initialised_ = true;
    common::log::Logger::instance()->setEnabledIfNotExplicit(
        common::config::isLogToDebugViewEnabled());
    setSleepTimes();
    logLine("Vidrasense::init() Stop");
    return 0;
}

// The values updateImage chooses from by document state; a fixed document gets 0 and needs no
// entry.
void Vidrasense::setSleepTimes() {
    sleepTimeAbsent_ = 100;
    sleepTimeMoving_ = 50;
    sleepTimeOther_ = 100;
}

// Builds or reuses the detector, fills the view from it and only then creates the thread, so the
// first pass finds complete settings. Waiting for joining_ releases the lock, which joinStopped
// needs to clear that flag. A start while a worker runs changes nothing.
int Vidrasense::startThread(std::unique_lock<std::mutex>& guard) {
    // A worker still ending after a stop shares the view and the exchange with a new one.
    joined_.wait(guard, [this] { return !joining_; });
    if (view_.running)
        return 0;
    view_.shared = &sync_;
    // A stop takes the detector away, so a start after it builds a new one with the current device
    // values. One left by a start whose thread could not be created is used again.
    if (!detectorOwner_) {
        detectorOwner_ = detectorFactory_ ? detectorFactory_() : std::make_shared<VideoDetection>();
        // The settings are complete before the worker exists, so a 1406 sent right after the
        // start is never overwritten by them.
        prepareDetector(*detectorOwner_, kResolution_, deviceThreshold_, deviceType_);
        // The buffers come from the detector of the previous run, which gave them back in
        // joinStopped.
        detectorOwner_->adoptImages(std::move(workerImages_.detection));
    }
    // A stop ends an analysis in progress instead of waiting for it.
    detectorOwner_->setKeepGoing(&view_.running);
    view_.detector = detectorOwner_.get();
    view_.detectMode = detectorOwner_->detectMode;
    view_.onlyFormatted = detectorOwner_->onlyFormatted;
    view_.scale = detectorOwner_->scale();
    // Drops a scale request that the last run did not take, which the new worker would otherwise
    // apply in its first pass.
    view_.requestedScale = -1;
    exchange_.clearStop();
    view_.starting = probe_.starting;
    view_.ending = probe_.ending;
    view_.passed = probe_.passed;
    // Set before the thread exists, because the worker tests it before its first pass and would
    // leave at once if it were still false.
    view_.running = true;
    try {
        worker_ = std::thread(VideoDetectionThread, &view_);
    } catch (...) {
        // Without this a later start would believe that a worker is running and return without
        // creating one.
        view_.running = false;
        view_.detector = nullptr;
        throw;
    }
    return 0;
}

// Waits for a join in progress first, so a second stop returns only after the first one's worker
// is gone. If nothing runs it returns an empty thread, which joinStopped ignores.
std::thread Vidrasense::stopThread(std::unique_lock<std::mutex>& guard) {
    joined_.wait(guard, [this] { return !joining_; });
    if (!view_.running)
        return {};
    if (probe_.stopping && worker_.joinable())
        probe_.stopping(worker_.native_handle());
    // The flag first: a worker woken by the stop must find it cleared, or it runs empty passes
    // until the flag is.
    view_.running = false;
    exchange_.requestStop();
    // The worker clears the view's detector when it leaves; the detector goes with the thread.
    stoppingDetector_ = std::move(detectorOwner_);
    // Has to be read before the move below, after which worker_ is no longer joinable.
    joining_ = worker_.joinable();
    return std::move(worker_);
}

// Must be called without the command lock, which it takes only after the join. From then on no
// thread uses the detector, so its buffers can be taken back.
void Vidrasense::joinStopped(std::thread worker) {
    if (!worker.joinable())
        return;
    worker.join();
    std::lock_guard<std::mutex> guard(commandLock_);
    view_.detector = nullptr;
    // The detector goes; its buffers stay for the next one.
    if (stoppingDetector_)
        workerImages_.detection = stoppingDetector_->takeImages();
    stoppingDetector_.reset();
    joining_ = false;
    // A start and a stop can both be waiting, so all are woken; each tests joining_ again under
    // the lock.
    joined_.notify_all();
}

int Vidrasense::setDeviceTypeCommand(const char* p2) {
    Json::Value root;
    if (parseJsonText(p2, &root) != 0)
        return 1;
    // A missing or zero DeviceType leaves the device values as they are and still counts as
    // success.
    const int code = root.get("DeviceType", 0).asInt();
    if (code != 0)
        setDeviceType(code);
    return 0;
}

// The resolution counts from the next frame and replaces one given through the settings. The type
// and the threshold reach a detector only when it is prepared, so a running one keeps its old
// values.
void Vidrasense::setDeviceType(int code) {
    logLine("setDeviceType:: Start");
    deviceType_ = code;
    const auto model = static_cast<std::uint32_t>(code);
    deviceThreshold_ = model == models::kZ47_115 ? 30 : 40;
    // Set before the search, so that an unknown code does not keep the previous device's value.
    kResolution_ = kDefaultKResolution;
    for (const ModelResolution& row : kResolutions) {
        if (row.code == model)
            kResolution_ = row.kResolution;
    }
    logLine("setDeviceType:: Stop");
}

int Vidrasense::getNeedLight() {
    const int light = sync_.needLight();
    logLine("Vidrasense::getNeedLight -> ", lightModeName(light));
    return light;
}

// Turns corners given as shares of the region into shares of the whole frame. In a frame 1000
// wide, with a region 500 wide starting at 200, a corner at 0.5 becomes (250 + 200) / 1000 = 0.45.
// It divides by the frame size, so callers make sure that this is not zero.
void Vidrasense::mapCorners(VideoDetectionState& state) const {
    const float width = static_cast<float>(m_imageSizeIn[0]);
    const float height = static_cast<float>(m_imageSizeIn[1]);
    for (int i = 0; i < 4; ++i) {
        state.corners[2 * i] =
            (static_cast<float>(m_imageROIPix[2]) * state.corners[2 * i] + m_imageROIPix[0]) /
            width;
        state.corners[2 * i + 1] =
            (static_cast<float>(m_imageROIPix[3]) * state.corners[2 * i + 1] + m_imageROIPix[1]) /
            height;
    }
}

void Vidrasense::getStatus(VideoDetectionState& state) {
    sync_.getResult(state);
    // Without a frame size or with an empty region the corners stay as the worker stored them, and
    // the reply is still sent.
    if (m_imageSizeIn[0] != 0 && m_imageSizeIn[1] != 0 && m_imageROIPix[2] != 0 &&
        m_imageROIPix[3] != 0)
        mapCorners(state);
    else
        logLine("Vidrasense::getStatus error with m_imageROIPix or m_imageSizeIn!!!");
    logLine("Vidrasense::getStatus status = ", docStatusName(state.status));
}

// The callers build their text in a local string, so the pointer given out has to come from the
// copy that replies_ keeps.
const char* Vidrasense::storeReply(const std::string& text) {
    return replies_->store(text);
}

// Light and state are read under separate locks, so the worker may publish between the two and
// they need not stem from the same moment.
int Vidrasense::needLightAndState(void* p4) {
    if (p4 == nullptr)
        return 1;
    const int light = getNeedLight();
    const int detectMode = view_.detectMode;
    const bool attached = view_.running && detectorOwner_;
    // The mode counts only while a worker runs; a full video model gives 1 in any mode, running or
    // not.
    const int lightOffAfter = (attached && (detectMode == 1 || detectMode == 9)) ||
                                      IsFullVideoModelCode(static_cast<std::uint32_t>(deviceType_))
                                  ? 1
                                  : 0;
    VideoDetectionState state{};
    getStatus(state);
    Json::Value root(Json::objectValue);
    root["NeedLight"] = light;
    root["LightOffAfter"] = lightOffAfter;
    root["DetectStatus"] = state.status;
    Json::Value pos(Json::objectValue);
    docPosToJson(docPosFromState(state), pos);
    root["DocPos"] = pos;
    std::string text;
    jsonToCompactString(root, text);
    *static_cast<const char**>(p4) = storeReply(text);
    return 0;
}

int Vidrasense::readerOpen(void* p4) {
    if (p4 == nullptr)
        return 1;
    const int open = sync_.readerOpen();
    logLine("Vidrasense::isReaderOpen -> ", open);
    Json::Value root(Json::objectValue);
    root["IsReaderOpen"] = open;
    std::string text;
    jsonToCompactString(root, text);
    *static_cast<const char**>(p4) = storeReply(text);
    return 0;
}

// Hands one frame to the worker and answers with what is known already. The reply is built from
// the result read before the hand-over, so it speaks of earlier frames, never of this one.
int Vidrasense::updateImage(void* p1, const char* p2, void* p4,
                            std::unique_lock<std::mutex>& guard) {
    if (p1 == nullptr || p4 == nullptr)
        return 1;
    const VideoFrameDesc& desc = *static_cast<const VideoFrameDesc*>(p1);
    const int channels = desc.kind == kImageKindColour ? 3 : 1;
    // The size is multiplied in 64 bits: 30000 x 30000 x 3 is 2.7 billion, more than an int holds,
    // and is refused here instead of wrapping round.
    if (desc.pixels == nullptr || desc.width <= 0 || desc.height <= 0 ||
        static_cast<std::int64_t>(desc.width) * desc.height * channels >
            std::numeric_limits<int>::max())
        return 1;
    // This limit counts pixels without channels, so it is the same for grey and colour frames.
    if (static_cast<std::int64_t>(desc.width) * desc.height > kMaxFramePixels) {
        logLine("Vidrasense::updateImage: frame of ", desc.width, " x ", desc.height,
                " pixels refused, more than ", kMaxFramePixels);
        return 1;
    }
    Json::Value root;
    if (parseJsonText(p2, &root) != 0)
        return 1;
    const int lightType = root.get("ImageLigthType", 0).asInt();

    common::log::FunctionTrace trace(kLevel, "Vidrasense::updateImage");
    VideoDetectionState state{};
    sync_.getResult(state);
    view_.lastImageKind = desc.kind;
    // Wraps the caller's pixels without copying them, with rows following each other without
    // padding. They must stay valid until handOver returns.
    const cv::Mat whole(desc.height, desc.width, CV_8UC(channels),
                        const_cast<std::uint8_t*>(desc.pixels));
    // Kept beyond this command, because getStatus maps the corners with the size of the latest
    // frame.
    m_imageSizeIn[0] = desc.width;
    m_imageSizeIn[1] = desc.height;
    const int frameScale = frameScaleOf(static_cast<float>(desc.width) / kResolution_);

    const float left = m_imageROI[0], top = m_imageROI[1], right = m_imageROI[2],
                bottom = m_imageROI[3];
    cv::Mat handed = whole;
    // The vertical edges are stored measured from the bottom, so the stored top is normally the
    // larger one; that is why bottom is tested against 0 and top against 1.
    if (left >= 0.0f && bottom >= 0.0f && right <= 1.0f && top <= 1.0f) {
        trace.log(kLevel, "m_imageROI updated");
        // The stored values lie in [0, 1], so the region never leaves the frame.
        const int a = static_cast<int>(desc.width * left);
        const int b = static_cast<int>(desc.width * right);
        const int c = static_cast<int>(desc.height * top);
        const int d = static_cast<int>(desc.height * bottom);
        // The smaller edge becomes the origin, whichever it is. With a height of 800, a stored top
        // of 0.75 and bottom of 0.5 give 600 and 400: the region starts at row 400 and is 200
        // high.
        m_imageROIPix[0] = std::min(a, b);
        m_imageROIPix[1] = std::min(c, d);
        m_imageROIPix[2] = std::abs(a - b);
        m_imageROIPix[3] = std::abs(c - d);
        // Still a window on the caller's pixels; no row is copied before handOver.
        handed =
            whole(cv::Rect(m_imageROIPix[0], m_imageROIPix[1], m_imageROIPix[2], m_imageROIPix[3]));
        if (m_imageROIPix[2] != 0 && m_imageROIPix[3] != 0)
            mapCorners(state);
    } else {
        trace.log(kLevel, "m_imageROI error updated");
    }

    // The copy may allocate and first-touch a whole frame (a module's first frames); the other
    // threads' commands, a stop above all, go on meanwhile.
    bool copied = false;
    guard.unlock();
    try {
        exchange_.handOver(handed, lightType, frameScale, desc.kind);
        copied = true;
    } catch (const cv::Exception& e) {
        // Any other OpenCV error goes on to the caller of process(); the guard knows that it is
        // unlocked, so unwinding does not unlock twice.
        if (!isNoMemory(e))
            throw;
    } catch (const std::bad_alloc&) {
    }
    guard.lock();
    if (!copied) {
        logLine("Vidrasense::updateImage: no memory for a copy of the frame of ", desc.width, " x ",
                desc.height, ", not handed over");
        return 1;
    }
    // Reading the flag also clears it, so one failure is reported once. The present frame has
    // already been handed over; only its reply is given up.
    if (view_.allocationFailed.exchange(false)) {
        logLine(
            "Vidrasense::updateImage: the worker had no memory for its images of an earlier "
            "frame; this frame tries again");
        return 1;
    }

    // States not named below, such as eDS_DocumentFixWait, keep this value.
    int sleep = sleepTimeOther_;
    if (state.state == eDS_DocumentAbsent)
        sleep = sleepTimeAbsent_;
    else if (state.state == eDS_DocumentMoving)
        sleep = sleepTimeMoving_;
    else if (state.state == eDS_DocumentFix)
        sleep = 0;

    Json::Value reply(Json::objectValue);
    reply["SleepTime"] = sleep;
    reply["DetectStatus"] = state.status;
    Json::Value pos(Json::objectValue);
    docPosToJson(docPosFromState(state), pos);
    reply["DocPos"] = pos;
    std::string text;
    jsonToCompactString(reply, text);
    *static_cast<const char**>(p4) = storeReply(text);
    return 0;
}

// Changes only what the text names. The region and the resolution are kept whether or not a worker
// runs; mode, format choice and scale go to a running worker and are otherwise dropped.
int Vidrasense::settings(const char* p2) {
    const bool attached = view_.running && detectorOwner_;
    // The current values stand in for members that the text leaves out.
    int onlyFormatted = attached ? view_.onlyFormatted.load() : 0;
    int scale = attached ? view_.scale.load() : 0;
    if (p2 != nullptr)
        logLine("Vidrasense::process SetDetectMode p_paramIn2 = ", p2);
    Json::Value root;
    if (parseJsonText(p2, &root) != 0) {
        logLine("Vidrasense::process SetDetectMode Error");
        return 1;
    }
    const bool isObject = root.isObject();
    // A text that parses to something other than an object, a bare number for instance, counts as
    // having no members, since looking one up in it would throw.
    auto member = [&](const char* name) { return isObject ? root[name] : Json::Value(); };

    // Every value is read before anything changes, so a refused region changes nothing.
    const Json::Value roi = member("ImageROI");
    float newRoi[4] = {};
    if (!roi.isNull()) {
        // An edge left out of the region counts as 0.
        const float values[4] = {roi.get("left", 0.0f).asFloat(), roi.get("top", 0.0f).asFloat(),
                                 roi.get("right", 0.0f).asFloat(),
                                 roi.get("bottom", 0.0f).asFloat()};
        for (float value : values) {
            // Tested before clamping, which would turn an infinity into the edge 1 and hide the
            // error.
            if (!std::isfinite(value)) {
                logLine("Vidrasense::process SetDetectMode Error");
                return 1;
            }
        }
        const auto clamp01 = [](float v) { return std::min(1.0f, std::max(0.0f, v)); };
        newRoi[0] = clamp01(values[0]);
        // Turns the distance from the top into one from the bottom, the form updateImage expects:
        // 0.25 is stored as 0.75.
        newRoi[1] = 1.0f - clamp01(values[1]);
        newRoi[2] = clamp01(values[2]);
        newRoi[3] = 1.0f - clamp01(values[3]);
    }
    // -1 stands for no change, so a mode of -1 in the text has the same effect as none.
    const int detectMode = member("DetectMode").isNull() ? -1 : member("DetectMode").asInt();
    if (!member("DetectOnlyFormattedDoc").isNull())
        onlyFormatted = member("DetectOnlyFormattedDoc").asInt();
    const int frameMode =
        member("VideodetectionFrameMode").isNull() ? 0 : member("VideodetectionFrameMode").asInt();
    if (!member("VideodetectionFramePpm").isNull())
        scale = member("VideodetectionFramePpm").asInt();
    const bool hasK = !member("VideodetectionKResolution").isNull();
    const float k = hasK ? member("VideodetectionKResolution").asFloat() : 0.0f;

    if (!roi.isNull()) {
        logLine("Vidrasense::process SetDetectMode set ImageROI");
        std::copy(newRoi, newRoi + 4, m_imageROI);
    }
    // Any mode but 0 only sets the shown status back; the other fields of the result are written
    // back as read. The worker's next result replaces it.
    if (frameMode != 0) {
        VideoDetectionState state{};
        sync_.getResult(state);
        state.status = eDocSt_NotReady;
        sync_.setResult(state);
    }
    // Zero means no change. A value out of range is logged and skipped, and the rest of the
    // settings still apply.
    if (hasK && k != 0.0f) {
        if (saneKResolution(k))
            kResolution_ = k;
        else
            logLine("Vidrasense::process SetDetectMode KResolution out of range: ", k);
    }
    if (detectMode != -1)
        setSleepTimes();
    if (attached) {
        if (detectMode != -1)
            view_.detectMode = detectMode;
        view_.onlyFormatted = onlyFormatted;
        // Also set when the text names no scale: the worker is then asked for the scale it last
        // showed.
        view_.requestedScale = scale;
    }
    return 0;
}

}  // namespace vidrasense
