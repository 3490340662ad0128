/*
 * Tells whether a document is present by watching printed bars through a small window of the image
 * sensor. Calibrate finds the bars in a full XGA frame, places the window over them and checks it;
 * from then on GetStateReal captures just that window. The position is handed to the chip and not
 * kept in this class, so measurements rely on an earlier Calibrate, reached through Initialize and
 * PrepareThread. RunSensor selects the window mode again before polling. Nested calls take the
 * device lock again, so it has to be recursive.
 */
#include "sensors/CCamSensorZ17.h"

#include <platform/win32.h>

#include <algorithm>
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

constexpr int kZ17StartDelayMs = 2500;
constexpr int kZ17PresentPeriodMs = 500;
constexpr int kZ17OtherPeriodMs = 100;

constexpr int kXgaMode = 3;
constexpr int kWindowMode = 11;
constexpr int kPixelDepthParam = 11;  // 1: 10-bit pixels, 0: 8-bit
// Result of Calibrate when the bars do not show in the window that was just placed over them.
constexpr int kZ17TargetHidden = -20;
// The light's settling time before the search frame.
constexpr DWORD kLightSettleMs = 50;

}  // namespace

CCamSensorZ17::CCamSensorZ17()
    : SensorBase(kSensorThreadTexts, kZ17StartDelayMs), m_buffer(kWindowBytes, 0) {}

// The thread goes first: it uses this class's overrides and the event, and neither may vanish
// while it runs.
CCamSensorZ17::~CCamSensorZ17() {
    endThread();
    closeEvent();
}

int CCamSensorZ17::Initialize(IReaderDevice* reader, int bPrepareThread) {
    const auto action = enterAction("CCamSensorZ17::Initialize");
    if (!action.owns_lock())
        return PollingThread::kFailed;
    if (reader == nullptr) {
        logLine("CCamSensorZ17::Initialize: ERROR - IReader interface is nullptr");
        return -2;
    }
    if (const int r = acquireVideoReader(reader, "CCamSensorZ17", &m_videoChip); r != 0)
        return r;
    std::lock_guard lock(*deviceLock_);
    int chipId = 0;
    m_videoChip->GetVersion(&chipId, nullptr);
    // Only the value 1 leads to Calibrate from here; with another value the window has not been
    // placed when Initialize returns.
    if (bPrepareThread == 1)
        return PrepareThread();
    return 0;
}

int CCamSensorZ17::Uninitialize() {
    const auto action = enterAction("CCamSensorZ17::Uninitialize");
    if (!action.owns_lock())
        return PollingThread::kFailed;
    return uninitializeWith("CCamSensorZ17::Uninitialize: START",
                            "CCamSensorZ17::Uninitialize: END(%d)", [] { return 0; });
}

int CCamSensorZ17::RunSensor() {
    const auto action = enterAction("CCamSensorZ17::RunSensor");
    if (!action.owns_lock())
        return PollingThread::kFailed;
    if (m_videoChip == nullptr) {
        logLine("CCamSensorZ17::RunSensor: ERROR - VideoChip interface is nullptr");
        return -32;
    }
    if (deviceLock_ == nullptr)
        return -11;
    std::lock_guard lock(*deviceLock_);
    // A repeated start leaves the chip alone. A real one sets pixel depth, mode and settings again
    // but does not send the window position, so it relies on what Calibrate gave the chip.
    if (!running_) {
        logLine("CCamSensorZ17::RunSensor: START sensor thread");
        const int depth = 0;
        reader_->WriteDeviceParam(kPixelDepthParam, &depth);
        if (m_videoChip->SetVideoMode(kWindowMode) != 0)
            logLine("CCamSensorZ17::RunSensor: ERROR - SetVideoMode(VM_VD)");
        // The settings kept under the XGA mode serve the window mode too. Calibrate does the same
        // before its check, so polling sees the bars under the conditions they were checked in.
        reader_->RestoreSettings(kXgaMode, LM_IR, 1, 0);
        resumeThread();
        running_ = true;
    }
    return 0;
}

int CCamSensorZ17::StopSensor() {
    const auto action = enterAction("CCamSensorZ17::StopSensor");
    if (!action.owns_lock())
        return PollingThread::kFailed;
    if (m_videoChip == nullptr) {
        logLine("CCamSensorZ17::StopSensor: ERROR - VideoChip interface is nullptr");
        return -32;
    }
    if (deviceLock_ == nullptr)
        return -11;
    std::lock_guard lock(*deviceLock_);
    if (running_) {
        logLine("CCamSensorZ17::StopSensor: STOP sensor thread");
        running_ = false;
        pauseThread();
        // GetStateReal returns before its own light-off when a capture fails, so the light may
        // still be on here. It is switched off after the pause, so that a new measurement does not
        // turn it on again.
        light_->SetLight(LM_OFF, 0);
    }
    // Sent on every call, even when the sensor was not running.
    if (noIndicator_ == 0)
        sendDiode(3, 0, 0);
    return 0;
}

int CCamSensorZ17::SetParameter(int id, void* data) {
    return setVideoSensorParameter(id, data);
}

int CCamSensorZ17::PrepareThread() {
    return prepareCalibratedThread("CCamSensorZ17", [this] { return Calibrate(); });
}

