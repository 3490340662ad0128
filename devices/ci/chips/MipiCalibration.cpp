/*
 * Finds the exposure and colour gains of one light and video mode by taking frames, measuring and
 * correcting, appends them to the calibration table, and later programs them back from it.
 * CalibrateV takes start values from the policy and earlier entries, then runs a brightness phase
 * that moves the exposure and a colour phase that moves the four gains, both working on one Run.
 * Settled colours usually lead to a second brightness phase. Lights 18 to 22 build on stored
 * entries, so the order of calibration matters. The brightness search remembers its last step in
 * memory_, which CalibrateV clears before each pair.
 */
#include "chips/MipiCalibration.h"

#include <platform/Time.h>
#include <platform/win32.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "ComponentCommon.h"
#include "access/ModelTables.h"
#include "chips/MipiRules.h"
#include "ci/CCamVideoChip.h"
#include "logging/Log.h"

namespace ci {
namespace {

constexpr int kStepsPerPhase = 50;
constexpr int kGainMax = 383;
constexpr int kDarkBelow = 70;     // the histogram's dark bins end here
constexpr int kChannelAbove = 70;  // channel means count pixels above this
constexpr int kHighlightFrom = 240;
// With a smaller share of pixels at or above kDarkBelow the frame counts as having no highlights
// at all.
constexpr double kLitShareMin = 0.2;
// Below this highlight share a search for an up target steers by the mean level instead, since the
// share says nothing yet about how far to go.
constexpr double kNoHighlights = 0.001;
// A channel counts as balanced while it is less than this from the average, so at most 2 levels
// off.
constexpr int kBalanced = 3;
// The shortest exposure the searches and the table hold: at 0 the sensor integrates nothing,
// and a search that reached it could not leave (0 times any factor is 0).
constexpr int kShortestExposure = 1;

// The lights whose settings CalibrateV builds from other entries. A settled colour phase does not
// send them into another brightness pass.
bool derivedLight(int light) {
    return light >= 18 && light <= 22;
}

// 256-bin histogram of one channel of image, added to out.
void addHistogram(const cv::Mat& image, int channel, double* out) {
    cv::Mat hist;
    const int channels[] = {channel};
    const int bins[] = {256};
    // The upper bound is exclusive: with 255 here, saturated pixels would drop out of the
    // histogram.
    const float range[] = {0, 256};
    const float* ranges[] = {range};
    cv::calcHist(&image, 1, channels, cv::Mat(), hist, 1, bins, ranges);
    for (int i = 0; i < 256; ++i)
        out[i] += hist.at<float>(i);
}

// The mean of the pixels above the cut, with a counter that starts at 1.
int channelMean(const double* hist) {
    // Starting the count at 1 keeps the division valid when no pixel lies above the cut; the mean
    // is then 0. It also pulls small samples down a little: 99 pixels at level 200 give 19800 /
    // 100 = 198.
    std::uint64_t sum = 0, count = 1;
    for (int v = kChannelAbove + 1; v < 256; ++v) {
        const auto n = static_cast<std::uint64_t>(hist[v]);
        sum += n * static_cast<std::uint64_t>(v);
        count += n;
    }
    return static_cast<int>(sum / count);
}

}  // namespace

// The values one CalibrateV works on.
struct MipiCalibration::Run {
    int light = 0;
    int videoMode = 0;
    int deviceType = 0;
    std::uint16_t exposure = 0;
    std::uint16_t gainCode = 0;
    MipiColourGains gains;
    // True once the colours are taken as known: from a start rule or a settled colour phase. It
    // selects target rows by their colourKnown and, after a colour phase, asks for one more
    // brightness pass.
    bool borrowed = false;
    // Ends CalibrateV's loop after the brightness pass, without a colour phase.
    bool skipColour = false;
    // Steps taken. The colour phase restarts it at 0 but the brightness phase does not, so after 5
    // colour steps a second brightness pass has 45 left.
    std::uint8_t counter = 0;
    int result = 0;  // the running result the calibration returns
};

MipiCalibration::MipiCalibration(const MipiCalibrationPolicy& policy, CCamVideoChip& table,
                                 MipiCalibrationSensor& sensor,
                                 std::recursive_mutex* const& deviceMutex)
    : policy_(policy), table_(table), sensor_(sensor), deviceMutex_(deviceMutex) {}

// ---- Frame analysis ----

bool MipiCalibration::Analyse(const std::uint8_t* frame, unsigned byteCount, int width, int height,
                              double margin, MipiFrameStats* out) {
    if (out != nullptr)
        *out = MipiFrameStats{};
    // Both dimensions must be even because the frame is split below into half-height views of
    // two-byte pixels. The product is formed in 64 bits so that large dimensions cannot wrap and
    // slip under byteCount.
    if (frame == nullptr || out == nullptr || width <= 0 || height <= 0 || width % 2 != 0 ||
        height % 2 != 0 ||
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > byteCount)
        return false;
    // cv::Mat takes only a non-const pointer; the pixels are read, not written.
    auto* pixels = const_cast<std::uint8_t*>(frame);
    double site[2][2][256] = {};
    double full[256] = {};
    try {
        // Each row parity viewed as two-byte pixels: the even and the odd column's sites are its
        // two channels, so one histogram per Bayer site gives both the channel means and, summed,
        // the frame's histogram.
        for (int r = 0; r < 2; ++r) {
            // A stride of two rows makes the view skip the other parity: r = 0 sees rows 0, 2, 4
            // and r = 1 sees rows 1, 3, 5, without copying.
            const cv::Mat rows(height / 2, width / 2, CV_8UC2,
                               pixels + static_cast<std::size_t>(r) * width,
                               static_cast<std::size_t>(2) * width);
            addHistogram(rows, 0, site[r][0]);
            addHistogram(rows, 1, site[r][1]);
        }
        for (int i = 0; i < 256; ++i)
            full[i] = site[0][0][i] + site[0][1][i] + site[1][0][i] + site[1][1][i];
        const cv::Mat image(height, width, CV_8UC1, pixels);
        // The margin is cut from both sides: with 0.25, a width of 1000 gives x = 250 and a window
        // 500 wide.
        const int x = static_cast<int>(width * margin);
        const int y = static_cast<int>(height * margin);
        out->avrUv =
            static_cast<int>(cv::mean(image(cv::Rect(x, y, width - 2 * x, height - 2 * y)))[0]);
    } catch (const cv::Exception&) {
        *out = MipiFrameStats{};
        return false;
    }
    double high = 0, low = 0;
    for (int i = 0; i < 256; ++i) {
        if (i >= kHighlightFrom)
            high += full[i];
        if (i < kDarkBelow)
            low += full[i];
    }
    const double n = byteCount;
    // The share of highlights among the pixels that are not dark. Of 1000 pixels with 600 dark and
    // 40 highlights, 0.4 are lit and up is 40 / 400 = 0.1; with 850 dark only 0.15 are lit and up
    // is 0. The test also covers an entirely dark frame, where the division would be by zero.
    out->up = (n - low) / n < kLitShareMin ? 0 : high / (n - low);
    // Even rows: green of red rows, then red; odd rows: blue, then green of blue rows.
    out->greenRed = channelMean(site[0][0]);
    out->red = channelMean(site[0][1]);
    out->blue = channelMean(site[1][0]);
    out->greenBlue = channelMean(site[1][1]);
    // Unlike avrUv this average leaves out pixels at level 70 and below and covers the whole
    // frame, so a dark background hardly lowers it.
    out->avr = (out->red + out->greenRed + out->blue + out->greenBlue) / 4;
    return true;
}

double MipiCalibration::marginFor(int deviceType) const {
    const DeviceTypes& wide = policy_.wideMarginTypes;
    // DeviceTypes::matches is not used here because it takes an empty list as every type; in this
    // loop an empty list leaves each type on the plain margin.
    bool listed = false;
    for (int t : wide.types)
        listed = listed || (t >= 0 && t == deviceType);
    return listed ? policy_.avrUvMarginWide : policy_.avrUvMargin;
}

int MipiCalibration::GetFrameAndAnalyse(std::uint8_t* frame, unsigned byteCount, int width,
                                        int height, MipiFrameStats* out) {
    if (out == nullptr)
        return kBadArgument;
    *out = MipiFrameStats{};
    // out is already zeroed, so a failed capture leaves no figures of an earlier frame. The
    // capture's own code is returned, while a frame Analyse refuses gives kBadArgument.
    const int r = sensor_.captureFrame(frame, byteCount);
    if (r != 0) {
        logLine(policy_.texts.analyseError, r);
        return r;
    }
    if (!Analyse(frame, byteCount, width, height, marginFor(sensor_.calibrationDeviceType()), out))
        return kBadArgument;
    logLine(policy_.texts.analyseFormat, out->up, out->avr, out->avrUv, out->red, out->blue,
            out->greenRed, out->greenBlue);
    return 0;
}

// ---- Searches ----

int MipiCalibration::CalibrateBrightness(int target, int measured, double up,
                                         std::uint16_t* exposure, double tolerance,
                                         double upTarget) {
    // Returns the error cut to a whole number, and 0 tells the caller that the search is over.
    // When the target is not met, *exposure is replaced by the next exposure to try.
    if (exposure == nullptr)
        return 0;
    double err = 0, factor = 1;
    // There are three cases: a highlight share to aim for and highlights to measure, no share to
    // aim for (the mean decides), or a share to aim for in a frame without highlights. The last
    // steps by the mean but skips the tolerance test, as reaching the mean is not its goal.
    const bool highlightSearch = upTarget > 0 && up >= kNoHighlights;
    const bool meanSearch = upTarget <= 0;
    if (highlightSearch) {
        // Kept to nine decimals, so that decimal targets and shares subtract as written.
        err = std::round((upTarget - up) * 100 * 1e9) / 1e9;
        if (std::fabs(err) < tolerance * 10) {
            logLine(policy_.texts.calibrationOk);
            return 0;
        }
        // err is in percentage points and counts four times as much when below 25. A target of
        // 0.10 with up at 0.05 gives err 5 and factor 1.2, while err 30 gives 1.3. The steep
        // branch stops short of -25, so the factor stays above 0.
        factor = std::fabs(err) < 25 ? 1 + err / 25 : 1 + err / 100;
    } else {
        err = target - measured;
        // A tolerance of 0.025 accepts errors below 2.5, so up to 2 levels either way.
        if (meanSearch && tolerance > std::fabs(err / 100)) {
            logLine(policy_.texts.calibrationOk);
            return 0;
        }
        // A target of 130 with 79 measured gives err 51 and a factor of 1.2.
        factor = 1 + err / 255;
    }
    const std::uint16_t before = *exposure;
    const std::uint16_t previous = memory_.previousExposure;
    const double prevErr = memory_.previousError;
    // The exposure field is 16 bits, and the sensor may take less before its register wraps.
    const double ceiling = std::min(0xFFFF, std::max(sensor_.exposureCeiling(), 1));
    // Each new exposure goes through here: cut to a whole number and held between the shortest
    // exposure and the ceiling, so the conversion to 16 bits cannot wrap.
    const auto keep = [ceiling](double value) {
        return static_cast<std::uint16_t>(
            std::clamp(std::trunc(value), double{kShortestExposure}, ceiling));
    };
    // A previous exposure of 0 marks the first step, which keep can never produce itself. Later
    // steps look at the sign of the error. If it changed, the two exposures are weighted by each
    // other's error: 200 with error 20 after 300 with error -60 gives (200 x 60 + 300 x 20) / 80 =
    // 225. If it did not, the factor is applied again.
    if (previous == 0) {
        memory_.previousExposure = before;
        *exposure = keep(before * factor);
    } else if ((prevErr < 0 && err > 0) || (prevErr > 0 && err < 0)) {
        // Between the last two exposures, where the error is expected to vanish.
        const double a = std::fabs(prevErr), b = std::fabs(err);
        *exposure = keep((before * a + previous * b) / (a + b));
        memory_.previousExposure = before;
    } else {
        // Truncation can hold a short exposure in place: 10 with factor 1.047 gives 10 again. When
        // the result equals the previous exposure it moves by one in the wanted direction, here to
        // 11, or the mean search would repeat the same frame until its steps ran out.
        std::uint16_t next = keep(before * factor);
        if (meanSearch && next == previous)
            next = keep(factor > 1 ? next + 1.0 : next - 1.0);
        *exposure = next;
        memory_.previousExposure = before;
    }
    memory_.previousError = static_cast<std::int32_t>(err);
    // An error below 1 becomes 0 although the exposure has just been moved. A highlight error of
    // 0.5 with tolerance 0.025 does this, so the caller can end with an exposure no frame was
    // taken with and has to choose what to store.
    return static_cast<int>(err);
}

// Scales each gain by average over channel mean, which pulls all four channels toward avr. Returns
// 0 with the gains untouched when balanced, otherwise 1 with the next set to try in *gains.
int MipiCalibration::CalibrateWB(int avr, int red, int greenRed, int blue, int greenBlue,
                                 MipiColourGains* gains) {
    if (gains == nullptr)
        return 0;
    const auto near = [avr](int mean) { return std::abs(mean - avr) < kBalanced; };
    if (near(red) && near(greenBlue) && near(blue) && near(greenRed))
        return 0;
    // A mean of 0 means the channel had no pixel above the cut. Counted as 1 it avoids the
    // division by zero and drives the gain up: gain 100 at avr 80 proposes 8000, held at 383.
    const auto atLeastOne = [](int mean) { return mean == 0 ? 1 : mean; };
    red = atLeastOne(red);
    greenRed = atLeastOne(greenRed);
    blue = atLeastOne(blue);
    greenBlue = atLeastOne(greenBlue);
    // A channel brighter than the average gets a smaller gain: 100 at avr 120 and mean 150 becomes
    // 80. The result is cut to a whole number and held to 0 through kGainMax.
    const auto scaled = [avr](std::uint16_t gain, int mean) {
        const double value = std::trunc(static_cast<double>(gain) * avr / mean);
        return static_cast<std::uint16_t>(std::clamp(value, 0.0, static_cast<double>(kGainMax)));
    };
    const MipiColourGains next{scaled(gains->blue, blue), scaled(gains->red, red),
                               scaled(gains->greenBlue, greenBlue),
                               scaled(gains->greenRed, greenRed)};
    // Truncation can stall all four channels short of balance: gain 20 at avr 120 and mean 117
    // scales to 20.5 and stays 20, although 3 levels off is not yet balanced. A single step to 21
    // gets the search moving again.
    if (next == *gains) {
        // The gains no longer move by scaling: nudge the worst channel by one unit, blue first on
        // a tie, then green-blue, green-red, red.
        const int deviation[4] = {avr - blue, avr - greenBlue, avr - greenRed, avr - red};
        std::uint16_t* gain[4] = {&gains->blue, &gains->greenBlue, &gains->greenRed, &gains->red};
        int worst = 0;
        for (int i = 1; i < 4; ++i) {
            if (std::abs(deviation[i]) > std::abs(deviation[worst]))
                worst = i;
        }
        if (std::abs(deviation[worst]) < kBalanced) {
            logLine(policy_.texts.colourOk);
            return 0;
        }
        // A gain already at its limit stays where it is and the method still returns 1. The colour
        // phase then sees a set it has tried and stops.
        if (deviation[worst] > 0) {
            if (*gain[worst] < kGainMax)
                ++*gain[worst];
        } else if (*gain[worst] > 0) {
            --*gain[worst];
        }
    } else {
        *gains = next;
    }
    logLine(policy_.texts.colourGainsFormat, gains->red, gains->blue, gains->greenRed,
            gains->greenBlue);
    return 1;
}

std::uint16_t MipiCalibration::withinCeiling(int exposure) {
    // The sensor's ceiling is itself held to 1 through 0xFFFF first, so the clamp below has
    // ordered bounds and its result fits 16 bits. Passing 0xFFFF therefore yields the longest
    // exposure allowed.
    const int ceiling = std::clamp(sensor_.exposureCeiling(), kShortestExposure, 0xFFFF);
    return static_cast<std::uint16_t>(std::clamp(exposure, kShortestExposure, ceiling));
}

// ---- Table look-ups ----

bool findCalibrationEntry(const CCamVideoChip& table, std::recursive_mutex* deviceMutex,
                          int videoMode, int light, int camera, CalibrationEntry* out) {
    if (deviceMutex == nullptr)
        return false;
    // The count and the entries are read under one lock, so the table cannot shrink or change
    // between them. The mutex is recursive, which lets callers that already hold it come here.
    std::lock_guard lock(*deviceMutex);
    const std::uint32_t count = table.calibrationCount();
    for (std::uint32_t i = 0; i < count; ++i) {
        const CalibrationEntry e = table.calibrationEntry(i);
        if (e.videoMode != videoMode || e.lightMode != light)
            continue;
        // A negative camera matches every group; the first match in table order wins.
        if (camera >= 0 && e.cameraGroup != camera)
            continue;
        if (out != nullptr)
            *out = e;
        return true;
    }
    return false;
}

bool MipiCalibration::findEntry(int videoMode, int light, CalibrationEntry* out) const {
    return findCalibrationEntry(table_, deviceMutex_, videoMode, light, -1, out);
}

void MipiCalibration::applyStartRules(Run& run) const {
    // Rules add up: each matching one is applied in order and a later one overrides what an
    // earlier one set. A rule without lights ends the list rather than matching every light.
    for (const MipiStartRule& rule : policy_.startRules) {
        if (rule.lights.empty())
            break;
        if (!rule.lights.contains(run.light))
            continue;
        if (rule.videoMode >= 0 && rule.videoMode != run.videoMode)
            continue;
        if (rule.referenceMode != -1) {
            const int mode = rule.referenceMode == kSameMode ? run.videoMode : rule.referenceMode;
            CalibrationEntry e{};
            // A rule whose reference entry is not stored is skipped whole, including the fixed
            // values further down.
            if (!findEntry(mode, rule.referenceLight, &e))
                continue;
            if (rule.colourMask != 0) {
                // The mask is applied before the scale, and a scale of 0 means unscaled. With mask
                // 0xFF and scale 1.5 a stored 100 becomes 150.
                const auto take = [&rule](std::uint16_t value, double scale) {
                    const std::uint16_t masked = value & rule.colourMask;
                    return scale != 0 ? static_cast<std::uint16_t>(masked * scale) : masked;
                };
                run.gains.blue = take(e.blue, rule.blueRedScale);
                run.gains.red = take(e.red, rule.blueRedScale);
                run.gains.greenBlue = take(e.greenBlue, rule.greenScale);
                run.gains.greenRed = take(e.greenRed, rule.greenScale);
            }
            if (rule.takeGainAndExposure) {
                run.gainCode = e.gainIndex;
                run.exposure = e.exposure;
            }
            // Set whenever the reference was found, even if the rule took only gain and exposure
            // from it; CalibrateV then skips the colour phase.
            run.borrowed = true;
        }
        // The fixed values come after the reference so that a rule can borrow an entry and still
        // replace single values of it.
        if (rule.exposure >= 0)
            run.exposure = static_cast<std::uint16_t>(rule.exposure);
        if (rule.gainCode >= 0)
            run.gainCode = static_cast<std::uint16_t>(rule.gainCode);
        if (rule.allColours >= 0) {
            const auto g = static_cast<std::uint16_t>(rule.allColours);
            run.gains = {g, g, g, g};
        }
        if (rule.borrowed)
            run.borrowed = true;
    }
}

const TargetRow& MipiCalibration::targetRow(const Run& run) const {
    // Remembers the last row before the terminator, which serves as the fallback when no row
    // matches. Row order matters twice: the first match wins and the final row is the default.
    const TargetRow* last = &policy_.targets[0];
    for (const TargetRow& row : policy_.targets) {
        if (row.target == 0)
            break;
        last = &row;
        if (!row.lights.empty() && !row.lights.contains(run.light))
            continue;
        if (!row.deviceTypes.matches(run.deviceType))
            continue;
        if (row.videoMode >= 0 && row.videoMode != run.videoMode)
            continue;
        if (row.colourKnown >= 0 && row.colourKnown != (run.borrowed ? 1 : 0))
            continue;
        return row;
    }
    return *last;
}

// ---- Phases ----

int MipiCalibration::brightnessPhase(Run& run, std::uint8_t* frame, unsigned bytes, int width,
                                     int height) {
    const MipiCalibrationTexts& t = policy_.texts;
    if (t.brightnessStart != nullptr)
        logLine(t.brightnessStart);
    // The output gain applies to this phase alone. It is put back to 1.0 at the end, but the
    // failure returns in between leave it in force until programSettings resets it.
    if (policy_.brightnessOutputGain > 0) {
        run.result |= sensor_.setOutputGain(policy_.brightnessOutputGain);
        Sleep(static_cast<DWORD>(policy_.phaseStartWaitMs));
    }
    // Records the exposures that frames were really taken with, so that the end of the phase can
    // tell them from a mere proposal.
    MeasuredSettings<std::uint16_t> measured;
    do {
        ++run.counter;
        const int exposed = sensor_.setCalibrationExposure(run.exposure);
        // run.result still carries what the output gain or the mode change returned, so under this
        // policy such an earlier failure also ends the phase here. Without the policy a failed
        // exposure write is passed over.
        if (policy_.settingFailuresEnd) {
            run.result |= exposed;
            if (run.result != 0) {
                logLine(t.exposureError, run.videoMode);
                return run.result;
            }
        }
        // The gains do not change in this phase but are written again with each exposure. Their
        // failure ends the phase under either policy.
        const int gained = sensor_.setCalibrationGain(run.gainCode, run.gains.blue, run.gains.red,
                                                      run.gains.greenBlue, run.gains.greenRed);
        if (policy_.settingFailuresEnd)
            run.result = gained;
        // Both policies wait settleMs before the capture; this one also asks for a frame to be
        // skipped, and does so before the wait.
        if (policy_.skipFrameAfterSettings && gained == 0)
            sensor_.skipNextFrame();
        if (!policy_.skipFrameAfterSettings)
            Sleep(static_cast<DWORD>(policy_.settleMs));
        if (gained != 0) {
            logLine(t.brightnessGainError, run.videoMode);
            return gained;
        }
        logLine(t.setParamsFormat, static_cast<int>(run.exposure), run.gains.red, run.gains.blue,
                run.gains.greenRed, run.gains.greenBlue);
        if (policy_.skipFrameAfterSettings)
            Sleep(static_cast<DWORD>(policy_.settleMs));
        MipiFrameStats s;
        const int captured = GetFrameAndAnalyse(frame, bytes, width, height, &s);
        if (captured != 0) {
            logLine(t.brightnessFrameError, captured);
            return captured;
        }
        measured.measured(run.exposure);
        // CalibrateBrightness replaces run.exposure with its next proposal, so the exposure behind
        // this frame is kept for the limit tests below.
        const std::uint16_t measuredWith = run.exposure;
        const TargetRow& row = targetRow(run);
        // A row that leaves the target to the light gives, for light 15, 20 x 15 - 210 = 90.
        const int target = row.target == kTargetByLight ? 20 * run.light - 210 : row.target;
        const int measured = row.measure == Measure::Avr ? s.avr : s.avrUv;
        const int error =
            CalibrateBrightness(target, measured, s.up, &run.exposure, row.tolerance, row.upTarget);
        if (error == 0) {
            logLine(t.brightnessOk);
            break;
        }
        // Too bright at the shortest exposure (glare, or a light fault): no setting of this
        // pair gives a frame a user can read, so the pair fails rather than store one.
        if (error < 0 && measuredWith <= kShortestExposure && run.exposure <= kShortestExposure) {
            // Both exposures must be at the limit: a frame was taken there and the search still
            // asks for nothing longer. The proposal alone would fail a pair whose shortest
            // exposure was never tried.
            logLine(t.tooBrightAtShortest, static_cast<int>(measuredWith));
            return kBadFrame;
        }
        // Its mirror: a frame no user reads at the longest exposure, the search's gain held (a
        // dead lamp, a covered sensor, a black scene). Stored, the pair would whiten every card.
        const std::uint16_t longest = withinCeiling(0xFFFF);
        // The window mean is tested even where the target row measures avr, because avr ignores
        // dark pixels and so cannot show a dark frame. A mean of 15 fails here; 16 does not.
        if (unreadablyDark(s.avrUv) && measuredWith >= longest && run.exposure >= longest) {
            logLine(t.tooDarkAtLongest, static_cast<int>(measuredWith));
            return kBadFrame;
        }
    } while (run.counter < kStepsPerPhase);
    // A search that ends on a step no frame was taken with keeps the last exposure measured.
    run.exposure = measured.toStore(run.exposure);
    // The colour phase writes only gains and relies on the exposure already in the sensor, so the
    // exposure kept is programmed again if the search left another one there.
    if (measured.leftOtherThan(run.exposure))
        sensor_.setCalibrationExposure(run.exposure);
    if (policy_.brightnessOutputGain > 0)
        run.result = sensor_.setOutputGain(1.0);
    return 0;
}

// Moves only the gains, at the exposure the brightness phase left. It ends settled when the
// channels balance or the gains repeat. Running out of steps is no failure either, but the run is
// then not marked as settled and CalibrateV saves without a second brightness pass.
int MipiCalibration::colourPhase(Run& run, std::uint8_t* frame, unsigned bytes, int width,
                                 int height) {
    const MipiCalibrationTexts& t = policy_.texts;
    logLine(t.colourStart);
    if (policy_.colourOutputGain > 0) {
        sensor_.setOutputGain(policy_.colourOutputGain);
        Sleep(static_cast<DWORD>(policy_.phaseStartWaitMs));
    }
    run.counter = 0;
    // The last three sets proposed. The search can swing between a few sets without ever
    // balancing, and comparing with these catches cycles of up to three.
    MipiColourGains history[3] = {};
    int previousSum = 0;
    // Colours are done. For ordinary lights borrowed also triggers a brightness pass with the new
    // gains; for lights 18 to 22 it stays as it is, so the exposure taken or measured before
    // stands.
    const auto settle = [&run] {
        run.skipColour = true;
        if (!derivedLight(run.light))
            run.borrowed = true;
    };
    do {
        ++run.counter;
        const int gained = sensor_.setCalibrationGain(run.gainCode, run.gains.blue, run.gains.red,
                                                      run.gains.greenBlue, run.gains.greenRed);
        if (gained != 0) {
            logLine(t.colourGainError, run.videoMode);
            return gained;
        }
        if (t.colourSetParamsFormat != nullptr)
            logLine(t.colourSetParamsFormat, run.gains.red, run.gains.blue, run.gains.greenRed,
                    run.gains.greenBlue);
        MipiFrameStats s;
        const int captured = GetFrameAndAnalyse(frame, bytes, width, height, &s);
        if (captured != 0) {
            logLine(t.colourFrameError, captured);
            return captured;
        }
        // CalibrateWB overwrites run.gains, so the set this frame was taken with is kept for the
        // comparison below.
        const MipiColourGains capturedWith = run.gains;
        if (CalibrateWB(s.avr, s.red, s.greenRed, s.blue, s.greenBlue, &run.gains) == 0) {
            settle();
            break;
        }
        // The total imbalance of this frame. Channels off by 3, 1, 4 and 0 levels give 8, and
        // smaller is better.
        const int sum = std::abs(s.avr - s.red) + std::abs(s.avr - s.greenRed) +
                        std::abs(s.avr - s.blue) + std::abs(s.avr - s.greenBlue);
        if (std::find(std::begin(history), std::end(history), run.gains) != std::end(history)) {
            // The search came back to a set it tried: keep the better of the last two.
            logLine(t.repeatStop);
            settle();
            // previousSum belongs to the frame before this one. With 14 then and 9 now, the set
            // just captured is kept; with 9 then and 14 now, the set the search returned to
            // stands.
            if (sum < previousSum)
                run.gains = capturedWith;
            break;
        }
        // After the shift history[2] is the set the next frame will be taken with and history[1]
        // the one behind this frame, so a swing A, B, A is found on the return to A.
        history[0] = history[1];
        history[1] = history[2];
        history[2] = run.gains;
        previousSum = sum;
    } while (run.counter < kStepsPerPhase);
    return 0;
}

int MipiCalibration::save(const Run& run, std::uint64_t startMs) {
    const MipiCalibrationTexts& t = policy_.texts;
    logLine("");
    logLine(t.allTimeFormat, static_cast<long>(platform::clock::nowMs() - startMs),
            static_cast<int>(run.exposure), static_cast<int>(run.gainCode), run.gains.red,
            run.gains.greenRed, run.gains.blue, run.gains.greenBlue);
    logLine("");
    logLine(t.saveText);
    CalibrationEntry entry{};
    entry.videoMode = run.videoMode;
    // Light 13 shares light 4's entry; RestoreSettings maps 13 to 4 in the same way, so the two
    // must change together.
    entry.lightMode = run.light == 13 ? 4 : run.light;
    entry.gainIndex = run.gainCode;
    entry.blue = run.gains.blue;
    entry.red = run.gains.red;
    entry.greenBlue = run.gains.greenBlue;
    entry.greenRed = run.gains.greenRed;
    entry.exposure = run.exposure;
    // A full table refuses the entry rather than run past its 60 places.
    const int appended = table_.AppendCalibrationEntry(entry);
    // A refused entry outranks the running result, because then nothing was stored.
    return appended != 0 ? appended : run.result;
}

// ---- CalibrateV ----

int MipiCalibration::CalibrateV(int light, int videoMode) {
    const MipiCalibrationTexts& t = policy_.texts;
    if (deviceMutex_ == nullptr)
        return kNoMutex;
    // Claims the table's calibration run until this method returns, on whichever path; a refused
    // claim ends the call before anything is touched.
    const CCamVideoChip::CalibrationRun hold(table_, t.calibrateWho);
    if (hold.refused())
        return CCamVideoChip::kCalibrationRunning;
    // Without this the first step of this pair would be weighed against the last exposure and
    // error of the previous pair.
    memory_ = MipiBrightnessMemory{};
    logLine(t.lightFormat, light);
    Run run;
    run.light = light;
    run.videoMode = videoMode;
    run.deviceType = sensor_.calibrationDeviceType();
    run.exposure = static_cast<std::uint16_t>(policy_.startExposure);
    run.gainCode = policy_.startGainCode;
    run.gains = {policy_.startRedBlue, policy_.startRedBlue, policy_.startGreens,
                 policy_.startGreens};

    // In modes other than the shortcut mode, a pair already calibrated there is copied instead of
    // measured: no frame is taken, and the entry is programmed and saved under this mode.
    if (policy_.shortcutMode >= 0 && videoMode != policy_.shortcutMode) {
        std::uint8_t index = 0;
        // The index is valid only while the table cannot change, so the look-up and the read of
        // the entry share one lock. It is released before the sensor is programmed.
        std::unique_lock lock(*deviceMutex_);
        if (table_.FindCalibrationRecord(policy_.shortcutMode, light, &index, nullptr)) {
            const CalibrationEntry e = table_.calibrationEntry(index);
            lock.unlock();
            run.gains = {static_cast<std::uint16_t>(e.blue & 0xFF),
                         static_cast<std::uint16_t>(e.red & 0xFF),
                         static_cast<std::uint16_t>(e.greenBlue & 0xFF),
                         static_cast<std::uint16_t>(e.greenRed & 0xFF)};
            run.gainCode = e.gainIndex;
            run.exposure = withinCeiling(e.exposure);
            // The copy is what the sensor holds afterwards, as after a measured pair: the frames
            // right after the calibration are the pair's, not the previous pair's.
            const int programmed = programSettings(light, run.gainCode, run.gains, run.exposure);
            if (programmed != 0)
                return programmed;
            return save(run, platform::clock::nowMs());
        }
    }
    run.result = sensor_.applyLightPreset(light);
    // Runs after the policy's plain start values are set, because the rules override them, and
    // before run.borrowed is read to decide on the colour phase.
    applyStartRules(run);
    run.exposure = withinCeiling(run.exposure);  // a borrowed exposure may be stored as it stands

    const std::uint64_t startMs = platform::clock::nowMs();
    std::int32_t width = 0, height = 0, bytes = 0;
    const int sized = VideoModeToFrameSize(videoMode, &width, &height, &bytes);
    if (sized != 0 || run.result != 0) {
        if (t.unknownSize == nullptr)
            return sized;
        logLine(t.unknownSize, videoMode);
        return run.result | sized;
    }
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(bytes));
    const auto byteCount = static_cast<unsigned>(bytes);

