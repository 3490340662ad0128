/*
 * Finds, for a pair of light and video mode, the exposure, gain index and four colour gains at
 * which captured frames meet the profile's target, stores them as a table entry and later writes
 * stored entries back to the sensor. CalibrateV drives a search: start rules fill a Run,
 * deriveLights may settle it from stored entries, brightnessPass and colourPass repeat set,
 * capture, analyse and adjust, and store appends the outcome. The brightness rules share memory_,
 * which CalibrateV must reset before each pair. RestoreSettings picks an entry by light and level
 * and adapts it, while FastCalibrateV nudges the current exposure. The sensor is programmed under
 * the device mutex, and a missing mutex ends these calls early.
 */
#include "chips/ParallelCalibration.h"

#include <platform/win32.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "ComponentCommon.h"
#include "access/ModelTables.h"
#include "ci/CCamVideoChip.h"
#include "ci/ILight.h"
#include "ci/IReaderDevice.h"
#include "logging/Log.h"

namespace ci {
namespace {

// Upper bound for the gain where a rule does not apply the profile's own limit: plainRule without
// plainGainCapped, and the interpolation upRule makes for a frame without highlights.
constexpr int kGainByteMax = 255;
// One unit, which the log lines print as 100 us. The search multiplies exposures, and a product
// starting from 0 would stay at 0.
constexpr int kMinExposure = 1;

template <typename... Args>
void logProfileLine(const CalibrationProfile& p, const char* text, const Args&... args) {
    // The profile's name becomes part of the format string, so it must not contain a percent sign,
    // and the arguments must fit the conversions in text.
    common::log::print("", 3, "CI", std::string(p.name) + "::" + text, args...);
}

// True when the last two errors lie on either side of the target, which means the right setting is
// between the two steps. An error of 0 counts as neither side, so a fresh memory never reports a
// crossing.
bool oppositeSigns(std::int32_t previous, double d) {
    return (previous < 0 && d > 0) || (previous > 0 && d < 0);
}

// The unsigned 8-bit difference a gain factor makes.
unsigned gainDiff(unsigned g, double factor) {
    // The result is taken modulo 256. With g = 40 a factor of 1.1 gives 4, while 0.9 gives 36 - 40
    // = -4, which becomes 252; a minimum with a smaller step limit then yields that limit.
    return static_cast<std::uint8_t>(static_cast<std::uint8_t>(static_cast<int>(g * factor)) - g);
}

}  // namespace

// Gives 0 for a missing reader, a missing light or a failed query. In targetRow a version of 0
// fails every lightVersionAtLeast condition and passes every lightVersionBelow one.
std::uint16_t readerLightVersion(IReaderDevice* reader) {
    ILight* light = reader != nullptr ? reader->GetLight(false) : nullptr;
    std::uint16_t version = 0;
    if (light != nullptr && light->GetVersion(&version, false) != 0)
        version = 0;
    return version;
}

// Returns a reference into this object, so callers can assign through it, as Analyse does with its
// means. Any value other than the three named cases lands on greenBlue.
int& ColourGains::channel(BayerChannel c) {
    switch (c) {
        case BayerChannel::Red:
            return red;
        case BayerChannel::GreenRed:
            return greenRed;
        case BayerChannel::Blue:
            return blue;
        default:
            return greenBlue;
    }
}

// The values one CalibrateV works on.
struct ParallelCalibration::Run {
    int light = 0;
    int videoMode = 0;
    int deviceType = 0;
    std::uint16_t lightVersion = 0;
    std::uint16_t exposure = 0;
    std::uint16_t gain = 0;
    ColourGains colours;
    // While set, plainRule and upRule hand back the gain they were given and the search moves the
    // exposure alone.
    bool gainFixed = false;
    // The colour gains are already balanced, by a start rule, a stored entry or a finished colour
    // pass. It also decides which target row applies.
    bool colourKnown = false;
    // Suppresses the colour pass. CalibrateV starts it from colourKnown; deriveLights can set it
    // as well, when the gains come from light 18.
    bool colourDone = false;
    // Frames taken so far, compared with profile_.iterations. brightnessPass does not reset it, so
    // whoever starts a new budget has to.
    int counter = 0;
};

// The mutex pointer is not checked here; CalibrateV, RestoreSettings and FastCalibrateV each test
// it for null before locking.
ParallelCalibration::ParallelCalibration(const CalibrationProfile& profile, CCamVideoChip& table,
                                         CalibrationSensor& sensor,
                                         std::recursive_mutex* const& deviceMutex)
    : profile_(profile), table_(table), sensor_(sensor), deviceMutex_(deviceMutex) {}

// ---- Frame analysis ----

namespace {

// 256-bin histogram of one channel of image.
void histogram(const cv::Mat& image, int channel, double* out) {
    cv::Mat hist;
    const int channels[] = {channel};
    const int bins[] = {256};
    // The upper bound is exclusive in calcHist, so it must be 256 for the value 255 to be counted.
    const float range[] = {0, 256};
    const float* ranges[] = {range};
    cv::calcHist(&image, 1, channels, cv::Mat(), hist, 1, bins, ranges);
    // Adds to out instead of overwriting it, so the caller has to pass a zeroed array.
    for (int i = 0; i < 256; ++i)
        out[i] += hist.at<float>(i);
}

}  // namespace

// Returns false for unusable arguments, leaving *out untouched, and also when OpenCV throws, in
// which case *out may be partly filled. The frame must be tightly packed, one byte per pixel, with
// no padding between rows.
bool ParallelCalibration::Analyse(const CalibrationProfile& p, const std::uint8_t* frame,
                                  unsigned byteCount, int width, int height, int brightCut,
                                  int deviceType, FrameAnalysis* out) {
    // The product is formed in 64 bits so that large dimensions cannot wrap and slip under
    // byteCount. A buffer larger than the image is accepted.
    if (frame == nullptr || out == nullptr || width <= 0 || height <= 0 ||
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > byteCount)
        return false;
    *out = FrameAnalysis{};
    // The cv::Mat constructor wants a non-const pointer; the pixels are only read through it.
    auto* pixels = const_cast<std::uint8_t*>(frame);
    double full[256] = {};
    double site[2][2][256] = {};
    // The two-channel view below needs even sizes: with an odd width, width / 2 pairs would drop
    // the last column. Odd frames take the slower per-pixel path.
    const bool whole = width % 2 == 0 && height % 2 == 0;
    try {
        const cv::Mat image(height, width, CV_8UC1, pixels);
        if (whole) {
            // Each row parity viewed as two-byte pixels: the even and the odd column's sites
            // are its two channels, so one histogram per colour site gives the channel means
            // and, summed, the frame's histogram.
            for (int r = 0; r < 2; ++r) {
                // The stride of two rows skips the other parity. For a width of 4, the bytes b0 b1
                // b2 b3 of a row are read as (b0, b1) and (b2, b3), so channel 0 collects columns
                // 0 and 2, and channel 1 columns 1 and 3.
                const cv::Mat rows(height / 2, width / 2, CV_8UC2, pixels + r * width,
                                   static_cast<std::size_t>(2) * width);
                histogram(rows, 0, site[r][0]);
                histogram(rows, 1, site[r][1]);
            }
            for (int i = 0; i < 256; ++i)
                full[i] = site[0][0][i] + site[0][1][i] + site[1][0][i] + site[1][1][i];
        } else {
            histogram(image, 0, full);
        }
        double bright = 0, dark = 0, sum = 0, pixelCount = 0;
        for (int i = 0; i < 256; ++i) {
            sum += full[i] * i;
            pixelCount += full[i];
            // The bright cut is inclusive and the dark cut exclusive: a pixel equal to brightCut
            // is bright, one equal to darkCut is not dark.
            if (i >= brightCut)
                bright += full[i];
            if (i < p.darkCut)
                dark += full[i];
        }
        const double lit = byteCount - dark;
        // Highlights as a share of the pixels that are not dark. With 1000 bytes, 500 dark and 50
        // bright, up is 50 / 500 = 0.1; with 850 dark just 15 percent are lit and up is 0. That
        // test also keeps a fully dark frame from dividing by zero.
        out->up = lit / byteCount < 0.2 ? 0 : bright / lit;
        // Level over the whole frame, dark pixels included, unlike the channel means below.
        // brightnessPass uses it to recognise frames that are nearly black or white.
        out->mean = pixelCount > 0 ? static_cast<int>(sum / pixelCount) : 0;
        // The wide margin needs a profile that names a device type: a list whose first entry is
        // negative leaves the ordinary margin in force.
        const double margin =
            p.wideMarginTypes.matches(deviceType) && p.wideMarginTypes.types[0] >= 0
                ? p.wideCentreMargin
                : p.centreMargin;
        // The margin is cut from both sides: 0.25 of a width of 640 gives x = 160 and a window 320
        // wide. It has to stay below one half, or the rectangle has no area.
        const int x = static_cast<int>(width * margin);
        const int y = static_cast<int>(height * margin);
        if (p.centreWindow)
            out->avruv =
                static_cast<int>(cv::mean(image(cv::Rect(x, y, width - 2 * x, height - 2 * y)))[0]);
    } catch (const cv::Exception&) {
        return false;
    }
    // Per channel: sum and count of the pixels above the dark cut, the count starting at 1.
    std::uint64_t sum[2][2] = {}, count[2][2] = {{1, 1}, {1, 1}};
    // A pixel counts only when strictly above the cut. One exactly at it is neither dark in the
    // share above nor part of a channel mean.
    const int cut = p.darkCut;
    if (whole) {
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 2; ++c)
                for (int v = cut + 1; v < 256; ++v) {
                    const auto n = static_cast<std::uint64_t>(site[r][c][v]);
                    sum[r][c] += n * static_cast<std::uint64_t>(v);
                    count[r][c] += n;
                }
    } else {
        // The same sums as the histogram path, taken pixel by pixel; the low bits of row and
        // column select the colour site.
        for (int row = 0; row < height; ++row) {
            const std::uint8_t* line = frame + static_cast<std::size_t>(row) * width;
            for (int col = 0; col < width; ++col) {
                if (line[col] <= cut)
                    continue;
                sum[row & 1][col & 1] += line[col];
                count[row & 1][col & 1] += 1;
            }
        }
    }
    ColourGains means;
    // The count that begins at 1 turns a channel without any lit pixel into 0 / 1 = 0 instead of a
    // division by zero. It lowers other means slightly: 999 pixels of 100 give 99900 / 1000 = 99.
    // The profile's bayer table says which colour sits at each parity.
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c)
            means.channel(p.bayer[r][c]) = static_cast<int>(sum[r][c] / count[r][c]);
    out->red = means.red;
    out->greenRed = means.greenRed;
    out->blue = means.blue;
    out->greenBlue = means.greenBlue;
    // The four channels weigh the same however many lit pixels each one had, so a channel at 0
    // pulls the average down by a quarter.
    out->avr = (means.red + means.greenRed + means.blue + means.greenBlue) / 4;
    return true;
}

