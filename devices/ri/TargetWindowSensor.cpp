// The older readers' window sensors: target search, gain search and the window judgement.
#include "ri/TargetWindowSensor.h"

#include <platform/win32.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "ri/CVideoChip.h"
#include "ri/Logging.h"
#include "ri/SensorSync.h"

namespace ri {
namespace {

// Also returned when the target template is missing or its search throws, so it does not only
// stand for an empty buffer.
constexpr int kNoBuffer = -1;
constexpr int kWindowCaptureTries = 3;
constexpr int kPixelDepthParam = 11;
constexpr int kPollingFrequency = 3;
constexpr int kStartGain = 15;
// The gain search keeps the gain between 0 and this value.
constexpr int kMaxGain = 63;

// A line of the sensor named in front: say("CSensorZ17", "::Calibrate: START").
template <typename... Args>
void say(const char* name, const char* rest, const Args&... args) {
    // The joined text is itself the format string, and the temporary holding it lives until
    // logLine returns, so c_str() stays valid for the call.
    logLine((std::string(name) + rest).c_str(), args...);
}

}  // namespace

// Everything is checked before binding_ is touched, so a missing transport, chip or required light
// leaves an earlier binding as it was. The light is stored even when needLight is false and may
// then be null, which is why stopWindow tests light_ again.
int TargetWindowSensor::bindVideo(IReaderDevice* reader, const char* name, bool needLight,
                                  const char* chipInterface) {
    // Bound already, a sensor thread may hold the section inside the host's function: it is
    // entered first, within the bound, and held (recursively) through the reader's accessors.
    std::unique_lock<CriticalSection> guard = enterWithin();
    if (sectionBusy(guard, (std::string(name) + "::Initialize").c_str()))
        return kFailed;
    if (reader == nullptr) {
        say(name, "::Initialize: ERROR - IReader interface is NULL");
        return kBadArgument;
    }
    if (reader->GetUsbDevice() == nullptr) {
        say(name, "::Initialize: ERROR - IUSBDevice interface is NULL");
        return kNoInterface;
    }
    IVideoChip* chip = reader->GetVideoChip();
    if (chip == nullptr) {
        say(name, "::Initialize: ERROR - %s interface is NULL", chipInterface);
        return kNoInterface;
    }
    int chipId = 0;
    chip->GetVersion(&chipId, nullptr);
    ILight* light = reader->GetLight(false);
    if (needLight && light == nullptr) {
        say(name, "::Initialize: ERROR - Light interface is NULL");
        return kNoInterface;
    }
    // With the transport checked above, this mainly catches a missing critical section. A failed
    // bind also clears binding_, so runWindow and stopWindow then find nothing bound and do
    // nothing.
    if (!binding_.bind(reader))
        return kNoLock;
    guard = {};  // an ended thread is joined outside it
    reapThread();
    // Written only when they change: bound again to the same reader, a running thread may be
    // reading them.
    if (chip_ != chip)
        chip_ = chip;
    if (chipId_ != chipId)
        chipId_ = chipId;
    if (light_ != light)
        light_ = light;
    return kOk;
}

// The order is event, calibration, thread. Calibration runs only while no thread exists, so a
// repeated call keeps the present thread and window. If calibration fails the event stays and the
// next call tries again.
int TargetWindowSensor::prepareWindowThread(const char* name, int startDelayMs,
                                            const std::function<int()>& calibrate,
                                            const std::function<int()>& cycle,
                                            const char* eventOwner) {
    say(name, "::PrepareThread: START");
    const bool hadEvent = event() != nullptr;
    if (!makeEvent()) {
        say(eventOwner != nullptr ? eventOwner : name, "::PrepareThread: END(%d)", kNoThread);
        return kNoThread;
    }
    if (!hadEvent)
        say(name, "::PrepareThread: Event DOCUMENT_PRESENCE_EVENT was created");
    if (thread_ == nullptr) {
        // The caller gets kNoThread whatever the calibration returned. The real cause, such as
        // kTargetNotSeen for a covered target, appears only in the log.
        if (const int r = calibrate(); r != kOk) {
            say(name, "::PrepareThread: ERROR - Could not callibrate sensor");
            say(name, "::PrepareThread: END(%d)", r);
            return kNoThread;
        }
        makeThread(startDelayMs, cycle);
    }
    say(name, "::PrepareThread: END(%d)", kOk);
    return kOk;
}

void TargetWindowSensor::writePixelDepth(int depth) {
    binding_.reader->WriteDeviceParam(kPixelDepthParam, &depth);
}

int TargetWindowSensor::synchronise(const TargetWindowSpec& spec) {
    return SynchronizeVsync(*binding_.usb, *chip_, spec.skipSyncWhenContinuous);
}

// Makes up to three attempts and returns the last error. With resync, the second and third
// attempts are each preceded by a new synchronisation; the first relies on the caller having
// synchronised. The buffer must hold at least the given number of bytes.
int TargetWindowSensor::capture(std::uint8_t* buffer, unsigned bytes, bool resync,
                                const TargetWindowSpec& spec) {
    int r = kOk;
    for (int attempt = 0; attempt < kWindowCaptureTries; ++attempt) {
        if (attempt > 0 && resync)
            synchronise(spec);  // its result does not matter: the capture tells
        r = chip_->GetRawFrame(buffer, bytes);
        if (r == kOk)
            return kOk;
    }
    return r;
}

// Finds the target in a large search frame, places the small chip window by it, steps the gain
// until the brightness fits, then checks that the target is visible. On success the window and
// gain stay set on the chip, while video mode and frequency are put back.
int TargetWindowSensor::calibrateWindow(const TargetWindowSpec& spec, const GainSearch& search) {
    const char* name = spec.name;
    if (working_.empty()) {
        say(name, "::Calibrate: ERROR - Could not allocate memory for videobuffer");
        return kNoBuffer;
    }
    if (chip_ == nullptr) {
        say(name, "::Calibrate: ERROR - VideoChip interface is NULL");
        return kNoInterface;
    }
    std::lock_guard guard(*binding_.lock);
    say(name, "::Calibrate: START");
    savedMode_ = chip_->GetVideoMode();
    // The mode option is the gain: searchGain reads it back with GetModeOption and steps it. The
    // search frame is taken at gain 0.
    chip_->SetModeOption(0);
    const int frequency = chip_->GetVideoFrequency();

    // The steps sit in a lambda so that each early return still passes through the restoring code
    // below it.
    const auto calibrated = [&]() -> int {
        if (const int r = chip_->SetVideoFrequency(kPollingFrequency, false); r != kOk) {
            say(name, "::Calibrate: ERROR set video frequency  = %d", r);
            return r;
        }
        writePixelDepth(spec.searchPixelDepth);
        if (const int r = chip_->SetVideoMode(spec.searchMode); r != kOk) {
            say(name, (std::string("::Calibrate: ERROR ") + spec.searchModeText + "  = %d").c_str(),
                r);
            return r;
        }
        if (const int r = synchronise(spec); r != kOk) {
            say(name, "::Calibrate: ERROR - SynchronizeVSYNC %d", r);
            return r;
        }
        ci::TargetOrigin found{};
        {
            // One byte per pixel: a search area of 640 by 480 would take 307200 bytes. The inner
            // block frees the frame before the gain search starts.
            std::vector<std::uint8_t> frame(static_cast<std::size_t>(spec.searchWidth) *
                                            static_cast<std::size_t>(spec.searchHeight));
            const int r = capture(frame.data(), static_cast<unsigned>(frame.size()), true, spec);
            if (r != kOk) {
                say(name, "::Calibrate: ERROR get frame  = %d", r);
                return r;
            }
            if (spec.target.pixels == nullptr) {
                say(name, "::Calibrate: ERROR - no target template");
                return kNoBuffer;
            }
            // An exception leaving the lambda would skip the restoring of depth, frequency and
            // mode, so it is turned into an error code here.
            try {
                found = ci::FindTemplate(frame.data(), spec.searchWidth, spec.searchHeight,
                                         spec.target.pixels, spec.target.width, spec.target.height);
            } catch (...) {
                say(name, "::Calibrate: ERROR - target search failed");
                return kNoBuffer;
            }
        }
        say(name, "::Calibrate: xmax = %d, ymax  =%d", found.x, found.y);
        // The found position is in search frame coordinates; the spec turns it into the origin
        // that SetWindow takes.
        const ci::TargetOrigin at = spec.windowOrigin(found.x, found.y);
        if (const int r = chip_->SetWindow(at.x, at.y, spec.windowWidth, spec.windowHeight);
            r != kOk) {
            say(name, "::Calibrate: ERROR set window = %d", r);
            return r;
        }
        // Starting at 15 leaves room both ways: 15 steps down to 0 and 48 steps up to 63.
        if (const int r = chip_->SetModeOption(kStartGain); r != kOk) {
            say(name, "::Calibrate: ERROR set video frequency  = %d", r);
            return r;
        }
        if (const int r = searchGain(spec, search); r != kOk)
            return r;
        // working_ still holds the last frame captured by searchGain. A good brightness with the
        // target covered still fails, so no thread is made from it.
        return spec.targetHidden(working_.data()) ? kTargetNotSeen : kOk;
    };
    const int result = calibrated();

    // The former depth is not read beforehand, so the reader is left at 1 whatever it had before.
    // runWindow writes 0 again where it is needed.
    writePixelDepth(1);
    if (chip_->SetVideoFrequency(frequency, true) != kOk)
        say(name, "::Calibrate: ERROR set video frequency  = %d", result);
    // A saved mode of 0 counts as nothing to restore. A failure here is logged and does not change
    // the calibration result.
    if (savedMode_ != 0 && chip_->SetVideoMode(savedMode_) != kOk)
        say(name, "::Calibrate: ERROR - SetVideoMode(%d)", savedMode_);
    say(name, "::Calibrate: END(%d)", result);
    return result;
}

// Each pass captures the window, judges its brightness and moves the gain by one. It succeeds when
// the delta is zero or the gain starts to repeat, and gives kTargetNotSeen when the passes run
// out.
int TargetWindowSensor::searchGain(const TargetWindowSpec& spec, const GainSearch& search) {
    const char* name = spec.name;
    const unsigned windowBytes = static_cast<unsigned>(spec.windowWidth * spec.windowHeight);
    // The filler -1 can never match, since a gain is at least 0. A count of zero or less gives an
    // empty list: repeats then go unnoticed and only a zero delta or the pass limit ends a search
    // without errors.
    std::vector<int> recent(static_cast<std::size_t>(std::max(0, search.recentGains)), -1);
    for (int pass = 0; pass < search.passes; ++pass) {
        if (const int r = chip_->SetVideoMode(search.windowMode); r != kOk) {
            say(name, "::Calibrate: ERROR - SetVideoMode(VM_VD2)");
            return r;
        }
        if (const int r = synchronise(spec); r != kOk) {
            say(name, "::Calibrate: ERROR - SynchronizeVSYNC %d", r);
            return r;
        }
        // Cleared so that bytes the capture leaves unwritten do not carry over from the previous
        // pass.
        std::fill(working_.begin(), working_.end(), std::uint8_t{0});
        if (const int r = capture(working_.data(), windowBytes, false, spec); r != kOk) {
            say(name, "::Calibrate: ERROR - GetRawFrame %d", r);
            return r;
        }
        // calibrateWindow holds the critical section during this wait, so other threads that need
        // it wait too.
        if (chipId_ == kChipMt9t001 && search.settleMs > 0)
            Sleep(static_cast<DWORD>(search.settleMs));
        if (pass == 0 && search.firstPassFails && search.firstPassFails(working_.data()))
            return kTargetNotSeen;
        const int delta = spec.brightnessDelta(working_.data());
        const int gain = chip_->GetModeOption();
        say(name, search.deltaLine, delta, gain);
        if (delta == 0)
            return kOk;
        // A negative delta lowers the gain and a positive one raises it, within the limits: at
        // gain 63 a positive delta gives 63 again.
        const int next = delta < 0 ? std::max(0, gain - 1) : std::min(kMaxGain, gain + 1);
        if (search.logNextGain)
            say(name, "::Calibrate:   new Gain = %d", next);
        // Example with room for two or more gains: 15 is too low, so 16 is recorded and set; 16 is
        // too high, so 15 is recorded and set; 15 is too low again, 16 is found in the list and
        // the search ends with 15 in use.
        if (std::find(recent.begin(), recent.end(), next) != recent.end())
            return kOk;
        if (!recent.empty()) {
            recent.erase(recent.begin());
            recent.push_back(next);
        }
        chip_->SetModeOption(next);
    }
    say(name, "::Calibrate: Could not calibrate brightness of video detector.");
    return kTargetNotSeen;
}

// Judges one fresh frame of the window. The document counts as present only when the last two
// stored judgements both found the target hidden. On an error *state is left untouched, so the
// caller must set it beforehand.
int TargetWindowSensor::windowState(const TargetWindowSpec& spec, int* state) {
    const char* name = spec.name;
    if (working_.empty()) {
        say(name, "::GetStateReal: ERROR - Could not allocate memory for videobuffer");
        return kNoBuffer;
    }
    std::lock_guard guard(*binding_.lock);
    // Switches between slots 0 and 1, so each judgement replaces the older of the two. The index
    // must stay 0 or 1.
    historyIndex_ ^= 1;
    savedFrequency_ = chip_->GetVideoFrequency();
    if (chip_->SetVideoFrequency(kPollingFrequency, true) != kOk)
        say(name, "::GetStateReal: ERROR - SetVideoFrequency(3)");
    const auto measured = [&]() -> int {
        if (const int r = synchronise(spec); r != kOk) {
            say(name, "::GetStateReal: ERROR - SynchronizeVSYNC %d", r);
            return r;
        }
        const unsigned windowBytes = static_cast<unsigned>(spec.windowWidth * spec.windowHeight);
        if (const int r = capture(working_.data(), windowBytes, false, spec); r != kOk) {
            say(name, "::GetStateReal ERROR - GetRawFrame = %d", r);
            return r;
        }
        // Hidden, visible, hidden gives absent each time; a second hidden in a row gives present.
        // One stray frame therefore cannot report a document.
        history_[static_cast<std::size_t>(historyIndex_)] =
            spec.targetHidden(working_.data()) ? 1 : 0;
        *state = history_[0] == 1 && history_[1] == 1 ? SS_DOCUMENT_PRESENT : SS_DOCUMENT_ABSENT;
        return kOk;
    };
    const int result = measured();
    // Reached after a failed measurement as well, so the polling frequency does not outlast the
    // call.
    if (chip_->SetVideoFrequency(savedFrequency_, false) != kOk)
        say(name, "::GetStateReal: ERROR - SetVideoFrequency(old)");
    return result;
}

int TargetWindowSensor::uninitializeWindow(const char* name) {
    return uninitializeWith((std::string(name) + "::Uninitialize: START").c_str(),
                            (std::string(name) + "::Uninitialize: END(%d)").c_str(),
                            [] { return kOk; });
}

// Starts the prepared thread. An unbound sensor, a missing or ending thread and one already
// running all give kOk with nothing done, so kOk does not prove that a thread runs.
int TargetWindowSensor::runWindow(const char* name, int windowMode,
                                  const std::function<void()>& lampOn, bool eightBitOnMt9t001) {
    const hostthread::ActionHold action =
        enterAction((std::string(name) + "::RunSensor").c_str());
    if (!action.owns_lock())
        return kFailed;
    if (!binding_.bound())
        return kOk;
    // Done before the critical section is entered: joining a thread while holding a section it
    // waits for would block both.
    reapThread();
    const std::unique_lock<CriticalSection> guard = enterWithin();
    if (sectionBusy(guard, (std::string(name) + "::RunSensor").c_str()))
        return kFailed;
    // The running_ test also protects savedMode_: a second start would store the window mode
    // there, and stopWindow would then restore the wrong one.
    if (thread_ == nullptr || thread_->terminating() || running_)
        return kOk;
    say(name, "::RunSensor: START sensor thread");
    if (chip_ == nullptr) {
        say(name, "::RunSensor: ERROR - VideoChip interface is NULL");
        return kNoInterface;
    }
    lampOn();
    if (eightBitOnMt9t001 && chipId_ == kChipMt9t001)
        writePixelDepth(0);
    // Must be read before the mode changes, since stopWindow puts this value back.
    savedMode_ = chip_->GetVideoMode();
    if (chip_->SetVideoMode(windowMode) != kOk)
        say(name, "::RunSensor: ERROR - SetVideoMode(VM_VD)");
    running_ = true;
    thread_->resume();
    return kOk;
}

// Undoes runWindow: thread first, then lamp and video mode. The indicator step at the end does not
// depend on a running thread.
int TargetWindowSensor::stopWindow(const char* name, const std::function<void()>& lampOff,
                                   bool diodes) {
    const hostthread::ActionHold action =
        enterAction((std::string(name) + "::StopSensor").c_str());
    if (!action.owns_lock())
        return kFailed;
    if (!binding_.bound())
        return kOk;
    const std::unique_lock<CriticalSection> guard = enterWithin();
    if (sectionBusy(guard, (std::string(name) + "::StopSensor").c_str()))
        return kFailed;
    if (thread_ != nullptr && running_) {
        say(name, "::StopSensor: STOP sensor thread");
        if (chip_ == nullptr) {
            say(name, "::StopSensor: ERROR - VideoChip interface is NULL");
            return kNoInterface;
        }
        // windowState measures under this same critical section, so another thread's measurement
        // cannot be halfway through when the lamp and mode change.
        running_ = false;
        thread_->suspend();
        lampOff();
        if (chip_->SetVideoMode(savedMode_) != kOk)
            say(name, "::StopSensor: ERROR - SetVideoMode(%d)", savedMode_);
    }
    if (diodes && !noIndicator_ && light_ != nullptr)
        diode(3, 0);
    return kOk;
}

// Returns the milliseconds matching the outcome. After a failed measurement noteState is not
// called, so an error is not passed on as an absent document.
int TargetWindowSensor::reportCycle(const std::function<int(int*)>& measure, int presentMs,
                                    int otherMs, bool withDiodes) {
    int state = SS_DOCUMENT_ABSENT;
    if (const int r = measure(&state); r != kOk) {
        logLine("SensorThread: GetStateReal error = 0x%X", static_cast<unsigned>(r));
        return otherMs;
    }
    noteState(state, withDiodes);
    return state == SS_DOCUMENT_PRESENT ? presentMs : otherMs;
}

}  // namespace ri