    // Stays empty unless the policy asks for the device lock, which is then held through all
    // captures and released on whichever return is taken.
    std::unique_lock<std::recursive_mutex> held;
    if (policy_.holdsLock)
        held = std::unique_lock(*deviceMutex_);
    if (sensor_.currentVideoMode() != videoMode) {
        const int changed = sensor_.changeVideoMode(videoMode);
        logLine(t.setVideoModeFormat, videoMode);
        // Not acted on here: the next exposure write adds its own result and ends the calibration
        // if either failed.
        if (policy_.settingFailuresEnd)
            run.result = changed;
    }

    // Colours borrowed by a start rule need no colour phase, so such a light gets one brightness
    // pass and is saved.
    run.skipColour = run.borrowed;
    bool measure = true;
    // Light 18 takes exposure and colours from light 4 of the same mode but keeps its own start
    // gain. With measure false the loop below skips the brightness pass, so the copied exposure is
    // what gets saved. Without a light 4 entry it is measured like other lights.
    if (light == 18) {
        CalibrationEntry e{};
        if (findEntry(videoMode, 4, &e)) {
            run.exposure = withinCeiling(e.exposure);
            run.gains = {e.blue, e.red, e.greenBlue, e.greenRed};
            const int exposed = sensor_.setCalibrationExposure(run.exposure);
            if (policy_.settingFailuresEnd) {
                run.result |= exposed;
                if (run.result != 0) {
                    logLine(t.exposureError, videoMode);
                    return run.result;
                }
            }
            const int gained =
                sensor_.setCalibrationGain(run.gainCode, run.gains.blue, run.gains.red,
                                           run.gains.greenBlue, run.gains.greenRed);
            if (gained != 0) {
                logLine(t.light18GainError, videoMode);
                return gained;
            }
            measure = false;
        }
    } else if (light >= 19 && light <= 22) {
        // Lights 19 to 21 need the entries of both 18 and 22, as these are the two ends they are
        // placed between. Light 22 itself needs only 18, for its colours.
        CalibrationEntry e22{}, e18{};
        const int exposure22 = findEntry(videoMode, 22, &e22) ? e22.exposure : 0;
        if (findEntry(videoMode, 18, &e18)) {
            run.gains = {static_cast<std::uint16_t>(e18.blue & 0xFF),
                         static_cast<std::uint16_t>(e18.red & 0xFF),
                         static_cast<std::uint16_t>(e18.greenBlue & 0xFF),
                         static_cast<std::uint16_t>(e18.greenRed & 0xFF)};
            if (light != 22) {
                // Lights 19-21 lie evenly between 18 and 22: no capture needed.
                const int step = (exposure22 - e18.exposure) / 4;
                // With light 18 at 100 and light 22 at 500 the step is 100, which puts lights 19,
                // 20 and 21 at 200, 300 and 400.
                run.exposure = withinCeiling(e18.exposure + step * (light - 18));
                const int programmed =
                    programSettings(light, run.gainCode, run.gains, run.exposure);
                if (programmed != 0)
                    return programmed;
                return save(run, startMs);
            }
            // Light 22 keeps light 18's colours and has only its exposure measured.
            run.skipColour = true;
        }
    }