// Finds the target in a full frame, then points the window mode at it (the window registers
// count full-resolution pixels, twice the XGA ones) and checks that the window shows the bars.
int CCamSensorZ17::Calibrate() {
    logLine("CCamSensorZ17::Calibrate: START");
    if (m_videoChip == nullptr) {
        logLine("CCamSensorZ17::Calibrate: ERROR - VideoChip interface is nullptr");
        return -32;
    }
    // Fetched before the lock is taken, so a missing template ends the calibration with the chip's
    // mode and window unchanged.
    const TargetTemplate target = BarTargetTemplate();
    if (target.pixels == nullptr) {
        logLine("CCamSensorZ17::Calibrate: ERROR - no target template");
        return -1;
    }
    std::lock_guard lock(*deviceLock_);
    // The buffers below count one byte per pixel, which holds only for 8-bit pixels, so the depth
    // is set before any frame is taken.
    const int depth = 0;
    reader_->WriteDeviceParam(kPixelDepthParam, &depth);
    int r = m_videoChip->SetVideoMode(kXgaMode);
    if (r != 0) {
        logLine("CCamSensorZ17::Calibrate: ERROR set video mode XGA  = %d", r);
        return r;
    }
    r = reader_->RestoreSettings(kXgaMode, LM_IR, 1, 0);
    if (r != 0) {
        logLine("CCamSensorZ17::Calibrate: ERROR restore settings XGA  = %d", r);
        return r;
    }
    light_->SetLight(LM_IR, 0);
    Sleep(kLightSettleMs);

    // Declared outside the block because it must outlive the frame. The block frees those 1024 *
    // 768 = 786432 bytes as soon as the search is over.
    TargetOrigin origin{};
    {
        std::vector<std::uint8_t> frame(static_cast<std::size_t>(kFrameWidth) * kFrameHeight);
        r = m_videoChip->GetRawFrame(frame.data(), static_cast<unsigned>(frame.size()));
        if (r != 0) {
            logLine("CSensorZ17::Calibrate: ERROR get frame  = %d", r);
            return r;
        }
        // A throwing search becomes -1, since callers work with codes; the window has not been
        // moved by then.
        try {
            origin = FindTemplate(frame.data(), kFrameWidth, kFrameHeight, target.pixels,
                                  target.width, target.height);
        } catch (...) {
            logLine("CCamSensorZ17::Calibrate: ERROR - target search failed");
            return -1;
        }
    }
    logLine("CCamSensorZ17::Calibrate: xmax = %d, ymax  =%d", origin.x, origin.y);

    // A target found at (300, 200) puts the window at (600, 400). The size is not doubled, as it
    // already matches the 256 x 64 pixels m_buffer holds.
    r = m_videoChip->SetWindow(2 * origin.x, 2 * origin.y, kWindowWidth, kWindowHeight);
    if (r != 0) {
        logLine("CCamSensorZ17::Calibrate: ERROR set window = %d", r);
        return r;
    }
    r = m_videoChip->SetVideoMode(kWindowMode);
    if (r != 0) {
        logLine("CCamSensorZ17::Calibrate: ERROR - SetVideoMode(VM_VDZ11)");
        return r;
    }
    r = reader_->RestoreSettings(kXgaMode, LM_IR, 1, 0);
    if (r != 0) {
        logLine("CCamSensorZ17::Calibrate: ERROR restore settings XGA  = %d", r);
        return r;
    }
    // Cleared so that no bytes from an earlier window can pass for the one about to be checked.
    std::fill(m_buffer.begin(), m_buffer.end(), std::uint8_t{0});
    r = m_videoChip->GetRawFrame(m_buffer.data(), kWindowBytes);
    if (r != 0) {
        logLine("CCamSensorZ17::Calibrate: ERROR - GetRawFrame %d", r);
        return r;
    }
    // True means the bars were missed, so calibration goes on only when this returns false.
    if (AnalyseTargetZ17(m_buffer.data()))
        return kZ17TargetHidden;
    light_->SetLight(LM_OFF, 0);
    logLine("CCamSensorZ17::Calibrate: END(%d)", 0);
    return 0;
}

int CCamSensorZ17::measureLocked(int* state) {
    return GetStateReal(state);
}

// Anything but a good "present" is looked at again after 100 ms. As two misses are needed, a new
// document is reported after roughly two such periods plus the capture times.
int CCamSensorZ17::periodMs(bool ok, int state) const {
    return ok && state == SS_DOCUMENT_PRESENT ? kZ17PresentPeriodMs : kZ17OtherPeriodMs;
}

// A document is present when the last two analyses both missed the bars. A failed capture still
// moves the ring on, so the next good analysis pairs with the older entry.
int CCamSensorZ17::GetStateReal(int* state) {
    std::lock_guard lock(*deviceLock_);
    // Switches between slots 0 and 1. If slot 0 was written last and a capture fails, the ring
    // stands at 1 with nothing written; the next good analysis replaces slot 0 and is paired with
    // the older slot 1.
    m_historyIndex ^= 1;
    light_->SetLight(LM_IR, 0);
    const int r = m_videoChip->GetRawFrame(m_buffer.data(), kWindowBytes);
    if (r != 0) {
        logLine("CSensorZ17::GetStateReal ERROR - GetRawFrame = %d", r);
        return r;
    }
    light_->SetLight(LM_OFF, 0);
    // Both slots start at 0, so the first measurement cannot report a document. Later a single
    // window that shows the bars is enough for absent.
    m_history[m_historyIndex] = AnalyseTargetZ17(m_buffer.data()) ? 1 : 0;
    *state = m_history[0] == 1 && m_history[1] == 1 ? SS_DOCUMENT_PRESENT : SS_DOCUMENT_ABSENT;
    return 0;
}

}  // namespace ci