int ParallelCalibration::GetFrameAndAnalyse(void* buffer, unsigned byteCount, int width, int height,
                                            int brightCut, FrameAnalysis* out) {
    *out = FrameAnalysis{};
    // *out has been cleared already, so a failed capture leaves no values from an earlier frame
    // behind. The capture's own code goes back to the caller.
    const int res = sensor_.captureFrame(buffer, byteCount);
    if (res != 0) {
        logProfileLine(profile_, "GetFrameAndAnalyse: ERROR - could not get frame %d", res);
        return res;
    }
    if (!Analyse(profile_, static_cast<const std::uint8_t*>(buffer), byteCount, width, height,
                 brightCut, sensor_.calibrationDeviceType(), out))
        return kBadArgument;
    // analyseFormat has to match this choice: with centreWindow it takes avruv as its third value,
    // seven in all, and without it six.
    if (profile_.centreWindow)
        common::log::print("", 3, kLogCategory, profile_.analyseFormat, out->up, out->avr,
                           out->avruv, out->red, out->blue, out->greenRed, out->greenBlue);
    else
        common::log::print("", 3, kLogCategory, profile_.analyseFormat, out->up, out->avr, out->red,
                           out->blue, out->greenRed, out->greenBlue);
    return 0;
}

// ---- Brightness ----

int ParallelCalibration::clampExposure(double value, bool searching) const {
    // An exposureLimit of 0 or less means the profile sets none, and the ceiling alone applies.
    // With a ceiling of 3000 and a limit of 2000 the result is at most 2000.
    const int ceiling = profile_.exposureCeiling;
    int limit = profile_.exposureLimit > 0 ? std::min(profile_.exposureLimit, ceiling) : ceiling;
    // A searched exposure must also be one the sensor can take. The outer maximum keeps the limit
    // at one unit or more even if the sensor reports less.
    if (searching)
        limit = std::max(kMinExposure, std::min(limit, sensor_.longestExposure(-1)));
    // Written as a negation so that NaN, for which every comparison is false, also ends at the
    // minimum.
    if (!(value >= kMinExposure))
        return kMinExposure;
    // The comparison comes before the conversion, so a value far beyond int is never cast.
    // brightnessPass relies on this when it passes the largest double to learn the limit.
    return value > limit ? limit : static_cast<int>(value);
}

int ParallelCalibration::boundStoredExposure(int exposure, int videoMode) const {
    // Bounds an exposure worked out from another light's entry by what the given mode can take.
    // The maximum guarantees that the upper bound is not below the lower one, as std::clamp
    // requires.
    const int limit = std::max(
        kMinExposure, std::min(profile_.exposureCeiling, sensor_.longestExposure(videoMode)));
    return std::clamp(exposure, kMinExposure, limit);
}

// Moved toward the light-30 exposure, or stored by an earlier version, an exposure may lie past
// what the driver waits for in the mode that runs. The driver programs what that mode's frames
// come with and keeps the whole value, so that the pair's own mode gets it when programmed;
// only the sensor's exposure arithmetic bounds it here.
int ParallelCalibration::restoredExposure(int exposure) const {
    return std::clamp(exposure, kMinExposure, profile_.exposureCeiling);
}

// Makes one step of the search. Returns 0 when it is finished, otherwise the signed error of the
// frame just measured, positive for too dark, with *gainIndex and *exposure set for the next
// frame. With an upTarget the error is normally in percentage points of highlights; without one it
// is in grey levels.
int ParallelCalibration::CalibrateBrightness(int target, int measure, double up,
                                             std::uint16_t* gainIndex, std::uint16_t* exposure,
                                             bool gainFixed, double tolerance, double upTarget) {
    if (gainIndex == nullptr || exposure == nullptr)
        return kBadArgument;
    if (upTarget > 0)
        return upRule(target, measure, up, tolerance, upTarget, gainIndex, exposure, gainFixed);
    return plainRule(static_cast<double>(target) - measure, tolerance, gainIndex, exposure,
                     gainFixed);
}

// Whether a frame measured brighter than the search's end allows: by its highlight share when the
// row aims at one and the frame has highlights, else by its level.
bool ParallelCalibration::tooBright(const TargetRow& row, int target, int measure, double up) {
    // The threshold of 0.001 is the one upRule uses to choose its branch, so both judge a frame by
    // the same measure. With upTarget 0.10, up 0.15 and tolerance 0.2, d is -5, at least one point
    // and beyond 10 * 0.2 = 2, so the frame is too bright.
    if (row.upTarget > 0 && up >= 0.001) {
        const double d = (row.upTarget - up) * 100;
        return d <= -1 && std::fabs(d) >= 10 * row.tolerance;
    }
    // With target 100, measure 130 and tolerance 0.05 the deviation is 0.30, so the frame is too
    // bright.
    const double d = static_cast<double>(target) - measure;
    return d < 0 && std::fabs(d) / 100 >= row.tolerance;
}