    // Every capture below analyses raw pixels.
    const JpegOffWhileMeasuring rawFrames(sensor_.jpegOn(),
                                          [this](bool on) { return sensor_.setJpegOn(on); });
    if (rawFrames.result() != 0)
        return rawFrames.result();
    // Goes round twice at most: brightness, colour, brightness. The colour phase sets skipColour
    // whenever it sets borrowed, so the second round ends right after its brightness pass.
    for (;;) {
        if (measure) {
            const int r = brightnessPhase(run, frame.data(), byteCount, width, height);
            if (r != 0)
                return r;
        }
        // Only the first brightness pass can be left out.
        measure = true;
        // An empty set here means every light gets a colour phase.
        const bool colourLight =
            policy_.colourLights.empty() || policy_.colourLights.contains(light);
        if (run.skipColour || !colourLight)
            break;
        const int r = colourPhase(run, frame.data(), byteCount, width, height);
        if (r != 0)
            return r;
        if (policy_.colourOutputGain > 0)
            run.result = sensor_.setOutputGain(1.0);
        // The gains have just changed, so for lights 1 and 24 a policy can name the exposure a
        // following brightness pass starts from, in place of the one found with the old gains.
        if (light == 1 && policy_.exposureAfterColourLight1 >= 0)
            run.exposure = static_cast<std::uint16_t>(policy_.exposureAfterColourLight1);
        if (light == 24 && policy_.exposureAfterColourLight24 >= 0)
            run.exposure = static_cast<std::uint16_t>(policy_.exposureAfterColourLight24);
        // Balanced colours make the start values those of a calibrated light: once more.
        if (!run.borrowed)
            break;
    }
    return save(run, startMs);
}

