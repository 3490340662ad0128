// The gain correction the older readers' target sensors ask for while they calibrate: the three
// bright runs of the window's strip profile must peak within a band.
#pragma once

#include <array>
#include <cstdint>

#include "sensors/TargetAnalysis.h"

namespace ri {

struct BrightnessRuns {
    std::array<double, 3> peaks{{0.0, 0.0, 0.0}};   // the maximum of each bright run
    std::array<double, 2> troughs{{255.0, 255.0}};  // the minimum of the dark runs between
};

struct BrightnessBand {
    double low;
    double high;
    // Whether a window without the runs asks for nothing (0) instead of more gain.
    bool noRunsNoChange;
    const char* peaksLine;  // "...:   fmax = {%6.2f, %6.2f, %6.2f}"
};

// The windows of the sensor of type 16 (416 x 64) and of the port-lamp sensor (256 x 32); the
// target-window sensor's is the camera readers' bar target. Also the layouts of their stripe
// tests (ci::TargetHidden).
extern const ci::StripProfileRules kZ16Rules;
extern const ci::StripProfileRules kZ11Rules;

// The target-window sensor, the window sensor of type 16 and the port-lamp sensor.
extern const BrightnessBand kZ17Band;
extern const BrightnessBand kZ16Band;
extern const BrightnessBand kZ11Band;

// The runs of the window's strip profile, scanned from the first strip above the window's mean.
BrightnessRuns ScanBrightness(const std::uint8_t* window, int stride,
                              const ci::StripProfileRules& rules);

// The first peak below the band gives low - peak, the first above it high - peak, truncated
// toward zero; all within gives 0. Positive asks for more gain.
int BrightnessDelta(const BrightnessRuns& runs, const BrightnessBand& band);

// Scans the window, logs the peaks and gives the delta.
int GetBrightnessDelta(const std::uint8_t* window, int stride, const ci::StripProfileRules& rules,
                       const BrightnessBand& band);

}  // namespace ri
