// What every camera reader's presence sensor shares: the host's callback holder, the named
// presence event, the indicator diode and the polling thread that measures, reports changes
// and can be paused, resumed and ended.
#pragma once

#include <platform/win32.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "access/HWDevice.h"
#include "ci/ISensor.h"
#include "ci/StartStopCount.h"
#include "sensors/PollingThread.h"

class II2C;
class IUsbDevice;
class ILight;
class IVideoChip;

namespace ci {

// The texts and timings of one class's polling thread.
struct SensorThreadTexts {
    const char* start;        // "SensorThread: START"
    const char* end;          // "SensorThread: END"
    const char* runCallback;  // "SensorThread: Run Callback %d"
    const char* setEvent;     // "SensorThread: Set event "
    const char* stateError;   // "SensorThread: GetStateReal error = 0x%X"
    const char* incorrect;    // "SensorThread: Return data incorrect = 0x%X"
};

// The texts of the plain "SensorThread" used by most sensors.
extern const SensorThreadTexts kSensorThreadTexts;

// Owns the polling thread (ended and joined by Uninitialize and the destructor, never while
// the device lock is held) and the presence event; borrows the reader's interfaces and device
// lock. The thread never waits for the device lock: it tries it and skips the cycle when busy.
// Thread-safe as the operations of the derived classes state.
class SensorBase : public ISensor {
public:
    SensorBase(const SensorBase&) = delete;
    SensorBase& operator=(const SensorBase&) = delete;

    bool IsRunning() override { return running_; }
    int GetState(int* state) override;
    int GetExtendedState(int* value) override;

    const StartStopCount& counts() const { return counts_; }
    bool threadAlive() const { return threadAlive_; }
    // On this sensor's polling thread: work run there once the thread is over with the sensor;
    // the thread ends. False elsewhere.
    bool handOverOnThread(std::function<void()> work) {
        return thread_.handOverHere(std::move(work));
    }
    // Waits until no host action runs in the sensor on another thread, within the action lock's
    // bound; false when one still does.
    bool awaitHostActions() { return thread_.awaitIdle(); }

protected:
    SensorBase(const SensorThreadTexts& texts, int startDelayMs)
        : texts_(texts), startDelayMs_(startDelayMs) {}
    // Derived classes call endThread() and closeEvent() in their own destructors, while their
    // members still exist.
    ~SensorBase();

    // One cycle's measurement, under the device lock. 0 and a state, or a failure.
    virtual int measureLocked(int* state) = 0;
    // The wait before the next cycle: after a failure or a busy lock (ok false), or a state.
    virtual int periodMs(bool ok, int state) const = 0;
    virtual bool drivesDiode() const { return true; }
    virtual bool knownState(int state) const {
        return state == SS_DOCUMENT_ABSENT || state == SS_DOCUMENT_PRESENT;
    }
    // Runs on the polling thread after each measured cycle, with the device lock released.
    virtual void afterCycle() {}

    // Under the device lock, only while no event exists: the event named after the reader.
    void makeEventLocked(const char* notCreatedLine, const char* createdLine);
    void closeEvent();
    // The class's host actions one at a time: each sees the sensor in one state and a stop
    // always stops the thread that runs. Not owned when the caller gave up (it returns E_FAIL).
    PollingThread::Action enterAction(const char* where) { return thread_.enterAction(where); }
    // Whether a polling thread exists that has not been asked to end.
    bool hasThread();
    // Creates the thread paused; the device handle it reports with is read now. A thread that
    // was ended from its own callback is handed to the new one, which waits for it before anything
    // else: the caller may hold the device lock, which that thread's callback may still want.
    void startThreadPausedLocked();
    // Stops the thread and joins it; called from a polling thread of this sensor it only asks
    // the thread to stop, and a later end or start joins it. A thread the host's function holds
    // past the bound is let go.
    PollingThread::Ended endThread();
    void resumeThread();
    void pauseThread();
    // Waits up to ms on the platform clock; true when the thread was asked to stop meanwhile.
    bool waitStopOr(int ms);

    // Ends the thread and the event without the device lock (the thread's callback may be
    // waiting for it), then lets the class release its hardware; its result is returned, or
    // E_FAIL when that went well but the thread had to be let go.
    int uninitializeWith(const char* startLine, const char* endLine,
                         const std::function<int()>& release);
    // A switch sensor's Uninitialize (where names it to the action lock's log line): as
    // uninitializeWith, releasing, when the switch was set up (i2c), under the device lock, the
    // watchdog (off when the flag says it is on) and then the switch itself. The pointer and
    // the flag are read once the thread is over.
    int uninitializeSwitch(const char* where, const char* startLine, const char* endLine,
                           II2C* const& i2c, const std::atomic<std::uint8_t>& timerFlag,
                           const std::function<int(int, int)>& timerCommand,
                           const std::function<int()>& shutDown);

    void sendDiode(int colour, std::uint8_t diode, std::uint8_t mode);
    void sendStateDiode(int state);
    // Calls the host's function through the holder, or signals the event when no holder is set.
    // False only when a stop or an end asked of the calling thread held the report back.
    bool notify(int state, const char* callbackLine, const char* eventLine);
    // Publishes a changed state (first: a host woken by the event or called back asks GetState
    // at once) and tells it as notify does. A report held back leaves the state as it was, so
    // that the thread that runs next tells the change instead of taking it as told.
    void publishChange(int state, const char* callbackLine, const char* eventLine);
    int setCommonParameter(int id, void* data, bool* handled);
    // A video sensor's SetParameter: it answers SP_IS_VIDEO_SENSOR, takes the common ids and
    // accepts unknown ones. Lock-free before Initialize, when no thread can race with it.
    int setVideoSensorParameter(int id, void* data);
    // A video sensor's Initialize after its reader check: counts the start and takes the USB
    // device, video chip, light and device lock. 0, or the failure after a line named after the
    // class.
    int acquireVideoReader(IReaderDevice* reader, const std::string& name, IVideoChip** chip);
    // A calibrated sensor's PrepareThread: the event, then on the first call the calibration and
    // the paused thread. Its log lines start with the class's name.
    int prepareCalibratedThread(const std::string& name, const std::function<int()>& calibrate);

    std::atomic<SensorCallback*> holder_{nullptr};
    std::recursive_mutex* deviceLock_ = nullptr;
    IUsbDevice* usb_ = nullptr;
    IReaderDevice* reader_ = nullptr;
    ILight* light_ = nullptr;
    std::atomic<std::uint8_t> noIndicator_{0};
    std::atomic<int> lastState_{SS_DOCUMENT_ABSENT};
    std::atomic<bool> running_{false};
    std::atomic<HANDLE> deviceHandle_{nullptr};
    StartStopCount counts_;

private:
    void run();
    void reportChange(int state);

    const SensorThreadTexts& texts_;
    const int startDelayMs_;
    PresenceEvent event_;
    std::mutex eventMutex_;  // guards event_ between the thread's signal and closeEvent
    std::mutex control_;     // guards pause_, stop_ and the thread's generation
    std::condition_variable_any wake_;
    bool pause_ = false;
    bool stop_ = false;
    std::atomic<bool> threadAlive_{false};
    PollingThread thread_{control_, wake_, stop_, this};
};

// Reads the host's variable once: the host may rewrite it at any time.
SensorCallback loadCallback(SensorCallback* holder);

}  // namespace ci