// ---- RestoreSettings ----

int MipiCalibration::RestoreSettings(int videoMode, int light, int level) {
    const MipiCalibrationTexts& t = policy_.texts;
    if (deviceMutex_ == nullptr)
        return kNoMutex;
    // Held to the end, so the entry found stays the same while it is checked and programmed.
    std::lock_guard lock(*deviceMutex_);
    if (table_.calibrationRunsElsewhere(t.restoreWho))
        return CCamVideoChip::kCalibrationRunning;
    logLine(t.restoreStart);
    level = std::clamp(level, 1, 10);
    int mapped = light;
    // Picks the entry by light and level. Light 18 spreads over the derived lights: levels 1 to 5
    // use entries 18 to 22, and levels 6 to 10 stay at 22. Light 3 at level 6 is exactly light 30.
    switch (light) {
        case 4:
        case 11:
        case 12:
        case 13:
            mapped = 4;
            break;
        case 17:
            mapped = 1;
            break;
        case 18:
            mapped = level <= 5 ? 17 + level : 22;
            break;
        case 3:
            mapped = level == 6 ? 30 : 3;
            break;
        case 27:
            mapped = policy_.restoreLight27As2 ? 2 : 27;
            break;
        default:
            break;
    }
    // These lights know two brightnesses only: level 1 takes a quarter of the stored exposure and
    // each higher level the full one.
    const bool quarter = policy_.quarterAtLevel1.contains(light);
    if (quarter)
        level = std::min(level, 2);
    logLine(t.restoreLookUp, videoMode, mapped, level);
    std::uint8_t index = 0;
    // The AR1820HS's light 27 is light 2's by its own rule, whatever the table holds.
    const int own = light == 27 && policy_.restoreLight27As2 ? mapped : light;
    // The look-up gets both the requested light and its mapped one and reports in mapped the light
    // to program. A missing pair is no error: the sensor keeps its settings and the call returns
    // 0.
    if (!table_.FindRestoreEntry(videoMode, own, mapped, nullptr, &index, &mapped)) {
        logLine(t.restoreMissing);
        sensor_.skipNextFrame();
        return 0;
    }
    const CalibrationEntry entry = table_.calibrationEntry(index);
    // Colour gains fill the upper nine bits of their registers.
    if (!CCamVideoChip::storedEntryInRange(entry, {sensor_.largestGainCode(), 511, 0xFFFF},
                                           t.restoreWho))
        return kBadArgument;
    logLine(t.restoreExposure, static_cast<int>(entry.exposure));
    logLine(t.restoreGain, static_cast<int>(entry.gainIndex));
    logLine(t.restoreBlue, static_cast<int>(entry.blue));
    logLine(t.restoreRed, static_cast<int>(entry.red));
    logLine(t.restoreGreenBlue, static_cast<int>(entry.greenBlue));
    logLine(t.restoreGreenRed, static_cast<int>(entry.greenRed));
    int exposure = entry.exposure;
    CalibrationEntry e30{};
    // Without light 30 nothing brackets the levels: the table's first entry may be any light, so
    // the level keeps light 3's own entry rather than move toward it.
    if (light == 3 && level != 6 && findEntry(videoMode, 30, &e30)) {
        // Level 6 never comes here, because it was mapped to the light 30 entry itself.
        exposure = levelExposure(entry, e30, level);
        logLine(t.restoreLevel, level);
        logLine(t.restoreLevelExposure, exposure);
    }
    // An exposure below 4 becomes 0 here and is raised to the shortest exposure by the clamp
    // below.
    if (quarter && level == 1)
        exposure >>= 2;
    // Moved toward the light-30 exposure, or stored by an earlier version, an exposure may lie
    // past what the driver waits for: restored within it, so that its frames come. A driver that
    // bounds each mode's exposure as it programs the mode keeps the pair's whole value, so that
    // the pair's own mode gets it back when it runs again.
    exposure = std::clamp(exposure, kShortestExposure,
                          std::clamp(sensor_.restoreCeiling(), kShortestExposure, 0xFFFF));
    return programSettings(mapped, entry.gainIndex,
                           {entry.blue, entry.red, entry.greenBlue, entry.greenRed}, exposure);
}