// Steers by grey level. While the error keeps its sign, gain and exposure are scaled in proportion
// to it; once the sign flips, the new step is interpolated between the last two. d is target minus
// measure.
int ParallelCalibration::plainRule(double d, double tolerance, std::uint16_t* gain,
                                   std::uint16_t* exposure, bool gainFixed) {
    // The tolerance is in hundreds of grey levels: 0.05 accepts an error below 5. On success the
    // settings and the memory stay as they are, so the step just measured is the one kept.
    if (std::fabs(d) / 100 < tolerance) {
        logProfileLine(profile_, "CalibrateBrightness: CALIBRATION OK");
        return 0;
    }
    const int cap = profile_.plainGainCapped ? profile_.gainLimit : kGainByteMax;
    // An error of 51 levels gives 1 + 51 / 255 = 1.2, taking an exposure of 100 to 120; -51 gives
    // 0.8 and 80.
    const double expFactor = 1 + d / 255;
    const double gainFactor = 1 + profile_.plainGainSlope * d / 255;
    const std::uint16_t g = *gain, e = *exposure;
    BrightnessMemory& m = memory_;
    int newGain = g, newExposure = e;
    // Both at 0 is the state CalibrateV resets the memory to, so no earlier step exists to
    // interpolate with.
    const bool first = m.previousGain == 0 && m.previousExposure == 0;
    if (!first && oppositeSigns(m.previousError, d)) {
        const double a = std::abs(m.previousError), b = std::fabs(d);
        // Each setting is weighted by the other step's error, so the one closer to the target
        // counts more. If exposure 100 had error 30 and 160 now has -10, the next is (160 * 30 +
        // 100 * 10) / 40 = 145.
        newGain = static_cast<int>((g * a + m.previousGain * b) / (a + b));
        newExposure = clampExposure(static_cast<int>((e * a + m.previousExposure * b) / (a + b)));
    } else {
        newGain = static_cast<int>(g * gainFactor);
        newExposure = clampExposure(static_cast<int>(e * expFactor));
    }
    // Truncation can swallow a small correction: exposure 10 with an error of 12 gives 10.47,
    // again 10. With the gain fixed the search would then stand still, so the exposure moves by
    // one unit, unless the clamp holds it.
    if (profile_.exposureOnly && newExposure == e)
        newExposure = clampExposure(expFactor > 1 ? e + 1.0 : e - 1.0);
    // The upper bound is raised to the floor when the cap lies below it, because std::clamp needs
    // its bounds in order.
    newGain = std::clamp(newGain, profile_.gainFloor, std::max(cap, profile_.gainFloor));
    newGain = std::min(newGain, profile_.largestGainIndex);
    // Must follow the bounds above, so that a fixed gain comes back exactly as it was given.
    if (gainFixed || profile_.exposureOnly)
        newGain = g;
    // The proposal equals the step before this one, so the search is swinging between two
    // neighbours. Exposure 100 with error 5 and then 101 with -6 proposes 100 again; clearing d
    // ends the search there.
    if (!first && profile_.equalStepEnds && newExposure == m.previousExposure &&
        newGain == m.previousGain)
        d = 0;
    // Remembers the settings the measured frame was taken with, not the new proposal, because they
    // must pair with the error stored below.
    m.previousGain = g;
    m.previousExposure = e;
    *gain = static_cast<std::uint16_t>(newGain);
    *exposure = static_cast<std::uint16_t>(newExposure);
    m.previousError = static_cast<std::int32_t>(d);
    return m.previousError;
}

// Steers by the share of highlights once the frame has any, and by grey level before that. In both
// cases the gain moves in limited steps while the exposure follows the error by a factor.
int ParallelCalibration::upRule(double target, double measure, double up, double tolerance,
                                double upTarget, std::uint16_t* gain, std::uint16_t* exposure,
                                bool gainFixed) {
    BrightnessMemory& m = memory_;
    const std::uint16_t g = *gain, e = *exposure;
    const bool first = m.previousGain == 0 && m.previousExposure == 0;
    const int cap = profile_.gainLimit;
    int newGain = g, newExposure = e;
    double d;
    if (up < 0.001) {
        // Without highlights the share says nothing about how far the target is, so the grey level
        // gives the direction. This error is in levels, not in percentage points.
        d = target - measure;
        const double expFactor = 1 + d / 255;
        const unsigned diff = gainDiff(g, 1 + 0.5 * d / 255);
        const unsigned limit = static_cast<unsigned>(profile_.gainStepLimit);
        if (!first && profile_.interpolateWithoutUp && oppositeSigns(m.previousError, d)) {
            const double a = std::abs(m.previousError), b = std::fabs(d);
            newGain = std::clamp(static_cast<int>((g * a + m.previousGain * b) / (a + b)), 0,
                                 kGainByteMax);
            newExposure =
                clampExposure(static_cast<int>((e * a + m.previousExposure * b) / (a + b)));
        } else {
            // For a dark frame the first step is at least gainStepLimit and later ones at most
            // that. With gain 40, an error of 51 and a limit of 8, the difference is 44 - 40 = 4:
            // the first step adds 8, a later one 4.
            const unsigned step = first ? std::max(diff, limit) : std::min(diff, limit);
            newGain = std::max(profile_.gainFloor, std::min<int>(static_cast<int>(g + step), cap));
            newExposure = clampExposure(static_cast<int>(e * expFactor));
        }
    } else {
        // In percentage points: upTarget 0.10 and up 0.04 give 6. The tolerance below is scaled by
        // ten, so 0.2 accepts less than 2 points.
        d = (upTarget - up) * 100;
        // An error below one point ends the search: the settings just measured are the ones to
        // keep, not a further step that no frame has shown.
        if (std::fabs(upTarget * 100 - up * 100) < 10 * tolerance || std::fabs(d) < 1) {
            logProfileLine(profile_, "CalibrateBrightness: CALIBRATION OK");
            return 0;
        }
        const double gainFactor = 1 + d / profile_.upGainDivisor;
        // Errors under 25 points use the steeper slope, since a small change in highlights would
        // otherwise barely move the exposure: 10 points give a factor of 1.4, 50 points 1.5 and
        // -30 points 0.7.
        double expFactor = std::fabs(d) < 25 ? 1 + d / 25 : 1 + d / 100;
        // Keeps one step from collapsing the exposure: an error of -24 would otherwise leave 4
        // percent of it.
        expFactor = std::max(profile_.upExposureFloor, expFactor);
        if (!first && oppositeSigns(m.previousError, d)) {
            const double a = std::abs(m.previousError), b = std::fabs(d);
            newGain = static_cast<int>((g * a + m.previousGain * b) / (a + b));
            // An interpolated gain lies between the last two, so this cap has an effect only if
            // one of them was already above it, for example a start gain.
            if (profile_.upInterpolationCapped)
                newGain = std::min(newGain, cap);
            newGain = std::max(newGain, profile_.gainFloor);
            newExposure =
                clampExposure(static_cast<int>((e * a + m.previousExposure * b) / (a + b)));
        } else {
            const unsigned step =
                std::min(gainDiff(g, gainFactor), static_cast<unsigned>(profile_.gainStepLimit));
            // A step down stops at 0: wrapping would turn the smallest gain into the largest.
            newGain = d > 0 ? static_cast<int>(g + step)
                            : std::max(0, static_cast<int>(g) - static_cast<int>(step));
            newGain = std::max(profile_.gainFloor, std::min(newGain, cap));
            newExposure = clampExposure(static_cast<int>(e * expFactor));
        }
    }
    // Applied after the floor and therefore stronger than it: the index never passes the profile's
    // largest one unless the gain is fixed below.
    newGain = std::min(newGain, profile_.largestGainIndex);
    if (gainFixed || profile_.exposureOnly)
        newGain = g;
    m.previousGain = g;
    m.previousExposure = e;
    *gain = static_cast<std::uint16_t>(newGain);
    *exposure = static_cast<std::uint16_t>(newExposure);
    m.previousError = static_cast<std::int32_t>(d);
    return m.previousError;
}

