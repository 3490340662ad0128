// The older target sensors' gain correction.
#include "ri/SensorBrightness.h"

#include <vector>

#include "ri/Logging.h"

namespace ri {

const ci::StripProfileRules kZ16Rules{416, 64, 133, 3, 15, 12, 52, 4.5, 3.0, 19.5, 21.0, true, 0.2};
// Distances of 21 to 23 strips count once, 24 and more twice; two weak contrasts hide the target.
const ci::StripProfileRules kZ11Rules{256, 32,  78,   3,    21,   6,   26,
                                      4.5, 3.0, 20.5, 24.0, true, 0.2, 2};

const BrightnessBand kZ17Band{40.0, 110.0, false,
                              "CSensorZ17::Calibrate:   fmax = {%6.2f, %6.2f, %6.2f}"};
const BrightnessBand kZ16Band{80.0, 110.0, true,
                              "CSensorZ16::Calibrate:   fmax = {%6.2f, %6.2f, %6.2f}"};
const BrightnessBand kZ11Band{40.0, 110.0, false,
                              "CSensorZ11::Calibrate:   fmax = {%6.2f, %6.2f, %6.2f}"};

// Splits the strip profile at its mean into up to three bright runs with dark runs between them,
// keeping the highest value of each bright run and the lowest of each dark one. A value equal to
// the mean ends no run. With mean 50, the profile 30, 60, 80, 50, 20, 60 gives peaks 80 and 60 and
// a first trough of 20; runs not reached keep their initial values.
BrightnessRuns ScanBrightness(const std::uint8_t* window, int stride,
                              const ci::StripProfileRules& rules) {
    double mean = 0.0;
    const std::vector<double> profile = ci::StripProfile(window, stride, rules, &mean);
    const int n = static_cast<int>(profile.size());
    const auto p = [&](int i) { return profile[static_cast<std::size_t>(i)]; };
    BrightnessRuns runs;
    int i = 0;
    while (i < n && !(p(i) > mean))
        ++i;
    for (int run = 0; run < 3; ++run) {
        for (; i < n; ++i) {
            if (p(i) > runs.peaks[run])
                runs.peaks[run] = p(i);
            if (p(i) < mean)
                break;
        }
        if (run == 2)
            break;
        for (; i < n; ++i) {
            if (p(i) < runs.troughs[run])
                runs.troughs[run] = p(i);
            if (p(i) > mean)
                break;
        }
    }
    return runs;
}

// The first peak outside the band decides, and later ones are not looked at: for 40 to 110, peaks
// 100, 120, 30 give 110 - 120 = -10. The cast drops the fraction, so a peak of 39.5 gives 0.
int BrightnessDelta(const BrightnessRuns& runs, const BrightnessBand& band) {
    // Without this test a profile with no runs would leave the first peak at 0 and ask for +80
    // with kZ16Band.
    if (band.noRunsNoChange) {
        const bool noPeaks = runs.peaks[0] == 0.0 && runs.peaks[1] == 0.0 && runs.peaks[2] == 0.0;
        const bool noTroughs = runs.troughs[0] == 255.0 && runs.troughs[1] == 255.0;
        if (noPeaks || noTroughs)
            return 0;
    }
    for (double peak : runs.peaks) {
        if (peak < band.low)
            return static_cast<int>(band.low - peak);
        if (peak > band.high)
            return static_cast<int>(band.high - peak);
    }
    return 0;
}

int GetBrightnessDelta(const std::uint8_t* window, int stride, const ci::StripProfileRules& rules,
                       const BrightnessBand& band) {
    const BrightnessRuns runs = ScanBrightness(window, stride, rules);
    const int delta = BrightnessDelta(runs, band);
    // A zero delta from peaks inside the band is still logged; only missing runs keep the line
    // out.
    const bool silent = band.noRunsNoChange && delta == 0 &&
                        (runs.peaks == std::array<double, 3>{{0.0, 0.0, 0.0}} ||
                         runs.troughs == std::array<double, 2>{{255.0, 255.0}});
    if (!silent)
        logLine(band.peaksLine, runs.peaks[0], runs.peaks[1], runs.peaks[2]);
    return delta;
}

}  // namespace ri
