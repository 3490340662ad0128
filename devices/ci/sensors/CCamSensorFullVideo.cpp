/*
 * Watches the live camera image for a document and tells the host of changes through callbacks or
 * a named event, with the controller's switch as an optional second source. Host threads steer one
 * polling thread through the pause flag, the active flag and the chip's frame-wait abort. Each
 * full pass asks the detection library which light it needs, grabs a frame, or a lit and a dark
 * one, has the library judge the result and reports through AnalyzeState. Initialize comes first;
 * a stop asked from inside a callback leaves its clean-up to the polling thread.
 */
#include "sensors/CCamSensorFullVideo.h"

#include <platform/win32.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>

#include "ComponentCommon.h"
#include "access/II2C.h"
#include "access/IUsbDevice.h"
#include "access/ModelTables.h"
#include "ci/FrameWaitOwner.h"
#include "ci/ILight.h"
#include "ci/IReaderDevice.h"
#include "ci/IVideoChip.h"
#include "imaging/ImageCommands.h"
#include "imaging/ImageRegistry.h"
#include "logging/Log.h"
#include "modularity/ModuleOrchestrator.h"
#include "modularity/ResultType.h"
#include "sensors/ControllerSwitch.h"
#include "vidrasense/Adaptors.h"
#include "vidrasense/Vidrasense.h"