// ---- Colour balance ----

int ParallelCalibration::CalibrateWB(int avr, const FrameAnalysis& means, ColourGains* gains) {
    // Moves each channel's gain toward the common mean avr. Returns 0 with the gains unchanged
    // when all four means are within the tolerance, otherwise 1, which asks the caller for another
    // frame with the new gains.
    const int tol = profile_.colourTolerance;
    int meanOf[4] = {means.red, means.blue, means.greenRed, means.greenBlue};
    // With this option a black channel is driven toward the largest gain by the formula below;
    // without it a mean of 0 sets that gain to 0.
    if (profile_.zeroMeanAsOne) {
        for (int& mean : meanOf)
            mean = std::max(mean, 1);
    }
    // The order must match meanOf, and red and blue must stay the first two, because the rounding
    // below goes by index.
    int* gainOf[4] = {&gains->red, &gains->blue, &gains->greenRed, &gains->greenBlue};
    bool balanced = true;
    for (int mean : meanOf)
        balanced = balanced && std::abs(mean - avr) <= tol;
    if (balanced) {
        if (profile_.balancedText != nullptr)
            common::log::print("", 3, kLogCategory, profile_.balancedText);
        return 0;
    }
    int proposal[4];
    bool changed = false;
    for (int i = 0; i < 4; ++i) {
        // There is no ratio to form with a mean of 0. The gain becomes 0 even if colourGainMin is
        // higher.
        if (meanOf[i] == 0) {
            proposal[i] = 0;
        } else {
            const double rounding = i < 2 ? 0.5 : 0;  // red and blue round, the greens truncate
            // The gain acts as gain + colourOffset, so the offset is added before scaling and
            // removed after. With gain 40, offset 64, avr 100 and mean 90 the value is 104 * 100 /
            // 90 - 64 = 51.56: red or blue becomes 52, a green 51.
            const double v =
                static_cast<double>(*gainOf[i] + profile_.colourOffset) * avr / meanOf[i] -
                profile_.colourOffset + rounding;
            // The whole value is clamped: a very dark channel needs the largest gain.
            proposal[i] = static_cast<int>(
                std::clamp(v, double(profile_.colourGainMin), double(profile_.colourGainMax)));
        }
        changed = changed || proposal[i] != *gainOf[i];
    }
    const std::string shared =
        "CalibrateWB:                            gR:%-3d gB:%-3d gGr:%-3d gGb:%-3d";
    const auto logGains = [&](const std::string& sharedFormat) {
        if (profile_.wbGainsFormat != nullptr)
            common::log::print("", 3, kLogCategory, profile_.wbGainsFormat, gains->red, gains->blue,
                               gains->greenRed, gains->greenBlue);
        else
            logProfileLine(profile_, sharedFormat.c_str(), gains->red, gains->blue, gains->greenRed,
                           gains->greenBlue);
    };
    if (changed) {
        for (int i = 0; i < 4; ++i)
            *gainOf[i] = proposal[i];
        logGains(shared);
        return 1;
    }
    // Some channel is out of tolerance, yet truncation changed no gain: gain 10 without offset,
    // avr 100 and mean 97 gives 10.3, again 10. Stepping the worst channel by one unit keeps the
    // next frame from repeating this one. On a tie the earlier channel is taken.
    int worst = 0;
    for (int i = 1; i < 4; ++i)
        if (std::abs(avr - meanOf[i]) > std::abs(avr - meanOf[worst]))
            worst = i;
    if (avr - meanOf[worst] > 0)
        *gainOf[worst] = std::min(*gainOf[worst] + 1, profile_.colourGainMax);
    else
        *gainOf[worst] = std::max(*gainOf[worst] - 1, 0);
    logGains(shared + " ");
    return 1;
}

// ---- CalibrateV ----

const TargetRow& ParallelCalibration::targetRow(int light, int videoMode, bool colourKnown,
                                                int deviceType, std::uint16_t version) const {
    // The first row whose conditions all hold wins, so special rows must stand before general
    // ones. A target of 0 ends the table. If nothing matches, the last row before that end is used
    // although its conditions failed.
    const TargetRow* last = &profile_.targets[0];
    for (const TargetRow& row : profile_.targets) {
        if (row.target == 0)
            break;
        last = &row;
        if (!row.lights.empty() && !row.lights.contains(light))
            continue;
        if (!row.deviceTypes.matches(deviceType))
            continue;
        // A negative mode, and likewise a negative colourKnown below, means the row does not care.
        if (row.videoMode >= 0 && row.videoMode != videoMode)
            continue;
        if (row.colourKnown >= 0 && row.colourKnown != (colourKnown ? 1 : 0))
            continue;
        // The two version bounds form a half-open range, at least the first and below the second;
        // 0 switches a bound off.
        if (row.lightVersionAtLeast != 0 && version < row.lightVersionAtLeast)
            continue;
        if (row.lightVersionBelow != 0 && version >= row.lightVersionBelow)
            continue;
        return row;
    }
    return *last;
}

bool ParallelCalibration::findEntry(int videoMode, int lightMode, CalibrationEntry* out) const {
    // A direct scan: the table lookup's light normalisation would hide the light-4 entries.
    const std::uint32_t count = table_.calibrationCount();
    // The first match in table order wins. out may be null for a mere existence test, and it is
    // left untouched when nothing is found, so callers must look at the result first.
    for (std::uint32_t i = 0; i < count; ++i) {
        const CalibrationEntry e = table_.calibrationEntry(i);
        if (e.videoMode == videoMode && e.lightMode == lightMode) {
            if (out != nullptr)
                *out = e;
            return true;
        }
    }
    return false;
}

// Unlike targetRow, this applies every matching rule in order, so a later rule overwrites what an
// earlier one set.
void ParallelCalibration::applyStartRules(Run& run) const {
    for (const StartRule& rule : profile_.startRules) {
        // Passes over unused slots of the table. A slot with nothing but last set is not unused:
        // it ends the list.
        if (rule.lights.empty() && rule.videoMode < 0 && rule.exposure < 0 &&
            rule.referenceMode == -1 && rule.redGain < 0 && !rule.colourKnown &&
            rule.gainIndex < 0 && rule.colourGain < 0 && !rule.last)
            continue;
        // An empty list means every light, whether or not it is marked as excluded. With {3, 27}
        // excluded, light 3 skips the rule and light 4 takes it.
        const bool listed = rule.lights.empty() || rule.lights.contains(run.light);
        if (rule.lightsExcluded ? (listed && !rule.lights.empty()) : !listed)
            continue;
        if (rule.videoMode >= 0 && rule.videoMode != run.videoMode)
            continue;
        if (!rule.deviceTypes.matches(run.deviceType))
            continue;
        // Ends the rules before this one's own values are applied, so a rule marked last can only
        // stop the list.
        if (rule.last)
            return;
        if (rule.exposure >= 0)
            run.exposure = static_cast<std::uint16_t>(rule.exposure);
        if (rule.gainIndex >= 0)
            run.gain = static_cast<std::uint16_t>(rule.gainIndex);
        if (rule.redGain >= 0)
            run.colours.red = rule.redGain;
        if (rule.colourGain >= 0)
            run.colours = {rule.colourGain, rule.colourGain, rule.colourGain, rule.colourGain};
        run.colourKnown = run.colourKnown || rule.colourKnown;
        // The values set above stand even if the reference entry is missing; what depends on it,
        // including fixGain, is then left out.
        CalibrationEntry ref;
        if (rule.referenceMode == -1 ||
            !findEntry(rule.referenceMode == kSameMode ? run.videoMode : rule.referenceMode,
                       rule.referenceLight == kSameLight ? run.light : rule.referenceLight, &ref))
            continue;
        if (rule.takeColours) {
            run.colours = {ref.red, ref.greenRed, ref.blue, ref.greenBlue};
            run.colourKnown = true;
        }
        if (rule.takeGain)
            run.gain = ref.gainIndex;
        // Once a rule has fixed the gain, no later rule releases it.
        run.gainFixed = run.gainFixed || rule.fixGain;
    }
}

