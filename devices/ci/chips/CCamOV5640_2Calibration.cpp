// The OV5640 sensor driver's exposure and colour calibration of one (light, video mode, camera)
// case: a brightness search over exposure and gain, then the sensor's own white balance.
#include <platform/Time.h>
#include <platform/win32.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "ComponentCommon.h"
#include "chips/CCamOV5640_2.h"
#include "chips/MipiCalibration.h"
#include "chips/MipiRules.h"
#include "logging/Log.h"

namespace ci {
namespace {

// The limit covers both brightness searches of a run, before and after the colour step, because
// the pass counter is not reset between them.
constexpr int kPasses = 50;
// Time given to new exposure, gain and colour values to take effect before a frame is measured. It
// is paid on each pass, so 50 passes cost at least 15 seconds.
constexpr unsigned kSettleMs = 300;
constexpr unsigned kWhiteBalanceMs = 2000;
constexpr int kGainCap = 255;
constexpr int kExposureCap = CCamOV5640_2::kLongestStoredExposure;
constexpr std::uint16_t kStartColour = 0x5B0;
// The shortest exposure the search and the table hold: at 0 the sensor integrates nothing, and
// a search that reached it could not leave (0 times any factor is 0).
constexpr std::uint16_t kShortestExposure = 1;

// Drops the fraction and goes through a signed 64-bit value, because converting a negative double
// straight to an unsigned type is undefined. A negative result wraps instead, -1.0 to 65535, and
// the caps below then bring it into range.
std::uint16_t to16(double value) {
    return static_cast<std::uint16_t>(static_cast<std::int64_t>(value));
}
// The gain is written to the sensor as a single byte, so a larger value would wrap: 260 would
// arrive as 4.
std::uint16_t capGain(std::uint16_t g) {
    return std::min<std::uint16_t>(g, kGainCap);
}
std::uint16_t capExposure(std::uint16_t e) {
    return std::min<std::uint16_t>(e, kExposureCap);
}

bool oneOf(int value, std::initializer_list<int> set) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

// The settings a calibration run moves.
struct Settings {
    std::uint16_t gain = 20;
    std::uint16_t exposure = 140;
    std::uint16_t red = kStartColour;
    std::uint16_t greenBlue = kStartColour;
    // The greenBlue value only travels from and to the calibration table; the sensor writes in
    // CalibrateV use red, greenRed and blue.
    std::uint16_t greenRed = kStartColour;
    std::uint16_t blue = kStartColour;
    void takeColours(const CalibrationEntry& e) {
        red = e.red;
        greenBlue = e.greenBlue;
        greenRed = e.greenRed;
        blue = e.blue;
    }
};

struct GainAndExposure {
    std::uint16_t gain = 0;
    std::uint16_t exposure = 0;
    bool operator==(const GainAndExposure& o) const {
        return gain == o.gain && exposure == o.exposure;
    }
};

// What one search aims at. With a saturation of 0 the level decides: avruv if useAvruv is set,
// else avr, and tolerance is in hundreds of grey levels, so 0.025 accepts a difference of up to 2.
// With a positive saturation the share of saturated pixels decides, and 0.005 accepts less than
// 0.05 percentage points.
struct Target {
    int target;
    bool useAvruv;
    double tolerance;
    double saturation;
};

// The order of the tests matters. Lights above the wbKnown test have one target for the whole run;
// those below it are first brought to a mean of 180, which leaves room below saturation for the
// white balance, and aim at their saturation share once the colours are known. For lights 18 to 22
// the target climbs by 20 per light, from 150 to 230.
Target targetFor(int light, int deviceType, bool wbKnown) {
    if (oneOf(light, {4, 11, 12, 13}))
        return {150, false, 0.025, 0};
    if (light == 3)
        return {deviceType == 30 ? 30 : 150, true, 0.025, 0};
    if (light == 30)
        return {deviceType == 30 ? 80 : 230, true, 0.025, 0};
    if (light >= 18 && light <= 22)
        return {20 * light - 210, false, 0.025, 0};
    if (light == 27)
        return {deviceType == 21 ? 170 : 150, false, 0.025, 0};
    if (!wbKnown)
        return {180, false, 0.02, 0};
    if (oneOf(light, {2, 8, 9, 10}))
        return {240, false, 0.005, 0.07};
    if (light == 23 || light == 24) {
        const double s = oneOf(deviceType, {30, 53, 54}) ? 0.1 : deviceType == 21 ? 0.3 : 0.4;
        return {240, false, 0.005, s};
    }
    return {240, false, 0.005, 0.15};
}

}  // namespace

// Takes one frame through GetRawFrame and derives the figures CalibrateBrightness steers by. On
// failure the saturated share and the channel means are 0, while avruv keeps the caller's value,
// so the caller must initialise it.
int CCamOV5640_2::GetFrameAndAnalyse(std::uint8_t* buffer, unsigned byteCount, int width,
                                     int height, double* saturated, int* avr, int* avruv, int* r,
                                     int* gr, int* b, int* gb, int lightMode) {
    *saturated = 0;
    *avr = *r = *gr = *b = *gb = 0;
    // Pixels below this level count as unlit. The lower value serves the one device type whose
    // targets for lights 3 and 30 are as low as 30 and 80, where a threshold of 70 would discard
    // most of the picture.
    const int threshold = m_deviceType == 30 && (lightMode == 3 || lightMode == 30) ? 15 : 70;
    const int result = GetRawFrame(buffer, byteCount);
    if (result != 0) {
        logLine("CCamOV5640_2::GetFrameAndAnalyse: ERROR - could not get frame %d", result);
        return result;
    }
    // A frame shorter than its size leaves nothing sound to measure.
    if (width <= 0 || height <= 0 ||
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > byteCount)
        return -2;
    // The matrix only wraps the caller's buffer without copying it, so the buffer must outlive it.
    const cv::Mat image(height, width, CV_8UC1, buffer);
    cv::Mat histogram;
    const int channels[] = {0};
    const int bins[] = {256};
    const float range[] = {0.0f, 256.0f};
    const float* ranges[] = {range};
    // The upper end of the range is exclusive, so 256 is needed to count the value 255. The bins
    // are floats, which hold whole counts exactly up to 16,777,216, more than a full 2592 x 1944
    // frame has.
    cv::calcHist(&image, 1, channels, cv::Mat(), histogram, 1, bins, ranges);
    std::uint64_t bright = 0;
    std::uint64_t dark = 0;
    for (int i = 240; i < 256; ++i)
        bright += static_cast<std::uint64_t>(histogram.at<float>(i));
    for (int i = 0; i < threshold; ++i)
        dark += static_cast<std::uint64_t>(histogram.at<float>(i));

    double f = 0.1;
    if (oneOf(m_deviceType, {21, 34, 68}))
        f = 0.15;
    else if (oneOf(m_deviceType, {53, 54}))
        f = 0.2;
    // The margin is cut from each side. With 0.1, a 2592 x 1944 frame loses 259 columns and 194
    // rows per side, and the mean is taken over the remaining 2074 x 1556 pixels.
    const int mx = static_cast<int>(f * width);
    const int my = static_cast<int>(f * height);
    if (width - 2 * mx > 0 && height - 2 * my > 0)
        *avruv =
            static_cast<int>(cv::mean(image(cv::Rect(mx, my, width - 2 * mx, height - 2 * my)))[0]);

    // The share is relative to the lit pixels, so an unlit background does not dilute it: of
    // 1,000,000 pixels with 700,000 dark and 30,000 at 240 or above, it is 30,000 / 300,000 = 0.1.
    // When less than a fifth of the frame is lit it stays 0, which makes CalibrateBrightness steer
    // by the mean level instead.
    const double lit = static_cast<double>(byteCount) - static_cast<double>(dark);
    if (lit / byteCount >= 0.2)
        *saturated = static_cast<double>(bright) / (lit == 0 ? 1.0 : lit);

    // BGGR: sums [row parity][column parity].
    std::uint64_t sum[2][2] = {};
    std::uint32_t count[2][2] = {};
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = buffer + static_cast<std::size_t>(y) * width;
        for (int x = 0; x < width; ++x) {
            if (row[x] > threshold) {
                sum[y & 1][x & 1] += row[x];
                ++count[y & 1][x & 1];
            }
        }
    }
    // The extra 1 in the divisor keeps a channel without lit pixels from dividing by zero; it
    // yields 0. The price is a slightly low mean: 100 pixels of 200 give 20000 / 101 = 198.
    const auto mean = [&](int py, int px) {
        return static_cast<int>(sum[py][px] / (static_cast<std::uint64_t>(count[py][px]) + 1));
    };
    *b = mean(0, 0);
    *gb = mean(0, 1);
    *gr = mean(1, 0);
    *r = mean(1, 1);
    *avr = (*r + *gr + *b + *gb) / 4;
    logLine(
        "CCamOV5640_2::GetFrameAndAnalyse:  Up = %5.6f   AVR = %3d   AVRUV = %3d   R:%-3d "
        "B:%-3d Gr:%-3d Gb:%-3d",
        *saturated, *avr, *avruv, *r, *b, *gr, *gb);
    return 0;
}