int MipiCalibration::levelExposure(const CalibrationEntry& own, const CalibrationEntry& e30,
                                   int level) const {
    // Light 30's exposure taken at light 3's gains: the two searches may have stored other gain
    // codes and colour gains (light 3 calibrated before 30 keeps its own colours), and only then
    // does each level lie between the two lights' frames.
    double toward = e30.exposure;
    const double gain3 =
        sensor_.settingsGain(own.gainIndex, own.blue, own.red, own.greenBlue, own.greenRed);
    const double gain30 =
        sensor_.settingsGain(e30.gainIndex, e30.blue, e30.red, e30.greenBlue, e30.greenRed);
    // With light 30 at 600 and gain 2, and light 3 at gain 4, light 30 would need an exposure of
    // 300 at light 3's gain. If either gain is not positive the stored exposure is used unscaled.
    if (gain3 > 0 && gain30 > 0)
        toward = toward * gain30 / gain3;
    const int exposure3 = own.exposure;
    // Level 1 is light 3 and level 6 would be light 30, so five steps lie between them. From 100
    // toward 300 the step is 40: level 5 gives 260 and level 10 gives 460. From 500 toward 100 the
    // step is -80, and level 7 would give 20 but is held at 100.
    const auto step = static_cast<int>((toward - exposure3) / 5);
    const int exposure = exposure3 + (level - 1) * step;
    // Past light 30 the levels go on in its direction, but never below the darker of the two
    // lights: toward black no level is of use.
    if (level > 6)
        return std::max(exposure, std::min(exposure3, static_cast<int>(toward)));
    return exposure;
}

// Writes a finished pair to the sensor for both restores and copied or derived calibrations. Only
// the light preset's result is returned, and 0 when the policy applies none; results of the gain
// and exposure writes do not reach the caller.
int MipiCalibration::programSettings(int light, std::uint16_t gainCode,
                                     const MipiColourGains& gains, int exposure) {
    const int preset = policy_.restoreReturnsPreset ? sensor_.applyLightPreset(light) : 0;
    // A calibration that failed in a phase with its own output gain left that gain in force; the
    // pair's frames are taken at the plain one.
    if (policy_.brightnessOutputGain > 0 || policy_.colourOutputGain > 0)
        sensor_.setOutputGain(1.0);
    sensor_.setCalibrationGain(gainCode, gains.blue, gains.red, gains.greenBlue, gains.greenRed);
    sensor_.setCalibrationExposure(exposure);
    // Asked for last, once gain and exposure are both written, so that the frame skipped is one
    // that may still mix old and new settings.
    sensor_.skipNextFrame();
    return preset;
}

}  // namespace ci
