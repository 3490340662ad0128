// The older readers' window presence sensors: lifecycle, polling cycle, window placement and
// gain steps.
#include "ri/WindowSensor.h"

#include <platform/win32.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "ri/CVideoChip.h"
#include "ri/Logging.h"
#include "ri/SensorSync.h"

namespace ri {
namespace {

// Returned for an empty buffer and a missing target picture too, not just for a missing interface.
constexpr int kNoInterface = -1;
constexpr int kNoThread = -11;
constexpr int kPixelParam = 11;  // device parameter: 1 for 10-bit pixels, 0 for 8-bit
// Used for the target search and again for each measurement in measureAtFrequency.
constexpr int kSearchFrequency = 3;
constexpr int kFirstGain = 15;
constexpr int kMaxGain = 63;
// At one step per pass from gain 15, 40 passes can raise the gain to 55 at most, so the pass limit
// is met before kMaxGain.
constexpr int kGainPasses = 40;
constexpr int kCaptureTries = 3;
constexpr int kSlowChip = 0x1621;  // needs a moment after each window before it is judged

}  // namespace

// The base class gets the window's size at one byte per pixel. The captures rely on this when they
// pass working_.size() as the number of bytes to read.
WindowSensor::WindowSensor(const char* name, const ci::StripProfileRules& rules,
                           const BrightnessBand& band, int windowMode, Timing timing)
    : CSensor(static_cast<std::size_t>(rules.windowWidth) *
              static_cast<std::size_t>(rules.windowHeight)),
      name_(name),
      rules_(rules),
      band_(band),
      windowMode_(windowMode),
      timing_(timing) {}

// The section is entered twice, with a gap for stopping the thread, so the state may change
// between the two parts. The event is closed only after StopThread has returned.
int WindowSensor::Uninitialize() {
    if (!binding_.bound())
        return kOk;
    {
        std::lock_guard guard(*binding_.lock);
        logLine(text("::Uninitialize: START").c_str());
    }
    // A callback on the thread only asks it to end; any other caller joins it here, outside
    // the critical section the thread may be waiting for.
    StopThread();
    std::lock_guard guard(*binding_.lock);
    closeEvent();
    logLine(text("::Uninitialize: END(%d)").c_str(), kOk);
    return kOk;
}

int WindowSensor::RunSensor() {
    if (!binding_.bound())
        return kOk;
    // May leave thread_ null when the old thread has ended; the call then returns kOk without
    // starting anything, and prepareThread has to make a new one.
    reapThread();
    std::lock_guard guard(*binding_.lock);
    // Starting twice would overwrite savedMode_ with the window mode and lose the mode that
    // StopSensor has to restore.
    if (thread_ == nullptr || thread_->terminating() || running_)
        return kOk;
    logLine(text("::RunSensor: START sensor thread").c_str());
    if (chip_ == nullptr) {
        logLine(text("::RunSensor: ERROR - VideoChip interface is NULL").c_str());
        return kNoInterface;
    }
    switchLamp(true);
    // calibrateOnTarget leaves the reader at 10-bit pixels, so the 8-bit setting has to be written
    // again at the start.
    if (eightBitToRun_ && chipId_ == kChipMt9t001) {
        const int eightBit = 0;
        binding_.reader->WriteDeviceParam(kPixelParam, &eightBit);
    }
    savedMode_ = chip_->GetVideoMode();
    if (chip_->SetVideoMode(windowMode_) != kOk)
        logLine(text("::RunSensor: ERROR - SetVideoMode(VM_VD)").c_str());
    running_ = true;
    thread_->resume();
    return kOk;
}

// Lamp and video mode are touched only if the thread was running, so a second stop does not write
// an old savedMode_ over a mode set since.
int WindowSensor::StopSensor() {
    if (!binding_.bound())
        return kOk;
    std::lock_guard guard(*binding_.lock);
    if (thread_ != nullptr && running_) {
        logLine(text("::StopSensor: STOP sensor thread").c_str());
        if (chip_ == nullptr) {
            logLine(text("::StopSensor: ERROR - VideoChip interface is NULL").c_str());
            return kNoInterface;
        }
        // Everything from here to the mode change happens inside the section that
        // measureAtFrequency also holds, so another thread's measurement is not cut in two.
        running_ = false;
        thread_->suspend();
        switchLamp(false);
        if (chip_->SetVideoMode(savedMode_) != kOk)
            logLine(text("::StopSensor: ERROR - SetVideoMode(%d)").c_str(), savedMode_);
    }
    if (timing_.diodes && !noIndicator_ && light_ != nullptr)
        diode(3, 0);
    return kOk;
}

// eventOwner must not be null, because a std::string is built from it on failure. Any calibration
// error reaches the caller as kNoThread; the original code is only logged.
int WindowSensor::prepareThread(const char* eventOwner) {
    logLine(text("::PrepareThread: START").c_str());
    const bool hadEvent = event() != nullptr;
    if (!makeEvent()) {
        logLine((std::string(eventOwner) + "::PrepareThread: END(%d)").c_str(), kNoThread);
        return kNoThread;
    }
    if (!hadEvent)
        logLine(text("::PrepareThread: Event DOCUMENT_PRESENCE_EVENT was created").c_str());
    // An existing thread means the window and gain were already found, so calibration is not
    // repeated.
    if (thread_ == nullptr) {
        if (const int r = calibrate(); r != kOk) {
            logLine(text("::PrepareThread: ERROR - Could not callibrate sensor").c_str());
            logLine(text("::PrepareThread: END(%d)").c_str(), r);
            return kNoThread;
        }
        // Both functions keep a plain pointer to this sensor, so the thread must have ended before
        // the sensor is destroyed. RunSensor is what resumes it.
        thread_ = std::make_unique<SensorThread>(
            *binding_.lock, timing_.startDelayMs,
            [this] {
                deviceHandle_ = binding_.usb->GetDeviceHandle();
                logLine("SensorThread: START");
            },
            [this] { return cycle(); });
    }
    logLine(text("::PrepareThread: END(%d)").c_str(), kOk);
    return kOk;
}

// Returns the milliseconds matching the outcome. An error takes the absent time and skips
// noteState, so the last noted state stands.
int WindowSensor::cycle() {
    int state = SS_DOCUMENT_ABSENT;
    if (const int r = getStateReal(&state); r != kOk) {
        logLine("SensorThread: GetStateReal error = 0x%X", static_cast<unsigned>(r));
        return timing_.absentMs;
    }
    noteState(state, timing_.diodes);
    return state == SS_DOCUMENT_PRESENT ? timing_.presentMs : timing_.absentMs;
}

int WindowSensor::synchronize() {
    return SynchronizeVsync(*binding_.usb, *chip_, syncOnlyWhenTriggered_);
}

// Tries up to three times and returns the last error. Callers synchronise before the first
// attempt; with resync the later attempts do so again, and its result is ignored because the
// capture itself shows whether it helped.
int WindowSensor::capture(std::uint8_t* buffer, unsigned bytes, bool resync) {
    int result = kOk;
    for (int attempt = 0; attempt < kCaptureTries; ++attempt) {
        if (attempt > 0 && resync)
            synchronize();
        result = chip_->GetRawFrame(buffer, bytes);
        if (result == kOk)
            break;
    }
    return result;
}

// Judges whatever the last capture left in working_, so a successful capture has to come first.
bool WindowSensor::barsHidden() const {
    return ci::TargetHidden(working_.data(), rules_.windowWidth, rules_);
}

// Present needs both slots to say hidden: after visible then hidden it is still absent, and the
// next hidden makes it present. The caller must advance ring_ beforehand, or the same slot is
// overwritten and the other grows stale.
int WindowSensor::judgeWindow() {
    history_[static_cast<std::size_t>(ring_)] = barsHidden() ? 1 : 0;
    return history_[0] == 1 && history_[1] == 1 ? SS_DOCUMENT_PRESENT : SS_DOCUMENT_ABSENT;
}

// Places the window by the target, steps the gain, then checks the bars. Only these steps depend
// on each other's success; pixel depth, frequency and mode are put back after a failed step too.
int WindowSensor::calibrateOnTarget(const SearchFrame& search) {
    if (working_.empty()) {
        logLine(text("::Calibrate: ERROR - Could not allocate memory for videobuffer").c_str());
        return kNoInterface;
    }
    if (chip_ == nullptr) {
        logLine(text("::Calibrate: ERROR - VideoChip interface is NULL").c_str());
        return kNoInterface;
    }
    std::lock_guard guard(*binding_.lock);
    logLine(text("::Calibrate: START").c_str());
    savedMode_ = chip_->GetVideoMode();
    chip_->SetModeOption(0);
    const int frequency = chip_->GetVideoFrequency();

    int result = placeWindow(search);
    if (result == kOk)
        result = stepGain();
    // Uses the last frame stepGain captured. Hidden bars turn a good calibration into
    // kSensorDocumentPresent, and prepareThread then makes no thread.
    if (result == kOk && barsHidden())
        result = kSensorDocumentPresent;

    const int tenBit = 1;
    binding_.reader->WriteDeviceParam(kPixelParam, &tenBit);
    if (chip_->SetVideoFrequency(frequency, true) != kOk)
        logLine(text("::Calibrate: ERROR set video frequency  = %d").c_str(), result);
    if (savedMode_ != 0 && chip_->SetVideoMode(savedMode_) != kOk)
        logLine(text("::Calibrate: ERROR - SetVideoMode(%d)").c_str(), savedMode_);
    logLine(text("::Calibrate: END(%d)").c_str(), result);
    return result;
}

// Leaves frequency, pixel depth and video mode changed even when it fails, and relies on
// calibrateOnTarget to put them back.
int WindowSensor::placeWindow(const SearchFrame& search) {
    if (const int r = chip_->SetVideoFrequency(kSearchFrequency, false); r != kOk) {
        logLine(text("::Calibrate: ERROR set video frequency  = %d").c_str(), r);
        return r;
    }
    binding_.reader->WriteDeviceParam(kPixelParam, &search.pixelMode);
    if (const int r = chip_->SetVideoMode(search.videoMode); r != kOk) {
        logLine(text(search.modeError).c_str(), r);
        return r;
    }
    if (const int r = synchronize(); r != kOk) {
        logLine(text("::Calibrate: ERROR - SynchronizeVSYNC %d").c_str(), r);
        return r;
    }
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(search.width) *
                                    static_cast<std::size_t>(search.height));
    if (const int r = capture(frame.data(), static_cast<unsigned>(frame.size()), true); r != kOk) {
        logLine(text("::Calibrate: ERROR get frame  = %d").c_str(), r);
        return r;
    }
    if (search.target.pixels == nullptr) {
        logLine(text("::Calibrate: ERROR - no target picture").c_str());
        return kNoInterface;
    }
    const ci::TargetOrigin found =
        ci::FindTemplate(frame.data(), search.width, search.height, search.target.pixels,
                         search.target.width, search.target.height);
    frame = {};
    logLine(text("::Calibrate: xmax = %d, ymax  =%d").c_str(), found.x, found.y);
    // The match is a position in the search frame; windowOrigin converts it into the corner of the
    // chip window.
    const ci::TargetOrigin origin = windowOrigin(found.x, found.y);
    if (const int r = chip_->SetWindow(origin.x, origin.y, rules_.windowWidth, rules_.windowHeight);
        r != kOk) {
        logLine(text("::Calibrate: ERROR set window = %d").c_str(), r);
        return r;
    }
    if (const int r = chip_->SetModeOption(kFirstGain); r != kOk) {
        logLine(text("::Calibrate: ERROR set video frequency  = %d").c_str(), r);
        return r;
    }
    return kOk;
}

