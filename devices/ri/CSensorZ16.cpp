// The video presence sensor of device type 2 on image sensors other than 0x1621.
#include "ri/CSensorZ16.h"

#include <platform/win32.h>

#include <mutex>

#include "ri/Logging.h"
#include "ri/SensorBrightness.h"

namespace ri {
namespace {

constexpr int kZ16PresentPeriodMs = 500;
constexpr int kZ16OtherPeriodMs = 300;
constexpr int kLampMode = 10;
constexpr int kZ16WindowMode = 14;
// From gain 0 the steps reach at most 50: a window that needs more is not lit well enough.
constexpr int kGainPasses = 50;

bool barsHidden(const std::uint8_t* window) {
    return ci::TargetHidden(window, CSensorZ16::kWindowWidth, kZ16Rules);
}

}  // namespace

TargetWindowSpec CSensorZ16::Spec() {
    TargetWindowSpec spec;
    spec.name = "CSensorZ16";
    spec.windowWidth = kWindowWidth;
    spec.windowHeight = kWindowHeight;
    spec.brightnessDelta = [](const std::uint8_t* window) {
        return GetBrightnessDelta(window, kWindowWidth, kZ16Rules, kZ16Band);
    };
    spec.targetHidden = barsHidden;
    spec.skipSyncWhenContinuous = false;
    return spec;
}

CSensorZ16::CSensorZ16()
    : TargetWindowSensor(static_cast<std::size_t>(kWindowWidth) * kWindowHeight), spec_(Spec()) {}

CSensorZ16::~CSensorZ16() {
    StopThread();  // its cycle measures through this class
}

int CSensorZ16::Initialize(IReaderDevice* reader, int bPrepareThread) {
    if (reader == nullptr)
        return kBadArgument;
    const hostthread::ActionHold action = enterAction("CSensorZ16::Initialize");
    if (!action.owns_lock())
        return kFailed;
    // Bound already, a sensor thread may hold the section inside the host's function: it is
    // entered first, within the bound, and held (recursively) through the reader's accessors.
    std::unique_lock<CriticalSection> entered = enterWithin();
    if (sectionBusy(entered, "CSensorZ16::Initialize"))
        return kFailed;
    if (reader->GetUsbDevice() == nullptr) {
        logLine("CSensorZ16::Initialize: ERROR - IUSBDevice interface is NULL");
        return kNoInterface;
    }
    IVideoChip* chip = reader->GetVideoChip();
    if (chip == nullptr) {
        logLine("CSensorZ16::Initialize: ERROR - VideoChip interface is NULL");
        return kNoInterface;
    }
    ILight* light = reader->GetLight(false);
    if (light == nullptr) {
        logLine("CSensorZ16::Initialize: ERROR - Light interface is NULL");
        return kNoInterface;
    }
    if (!binding_.bind(reader))
        return kNoLock;
    entered = {};  // an ended thread is joined outside it
    reapThread();
    // Written only when they change: a running thread may be reading them.
    if (chip_ != chip)
        chip_ = chip;
    if (light_ != light)
        light_ = light;
    if (bPrepareThread != 1)
        return kOk;
    const std::unique_lock<CriticalSection> guard = enterWithin();
    if (sectionBusy(guard, "CSensorZ16::Initialize"))
        return kFailed;
    // It polls from the first resume on, without a start wait.
    return prepareWindowThread(
        "CSensorZ16", 0, [this] { return calibrate(); }, [this] { return cycle(); });
}

int CSensorZ16::Uninitialize() {
    return uninitializeWindow("CSensorZ16");
}

int CSensorZ16::RunSensor() {
    return runWindow(
        "CSensorZ16", kZ16WindowMode, [this] { light_->SetLight(kLampMode, 1); }, false);
}

int CSensorZ16::StopSensor() {
    return stopWindow(
        "CSensorZ16", [this] { light_->SetLight(LM_OFF, 0); }, true);
}

int CSensorZ16::calibrate() {
    logLine("CSensorZ16::Calibrate: START");
    if (working_.empty()) {
        logLine("CSensorZ16::Calibrate: ERROR - Could not allocate memory for videobuffer");
        return kNoInterface;
    }
    if (chip_ == nullptr) {
        logLine("CSensorZ16::Calibrate: ERROR - VideoChip interface is NULL");
        return kNoInterface;
    }
    std::lock_guard guard(*binding_.lock);
    light_->SetLight(kLampMode, 1);
    savedMode_ = chip_->GetVideoMode();
    chip_->SetModeOption(0);
    GainSearch search;
    search.passes = kGainPasses;
    search.recentGains = 0;
    search.windowMode = kZ16WindowMode;
    search.settleMs = 0;
    // A window that shows no bars at the start is covered: no gain will uncover it.
    search.firstPassFails = barsHidden;
    search.deltaLine = "::Calibrate:   delta = %d,  nCurrentGain = %d";
    search.logNextGain = false;
    int result = searchGain(spec_, search);
    if (result == kOk && barsHidden(working_.data()))
        result = kTargetNotSeen;
    light_->SetLight(LM_OFF, 0);
    if (savedMode_ != 0 && chip_->SetVideoMode(savedMode_) != kOk)
        logLine("CSensorZ16::Calibrate: ERROR - SetVideoMode(%d)", savedMode_);
    logLine("CSensorZ16::Calibrate: END(%d)", result);
    return result;
}

int CSensorZ16::getStateReal(int* state) {
    if (working_.empty()) {
        logLine("CSensorZ16::GetStateReal: ERROR - Could not allocate memory for videobuffer");
        return kNoInterface;
    }
    std::lock_guard guard(*binding_.lock);
    historyIndex_ ^= 1;
    // The window mode streams on its own: no synchronisation, no frequency change.
    if (const int r =
            capture(working_.data(), static_cast<unsigned>(working_.size()), false, spec_);
        r != kOk) {
        logLine("CSensorZ16::GetStateReal ERROR - GetRawFrame = %d", r);
        return r;
    }
    history_[static_cast<std::size_t>(historyIndex_)] = barsHidden(working_.data()) ? 1 : 0;
    *state = history_[0] == 1 && history_[1] == 1 ? SS_DOCUMENT_PRESENT : SS_DOCUMENT_ABSENT;
    return kOk;
}

int CSensorZ16::cycle() {
    return reportCycle([this](int* state) { return getStateReal(state); }, kZ16PresentPeriodMs,
                       kZ16OtherPeriodMs, true);
}

}  // namespace ri