int ParallelCalibration::writeGains(const Run& run) {
    const char* errorText =
        profile_.gainErrorText != nullptr ? profile_.gainErrorText : "WriteReg Error - %d ";
    int together = 0;
    // A sensor that can take all gains in one go does so here, with its result in together.
    // Otherwise the registers are written one by one in the profile's order.
    if (sensor_.setColourGains(run.gain, run.colours, &together)) {
        if (together != 0)
            logProfileLine(profile_, errorText, together);
        return together;
    }
    for (BayerChannel c : profile_.calibrationWriteOrder) {
        // A copy, because channel() returns a mutable reference and run is const here.
        ColourGains colours = run.colours;
        const int res =
            sensor_.writeGainRegister(profile_.gainRegisters[static_cast<int>(c)],
                                      sensor_.gainRegisterValue(run.gain, colours.channel(c)));
        // Stops at the first failure, so registers earlier in the order already hold the new
        // gains.
        if (res != 0) {
            logProfileLine(profile_, errorText, res);
            return res;
        }
    }
    return 0;
}

// Lights 18-22 from the mode's light-4 and light-18 entries. *measure: run the brightness pass;
// *store: go straight to storing.
int ParallelCalibration::deriveLights(Run& run, bool* measure, bool* store) {
    *measure = true;
    *store = false;
    CalibrationEntry e4{}, e18{}, e22{};
    // Light 18 takes light 4's exposure and skips the brightness pass. *store stays false, so a
    // colour pass can still run before the pair is stored.
    if (run.light == 18 && findEntry(run.videoMode, 4, &e4)) {
        run.exposure = static_cast<std::uint16_t>(boundStoredExposure(e4.exposure, run.videoMode));
        if (profile_.derivedExposureOnly)
            run.colours = {e4.red & 0xFF, e4.greenRed & 0xFF, e4.blue & 0xFF, e4.greenBlue & 0xFF};
        else
            run.gain = e4.gainIndex;
        *measure = false;
        if (!profile_.derivedLight18Writes)
            return 0;
        int res = sensor_.setCalibrationExposure(run.exposure);
        if (res == 0)
            res = writeGains(run);
        return res;
    }
    // Lights 19 to 22 build on light 18. Without its entry, as for any other light, the defaults
    // stand and the pair is measured.
    if (run.light < 19 || run.light > 22 || !findEntry(run.videoMode, 18, &e18))
        return 0;
    const bool have22 = findEntry(run.videoMode, 22, &e22);
    if (run.light < 22 && !have22 && profile_.measureWithoutLight22)
        return 0;
    if (profile_.derivedExposureOnly) {
        run.colours = {e18.red & 0xFF, e18.greenRed & 0xFF, e18.blue & 0xFF, e18.greenBlue & 0xFF};
        if (run.light == 22) {
            run.colourKnown = true;
            run.colourDone = true;
            return 0;
        }
        // Lights 19 to 21 go in quarters from light 18 to light 22: with 400 and 800, light 20
        // gets 400 + 2 * 100 = 600. The division comes first, so up to three units of the distance
        // are lost before multiplying.
        const int e22Exposure = have22 ? e22.exposure : 0;
        run.exposure = static_cast<std::uint16_t>(boundStoredExposure(
            clampExposure(e18.exposure + (run.light - 18) * ((e22Exposure - e18.exposure) / 4)),
            run.videoMode));
        *measure = false;
        *store = true;
        return 0;
    }
    const int steps = run.light - 18;
    int exposure;
    if (run.light == 22) {
        const double f = profile_.light22FactorTypes.matches(run.deviceType)
                             ? profile_.light22FactorHigh
                             : profile_.light22Factor;
        // The increase is cut to a multiple of 4, so that it splits into whole quarters. From 410
        // with a factor of 1.5 it is 205, cut to 204, giving 614 and quarters of 51.
        exposure = e18.exposure + (static_cast<int>(e18.exposure * f) - e18.exposure) / 4 * 4;
    } else {
        const int e22Exposure = have22 ? e22.exposure : 0;
        exposure = e18.exposure + (e22Exposure - e18.exposure) / 4 * steps;
    }
    // An eighth of light 18's gain is added per light: 40 becomes 50 at light 20 and 60 at light
    // 22.
    double g = e18.gainIndex * (1 + 0.125 * steps);
    if (g > profile_.derivedGainLimit && run.light < 22 && have22) {
        // Light 22's pair was measured at the capped gain, so the exposure above already carries
        // what the cap took: adding the excess again put 19-21 past light 22, up to white. Between
        // two stored pairs, the gain follows them as the exposure does.
        g = e18.gainIndex + (static_cast<double>(e22.gainIndex) - e18.gainIndex) * steps / 4;
    } else if (g > profile_.derivedGainLimit) {
        // Gain beyond the limit is exchanged for exposure at 70 units per index. Gain 80 at light
        // 22 gives 120; with a limit of 100 the excess of 20 adds 1400.
        const int excess = static_cast<int>(g) - profile_.derivedGainLimit;
        exposure += excess * 70;
        g = profile_.derivedGainLimit;
        common::log::print("", 3, kLogCategory,
                           profile_.correctExposureText != nullptr
                               ? profile_.correctExposureText
                               : "CReaderDevice::CalibrateMicron: Correct Expose Value = %d",
                           excess);
    }
    if (profile_.derivedExposureLimit > 0)
        exposure = std::min(exposure, profile_.derivedExposureLimit);
    run.exposure =
        static_cast<std::uint16_t>(boundStoredExposure(clampExposure(exposure), run.videoMode));
    run.gain = static_cast<std::uint16_t>(g);
    run.colours = {e18.red, e18.greenRed, e18.blue, e18.greenBlue};
    // Lights 19 to 21 are stored as computed. Light 22 uses the values only as the start of a
    // brightness pass, but keeps light 18's colours, so it needs no colour pass.
    if (run.light < 22) {
        *measure = false;
        *store = true;
    } else {
        run.gainFixed = profile_.derivedLight22GainFixed;
        run.colourDone = true;
    }
    return 0;
}

