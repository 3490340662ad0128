// The older readers' glass-target presence sensor.
#include "ri/CSensorZ14.h"

#include <platform/win32.h>

#include <mutex>
#include <vector>

#include "ci/IPort.h"
#include "ci/IVideoChip.h"
#include "ri/Logging.h"
#include "ri/SensorSync.h"
#include "ri/SensorTemplates.h"
#include "sensors/CCamSensorZ14.h"
#include "sensors/TargetAnalysis.h"

namespace ri {
namespace {

constexpr int kZ14LampPort = 1;
constexpr std::uint32_t kLampMask = 0xC0;
// Lies within the mask 0xC0: bit 7 is set and bit 6 is clear.
constexpr std::uint32_t kLampInfrared = 0x80;

constexpr int kFindFrequency = 2;
constexpr int kZ14CaptureTries = 3;
constexpr int kZ14StartDelayMs = 3000;
constexpr int kZ14PresentPeriodMs = 500;
constexpr int kZ14AbsentPeriodMs = 300;
constexpr DWORD kPresetSettleMs = 200;
constexpr DWORD kStreamSettleMs = 1000;
constexpr DWORD kFindSettleMs = 500;

// Register 0x09 := 0x0200 (shutter), register 0x35 := 0x0808 (gain), high byte first.
constexpr std::uint8_t kExposurePreset[] = {0x09, 0x02, 0x00, 0x35, 0x08, 0x08};
// Register 0x07: the sensor's output on and off around a frame of a triggered chip.
constexpr std::uint8_t kOutputOn[] = {0x07, 0x00, 0x02};
// Same layout as the preset, register number first and then high and low byte. It differs from
// kOutputOn only in the low byte, 0x00 instead of 0x02.
constexpr std::uint8_t kOutputOff[] = {0x07, 0x00, 0x00};

}  // namespace

CSensorZ14::CSensorZ14() : CSensor(kFrameBytes) {}

CSensorZ14::~CSensorZ14() {
    // The rounds call into this class: they end before its members go.
    StopThread();
    closeEvent();
}

// Runs in a fixed order: check the reader's interfaces, bind, store the pointers, set the video
// mode and exposure, wait for a usable picture, find the target, and last prepare the thread. Each
// step relies on those before it, and the first failure ends the call with its code.
int CSensorZ14::Initialize(IReaderDevice* reader, int bPrepareThread) {
    if (reader == nullptr)
        return kBadArgument;
    const hostthread::ActionHold action = enterAction("CSensorZ14::Initialize");
    if (!action.owns_lock())
        return kFailed;
    // Bound already, a sensor thread may hold the section inside the host's function: it is
    // entered first, within the bound, and held (recursively) through the reader's accessors.
    std::unique_lock<CriticalSection> entered = enterWithin();
    if (sectionBusy(entered, "CSensorZ14::Initialize"))
        return kFailed;
    if (reader->GetUsbDevice() == nullptr) {
        logLine("CSensorZ14::Initialize: ERROR - IUSBDevice interface is NULL");
        return kNoInterface;
    }
    IVideoChip* chip = reader->GetVideoChip();
    if (chip == nullptr) {
        logLine("CSensorZ14::Initialize: ERROR - VideoChip interface is NULL");
        return kNoInterface;
    }
    IPort* port = reader->GetPort();
    if (port == nullptr) {
        logLine("CSensorZ14::Initialize: ERROR - Port interface is NULL");
        return kNoInterface;
    }
    if (!binding_.bind(reader))
        return kNoLock;
    // Assigning an empty lock releases the section. Each round needs that section, so joining the
    // old thread while holding it could leave both sides waiting for each other.
    entered = {};  // an ended thread is joined outside it
    reapThread();
    {
        // Entered anew to store both pointers together, so no round sees one without the other.
        const std::unique_lock<CriticalSection> guard = enterWithin();
        if (sectionBusy(guard, "CSensorZ14::Initialize"))
            return kFailed;
        chip_ = chip;
        port_ = port;
    }
    if (const int r = chip->SetVideoMode(kVideoMode); r != kOk) {
        logLine("CSensorZ14::PrepareThread: ERROR - SetVideoMode(VM_RZ14)");
        return r;
    }
    if (const int r = exposurePreset(); r != kOk)
        return r;
    // A chip with continuous output just gets 1000 ms to settle. A triggered one is synchronized
    // instead, and here a failed synchronization ends the initialization.
    if (chip->IsContinuousOutput()) {
        Sleep(kStreamSettleMs);
    } else if (const int r = SynchronizeVSYNC(); r != kOk) {
        logLine("CSensorZ14::FindTarget: ERROR - SynchronizeVSYNC %d", r);
        return r;
    }
    // The rounds judge the glass at x_ and y_, so no thread is prepared unless this search has
    // succeeded.
    if (const int r = FindTarget(); r != kOk) {
        logLine("CSensorZ14::FindTarget: Could not find target and set video frame");
        return r;
    }
    return bPrepareThread == 1 ? PrepareThread() : kOk;
}

int CSensorZ14::Uninitialize() {
    return uninitializeWith("CSensorZ14::Uninitialize: START", "CSensorZ14::Uninitialize: END(%d)",
                            [] { return kOk; });
}

// Returns kOk without doing anything when the sensor is unbound, has no thread, is ending or
// already runs, so repeated calls are harmless. The thread itself must come from PrepareThread;
// this call only resumes it.
int CSensorZ14::RunSensor() {
    const hostthread::ActionHold action = enterAction("CSensorZ14::RunSensor");
    if (!action.owns_lock())
        return kFailed;
    if (!binding_.bound())
        return kOk;
    reapThread();
    const std::unique_lock<CriticalSection> guard = enterWithin();
    if (sectionBusy(guard, "CSensorZ14::RunSensor"))
        return kFailed;
    if (thread_ == nullptr || thread_->terminating() || running_)
        return kOk;
    logLine("CSensorZ14::RunSensor: START sensor thread");
    if (chip_ == nullptr) {
        logLine("CSensorZ14::RunSensor: ERROR - VideoChip interface is NULL");
        return kNoInterface;
    }
    // The lamp and running_ are set before the resume and under the section, so the first round
    // starts from a settled state.
    Light(true);
    running_ = true;
    thread_->resume();
    return kOk;
}

int CSensorZ14::StopSensor() {
    const hostthread::ActionHold action = enterAction("CSensorZ14::StopSensor");
    if (!action.owns_lock())
        return kFailed;
    if (!binding_.bound())
        return kOk;
    const std::unique_lock<CriticalSection> guard = enterWithin();
    if (sectionBusy(guard, "CSensorZ14::StopSensor"))
        return kFailed;
    if (thread_ == nullptr || !running_)
        return kOk;
    logLine("CSensorZ14::StopSensor: STOP sensor thread");
    if (chip_ == nullptr) {
        logLine("CSensorZ14::StopSensor: ERROR - VideoChip interface is NULL");
        return kNoInterface;
    }
    // A round runs inside the section held here, so none is under way at this point. The thread is
    // suspended before the lamp goes out, because a later round would light it again.
    running_ = false;
    thread_->suspend();
    Light(false);
    return kOk;
}

// Makes the event first and then the thread, and keeps a thread that already exists. It leaves
// running_ alone: the rounds begin with RunSensor.
int CSensorZ14::PrepareThread() {
    if (!binding_.bound())
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterWithin();
    if (sectionBusy(guard, "CSensorZ14::PrepareThread"))
        return kFailed;
    logLine("CSensorZ14::PrepareThread: START");
    if (!makeEvent()) {
        logLine("CSensorZ14::PrepareThread: END(%d)", kNoThread);
        return kNoThread;
    }
    logLine("CSensorZ14::PrepareThread: Event DOCUMENT_PRESENCE_EVENT was created");
    if (thread_ == nullptr) {
        makeThread(kZ14StartDelayMs, [this] { return round(); });
    }
    logLine("CSensorZ14::PrepareThread: END(%d)", kOk);
    return kOk;
}

// Takes one lit frame at a temporary video frequency and looks for the glass template in it. The
// position found is kept in x_ and y_ for GetStateReal; on failure both keep their former values.
int CSensorZ14::FindTarget() {
    if (!binding_.bound())
        return kBadArgument;
    logLine("CSensorZ14::FindTarget: START");
    int result = kOk;
    {
        // Held for the whole search, so that no round switches the lamp or takes a frame
        // in the middle of it.
        const std::unique_lock<CriticalSection> guard = enterWithin();
        if (sectionBusy(guard, "CSensorZ14::FindTarget"))
            return kFailed;
        if (!ready())
            return kBadArgument;
        Light(true);
        chip_->SetModeOption(1);
        // Kept so that the closing steps can restore the frequency on success and on failure
        // alike.
        const int saved = chip_->GetVideoFrequency();
        logLine("CSensorZ14::FindTarget: save freq  = %d", saved);
        result = chip_->SetVideoFrequency(kFindFrequency, true);
        if (result != kOk) {
            logLine("CSensorZ14::FindTarget: ERROR set video frequency  = %d", result);
        } else {
            exposurePreset();  // the frame is searched whatever the exposure
            std::vector<std::uint8_t> frame(kFrameBytes);
            // Up to three captures with a synchronization between them: after a first and a second
            // failure it synchronizes, after a third it gives up. The result of the
            // synchronization is not looked at, since the next capture decides.
            for (int tries = 1;; ++tries) {
                result = chip_->GetRawFrame(frame.data(), kFrameBytes);
                if (result == kOk || tries == kZ14CaptureTries)
                    break;
                SynchronizeVSYNC();
            }
            if (result != kOk) {
                logLine("CSensorZ14::FindTarget: ERROR get frame  = %d", result);
            } else {
                logLine("CSensorZ14::FindTarget: Get frame successfully");
                const ci::TargetTemplate target = GlassTargetOldTemplate();
                if (target.pixels == nullptr) {
                    result = kNoInterface;
                } else {
                    const ci::TargetOrigin origin =
                        ci::FindTemplate(frame.data(), ci::CCamSensorZ14::kFrameWidth,
                                         ci::CCamSensorZ14::kFrameHeight, target.pixels,
                                         target.width, target.height);
                    x_ = origin.x;
                    y_ = origin.y;
                }
            }
        }
        // Errors above fall through to here instead of returning, so that the lamp, the mode
        // option and the frequency are put back on every path that changed them.
        Light(false);
        chip_->SetModeOption(0);
        // The OR keeps an earlier error when the restore succeeds, and turns a good search into a
        // failure when the restore fails. Two errors are merged into one value, so compare it only
        // with kOk.
        result |= chip_->SetVideoFrequency(saved, false);
        if (result != kOk)
            logLine("CSensorZ14::FindTarget: ERROR set video frequency  = %d", result);
    }
    // Waits after the section has been left, so that others can enter it during these 500 ms.
    Sleep(kFindSettleMs);
    return result;
}

// Captures one frame, judges it and combines the answer with the previous one. The caller switches
// the lamp, as round does; *state is written only when kOk is returned.
int CSensorZ14::GetStateReal(int* state) {
    if (working_.empty()) {
        logLine("CSensorZ14::GetStateReal: ERROR - Could not allocate memory for videobuffer");
        return kNoInterface;
    }
    if (!binding_.bound() || state == nullptr)
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterWithin();
    if (sectionBusy(guard, "CSensorZ14::GetStateReal"))
        return kFailed;
    if (!ready())
        return kBadArgument;
    // Alternates between slots 0 and 1, so each new judgement overwrites the older of the two.
    historyIndex_ = historyIndex_ == 0 ? 1 : 0;
    const bool triggered = !chip_->IsContinuousOutput();
    if (triggered) {
        if (const int r = chip_->SetRegisters(kOutputOn, sizeof kOutputOn); r != kOk) {
            logLine("CSensorZ14::GetStateReal ERROR - Could not set registers = %d", r);
            return r;
        }
    }
    int result = kOk;
    // Unlike FindTarget, this retries at once, without synchronizing between the captures.
    for (int tries = 0; tries < kZ14CaptureTries; ++tries) {
        result = chip_->GetRawFrame(working_.data(), kFrameBytes);
        if (result == kOk)
            break;
    }
    if (result != kOk) {
        logLine("CSensorZ14::GetStateReal ERROR - GetRawFrame = %d", result);
        return result;
    }
    if (triggered) {
        if (const int r = chip_->SetRegisters(kOutputOff, sizeof kOutputOff); r != kOk) {
            logLine("CSensorZ14::GetStateReal ERROR - Could not set registers = %d", r);
            return r;
        }
    }
    // A document counts as present only when both slots hold 1. Judgements of 1, 1, 0, 1, 1
    // following a 0 give absent, present, absent, absent, present: arrival takes two hits in a
    // row, while a single miss ends it.
    history_[historyIndex_] = ci::CCamSensorZ14::AnalyseTarget(working_.data(), x_, y_) ? 1 : 0;
    *state = history_[0] == 1 && history_[1] == 1 ? SS_DOCUMENT_PRESENT : SS_DOCUMENT_ABSENT;
    return kOk;
}

// Enters the section itself, which is recursive, so FindTarget, round, RunSensor and StopSensor
// can call it while already inside.
int CSensorZ14::Light(bool on) {
    if (!binding_.bound())
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterWithin();
    if (sectionBusy(guard, "CSensorZ14::Light"))
        return kFailed;
    if (!ready())
        return kBadArgument;
    const int r = port_->Write(kZ14LampPort, on ? kLampInfrared : 0x00, kLampMask);
    logLine("CSensorZ14::Light: END(%d)", r);
    return r;
}

int CSensorZ14::SynchronizeVSYNC() {
    if (!binding_.bound())
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterWithin();
    if (sectionBusy(guard, "CSensorZ14::SynchronizeVSYNC"))
        return kFailed;
    if (!ready())
        return kBadArgument;
    logLine("CSensorZ14::SynchronizeVSYNC(): START");
    return SynchronizeVsync(*binding_.usb, *chip_, true);
}

// Before binding this returns the stored value without entering the section. When the section
// cannot be entered, kFailed comes back in place of a coordinate.
int CSensorZ14::targetX() {
    if (!binding_.bound())
        return x_;
    const std::unique_lock<CriticalSection> guard = enterWithin();
    if (sectionBusy(guard, "CSensorZ14::targetX"))
        return kFailed;
    return x_;
}

int CSensorZ14::targetY() {
    if (!binding_.bound())
        return y_;
    const std::unique_lock<CriticalSection> guard = enterWithin();
    if (sectionBusy(guard, "CSensorZ14::targetY"))
        return kFailed;
    return y_;
}

// Callers hold the section while they ask and until they have finished with the pointers, so the
// answer stays true in between.
bool CSensorZ14::ready() const {
    return chip_ != nullptr && port_ != nullptr;
}

// Does not check chip_ itself: Initialize stores it beforehand, and FindTarget has asked ready().
// The section is left before the 200 ms wait, but under FindTarget the outer hold remains, so
// there the wait is spent inside it.
int CSensorZ14::exposurePreset() {
    {
        const std::unique_lock<CriticalSection> guard = enterWithin();
        if (sectionBusy(guard, "CSensorZ14::exposurePreset"))
            return kFailed;
        if (const int r = chip_->SetRegisters(kExposurePreset, sizeof kExposurePreset); r != kOk)
            return r;
    }
    Sleep(kPresetSettleMs);
    return kOk;
}

// One round, inside the critical section: lamp, judgement, lamp, and the report of a change.
int CSensorZ14::round() {
    Light(true);
    int state = SS_DOCUMENT_ABSENT;
    const int r = GetStateReal(&state);
    // The lamp goes out before the result is examined, so a failed capture does not leave it lit.
    Light(false);
    if (r != kOk) {
        logLine("SensorThread: GetStateReal error = 0x%X", static_cast<unsigned>(r));
        // The returned number is the pause in milliseconds before the next round. A failed
        // measurement uses the shorter 300 ms and skips noteState, so an error is not reported as
        // a document being removed.
        return kZ14AbsentPeriodMs;
    }
    noteState(state, false);
    return state == SS_DOCUMENT_PRESENT ? kZ14PresentPeriodMs : kZ14AbsentPeriodMs;
}

}  // namespace ri