// Moves gain and exposure in place by one step and relies on m_prevGain, m_prevExposure and
// m_prevDifference from the step before. While the difference keeps its sign the settings are
// scaled or stepped towards the target; once it flips, the target lies between the last two
// settings and the step interpolates. The caller must clear the three members before a new case,
// since a gain and exposure of 0 mark the first step.
int CCamOV5640_2::CalibrateBrightness(int target, int measured, double saturated,
                                      std::uint16_t* gain, std::uint16_t* exposure, int,
                                      int exposureLimit, bool gainHeld, bool* gainOnly,
                                      double tolerance, double saturationTarget) {
    // Within the constant and the caller's limit, whichever is lower.
    const auto capE = [exposureLimit](std::uint16_t value) {
        // std::clamp requires the lower bound not to exceed the upper one, hence the floor of 1 on
        // the limit.
        return std::clamp<std::uint16_t>(capExposure(value), kShortestExposure,
                                         static_cast<std::uint16_t>(std::max(exposureLimit, 1)));
    };
    std::uint16_t& g = *gain;
    std::uint16_t& e = *exposure;
    std::uint16_t& gp = m_prevGain;
    std::uint16_t& ep = m_prevExposure;
    std::int32_t& dp = m_prevDifference;
    const auto done = [] {
        logLine("CCamOV5640_2::CalibrateBrightness: CALIBRATION OK");
        return 0;
    };
    // A previous difference of 0 never counts as a change of sign.
    const auto signChange = [&](double d) { return (dp < 0 && d > 0) || (dp > 0 && d < 0); };
    // Finds where the straight line through the last two measurements crosses zero, so each
    // setting is weighted by the other one's difference. Exposure 200 with +30, then 260 with -10,
    // gives (260 * 30 + 200 * 10) / 40 = 245. If both differences are 0 the current value stands.
    const auto interpolate = [&](double v, double vp, double d) {
        const double a = std::fabs(static_cast<double>(dp));
        const double b = std::fabs(d);
        if (a + b == 0)
            return v;
        return std::trunc((v * a + vp * b) / (a + b));
    };
    // Stores the difference for the next step and returns it. The fraction is dropped, so a
    // remaining saturation difference below one percentage point comes back as 0, which CalibrateV
    // takes as the end of the search.
    const auto finish = [&](double d) {
        dp = static_cast<std::int32_t>(d);
        return dp;
    };
    // Positive means too dark, negative too bright.
    double D = static_cast<double>(target) - measured;

    if (saturationTarget <= 0) {
        if (std::fabs(D / 100) < tolerance)
            return done();
        // The settings are kept aside because the interpolation below still needs the older pair
        // in gp and ep; only after the move may these take the current values.
        const std::uint16_t oldG = g;
        const std::uint16_t oldE = e;
        if (*gainOnly) {
            const double f = 1 + 0.25 * D / 255;
            if (gp == 0) {
                gp = g;
                g = capGain(to16(g * f));
            } else {
                if (signChange(D))
                    g = capGain(gainHeld ? g : to16(interpolate(g, gp, D)));
                else
                    g = capGain(to16(g * f));
                // A step that lands on the gain held before the last step has nothing finer left
                // to try. Reporting 0 ends the search instead of letting it swing between two
                // values until the passes run out.
                if (g == gp)
                    D = 0;
                gp = oldG;
            }
            return finish(D);
        }
        double fe = 1 + D / 255;
        // The gain reacts with a quarter of the exposure's strength, so exposure does most of the
        // work. A difference of 102 turns exposure 140 into 196 (factor 1.4) but gain 40 only into
        // 44 (factor 1.1).
        const double fg = gainHeld ? 1 : 1 + 0.25 * D / 255;
        if (gp == 0 && ep == 0) {
            gp = g;
            ep = e;
            g = capGain(to16(g * fg));
            e = capE(to16(e * fe));
            return finish(D);
        }
        if (signChange(D)) {
            g = capGain(gainHeld ? g : to16(interpolate(g, gp, D)));
            e = capE(to16(interpolate(e, ep, D)));
        } else {
            g = capGain(to16(g * fg));
            if (e >= 1200)
                fe *= 1.4;
            e = capE(to16(e * fe));
        }
        // As in the gain-only search, but both values must be back at the earlier pair before the
        // search gives up.
        if (e == ep && g == gp)
            D = 0;
        gp = oldG;
        ep = oldE;
        return finish(D);
    }

    // With practically no saturated pixels the share cannot tell how far the picture is from its
    // target, so the mean level steers until highlights appear. Frames that are mostly dark also
    // come here, as their share is reported as 0.
    if (saturated < 0.001) {
        const double fg = 1 + 0.5 * D / 255;
        const auto s = static_cast<std::uint16_t>(to16(g * fg) - g);
        const std::uint16_t oldG = g;
        const std::uint16_t oldE = e;
        const bool first = gp == 0 && (*gainOnly || ep == 0);
        if (first)
            g = static_cast<std::uint16_t>(s > 3 ? g + s : g + 3);
        else {
            g = static_cast<std::uint16_t>(s < 3 ? g + s : g + 3);
            gp = oldG;
            if (!*gainOnly)
                ep = oldE;
        }
        g = capGain(g);
        if (!*gainOnly)
            e = capE(to16(e * (1 + D / 255)));
        return finish(D);
    }

    // From here the difference is in percentage points of saturated pixels: a target of 0.15 and a
    // measured 0.05 give 10.
    const double X = (saturationTarget - saturated) * 100;
    if (std::fabs(saturationTarget * 100 - saturated * 100) < 10 * tolerance)
        return done();
    const double fg = 1 + X / 100;
    auto s = static_cast<std::uint16_t>((static_cast<std::int64_t>(g * fg) & 0xFF) - g);
    // Limits a gain move to 3 and stops at 0. When the gain should fall, s has wrapped to a large
    // unsigned number, so the minimum makes it a full step of 3 and the sign of X gives the
    // direction: from gain 40, a difference of 10 leads to 43 and one of -10 to 37.
    const auto stepMove = [&] {
        const std::uint16_t step = std::min<std::uint16_t>(s, 3);
        if (X > 0)
            g = static_cast<std::uint16_t>(g + step);
        else
            g = step > g ? 0 : static_cast<std::uint16_t>(g - step);
    };
    const std::uint16_t oldG = g;
    const std::uint16_t oldE = e;
    if (*gainOnly) {
        // With the exposure fixed, a step of 0 would measure the same settings again, so the gain
        // moves by at least 1.
        if (s == 0)
            s = 1;
        if (gp == 0) {
            gp = g;
            stepMove();
            g = capGain(g);
            return finish(X);
        }
        // The last step was too bright and this one is less than two points short of the target:
        // close enough, and on the darker side.
        if (dp < 0 && X > 0 && X < 2)
            return done();
        // The mirror case: the previous gain was only about one point short and this one
        // overshoots, so the previous gain is taken back as the result.
        if (dp > 0 && X < 0 && dp < 2) {
            g = gp;
            return done();
        }
        if (signChange(X)) {
            g = to16(interpolate(g, gp, X));
        } else {
            stepMove();
            // The gain has nothing left to give, so the exposure joins the search. The flag
            // belongs to CalibrateV, and the change lasts for the rest of its run.
            if (g == 0)
                *gainOnly = false;
        }
        g = capGain(g);
        gp = oldG;
        return finish(X);
    }
    // Small differences get a steeper factor: 10 points give 1.4, while 50 give 1.5. The floor of
    // 0.4 below keeps one bright frame from collapsing the exposure; -20 points would otherwise
    // give 0.2.
    double fe = std::fabs(X) < 25 ? 1 + X / 25 : 1 + X / 100;
    fe = std::max(fe, 0.4);
    if (gp == 0 && ep == 0) {
        gp = g;
        ep = e;
        stepMove();
        g = capGain(g);
        e = capE(to16(e * fe));
        return finish(X);
    }
    if (signChange(X)) {
        g = to16(interpolate(g, gp, X));
        e = capE(to16(interpolate(e, ep, X)));
    } else {
        stepMove();
        g = capGain(g);
        e = capE(to16(e * fe));
    }
    gp = oldG;
    ep = oldE;
    return finish(X);
}

