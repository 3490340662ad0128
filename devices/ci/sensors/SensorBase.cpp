/*
 * Polls a presence sensor on its own thread and tells the host about changes. The thread measures
 * under the device lock, compares the result with lastState_ and sends a difference through
 * reportChange and publishChange to notify, which calls the host's function or sets the event. A
 * derived class first takes the reader's interfaces, then creates the event and the paused thread,
 * and resumes it later. Pause and end requests are guarded by control_ and signalled through
 * wake_, while the event has its own mutex. On the way down the thread ends first, then the event
 * closes, then the hardware is released.
 */
#include "sensors/SensorBase.h"

#include <cstring>
#include <string>

#include "ComponentCommon.h"
#include "access/IUsbDevice.h"
#include "ci/ILight.h"
#include "ci/IReaderDevice.h"
#include "ci/IVideoChip.h"
#include "logging/Log.h"

namespace ci {

namespace {

constexpr int kReaderGuidParam = 1;
constexpr std::size_t kReaderGuidParamBytes = 32;  // the GUID, then a SYSTEMTIME

}  // namespace

const SensorThreadTexts kSensorThreadTexts{
    "SensorThread: START",
    "SensorThread: END",
    "SensorThread: Run Callback %d",
    "SensorThread: Set event ",
    "SensorThread: GetStateReal error = 0x%X",
    "SensorThread: Return data incorrect = 0x%X",
};

// The holder is the host's plain variable, not a std::atomic, hence the compiler builtin. Acquire
// order lets the callback see what the host wrote before it stored the pointer with release order.
SensorCallback loadCallback(SensorCallback* holder) {
    return __atomic_load_n(holder, __ATOMIC_ACQUIRE);
}

SensorBase::~SensorBase() {
    endThread();
    closeEvent();
}

int SensorBase::GetState(int* state) {
    if (state == nullptr)
        return -2;
    // Until a reader's device lock has been taken there is nothing to wait on, so the stored state
    // is returned directly; it starts as SS_DOCUMENT_ABSENT.
    if (deviceLock_ == nullptr) {
        *state = lastState_;
        return 0;
    }
    std::lock_guard lock(*deviceLock_);
    *state = lastState_;
    return 0;
}

int SensorBase::GetExtendedState(int* value) {
    if (value == nullptr)
        return -2;
    if (deviceLock_ == nullptr) {
        *value = 0;
        return 0;
    }
    std::lock_guard lock(*deviceLock_);
    *value = 0;
    return 0;
}

void SensorBase::makeEventLocked(const char* notCreatedLine, const char* createdLine) {
    std::lock_guard lock(eventMutex_);
    // A repeated prepare keeps the event that exists and logs neither line.
    if (event_.valid())
        return;
    bool plain = false;
    reader_->GetPassportEventFlag(&plain);
    if (plain) {
        event_.Create(nullptr);
    } else {
        // An unreadable parameter leaves the buffer unfilled: the plain name then, never a
        // name made of whatever the buffer held.
        std::uint8_t record[kReaderGuidParamBytes] = {};
        if (reader_->ReadDeviceParam(kReaderGuidParam, record) == 0) {
            GUID guid;
            // Only the first 16 of the 32 bytes go into the name; the time behind them is not
            // used.
            std::memcpy(&guid, record, sizeof guid);
            event_.Create(&guid);
        } else {
            event_.Create(nullptr);
        }
    }
    if (!event_.valid())
        logLine(notCreatedLine);
    else if (createdLine != nullptr)
        logLine(createdLine);
}

void SensorBase::closeEvent() {
    std::lock_guard lock(eventMutex_);
    event_.Close();
}

bool SensorBase::hasThread() {
    return thread_.exists();
}

void SensorBase::startThreadPausedLocked() {
    // Read before the thread starts, because notify passes this handle to the host's callback from
    // that thread.
    deviceHandle_ = usb_->GetDeviceHandle();
    try {
        thread_.start(
            [this](bool starting) {
                if (starting)
                    pause_ = true;
            },
            [this] { threadAlive_ = true; }, [this] { run(); },
            [this] {
                // Only while this thread is the current one: a replaced thread leaves the
                // flags to its successor.
                running_ = false;
                threadAlive_ = false;
            });
    } catch (...) {
        // A failed start leaves no new thread to clear the flag, so it is cleared here before the
        // exception goes on to the caller.
        threadAlive_ = false;
        throw;
    }
}

PollingThread::Ended SensorBase::endThread() {
    const PollingThread::Ended ended = thread_.end([this] { pause_ = false; });
    // One that was let go could not say so itself.
    if (ended == PollingThread::Ended::Joined)
        threadAlive_ = false;
    return ended;
}

void SensorBase::resumeThread() {
    {
        // Changed under the mutex that run() tests pause_ under, so the wake-up cannot fall
        // between its test and its sleep and get lost.
        std::lock_guard lock(control_);
        pause_ = false;
    }
    wake_.notify_all();
}

// The notification also reaches a thread inside waitStopOr, but that wait looks only at the end
// request and goes on. The pause therefore takes effect at the next waitResumed, and a measurement
// under way is finished first.
void SensorBase::pauseThread() {
    {
        std::lock_guard lock(control_);
        pause_ = true;
    }
    wake_.notify_all();
}

bool SensorBase::waitStopOr(int ms) {
    std::unique_lock lock(control_);
    return platform::clock::waitFor(wake_, lock, static_cast<DWORD>(ms),
                                    [this] { return thread_.endedLocked(); });
}

int SensorBase::uninitializeWith(const char* startLine, const char* endLine,
                                 const std::function<int()>& release) {
    logLine(startLine);
    counts_.stops++;
    const bool leftBehind = endThread() == PollingThread::Ended::LeftBehind;
    if (leftBehind) {
        // The start line is the class's "<name>::Uninitialize: START".
        std::string line(startLine);
        // Everything from the last "START" on is replaced: "X::Uninitialize: START" becomes
        // "X::Uninitialize: ERROR - ...". The result is used as a format string, and its %d takes
        // kEndWaitMs.
        line = line.substr(0, line.rfind("START")) +
               "ERROR - the sensor thread is still in the host's callback after %d ms; it ends "
               "on its own";
        logLine(line.c_str(), PollingThread::kEndWaitMs);
    }
    // Closed after the thread was ended, so that a last report made before the join still finds
    // the event.
    closeEvent();
    int r = release();
    running_ = false;
    // A failure of the release wins over the thread's: 0 becomes kFailed when the thread was left
    // behind, while -2 would stay -2.
    if (r == 0 && leftBehind)
        r = PollingThread::kFailed;
    logLine(endLine, r);
    return r;
}

int SensorBase::uninitializeSwitch(const char* where, const char* startLine, const char* endLine,
                                   II2C* const& i2c, const std::atomic<std::uint8_t>& timerFlag,
                                   const std::function<int(int, int)>& timerCommand,
                                   const std::function<int()>& shutDown) {
    // Held until the function returns, so other actions that enter the same lock stay out during
    // the whole teardown. Giving up here returns before the stop is counted or the thread is
    // touched.
    const auto action = enterAction(where);
    if (!action.owns_lock())
        return PollingThread::kFailed;
    return uninitializeWith(startLine, endLine, [&] {
        if (deviceLock_ == nullptr || i2c == nullptr)
            return 0;
        std::lock_guard lock(*deviceLock_);
        // The timer command's result is dropped; shutDown alone decides what the release reports.
        if (timerFlag == 1)
            timerCommand(0, 60);
        return shutDown();
    });
}

void SensorBase::sendDiode(int colour, std::uint8_t diode, std::uint8_t mode) {
    DiodeColorParams params{colour, diode, mode};
    light_->ExecuteCommand(LEC_DIODE_COLOR, &params);
}

void SensorBase::sendStateDiode(int state) {
    switch (state) {
        case SS_DOCUMENT_PRESENT:
            sendDiode(1, 0, 0);
            break;
        case SS_DOCUMENT_ABSENT:
            sendDiode(2, 0, 0);
            break;
        case SS_DOCUMENT_INSIDE:
            sendDiode(3, 0, 0);
            break;
        // Other states leave the diode showing what it showed before.
        default:
            break;
    }
}

bool SensorBase::notify(int state, const char* callbackLine, const char* eventLine) {
    // Read once, because SP_CALLBACK may replace the holder between the test and the load.
    SensorCallback* holder = holder_;
    if (holder != nullptr) {
        const SensorCallback callback = loadCallback(holder);
        // A holder whose function pointer is null gets neither a call nor the event. The change
        // still counts as told, so publishChange keeps the new state.
        if (callback != nullptr) {
            const HANDLE device = deviceHandle_;
            // A thread let go meanwhile unwinds here, touching nothing of this sensor.
            if (!PollingThread::callHost([&] {
                    callback(device, kSensorCallbackState, static_cast<unsigned>(state), nullptr);
                }))
                return false;
            logLine(callbackLine, state);
        }
        return true;
    }
    {
        std::lock_guard lock(eventMutex_);
        // Tested and signalled under one lock, so closeEvent cannot close the handle in between.
        if (event_.valid())
            SetEvent(event_.handle());
    }
    logLine(eventLine);
    return true;
}

void SensorBase::publishChange(int state, const char* callbackLine, const char* eventLine) {
    const int before = lastState_.exchange(state);
    if (notify(state, callbackLine, eventLine))
        return;
    // Only this change is taken back: a state written since stays.
    int published = state;
    // With ABSENT stored and PRESENT held back, the exchange returned ABSENT, and this puts it
    // back only while PRESENT is still stored. The next thread that measures PRESENT then sees a
    // difference and reports it.
    lastState_.compare_exchange_strong(published, before);
}

int SensorBase::setVideoSensorParameter(int id, void* data) {
    if (data == nullptr)
        return -2;
    // Stays empty without a device lock; otherwise it holds that lock until return, whichever
    // branch is taken.
    std::unique_lock<std::recursive_mutex> lock;
    if (deviceLock_ != nullptr)
        lock = std::unique_lock(*deviceLock_);
    // Answered before the common ids, because setCommonParameter would write 0 for the same
    // question.
    if (id == SP_IS_VIDEO_SENSOR) {
        *static_cast<std::uint8_t*>(data) = 1;
        return 0;
    }
    bool handled = false;
    const int r = setCommonParameter(id, data, &handled);
    return handled ? r : 0;
}

int SensorBase::acquireVideoReader(IReaderDevice* reader, const std::string& name,
                                   IVideoChip** chip) {
    counts_.started();
    keep(reader_, reader);
    const std::string prefix = name + "::Initialize: ERROR - ";
    if (keep(usb_, reader->GetUsbDevice()) == nullptr) {
        logLine((prefix + "IUSBDevice interface is nullptr").c_str());
        return -32;
    }
    if (keep(*chip, reader->GetVideoChip()) == nullptr) {
        logLine((prefix + "VideoChip interface is nullptr").c_str());
        return -32;
    }
    if (keep(light_, reader->GetLight(false)) == nullptr) {
        logLine((prefix + "Light interface is nullptr").c_str());
        return -32;
    }
    // The lock comes from the USB device, so this has to follow the check of usb_. Unlike the
    // missing interfaces above, a missing lock returns -11 without a log line.
    if (keep(deviceLock_, usb_->GetMutex()) == nullptr)
        return -11;
    return 0;
}

int SensorBase::prepareCalibratedThread(const std::string& name,
                                        const std::function<int()>& calibrate) {
    std::lock_guard lock(*deviceLock_);
    const std::string prefix = name + "::PrepareThread: ";
    logLine((prefix + "START").c_str());
    makeEventLocked((prefix + "Event DOCUMENT_PRESENCE_EVENT NOT created ").c_str(),
                    (prefix + "Event DOCUMENT_PRESENCE_EVENT was created").c_str());
    // A later call finds the thread and skips the calibration. When the calibration fails, the
    // event exists but no thread does, so the next call calibrates again.
    if (!hasThread()) {
        const int r = calibrate();
        if (r != 0) {
            logLine((prefix + "ERROR - Could not callibrate sensor").c_str());
            return r;
        }
        startThreadPausedLocked();
    }
    logLine((prefix + "END(%d)").c_str(), 0);
    return 0;
}

int SensorBase::setCommonParameter(int id, void* data, bool* handled) {
    *handled = true;
    switch (id) {
        case SP_NO_INDICATOR:
            noIndicator_ = *static_cast<std::uint8_t*>(data);
            return 0;
        case SP_DOCUMENT_BOUNDS:
            // Counts as handled, so setVideoSensorParameter passes the -30 on instead of answering
            // 0 as it does for unknown ids.
            return -30;
        case SP_CALLBACK:
            // What is kept is the address of the host's variable, not the function in it. The
            // variable must stay alive as long as changes may be reported, and a function the host
            // stores there later is used from the next report on.
            holder_ = static_cast<SensorCallback*>(data);
            return 0;
        case SP_IS_VIDEO_SENSOR:
            *static_cast<std::uint8_t*>(data) = 0;
            return 0;
        default:
            *handled = false;
            return 0;
    }
}

void SensorBase::reportChange(int state) {
    int diodeState = state;
    if (!knownState(state)) {
        logLine(texts_.incorrect, state);
        // lastState_ still holds the previous state here, since publishChange runs last. An
        // unknown state is logged and published all the same; only the diode falls back.
        diodeState = lastState_;
    }
    // Only tried, so a busy device costs the diode update but not the report. The lock is released
    // again before publishChange, so the host's function is not called with it held from here.
    if (drivesDiode() && noIndicator_ == 0 && deviceLock_->try_lock()) {
        sendStateDiode(diodeState);
        deviceLock_->unlock();
    }
    publishChange(state, texts_.runCallback, texts_.setEvent);
}

void SensorBase::run() {
    const auto waitResumed = [this] {
        std::unique_lock lock(control_);
        // An end request gets through a pause too; otherwise a paused thread could not be joined.
        wake_.wait(lock, [this] { return !pause_ || thread_.endedLocked(); });
        return !thread_.endedLocked();
    };
    // A thread asked to end during the start delay leaves without logging its start or end line.
    if (!waitStopOr(startDelayMs_)) {
        logLine(texts_.start);
        // Starting from the stored state keeps a replacement thread from treating it as new.
        int state = lastState_;
        for (;;) {
            if (!waitResumed())
                break;
            bool ok = false;
            if (deviceLock_->try_lock()) {
                // A failed measurement may have written its state; the next one starts from
                // the last good one.
                int measured = state;
                const int r = measureLocked(&measured);
                deviceLock_->unlock();
                afterCycle();
                ok = r == 0;
                if (ok)
                    state = measured;
                if (!ok)
                    logLine(texts_.stateError, r);
                else if (state != lastState_)
                    reportChange(state);
            }
            const int period = periodMs(ok, state);
            // A pause asked for during the measurement or the callback takes hold here, and the
            // full period follows the resume. One asked for during the period is caught at the top
            // of the loop, where a resume leads straight to the next measurement.
            if (!waitResumed())
                break;
            if (waitStopOr(period))
                break;
        }
        logLine(texts_.end);
    }
}

}  // namespace ci
