/*
 * Detects a document by raising an output line on a port, reading an input bit back and turning
 * several readings into one steady state. Initialize borrows the reader's interfaces and reads the
 * device type, PrepareThread sets up the pin and makes a paused thread, and RunSensor and
 * StopSensor resume and pause it. A measurement goes through GetStateReal, and periodMs picks the
 * polling period from its outcome. RunSensor, StopSensor and SetParameter return -11 until
 * Initialize has fetched the device lock.
 */
#include "sensors/CamSensorGPIO.h"

#include <platform/win32.h>

#include <string>

#include "ComponentCommon.h"
#include "access/IUsbDevice.h"
#include "ci/ILight.h"
#include "ci/IPort.h"
#include "ci/IReaderDevice.h"
#include "logging/Log.h"

namespace ci {

namespace {

constexpr int kGpioSensorStartDelayMs = 1500;
constexpr int kGpioSensorPresentPeriodMs = 450;
constexpr int kGpioSensorAbsentPeriodMs = 300;

constexpr int kGpioSensorPort = 3;
constexpr std::uint32_t kSampleLine = 0x1;      // output, raised while sampling
constexpr std::uint32_t kDocumentInput = 0x80;  // low = document
constexpr int kSamples = 3;
// Slept before each sample, so one measurement holds the device lock for about 45 ms (3 x 15).
constexpr DWORD kSampleGapMs = 15;

}  // namespace

CamSensorGPIO::CamSensorGPIO() : SensorBase(kSensorThreadTexts, kGpioSensorStartDelayMs) {}

// The thread is ended here, not left to the base destructor, because the measuring overrides and
// m_port belong to this class and are gone by then.
CamSensorGPIO::~CamSensorGPIO() {
    endThread();
    closeEvent();
}

// The order follows the dependencies: the mutex comes from usb_, and the device type is read under
// that mutex. A null interface fails the call but leaves an earlier pointer in place, as keep does
// not overwrite with null.
int CamSensorGPIO::Initialize(IReaderDevice* reader, int bPrepareThread) {
    const auto action = enterAction("CamSensorGPIO::Initialize");
    if (!action.owns_lock())
        return PollingThread::kFailed;
    if (reader == nullptr)
        return -2;
    counts_.started();
    keep(reader_, reader);
    if (keep(usb_, reader->GetUsbDevice()) == nullptr) {
        logLine("CamSensorGPIO::Initialize: ERROR - USBDevice interface is nullptr");
        return -32;
    }
    if (keep(light_, reader->GetLight(false)) == nullptr) {
        logLine("CamSensorGPIO::Initialize: ERROR - Light interface is nullptr");
        return -32;
    }
    if (keep(m_port, reader->GetPort()) == nullptr) {
        logLine("CamSensorGPIO::Initialize: ERROR - Port interface is nullptr");
        return -32;
    }
    if (keep(deviceLock_, usb_->GetMutex()) == nullptr)
        return -11;
    // PrepareThread locks this mutex again on the same thread, so it has to be recursive.
    std::lock_guard lock(*deviceLock_);
    const int r = reader->ReadDeviceParam(4, &m_deviceType);
    if (r != 0) {
        logLine(" CamSensorGPIO::Initialize: Could not get device type");
        return r;
    }
    // The device type must be known by now, because PrepareThread sets up the pin only when hasPin
    // accepts it.
    return bPrepareThread == 1 ? PrepareThread() : 0;
}

int CamSensorGPIO::Uninitialize() {
    const auto action = enterAction("CamSensorGPIO::Uninitialize");
    if (!action.owns_lock())
        return PollingThread::kFailed;
    return uninitializeWith("CamSensorGPIO::Uninitialize: START",
                            "CamSensorGPIO::Uninitialize: END(%d)", [this] {
                                if (m_port == nullptr || !hasPin())
                                    return 0;
                                // A zero bit under the kSampleLine mask turns the line back into
                                // an input; PrepareThread passes 1 to make it an output.
                                const std::uint32_t input = 0;
                                return m_port->SetDirection(kGpioSensorPort, &input, kSampleLine);
                            });
}

int CamSensorGPIO::RunSensor() {
    const auto action = enterAction("CamSensorGPIO::RunSensor");
    if (!action.owns_lock())
        return PollingThread::kFailed;
    if (deviceLock_ == nullptr)
        return -11;
    std::lock_guard lock(*deviceLock_);
    // A repeated call while running resumes nothing and still returns 0.
    if (!running_) {
        logLine("CamSensorGPIO::RunSensor: START sensor thread");
        resumeThread();
        running_ = true;
    }
    logLine("CamSensorGPIO::RunSensor: END");
    return 0;
}

int CamSensorGPIO::StopSensor() {
    const auto action = enterAction("CamSensorGPIO::StopSensor");
    if (!action.owns_lock())
        return PollingThread::kFailed;
    if (deviceLock_ == nullptr)
        return -11;
    std::lock_guard lock(*deviceLock_);
    if (running_) {
        logLine("CamSensorGPIO::StopSensor: STOP sensor thread");
        running_ = false;
        pauseThread();
    }
    logLine("CamSensorGPIO::StopSensor: END");
    return 0;
}

int CamSensorGPIO::SetParameter(int id, void* data) {
    if (data == nullptr)
        return -2;
    if (deviceLock_ == nullptr)
        return -11;
    std::lock_guard lock(*deviceLock_);
    switch (id) {
        case SP_DOCUMENT_BOUNDS:
            return -30;
        case SP_CALLBACK:
            // Only the pointer is kept, so the callback object has to stay alive for as long as
            // the sensor may call it.
            holder_ = static_cast<SensorCallback*>(data);
            return 0;
        case SP_IS_VIDEO_SENSOR:
            *static_cast<std::uint8_t*>(data) = 0;
            return 0;
        default:
            return 0;  // no diode, so the no-indicator flag means nothing here
    }
}

int CamSensorGPIO::PrepareThread() {
    std::lock_guard lock(*deviceLock_);
    logLine("CamSensorGPIO::PrepareThread: START");
    makeEventLocked("CamSensorGPIO::PrepareThread: Event DOCUMENT_PRESENCE_EVENT NOT created ",
                    nullptr);
    int r = 0;
    // Light and pin are set up only together with a new thread; when one exists, neither is
    // touched.
    if (!hasThread()) {
        r = light_->SetLight(0, 0);
        if (r != 0) {
            logLine("CamSensorGPIO::PrepareThread: ERROR - Could not light off");
            return r;
        }
        if (hasPin()) {
            const std::uint32_t output = 1;
            if (m_port->SetDirection(kGpioSensorPort, &output, kSampleLine) != 0)
                logLine("CamSensorGPIO::PrepareThread: ERROR - Could not SetPortDirection");
            // The line rests low, the level GetStateReal returns it to after a reading.
            r = m_port->Write(kGpioSensorPort, 0, kSampleLine);
        }
        startThreadPausedLocked();
    }
    logLine("CamSensorGPIO::PrepareThread: END(%d)", r);
    return r;
}

// A failed measurement is retried after 300 ms whatever state holds, the same as for an absent
// document.
int CamSensorGPIO::periodMs(bool ok, int state) const {
    return ok && state == SS_DOCUMENT_PRESENT ? kGpioSensorPresentPeriodMs
                                              : kGpioSensorAbsentPeriodMs;
}

// Changes the state only on a unanimous count that differs from lastState_. With absent as the
// last state, three low samples give present, while two low and one high keep absent. A device
// without the pin returns 0 and leaves *state as the caller set it.
int CamSensorGPIO::GetStateReal(int* state) {
    std::lock_guard lock(*deviceLock_);
    if (!hasPin())
        return 0;
    int low = 0;
    int r = 0;
    for (int i = 0; i < kSamples; ++i) {
        Sleep(kSampleGapMs);
        std::uint32_t word = 0;
        // A sample that was not read says nothing about the pin: the measurement fails.
        r = m_port->WriteRead(kGpioSensorPort, kSampleLine, &word, kSampleLine);
        if (r != 0)
            return r;
        // Lowered again after the reading, so that the next sample starts with a fresh raise.
        r = m_port->Write(kGpioSensorPort, 0, kSampleLine);
        // The input is active low: a word of 0x01 counts as a document, 0x81 does not.
        if ((word & kDocumentInput) == 0)
            ++low;
    }
    const int last = lastState_;
    if (low == kSamples && last == SS_DOCUMENT_ABSENT) {
        *state = SS_DOCUMENT_PRESENT;
        logLine("CamSensorGPIO::GetStateReal: Present docPresent(%d)", low);
    } else if (low == 0 && last == SS_DOCUMENT_PRESENT) {
        *state = SS_DOCUMENT_ABSENT;
        logLine("CamSensorGPIO::GetStateReal: Absent docPresent(%d)", low);
    } else {
        *state = last;
        logLine("CamSensorGPIO::GetStateReal: Same docPresent(%d)", low);
    }
    return r;
}

}  // namespace ci
