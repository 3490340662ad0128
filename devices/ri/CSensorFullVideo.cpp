// The older readers' full-video presence sensor: live-video frames judged by the detection
// module on the sensor's polling thread.
#include "ri/CSensorFullVideo.h"

#include <platform/win32.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <opencv2/core.hpp>
#include <system_error>

#include "access/ModelTables.h"
#include "ci/IVideoChip.h"
#include "modularity/ModuleOrchestrator.h"
#include "ri/CVideoChip.h"
#include "ri/Logging.h"
#include "vidrasense/Adaptors.h"
#include "vidrasense/Vidrasense.h"

namespace ri {
namespace {

constexpr int kModuleNotStarted = -23;
// setBrightness() compares the chip id with this to choose the register layout for the exposure.
constexpr int kChipEightBit = 0x96B1;
constexpr int kLightOff = 0;
constexpr int kLightWhite = 1;
constexpr int kLightInfrared = 2;
// A request from the detection module for two frames, one under infrared and one dark. It is not a
// mode for setLight(); GetStateReal turns it into kLightInfrared for the first frame.
constexpr int kLightInfraredThenOff = 31;
// The module's verdicts on a frame: kStatusFound and kStatusReady bring a position with them,
// kStatusReady makes the document present, and kStatusNone and kStatusMovingReady make it absent.
constexpr int kStatusNone = 0;
constexpr int kStatusFound = 1;
constexpr int kStatusReady = 11;
constexpr int kStatusMovingReady = 12;
constexpr int kFrameKindRaw = 2;
constexpr int kNotificationImage = 2;
constexpr int kParamTenBit = 11;
constexpr int kParamDeviceType = 4;
constexpr unsigned kModuleStop = 1401;
constexpr std::uint8_t kControllerRelease = 0x41;

constexpr vidrasense::DocPos kResetPosition{
    {0.5f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, 1.0f, 1.0f, 0, 0};

// The module's worker is stopped and joined; nothing it answers matters to the sensor.
void stopModule() {
    // An exception from the module is logged and dropped here, so that Uninitialize still gets to
    // switch off the light, close the event and release the controller.
    try {
        common::modularity::ModuleOrchestrator::instance().processgl(
            static_cast<eProcessGlCommands>(kModuleStop), nullptr, nullptr, 0, nullptr);
    } catch (...) {
        logLine("CSensorFullVideo::Uninitialize: ERROR - processgl(1401)");
    }
}

}  // namespace

CSensorFullVideo::CSensorFullVideo() {
    docPos_ = kResetPosition;
}

// Stopped here and not left to the base destructor, because the thread's cycle uses the frame
// buffers and other members of this class, which are already gone when the base destructor runs.
CSensorFullVideo::~CSensorFullVideo() {
    StopThread();
}

// The flag falls before the thread is ended, so mayReport() already refuses further reports from a
// round that is still finishing.
void CSensorFullVideo::StopThread() {
    keepRunning_ = false;
    CSensor::StopThread();
}

bool CSensorFullVideo::stopThreadWithin() {
    keepRunning_ = false;
    return CSensor::stopThreadWithin();
}

// Works in two holds of the section: the first covers the reader's accessors and bind(), the
// second the setup under the lock now bound. The chip and the model must be known before the
// module is started, and the thread comes last because its rounds use all of it.
int CSensorFullVideo::Initialize(IReaderDevice* reader, int bPrepareThread) {
    if (reader == nullptr)
        return kBadArgument;
    const hostthread::ActionHold action =
        enterAction("CSensorFullVideo::Initialize");
    if (!action.owns_lock())
        return kFailed;
    // Bound already, a sensor thread may hold the section inside the host's function: it is
    // entered first, within the bound, and held (recursively) through the reader's accessors.
    std::unique_lock<CriticalSection> entered = enterWithin();
    if (sectionBusy(entered, "CSensorFullVideo::Initialize"))
        return kFailed;
    if (reader->GetUsbDevice() == nullptr) {
        logLine("CSensorFullVideo::Initialize: ERROR - USBDevice interface is NULL");
        return kNoInterface;
    }
    IVideoChip* chip = reader->GetVideoChip();
    if (chip == nullptr) {
        logLine("CSensorFullVideo::Initialize: ERROR - VideoChip interface is NULL");
        return kNoInterface;
    }
    ILight* light = reader->GetLight(false);
    if (light == nullptr) {
        logLine("CSensorFullVideo::Initialize: ERROR - Light interface is NULL");
        return kNoInterface;
    }
    if (!binding_.bind(reader))
        return kNoLock;
    // Let go before reaping, because an ending thread may need the section to finish, and because
    // bind() may have changed which lock applies.
    entered = {};
    reapThread();
    const std::unique_lock<CriticalSection> guard = enterWithin();
    if (sectionBusy(guard, "CSensorFullVideo::Initialize"))
        return kFailed;
    // Written only when they change: a running thread may be reading them.
    if (chip_ != chip)
        chip_ = chip;
    if (light_ != light)
        light_ = light;
    if (const int r = reader->ReadDeviceParam(kParamDeviceType, &deviceType_); r != kOk)
        return r;
    logLine("CSensorFullVideo::Initialize: Device type = 0x%x", deviceType_);
    if (const int r = light_->GetVersion(&lightVersion_, false); r != kOk)
        return r;
    logLine("CSensorFullVideo::Initialize: Sensor version = 0x%x", lightVersion_);
    int second = 0;
    if (const int r = chip_->GetVersion(&chipId_, &second); r != kOk) {
        logLine("CSensorFullVideo::PrepareThread: ERROR - GetVersion()");
        return r;
    }
    // Other video chips are refused before the module or the camera settings are touched.
    if (chipId_ != kChipMt9t001 && chipId_ != kChipWide)
        return kNoInterface;
    // The module gets the model code, made from the device type and the chip id, before
    // processglInit() is called.
    int model = static_cast<int>(ModelCodeForSensor(deviceType_, chipId_));
    vidrasense::processFunc(1, &model, nullptr, nullptr, nullptr, nullptr);
    if (const int r = SetDefaultExposureAndGain(); r != kOk)
        return r;
    // Only the MT9T001 keeps its exposure in register 9; the other chip's default is never used.
    if (chipId_ == kChipMt9t001) {
        std::uint8_t value[2] = {};
        // The count goes in as the room available and is compared afterwards: after a read of any
        // other length the earlier default stays. The high byte comes first, so 0x01 0x90 gives 1
        // * 256 + 144 = 400.
        unsigned count = sizeof value;
        if (const int r = chip_->GetRegisters(value, &count, 9); r != kOk)
            return r;
        if (count == sizeof value)
            defaultExposure_ = value[0] * 256 + value[1];
    }
    if (processglInit() != 0)
        return kModuleNotStarted;
    return bPrepareThread == 1 ? prepareThread() : kOk;
}

// Enters the section itself, which nests when Initialize or RunSensor already holds it. The
// results of the device calls are not examined, so the one failure reported is a section that
// could not be entered.
int CSensorFullVideo::SetDefaultExposureAndGain() {
    const std::unique_lock<CriticalSection> guard = enterWithin();
    if (sectionBusy(guard, "CSensorFullVideo::SetDefaultExposureAndGain"))
        return kFailed;
    logLine("CSensorFullVideo::SetDefaultExposureAndGain(): START");
    const int eightBit = 0;
    binding_.reader->WriteDeviceParam(kParamTenBit, &eightBit);
    int mode = 0;
    chip_->GetPreferredVideoMode(frameKind_, &mode);
    binding_.reader->RestoreSettings(mode, kLightInfrared, 1, 0);
    binding_.reader->Synchronized();
    logLine("CSensorFullVideo::SetDefaultExposureAndGain(): END(%d)", kOk);
    return kOk;
}

// Scales the default exposure and writes it in the chip's own layout. A default of 400 with a
// correction of 1.0 gives e = 401 (0x191): the MT9T001 gets 09 01 91, high byte first. The
// eight-bit chip gets 8 * 401 = 3208 (0x0C88) as the pairs 2D 88 and 2E 0C, low byte first. The
// added 1 keeps the value above zero when the product is zero.
void CSensorFullVideo::setBrightness() {
    const int e =
        static_cast<int>(static_cast<float>(defaultExposure_) * brightnessCorrection_ + 1.0f);
    if (chipId_ == kChipEightBit) {
        const int v = 8 * e;
        const std::uint8_t entries[8] = {0x10, 0x83,
                                         0x00, 0x00,
                                         0x2D, static_cast<std::uint8_t>(v & 0xFF),
                                         0x2E, static_cast<std::uint8_t>(v / 256)};
        chip_->SetRegisters(entries, sizeof entries);
        logLine(
            "CSensorFullVideo::SetBrightness: m_fBrightnessCorrection = %6.3f   buf = {.. %02X, "
            "...  %02X}",
            brightnessCorrection_, v & 0xFF, v / 256);
    } else if (chipId_ == kChipMt9t001) {
        const std::uint8_t entry[3] = {0x09, static_cast<std::uint8_t>(e / 256),
                                       static_cast<std::uint8_t>(e & 0xFF)};
        chip_->SetRegisters(entry, sizeof entry);
        logLine(
            "CSensorFullVideo::SetBrightness: m_fBrightnessCorrection = %6.3f   buf = {%02X, "
            "%02X, %02X}",
            brightnessCorrection_, entry[0], entry[1], entry[2]);
    } else {
        return;
    }
    binding_.reader->Synchronized();
}

// Unlike the base version it needs no calibration. The thread gets two functions: cycle() measures
// inside the critical section, and afterCycle() tells the host outside it and gives the pause.
int CSensorFullVideo::prepareThread() {
    logLine("CSensorFullVideo::PrepareThread: START");
    if (!makeEvent()) {
        logLine("CSensorFullVideo::PrepareThread: END(%d)", kNoThread);
        return kNoThread;
    }
    logLine("CSensorFullVideo::PrepareThread: Event DOCUMENT_PRESENCE_EVENT was created");
    // A thread asked to end from its own callback is replaced, not kept.
    if (thread_ == nullptr || thread_->terminating()) {
        // Set before the thread exists, because a round that finds it false reports nothing.
        keepRunning_ = true;
        try {
            makeThread(
                kStartDelayMs, [this] { return cycle(); }, [this](int) { return afterCycle(); });
        } catch (const std::system_error&) {
            // The system refused a new thread; the exception is turned into a result code so that
            // it does not reach the host.
            logLine("CSensorFullVideo::PrepareThread: END(%d)", kNoThread);
            return kNoThread;
        }
    }
    logLine("CSensorFullVideo::PrepareThread: END(%d)", kOk);
    return kOk;
}

// Derives everything from frameKind_. RunSensor sizes the frame buffers with it and each round
// asks it again, so frameKind_ must not change while the sensor runs; DocBoundsExecCommand sees to
// that.
int CSensorFullVideo::frameGeometry(int* width, int* height, int* bytes) {
    int mode = 0;
    chip_->GetPreferredVideoMode(frameKind_, &mode);
    VideoModeToFrameSize(mode, width, height, bytes);
    return mode;
}

int CSensorFullVideo::RunSensor() {
    if (chip_ == nullptr) {
        logLine("CSensorFullVideo::RunSensor: ERROR - VideoChip interface is NULL");
        return kNoInterface;
    }
    const hostthread::ActionHold action =
        enterAction("CSensorFullVideo::RunSensor");
    if (!action.owns_lock())
        return kFailed;
    // The result is not needed: if the ended thread could not be collected, the terminating() test
    // below keeps it from being started again.
    reapThread();
    const std::unique_lock<CriticalSection> guard = enterWithin();
    if (sectionBusy(guard, "CSensorFullVideo::RunSensor"))
        return kFailed;
    int result = kOk;
    if (thread_ != nullptr && !thread_->terminating() && !running_) {
        logLine("CSensorFullVideo::RunSensor: START sensor thread");
        int width = 0, height = 0, bytes = 0;
        const int mode = frameGeometry(&width, &height, &bytes);
        // A failure here does not stop the settings and buffers from being prepared, but the
        // thread is not woken and the code is returned.
        result = chip_->SetVideoMode(mode);
        binding_.reader->RestoreSettings(mode, kLightInfrared, 1, 0);
        // The thread is parked outside its cycle here, and only its cycle touches the frames.
        frame1_.assign(static_cast<std::size_t>(std::max(bytes, 0)), 0);
        // A negative size counts as zero, which leaves the buffers empty; GetStateReal answers
        // empty buffers with kNoInterface.
        frame2_.assign(static_cast<std::size_t>(std::max(bytes, 0)), 0);
        if (result != kOk) {
            logLine("CSensorFullVideo::RunSensor: ERROR - SetVideoMode(VM_VGA)");
        } else {
            // The brightness correction is written after the defaults have been restored, as it
            // adjusts the exposure on top of them.
            SetDefaultExposureAndGain();
            setBrightness();
            binding_.reader->Synchronized();
            // Set before the thread wakes, since a round that ends with running_ false would
            // withhold its report.
            running_ = true;
            thread_->letRun();
            thread_->resume();
        }
    }
    logLine("CSensorFullVideo::RunSensor: START sensor thread : END");
    return result;
}

// Works in two steps: the flags, the thread and the light are dealt with inside the section, and
// the wait for the thread to park comes after it is released, because a finishing round enters the
// section again in afterCycle(). After a kFailed from that wait the sensor is already marked as
// stopped, and a further call waits again.
int CSensorFullVideo::StopSensor() {
    if (chip_ == nullptr) {
        logLine("CSensorFullVideo::StopSensor: ERROR - VideoChip interface is NULL");
        return kNoInterface;
    }
    const hostthread::ActionHold action =
        enterAction("CSensorFullVideo::StopSensor");
    if (!action.owns_lock())
        return kFailed;
    // The wait needs only what the thread shares: an Uninitialize on another host thread may
    // end and free the thread object meanwhile.
    SensorThread::ParkWatch parking;
    bool wait = false;
    {
        const std::unique_lock<CriticalSection> guard = enterWithin();
        if (sectionBusy(guard, "CSensorFullVideo::StopSensor"))
            return kFailed;
        if (thread_ != nullptr && running_) {
            logLine("CSensorFullVideo::StopSensor: STOP sensor thread (%d)", state_.load());
            // From here on mayReport() refuses, so a round that has measured but not yet reported
            // keeps its change to itself.
            running_ = false;
            thread_->askStop();
            thread_->suspend();
            // Switched off while the section is held: a round takes its frames under the same
            // section, so none can be relighting the scene at this moment.
            setLight(kLightOff);
        }
        // A host stopping from its own callback cannot wait for the thread it runs on; the
        // thread parks when the callback returns. Anyone else waits, also after a stop that
        // gave up on an earlier report.
        if (thread_ != nullptr && !thread_->owner().onThisThread()) {
            parking = thread_->parkWatch();
            wait = true;
        }
        if (!noIndicator_)
            diode(3, 0);
    }
    // A round tells the host after leaving the critical section: the stop returns 0 only once
    // the thread has parked, so that no report comes after it.
    if (wait && !parking.wait(kStopWaitMs)) {
        logLine(
            "CSensorFullVideo::StopSensor: ERROR - the sensor thread is still telling the host "
            "after %d ms; a report may follow this stop",
            kStopWaitMs);
        return kFailed;
    }
    return kOk;
}

int CSensorFullVideo::Uninitialize() {
    // The binding is read under the action lock: an Initialize on another host thread writes it.
    const hostthread::ActionHold action =
        enterAction("CSensorFullVideo::Uninitialize");
    if (!action.owns_lock())
        return kFailed;
    if (!binding_.bound())
        return kOk;
    {
        const std::unique_lock<CriticalSection> guard = enterWithin();
        if (sectionBusy(guard, "CSensorFullVideo::Uninitialize"))
            return kFailed;
        logLine("CSensorFullVideo::Uninitialize: START");
        keepRunning_ = false;
    }
    // Joined outside this call's hold of the critical section, which the thread may wait for.
    const bool ended = stopThreadWithin();
    // Comes after the thread's end has been asked for, because the rounds call the module for
    // their light and their verdict.
    stopModule();
    const std::unique_lock<CriticalSection> guard = enterWithin();
    if (sectionBusy(guard, "CSensorFullVideo::Uninitialize")) {
        logLine("CSensorFullVideo::Uninitialize: END(%d)", kFailed);
        return kFailed;
    }
    running_ = false;
    // An end without a stop before it: what the last round lit goes off with the sensor.
    if (litMode_ != kLightOff && light_ != nullptr)
        setLight(kLightOff);
    closeEvent();
    int result = kOk;
    // Device type 2 is not sent the release command. For the others a nonzero status byte becomes
    // the result, just as a failed transfer does.
    if (deviceType_ != 2) {
        std::uint8_t status = 0;
        result = controller(kControllerRelease, 0x00, &status);
        if (result == kOk)
            result = status;
    }
    if (!ended) {
        logLine(
            "CSensorFullVideo::Uninitialize: ERROR - the sensor thread is still in the host's "
            "callback after %d ms; it ends on its own",
            kStopWaitMs);
        // An error from the controller is kept; the thread's late end is reported when there is no
        // other.
        if (result == kOk)
            result = kFailed;
    }
    logLine("CSensorFullVideo::Uninitialize: END(%d)", result);
    return result;
}

// Does not enter the section, unlike the base version, so it need not wait while a round holds the
// section to take its frames.
bool CSensorFullVideo::IsRunning() {
    return running_;
}

// Gives the module's last answer to query 3, which IsDocumentAvailable refreshes during the
// rounds; the event is also signalled when that answer changes.
int CSensorFullVideo::GetExtendedState(int* value) {
    if (value == nullptr)
        return kBadArgument;
    *value = readerOpen_;
    return kOk;
}

int CSensorFullVideo::SetParameter(int id, void* data) {
    if (id != SP_DOCUMENT_BOUNDS && id != SP_BOUNDS_COMMAND && id != SP_CALLBACK_IMAGE)
        return CSensor::SetParameter(id, data);
    const std::unique_lock<CriticalSection> guard = enterWithin();
    if (sectionBusy(guard, "CSensorFullVideo::SetParameter"))
        return kFailed;
    switch (id) {
        case SP_DOCUMENT_BOUNDS:
            if (data == nullptr)
                return kBadArgument;
            // This id reads instead of setting: the last position is copied out, so data must
            // point to room for a whole DocPos.
            std::memcpy(data, &docPos_, sizeof docPos_);
            return kOk;
        case SP_BOUNDS_COMMAND: {
            if (data == nullptr)
                return kBadArgument;
            const auto* command = static_cast<const DocBoundsCommand*>(data);
            DocBoundsExecCommand(command->kind, command->value, command->values);
            return kOk;
        }
        default:  // SP_CALLBACK_IMAGE
            // As with the state callback, the address of the host's variable is kept and read at
            // each round that has an image to tell of, so the variable must outlive its use.
            imageHolder_ = static_cast<SensorCallback*>(data);
            return kOk;
    }
}

// Kind 7 is refused and kind 6 chooses the video mode; the other kinds go straight to the module.
// While the sensor is stopped, kind 6 with value 1 sets frameKind_ to 1, whereas value 3 is logged
// and keeps the old one. A change during a run is turned down because RunSensor has sized the
// buffers for the current mode.
int CSensorFullVideo::DocBoundsExecCommand(int kind, int value, const void* floats) {
    const auto* values = static_cast<const float*>(floats);
    if (kind == 7)
        return kFailed;
    if (kind != 6)
        return vidrasense::setDetectMode(kind, value, values);
    {
        const std::unique_lock<CriticalSection> guard = enterWithin();
        if (sectionBusy(guard, "CSensorFullVideo::DocBoundsExecCommand"))
            return kFailed;
        std::memset(&docPos_, 0, sizeof docPos_);
        if (running_)
            logLine("CSensorFullVideo::DocBoundsExecCommand(): Error - video is running");
        else if (value >= 0 && value <= 2)
            frameKind_ = value;
        else
            logLine("CSensorFullVideo::DocBoundsExecCommand(): Incorrect video mode");
    }
    return vidrasense::setDetectMode(6, value, values);
}

void CSensorFullVideo::setLight(int mode) {
    light_->SetLight(mode, 0);
    // Remembered so that the next round, or an Uninitialize without a stop before it, knows
    // whether there is a light to switch off.
    litMode_ = mode;
}

// One measurement: the module names the light it wants, one or two frames are taken, and
// IsDocumentAvailable judges them. kOk does not promise a verdict: when the module asks for no
// frame, *state is left alone, and cycle() recognises that by its -1.
int CSensorFullVideo::GetStateReal(int* state) {
    std::lock_guard guard(*binding_.lock);
    if (frame1_.empty()) {
        logLine(
            "CSensorFullVideo::GetStateReal: ERROR - Could not allocate memory for videobuffer");
        return kNoInterface;
    }
    int width = 0, height = 0, bytes = 0;
    const int mode = frameGeometry(&width, &height, &bytes);
    int request = 0;
    int lightOffAfter = 0;
    // A nonzero answer means no frame this time; the shortest pause is set so that the module is
    // asked again soon.
    if (vidrasense::processFunc(2, &request, &lightOffAfter, nullptr, nullptr, nullptr) != 0) {
        sleepTime_ = kMinSleepMs;
        return kOk;
    }
    lightRequest_ = request;
    // Request 31 lights the scene with mode 2 and takes a second frame; request 1 or 2 is used as
    // the light mode directly, with one frame.
    const bool twoFrames = request == kLightInfraredThenOff;
    roundLight_ = twoFrames ? kLightInfrared : request;
    if (roundLight_ != kLightOff) {
        setLight(roundLight_);
        binding_.reader->RestoreSettings(mode, roundLight_, 1, 0);
        // The ten-bit setting goes with white light; for other lit rounds it is written back to 0,
        // as the previous round may have set it.
        const int tenBit = roundLight_ == kLightWhite ? 1 : 0;
        binding_.reader->WriteDeviceParam(kParamTenBit, &tenBit);
        binding_.reader->Synchronized();
    } else if (litMode_ != kLightOff) {
        // A frame asked for without light is taken without it, whatever the last round left on.
        setLight(kLightOff);
    }
    // Limited to what RunSensor allocated, so a frame size reported larger now cannot run past the
    // buffer.
    const auto size = static_cast<unsigned>(std::min<std::size_t>(bytes, frame1_.size()));
    int r = chip_->GetRawFrame(frame1_.data(), size);
    logLine("CSensorFullVideo::GetStateReal(): GetFrame nRes = %x", r);
    if (r != kOk) {
        logLine("CSensorFullVideo::GetStateReal: Could n't get frame");
        return r;
    }
    if (twoFrames) {
        // The second frame has to be dark, so the light goes off before it is taken.
        setLight(kLightOff);
        r = chip_->GetRawFrame(frame2_.data(), size);
        logLine("CSensorFullVideo::GetStateReal(): GetFrame2 nRes = %x", r);
        if (r != kOk) {
            logLine("CSensorFullVideo::GetStateReal: Could n't get frame2");
            return r;
        }
        if (lightOffAfter == 0)
            setLight(kLightOff);
        // Both images are read as width * height bytes, so the subtraction is skipped when the
        // frames hold fewer.
        if (static_cast<std::size_t>(width) * static_cast<std::size_t>(height) <= size) {
            const cv::Mat lit(height, width, CV_8UC1, frame1_.data());
            const cv::Mat dark(height, width, CV_8UC1, frame2_.data());
            cv::Mat difference = lit;  // written in place
            // Leaves what the infrared light added, without the surrounding light. Results below
            // zero become zero: 200 lit and 50 dark give 150, 40 lit and 60 dark give 0. Since the
            // matrices share the buffers' memory, frame1_ itself now holds the difference.
            cv::subtract(lit, dark, difference);
        }
    }
    *state = IsDocumentAvailable(frame1_.data(), request);
    return kOk;
}

// Gives the frame to the module and turns its status into a document state, a position and notes
// for the host in round_. If the module fails, the previous result stands and nothing else is
// updated.
int CSensorFullVideo::IsDocumentAvailable(const std::uint8_t* frame, int lightMode) {
    std::lock_guard guard(*binding_.lock);
    int width = 0, height = 0, bytes = 0;
    frameGeometry(&width, &height, &bytes);
    vidrasense::VideoFrameDesc desc{width, height, frame, kFrameKindRaw};
    int light = lightMode;
    int status = 0;
    int sleep = 0;
    vidrasense::DocPos position = docPos_;
    if (vidrasense::processFunc(0, &desc, &light, &status, &position, &sleep) != 0)
        return result_;
    sleepTime_ = sleep;
    detectStatus_ = status;
    int open = 0;
    // Asks whether the reader is open and signals the event on a change, whatever the verdict on
    // the document; the host can then read the value with GetExtendedState.
    if (vidrasense::processFunc(3, &open, nullptr, nullptr, nullptr, nullptr) == 0 &&
        open != readerOpen_) {
        readerOpen_ = open;
        if (event() != nullptr)
            SetEvent(event());
    }
    // The host hears of it once the critical section is left.
    round_.imageHolder = imageHolder_;
    // The copy is made only for a host that has set an image callback, and only of a frame taken
    // with light.
    if (status == kStatusMovingReady && imageHolder_ != nullptr && roundLight_ != kLightOff)
        round_.image = imageNote(frame, width, height);
    if (status == kStatusFound || status == kStatusReady) {
        docPos_ = position;
        logLine(
            "CSensorFullVideo::IsDocumentAvailable: (%5.3f, %5.3f;  %5.3f, %5.3f); angle = "
            "%5.3f",
            position.corners[0], position.corners[1], position.corners[4], position.corners[5],
            position.ugol);
    } else if (status == kStatusNone) {
        docPos_ = kResetPosition;
        round_.imageGone = true;
    }
    // Status 1 matches neither branch, so the old result holds. A document just found stays absent
    // until status 11, and one that is present stays so until status 0 or 12; this keeps the state
    // from flickering between the two.
    if (status == kStatusReady)
        result_ = SS_DOCUMENT_PRESENT;
    else if (status == kStatusNone || status == kStatusMovingReady)
        result_ = SS_DOCUMENT_ABSENT;
    return result_;
}

// Builds an eight-bit grey bitmap for the host. Header, pixels and container live in one shared
// object and point at one another, so the note must not be copied or moved, and the host's
// pointers hold as long as the shared pointer does.
std::shared_ptr<const CSensorFullVideo::ImageNote> CSensorFullVideo::imageNote(
    const std::uint8_t* frame, int width, int height) const {
    auto n = std::make_shared<ImageNote>();
    auto* info = reinterpret_cast<BITMAPINFO*>(n->header);
    BITMAPINFOHEADER& h = info->bmiHeader;
    h = BITMAPINFOHEADER{};
    h.biSize = sizeof(BITMAPINFOHEADER);
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = 8;
    // Bitmap rows are rounded up to four bytes: a width of 640 gives (5120 + 31) / 32 = 160 units
    // of four, or 640 bytes, and 480 rows make 307200.
    h.biSizeImage = static_cast<DWORD>((8 * width + 31) / 32 * 4 * height);
    h.biClrUsed = kRawImagePaletteEntries;
    h.biClrImportant = kRawImagePaletteEntries;
    auto* palette = reinterpret_cast<RGBQUAD*>(n->header + sizeof(BITMAPINFOHEADER));
    // Entry i is grey level i, so a pixel's value is its brightness.
    for (std::size_t i = 0; i < kRawImagePaletteEntries; ++i) {
        const auto level = static_cast<BYTE>(i);
        palette[i] = RGBQUAD{level, level, level, 0};
    }
    // The frame buffers are the next round's; the host reads its own copy.
    n->pixels.assign(h.biSizeImage, 0);
    std::memcpy(n->pixels.data(), frame,
                std::min<std::size_t>(n->pixels.size(), static_cast<std::size_t>(width) * height));
    n->raw.header = info;
    n->raw.bits = n->pixels.data();
    n->container.type = KDPM_ResultType_RawImage;
    // The container numbers the lights differently from setLight(): infrared becomes 24 and white
    // 6.
    n->container.light = roundLight_ == kLightInfrared ? 24 : (roundLight_ == kLightWhite ? 6 : 0);
    n->container.payload = &n->raw;
    return n;
}

// StopSensor clears the first flag, StopThread and Uninitialize the second. Either can fall while
// a round is finishing, so the answer is good for one report and must be asked again before the
// next.
bool CSensorFullVideo::mayReport() const {
    return running_ && keepRunning_ && !SensorThread::endingHere();
}

void CSensorFullVideo::sendImage(const Round& round) {
    const SensorCallback callback = round.imageHolder != nullptr ? *round.imageHolder : nullptr;
    if (callback == nullptr)
        return;
    // Each call asks again: a stop asked in the one before holds back the next.
    if (round.image != nullptr && mayReport()) {
        // The callback takes a pointer that is not const. The caller's copy of the round shares
        // ownership of the image, so the note stays valid until the callback returns.
        auto* note = const_cast<RawImageNotification*>(&round.image->note);
        SensorThread::callHost([&] { callback(deviceHandle_, kNotificationImage, 0, note); });
    }
    // A null pointer in place of the note tells the host that the earlier image no longer applies.
    if (round.imageGone && mayReport())
        SensorThread::callHost([&] { callback(deviceHandle_, kNotificationImage, 0, nullptr); });
}

// Measures and makes no calls to the host's callbacks. What the report needs, such as the callback
// holder, the event and the indicator setting, is copied into round_ while the section is held, so
// that afterCycle() can work from the copy outside it.
int CSensorFullVideo::cycle() {
    round_ = Round{};
    int state = SS_DOCUMENT_ABSENT;
    bool measured = false;
    {
        // The section is held already; the sensor's own methods take it again.
        int probe = -1;
        round_.result = GetStateReal(&probe);
        measured = round_.result == kOk && probe != -1;
        state = probe;
    }
    round_.measured = measured;
    round_.state = state;
    round_.holder = holder_;
    round_.noIndicator = noIndicator_;
    round_.event = event();
    return 0;
}

// False means that the host was not called, and afterCycle() then takes the stored state back.
// Setting the event, or having neither callback nor event, counts as told.
bool CSensorFullVideo::notify(const Round& round, int state) {
    if (!round.noIndicator)
        diode(state == SS_DOCUMENT_PRESENT ? 1 : 2, 0);
    const char* name = state == SS_DOCUMENT_PRESENT ? "SS_DOCUMENT_PRESENT" : "SS_DOCUMENT_ABSENT";
    const SensorCallback callback = round.holder != nullptr ? *round.holder : nullptr;
    if (callback != nullptr) {
        if (!SensorThread::callHost([&] {
                callback(deviceHandle_, kSensorCallbackState, static_cast<unsigned>(state),
                         nullptr);
            }))
            return false;
        logLine("SensorThread: Run Callback %s", name);
    } else if (round.event != nullptr) {
        logLine("SensorThread: Set event %s", name);
        SetEvent(round.event);
    }
    return true;
}

// The second half of a round, run without the section so that a slow host does not block other
// calls. It sends the image notes, stores and reports a changed state, and returns the
// milliseconds to wait before the next round.
int CSensorFullVideo::afterCycle() {
    const Round round = round_;
    if (round.result != kOk)
        logLine("SensorThread: GetStateReal error = %d", round.result);
    // A round without a measurement goes on with the last measured state, which then affects the
    // pause and not the report.
    int state = lastRoundState_;
    if (round.measured) {
        state = round.state;
        // A round finished while the sensor was being stopped tells nobody: its report would
        // come after the stop (also one asked in the round's image call; the next run tells
        // the change then). Stored first and under the lock, so that a host that hears of the
        // change reads it.
        sendImage(round);
        bool changed = false;
        int before = state;
        {
            // A stop or an end asked meanwhile ends the wait: its host may hold what the
            // section's holder waits for, and this round tells nobody anyway.
            const std::unique_lock<CriticalSection> guard = enterSectionOnThread(*binding_.lock);
            before = state_;
            changed = guard.owns_lock() && state != before && mayReport();
            if (changed)
                state_ = state;
        }
        // Held back by a stop or an end asked since: the change is not kept, so that the next
        // run tells it.
        int told = state;
        // Puts the old state back only if state_ still holds what this round stored, so a value
        // written by someone else in between is not overwritten.
        if (changed && !notify(round, state))
            state_.compare_exchange_strong(told, before);
    }
    lastRoundState_ = state;
    int pause = 0;
    if (state == SS_DOCUMENT_PRESENT) {
        // The longer pause comes once, in the first round that finds a document. Rounds present,
        // present, absent, present wait with the extra pause, without, without and with it again.
        if (!pausedThisRun_)
            pause = kPresentPauseMs;
        pausedThisRun_ = true;
    } else {
        pausedThisRun_ = false;
    }
    // The module's sleep time is raised to kMinSleepMs when it is shorter, so a zero from the
    // module does not make the thread spin.
    return pause + std::max(sleepTime_.load(), kMinSleepMs);
}

}  // namespace ri
