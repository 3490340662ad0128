/*
 * Tells whether a document is present by watching a fixed target through the camera: when its
 * stripes cannot be seen, something covers it. Initialize borrows the chip, light and lock, sets
 * the video mode and has FindTarget locate the target; the origin kept in m_x and m_y is what
 * Calibrate and GetStateReal later pass to AnalyseTarget. RunSensor and StopSensor let the polling
 * thread go and hold it, and measureLocked is its measuring step. Methods called under the device
 * lock take it again, so that mutex has to be recursive.
 */
#include "sensors/CCamSensorZ14.h"

#include <string>

#include "ComponentCommon.h"
#include "access/IUsbDevice.h"
#include "ci/ILight.h"
#include "ci/IReaderDevice.h"
#include "ci/IVideoChip.h"
#include "logging/Log.h"
#include "sensors/TargetAnalysis.h"
#include "sensors/TargetTemplates.h"

namespace ci {

namespace {

const SensorThreadTexts kZ14Texts{
    "CamSensorZ14Thread: START",
    "SensorThread: END",
    "CamSensorZ14Thread: Run Callback %d",
    "CamSensorZ14Thread: Set event",
    "CamSensorZ14Thread: GetStateReal error = 0x%X",
    "CamSensorZ14Thread: Return data incorrect = 0x%X",
};

constexpr int kZ14StartDelayMs = 3000;
constexpr int kZ14PresentPeriodMs = 500;
constexpr int kZ14OtherPeriodMs = 300;

constexpr int kZ14VideoMode = 13;
constexpr std::uint8_t kCamera = 1;
// Result of Calibrate when the target is covered at its known place, so preparation does not
// mistake a covered target for a usable one.
constexpr int kZ14TargetHidden = -20;

}  // namespace

CCamSensorZ14::CCamSensorZ14() : SensorBase(kZ14Texts, kZ14StartDelayMs), m_frame(kFrameBytes) {}

// The thread ends before the event is closed, since it may still signal it. Both happen here
// because the thread calls this class's overrides, which are gone once this destructor has
// finished.
CCamSensorZ14::~CCamSensorZ14() {
    endThread();
    closeEvent();
}

bool CCamSensorZ14::AnalyseTarget(const std::uint8_t* frame, int x, int y) {
    const StripProfileRules& rules = kGlassTargetRules;
    // The last origin that fits is x = 1536 - 256 = 1280 and y = 500 - 128 = 372, where the window
    // ends exactly at the frame's edge. Anything beyond would make the analysis read outside the
    // buffer.
    if (x < 0 || y < 0 || x > kFrameWidth - rules.windowWidth ||
        y > kFrameHeight - rules.windowHeight) {
        logLine("CCamSensorZ14::AnalyseTarget: ERROR - window at (%d, %d) outside the frame", x, y);
        return true;
    }
    // Rows lie one after another at one byte per pixel, so an origin of (10, 2) starts at byte 2 *
    // 1536 + 10 = 3082. The frame width is passed on as the distance between window rows.
    const std::uint8_t* window =
        frame + static_cast<std::size_t>(y) * kFrameWidth + static_cast<std::size_t>(x);
    return TargetHidden(window, kFrameWidth, rules);
}

int CCamSensorZ14::Initialize(IReaderDevice* reader, int bPrepareThread) {
    const auto action = enterAction("CCamSensorZ14::Initialize");
    if (!action.owns_lock())
        return PollingThread::kFailed;
    if (reader == nullptr)
        return -2;
    if (const int r = acquireVideoReader(reader, "CCamSensorZ14", &m_videoChip); r != 0)
        return r;
    std::lock_guard lock(*deviceLock_);
    int r = m_videoChip->SetVideoMode(kZ14VideoMode);
    if (r != 0) {
        logLine("CCamSensorZ14::PrepareThread: ERROR - SetVideoMode(VM_RZ14)");
        return r;
    }
    // Mode and settings come before FindTarget, so the search frame is taken under the same
    // conditions as the frames RunSensor sets up for polling.
    r = m_videoChip->RestoreSettings(kZ14VideoMode, LM_IR, 1, kCamera);
    if (r != 0)
        return r;
    r = FindTarget();
    if (r != 0) {
        logLine("CCamSensorZ14::FindTarget: Could not find target and set video frame");
        return r;
    }
    if (bPrepareThread == 1)
        return PrepareThread();
    return 0;
}

int CCamSensorZ14::Uninitialize() {
    const auto action = enterAction("CCamSensorZ14::Uninitialize");
    if (!action.owns_lock())
        return PollingThread::kFailed;
    return uninitializeWith("CCamSensorZ14::Uninitialize: START",
                            "CCamSensorZ14::Uninitialize: END(%d)", [] { return 0; });
}

int CCamSensorZ14::RunSensor() {
    const auto action = enterAction("CCamSensorZ14::RunSensor");
    if (!action.owns_lock())
        return PollingThread::kFailed;
    if (m_videoChip == nullptr) {
        if (!running_)
            logLine("CCamSensorZ14::RunSensor: ERROR - VideoChip interface is nullptr");
        return 0;
    }
    if (deviceLock_ == nullptr)
        return -11;
    std::lock_guard lock(*deviceLock_);
    // A repeated start changes nothing, so the mode is not switched again under a running thread.
    if (running_)
        return 0;
    logLine("CCamSensorZ14::RunSensor: START sensor thread");
    // Sent again on every real start, so polling does not depend on the mode the chip was left in.
    // If either call fails, running_ stays false and the thread is not resumed.
    int r = m_videoChip->SetVideoMode(kZ14VideoMode);
    if (r != 0)
        return r;
    r = m_videoChip->RestoreSettings(kZ14VideoMode, LM_IR, 1, kCamera);
    if (r != 0)
        return r;
    running_ = true;
    resumeThread();
    return 0;
}

int CCamSensorZ14::StopSensor() {
    const auto action = enterAction("CCamSensorZ14::StopSensor");
    if (!action.owns_lock())
        return PollingThread::kFailed;
    if (m_videoChip == nullptr) {
        logLine("CCamSensorZ14::StopSensor: ERROR - VideoChip interface is nullptr");
        return -2;
    }
    if (deviceLock_ == nullptr)
        return -11;
    std::lock_guard lock(*deviceLock_);
    // Stopping keeps the target origin, so a later RunSensor can go on without a new search.
    if (running_) {
        logLine("CCamSensorZ14::StopSensor: STOP sensor thread");
        running_ = false;
        pauseThread();
    }
    return 0;
}

int CCamSensorZ14::SetParameter(int id, void* data) {
    return setVideoSensorParameter(id, data);
}

// Without a lock, before a successful Initialize, the member is read as it stands: 0 until
// FindTarget has stored an origin.
int CCamSensorZ14::targetX() {
    if (deviceLock_ == nullptr)
        return m_x;
    std::lock_guard lock(*deviceLock_);
    return m_x;
}

int CCamSensorZ14::targetY() {
    if (deviceLock_ == nullptr)
        return m_y;
    std::lock_guard lock(*deviceLock_);
    return m_y;
}

// Needs the origin from FindTarget, because Calibrate judges the window at m_x and m_y.
int CCamSensorZ14::PrepareThread() {
    return prepareCalibratedThread("CCamSensorZ14", [this] { return Calibrate(); });
}

int CCamSensorZ14::FindTarget() {
    std::lock_guard lock(*deviceLock_);
    logLine("CCamSensorZ14::FindTarget: START");
    const TargetTemplate target = GlassTargetTemplate();
    if (target.pixels == nullptr) {
        logLine("CCamSensorZ14::FindTarget: ERROR - no target template");
        return -1;
    }
    light_->SetLight(LM_IR, 0);
    std::vector<std::uint8_t> frame(kFrameBytes);
    int r = m_videoChip->GetRawFrame(frame.data(), kFrameBytes);
    if (r != 0) {
        logLine("CCamSensorZ14::FindTarget: ERROR get frame  = %d", r);
        return r;
    }
    logLine("CCamSensorZ14::FindTarget: Get frame successfully");
    // A throwing search becomes -1, as callers expect codes. The members are written only after
    // the search has returned, so a failure keeps the former origin whole.
    try {
        const TargetOrigin origin = FindTemplate(frame.data(), kFrameWidth, kFrameHeight,
                                                 target.pixels, target.width, target.height);
        m_x = origin.x;
        m_y = origin.y;
    } catch (...) {
        logLine("CCamSensorZ14::FindTarget: ERROR - target search failed");
        return -1;
    }
    light_->SetLight(LM_OFF, 0);
    return 0;
}

int CCamSensorZ14::Calibrate() {
    logLine("CCamSensorZ14::Calibrate: START");
    if (m_videoChip == nullptr) {
        logLine("CCamSensorZ14::Calibrate: ERROR - VideoChip interface is nullptr");
        return -32;
    }
    std::lock_guard lock(*deviceLock_);
    light_->SetLight(LM_IR, 0);
    const int r = m_videoChip->GetRawFrame(m_frame.data(), kFrameBytes);
    if (r != 0) {
        logLine("CCamSensorZ14::Calibrate: ERROR - GetRawFrame %d", r);
        return r;
    }
    light_->SetLight(LM_OFF, 0);
    // True means hidden, not found: the calibration succeeds only when this returns false.
    if (AnalyseTarget(m_frame.data(), m_x, m_y))
        return kZ14TargetHidden;
    logLine("CCamSensorZ14::Calibrate: END(%d)", 0);
    return 0;
}

int CCamSensorZ14::measureLocked(int* state) {
    return GetStateReal(state);
}

int CCamSensorZ14::periodMs(bool ok, int state) const {
    // Only a good measurement that shows a document waits 500 ms; an absent document or a failure
    // is looked at again after 300 ms.
    return ok && state == SS_DOCUMENT_PRESENT ? kZ14PresentPeriodMs : kZ14OtherPeriodMs;
}

// A document is reported after two present judgements in a row and its removal after one
// absent judgement. A failed capture still moves the ring on without writing a slot.
int CCamSensorZ14::GetStateReal(int* state) {
    std::lock_guard lock(*deviceLock_);
    light_->SetLight(LM_IR, 0);
    m_historyIndex ^= 1;
    const int r = m_videoChip->GetRawFrame(m_frame.data(), kFrameBytes);
    if (r != 0) {
        logLine("CCamSensorZ14::GetStateReal ERROR - GetRawFrame = %d", r);
        return r;
    }
    light_->SetLight(LM_OFF, 0);
    // From {0, 0} a first covered frame gives {0, 1}, still absent; a second gives {1, 1},
    // present; one clear frame then gives {1, 0}, absent again.
    m_history[m_historyIndex] = AnalyseTarget(m_frame.data(), m_x, m_y) ? 1 : 0;
    *state = m_history[0] == 1 && m_history[1] == 1 ? SS_DOCUMENT_PRESENT : SS_DOCUMENT_ABSENT;
    return 0;
}

}  // namespace ci
