// The older readers' presence sensors. ri::CSensor watches the document switch on the lights
// controller through the bridge's command channel; the sensors of the other device types derive
// from it for its thread, binding and reports.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "access/HWDevice.h"
#include "ci/ILight.h"
#include "ci/ISensor.h"
#include "hostthread/ActionLock.h"
#include "ri/Binding.h"
#include "ri/SectionWait.h"
#include "ri/SensorThread.h"

namespace ri {

class CSensor : public ISensor {
public:
    CSensor() = default;
    explicit CSensor(std::size_t workingBytes) : working_(workingBytes) {}
    virtual ~CSensor();
    CSensor(const CSensor&) = delete;
    CSensor& operator=(const CSensor&) = delete;

    int Initialize(IReaderDevice* reader, int bPrepareThread) override;
    int Uninitialize() override;
    int RunSensor() override;
    int StopSensor() override;
    bool IsRunning() override;
    int GetState(int* state) override;
    int GetExtendedState(int* value) override;
    int SetParameter(int id, void* data) override;

    // Ends the polling thread, if one runs, within the shared bound (past it, one the host's
    // function holds is let go). Never called under the lock.
    virtual void StopThread();
    // The same, waiting at most kStopWaitMs while the host's function holds the thread; false
    // when it was let go instead (it ends on its own, touching only what it shares).
    virtual bool stopThreadWithin();
    // On the polling thread (from the host's callback): work that runs once the cycle is over,
    // outside the critical section, after which the thread ends on its own. False elsewhere.
    bool handOverAfterCycle(std::function<void()> work);
    // Waits (bounded) until no host action runs in the sensor: false when one still does.
    bool awaitHostActions(const std::function<void()>& onWait = nullptr) {
        return actions_.awaitIdle(onWait);
    }

    // Under the critical section, as the reader goes: the thread starts no further cycle.
    void holdThread() {
        if (thread_ != nullptr)
            thread_->suspend();
    }

    std::size_t workingBytes() const { return working_.size(); }

protected:
    static constexpr int kNoInterface = -1;
    static constexpr int kNoLock = -11;
    static constexpr int kNoThread = -11;
    // How long a stop or an end waits (real time) for a thread the host's function holds: a
    // host that holds what its own callback waits for gets a failure in time, not a hang.
    static constexpr int kStopWaitMs = kSectionWaitMs;
    // How long a host action waits for another one on the same sensor (real time).
    static constexpr int kActionWaitMs = hostthread::ActionLock::kWaitMs;

    // The critical section when the sensor is bound to one; an empty lock otherwise.
    std::unique_lock<CriticalSection> lockIfBound();
    // The critical section, waited for at most kStopWaitMs (real time) while a sensor thread
    // holds it inside the host's callback: a host holding what its callback waits for gets a
    // failure in time, not a hang. Not owned when the wait gave up, nor when not bound.
    std::unique_lock<CriticalSection> enterWithin();
    // The sensor's host actions (initialise, run, stop, end) one at a time, so that each sees
    // the sensor in one state and a stop always stops the thread that runs. Each action's own
    // waits are bounded, so the wait for one is; past kActionWaitMs another caller gives up
    // while a thread of the section is inside the host's function, logging "<where>: ERROR -
    // another host action is still running after 2000 ms"; a caller on a sensor thread of the
    // section waits on, as the holder's waits for such a thread are bounded. Not owned when it
    // gave up.
    hostthread::ActionHold enterAction(const char* where);
    // Whether enterWithin gave up on a bound sensor's section; logs "<where>: ERROR - ...".
    bool sectionBusy(const std::unique_lock<CriticalSection>& guard, const char* where) const;
    // Joins a thread that was asked to end from its own callback. False when the section stayed
    // busy past the bound.
    bool reapThread();
    // Under the lock: the presence event, plain or named after the reader. False without one.
    bool makeEvent();
    void closeEvent();
    // One exchange on the controller carrier {E9, command, argument}: the transport's code, -12
    // without the echo, else 0 with the status byte.
    int controller(std::uint8_t command, std::uint8_t argument, std::uint8_t* status);
    void diode(int colour, std::uint8_t which);
    // Tells the host: its callback through the holder, else the event.
    void report(int state);
    // Inside the critical section, on the thread: a new state is stored first, so a host that
    // hears of it reads it, then shown on the indicator (withDiode) and reported.
    void noteState(int state, bool withDiode);
    // Ends the thread outside the lock (its callback may be waiting for it), then, under the
    // lock, closes the event and lets the class release its hardware; its result is returned.
    // Under the lock: the polling thread, paused; it reads the device handle as it starts, not
    // under the lock (a caller holding it may be joining the thread).
    void makeThread(int startDelayMs, std::function<int()> cycle,
                    std::function<int(int)> after = nullptr);
    int uninitializeWith(const char* startLine, const char* endLine,
                         const std::function<int()>& release);

    Binding binding_;
    std::vector<std::uint8_t> working_;
    ILight* light_ = nullptr;
    SensorCallback* holder_ = nullptr;
    HANDLE event() const { return plainEvent_ != nullptr ? plainEvent_ : namedEvent_.handle(); }
    HANDLE plainEvent_ = nullptr;
    PresenceEvent namedEvent_;
    HANDLE deviceHandle_ = nullptr;
    bool noIndicator_ = false;
    std::uint16_t lightVersion_ = 0;
    std::atomic<int> state_{SS_DOCUMENT_ABSENT};
    std::atomic<bool> running_{false};
    std::unique_ptr<SensorThread> thread_;

private:
    // Keyed by the section as the last holder bound it: the binding itself may be changing
    // under one. Only a thread holding that section inside the host makes a waiter give up.
    hostthread::ActionLock actions_{&SensorThread::heldInHost};
    // Under the lock: marks the sensor stopped and takes its thread out, for the caller to end
    // outside the lock. On the thread itself it only asks it to end (it does once it has left
    // the critical section) and returns null. busy, when given, makes the wait for the section
    // bounded: true (and nothing done) when it ran out.
    std::unique_ptr<SensorThread> takeThreadToStop(bool* busy = nullptr);
    int prepareThread();
    int calibrate();
    int getStateReal(int* state);
    int cycle();
};

}  // namespace ri