// The frame period stretches to the exposure, and the driver waits twice its read time-out for a
// frame: two periods within that wait.
int CCamOV5640_2::longestExposure() const {
    // The upper bound keeps the result within the 16 bits an exposure is stored in. The time-out
    // can change between calls, so CalibrateV asks once and uses that limit for its whole run.
    return std::min(0xFFFF, longestStretchedExposure(2 * m_readTimeout.load(), 0));
}

// Runs in three stages: the switch picks starting settings and flags for the light, the loop
// alternates brightness search and white balance on the sensor, and the result is appended to the
// table. A failed frame, gain write or colour step returns before the append, so nothing is stored
// for that case. Video mode 29 returns 0 without measuring or storing.
int CCamOV5640_2::CalibrateV(int lightMode, int videoMode, std::uint8_t camera) {
    const CalibrationRun hold(*this, "CCamOV5640_2::CalibrateV");
    if (hold.refused())
        return kCalibrationRunning;
    // However the calibration ends, the sensor no longer holds what the last restore put on it:
    // the next restore programs the pair again.
    struct ForgetRestored {
        CCamOV5640_2& chip;
        // Being declared after the calibration hold, this object is destroyed before it, so the
        // pair is forgotten while the hold still exists. A refused call returns earlier and leaves
        // the pair alone.
        ~ForgetRestored() { chip.forgetRestored(); }
    } const forget{*this};
    const std::uint16_t device = cameraDevice(camera);
    const int L = lightMode;
    const int t = m_deviceType;
    // Values left from another case would make the first step interpolate against settings that
    // have nothing to do with this light.
    m_prevGain = 0;
    m_prevExposure = 0;
    m_prevDifference = 0;
    const int longest = std::min(kExposureCap, longestExposure());
    Settings s;
    // wbKnown says the colours are usable and selects the final target; wbFinal skips the colour
    // step. gainHeld leaves the search mainly to the exposure, gainOnly leaves it to the gain.
    bool wbKnown = false;
    bool wbFinal = false;
    bool gainHeld = false;
    bool gainOnly = false;
    logLine("CCamOV5640_2::CalibrateV: -------Light = %d     ", L);
    if (videoMode == 29)
        return 0;

    // References are found by a plain scan: the table's own look-up maps light modes.
    const auto find = [&](int v, int l, CalibrationEntry* out) {
        return findCalibrationEntry(*this, m_deviceMutex, v, l, camera, out);
    };
    CalibrationEntry ref{};
    bool saveAtOnce = false;
    // Many lights start from the entry of another light, so the order of calibration matters: 1
    // before 24 before 23, 2 before 25 before 26, 18 before 11 before 12, and 30 before 3. Except
    // for lights 18 to 22, handled further down, references come from video mode 7. A missing
    // reference is no error; the run then goes on with the defaults.
    switch (L) {
        case 1:
            s.gain = 40;
            if (t == 21)
                s.exposure = 300;
            break;
        case 2:
            s.gain = 40;
            s.red = s.greenRed = s.blue = kStartColour;
            wbKnown = wbFinal = true;
            break;
        case 4:
        case 5:
        case 6:
        case 11:
        case 12:
        case 13:
            if (find(7, 1, &ref)) {
                s.takeColours(ref);
                wbKnown = true;
                logLine("CCamOV5640_2::CalibrateV: Copy WB from White Light = %d", L);
            }
            if (L == 4 || L == 13)
                s.exposure = 400;
            if (L == 11 && find(7, 18, &ref)) {
                s.exposure = ref.exposure;
                logLine("CCamOV5640_2::CalibrateV: Copy parameters from axial light = %d", L);
            }
            if (L == 12 && find(7, 11, &ref)) {
                s.gain = ref.gainIndex;
                s.exposure = ref.exposure;
                s.takeColours(ref);
                logLine("CCamOV5640_2::CalibrateV: Copy parameters from axial left light = %d", L);
                // Light 12 takes everything from light 11, so the sensor is not touched and no
                // frame is read.
                saveAtOnce = true;
            }
            wbFinal = wbKnown;
            break;
        case 24:
            if (find(7, 1, &ref)) {
                s.takeColours(ref);
                wbKnown = gainHeld = true;
                if (oneOf(t, {30, 32, 67})) {
                    s.exposure = 900;
                    s.gain = 30;
                } else if (oneOf(t, {34, 68, 57, 58})) {
                    s.exposure = 500;
                    s.gain = 25;
                } else {
                    s.exposure = 300;
                    s.gain = 21;
                }
                // On the listed device types the copied colours serve only the first search; the
                // white balance is then measured anew.
                wbFinal = !oneOf(t, {34, 68, 53, 54, 57, 58, 21});
            }
            break;
        case 23:
            if (find(7, 24, &ref)) {
                s.takeColours(ref);
                s.exposure = ref.exposure;
                s.gain = ref.gainIndex;
                wbKnown = gainOnly = true;
                logLine("CCamOV5640_2::CalibrateV: Copy parameters from white right light = %d", L);
            }
            wbFinal = wbKnown;
            // This device type measures its own white balance even when a reference was copied.
            // Setting wbKnown without one selects the saturation target from the first pass
            // instead of the interim mean of 180.
            if (t == 21) {
                wbFinal = false;
                wbKnown = true;
                gainHeld = false;
                gainOnly = true;
            }
            break;
        case 25:
            if (find(7, 2, &ref)) {
                s.takeColours(ref);
                wbKnown = true;
            }
            s.exposure = oneOf(t, {30, 32, 34, 67, 68, 57, 58}) ? 900 : 250;
            s.gain = 25;
            wbFinal = wbKnown;
            // These types take the exposure of light 23 if it is in the table, else 250, and reach
            // the target through the gain.
            if (oneOf(t, {53, 54, 21})) {
                gainOnly = true;
                if (find(7, 23, &ref))
                    s.exposure = ref.exposure;
            }
            break;
        case 26:
            if (find(7, 25, &ref)) {
                s.takeColours(ref);
                s.exposure = ref.exposure;
                s.gain = ref.gainIndex;
                wbKnown = wbFinal = gainOnly = true;
                logLine("CCamOV5640_2::CalibrateV: Copy parameters from IR left light = %d", L);
            }
            break;
        case 27:
            if (find(7, 2, &ref)) {
                s.takeColours(ref);
                wbKnown = wbFinal = true;
            }
            break;
        case 30:
            s.gain = 128;
            s.exposure = 500;
            s.red = 0x64C;
            s.blue = 0x462;
            s.greenBlue = s.greenRed = 0x400;
            // wbKnown can stay false here, because targetFor settles light 30 before it looks at
            // that flag.
            gainHeld = wbFinal = true;
            break;
        case 3:
            if (find(7, 30, &ref)) {
                s.gain = ref.gainIndex;
                s.takeColours(ref);
                wbKnown = wbFinal = gainHeld = true;
            }
            break;
        case 37:
        case 38:
            if (t == 21)
                s.exposure = 800;
            break;
        default:
            break;
    }

    const std::int64_t startMs = static_cast<std::int64_t>(platform::clock::nowMs());
    int result = 0;
    if (!saveAtOnce) {
        std::int32_t width = 0, height = 0, bytes = 0;
        result = VideoModeToFrameSize(videoMode, &width, &height, &bytes);
        if (result != 0)
            return result;
        std::vector<std::uint8_t> frame(static_cast<std::size_t>(bytes));
        // Every frame below is analysed as raw pixels.
        const JpegOffWhileMeasuring rawFrames(m_jpeg,
                                              [this](bool on) { return setJpegMode(on ? 1 : 0); });
        if (rawFrames.result() != 0)
            return rawFrames.result();
        // A failure here does not end the run; the code is kept in result and returned after the
        // append.
        if (m_videoMode[cameraIndex(device)] != videoMode) {
            result = SetVideoMode(videoMode);
            logLine("CCamOV5640_2::CalibrateV: setVideoMode - %d ", videoMode);
        }
        // Each colour gain has 12 bits, split into the low nibble of one register and the whole of
        // the next: 0x5B0 is written as 0x05 and 0xB0.
        const auto writeColours = [&] {
            WriteReg8(device, 0x3400, static_cast<std::uint8_t>((s.red >> 8) & 0x0F));
            WriteReg8(device, 0x3401, static_cast<std::uint8_t>(s.red));
            WriteReg8(device, 0x3402, static_cast<std::uint8_t>((s.greenRed >> 8) & 0x0F));
            WriteReg8(device, 0x3403, static_cast<std::uint8_t>(s.greenRed));
            WriteReg8(device, 0x3404, static_cast<std::uint8_t>((s.blue >> 8) & 0x0F));
            WriteReg8(device, 0x3405, static_cast<std::uint8_t>(s.blue));
        };
        // Light 18 starts at the colour step, then measures.
        bool skipPasses = false;
        if (L == 18) {
            if (find(videoMode, 4, &ref)) {
                s.exposure = ref.exposure;
                s.gain = ref.gainIndex;
            }
            // The skipped first search would have programmed these values, and the white balance
            // needs them on the sensor before it runs.
            CalcAndSetExpose(device, s.exposure);
            WriteReg8(device, ov5640::kGain, static_cast<std::uint8_t>(s.gain));
            writeColours();
            skipPasses = true;
        } else if (L >= 19 && L <= 22 && find(videoMode, 18, &ref)) {
            // Extrapolates from light 18: each light further adds a fifth of its exposure and an
            // eighth of its gain. For light 20, exposure 200 and gain 80 become 280 and 100.
            const int k = L - 18;
            const double e18 = ref.exposure;
            const double g18 = ref.gainIndex;
            s.exposure = to16(e18 / 5 * k + e18);
            double g = (g18 * 1.5 - g18) * 0.25 * k + g18;
            int excess = 0;
            // Gain beyond the register's range is traded for exposure at 70 units per gain step.
            // For light 22 with gain 180 and exposure 200, the gain comes to 270, so 15 steps are
            // left over and the exposure becomes 360 + 1050 = 1410, before the cap.
            if (g > 255) {
                excess = static_cast<int>(g - 255);
                g = 255;
            }
            s.gain = static_cast<std::uint8_t>(static_cast<int>(g));
            if (excess != 0) {
                logLine("CCamOV5640_2::CalibrateV: Correct expose Value = %d", excess);
                s.exposure = static_cast<std::uint16_t>(excess * 70 + s.exposure);
            }
            s.exposure = capExposure(s.exposure);
            s.takeColours(ref);
            gainHeld = wbFinal = true;
        }
        const bool held = gainHeld;
        std::uint8_t passes = 0;
        // Runs at most twice: the colour step sets wbFinal, so the search that follows it is the
        // last.
        for (;;) {
            // Every return to the loop, the one after the colour step too, takes a pass.
            bool converged = skipPasses;
            skipPasses = false;
            MeasuredSettings<GainAndExposure> measured;
            while (!converged) {
                ++passes;
                CalcAndSetExpose(device, s.exposure);
                const int r = WriteReg8(device, ov5640::kGain, static_cast<std::uint8_t>(s.gain));
                writeColours();
                Sleep(kSettleMs);
                m_paramTime[cameraIndex(device)] = nowNs();
                if (r != 0) {
                    logLine("CCamOV5640_2::WriteReg Error - %d ", videoMode);
                    return r;
                }
                double up = 0;
                int avr = 0, avruv = 0, red = 0, gr = 0, blue = 0, gb = 0;
                const int got =
                    GetFrameAndAnalyse(frame.data(), static_cast<unsigned>(bytes), width, height,
                                       &up, &avr, &avruv, &red, &gr, &blue, &gb, L);
                if (got != 0) {
                    logLine("CCamOV5640_2::Calibrate: Get Frame ERROR = %d", got);
                    return got;
                }
                logLine("CCamOV5640_2::Calibrate: nExposure = %d, nGainAnalog = %d", s.exposure,
                        s.gain);
                // Must be noted before CalibrateBrightness, which overwrites both settings with
                // the next step's values.
                measured.measured({s.gain, s.exposure});
                const GainAndExposure measuredWith{s.gain, s.exposure};
                // Chosen anew on each pass, since wbKnown changes with the colour step and the
                // target with it.
                const Target tg = targetFor(L, t, wbKnown);
                const int level = tg.useAvruv ? avruv : avr;
                const int d =
                    CalibrateBrightness(tg.target, level, up, &s.gain, &s.exposure, kGainCap,
                                        longest, held, &gainOnly, tg.tolerance, tg.saturation);
                // Too bright at the shortest exposure with a gain the search no longer lowers
                // (glare, or a light fault): no setting of this pair gives a frame a user can
                // read, so the pair fails rather than store one.
                const bool tooBright = tg.saturation > 0 && up >= 0.001
                                           ? (up - tg.saturation) * 100 >= 10 * tg.tolerance
                                           : (level - tg.target) / 100.0 >= tg.tolerance;
                if (tooBright && measuredWith.exposure <= kShortestExposure &&
                    s.exposure <= kShortestExposure && s.gain >= measuredWith.gain) {
                    logLine(
                        "CCamOV5640_2::CalibrateV: ERROR - the frame stays too bright at the "
                        "shortest exposure (%d * 100 us)",
                        static_cast<int>(measuredWith.exposure));
                    return kBadFrame;
                }
                // Its mirror: a frame no user reads at the longest exposure with a gain the
                // search no longer raises (a dead lamp, a covered sensor, a black scene).
                if (unreadablyDark(avruv) && measuredWith.exposure >= longest &&
                    s.exposure >= measuredWith.exposure && s.gain <= measuredWith.gain) {
                    logLine(
                        "CCamOV5640_2::CalibrateV: ERROR - the frame stays too dark at the "
                        "longest exposure and highest gain (%d * 100 us)",
                        static_cast<int>(measuredWith.exposure));
                    return kBadFrame;
                }
                if (d == 0) {
                    logLine("CCamOV5640_2::CalibrateV: OK");
                    converged = true;
                } else if ((L == 25 || L == 26) && wbKnown && passes == 1 && std::abs(d) <= 5) {
                    // Lights 25 and 26 start from a copied reference, so a first frame within 5 of
                    // the target is accepted without further passes.
                    converged = true;
                }
                // Running out of passes is not an error: the settings kept below go on to the
                // colour step or the table.
                if (passes >= kPasses)
                    break;
            }
            // A search that ends on a step no frame was taken with keeps the last one measured.
            const GainAndExposure kept = measured.toStore({s.gain, s.exposure});
            s.gain = kept.gain;
            s.exposure = kept.exposure;
            // The white balance measures with whatever the sensor holds, so the kept pair has to
            // be back on it first.
            if (measured.leftOtherThan(kept)) {
                CalcAndSetExpose(device, s.exposure);
                WriteReg8(device, ov5640::kGain, static_cast<std::uint8_t>(s.gain));
            }
            if (wbFinal)
                break;
            logLine("CCamOV5640_2::CalibrateV: COLOR CALIBRATION");
            // Writing 0 to 0x3406 hands the colour gains to the sensor's automatic white balance.
            // The bitwise or makes both writes run even if the first fails, and is nonzero if
            // either did.
            const int w = WriteReg8(device, 0x5181, 0xF1) | WriteReg8(device, 0x3406, 0x00);
            if (w != 0) {
                logLine("CCamOV5640_2::WriteReg Error - %d ", videoMode);
                return w;
            }
            logLine("CCamOV5640_2::CalibrateV:Wait WB calculation Start");
            Sleep(kWhiteBalanceMs);
            logLine("CCamOV5640_2::CalibrateV:Wait WB calculation Stop");
            std::uint8_t v[6] = {};
            for (int i = 0; i < 6; ++i)
                ReadReg8(device, static_cast<std::uint16_t>(0x3400 + i), &v[i]);
            // Joins a register pair again, the reverse of writeColours: 0x05 and 0xB0 give 0x5B0.
            const auto gainOf = [&](int i) {
                return static_cast<std::uint16_t>(((v[i] & 0x0F) << 8) | v[i + 1]);
            };
            s.red = gainOf(0);
            s.greenRed = gainOf(2);
            s.blue = gainOf(4);
            // Returns the gains to manual control, so that the next search runs with fixed
            // colours. This comes after the reads, which need the values the sensor found.
            WriteReg8(device, 0x3406, 0x01);
            wbKnown = wbFinal = true;
            m_paramTime[cameraIndex(device)] = nowNs();
        }
    }

    logLine("");
    logLine(
        "CCamOV5640_2::Calibrate: ALL TIME = %ld   Ex = %d  Gain = %d   R = %d   Gr = %d   "
        "B = %d Gb = %d ",
        static_cast<long>(static_cast<std::int64_t>(platform::clock::nowMs()) - startMs),
        s.exposure, s.gain, s.red, s.greenRed, s.blue, s.greenBlue);
    logLine("");
    logLine("CCamOV5640_2::Calibrate: Save data to the table");
    CalibrationEntry entry{};
    entry.videoMode = videoMode;
    // Light 13 is stored under light 4, so a later look-up for light 4, such as the start of light
    // 18, can find its result.
    entry.lightMode = L == 13 ? 4 : L;
    entry.gainIndex = s.gain;
    entry.blue = s.blue;
    entry.red = s.red;
    entry.greenBlue = s.greenBlue;
    entry.greenRed = s.greenRed;
    // Copied or derived without a frame, an exposure may lie past what the wait allows.
    entry.exposure = std::min<std::uint16_t>(s.exposure, static_cast<std::uint16_t>(longest));
    entry.cameraGroup = camera;
    const int appended = AppendCalibrationEntry(entry);
    // A refused append takes precedence; otherwise this is the result of the mode change, or 0.
    return appended != 0 ? appended : result;
}

}  // namespace ci