namespace ci {

namespace {

constexpr int kFullVideoControllerId = 0x422;
constexpr int kDeviceTypeParam = 4;
constexpr int kLowBitsParam = 11;
constexpr int kFullVideoReaderGuidParam = 1;
constexpr std::size_t kFullVideoReaderGuidParamBytes = 32;  // the GUID, then a SYSTEMTIME
// The Windows code E_FAIL. As an int it is negative, like the other failures returned here.
constexpr int kEFail = static_cast<int>(0x80004005);

constexpr int kStartWaitMs = 1000;
constexpr std::uint16_t kFirstRoundWaitMs = 150;
constexpr std::uint16_t kAfterChangeWaitMs = 100;
constexpr int kHoldStepMs = 100;
constexpr int kMaxHoldSteps = 3;

constexpr int kLightModeIr = 27;
constexpr int kContainerLightIr = 24;    // "IR"
constexpr int kContainerLightWhite = 6;  // "WHITE"
constexpr int kResultTypeRawImage = 1;
constexpr int kResultTypeDocumentPosition = 86;

// Statuses the detection library gives for a frame. UpdateDocumentBounds turns them into SS_
// states and containerStatus into the codes a host finds in the image container.
constexpr int kStatusNone = 0;
constexpr int kStatusReady = 11;
constexpr int kStatusMoving = 12;
constexpr int kStatusUnknownDocument = 13;

constexpr int kFrameKindJpeg = 7;
constexpr int kFrameKindRaw = 2;

// Holds until the first result or the first zeroBounds, which sets every field to zero instead.
constexpr DocumentBounds kInitialBounds{0.5f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f,
                                        0.0f, 0.0f, 1.0f, 1.0f, 0,    0};

// Outcome of one pass through the thread's cycle.
enum class Next { Cycle, LoopTop, End };

// Put together byte by byte, so neither the alignment of p nor the host's byte order matters: 10
// 27 00 00 gives 0x2710, which is 10000.
std::uint32_t readLe32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// a - b, limited below at 0, into out (which may be b).
void subtractSaturating(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out,
                        std::size_t n) {
    // Each b[i] is read before out[i] is written, which is what lets out be b. 200 - 50 gives 150;
    // 50 - 200 gives 0, where plain 8-bit arithmetic would wrap to 106.
    for (std::size_t i = 0; i < n; ++i)
        out[i] = a[i] > b[i] ? static_cast<std::uint8_t>(a[i] - b[i]) : std::uint8_t{0};
}

// The payload is cast without a look at the container's type, so the caller must know that it is a
// raw image; decodeFrame checks that for the containers used here.
RawImageContainer* imageOf(ResultContainer* container) {
    return container != nullptr ? static_cast<RawImageContainer*>(container->payload) : nullptr;
}

// The callers' copy of a decoded container, released with its blocks.
struct CopyDeleter {
    // The first call releases the blocks the container points to, the second the container object,
    // which IsDocumentAvailable makes with new.
    void operator()(ResultContainer* c) const {
        freeResultContainer(c);
        delete c;
    }
};
using ContainerCopy = std::unique_ptr<ResultContainer, CopyDeleter>;

}  // namespace

CCamSensorFullVideo::CCamSensorFullVideo()
    : m_DocumentBounds(kInitialBounds), m_CallbackItems(new ResultContainer*[2]()) {
    // The list borrows the array that m_CallbackItems owns: two slots, one for the image and one
    // for the bounds.
    m_CallbackList.items = m_CallbackItems.get();
}

CCamSensorFullVideo::~CCamSensorFullVideo() {
    // The thread has to be gone before the event is closed, because signalEvent runs on it.
    endThread();
    std::lock_guard lock(m_EventMutex);
    m_Event.Close();
}

// ---------------------------------------------------------------------------------------------
// Contract operations

int CCamSensorFullVideo::Initialize(IReaderDevice* reader, int bPrepareThread) {
    const auto action = m_Thread.enterAction("CCamSensorFullVideo::Initialize");
    if (!action.owns_lock())
        return kEFail;
    // Each Initialize falls back to judging by video; command 18 sets this flag again.
    m_bHardSensorOnly = 0;
    if (reader == nullptr)
        return -2;
    counts_.started();
    // The thread reads these (an ending one switches the lights off through the light and the
    // device lock) while a second Initialize may run.
    keep(m_pReaderDevice, reader);
    if (keep(m_pUsbDevice, reader->GetUsbDevice()) == nullptr) {
        logLine("CCamSensorFullVideo::Initialize: ERROR - USBDevice interface is nullptr");
        return -32;
    }
    if (keep(m_pVideoChip, reader->GetVideoChip()) == nullptr) {
        logLine("CCamSensorFullVideo::Initialize: ERROR - VideoChip interface is nullptr");
        return -32;
    }
    if (keep(m_pLight, reader->GetLight(false)) == nullptr) {
        logLine("CCamSensorFullVideo::Initialize: ERROR - Light interface is nullptr");
        return -32;
    }
    if (keep(m_pI2C, reader->GetI2C()) == nullptr) {
        logLine("CCamLight::Initialize: ERROR - I2C interface is nullptr");
        return -32;
    }
    // The lock belongs to the USB device, so it is available only after that interface was
    // fetched. From here on the device calls run under it.
    if (keep(m_pDeviceMutex, m_pUsbDevice->GetMutex()) == nullptr)
        return -11;
    std::lock_guard lock(*m_pDeviceMutex);
    int r = reader->ReadDeviceParam(kDeviceTypeParam, &m_nDeviceType);
    if (r != 0)
        return r;
    logLine("CCamSensorFullVideo::Initialize: Device type = 0x%x", m_nDeviceType);
    r = m_pLight->GetVersion(&m_nLightsVersion, false);
    if (r != 0)
        return r;
    logLine("CCamSensorFullVideo::Initialize: Sensor version = 0x%x", m_nLightsVersion);
    r = m_pVideoChip->GetVersion(&m_nChipId, &m_nSecondChipId);
    if (r != 0) {
        logLine("CCamSensorFullVideo::PrepareThread: ERROR - GetVersion()");
        return r;
    }
    // Tells the detection library which model it works for, ahead of the first frame. An exception
    // is logged and the start goes on, while a failed processglInit ends it with -23.
    try {
        int model = static_cast<int>(ModelCodeForSensor(m_nDeviceType, m_nChipId));
        vidrasense::processFunc(1, &model, nullptr, nullptr, nullptr, nullptr);
        if (processglInit() != 0)
            return -23;
    } catch (...) {
        logLine("CCamSensorFullVideo::Initialize() Exception cathced!");
    }
    // Sent only to controllers that have the switch. It leaves the sensing off until the hardware
    // sensor is enabled and the thread starts it.
    if (sensorCommandGate()) {
        r = StopSens();
        if (r != 0)
            return r;
    }
    // Lets a std::system_error through when the thread cannot be created, so a caller has to
    // expect an exception as well as a code.
    if (bPrepareThread == 1)
        return PrepareThread();
    return 0;
}

int CCamSensorFullVideo::Uninitialize() {
    const auto action = m_Thread.enterAction("CCamSensorFullVideo::Uninitialize");
    if (!action.owns_lock())
        return kEFail;
    logLine("CCamSensorFullVideo::Uninitialize: START");
    counts_.stops++;
    // Done before the device lock is taken: the thread takes that lock in its own steps, and
    // waiting for it with the lock held could block both.
    const PollingThread::Ended ended = endThread();
    const bool leftBehind = ended == PollingThread::Ended::LeftBehind;
    if (leftBehind)
        logLine(
            "CCamSensorFullVideo::Uninitialize: ERROR - the sensor thread is still in the host's "
            "callback after %d ms; it ends on its own",
            PollingThread::kEndWaitMs);
    int r = 0;
    // Without an Initialize that got as far as the lock there is nothing on the device to undo,
    // and this part is skipped.
    if (m_pDeviceMutex != nullptr) {
        std::lock_guard lock(*m_pDeviceMutex);
        // A thread let go touches nothing of the sensor any more, its clean-up included: what
        // it kept lit between passes goes off here.
        if (leftBehind && m_pLight != nullptr)
            m_pLight->SetLight(LM_OFF, 0);
        try {
            common::modularity::ModuleOrchestrator::instance().processgl(
                static_cast<eProcessGlCommands>(1401), nullptr, nullptr, 0, nullptr);
        } catch (...) {
            // The module's stop is best effort: the sensor is going away either way.
        }
        {
            // The event mutex is taken inside the device lock, as in PrepareThread. Taking the two
            // in the opposite order somewhere could deadlock.
            std::lock_guard eventLock(m_EventMutex);
            m_Event.Close();
        }
        // The chip keeps no pointer into a sensor that no longer waits for it.
        if (m_pVideoChip != nullptr)
            m_pVideoChip->SetFrameWaitAbort(nullptr, nullptr);
        // PrepareThread asks the chip for its signal only while this is null, so clearing it makes
        // the next start fetch it afresh.
        m_pChipFrameReady = nullptr;
        // Leaves the switch sensing on the way out, except on the controllers and device types
        // that restartGate rules out.
        if (restartGate())
            r = StartSens();
    }
    // Decoded frames are released whatever the controller answered; a host function on the
    // polling thread may still be looking at one, so the thread releases them as it ends (one
    // that was let go keeps them: its host may still be reading one).
    if (ended == PollingThread::Ended::OwnThread) {
        // The rest of the thread's step may switch a light on: it is switched off as it ends.
        m_Thread.cleanUpAtPark([this] { lightsOffAtPark(); });
        m_Thread.atThreadEnd([] { imaging::FreeAllImages(); });
    } else if (!leftBehind)
        imaging::FreeAllImages();
    // May point to an image that was just released, so it is dropped.
    m_pImageContainer = nullptr;
    m_bRunning = false;
    if (r != 0)
        return r;
    if (leftBehind)
        r = kEFail;
    logLine("CCamSensorFullVideo::Uninitialize: END(%d)", r);
    return r;
}

// Releases the thread that PrepareThread made; it creates none itself. What the first pass reads,
// such as JPEG mode, buffers and waiting time, is set before the pause is lifted. On a running
// sensor the call changes nothing and gives 0.
int CCamSensorFullVideo::RunSensor() {
    const auto action = m_Thread.enterAction("CCamSensorFullVideo::RunSensor");
    if (!action.owns_lock())
        return kEFail;
    if (m_pVideoChip == nullptr) {
        logLine("CCamSensorFullVideo::RunSensor: ERROR - VideoChip interface is nullptr");
        return -32;
    }
    if (m_pDeviceMutex == nullptr)
        return -11;
    std::lock_guard lock(*m_pDeviceMutex);
    if (!m_bRunning) {
        logLine("CCamSensorFullVideo::RunSensor: START SENSOR THREAD");
        // A starting value: the cycle writes this parameter again with each light it switches on,
        // 1 for white and 0 for the others. If the write fails the sensor does not start.
        const int off = 0;
        const int r = m_pReaderDevice->WriteDeviceParam(kLowBitsParam, &off);
        if (r != 0) {
            logLine("CCamSensorFullVideo: ERROR - could not set low bits");
            return r;
        }
        // The command's result is not looked at: a driver that does not answer it leaves jpeg at
        // 0, and the frames are taken as raw.
        int jpeg = 0;
        m_pVideoChip->ExecuteCommand(VEC_GET_JPEG_MODE, &jpeg);
        m_bJpegMode = jpeg != 0 ? 1 : 0;
        // Prepares the buffers ahead of the first grab. A failure here does no harm, because each
        // pass checks the size again before it grabs.
        int width = 0, height = 0, bytes = 0;
        if (frameGeometry(&width, &height, &bytes) == 0 && bytes > 0)
            ensureBuffers(static_cast<unsigned>(bytes));
        // Makes the first pass set the video mode and the infrared settings anew, so every start
        // from a stopped state begins from the same set-up.
        m_bFirstRound = 1;
        m_nNextWaitMs = kFirstRoundWaitMs;
        // A stop that gave up on the thread left the chip's frame wait aborted.
        m_Thread.dropCleanUp();
        __atomic_store_n(&m_bFrameWaitAbort, std::uint8_t{0}, __ATOMIC_RELEASE);
        if (m_bHardSensor)
            StartSens();
        {
            // Waits of the thread last their full time again. The stop before had cleared the
            // flag, which ends each activeWait at once.
            std::lock_guard active(m_ActiveMutex);
            m_bActive = true;
        }
        m_ActiveCv.notify_all();
        m_bRunning = true;
        {
            // The last step of the start. The flag changes under the mutex the thread waits with,
            // so the change cannot fall between its check and its sleep and be missed.
            std::lock_guard pause(m_PauseMutex);
            m_bPause = false;
            m_Thread.letRun();
        }
        m_PauseCv.notify_all();
    }
    logLine("CCamSensorFullVideo::RunSensor: START sensor thread : END");
    return 0;
}

// Asks the thread to pause, cuts its waits short, aborts a frame wait, waits for it to park and
// then switches the lights and the sensing off. The device lock is not taken until the wait is
// over, because the thread may need it to get to its pause point. Gives 0 when the thread parked
// or the call came from it, and E_FAIL when it is still held in a callback.
int CCamSensorFullVideo::StopSensor() {
    const auto action = m_Thread.enterAction("CCamSensorFullVideo::StopSensor");
    if (!action.owns_lock())
        return kEFail;
    if (m_pVideoChip == nullptr) {
        logLine("CCamSensorFullVideo::StopSensor: ERROR - VideoChip interface is nullptr");
        return -32;
    }
    bool parked = true;
    if (m_bRunning) {
        logLine("CCamSensorFullVideo::StopSensor: STOP SENSOR THREAD");
        logLine("CCamSensorFullVideo::StopSensor: Try to suspend");
        {
            std::lock_guard pause(m_PauseMutex);
            m_bPause = true;
            m_Thread.askStop();
        }
        m_PauseCv.notify_all();
        {
            // Ends an activeWait at once, so that the stop does not have to sit through a hold or
            // a start delay.
            std::lock_guard active(m_ActiveMutex);
            m_bActive = false;
        }
        m_ActiveCv.notify_all();
        // Set before the waiters are woken: a thread that wakes up must find the flag already
        // there, or it would go back to waiting for its frame.
        __atomic_store_n(&m_bFrameWaitAbort, std::uint8_t{1}, __ATOMIC_RELEASE);
        wakeChipWaiters();
        // A host function on the polling thread that stops the sensor cannot wait for that
        // thread: it parks at its next pause point once the function returns, switching off
        // what the rest of its step may switch on.
        if (!onPollingThread())
            parked = waitParked();
        else
            m_Thread.cleanUpAtPark([this] { lightsOffAtPark(); });
        if (parked) {
            // Taken back only after the parking, since a grab begun before it would wait for its
            // frame again. For a call from the polling thread itself parked is still true, so the
            // flag drops at once. In the other case it stays set until lightsOffAtPark clears it.
            __atomic_store_n(&m_bFrameWaitAbort, std::uint8_t{0}, __ATOMIC_RELEASE);
            wakeChipWaiters();
        } else {
            // It reports nothing more, and switches the lights off again when it parks.
            m_Thread.cleanUpAtPark([this] { lightsOffAtPark(); });
            logStillInCallback();
        }
        logLine("CCamSensorFullVideo::StopSensor: Ligths off");
        // The lights go off after the wait, when a parked thread can no longer switch one on
        // behind this call.
        std::lock_guard lock(*m_pDeviceMutex);
        m_pLight->SetLight(LM_OFF, 0);
        if (m_bHardSensor)
            StopSens();
        m_bRunning = false;
    } else if (m_Thread.cleanUpPending() && !onPollingThread()) {
        // An earlier stop gave up on the thread: this one says 0 only once it has parked, and
        // why it fails when the host's callback still holds it.
        parked = waitParked();
        if (!parked)
            logStillInCallback();
    }
    // Sent whether or not the sensor was running, provided the light and the lock are known and
    // the host has not turned the indicator off.
    if (m_bNoIndicator == 0 && m_pLight != nullptr && m_pDeviceMutex != nullptr) {
        std::lock_guard lock(*m_pDeviceMutex);
        DiodeColorParams params{3, 0, 0};
        m_pLight->ExecuteCommand(LEC_DIODE_COLOR, &params);
    }
    logLine("CCamSensorFullVideo::StopSensor: STOP sensor thread END");
    return parked ? 0 : kEFail;
}

void CCamSensorFullVideo::logStillInCallback() {
    logLine(
        "CCamSensorFullVideo::StopSensor: ERROR - the sensor thread is still in the host's "
        "callback after %d ms; it parks when the callback returns",
        PollingThread::kEndWaitMs);
}

bool CCamSensorFullVideo::waitParked() {
    return m_Thread.waitParked();
}

// Takes no lock, so a host may ask from inside a callback while the polling thread is in the
// middle of a pass.
int CCamSensorFullVideo::GetState(int* state) {
    if (state == nullptr)
        return -2;
    *state = m_nState;
    return 0;
}

// Gives the library's last judgement on whether the reader is open, which IsDocumentAvailable
// refreshes with each frame that gets that far.
int CCamSensorFullVideo::GetExtendedState(int* value) {
    if (value == nullptr)
        return -2;
    *value = m_nReaderOpen;
    return 0;
}

// The id decides what data points to, and nothing checks it. Unknown ids give 0. No action lock is
// taken here, so a call can run beside a start or stop.
int CCamSensorFullVideo::SetParameter(int id, void* data) {
    if (data == nullptr)
        return -2;
    switch (id) {
        case SP_NO_INDICATOR:
            m_bNoIndicator = *static_cast<std::uint8_t*>(data);
            return 0;
        case SP_DOCUMENT_BOUNDS: {
            std::lock_guard lock(m_BoundsMutex);
            // The caller must provide room for a whole DocumentBounds. The copy is made under the
            // mutex, so its corners belong to one result.
            std::memcpy(data, &m_DocumentBounds, sizeof m_DocumentBounds);
            return 0;
        }
        case SP_BOUNDS_COMMAND: {
            const auto* command = static_cast<const DocBoundsCommand*>(data);
            return DocBoundsExecCommand(command->type, command->param, command->pointer);
        }
        case SP_WATCHDOG: {
            const std::uint8_t on = *static_cast<std::uint8_t*>(data);
            controller::switchWatchdog(
                on, [this](int cmd, int timeout) { return DoTimerCmd(cmd, timeout); });
            m_bTimerOn = on;
            return 0;
        }
        case SP_GET_WATCHDOG:
            *static_cast<std::uint8_t*>(data) = m_bTimerOn;
            return 0;
        case SP_CALLBACK:
            // What is kept is the address of the host's variable, not the function in it. The
            // variable must outlive the reports, since it is read again for each one, and as a
            // null data is refused above, a host ends the calls by storing null in the variable.
            m_pCallback = static_cast<SensorCallback*>(data);
            return 0;
        case SP_CALLBACK_IMAGE:
            m_pCallbackKind2 = static_cast<SensorCallback*>(data);
            // Switches on the building of the image and bounds containers, which
            // IsDocumentAvailable leaves out until a host has asked for one of these two
            // callbacks.
            m_bPositionCallbacks = 1;
            return 0;
        case SP_CALLBACK_ALL:
            m_pCallbackAll = static_cast<SensorCallback*>(data);
            m_bPositionCallbacks = 1;
            return 0;
        case SP_IS_VIDEO_SENSOR:
            *static_cast<std::uint8_t*>(data) = 1;
            return 0;
        default:
            return 0;
    }
}

// May be called again while a thread exists: an event already made is kept, and so is a thread
// that was not asked to end. Initialize has to have filled the device, chip and reader pointers,
// which are used unchecked.
int CCamSensorFullVideo::PrepareThread() {
    std::lock_guard lock(*m_pDeviceMutex);
    logLine("CCamSensorFullVideo::PrepareThread: START");
    {
        std::lock_guard eventLock(m_EventMutex);
        if (!m_Event.valid()) {
            bool plain = false;
            m_pReaderDevice->GetPassportEventFlag(&plain);
            std::uint8_t record[kFullVideoReaderGuidParamBytes] = {};
            // An unreadable parameter gives the plain name, never a name made of whatever the
            // buffer held.
            if (!plain &&
                m_pReaderDevice->ReadDeviceParam(kFullVideoReaderGuidParam, record) == 0) {
                // The name uses the first 16 bytes of the 32-byte record. The time behind the GUID
                // is read along with it and ignored.
                GUID guid;
                std::memcpy(&guid, record, sizeof guid);
                m_Event.Create(&guid);
            } else {
                m_Event.Create(nullptr);
            }
            if (!m_Event.valid())
                logLine(
                    "CCamSensorFullVideo::PrepareThread: Event DOCUMENT_PRESENCE_EVENT NOT "
                    "created ");
            else
                logLine(
                    "CCamSensorFullVideo::PrepareThread: Event DOCUMENT_PRESENCE_EVENT was "
                    "created ");
        }
    }
    // The abort is the polling thread's own, registered from it: a host grab waiting on the chip
    // meanwhile must not take it. A thread kept running keeps its registration.
    if (m_pChipFrameReady.load() == nullptr) {
        std::condition_variable_any* frameReady = nullptr;
        // Passes no abort flag: this call is there to fetch the condition variable that
        // wakeChipWaiters signals.
        m_pVideoChip->SetFrameWaitAbort(nullptr, &frameReady);
        m_pChipFrameReady.store(frameReady);
    }
    try {
        // A thread asked to end (from its own callback) is replaced, not kept.
        // A sensor that runs keeps running: only a new thread starts paused.
        m_Thread.start(
            [this](bool starting) {
                if (starting)
                    m_bPause = true;
            },
            [this] {
                {
                    std::lock_guard active(m_ActiveMutex);
                    m_bActive = true;
                }
                m_bThreadAlive = true;
                // A thread let go inside a grab's callback left the chip's wait aborted.
                __atomic_store_n(&m_bFrameWaitAbort, std::uint8_t{0}, __ATOMIC_RELEASE);
            },
            [this] {
                // Registered from the new thread before its first wait on the chip, so that the
                // abort flag belongs to this thread's waits.
                m_pVideoChip->SetFrameWaitAbort(&m_bFrameWaitAbort, nullptr);
                CamVidrasenseThread();
            },
            [this] {
                // Only while this thread is the current one: a replaced thread
                // leaves the flags to its successor.
                m_bRunning = false;
                m_bThreadAlive = false;
            });
    } catch (...) {
        // Whatever start threw, the flag is put right and the caller sees one kind of error,
        // resource_unavailable_try_again.
        m_bThreadAlive = false;
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    // The chip's own start drops the abort (a second reader Initialize): a thread kept running
    // gets it back as its own, so a stop still ends its frame wait.
    if (const std::thread::id polling = m_Thread.threadId(); polling != std::thread::id()) {
        // This runs on the host's thread, so the scope names the polling thread as the owner of
        // the registration made inside it.
        FrameWaitOwnerScope owner(polling);
        m_pVideoChip->SetFrameWaitAbort(&m_bFrameWaitAbort, nullptr);
    }
    logLine("CCamSensorFullVideo::PrepareThread: END(%d)", 0);
    return 0;
}

// Shared by the destructor and Uninitialize. The pause is lifted so that a parked thread wakes up,
// finds itself ended in pausePoint and leaves. The result tells a joined thread from the caller's
// own and from one left behind in a callback, and the clean-up that follows differs by it.
PollingThread::Ended CCamSensorFullVideo::endThread() {
    // A thread ended between two of its steps may have left a light on: it switches it off as
    // it ends (unless it is let go, when it touches nothing of the sensor).
    m_Thread.cleanUpAtPark([this] { lightsOffAtPark(); });
    const PollingThread::Ended ended = m_Thread.end(
        [this] {
            {
                std::lock_guard active(m_ActiveMutex);
                m_bActive = false;
            }
            m_ActiveCv.notify_all();
            m_bPause = false;
        },
        [this] {
            // A frame wait of the chip ends too.
            __atomic_store_n(&m_bFrameWaitAbort, std::uint8_t{1}, __ATOMIC_RELEASE);
            wakeChipWaiters();
        });
    // Only a joined thread is certain to be out of the chip's wait. In the other cases the flag is
    // cleared later, by lightsOffAtPark or by the next start.
    if (ended == PollingThread::Ended::Joined) {
        __atomic_store_n(&m_bFrameWaitAbort, std::uint8_t{0}, __ATOMIC_RELEASE);
        // One that was let go could not say so itself.
        m_bThreadAlive = false;
    }
    return ended;
}

bool CCamSensorFullVideo::onPollingThread() const {
    return m_Thread.onThisThread();
}

bool CCamSensorFullVideo::endedLocked() const {
    return m_Thread.endedLocked();
}

// Called after a change of the abort flag, because a waiter looks at the flag again only once it
// is woken. Without a signal, before PrepareThread or after Uninitialize, it does nothing.
void CCamSensorFullVideo::wakeChipWaiters() {
    // The signal belongs to the chip, which outlives the sensor's registration.
    if (std::condition_variable_any* frameReady = m_pChipFrameReady.load())
        frameReady->notify_all();
}

// ---------------------------------------------------------------------------------------------
// Document-bounds commands

int CCamSensorFullVideo::DocBoundsExecCommand(int type, int param, void* pointer) {
    logLine("CSensorFullVideo::DocBoundsExecCommand(): Start, command = 0x%x", type);
    const bool running = m_bRunning;
    // Types 7, 17, 18 and 21 are settled here and return. Type 6 stores the frame mode and then
    // goes on to the detection library, as does any type not listed.
    switch (type) {
        case 6:
            zeroBounds();
            if (running)
                logLine(
                    "CSensorFullVideo::DocBoundsExecCommand(): Error - video is running / "
                    "SetVideodetectionFrameMode");
            // Takes effect when the next pass asks the chip for its preferred mode. A frame
            // already grabbed is still judged by its own size, held in m_nGrabWidth and
            // m_nGrabHeight.
            if (param >= 0 && param <= 2)
                m_nFrameModeKind = param;
            else
                logLine("CSensorFullVideo::DocBoundsExecCommand(): Incorrect video mode");
            break;
        case 7:
            return enableHardSensor(param);
        case 17:
        case 18:
            if (running) {
                logLine(type == 17 ? "CSensorFullVideo::DocBoundsExecCommand(): Error - video is "
                                     "running / eBSP_SetDifferencePic2CB"
                                   : "CSensorFullVideo::DocBoundsExecCommand(): Error - video is "
                                     "running / eBSP_VideoControl");
                return kEFail;
            }
            // A value other than 0 and 1 is logged and leaves the flag as it was; the call still
            // gives 0.
            if (param == 0 || param == 1) {
                if (type == 17)
                    m_bDiffToCallback = static_cast<std::uint8_t>(param);
                else
                    m_bHardSensorOnly = static_cast<std::uint8_t>(param);
            } else {
                logLine("CSensorFullVideo::DocBoundsExecCommand(): Incorrect param mode = %x",
                        param);
            }
            return 0;
        case 21:
            // Any non-zero value turns off the holds at the top of the cycle, so each pass
            // processes a frame.
            m_bNoPacing = param != 0 ? 1 : 0;
            return 0;
        default:
            break;
    }
    try {
        return vidrasense::setDetectMode(type, param, static_cast<const float*>(pointer));
    } catch (...) {
        logLine("CCamSensorFullVideo::DocBoundsExecCommand() Exception cathced!");
        return type == 6 && running ? kEFail : 0;
    }
}

// Enabling calibrates the switch, turns the light off and stops the sensing again; the flag then
// tells the cycle to start it when the light is off. Works only on a stopped sensor.
int CCamSensorFullVideo::enableHardSensor(int param) {
    if (m_pDeviceMutex == nullptr || m_pI2C == nullptr)
        return -11;
    std::lock_guard lock(*m_pDeviceMutex);
    if (m_bRunning) {
        // Refused whole: the polling thread reads the switch flag on every cycle.
        logLine(
            "CSensorFullVideo::DocBoundsExecCommand(): Error - video is running / "
            "SensorInVideoDetection");
        return kEFail;
    }
    if (param == 1) {
        // Enabling twice does not calibrate twice.
        if (m_bHardSensor)
            return 0;
        // A controller without the switch is no error: the result is 0, the flag stays off and
        // detection goes on by video alone.
        if (!sensorCommandGate()) {
            logLine(
                "CSensorFullVideo::DocBoundsExecCommand(): This version of lights is not "
                "supported - 0x%x",
                m_nLightsVersion);
            return 0;
        }
        int r = Calibrate();
        if (r != 0) {
            logLine("CSensorFullVideo::DocBoundsExecCommand(): Error in calibrate nRes=%x", r);
            StopSens();
            m_bHardSensor = 0;
            return r;
        }
        const std::uint8_t off[2] = {0x00, 0x00};
        r = m_pI2C->Write(kFullVideoControllerId, off, 2);
        if (r != 0) {
            logLine("CCamSensorFullVideo::CalibrateSens: Error of send command");
            logLine("CSensorFullVideo::PrepareThread: ERROR - Could not light off");
            m_bHardSensor = 0;
            return r;
        }
        StopSens();
        Sleep(50);
        // Set last, so a failed calibration or lights-off command leaves the hardware sensor
        // disabled.
        m_bHardSensor = 1;
        return 0;
    }
    if (param == 0) {
        if (m_bHardSensor)
            StopSens();
        m_bHardSensor = 0;
        return 0;
    }
    logLine("CSensorFullVideo::DocBoundsExecCommand(): Incorrect sensor mode");
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The controller's switch

bool CCamSensorFullVideo::sensorCommandGate() const {
    return controller::hasSwitch(m_nLightsVersion);
}

// Narrower than sensorCommandGate, and used by Uninitialize alone. Version 0x2B05 gives false
// because of its family, device type 23 gives false with any version, and the rest depends on
// whether the controller has the switch.
bool CCamSensorFullVideo::restartGate() const {
    if ((m_nLightsVersion >> 8) == 0x2B)
        return false;
    switch (m_nDeviceType) {
        case 2:
        case 5:
        case 23:
        case 32:
        case 67:
            return false;
        default:
            return sensorCommandGate();
    }
}

// Like the other controller commands it takes the device lock itself, though callers may hold it
// already; that works only with a recursive mutex.
int CCamSensorFullVideo::StopSens() {
    std::lock_guard lock(*m_pDeviceMutex);
    logLine("CCamSensorFullVideo::StopSens: Start");
    const std::uint8_t command[2] = {0x40, 0x00};
    const int r = m_pI2C->Write(kFullVideoControllerId, command, 2);
    // Follows accepted writes only, so the flag tells what the controller last took over. The
    // cycle relies on it to see whether the sensing has to be started.
    if (r == 0)
        m_bHardSensing = 0;
    logLine("CCamSensorFullVideo::StopSens: End");
    return r;
}

int CCamSensorFullVideo::StartSens() {
    std::lock_guard lock(*m_pDeviceMutex);
    logLine("CCamSensorFullVideo::StartSens: Start");
    const std::uint8_t command[2] = {0x40, 0x01};
    const int r = m_pI2C->Write(kFullVideoControllerId, command, 2);
    if (r == 0)
        m_bHardSensing = 1;
    logLine("CCamSensorFullVideo::StartSens: End");
    return r;
}

int CCamSensorFullVideo::SwitchOn() {
    std::lock_guard lock(*m_pDeviceMutex);
    logLine("CCamSensorFullVideo::SwitchOn: Start");
    const std::uint8_t command[2] = {0x36, 0x00};
    const int r = m_pI2C->Write(kFullVideoControllerId, command, 2);
    if (r != 0)
        logLine("CCamSensorFullVideo::SwitchOn: Error of send command");
    // Waits whatever the write gave and with the device lock held, so callers that honour the lock
    // cannot send a command in the meantime.
    Sleep(150);
    logLine("CCamSensorFullVideo::SwitchOn: End");
    return r;
}

int CCamSensorFullVideo::ShutDown() {
    std::lock_guard lock(*m_pDeviceMutex);
    logLine("CCamSensorFullVideo::ShutDown: Start");
    const std::uint8_t command[2] = {0x35, 0x00};
    const int r = m_pI2C->Write(kFullVideoControllerId, command, 2);
    if (r != 0)
        logLine("CCamSensorFullVideo::ShutDown: Error of send command");
    logLine("CCamSensorFullVideo::ShutDown: End");
    return r;
}

// A failed write or read leaves *state alone. The polling thread presets it to 0 and ignores the
// result, so an unanswered query counts there as no document.
int CCamSensorFullVideo::GetStateHardReal(int* state) {
    std::lock_guard lock(*m_pDeviceMutex);
    const std::uint8_t query = 0x07;
    int r = m_pI2C->Write(kFullVideoControllerId, &query, 1);
    if (r != 0) {
        logLine("CCamSensorFullVideo::GetStateHardReal: Error of send command");
        return r;
    }
    std::uint8_t reply[2] = {};
    r = m_pI2C->Read(kFullVideoControllerId, reply, 2);
    if (r != 0)
        return r;
    logLine("CCamSensorFullVideo::GetStateHardReal: buf[0]=0x%02x, buf[1]=0x%02x", reply[0],
            reply[1]);
    *state = reply[0] == controller::kStatusPresent ? 1 : 0;
    // Checked after *state was written, so a controller that reports itself uncalibrated yields
    // both a state and an error.
    if (controller::notCalibrated(m_nLightsVersion, reply[0])) {
        logLine(
            "CCamSensorFullVideo::GetStateHardReal: ERROR - Z12 or Z13 sensor is not "
            "calibrated!");
        return controller::kNotCalibrated;
    }
    // Calibrate comes through here for its own state query. The flag passed along lets the shared
    // routine recognise a request that arrives during a calibration and report it, rather than
    // calibrate within it.
    if (reply[0] == controller::kStatusReinitialise)
        return controller::reinitialise(
            m_bCalibrating,
            "CCamSensorFullVideo::GetStateHardReal: ERROR - Re-initialisation asked while "
            "calibrating",
            [this] { return ShutDown(); }, [this] { return Calibrate(); });
    return 0;
}

int CCamSensorFullVideo::Calibrate() {
    static constexpr controller::CalibrationTexts kTexts{
        "CCamSensorFullVideo::Calibrate: START",
        "CCamSensorFullVideo::Calibrate(): Init 36 00",
        "CCamSensorFullVideo::Calibrate(): GetStateReal",
        "CCamSensorFullVideo::Calibrate: END(%d)",
        "CCamSensorFullVideo::Calibrate(): Need to remove document",
        "CCamSensorFullVideo::Calibrate(): Calibrate 1B 00"};
    std::lock_guard lock(*m_pDeviceMutex);
    // Marks the calibration as going on until the method is left, whichever way that happens.
    const controller::CalibrationScope scope(m_bCalibrating);
    return controller::calibrate(
        kTexts, {[this] { return SwitchOn(); },
                 [this] {
                     // The high byte is the family: 0x2C07 >> 8 is 0x2C and passes, 0x2B07 >> 8 is
                     // 0x2B and does not.
                     const int family = m_nLightsVersion >> 8;
                     return family == 0x2A || family == 0x2C || family == 0x32;
                 },
                 [this](int* state) { return GetStateHardReal(state); },
                 [](int state) { return state == 1; },
                 [this] {
                     const std::uint8_t command[2] = {0x1B, 0x00};
                     const int r = m_pI2C->Write(kFullVideoControllerId, command, 2);
                     if (r != 0)
                         logLine("CCamSensorFullVideo::CCamSensorFullVideo: Error of send command");
                     return r;
                 }});
}

int CCamSensorFullVideo::DoTimerCmd(int cmd, int timeout) {
    static constexpr controller::TimerTexts kTexts{
        "CCamSensorFullVideo::DoTimerCmd: Timer CMD = %d",
        "CCamSensorFullVideo::DoTimerCmd: Timeout = %d",
        "CCamSensorFullVideo::DoTimerCmd: Error of send command"};
    // SP_WATCHDOG arrives here without any check of its own, possibly before Initialize has found
    // the interfaces.
    if (m_pDeviceMutex == nullptr || m_pUsbDevice == nullptr)
        return -11;
    return controller::timerCommand(m_pUsbDevice, *m_pDeviceMutex, cmd, timeout, kTexts);
}

// ---------------------------------------------------------------------------------------------
// Detection pass

int CCamSensorFullVideo::frameGeometry(int* width, int* height, int* bytes) {
    // The result of the chip call is not used: mode stays 0 if the chip writes nothing, and the
    // size lookup decides the outcome. The lock covers the chip call only.
    int mode = 0;
    {
        std::lock_guard lock(*m_pDeviceMutex);
        m_pVideoChip->GetPreferredVideoMode(m_nFrameModeKind, &mode);
    }
    return VideoModeToFrameSize(mode, width, height, bytes);
}

// Both frame buffers hold at least bytes afterwards, or false.
bool CCamSensorFullVideo::ensureBuffers(unsigned bytes) {
    if (bytes == 0)
        return false;
    // Reallocates on a change of size only, so passes in one mode keep using the same memory.
    if (m_FrameBuffer.size() != bytes) {
        m_FrameBuffer.assign(bytes, 0);
    }
    // The chip keeps its buffer between calls of the same size, so the pointer is asked for again
    // as soon as the size differs.
    if (m_pChipFrameBuffer == nullptr || m_nChipFrameBufferSize != bytes) {
        void* buffer = nullptr;
        std::lock_guard lock(*m_pDeviceMutex);
        if (m_pVideoChip->GetFrameBuffer(&buffer, bytes) == 0 && buffer != nullptr) {
            m_pChipFrameBuffer = static_cast<std::uint8_t*>(buffer);
            m_nChipFrameBufferSize = bytes;
        } else {
            // A chip without a buffer is no failure here: the result is still true, the pointer is
            // null, and the cycle then analyses the single frame instead of a difference.
            m_pChipFrameBuffer = nullptr;
            m_nChipFrameBufferSize = 0;
        }
    }
    return true;
}

// The mutex keeps SP_DOCUMENT_BOUNDS from copying a record that is half old and half new.
void CCamSensorFullVideo::setBounds(const DocumentBounds& bounds) {
    std::lock_guard lock(m_BoundsMutex);
    m_DocumentBounds = bounds;
}

void CCamSensorFullVideo::zeroBounds() {
    setBounds(DocumentBounds{});
}

HANDLE CCamSensorFullVideo::deviceHandle() {
    return m_pUsbDevice != nullptr ? m_pUsbDevice->GetDeviceHandle() : nullptr;
}

void CCamSensorFullVideo::signalEvent() {
    // Held through SetEvent, so that Uninitialize cannot close the handle between the check and
    // the signal.
    std::lock_guard lock(m_EventMutex);
    if (m_Event.valid())
        SetEvent(m_Event.handle());
}

// Gives false when the host was not told because a stop had been asked; the caller then puts the
// old value back. The event path gives true in each case.
bool CCamSensorFullVideo::notifyReaderOpen(int open) {
    SensorCallback* holder = m_pCallback;
    // Loaded once into a local copy: the host may change its variable between a check and the
    // call.
    const SensorCallback callback =
        holder != nullptr ? __atomic_load_n(holder, __ATOMIC_ACQUIRE) : nullptr;
    if (callback != nullptr) {
        const bool told = tellHost([&, device = deviceHandle()] {
            callback(device, kSensorCallbackState,
                     static_cast<unsigned>(open != 0 ? SS_READER_OPEN : SS_READER_CLOSED), nullptr);
        });
        logLine("CSensorFullVideo: Run Callback SS_DOCUMENT_PRESENT");
        return told;
    }
    // Reached without a holder and also with an empty one. AnalyzeState differs: it signals the
    // event only when no holder was set.
    signalEvent();
    logLine("CSensorFullVideo: Set event SS_DOCUMENT_PRESENT");
    return true;
}

namespace {

// Turns a decoded image into width x height grey bytes, rows top to bottom, in its own pixel
// block, and marks its header so. False when the image is not of that size or not 8, 24 or 32
// bits deep.
bool packGrey(RawImageContainer* image, int width, int height, std::vector<std::uint8_t>& scratch) {
    if (image == nullptr || image->header == nullptr || image->bits == nullptr)
        return false;
    BITMAPINFOHEADER& h = image->header->bmiHeader;
    const int bits = h.biBitCount;
    // The height's sign gives the row order, not the size, hence the absolute value.
    if (h.biWidth != width || std::abs(h.biHeight) != height ||
        (bits != 8 && bits != 24 && bits != 32))
        return false;
    // Rows of a Windows bitmap fill whole 4-byte units: 5 pixels of 24 bits are 120 bits, (120 +
    // 31) / 32 is 4 units, so a row takes 16 bytes instead of 15.
    const std::size_t stride = ((static_cast<std::size_t>(bits) * width + 31) / 32) * 4;
    // A positive height means that the bottom row comes first in memory. Output row 0 is then read
    // from source row height - 1.
    const bool bottomUp = h.biHeight > 0;
    const std::size_t channels = static_cast<std::size_t>(bits / 8);
    // The rows are collected outside the image first. Written in place, a bottom-up image would
    // lose rows that are still to be read.
    scratch.resize(static_cast<std::size_t>(width) * height);
    for (int row = 0; row < height; ++row) {
        const std::uint8_t* src =
            image->bits + stride * static_cast<std::size_t>(bottomUp ? height - 1 - row : row);
        std::uint8_t* dst = scratch.data() + static_cast<std::size_t>(row) * width;
        if (channels == 1) {
            std::memcpy(dst, src, static_cast<std::size_t>(width));
            continue;
        }
        // The weights 29, 150 and 77 add up to 256, so the shift by 8 brings the sum back into a
        // byte, and 128 rounds it. White gives (255 * 256 + 128) >> 8, which is 255.
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* p = src + channels * static_cast<std::size_t>(x);
            // Blue, green, red in memory; the usual luma weights in 8-bit fixed point.
            dst[x] = static_cast<std::uint8_t>((29 * p[0] + 150 * p[1] + 77 * p[2] + 128) >> 8);
        }
    }
    // Fits in the image's own block, since one byte per pixel without padding never takes more
    // than the source rows did.
    std::memcpy(image->bits, scratch.data(), scratch.size());
    // The header has to follow the new content: later users of the container read depth and row
    // order from it. The negative height says that the top row comes first.
    h.biBitCount = 8;
    h.biHeight = -height;
    h.biSizeImage = static_cast<DWORD>(scratch.size());
    return true;
}

// Decodes the JPEG of a frame buffer: a 32-bit little-endian length, then that many bytes.
// Null when the length does not fit the buffer or the decode gives no image.
ResultContainer* decodeFrame(const std::uint8_t* frame, std::size_t capacity) {
    if (frame == nullptr || capacity < 4)
        return nullptr;
    const std::uint32_t length = readLe32(frame);
    // Compared with capacity - 4, because length + 4 could wrap round in 32 bits. A buffer of 1000
    // bytes takes a length from 1 to 996. The check also has to come before the cast to int.
    if (length == 0 || length > capacity - 4) {
        logLine("CCamSensorFullVideo::IsDocumentAvailable: ERROR - JPEG length %u", length);
        return nullptr;
    }
    ResultContainer* decoded = nullptr;
    if (imaging::DecodeImageFromMemory(frame + 4, static_cast<int>(length), &decoded) != 0 ||
        decoded == nullptr || decoded->type != kResultTypeRawImage)
        return nullptr;
    return decoded;
}

int containerStatus(int status) {
    switch (status) {
        case kStatusReady:
            return 1;
        case kStatusMoving:
            return 2;
        case kStatusUnknownDocument:
            return 4;
        default:
            return 0;
    }
}

}  // namespace

// Turns the grabbed frame into a grey image, has the library judge it, stores bounds and state and
// sends the position callbacks. Returns the document state. A frame that cannot be used returns
// the state from before, so one bad picture does not look like a document taken away.
int CCamSensorFullVideo::IsDocumentAvailable(std::uint8_t* frame, int imageLightType) {
    vidrasense::DocPos pos{};
    int width = m_nGrabWidth, height = m_nGrabHeight, bytes = 0;
    // The frame's own mode: a frame mode command may have changed the preferred one since.
    if (width <= 0 || height <= 0) {
        if (frameGeometry(&width, &height, &bytes) != 0)
            return m_nDocResult;
    }
    if (frame == nullptr || width <= 0 || height <= 0)
        return m_nDocResult;
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    const bool difference = m_bDifferenceMode;
    // Declared out here so that the copy lives to the end of the method: the callbacks further
    // down are given image1Container, which may be this copy.
    ContainerCopy copy;
    ResultContainer* image1Container = nullptr;
    std::uint8_t* analysed = nullptr;
    int kind = kFrameKindRaw;

    if (m_bJpegMode) {
        logLine("CCamSensorFullVideo::IsDocumentAvailable: JPEG Convert Start");
        // The length is checked against m_FrameBuffer, so in JPEG mode too frame has to be that
        // buffer, as it is when the cycle calls.
        ResultContainer* first = decodeFrame(frame, m_FrameBuffer.size());
        if (first == nullptr)
            return m_nDocResult;
        image1Container = first;
        RawImageContainer* image2 = nullptr;
        if (difference) {
            // The next decode releases this thread's earlier images: the first one is copied.
            try {
                copy.reset(new ResultContainer{});
                copyResultContainer(first, copy.get());
            } catch (...) {
                return m_nDocResult;
            }
            image1Container = copy.get();
            // The chip's buffer holds the second frame of a difference pair, taken with the light
            // off.
            ResultContainer* second = decodeFrame(m_pChipFrameBuffer, m_nChipFrameBufferSize);
            if (second == nullptr)
                return m_nDocResult;
            image2 = imageOf(second);
        }
        logLine("CCamSensorFullVideo::IsDocumentAvailable: JPEG Convert Stop");
        kind = kFrameKindJpeg;
        RawImageContainer* image1 = imageOf(image1Container);
        if (image1 != nullptr && image1->bits != nullptr) {
            logLine("CCamSensorFullVideo::IsDocumentAvailable: Convert Start");
            // One scratch buffer serves both images, because packGrey copies its result back
            // before it returns.
            if (!packGrey(image1, width, height, m_Scratch) ||
                (image2 != nullptr && !packGrey(image2, width, height, m_Scratch))) {
                logLine("CCamSensorFullVideo::IsDocumentAvailable: ERROR - image is not %d x %d",
                        width, height);
                return m_nDocResult;
            }
            if (difference && image2 != nullptr) {
                // Lit minus dark: what the surroundings light up alone is taken out. A pixel with
                // 180 lit and 60 dark gives 120; one that is no brighter under the reader's light
                // gives 0.
                subtractSaturating(image1->bits, image2->bits, image2->bits, pixels);
                analysed = image2->bits;
                // The host is handed image1. With the flag set it sees the difference that was
                // analysed, otherwise the lit picture.
                if (m_bDiffToCallback)
                    std::memcpy(image1->bits, image2->bits, pixels);
            } else {
                analysed = image1->bits;
            }
            logLine("CCamSensorFullVideo::IsDocumentAvailable: Convert Stop");
        }
    } else {
        // A raw frame has one byte per pixel, so the buffer needs at least width * height bytes.
        if (m_FrameBuffer.size() < pixels || frame != m_FrameBuffer.data())
            return m_nDocResult;
        if (difference && m_pChipFrameBuffer != nullptr && m_nChipFrameBufferSize >= pixels) {
            // Overwrites the dark frame with the difference. The lit frame in m_FrameBuffer stays
            // whole for the callbacks, and the next difference pass fills the chip's buffer anew.
            subtractSaturating(frame, m_pChipFrameBuffer, m_pChipFrameBuffer, pixels);
            analysed = m_pChipFrameBuffer;
        } else {
            analysed = frame;
        }
    }
    m_pAnalysedImage = analysed;
    m_pImageContainer = image1Container;
    if (analysed == nullptr)
        return m_nDocResult;

    vidrasense::VideoFrameDesc desc{width, height, analysed, kind};
    try {
        int light = imageLightType;
        int status = 0;
        int sleep = 0;
        if (vidrasense::processFunc(0, &desc, &light, &status, &pos, &sleep) != 0)
            return m_nDocResult;
        // Taken over only after the library accepted the frame; a refused one has returned above
        // and leaves both values alone.
        m_nCurrentDocResult = status;
        m_nSleepTime = sleep;
    } catch (...) {
        logLine("CCamSensorFullVideo::IsDocumentAvailable Exception cathced!");
    }

    // A failed query keeps the previous judgement.
    int open = m_nReaderOpen;
    try {
        if (vidrasense::processFunc(3, &open, nullptr, nullptr, nullptr, nullptr) != 0)
            open = m_nReaderOpen;
    } catch (...) {
        logLine("CCamSensorFullVideo::IsDocumentAvailable Exception cathced!");
        open = m_nReaderOpen;
    }
    if (open != m_nReaderOpen && !stopRequested()) {
        // Changed before the host is told, so that GetExtendedState already gives the new value
        // inside the callback.
        const int before = m_nReaderOpen.exchange(open);
        // A stop asked since the look held the report back: the change stays untold, so that
        // the next run tells it.
        if (!notifyReaderOpen(open))
            m_nReaderOpen = before;
    }

    logLine("CSensorFullVideo::IsDocumentAvailable: m_nCurrentDocResult = %d", m_nCurrentDocResult);
    // Saved before UpdateDocumentBounds overwrites it. The last comparison of this method needs it
    // to recognise a document that has just gone.
    const int previous = m_nPrevDocResult;
    DocumentBounds position;
    static_assert(sizeof position == sizeof pos);
    // The library's record and the host's are two types of one layout; the assertion above guards
    // the size. The reserved field is cleared so that its content does not reach the host.
    std::memcpy(&position, &pos, sizeof position);
    position.reserved = 0;
    UpdateDocumentBounds(m_nCurrentDocResult, position);
    const int status = m_nCurrentDocResult;

    SensorCallback* holder2 = m_pCallbackKind2;
    SensorCallback* holderAll = m_pCallbackAll;
    const int lightMode = m_nLightMode;
    // A stop asked for meanwhile gets no report after it.
    const bool reporting = !stopRequested();
    // The containers are built for a moving document, or for every status once an all-frames
    // callback is set. With light mode 0 there is no report, and neither with a stop pending.
    if ((status == kStatusMoving || holderAll != nullptr) && m_bPositionCallbacks &&
        lightMode != 0 && reporting) {
        logLine("CCamSensorFullVideo::IsDocumentAvailable: Prepare RawImage Container");
        // Starts empty each time, so that no light or status of an earlier report is left in it.
        m_ImageContainer = ResultContainer{};
        ResultContainer* image = nullptr;
        if (m_bJpegMode) {
            // The decoded image brings its own header, which packGrey has already brought into
            // line with the grey pixels.
            image = image1Container;
        } else {
            BITMAPINFOHEADER& h = m_RawImageInfo.header;
            h = BITMAPINFOHEADER{};
            h.biSize = sizeof(BITMAPINFOHEADER);
            h.biWidth = width;
            h.biHeight = -height;  // rows top to bottom, as the frame holds them
            h.biPlanes = 1;
            h.biBitCount = 8;
            h.biCompression = 0;
            h.biSizeImage = static_cast<DWORD>(((8 * width + 31) / 32) * 4 * height);
            h.biClrUsed = 256;
            h.biClrImportant = 256;
            // Pixels of an 8-bit bitmap are indices into a colour table. The table maps each index
            // to the grey of the same level, so the values show as they are.
            for (int i = 0; i < 256; ++i) {
                const auto level = static_cast<BYTE>(i);
                m_RawImageInfo.palette[i] = RGBQUAD{level, level, level, 0};
            }
            m_RawImage.header = reinterpret_cast<BITMAPINFO*>(&m_RawImageInfo);
            // The raw counterpart of the choice made for JPEG above: the difference when the flag
            // asks for it, else the lit frame.
            m_RawImage.bits = m_bDiffToCallback ? analysed : frame;
            m_ImageContainer.type = kResultTypeRawImage;
            m_ImageContainer.payload = &m_RawImage;
            image = &m_ImageContainer;
        }
        // Translates the light the frame was taken under into the container's own codes: 27
        // becomes 24, white becomes 6, and other lights are marked 0.
        image->light = lightMode == kLightModeIr ? kContainerLightIr
                       : lightMode == LM_WHITE   ? kContainerLightWhite
                                                 : 0;
        {
            // The host gets a copy, so the mutex is not held during the callback, and a host that
            // asks for SP_DOCUMENT_BOUNDS from inside it does not block.
            std::lock_guard lock(m_BoundsMutex);
            m_CallbackBounds = m_DocumentBounds;
        }
        m_BoundsContainer = ResultContainer{};
        m_BoundsContainer.type = kResultTypeDocumentPosition;
        m_BoundsContainer.length = static_cast<std::int32_t>(sizeof(DocumentBounds));
        m_BoundsContainer.payload = &m_CallbackBounds;
        // The image goes first and the bounds second. Both slots point into members or images that
        // the next frame reuses, so a host must copy what it wants to keep.
        m_CallbackItems[0] = image;
        m_CallbackItems[1] = &m_BoundsContainer;
        m_CallbackList.count = 2;
        m_CallbackList.items = m_CallbackItems.get();

        const SensorCallback kind2 =
            holder2 != nullptr ? __atomic_load_n(holder2, __ATOMIC_ACQUIRE) : nullptr;
        // This callback is for moving documents only, while the other one below follows every
        // status.
        if (status == kStatusMoving && kind2 != nullptr) {
            const HANDLE device = deviceHandle();
            if (tellHost([&] { kind2(device, kSensorCallbackImage, 0, &m_CallbackList); }))
                logLine("CCamSensorFullVideo::IsDocumentAvailable: Run callback2");
        }
        const SensorCallback all =
            holderAll != nullptr ? __atomic_load_n(holderAll, __ATOMIC_ACQUIRE) : nullptr;
        if (all != nullptr) {
            // Filled in just before the all-frames callback, the one that learns the status from
            // the container.
            image->status = containerStatus(status);
            const HANDLE device = deviceHandle();
            if (tellHost([&] { all(device, kSensorCallbackAll, 0, &m_CallbackList); }))
                logLine("CCamSensorFullVideo::IsDocumentAvailable: Run callback all");
        }
        logLine("CCamSensorFullVideo::IsDocumentAvailable: Run callback");
    }

    // Tells the host, with a null list, that a document has gone. A status of 12 followed by 0
    // sends it; 0 after 0 does not, because UpdateDocumentBounds has recorded the 0 by then.
    if (status == kStatusNone && reporting &&
        (previous == kStatusReady || previous == kStatusMoving ||
         previous == kStatusUnknownDocument)) {
        const SensorCallback kind2 =
            holder2 != nullptr ? __atomic_load_n(holder2, __ATOMIC_ACQUIRE) : nullptr;
        if (kind2 != nullptr) {
            const HANDLE device = deviceHandle();
            tellHost([&] { kind2(device, kSensorCallbackImage, 0, nullptr); });
        }
    }
    return m_nDocResult;
}

// Maps a library status to an SS_ state and stores the bounds with it. A status outside the known
// ones stores its bounds but keeps the former state. Also used for the answers to the need-light
// queries, so the previous status may come from one of those.
int CCamSensorFullVideo::UpdateDocumentBounds(int status, const DocumentBounds& position) {
    if (status == kStatusNone) {
        zeroBounds();
        m_nDocResult = 0;
    } else {
        setBounds(position);
        logLine(
            "CCamSensorFullVideo::IsDocumentAvailable: (%5.3f, %5.3f, %5.3f, %5.3f, %5.3f, "
            "%5.3f, %5.3f, %5.3f;  %d, %5.3f); angle = %5.3f",
            position.corners0x, position.corners0y, position.corners1x, position.corners1y,
            position.corners2x, position.corners2y, position.corners3x, position.corners3y,
            position.docType, position.area, position.ugol);
        if (status == kStatusReady)
            m_nDocResult = SS_DOCUMENT_PRESENT;
        else if (status == kStatusMoving)
            m_nDocResult = SS_DOCUMENT_MOVING;
        else if (status == kStatusUnknownDocument)
            m_nDocResult = SS_UNKNOWN_DOCUMENT;
    }
    m_nPrevDocResult = status;
    return m_nDocResult;
}

// Reports a state when it differs from the last one reported. The result is 1 only for a change to
// a present document; the cycle then waits 100 ms and starts over.
int CCamSensorFullVideo::AnalyzeState(int state) {
    // A stop asked for meanwhile gets no report after it; the change is reported on the next
    // run.
    if (state == m_nState || stopRequested())
        return 0;
    if (m_bNoIndicator == 0 && (state == SS_DOCUMENT_ABSENT || state == SS_DOCUMENT_PRESENT) &&
        m_pLight != nullptr) {
        // The indicator follows present and absent alone; moving and unknown documents leave it as
        // it is.
        DiodeColorParams params{state == SS_DOCUMENT_PRESENT ? 1 : 2, 0, 0};
        if (m_pDeviceMutex != nullptr) {
            std::lock_guard lock(*m_pDeviceMutex);
            m_pLight->ExecuteCommand(LEC_DIODE_COLOR, &params);
        }
    }
    // Published first: a host woken by the event or called back asks GetState at once.
    const int before = m_nState.exchange(state);
    SensorCallback* holder = m_pCallback;
    if (holder != nullptr) {
        const SensorCallback callback = __atomic_load_n(holder, __ATOMIC_ACQUIRE);
        if (callback != nullptr) {
            const HANDLE device = deviceHandle();
            if (!tellHost([&] {
                    callback(device, kSensorCallbackState, static_cast<unsigned>(state), nullptr);
                })) {
                // A stop asked since the look above held the report back: the change stays
                // untold, so that the next run tells it.
                m_nState = before;
                return 0;
            }
            logLine("CCamSensorFullVideo::AnalyzeState Run Callback sensor state = %d", state);
        }
    } else {
        signalEvent();
        logLine("CCamSensorFullVideo::AnalyzeState: Set event");
    }
    return state == SS_DOCUMENT_PRESENT ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Polling thread

void CCamSensorFullVideo::activeWait(unsigned ms) {
    // A sleep that a stop can cut short, unlike Sleep. While m_bActive is false it returns without
    // waiting.
    std::unique_lock lock(m_ActiveMutex);
    platform::clock::waitFor(m_ActiveCv, lock, static_cast<DWORD>(ms),
                             [this] { return !m_bActive; });
}

void CCamSensorFullVideo::lightsOffAtPark() {
    // Parking or ending after a stop that did not wait for it: what that stop switched off
    // stays off. An end leaves the controller's sensing to Uninitialize.
    bool ending = false;
    {
        // Let go again before the device lock is taken. RunSensor holds the device lock when it
        // takes this mutex, so nesting them the other way round here could deadlock.
        std::lock_guard pause(m_PauseMutex);
        ending = endedLocked();
    }
    __atomic_store_n(&m_bFrameWaitAbort, std::uint8_t{0}, __ATOMIC_RELEASE);
    std::lock_guard lock(*m_pDeviceMutex);
    m_pLight->SetLight(LM_OFF, 0);
    if (m_bHardSensor && !ending)
        StopSens();
}

// The one place where the thread parks. It counts as parked already during the wait before the
// pause, when it touches no device. Gives false when the thread has to end.
bool CCamSensorFullVideo::pausePoint(const char* waitLine) {
    // Parking after a stop or an end runs what a stop that did not wait for it left.
    PollingThread::markParked(true);
    const unsigned wait = m_nNextWaitMs;
    if (wait != 0) {
        logLine(waitLine, wait);
        activeWait(wait);
    }
    // The wait applies once: whoever wants another one sets it again before returning to a pause
    // point.
    m_nNextWaitMs = 0;
    std::unique_lock pause(m_PauseMutex);
    // An end has to wake the thread as well as a lifted pause, otherwise a paused thread could not
    // be joined.
    m_PauseCv.wait(pause, [this] { return !m_bPause || endedLocked(); });
    // Cleared inside the pause decision, so that a StopSensor that finds the thread parked
    // always finds it before its next cycle.
    PollingThread::markParked(false);
    return !endedLocked();
}

// Asked between the steps of a pass, so that a stop does not have to wait for the whole pass.
// stopRequested is the other question: whether the host may still be told something.
bool CCamSensorFullVideo::pauseRequested() {
    std::lock_guard pause(m_PauseMutex);
    return m_bPause || endedLocked();
}

bool CCamSensorFullVideo::stopRequested() {
    return !PollingThread::mayReport();
}

// True when the last pass left the light off, either because the library did not want it kept on
// or because none was chosen. Only then does the pass ask the switch before the video.
bool CCamSensorFullVideo::illuminationOff(int lightOffAfter) const {
    return lightOffAfter == 0 || m_nLightMode == 0;
}

// The body of the polling thread. The outer loop parks and then runs passes: Cycle goes straight
// on to the next one, LoopTop returns through the pause point and its pending wait, and End leaves
// the thread. The locals below keep their values from pass to pass, since the lambdas work on them
// by reference.
void CCamSensorFullVideo::CamVidrasenseThread() {
    activeWait(kStartWaitMs);
    logLine("CamVidrasenseThread: START");
    m_nHoldLimit = 0;
    m_nHoldCount = 0;
    int v = 0;                  // the value reported
    bool latch = false;         // the switch decided this cycle
    int lastLightOffAfter = 0;  // of the last need-light query 1

    // Runs several device calls under one hold of the lock, so that no other thread's command
    // comes between a light and the settings that belong to it.
    const auto lockedDevice = [this](auto&& call) {
        std::lock_guard lock(*m_pDeviceMutex);
        return call();
    };

    // The switch's verdict and the report that close a cycle.
    const auto verdict = [&]() -> Next {
        // The switch can add a document the video missed but cannot take one away: 1 turns v into
        // present, 0 leaves the video's answer. In switch-only mode its answer counts either way.
        // It knows no position, so the bounds are cleared.
        if (m_bHardSensor) {
            int hard = 0;
            GetStateHardReal(&hard);
            m_nHardState = hard;
            logLine("CamVidrasenseThread:: Hard sensor =%x", hard);
            if (m_bHardSensorOnly) {
                v = hard;
                zeroBounds();
                logLine("CamVidrasenseThread::Hard sensor - only ");
            } else if (hard == 1 && v != 1) {
                v = 1;
                zeroBounds();
                logLine("CamVidrasenseThread::Hard sensor - DOC present ");
            }
        }
        latch = false;
        if (AnalyzeState(v) == 1) {
            m_nNextWaitMs = kAfterChangeWaitMs;
            return Next::LoopTop;
        }
        return Next::Cycle;
    };

    // A need-light query; false when it failed. An exception fails query 1 like a refused
    // query; after query 2 the cycle goes on without its answer (*threw set).
    const auto needLight = [&](int* light, int* lightOffAfter, int* status, vidrasense::DocPos* pos,
                               bool exceptionFails, bool* threw) {
        *threw = false;
        int r = 0;
        try {
            r = vidrasense::processFunc(2, light, lightOffAfter, status, pos, nullptr);
        } catch (...) {
            logLine("CamVidrasenseThread:: Exception cathced!");
            *threw = true;
            if (!exceptionFails)
                return true;
            r = 1;
        }
        if (r != 0) {
            // A failed query pauses 100 ms before the next try, so that a library in trouble is
            // not asked without a break.
            m_nNextWaitMs = kAfterChangeWaitMs;
            logLine("CamVidrasenseThread:: NeedLight Alarm!!!, nRes = %x", r);
            return false;
        }
        return true;
    };

    const auto cycle = [&]() -> Next {
        // Spaces out the passes while nothing moves. The limit grows by one per processed frame up
        // to 3, and each hold lasts 100 ms, so the gaps before frames run 0, 100, 200, 300, 300
        // ms. A moving document sets the limit back to 0, and frames follow one another at once.
        if (!m_bNoPacing) {
            if (v == SS_DOCUMENT_MOVING) {
                logLine("CamVidrasenseThread high performance: moving.");
                m_nHoldLimit = 0;
            } else if (m_nHoldCount < m_nHoldLimit) {
                ++m_nHoldCount;
                logLine("CamVidrasenseThread high performance: waiting.");
                // After a stop this returns at once, so the few holds left run out quickly and the
                // pass gets to its pause point.
                activeWait(kHoldStepMs);
                return Next::Cycle;
            } else if (m_nHoldLimit < kMaxHoldSteps) {
                ++m_nHoldLimit;
                logLine("CamVidrasenseThread high performance: more wait.");
            }
            m_nHoldCount = 0;
            logLine("CamVidrasenseThread high performance: process frame.");
        }
        // Reports a state that an earlier pass set without reporting it, such as a document the
        // switch found between the two frames.
        if (AnalyzeState(v) == 1) {
            m_nNextWaitMs = kAfterChangeWaitMs;
            return Next::LoopTop;
        }
        if (!pausePoint("CamVidrasenseThread:: Wait time2 %d ms"))
            return Next::End;

        // Once per start. The chip gets the preferred mode and the infrared settings, and 100 ms
        // to settle before the first frame.
        if (m_bFirstRound) {
            lockedDevice([this] {
                int mode = 0;
                m_pVideoChip->GetPreferredVideoMode(m_nFrameModeKind, &mode);
                m_pVideoChip->SetVideoMode(mode);
                m_pReaderDevice->RestoreSettings(mode, kLightModeIr, 1, 1);
                return 0;
            });
            logLine("CamVidrasenseThread: Sleep 100 ms");
            Sleep(100);
            m_bFirstRound = 0;
        }
        DoTimerCmd(2, 60);

        // With the light off the switch is asked before any frame is taken. If it confirms a
        // document already known, lighting, grabbing and analysis are all spared.
        if (m_bHardSensor && illuminationOff(lastLightOffAfter)) {
            if (!m_bHardSensing) {
                StartSens();
                Sleep(20);
            }
            int hard = 0;
            GetStateHardReal(&hard);
            m_nHardState = hard;
            logLine("CamVidrasenseThread:: Hard sensor =%x", hard);
            if (hard == 1 && v == 1) {
                logLine("CamVidrasenseThread:: Skip Videodetection");
                return Next::LoopTop;
            }
            if (hard == 1) {
                v = 1;
                logLine("CamVidrasenseThread:: Hard sensor - DOC present ");
                zeroBounds();
                latch = true;
                return verdict();
            }
        }
        // In switch-only mode the pass ends here, ahead of any light or frame.
        if (latch || m_bHardSensorOnly)
            return verdict();

        // Need-light query 1.
        int light = 0, lightOffAfter = 0, status = 0;
        vidrasense::DocPos pos{};
        bool threw = false;
        if (!needLight(&light, &lightOffAfter, &status, &pos, true, &threw))
            return Next::LoopTop;
        // Outlives the pass: the next one needs it to know whether the light was left on.
        lastLightOffAfter = lightOffAfter;
        DocumentBounds position;
        std::memcpy(&position, &pos, sizeof position);
        v = UpdateDocumentBounds(status, position);
        if (AnalyzeState(v) == 1) {
            m_nNextWaitMs = kAfterChangeWaitMs;
            return Next::LoopTop;
        }
        logLine("CamVidrasenseThread:: NeedLight =%d", light);

        // Both infrared answers switch on the same light, mode 27. The second one also asks for a
        // dark frame to be subtracted.
        m_bDifferenceMode = false;
        int lightMode = light;
        if (light == LM_IR) {
            lightMode = kLightModeIr;
        } else if (light == LM_IR_OFF_VD) {
            lightMode = kLightModeIr;
            m_bDifferenceMode = true;
        }
        m_nLightMode = lightMode;
        // The switch rests while a frame is lit and grabbed. It is started again in the dark,
        // between two frames or after the analysis.
        if (m_bHardSensor)
            StopSens();
        int mode = 0;
        // Mode, settings and light change in one hold of the device lock, with the settings in
        // place before the light goes on.
        lockedDevice([&] {
            m_pVideoChip->GetPreferredVideoMode(m_nFrameModeKind, &mode);
            m_pReaderDevice->RestoreSettings(mode, lightMode, 1, 1);
            m_pLight->SetLight(lightMode, 0);
            if (lightMode != LM_OFF) {
                const std::uint8_t lowBits = lightMode == LM_WHITE ? 1 : 0;
                m_pReaderDevice->WriteDeviceParam(kLowBitsParam, &lowBits);
            }
            return 0;
        });
        // A thread that leaves here may leave the light on. StopSensor switches it off once the
        // thread has parked, or the clean-up does so at the park.
        if (pauseRequested()) {
            logLine("CamVidrasenseThread: suspend1");
            return Next::LoopTop;
        }

        // Frame 1, into buffers that hold the mode's byte count.
        int width = 0, height = 0, bytes = 0;
        VideoModeToFrameSize(mode, &width, &height, &bytes);
        logLine("CamVidrasenseThread: GetFrame1 Start");
        // Stays a failure when the mode has no known size: bytes is then 0 and nothing is grabbed.
        int r = -1;
        // Called without the device lock, which would otherwise be kept from the other threads for
        // as long as the frame takes.
        if (bytes > 0 && ensureBuffers(static_cast<unsigned>(bytes)))
            r = m_pVideoChip->GetRawFrame(m_FrameBuffer.data(), static_cast<unsigned>(bytes));
        logLine("CamVidrasenseThread:: GetFrame1 End nRes = %x", r);
        if (r != 0) {
            logLine("CamVidrasenseThread:: Could n't get frame1");
            return Next::LoopTop;
        }
        if (pauseRequested()) {
            logLine("CamVidrasenseThread: suspend2");
            return Next::LoopTop;
        }

        // Need-light query 2, the light still on.
        int light2 = 0, lightOffAfter2 = 0;
        // Cleared so that nothing of the first query can pass for an answer to the second.
        status = 0;
        pos = vidrasense::DocPos{};
        if (!needLight(&light2, &lightOffAfter2, &status, &pos, false, &threw))
            return Next::LoopTop;
        if (threw) {
            // No answer: what it may have written is not one. The frame stays judged under
            // the light of query 1, and nothing is reported from the missing status.
            light2 = light;
        } else {
            std::memcpy(&position, &pos, sizeof position);
            v = UpdateDocumentBounds(status, position);
            if (AnalyzeState(v) == 1) {
                m_nNextWaitMs = kAfterChangeWaitMs;
                return Next::LoopTop;
            }
        }
        logLine("CamVidrasenseThread:: NeedLight =%d", light2);
        // The frame was taken under a light the library no longer wants. It is dropped, and the
        // next pass sets the new one.
        if (light2 != light) {
            logLine("CamVidrasenseThread:: break, new light needed");
            lockedDevice([this] { return m_pLight->SetLight(LM_OFF, 0); });
            return Next::LoopTop;
        }
        if (light == LM_IR_OFF_VD) {
            if (m_pChipFrameBuffer == nullptr) {
                // Nothing to subtract: the single frame is analysed.
                m_bDifferenceMode = false;
            } else {
                lockedDevice([this] { return m_pLight->SetLight(LM_OFF, 0); });
                // The dark moment between the two frames is used to ask the switch, which has to
                // be started for it and stopped again before the grab.
                if (m_bHardSensor) {
                    StartSens();
                    logLine("CamVidrasenseThread: Pause 31 ms for sensor activate");
                    Sleep(31);
                    int hard = 0;
                    GetStateHardReal(&hard);
                    m_nHardState = hard;
                    logLine("CamVidrasenseThread:: 2 Hard sensor =%x", hard);
                    if (hard == 1 && v != 1) {
                        v = 1;
                        zeroBounds();
                        logLine("CamVidrasenseThread:: 2 Hard sensor - DOC present");
                        return Next::LoopTop;
                    }
                    StopSens();
                }
                logLine("CamVidrasenseThread: GetFrame2 Start");
                // The chip's buffer has the right size: ensureBuffers asked for the same byte
                // count before the first frame.
                r = m_pVideoChip->GetRawFrame(m_pChipFrameBuffer, static_cast<unsigned>(bytes));
                logLine("CamVidrasenseThread:: GetFrame2 nRes = %x", r);
                if (r != 0) {
                    logLine("CamVidrasenseThread::Could n't get frame2");
                    return Next::LoopTop;
                }
            }
        }

        // A non-zero answer of the first query keeps the light on for the next pass.
        if (lastLightOffAfter == 0)
            lockedDevice([this] { return m_pLight->SetLight(LM_OFF, 0); });
        if (pauseRequested()) {
            logLine("CamVidrasenseThread: suspend3");
            return Next::LoopTop;
        }
        // Passes the size of this very frame to IsDocumentAvailable. The zeros afterwards mean
        // that there is no frame, and the method would then ask the chip for its mode.
        m_nGrabWidth = width;
        m_nGrabHeight = height;
        // Gets the library's own light code, not the mode it was turned into, so the library can
        // still tell a difference image from a plain infrared one.
        v = IsDocumentAvailable(m_FrameBuffer.data(), light);
        m_nGrabWidth = 0;
        m_nGrabHeight = 0;
        // Starts the switch again for the query in verdict, and only if the light is off and the
        // sensing is not running already.
        if (m_bHardSensor && !m_bHardSensorOnly && illuminationOff(lastLightOffAfter) &&
            !m_bHardSensing) {
            StartSens();
            Sleep(20);
        }
        return verdict();
    };

    // The pause point comes before the first pass, so a thread that PrepareThread made paused does
    // not touch the device until RunSensor lets it go.
    for (;;) {
        if (!pausePoint("CamVidrasenseThread:: Wait time1 %d ms"))
            break;
        Next next = Next::Cycle;
        while (next == Next::Cycle)
            next = cycle();
        if (next == Next::End)
            break;
    }
    logLine("CamVidrasenseThread: END");
}

}  // namespace ci