// Repeats set, capture, judge and adjust until the target is met, the frame proves hopeless or the
// steps run out. On success run holds the settings to store, and the sensor has been given the
// same ones.
int ParallelCalibration::brightnessPass(Run& run, void* buffer, unsigned bytes, int width,
                                        int height) {
    const int brightCut = run.deviceType == 4 ? profile_.brightCutType4 : profile_.brightCut;
    for (;;) {
        ++run.counter;
        int res = sensor_.setCalibrationExposure(run.exposure);
        // Runs in each round, so it undoes any gain the last step proposed: for this light only
        // the exposure can move from frame to frame.
        if (run.light == profile_.forcedGainLight) {
            const int f = profile_.forcedGain;
            run.gain = static_cast<std::uint16_t>(f);
            run.colours = {f, f, f, f};
        }
        if (res == 0)
            res = writeGains(run);
        if (res != 0)
            return res;
        if (profile_.settleMs > 0)
            Sleep(static_cast<DWORD>(profile_.settleMs));  // the new settings reach the frames
        if (profile_.trialFormat != nullptr)
            common::log::print("", 3, kLogCategory, profile_.trialFormat, run.exposure,
                               run.colours.red, run.colours.blue, run.colours.greenRed,
                               run.colours.greenBlue);
        FrameAnalysis a;
        res = GetFrameAndAnalyse(buffer, bytes, width, height, brightCut, &a);
        if (res != 0) {
            logProfileLine(profile_, "Calibrate: Get Frame ERROR = %d", res);
            return res;
        }
        const TargetRow& row =
            targetRow(run.light, run.videoMode, run.colourKnown, run.deviceType, run.lightVersion);
        // The formula gives 150 for light 18 and 230 for light 22, 20 levels more per light.
        int target = row.target == kTargetByLight ? 20 * run.light - 210 : row.target;
        if (row.targetColourKnown >= 0 && run.colourKnown)
            target = row.targetColourKnown;
        // Analyse fills avruv only with centreWindow, so a row measuring it needs a profile that
        // has the window.
        const int measure = row.measure == Measure::Avr ? a.avr : a.avruv;
        // CalibrateBrightness overwrites both values; the checks below compare the step that was
        // measured with the one it proposes.
        const std::uint16_t gainBefore = run.gain, exposureBefore = run.exposure;
        const int error = CalibrateBrightness(target, measure, a.up, &run.gain, &run.exposure,
                                              run.gainFixed, row.tolerance, row.upTarget);
        // Too bright at the shortest exposure with a gain the search no longer lowers (glare,
        // or a light fault): no setting of this pair gives a frame a user can read, so the pair
        // fails rather than store one.
        if (exposureBefore <= kMinExposure && run.exposure <= kMinExposure &&
            run.gain >= gainBefore && tooBright(row, target, measure, a.up)) {
            logProfileLine(profile_,
                           "Calibrate: ERROR - the frame stays too bright at the shortest "
                           "exposure (%d * 100 us)",
                           static_cast<int>(exposureBefore));
            return kBadFrame;
        }
        // Its mirror: a frame no user reads at the longest exposure the search may take, with a
        // gain the search no longer raises (a dead lamp, a covered sensor, a black scene).
        // Stored, the pair would whiten every ordinary card.
        const int longest = clampExposure(std::numeric_limits<double>::max());
        if (unreadablyDark(a.mean) && exposureBefore >= longest && run.exposure >= exposureBefore &&
            run.gain <= gainBefore) {
            logProfileLine(profile_,
                           "Calibrate: ERROR - the frame stays too dark at the longest exposure "
                           "and highest gain (%d * 100 us)",
                           static_cast<int>(exposureBefore));
            return kBadFrame;
        }
        if (error == 0) {
            logProfileLine(profile_, "CalibrateMicron: OK");
            // Done by its rule on another step than the last frame's (back on the step before,
            // or an error that truncates to 0): the sensor gets the step the search stores.
            if (run.exposure == exposureBefore && run.gain == gainBefore)
                return 0;
            // The gains are written even if the exposure fails, and the exposure's error takes
            // precedence in the result.
            const int exposed = sensor_.setCalibrationExposure(run.exposure);
            const int gained = writeGains(run);
            return exposed != 0 ? exposed : gained;
        }
        if (run.counter >= profile_.iterations) {
            // Out of steps on a frame still white or black (a glare or a dark scene the steps
            // did not take the search far enough for): the pair fails rather than store a step
            // no frame showed readable.
            if (unreadablyDark(a.mean) || unreadablyBright(a.mean)) {
                logProfileLine(profile_,
                               "Calibrate: ERROR - out of steps on a frame no user reads "
                               "(level %d)",
                               a.mean);
                return kBadFrame;
            }
            // Out of steps: the step the search reached is what it stores; the sensor gets it
            // too, so that its frames after the calibration are the stored pair's.
            const int exposed = sensor_.setCalibrationExposure(run.exposure);
            const int gained = writeGains(run);
            return exposed != 0 ? exposed : gained;
        }
    }
}

// Balances the colour gains frame by frame. As new gains change the level, a brightness pass
// follows with the colours known, except for lights 18 to 22.
int ParallelCalibration::colourPass(Run& run, void* buffer, unsigned bytes, int width, int height) {
    logProfileLine(profile_, "CalibrateMicron: COLOR CALIBRATION");
    // Starts a fresh budget that the closing brightness pass goes on using: together they get
    // profile_.iterations frames, though that pass always takes at least one.
    run.counter = 0;
    struct Tried {
        ColourGains gains;
        int error;
    };
    // The last three proposals, enough to notice gains that go round in a small circle. Each is
    // stored with the error of the frame that led to it, which was taken with the gains before it.
    std::deque<Tried> history;
    const bool derived = run.light >= 18 && run.light <= 22;
    for (;;) {
        ++run.counter;
        int res = writeGains(run);
        if (res != 0)
            return res;
        if (profile_.wbSetParamsFormat != nullptr)
            common::log::print("", 3, kLogCategory, profile_.wbSetParamsFormat, run.colours.red,
                               run.colours.blue, run.colours.greenRed, run.colours.greenBlue);
        FrameAnalysis a;
        res = GetFrameAndAnalyse(buffer, bytes, width, height, profile_.brightCut, &a);
        if (res != 0) {
            logProfileLine(profile_, "Calibrate: Get Frame ERROR = %d", res);
            return res;
        }
        if (CalibrateWB(a.avr, a, &run.colours) == 0)
            break;
        const int error = std::abs(a.avr - a.red) + std::abs(a.avr - a.greenRed) +
                          std::abs(a.avr - a.blue) + std::abs(a.avr - a.greenBlue);
        const bool repeat = std::any_of(history.begin(), history.end(),
                                        [&](const Tried& t) { return t.gains == run.colours; });
        // The newest remembered error belongs to the frame before this one. If it was 20 and this
        // frame has 12, the gains of this frame improved things and are kept; otherwise the
        // repeated proposal stands. A repeat implies a non-empty history, so back() is valid.
        if (repeat) {
            logProfileLine(profile_, "Calibrate: STOP COLOR (REPEAT)");
            // The newest remembered set is the one this frame was taken with.
            if (history.back().error > error)
                run.colours = history.back().gains;
            break;
        }
        history.push_back({run.colours, error});
        if (history.size() > 3)
            history.pop_front();
        // Out of steps: the latest proposal stays in run and is stored by CalibrateV, without the
        // closing brightness pass.
        if (run.counter >= profile_.iterations)
            return 0;
    }
    run.colourDone = true;
    if (derived)
        return 0;
    // From here targetRow can choose rows meant for balanced colours, and targetColourKnown
    // replaces the row's target.
    run.colourKnown = true;
    return brightnessPass(run, buffer, bytes, width, height);
}

int ParallelCalibration::store(const Run& run, std::uint64_t startMs) {
    common::log::print("", 3, kLogCategory, profile_.allTimeFormat,
                       static_cast<long>(platform::clock::nowMs() - startMs), run.exposure,
                       run.gain, run.colours.red, run.colours.greenRed, run.colours.blue,
                       run.colours.greenBlue);
    common::log::print("", 3, kLogCategory, profile_.saveText);
    CalibrationEntry entry{};
    entry.videoMode = run.videoMode;
    // Light 13 shares the entry of light 4, which is where lookUpLight sends it on a restore.
    entry.lightMode = run.light == 13 ? 4 : run.light;
    entry.exposure = run.exposure;
    entry.gainIndex = run.gain;
    entry.red = static_cast<std::uint16_t>(run.colours.red);
    entry.blue = static_cast<std::uint16_t>(run.colours.blue);
    entry.greenBlue = static_cast<std::uint16_t>(run.colours.greenBlue);
    entry.greenRed = static_cast<std::uint16_t>(run.colours.greenRed);
    return table_.AppendCalibrationEntry(entry);
}