// Assumes placeWindow has set the window and the first gain. Each pass takes a new frame, because
// a gain step shows only in the next capture.
int WindowSensor::stepGain() {
    // A gain seen among the last few means the steps go back and forth: the band lies between
    // two neighbouring gains and the current one is as good as it gets.
    std::array<int, 5> recent{{-1, -1, -1, -1, -1}};
    for (int pass = 0; pass < kGainPasses; ++pass) {
        if (const int r = chip_->SetVideoMode(11); r != kOk) {
            logLine(text("::Calibrate: ERROR - SetVideoMode(VM_VD2)").c_str());
            return r;
        }
        if (const int r = synchronize(); r != kOk) {
            logLine(text("::Calibrate: ERROR - SynchronizeVSYNC %d").c_str(), r);
            return r;
        }
        // Keeps the previous pass's pixels from being judged again where the capture writes
        // nothing.
        std::fill(working_.begin(), working_.end(), std::uint8_t{0});
        if (const int r = capture(working_.data(), static_cast<unsigned>(working_.size()), false);
            r != kOk) {
            logLine(text("::Calibrate: ERROR - GetRawFrame %d").c_str(), r);
            return r;
        }
        if (chipId_ == kSlowChip)
            Sleep(100);
        const int delta = GetBrightnessDelta(working_.data(), rules_.windowWidth, rules_, band_);
        int gain = chip_->GetModeOption();
        logLine(text("::Calibrate:   delta = %d   Gain = %d").c_str(), delta, gain);
        if (delta == 0)
            return kOk;
        // Too bright or too dark is told by the sign alone; the size of delta does not matter. At
        // gain 0 a negative delta gives 0 again.
        gain = delta < 0 ? std::max(gain - 1, 0) : std::min(gain + 1, kMaxGain);
        logLine(text("::Calibrate:   new Gain = %d").c_str(), gain);
        // Example: gain 15 steps to 14 and then 13, both recorded. At 13 the delta turns positive,
        // 14 is found in the list, and the search ends with 13 still set.
        if (std::find(recent.begin(), recent.end(), gain) != recent.end())
            return kOk;
        // The oldest gain moves to the back and is overwritten, so the list holds the five latest.
        std::rotate(recent.begin(), recent.begin() + 1, recent.end());
        recent.back() = gain;
        chip_->SetModeOption(gain);
    }
    logLine(text("::Calibrate: Could not calibrate brightness of video detector.").c_str());
    // Running out of passes is reported like a covered target, not as a device error.
    return kSensorDocumentPresent;
}

