/*
 * Polls a sensor controller over I2C and tells apart a document that is absent, present or drawn
 * in by the motor. Initialize collects the interfaces from the reader, and PrepareThread switches
 * the controller on and creates the paused thread. RunSensor sends the start command before
 * resuming that thread, and StopSensor pauses it before sending the stop command. Each measurement
 * sends a timer command over USB, then GetStateReal combines the controller's status bytes with
 * the motor's reply. Nested calls take the device lock again, so it has to be recursive.
 */
#include "sensors/CCamSensorZ15.h"

#include <platform/win32.h>

#include <string>

#include "ComponentCommon.h"
#include "access/II2C.h"
#include "access/IUsbDevice.h"
#include "ci/ILight.h"
#include "ci/IPort.h"
#include "ci/IReaderDevice.h"
#include "logging/Log.h"
#include "sensors/ControllerSwitch.h"

namespace ci {

namespace {

const SensorThreadTexts kZ15Texts{
    "SensorZ15Thread: START",
    "SensorZ15Thread: END",
    "SensorThread: Run Callback %d",
    "SensorZ15Thread: Set event",
    "SensorZ15Thread: GetStateReal error = 0x%X",
    "SensorZ15Thread: Return data incorrect = 0x%X",
};

constexpr int kZ15StartDelayMs = 1500;
constexpr int kZ15PresentPeriodMs = 450;
constexpr int kZ15OtherPeriodMs = 250;

constexpr std::uint16_t kZ15ControllerId = 0x422;
constexpr int kZ15GpioPort = 3;
constexpr std::uint32_t kNothingNewBit = 0x20000000;  // the controller has no news
constexpr int kMotorPolls = 50;
// Result of MotorCtrl when the motor's reply never matched the request within kMotorPolls queries.
constexpr int kMotorNotReached = -4;

}  // namespace

CCamSensorZ15::CCamSensorZ15() : SensorBase(kZ15Texts, kZ15StartDelayMs) {}

// The thread goes first: it uses this class's overrides and may signal the event that is closed
// next.
CCamSensorZ15::~CCamSensorZ15() {
    endThread();
    closeEvent();
}

int CCamSensorZ15::Initialize(IReaderDevice* reader, int bPrepareThread) {
    const auto action = enterAction("CCamSensorZ15::Initialize");
    if (!action.owns_lock())
        return PollingThread::kFailed;
    if (reader == nullptr)
        return -2;
    counts_.started();
    // The order matters: usb_ must be known before its mutex can be fetched, and the mutex must be
    // held before the device type and light version are read. A missing interface gives -32, a
    // missing mutex -11.
    keep(reader_, reader);
    if (keep(usb_, reader->GetUsbDevice()) == nullptr) {
        logLine("CCamSensorZ15::Initialize: ERROR - USBDevice interface is nullptr");
        return -32;
    }
    if (keep(light_, reader->GetLight(false)) == nullptr) {
        logLine("CCamSensorZ15::Initialize: ERROR - Light interface is nullptr");
        return -32;
    }
    if (keep(m_port, reader->GetPort()) == nullptr) {
        logLine("CCamSensorZ15::Initialize: ERROR - Port interface is nullptr");
        return -32;
    }
    if (keep(m_i2c, reader->GetI2C()) == nullptr) {
        logLine("CamSensor::Initialize: ERROR - I2C interface is nullptr");
        return -32;
    }
    if (keep(m_videoChip, reader->GetVideoChip()) == nullptr) {
        logLine("CamSensor::Initialize: ERROR - VideoChip interface is nullptr");
        return -32;
    }
    if (keep(deviceLock_, usb_->GetMutex()) == nullptr)
        return -11;
    std::lock_guard lock(*deviceLock_);
    int r = reader->ReadDeviceParam(4, &m_deviceType);
    if (r != 0) {
        logLine(" CCamSensorZ15::Initialize: Could not get device type");
        return r;
    }
    r = light_->GetVersion(&m_lightVersion, false);
    if (r != 0)
        return r;
    logLine("CamSensor::Initialize(): GetVersion - 0x%x", m_lightVersion);
    // Only the value 1 switches the controller on here, because InitSensor is reached through
    // PrepareThread.
    if (bPrepareThread == 1) {
        r = PrepareThread();
        if (r != 0)
            return r;
    }
    // Comes last, so an Initialize that failed earlier has not touched the diodes. A non-zero
    // noIndicator_ keeps them out of use.
    if (noIndicator_ == 0) {
        sendDiode(3, 0, 0);
        sendDiode(0, 1, 0);
    }
    return 0;
}

int CCamSensorZ15::Uninitialize() {
    // The shared routine runs the sequence; this class supplies how its controller takes timer and
    // shutdown commands. ShutDown writes through m_i2c, and m_timerFlag holds the last watchdog
    // value asked for through SP_WATCHDOG.
    return uninitializeSwitch(
        "CCamSensorZ15::Uninitialize", "CCamSensorZ15::Uninitialize: START",
        "CCamSensorZ15::Uninitialize: END(%d)", m_i2c, m_timerFlag,
        [this](int cmd, int timeout) { return DoTimerCmd(cmd, timeout); },
        [this] { return ShutDown(); });
}

int CCamSensorZ15::RunSensor() {
    const auto action = enterAction("CCamSensorZ15::RunSensor");
    if (!action.owns_lock())
        return PollingThread::kFailed;
    if (deviceLock_ == nullptr)
        return -11;
    std::lock_guard lock(*deviceLock_);
    int r = 0;
    // A start while already running sends nothing and returns 0, so the controller is not started
    // twice.
    if (!running_) {
        logLine("CCamSensorZ15::RunSensor: START sensor thread");
        m_statusByte = 0;
        m_sensorByte = 0;
        logLine("CCamSensorZ15::RunSensor: sensor thread = %d", lastState_.load());
        r = StartSens();
        running_ = true;
        resumeThread();
    }
    logLine("CCamSensorZ15::RunSensor: END");
    return r;
}

int CCamSensorZ15::StopSensor() {
    const auto action = enterAction("CCamSensorZ15::StopSensor");
    if (!action.owns_lock())
        return PollingThread::kFailed;
    if (deviceLock_ == nullptr)
        return -11;
    std::lock_guard lock(*deviceLock_);
    int r = 0;
    if (running_) {
        logLine("CCamSensorZ15::StopSensor: STOP sensor thread, ver - %04x", m_lightVersion);
        // The thread is paused before the stop command goes out, the reverse of RunSensor, so the
        // controller is not told to stop while polling is still meant to go on.
        running_ = false;
        pauseThread();
        r = StopSens();
    }
    // Sent on every call, even if the sensor was not running, unlike the stop command above.
    if (noIndicator_ == 0)
        sendDiode(3, 0, 0);
    logLine("CCamSensorZ15::StopSensor: END");
    return r;
}

// Answers from the last known state without asking the controller. Before Initialize has supplied
// a lock the base class answers; afterwards the call waits for whoever holds the device, a running
// measurement included.
int CCamSensorZ15::GetState(int* state) {
    if (state == nullptr)
        return -2;
    if (deviceLock_ == nullptr)
        return SensorBase::GetState(state);
    std::lock_guard lock(*deviceLock_);
    *state = lastState_;
    logLine("CCamSensorZ15::GetState: %d", *state);
    return 0;
}

int CCamSensorZ15::SetParameter(int id, void* data) {
    if (data == nullptr)
        return -2;
    if (deviceLock_ == nullptr)
        return -11;
    std::lock_guard lock(*deviceLock_);
    bool handled = false;
    // The handled flag is needed because the code alone cannot tell an id the base class dealt
    // with from one it does not know: 0 can also mean success.
    const int r = setCommonParameter(id, data, &handled);
    if (handled)
        return r;
    // The ids below exchange a single byte with the caller: the setters read it and the getters
    // overwrite it. Any other id leaves it alone and returns 0.
    auto* byte = static_cast<std::uint8_t*>(data);
    switch (id) {
        case SP_MOTOR:
            return MotorCtrl(*byte);
        case SP_GET_MOTOR:
            return GetMotor(byte);
        case SP_WATCHDOG:
            controller::switchWatchdog(
                *byte, [this](int cmd, int timeout) { return DoTimerCmd(cmd, timeout); });
            // SP_GET_WATCHDOG reports this remembered request; nothing is read back from the
            // device.
            m_timerFlag = *byte;
            return 0;
        case SP_GET_WATCHDOG:
            *byte = m_timerFlag;
            return 0;
        default:
            return 0;
    }
}

int CCamSensorZ15::PrepareThread() {
    std::lock_guard lock(*deviceLock_);
    logLine("CCamSensorZ15::PrepareThread: START");
    makeEventLocked("CCamSensorZ15::PrepareThread: Event DOCUMENT_PRESENCE_EVENT NOT created ",
                    "CCamSensorZ15::PrepareThread: Event DOCUMENT_PRESENCE_EVENT was created");
    // With a thread already in place the controller is not switched on again, so a repeated call
    // only sees to the event.
    if (!hasThread()) {
        int r = InitSensor();
        if (r != 0) {
            logLine("CCamSensorZ15::PrepareThread: ERROR - Could not InitSensor");
            return r;
        }
        const std::uint8_t lightOff[2] = {0x00, 0x00};
        r = send(lightOff, 2, "CCamSensorZ15::CalibrateSens: Error of send command");
        if (r != 0) {
            logLine("CCamSensorZ15::PrepareThread: ERROR - Could not light off");
            return r;
        }
        // Created last, so a failed switch-on or light-off leaves no thread behind and the next
        // call repeats the whole sequence. It stays paused until RunSensor resumes it.
        startThreadPausedLocked();
    }
    logLine("CCamSensorZ15::PrepareThread: END(%d)", 0);
    return 0;
}

// Used by PrepareThread and also handed to the reinitialise step of GetStateReal. There the wait
// lengthens the measurement by 150 ms, with the device lock held.
int CCamSensorZ15::InitSensor() {
    std::lock_guard lock(*deviceLock_);
    logLine("CSensor::InitSensor(): Init 36 00");
    const std::uint8_t command[2] = {0x36, 0x00};
    const int r = send(command, 2, "CCamSensorZ15::SwitchOn: Error of send command");
    Sleep(150);  // the sensor's start-up, whatever the write gave
    logLine("CSensor::InitSensor: END(%d)", r);
    return r;
}

int CCamSensorZ15::ShutDown() {
    const std::uint8_t command[2] = {0x35, 0x00};
    return send(command, 2, "CCamSensorZ15::ShutDown: Error of send command");
}

// Shares the command byte 0x40 with StartSens; the second byte decides, 0 to stop and 1 to start.
// Neither takes the lock, so the caller must hold it, as RunSensor and StopSensor do.
int CCamSensorZ15::StopSens() {
    logLine("CCamSensorZ15::StopSens: START");
    const std::uint8_t command[2] = {0x40, 0x00};
    const int r = send(command, 2, "CCamSensorZ15::StopSens: Error of send command");
    logLine("CCamSensorZ15::StopSens: END");
    return r;
}

int CCamSensorZ15::StartSens() {
    logLine("CCamSensorZ15::StartSens: START");
    const std::uint8_t command[2] = {0x40, 0x01};
    const int r = send(command, 2, "CCamSensorZ15::StartSens: Error of send command");
    logLine("CCamSensorZ15::StartSens: END");
    return r;
}

int CCamSensorZ15::measureLocked(int* state) {
    // Goes out as the bytes 0x2E, 0x02, 0x3C before every measurement. Its result is not used, so
    // a failed timer command does not stop the state from being read.
    DoTimerCmd(2, 60);
    return GetStateReal(state);
}

// A drawn-in document counts as "other" and is polled every 250 ms, like an absent one; only
// SS_DOCUMENT_PRESENT slows the polling to 450 ms.
int CCamSensorZ15::periodMs(bool ok, int state) const {
    return ok && state == SS_DOCUMENT_PRESENT ? kZ15PresentPeriodMs : kZ15OtherPeriodMs;
}

// This controller can report one state more than the base class accepts; without this a drawn-in
// document would not count as known.
bool CCamSensorZ15::knownState(int state) const {
    return SensorBase::knownState(state) || state == SS_DOCUMENT_INSIDE;
}

int CCamSensorZ15::GetStateReal(int* state) {
    std::lock_guard lock(*deviceLock_);
    *state = lastState_;
    std::uint32_t gpio = 0;
    // An unread word says nothing: the failure is the answer.
    int r = m_port->Read(kZ15GpioPort, &gpio);
    if (r != 0)
        return r;
    // No news means the preset last state stands and the I2C queries are saved. The shortcut is
    // barred until one measurement has got through both queries, as before that no reading backs
    // the old state.
    if ((gpio & kNothingNewBit) != 0 && m_firstPoll == 0)
        return 0;
    const std::uint8_t query = 0x07;
    r = send(&query, 1, "CCamSensorZ15::GetStateReal: Error of send command");
    if (r != 0)
        return r;
    // Gives the controller time to prepare its answer: the query and the two-byte read are
    // separate transfers.
    Sleep(2);
    std::uint8_t status[2] = {};
    r = m_i2c->Read(kZ15ControllerId, status, 2);
    if (r != 0)
        return r;
    logLine("CCamSensorZ15::GetStateReal: buf[0]=0x%02x, buf[1]=0x%02x", status[0], status[1]);
    std::uint8_t motor[2] = {};
    r = queryMotor(motor, 2, "CCamSensorZ15::GetStateReal: Error of send command");
    if (r != 0)
        return r;
    const std::uint8_t s = status[0], a = status[1], m = motor[1];
    // With s equal to kStatusPresent, a = 3 and m = 0 is present; a = 3 and m = 1 fails that test
    // and is inside; a = 1 is inside whatever the motor says; a = 2 is absent. The pair a = 3, m =
    // 1 counts as inside for any s, so a running motor outweighs the status byte.
    if (s == controller::kStatusPresent && a == 3 && m == 0)
        *state = SS_DOCUMENT_PRESENT;
    else if ((s == controller::kStatusPresent && a == 1) || (a == 3 && m == 1))
        *state = SS_DOCUMENT_INSIDE;
    else
        *state = SS_DOCUMENT_ABSENT;
    m_statusByte = s;
    m_sensorByte = a;
    // Cleared only after both queries succeeded, so a failed first poll leaves the next one a full
    // query as well.
    m_firstPoll = 0;
    // The switch-on reads no status, so this is served once per measurement.
    if (s == controller::kStatusReinitialise)
        return controller::reinitialise(
            false, nullptr, [this] { return ShutDown(); }, [this] { return InitSensor(); });
    return 0;
}

// Sends the request, then polls until the motor's reply equals it. The device lock is held
// throughout, so measurements wait: at worst about 150 + 50 * (5 + 5) = 650 ms, plus the
// transfers.
int CCamSensorZ15::MotorCtrl(std::uint8_t on) {
    std::lock_guard lock(*deviceLock_);
    const std::uint8_t command[2] = {0x12, on};
    int r = send(command, 2, "CCamSensorZ15::MotorCtrl: Error of send command");
    if (r != 0)
        return r;
    Sleep(on != 0 ? 150 : 110);  // the motor's start or run-out
    bool reached = false;
    for (int poll = 0; poll < kMotorPolls && !reached; ++poll) {
        std::uint8_t reply[2] = {};
        r = queryMotor(reply, 5, "CCamSensorZ15::MotorCtrl: Error of send command");
        if (r != 0)
            return r;
        logLine("CCamSensorZ15::MotorCtrl: buf[0]=0x%02x, buf[1]=0x%02x", reply[0], reply[1]);
        Sleep(5);
        reached = reply[1] == on;
    }
    // A motor that never moved drew nothing in: telling the host otherwise would be a lie.
    if (!reached)
        return kMotorNotReached;
    // While the sensor is stopped no polling would notice the drawn-in document, so it is
    // announced from here. While it runs, this is left to the next measurement.
    if (on == 1 && !running_) {
        deviceHandle_ = usb_->GetDeviceHandle();
        publishChange(SS_DOCUMENT_INSIDE,
                      "CCamSensorZ15::MotorCtrl:: Run Callback SS_DOCUMENT_INSIDE",
                      "CCamSensorZ15::MotorCtrl:: Set event SS_DOCUMENT_INSIDE");
    }
    return 0;
}

// The output is cleared first, so the caller gets a defined 0 even when the query fails. Only a
// reply of exactly 1 counts as running.
int CCamSensorZ15::GetMotor(std::uint8_t* running) {
    *running = 0;
    std::lock_guard lock(*deviceLock_);
    std::uint8_t reply[2] = {};
    const int r = queryMotor(reply, 5, "CCamSensorZ15::GetMotor: Error of send command");
    if (r != 0)
        return r;
    if (reply[1] == 1)
        *running = 1;
    return 0;
}

// Writes the query byte, waits and reads two bytes, of which callers judge reply[1]. The wait is
// the caller's choice: 2 ms within a measurement, 5 ms for the motor calls. Either failure logs
// the same errorLine, the write's inside send.
int CCamSensorZ15::queryMotor(std::uint8_t reply[2], int waitMs, const char* errorLine) {
    const std::uint8_t query = 0x32;
    int r = send(&query, 1, errorLine);
    if (r != 0)
        return r;
    Sleep(static_cast<DWORD>(waitMs));
    r = m_i2c->Read(kZ15ControllerId, reply, 2);
    if (r != 0)
        logLine(errorLine);
    return r;
}

// Goes straight over USB rather than through send. Both arguments are cut to their low byte, so a
// timeout of 300 would go out as 44; keep them within 0 to 255.
int CCamSensorZ15::DoTimerCmd(int cmd, int timeout) {
    logLine("CCamSensorZ15::DoTimerCmd: Timer CMD = %d", cmd);
    if (cmd == 1)
        logLine("CCamSensorZ15::DoTimerCmd: Timeout = %d", timeout);
    const std::uint8_t command[3] = {0x2E, static_cast<std::uint8_t>(cmd),
                                     static_cast<std::uint8_t>(timeout)};
    const int r = usb_->Command(command, 3, nullptr, 0);
    if (r != 0)
        logLine("CCamSensorZ15::DoTimerCmd: Error of send command");
    return r;
}

// Common path of the I2C writes: it logs a failure and hands the code back, leaving the caller to
// decide whether to go on. Needs m_i2c from Initialize.
int CCamSensorZ15::send(const std::uint8_t* bytes, int length, const char* errorLine) {
    const int r = m_i2c->Write(kZ15ControllerId, bytes, length);
    if (r != 0)
        logLine(errorLine);
    return r;
}

}  // namespace ci