// Calibrates and stores one pair. Returns 0 or the first error met; a failure before store leaves
// the table without a new entry. The result of the final append is returned as it is.
int ParallelCalibration::CalibrateV(int lightMode, int videoMode) {
    // Claimed before the device mutex and kept until the function returns, so a refused run ends
    // before the sensor is touched.
    const CCamVideoChip::CalibrationRun hold(table_,
                                             (std::string(profile_.name) + "::CalibrateV").c_str());
    if (hold.refused())
        return CCamVideoChip::kCalibrationRunning;
    Run run;
    run.light = lightMode;
    run.videoMode = videoMode;
    run.lightVersion = sensor_.lightVersion();
    run.deviceType = sensor_.calibrationDeviceType();
    run.exposure = static_cast<std::uint16_t>(profile_.startExposure);
    run.gain = static_cast<std::uint16_t>(profile_.startGainIndex);
    const int c = profile_.startColourGain;
    run.colours = {c, c, c, c};
    // An error left from the previous pair would make the first step interpolate toward settings
    // of another light or mode.
    memory_ = BrightnessMemory{};
    std::unique_lock<std::recursive_mutex> lock;
    bool modeChecked = false;
    // A mode the sensor refuses ends the calibration with the refusal before any frame: frames
    // of the mode asked for would never come, and the capture's recovery would slow the sensor
    // for good. A pair that takes no frame (skipped, or derived from stored ones) goes on.
    int modeRefusal = 0;
    // Runs at most once per calibration, as modeChecked records, and keeps the refusal for later,
    // when it is known whether the pair needs frames at all.
    const auto changeMode = [&] {
        modeChecked = true;
        if (sensor_.currentVideoMode() == videoMode)
            return;
        modeRefusal = sensor_.changeVideoMode(videoMode);
        logProfileLine(profile_, "CalibrateV: setVideoMode - %d ", videoMode);
    };
    // Some profiles need the mode set before anything else, so the lock is taken early. It is
    // declared outside this block because it has to last until the pair is stored.
    if (profile_.modeChangeFirst) {
        if (deviceMutex_ == nullptr)
            return kNoMutex;
        lock = std::unique_lock(*deviceMutex_);
    }
    logProfileLine(profile_, "CalibrateV: -------Light = %d     ", lightMode);
    if (profile_.modeChangeFirst)
        changeMode();
    // In this mode a single light is calibrated; others report success without an entry. With
    // modeChangeFirst the mode has already been switched by then.
    if (videoMode == profile_.onlyLight.videoMode && lightMode != profile_.onlyLight.light)
        return 0;
    applyStartRules(run);
    const std::uint64_t startMs = platform::clock::nowMs();
    std::int32_t width = 0, height = 0, bytes = 0;
    const int sized = VideoModeToFrameSize(videoMode, &width, &height, &bytes);
    if (sized != 0)
        return sized;
    if (deviceMutex_ == nullptr)
        return kNoMutex;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(bytes));
    // Already held when the mode was changed first; locking it again through a second unique_lock
    // would be pointless.
    if (!lock.owns_lock())
        lock = std::unique_lock(*deviceMutex_);
    if (!modeChecked)
        changeMode();
    // Colours taken over by a start rule count as balanced, so the colour pass is skipped. This
    // must precede deriveLights, which may set the flag itself.
    run.colourDone = run.colourKnown;
    bool measure = true, straightToStore = false;
    int res = deriveLights(run, &measure, &straightToStore);
    if (res != 0)
        return res;
    const bool colourPassRuns =
        !straightToStore && !run.colourDone && profile_.colourPassLights.contains(run.light);
    // Decided before the first capture: the refusal is passed on only if one of the passes would
    // need a frame in this mode.
    if (modeRefusal != 0 && (measure || colourPassRuns))
        return modeRefusal;
    const unsigned byteCount = static_cast<unsigned>(bytes);
    if (measure) {
        res = brightnessPass(run, buffer.data(), byteCount, width, height);
        if (res != 0)
            return res;
    }
    // brightnessPass leaves colourDone alone, so this decides the same way as colourPassRuns
    // above.
    if (!straightToStore && !run.colourDone && profile_.colourPassLights.contains(run.light)) {
        res = colourPass(run, buffer.data(), byteCount, width, height);
        if (res != 0)
            return res;
    }
    // A light derived without a frame leaves the sensor as it stores it, as a measured one does:
    // the frames right after the calibration are the pair's, not the previous pair's.
    if (straightToStore) {
        res = sensor_.setCalibrationExposure(static_cast<unsigned>(restoredExposure(run.exposure)));
        if (res == 0)
            res = writeGains(run);
        if (res != 0)
            return res;
    }
    return store(run, startMs);
}

// ---- RestoreSettings ----

int ParallelCalibration::lookUpLight(int videoMode, int lightMode, int level,
                                     bool* light27Missing) const {
    *light27Missing = false;
    // Maps the light asked for to the one whose entry is used, given a level already clamped to 1
    // to 10.
    switch (lightMode) {
        case 4:
        case 11:
        case 12:
        case 13:
            return 4;
        case 17:
            return 1;
        case 18:
            // Levels 1 to 5 select lights 18 to 22, and higher levels stay at 22.
            return level <= 5 ? 17 + level : 22;
        case 27:
            if (profile_.restoreExposureOnly)
                return 2;
            // A table without light 27 falls back to light 2, and the flag lets RestoreSettings
            // shorten the exposure for that case.
            if (findEntry(videoMode, 27, nullptr))
                return 27;
            logProfileLine(profile_, "RestoreSettings: Old calibration, back to previous");
            *light27Missing = true;
            return 2;
        case 3:
            if (profile_.restoreExposureOnly)
                return level == 6 ? 30 : 3;
            // Level 6 of light 3 is light 30 itself, if it is stored; the other levels start from
            // light 3's entry.
            return level == 6 && findEntry(videoMode, 30, nullptr) ? 30 : 3;
        default:
            return lightMode;
    }
}

