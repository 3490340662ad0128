// The video presence sensor of device type 2 on image sensors other than 0x1621.
#include "ri/CSensorZ16.h"

#include <platform/win32.h>

#include <algorithm>
#include <mutex>

#include "ri/Logging.h"

namespace ri {
namespace {

constexpr int kNoInterface = -1;
constexpr int kNoLock = -11;
constexpr int kWindowMode = 14;
constexpr int kLampMode = 10;
constexpr int kMaxGain = 63;
// From gain 0 the steps reach at most 50: a window that needs more is not lit well enough.
constexpr int kGainPasses = 50;

}  // namespace

// It polls from the first resume on, without a start wait.
CSensorZ16::CSensorZ16()
    : WindowSensor("CSensorZ16", kZ16Rules, kZ16Band, kWindowMode, Timing{0, 300, 500, true}) {
    eightBitToRun_ = false;
}

CSensorZ16::~CSensorZ16() {
    StopThread();  // its cycle measures through this class
}

int CSensorZ16::Initialize(IReaderDevice* reader, int bPrepareThread) {
    if (reader == nullptr)
        return kBadArgument;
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
    reapThread();
    chip_ = chip;
    light_ = light;
    if (bPrepareThread != 1)
        return kOk;
    std::lock_guard guard(*binding_.lock);
    return prepareThread("CSensorZ16");
}

void CSensorZ16::switchLamp(bool on) {
    if (on)
        light_->SetLight(kLampMode, 1);
    else
        light_->SetLight(LM_OFF, 0);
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
    const int result = stepGainFromZero();
    light_->SetLight(LM_OFF, 0);
    if (savedMode_ != 0 && chip_->SetVideoMode(savedMode_) != kOk)
        logLine("CSensorZ16::Calibrate: ERROR - SetVideoMode(%d)", savedMode_);
    logLine("CSensorZ16::Calibrate: END(%d)", result);
    return result;
}

int CSensorZ16::stepGainFromZero() {
    const unsigned bytes = static_cast<unsigned>(working_.size());
    for (int pass = 0; pass < kGainPasses; ++pass) {
        if (const int r = chip_->SetVideoMode(kWindowMode); r != kOk) {
            logLine("CSensorZ16::Calibrate: ERROR - SetVideoMode(VM_VD)");
            return r;
        }
        if (const int r = synchronize(); r != kOk) {
            logLine("CSensorZ16::Calibrate: ERROR - SynchronizeVSYNC %d", r);
            return r;
        }
        if (const int r = capture(working_.data(), bytes, false); r != kOk) {
            logLine("CSensorZ16::Calibrate: ERROR - GetRawFrame %d", r);
            return r;
        }
        // A window that shows no bars at the start is covered: no gain will uncover it.
        if (pass == 0 && barsHidden())
            return kSensorDocumentPresent;
        const int delta = GetBrightnessDelta(working_.data(), rules_.windowWidth, rules_, band_);
        int gain = chip_->GetModeOption();
        logLine("CSensorZ16::Calibrate:   delta = %d,  nCurrentGain = %d", delta, gain);
        if (delta == 0)
            return barsHidden() ? kSensorDocumentPresent : kOk;
        gain = delta < 0 ? std::max(gain - 1, 0) : std::min(gain + 1, kMaxGain);
        chip_->SetModeOption(gain);
    }
    logLine("CSensorZ16::Calibrate: Could not calibrate brightness of video detector.");
    return kSensorDocumentPresent;
}

int CSensorZ16::getStateReal(int* state) {
    if (working_.empty()) {
        logLine("CSensorZ16::GetStateReal: ERROR - Could not allocate memory for videobuffer");
        return kNoInterface;
    }
    std::lock_guard guard(*binding_.lock);
    advanceHistory();
    if (const int r = capture(working_.data(), static_cast<unsigned>(working_.size()), false);
        r != kOk) {
        logLine("CSensorZ16::GetStateReal ERROR - GetRawFrame = %d", r);
        return r;
    }
    *state = judgeWindow();
    return kOk;
}

}  // namespace ri
