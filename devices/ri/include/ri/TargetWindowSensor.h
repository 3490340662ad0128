// What the older readers' window sensors share: a printed target found in a full frame, the image
// sensor's window pointed at it, the window's gain stepped until the target's bars lie in a band,
// and each polling cycle judging one window capture. The sensor classes give the sizes, the
// pictures, the judgement and their names; the steps, their order and their log lines are here.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "ci/IVideoChip.h"
#include "ri/CSensor.h"
#include "sensors/TargetAnalysis.h"
#include "sensors/TargetTemplates.h"

namespace ri {

// One sensor's target and window.
struct TargetWindowSpec {
    const char* name;  // the class name that starts its log lines, "CSensorZ17"
    // The full frame the target is searched in.
    int searchMode;
    int searchWidth;
    int searchHeight;
    int searchPixelDepth;        // device parameter 11 while searching: 0 8-bit, 1 10-bit
    const char* searchModeText;  // "set video mode XGA" in "...: ERROR %s  = %d"
    ci::TargetTemplate target;
    // The window: its size and where it starts in the chip's coordinates for a target found at
    // (x, y) of the search frame (both even).
    int windowWidth;
    int windowHeight;
    std::function<ci::TargetOrigin(int x, int y)> windowOrigin;
    // The gain correction a window asks for (positive: more gain), and whether it misses the
    // target's bars.
    std::function<int(const std::uint8_t* window)> brightnessDelta;
    std::function<bool(const std::uint8_t* window)> targetHidden;
    // Whether the frame-signal synchronisation is skipped on a chip that streams on its own.
    bool skipSyncWhenContinuous = true;
};

// How the gain search steps.
struct GainSearch {
    int passes = 40;
    // Gains remembered; stepping onto one of them ends the search. 0: none.
    int recentGains = 5;
    int windowMode = 11;
    // Chip 0x1621 needs this long after a window before the next pass.
    int settleMs = 100;
    // Checked on the first pass's window: true fails the search with -20 at once.
    std::function<bool(const std::uint8_t* window)> firstPassFails;
    // The line of each pass after the class name, with the delta and the gain it was taken at,
    // and whether the next gain gets a line of its own.
    const char* deltaLine = "::Calibrate:   delta = %d   Gain = %d";
    bool logNextGain = true;
};

// The result a calibration gives when the window misses the bars or the gain never settles.
inline constexpr int kTargetNotSeen = -20;

class TargetWindowSensor : public CSensor {
public:
    explicit TargetWindowSensor(std::size_t windowBytes) : CSensor(windowBytes) {}

protected:
    // Initialize's parts: the interfaces with their "<name>::Initialize: ERROR - ..." lines (the
    // chip's named chipInterface), the chip's identity, the light unless needLight is false, and
    // the critical section. -2, -1 or -11; 0 when bound.
    int bindVideo(IReaderDevice* reader, const char* name, bool needLight,
                  const char* chipInterface = "VideoChip");

    // Inside the critical section: the presence event, then the calibration and the parked
    // thread when none exists. 0, or -11 when the event, the calibration or the thread fails.
    // eventOwner names the END line when no event can be made (null: name).
    int prepareWindowThread(const char* name, int startDelayMs,
                            const std::function<int()>& calibrate,
                            const std::function<int()>& cycle, const char* eventOwner = nullptr);

    // The bodies of Uninitialize, RunSensor and StopSensor. RunSensor: the lamp on, chip 0x1621
    // back to 8-bit pixels when eightBitOnMt9t001, the window mode set and the thread resumed.
    // StopSensor: the thread parked, the lamp off, the video mode RunSensor found set again, and
    // with diodes the stop shown on the indicator.
    int uninitializeWindow(const char* name);
    int runWindow(const char* name, int windowMode, const std::function<void()>& lampOn,
                  bool eightBitOnMt9t001);
    int stopWindow(const char* name, const std::function<void()>& lampOff, bool diodes);

    // The whole calibration: target search, window, gain search and judgement; the pixel depth
    // (10-bit), frequency and video mode are put back on every way out after it starts.
    int calibrateWindow(const TargetWindowSpec& spec, const GainSearch& search);

    // The gain search alone, on a window already placed, from the chip's current gain: 0 when a
    // window had a delta of 0 or the next gain had been tried lately (the last window stays in
    // the buffer), -20 after the passes, or a failing step's code.
    int searchGain(const TargetWindowSpec& spec, const GainSearch& search);

    // One polling measurement: the window at video frequency 3, its judgement paired with the
    // previous one. A failed capture still moves the pairing on and leaves the state.
    int windowState(const TargetWindowSpec& spec, int* state);

    // One polling cycle inside the critical section: measure, report a change (with the diode
    // records unless withDiodes is false). Returns the wait before the next cycle.
    int reportCycle(const std::function<int(int*)>& measure, int presentMs, int otherMs,
                    bool withDiodes);

    // Up to three captures of bytes into buffer; resync synchronises before the second and third.
    int capture(std::uint8_t* buffer, unsigned bytes, bool resync, const TargetWindowSpec& spec);
    int synchronise(const TargetWindowSpec& spec);
    void writePixelDepth(int depth);

    IVideoChip* chip_ = nullptr;
    int chipId_ = 0;
    int savedMode_ = 0;
    int savedFrequency_ = 0;
    // The last two judgements (1: bars missed) and which one the next measurement replaces.
    std::array<int, 2> history_{{0, 0}};
    int historyIndex_ = 0;
};

}  // namespace ri