// Writes a stored pair to the sensor, adapted to the level. A pair that is not in the table is
// logged and returns 0 with the sensor's settings unchanged.
int ParallelCalibration::RestoreSettings(int videoMode, int lightMode, int level) {
    if (deviceMutex_ == nullptr)
        return kNoMutex;
    std::lock_guard lock(*deviceMutex_);
    if (table_.calibrationRunsElsewhere((std::string(profile_.name) + "::RestoreSettings").c_str()))
        return CCamVideoChip::kCalibrationRunning;
    if (profile_.waitFrameGap) {
        const auto since = static_cast<int>(platform::clock::nowMs() - sensor_.lastFrameEndMs());
        logProfileLine(profile_, "RestoreSettings: nFrameTime = %d", since);
        // Leaves a few milliseconds after the last frame's end before registers change. With a gap
        // of 5 and 3 ms passed it sleeps 4 ms, so at least the gap has gone by in total.
        const int gap = sensor_.alternateInterface() ? 8 : 5;
        if (since < gap) {
            logProfileLine(profile_, "RestoreSettings: wait Time start %d", gap - 1);
            Sleep(static_cast<DWORD>(gap - 1));
            logProfileLine(profile_, "RestoreSettings: wait Time end");
        }
    }
    logProfileLine(profile_, "RestoreSettings: START");
    const int k = std::clamp(level, 1, 10);
    bool light27Missing = false;
    int light = lookUpLight(videoMode, lightMode, k, &light27Missing);
    logProfileLine(
        profile_,
        "RestoreSettings: Calibration data for Video Mode 0x%X and Light Mode 0x%X  (Gain = "
        "%d) ",
        videoMode, light, k);
    std::uint8_t index = 0;
    // light is passed by address as well, so the checks further down see whatever light the lookup
    // leaves there.
    if (!table_.FindRestoreEntry(videoMode, lightMode, light, nullptr, &index, &light)) {
        logProfileLine(profile_, "RestoreSettings: ERROR - Calibration data was not found");
        return 0;
    }
    const CalibrationEntry entry = table_.calibrationEntry(index);
    // Checked before any register is written, so a damaged or foreign entry cannot be half
    // applied. A negative largestStoredGain means the profile uses largestGainIndex instead.
    if (!CCamVideoChip::storedEntryInRange(
            entry,
            {profile_.largestStoredGain >= 0 ? profile_.largestStoredGain
                                             : profile_.largestGainIndex,
             profile_.largestColourGain, profile_.exposureCeiling, profile_.storedGainBits},
            (std::string(profile_.name) + "::RestoreSettings").c_str()))
        return kBadArgument;
    logProfileLine(profile_, "RestoreSettings:    Exposure = %d * 100 us", entry.exposure);
    logProfileLine(profile_, "RestoreSettings:    Gain = 0x%X   (0-87)", entry.gainIndex);
    logProfileLine(profile_, "RestoreSettings:    Blue = 0x%X", entry.blue);
    logProfileLine(profile_, "RestoreSettings:    Red = 0x%X", entry.red);
    logProfileLine(profile_, "RestoreSettings:    GreenBlue = 0x%X", entry.greenBlue);
    logProfileLine(profile_, "RestoreSettings:    GreenRed = 0x%X", entry.greenRed);
    int exposure = entry.exposure;
    int gain = entry.gainIndex;
    ColourGains colours{entry.red, entry.greenRed, entry.blue, entry.greenBlue};
    CalibrationEntry e30;
    if (profile_.restoreExposureOnly)
        return restoreExposure(videoMode, lightMode, k, entry);
    // Without a light-30 entry, light 3 climbs by fixed steps per level, none at level 1. The call
    // also fills e30 for the branch below, which therefore needs lightMode to be 3.
    if (lightMode == 3 && !findEntry(videoMode, 30, &e30)) {
        const int step = videoMode == 19 && profile_.light3ExposureStepMode19 > 0
                             ? profile_.light3ExposureStepMode19
                             : profile_.light3ExposureStep;
        gain += profile_.light3GainStep * (k - 1);
        exposure += step * (k - 1);
        // Gain over the ceiling is exchanged for exposure. A stored gain of 60 with a step of 4
        // reaches 80 at level 6; with a ceiling of 70 the excess of 10 is multiplied by
        // exposurePerGainAboveCeiling.
        if (gain > profile_.light3GainCeiling) {
            exposure += profile_.exposurePerGainAboveCeiling * (gain - profile_.light3GainCeiling);
            gain = profile_.light3GainCeiling;
        }
    } else if (lightMode == 3 && k != 6) {
        // Moves by fifths of the distance to light 30. From 200 toward 700, level 3 gives 200 + 2
        // * 100 = 400, and level 10 goes past light 30 to 1100. Level 6 is excluded because its
        // entry already is light 30's.
        exposure = entry.exposure + (k - 1) * ((e30.exposure - entry.exposure) / 5);
    }
    if (lightMode == 3 && !(k == 6 && light == 30)) {
        logProfileLine(profile_, "RestoreSettings:    nGainUV = %d (1-10)", k);
        logProfileLine(profile_, "RestoreSettings:    Exposure = %d * 100 us", exposure);
        logProfileLine(profile_, "RestoreSettings:    Gain = 0x%X   (0-87)", gain);
    }
    // For light 17 the entry only has to exist and be in range: exposure and gains are replaced,
    // and each level adds 200 units of exposure.
    if (lightMode == 17) {
        exposure = profile_.light17ExposureBase + 200 * k;
        gain = 63;
        colours = {63, 63, 63, 63};
    }
    // Applies when light 2's entry stands in for light 27: device type 1 then gets 70 percent of
    // the stored exposure, 143 for 205.
    if (lightMode == 27 && light27Missing && profile_.light27ShortenOnType1 &&
        sensor_.calibrationDeviceType() == 1)
        exposure = static_cast<int>(0.7 * entry.exposure);
    int res = 0;
    const BayerChannel order[4] = {BayerChannel::Blue, BayerChannel::Red, BayerChannel::GreenBlue,
                                   BayerChannel::GreenRed};
    for (BayerChannel c : order) {
        const int reg = profile_.gainRegisters[static_cast<int>(c)];
        const std::uint16_t value = sensor_.gainRegisterValue(gain, colours.channel(c));
        // Registers that already hold the value are skipped. Results are combined bit by bit, so a
        // non-zero res says that some write failed but need not be one particular error code.
        if (value != sensor_.gainRegisterShadow(reg))
            res |= sensor_.writeGainRegister(reg, value);
    }
    sensor_.setCalibrationExposure(static_cast<unsigned>(restoredExposure(exposure)));
    return res;
}

// Restore for profiles with restoreExposureOnly: the level changes the exposure alone, and gain
// and colours come straight from the entry.
int ParallelCalibration::restoreExposure(int videoMode, int lightMode, int k,
                                         const CalibrationEntry& entry) {
    int exposure = entry.exposure;
    CalibrationEntry e30;
    // Level 6 needs no step, since lookUpLight has already chosen light 30's entry for it. The
    // other levels move by fifths as in RestoreSettings, past light 30 from level 7 on.
    if (lightMode == 3 && k != 6) {
        // Without a light-30 entry there is nothing to move toward: the light-3 exposure stays.
        if (findEntry(videoMode, 30, &e30))
            exposure += (k - 1) * ((e30.exposure - exposure) / 5);
        logProfileLine(profile_, "RestoreSettings:    nGainUV = %d (1-10)", k);
        logProfileLine(profile_, "RestoreSettings:    Exposure = %d * 100 us", exposure);
    }
    ColourGains colours{entry.red, entry.greenRed, entry.blue, entry.greenBlue};
    int together = 0;
    // When the sensor does not take the gains together, each register is written, without
    // comparing it with its shadow first.
    if (!sensor_.setColourGains(entry.gainIndex, colours, &together)) {
        for (BayerChannel c : profile_.calibrationWriteOrder)
            sensor_.writeGainRegister(
                profile_.gainRegisters[static_cast<int>(c)],
                sensor_.gainRegisterValue(entry.gainIndex, colours.channel(c)));
    }
    sensor_.setCalibrationExposure(static_cast<unsigned>(restoredExposure(exposure)));
    return 0;  // as the sensor's callers expect: a restore never fails them
}

// ---- FastCalibrateV ----

int ParallelCalibration::FastCalibrateV(std::uint8_t kind, std::uint32_t* exposureOut,
                                        unsigned level) {
    // A quick correction of the running exposure, without frames or table. Kind 0 goes by level, 1
    // reports the exposure, 2 and 3 step up and down, and other kinds do nothing. The result is 0
    // in each case.
    if (deviceMutex_ == nullptr)
        return 0;
    std::lock_guard lock(*deviceMutex_);
    logProfileLine(profile_, "FastCalibrateV: START");
    // Read once under the lock; a move is relative to this value.
    const int exposure = static_cast<int>(sensor_.calibrationExposure());
    auto move = [&](int delta, DWORD settleMs) {
        // Kept where the exposure arithmetic holds: at least one unit, at most the ceiling.
        sensor_.setCalibrationExposure(static_cast<unsigned>(
            std::clamp(exposure + delta, kMinExposure, profile_.exposureCeiling)));
        // The wait happens with the device mutex held, so other users of the mutex stay out until
        // the new exposure has settled.
        if (settleMs != 0)
            Sleep(settleMs);
    };
    switch (kind) {
        case 0:
            // Levels from 205 to 215 are a dead band that keeps the exposure from flickering. 200
            // adds 10 units, while 230 takes away 20 and waits 50 ms; the step down is larger so
            // that glare fades faster.
            if (level < 205)
                move(10, 0);
            else if (level > 215)
                move(-20, 50);
            break;
        case 1:
            if (exposureOut != nullptr)
                *exposureOut = static_cast<std::uint32_t>(exposure);
            break;
        case 2:
            move(10, 10);
            break;
        case 3:
            move(-profile_.fastStepDown, 50);
            break;
        default:
            break;
    }
    return 0;
}

}  // namespace ci
