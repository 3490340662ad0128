/*
 * Polls the controller's document switch over I2C and turns its status byte into a document state.
 * Initialize gathers the reader's interfaces and can prepare a paused polling thread; RunSensor
 * and StopSensor resume and pause that thread and switch the sensing on and off around it. A poll
 * sends a timer command, then the state query, which may lead to a new calibration or leave a host
 * action for afterCycle. The methods take the device lock again inside one another, so it has to
 * be a recursive one.
 */
#include "sensors/CCamSensor.h"

#include <platform/win32.h>

#include <string>

#include "ComponentCommon.h"
#include "access/II2C.h"
#include "access/IUsbDevice.h"
#include "ci/ILight.h"
#include "ci/IReaderDevice.h"
#include "ci/IVideoChip.h"
#include "logging/Log.h"
#include "sensors/ControllerSwitch.h"
#include "sensors/HostActions.h"

namespace ci {

namespace {

template <typename... Args>
void logVerbose(const char* format, const Args&... args) {
    common::log::print("", 4, "CI", std::string(format), args...);
}

constexpr int kSensorStartDelayMs = 1500;
constexpr int kSensorPresentPeriodMs = 450;
constexpr int kSensorAbsentPeriodMs = 300;

// The high byte names the bus and the low byte the address: 0x422 is bus 4, address 0x22, and
// 0xC22 is bus 12, address 0x22.
constexpr std::uint16_t kAlternateId = 0xC22;  // bus 12, the same 7-bit address

// Status bytes with which the controller asks the host for an action; GetStateReal heeds them on
// device type 20 alone.
constexpr std::uint8_t kStatusRestoreWiFi = 0x3B;
constexpr std::uint8_t kStatusShutDownPC = 0xFA;

constexpr int kKioskType = 20;

// Handed to the shared calibration routine as its condition. The full-video sensor answers the
// same question by the controller family instead of the device type.
bool calibratesWithoutStatus(int deviceType) {
    switch (deviceType) {
        case 17:
        case 20:
        case 21:
        case 34:
        case 36:
        case 53:
        case 54:
        case 56:
        case 57:
        case 58:
            return true;
        default:
            return false;
    }
}

}  // namespace

CCamSensor::CCamSensor() : SensorBase(kSensorThreadTexts, kSensorStartDelayMs) {}

// The thread calls measureLocked, periodMs and afterCycle of this class, so it has to end here: in
// the base destructor the derived part would already be gone.
CCamSensor::~CCamSensor() {
    endThread();
    closeEvent();
}

// Fails with -2 for a null reader, -32 for a missing interface and -11 when the USB device has no
// lock; otherwise the failing device call's own code is passed on. A failure rolls nothing back:
// the pointers gathered so far stay.
int CCamSensor::Initialize(IReaderDevice* reader, int bPrepareThread) {
    const auto action = enterAction("CCamSensor::Initialize");
    if (!action.owns_lock())
        return PollingThread::kFailed;
    if (reader == nullptr)
        return -2;
    // Counted before the interfaces are checked, so a start that fails further down counts too.
    counts_.started();
    keep(reader_, reader);
    if (keep(usb_, reader->GetUsbDevice()) == nullptr) {
        logLine("CamSensor::Initialize: ERROR - USBDevice interface is nullptr");
        return -32;
    }
    if (keep(light_, reader->GetLight(false)) == nullptr) {
        logLine("CamSensor::Initialize: ERROR - Light interface is nullptr");
        return -32;
    }
    if (keep(m_videoChip, reader->GetVideoChip()) == nullptr) {
        logLine("CamSensor::Initialize: ERROR - VideoChip interface is nullptr");
        return -32;
    }
    if (keep(deviceLock_, usb_->GetMutex()) == nullptr)
        return -11;
    // Can be taken only now, because the lock comes from the USB device itself. The steps below
    // talk to the device and stay under it.
    std::lock_guard lock(*deviceLock_);
    int r = reader->ReadDeviceParam(4, &m_deviceType);
    if (r != 0) {
        logLine(" CCamSensor::Initialize: Could not get device type");
        return r;
    }
    if (keep(m_i2c, reader->GetI2C()) == nullptr) {
        logLine("CamSensor::Initialize: ERROR - I2C interface is nullptr");
        return -32;
    }
    r = light_->GetVersion(&m_lightVersion, false);
    if (r != 0)
        return r;
    logLine("CamSensor::Initialize(): GetVersion - 0x%x", m_lightVersion);
    // A zero high byte is not accepted as a version: the 0x35 command is sent and the version read
    // once more. 0x0012 >> 8 is 0 and takes this path, 0x2B05 >> 8 is 0x2B and goes on. A second
    // zero gives -1.
    if ((m_lightVersion >> 8) == 0) {
        r = ShutDown();
        if (r != 0)
            return r;
        r = light_->GetVersion(&m_lightVersion, false);
        if (r != 0)
            return r;
        logLine("CamSensor::Initialize(): GetVersion 2 time - 0x%x", m_lightVersion);
        if ((m_lightVersion >> 8) == 0)
            return -1;
    }
    if (bPrepareThread == 1) {
        r = PrepareThread();
        if (r != 0)
            return r;
    }
    // Comes after PrepareThread, whose calibration can switch the sensor on. The sensing then
    // rests until RunSensor starts it.
    r = StopSens();
    if (r != 0)
        return r;
    if (noIndicator_ == 0) {
        sendDiode(3, 0, 0);
        sendDiode(0, 1, 0);
    }
    return 0;
}

int CCamSensor::Uninitialize() {
    return uninitializeSwitch(
        "CCamSensor::Uninitialize", "CSensor::Uninitialize: START",
        "CSensor::Uninitialize: END(%d)", m_i2c, m_timerFlag,
        [this](int cmd, int timeout) { return DoTimerCmd(cmd, timeout); },
        [this] { return ShutDown(); });
}

// Does nothing and gives 0 when the sensor already runs. If the start or lights-off command fails,
// the thread stays paused and running_ stays false, so the call can be repeated.
int CCamSensor::RunSensor() {
    const auto action = enterAction("CCamSensor::RunSensor");
    if (!action.owns_lock())
        return PollingThread::kFailed;
    if (deviceLock_ == nullptr)
        return -11;
    std::lock_guard lock(*deviceLock_);
    if (running_) {
        logLine("CCamSensor::RunSensor: END");
        return 0;
    }
    logLine("CSensor::RunSensor: START sensor thread");
    int r = 0;
    if (gatePassed()) {
        r = StartSens();
        if (r != 0)
            return r;
        // The image sensor rests while the presence sensor polls.
        r = m_videoChip->SetSensorStandby(true);
    } else if ((m_lightVersion >> 8) == 0x25 && m_lightVersion < 0x2505) {
        // Reached by versions 0x2500 to 0x2504 when the gate refuses them: they get the lights-off
        // command and 30 ms in place of the start command.
        r = LightOff();
        if (r != 0)
            return r;
        Sleep(30);
    }
    resumeThread();
    running_ = true;
    logLine("CCamSensor::RunSensor: END");
    return r;
}

int CCamSensor::StopSensor() {
    const auto action = enterAction("CCamSensor::StopSensor");
    if (!action.owns_lock())
        return PollingThread::kFailed;
    if (deviceLock_ == nullptr)
        return -11;
    std::lock_guard lock(*deviceLock_);
    int r = 0;
    if (running_) {
        logLine("CCamSensor::StopSensor: STOP sensor thread, ver - %04x", m_lightVersion);
        // The pause comes before StopSens because a poll that finds the sensing disabled starts it
        // again in GetStateReal, which would undo the stop.
        running_ = false;
        pauseThread();
        if (gatePassed()) {
            r = StopSens();
            if (r != 0)
                return r;
            // Takes back the standby that RunSensor asked for.
            r = m_videoChip->SetSensorStandby(false);
        }
    }
    if (noIndicator_ == 0)
        sendDiode(3, 0, 0);
    logLine("CCamSensor::StopSensor: END");
    return r;
}

// The parameters shared by the sensors are tried first. The type behind data depends on the id and
// is not checked, and an unknown id gives 0 like a handled one. Before Initialize has found the
// device lock the answer is -11.
int CCamSensor::SetParameter(int id, void* data) {
    if (data == nullptr)
        return -2;
    if (deviceLock_ == nullptr)
        return -11;
    std::lock_guard lock(*deviceLock_);
    bool handled = false;
    const int r = setCommonParameter(id, data, &handled);
    if (handled)
        return r;
    switch (id) {
        case SP_CALIBRATE_REFLECTION:
            return CalibrateReflectionSensor();
        case SP_WATCHDOG: {
            const std::uint8_t on = *static_cast<std::uint8_t*>(data);
            controller::switchWatchdog(
                on, [this](int cmd, int timeout) { return DoTimerCmd(cmd, timeout); });
            // Kept for SP_GET_WATCHDOG and for Uninitialize, which hands the flag to the shared
            // shutdown.
            m_timerFlag = on;
            return 0;
        }
        case SP_GET_WATCHDOG:
            *static_cast<std::uint8_t*>(data) = m_timerFlag;
            return 0;
        default:
            return 0;
    }
}

// With a thread already there, calibration is skipped. A failed calibration or lights-off returns
// before the thread is made, so a later call goes through both again.
int CCamSensor::PrepareThread() {
    std::lock_guard lock(*deviceLock_);
    logLine("CSensor::PrepareThread: START");
    makeEventLocked("CSensor::PrepareThread: Event DOCUMENT_PRESENCE_EVENT NOT created ", nullptr);
    if (!hasThread()) {
        int r = Calibrate();
        if (r != 0) {
            logLine("CSensor::PrepareThread: ERROR - Could not callibrate sensor");
            return r;
        }
        r = LightOff();
        if (r != 0) {
            logLine("CSensor::PrepareThread: ERROR - Could not light off");
            return r;
        }
        startThreadPausedLocked();
    }
    logLine("CSensor::PrepareThread: END(%d)", 0);
    return 0;
}

// The timer command's result is ignored on purpose of the measurement: the state is queried even
// when that command failed.
int CCamSensor::measureLocked(int* state) {
    DoTimerCmd(2, 60);
    return GetStateReal(state);
}

// A failed measurement is paced like an absent document: ok false gives 300 ms even if state says
// present, and only a good reading of a present document gives 450 ms.
int CCamSensor::periodMs(bool ok, int state) const {
    return ok && state == SS_DOCUMENT_PRESENT ? kSensorPresentPeriodMs : kSensorAbsentPeriodMs;
}

// Writes the one-byte query 0x07 and reads two bytes back, the first being the status. When the
// write or read fails, or the sensing first has to be enabled, *state is left untouched, so the
// caller must have set it beforehand.
int CCamSensor::GetStateReal(int* state) {
    std::lock_guard lock(*deviceLock_);
    const std::uint8_t query = 0x07;
    int r = sendWithFallback(&query, 1, "CCamSensor::GetStateReal: CHANGE I2C address of Lights",
                             "CCamSensor::GetStateReal: Error of send command");
    if (r != 0)
        return r;
    std::uint8_t reply[2] = {};
    // Reads from m_deviceId, not from a fixed address: the write just above may have moved it to
    // the alternate one.
    r = m_i2c->Read(m_deviceId, reply, 2);
    if (r != 0)
        return r;
    logVerbose("CCamSensor::GetStateReal: buf[0]=0x%02x, buf[1]=0x%02x", reply[0], reply[1]);
    const int family = m_lightVersion >> 8;
    if (family == 0x2B && m_lightVersion >= 0x2B05 && reply[1] == 0) {
        logLine("CSensor::GetStateReal: Z13 sensor disabled - trying to enable it");
        // From 0x2B05 on within family 0x2B, a zero second byte means the sensing is off. It is
        // started and the call succeeds without a state; a later poll measures.
        StartSens();
        return 0;
    }
    *state = reply[0] == controller::kStatusPresent ? SS_DOCUMENT_PRESENT : SS_DOCUMENT_ABSENT;
    if (controller::notCalibrated(m_lightVersion, reply[0])) {
        logLine("CSensor::GetStateReal: ERROR - Z12 or Z13 sensor is not calibrated!");
        return controller::kNotCalibrated;
    }
    if (m_deviceType == kKioskType && reply[0] == kStatusRestoreWiFi) {
        // The comparison is on the whole version, whatever the family.
        if (m_lightVersion >= 0x2B21) {
            logLine("CSensor::GetStateReal: Command 3B captured!");
            // A failed acknowledgement is logged and no more: the action is still left pending.
            const std::uint8_t ack[2] = {0x3B, 0x00};
            if (m_i2c->Write(m_deviceId, ack, 2) != 0)
                logLine("CCamSensor::RestoreWiFiOk: Error of send command");
            pendingAction_ = HostAction::RestoreWiFi;
        }
        return 0;
    }
    if (m_deviceType == kKioskType && reply[0] == kStatusShutDownPC) {
        logLine("CSensor::GetStateReal: Command FA captured!");
        // Only noted here. Carrying it out now would hold the device lock through the waits of
        // shutDownPC.
        pendingAction_ = HostAction::ShutDownPC;
        return 0;
    }
    // Calibrate queries the state through this method too, so m_calibrating goes along to keep a
    // request that arrives meanwhile from starting a calibration inside a calibration.
    if (reply[0] == controller::kStatusReinitialise)
        return controller::reinitialise(
            m_calibrating,
            "CSensor::GetStateReal: ERROR - Re-initialisation asked while calibrating",
            [this] { return ShutDown(); }, [this] { return Calibrate(); });
    return 0;
}

// The request is cleared before it is carried out, so it runs once even when a stop cuts the
// action short.
void CCamSensor::afterCycle() {
    const HostAction action = pendingAction_;
    pendingAction_ = HostAction::None;
    if (action == HostAction::RestoreWiFi)
        restoreWiFi();
    else if (action == HostAction::ShutDownPC)
        shutDownPC();
}

// The controller's signals of the host actions go out whatever the no-indicator flag says.
void CCamSensor::restoreWiFi() {
    RunRestoreWiFi();
    sendDiode(2, 2, 0x55);
    if (waitStopOr(5000))
        return;
    sendDiode(2, 2, 0);
}

// Waits 300, 300 and 200 ms, 800 ms in all, before the computer goes down. Each wait is also a way
// out: a stop asked during one of them cancels the shutdown.
void CCamSensor::shutDownPC() {
    sendDiode(0, 0, 0);
    if (waitStopOr(300))
        return;
    sendDiode(1, 2, 0x55);
    if (waitStopOr(300))
        return;
    {
        // Held for the notice alone, so the waits around it do not keep other threads from the
        // device.
        std::lock_guard lock(*deviceLock_);
        if (m_lightVersion >= 0x2B20) {
            const std::uint8_t notice[2] = {0x42, 0x00};
            if (m_i2c->Write(m_deviceId, notice, 2) != 0)
                logLine("CCamSensor::ShutDownPCPower: Error of send command");
        }
    }
    if (waitStopOr(200))
        return;
    ShutDownComputer();
}

int CCamSensor::Calibrate() {
    static constexpr controller::CalibrationTexts kTexts{
        "CSensor::Calibrate: START",
        "CSensor::Calibrate(): Init 36 00",
        "CSensor::Calibrate(): GetStateReal",
        "CSensor::Calibrate: END(%d)",
        "CSensor::Calibrate(): Need to remove document",
        "CSensor::Calibrate(): Calibrate 1B 00"};
    std::lock_guard lock(*deviceLock_);
    const controller::CalibrationScope scope(m_calibrating);
    return controller::calibrate(
        kTexts,
        {[this] { return SwitchOn(); }, [this] { return calibratesWithoutStatus(m_deviceType); },
         [this](int* state) { return GetStateReal(state); },
         [this](int state) {
             // Says whether the measured state counts as a document lying in the way. On device
             // type 1 a present state counts up to version 0x250C and no longer does from 0x250D
             // on.
             return state == SS_DOCUMENT_PRESENT &&
                    !(m_deviceType == 1 && m_lightVersion >= 0x250D);
         },
         [this] { return CalibrateSens(); }});
}

// Takes no lock of its own, since SetParameter holds it, and writes straight to m_deviceId without
// trying the alternate address.
int CCamSensor::CalibrateReflectionSensor() {
    logLine("CSensor::CalibrateReflectionSensor: START");
    const std::uint8_t command[2] = {0x2F, 0x00};
    const int r = m_i2c->Write(m_deviceId, command, 2);
    Sleep(200);  // the controller measures for this long
    logLine("CSensor::CalibrateReflectionSensor: END(%d)", r);
    return r;
}

int CCamSensor::SwitchOn() {
    std::lock_guard lock(*deviceLock_);
    const std::uint8_t command[2] = {0x36, 0x00};
    const int r = sendWithFallback(command, 2, "CCamSensor::SwitchOn: CHANGE I2C address of Lights",
                                   "CCamSensor::SwitchOn: Error of send command");
    Sleep(150);  // the sensor's start-up, whatever the write gave
    return r;
}

int CCamSensor::ShutDown() {
    std::lock_guard lock(*deviceLock_);
    const std::uint8_t command[2] = {0x35, 0x00};
    return sendWithFallback(command, 2, "CCamSensor::ShutDown: CHANGE I2C address of Lights",
                            "CCamSensor::ShutDown: Error of send command");
}

int CCamSensor::StopSens() {
    std::lock_guard lock(*deviceLock_);
    logLine("CSensor::StopSens: START");
    // The second byte is the switch: 0 stops the sensing, and StartSens sends the same command
    // with 1.
    const std::uint8_t command[2] = {0x40, 0x00};
    const int r = sendWithFallback(command, 2, "CCamSensor::StopSens: CHANGE I2C address of Lights",
                                   "CCamSensor::StopSens: Error of send command");
    logLine("CSensor::StopSens: END");
    return r;
}

int CCamSensor::StartSens() {
    std::lock_guard lock(*deviceLock_);
    logLine("CSensor::StartSens: START");
    const std::uint8_t command[2] = {0x40, 0x01};
    const int r =
        sendWithFallback(command, 2, "CCamSensor::StartSens: CHANGE I2C address of Lights",
                         "CCamSensor::StartSens: Error of send command");
    logLine("CSensor::StartSens: END");
    return r;
}

int CCamSensor::CalibrateSens() {
    std::lock_guard lock(*deviceLock_);
    const std::uint8_t command[2] = {0x1B, 0x00};
    return sendWithFallback(command, 2, "CCamSensor::CalibrateSens: CHANGE I2C address of Lights",
                            "CCamSensor::CalibrateSens: Error of send command");
}

int CCamSensor::LightOff() {
    std::lock_guard lock(*deviceLock_);
    const std::uint8_t command[2] = {0x00, 0x00};
    return sendWithFallback(command, 2, "CCamSensor::CalibrateSens: CHANGE I2C address of Lights",
                            "CCamSensor::CalibrateSens: Error of send command");
}

int CCamSensor::DoTimerCmd(int cmd, int timeout) {
    static constexpr controller::TimerTexts kTexts{"CCamSensor::DoTimerCmd: Timer CMD = %d",
                                                   "CCamSensor::DoTimerCmd: Timeout = %d",
                                                   "CCamSensor::DoTimerCmd: Error of send command"};
    return controller::timerCommand(usb_, *deviceLock_, cmd, timeout, kTexts);
}

// A controller that does not answer at its first address is asked at the alternate one, which
// is then kept for the object's life.
int CCamSensor::sendWithFallback(const std::uint8_t* bytes, int length, const char* changeLine,
                                 const char* errorLine) {
    // At 0x422 a failed write is repeated once at 0xC22. The new address stays even if the repeat
    // fails, and there is no way back: a later failure at 0xC22 is returned at once.
    int r = m_i2c->Write(m_deviceId, bytes, length);
    if (r != 0 && m_deviceId == 0x422) {
        logLine(changeLine);
        m_deviceId = kAlternateId;
        r = m_i2c->Write(m_deviceId, bytes, length);
    }
    if (r != 0)
        logLine(errorLine);
    return r;
}

bool CCamSensor::gatePassed() const {
    return controller::hasSwitch(m_lightVersion);
}

}  // namespace ci