// Holds the critical section for the whole measurement. *state is written only on success, so
// cycle sets it to absent first.
int WindowSensor::measureAtFrequency(int* state) {
    std::lock_guard guard(*binding_.lock);
    if (working_.empty()) {
        logLine(text("::GetStateReal: ERROR - Could not allocate memory for videobuffer").c_str());
        return kNoInterface;
    }
    advanceHistory();
    const int frequency = chip_->GetVideoFrequency();
    if (chip_->SetVideoFrequency(kSearchFrequency, true) != kOk)
        logLine(text("::GetStateReal: ERROR - SetVideoFrequency(3)").c_str());
    int result = synchronize();
    if (result != kOk) {
        logLine(text("::GetStateReal: ERROR - SynchronizeVSYNC %d").c_str(), result);
    } else if (result = capture(working_.data(), static_cast<unsigned>(working_.size()), false);
               result != kOk) {
        logLine(text("::GetStateReal ERROR - GetRawFrame = %d").c_str(), result);
    } else {
        *state = judgeWindow();
    }
    // Runs after a failed synchronisation or capture as well. A failure here is only logged, and
    // the result of the measurement stands.
    if (chip_->SetVideoFrequency(frequency, false) != kOk)
        logLine(text("::GetStateReal: ERROR - SetVideoFrequency(old)").c_str());
    return result;
}

}  // namespace ri
