/*
 * Decides from brightness alone whether a target is covered, and finds where the target lies in a
 * frame. StripProfile reduces a window to one mean per vertical strip; TargetHidden walks that
 * profile for three bright and two dark extremes, then judges their spacings and contrasts by the
 * given rule table. FindTemplate works independently of this and returns the origin of the best
 * match.
 */
#include "sensors/TargetAnalysis.h"

#include <array>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace ci {

// The 80th strip starts at column 79 * 3 = 237 and ends before 252, inside the 256 columns. Rows
// 12 + 52 = 64 reach exactly to the bottom, as 25 + 103 = 128 do in the glass table. A strip
// beyond the window would make OpenCV throw.
const StripProfileRules kBarTargetRules{256, 64,  80,   3,    15,   12, 52,
                                        4.5, 3.0, 19.5, 21.0, true, 0.2};
const StripProfileRules kGlassTargetRules{256, 128, 80,   3,    15,    25, 103,
                                          4.5, 3.0, 18.9, 20.0, false, 0.2};

namespace {

struct Extreme {
    double value;
    int index;
};

}  // namespace

// With a limit of 0.2, 140 against 100 gives 40 / 240 = 0.17 and is weak, while 160 against 100
// gives 60 / 260 = 0.23 and is not.
bool WeakContrast(double bright, double dark, double limit) {
    const double sum = bright + dark;
    if (sum == 0.0)
        return false;
    return (bright - dark) / sum < limit;
}

std::vector<double> StripProfile(const std::uint8_t* window, int stride,
                                 const StripProfileRules& rules, double* mean) {
    // The matrix only views the caller's bytes.
    const cv::Mat image(rules.windowHeight, rules.windowWidth, CV_8UC1,
                        const_cast<std::uint8_t*>(window), static_cast<std::size_t>(stride));
    *mean = cv::mean(image)[0];
    std::vector<double> profile(static_cast<std::size_t>(rules.strips));
    for (int k = 0; k < rules.strips; ++k) {
        const cv::Rect strip(k * rules.pitch, rules.firstRow, rules.stripWidth, rules.stripRows);
        profile[static_cast<std::size_t>(k)] = cv::mean(image(strip))[0];
    }
    return profile;
}

bool TargetHidden(const std::uint8_t* window, int stride, const StripProfileRules& rules) {
    double mean = 0.0;
    const std::vector<double> profile = StripProfile(window, stride, rules, &mean);
    const auto p = [&](int i) { return profile[static_cast<std::size_t>(i)]; };

    // A run that is not found keeps its seed and index 0. A uniform window thus yields four
    // spacings of 0, each counted as narrow twice, and is judged hidden.
    std::array<Extreme, 3> peaks{{{0.0, 0}, {0.0, 0}, {0.0, 0}}};
    std::array<Extreme, 2> troughs{{{255.0, 0}, {255.0, 0}}};
    int i = 0;
    while (i < rules.strips && !(p(i) > mean))
        ++i;
    // The strip that crosses the mean ends one run without being consumed, so the next loop
    // examines it again as the first of its own run.
    for (int run = 0; run < 3; ++run) {
        for (; i < rules.strips; ++i) {
            if (p(i) > peaks[run].value)
                peaks[run] = {p(i), i};
            if (p(i) < mean)
                break;
        }
        if (run == 2)
            break;
        for (; i < rules.strips; ++i) {
            if (p(i) < troughs[run].value)
                troughs[run] = {p(i), i};
            if (p(i) > mean)
                break;
        }
    }

    const std::array<int, 4> spacings{
        troughs[0].index - peaks[0].index, peaks[1].index - troughs[0].index,
        troughs[1].index - peaks[1].index, peaks[2].index - troughs[1].index};
    const std::array<std::array<double, 2>, 4> pairs{{{peaks[0].value, troughs[0].value},
                                                      {peaks[1].value, troughs[0].value},
                                                      {peaks[1].value, troughs[1].value},
                                                      {peaks[2].value, troughs[1].value}}};
    int narrow = 0;
    int wide = 0;
    int weakCount = 0;
    for (std::size_t k = 0; k < spacings.size(); ++k) {
        // Spacings are counted in strips, not columns. A spacing of 3 counts twice and hides the
        // target alone; a spacing of 4 counts once and needs a second narrow one.
        const double d = spacings[k];
        if (d <= rules.narrow)
            ++narrow;
        if (d <= rules.narrower)
            ++narrow;
        if (d >= rules.wide)
            ++wide;
        // A spacing of 21 counts twice in both tables, while 20 counts once in both, because the
        // glass table's limit of 20.0 is exclusive.
        if (rules.widerInclusive ? d >= rules.wider : d > rules.wider)
            ++wide;
        if (WeakContrast(pairs[k][0], pairs[k][1], rules.weakContrast))
            ++weakCount;
    }
    // Narrow and wide are tallied apart, so one mildly narrow and one mildly wide spacing together
    // still pass.
    return narrow > 1 || wide > 1 || weakCount >= rules.weakLimit;
}

bool AnalyseTargetZ17(const std::uint8_t* window) {
    return TargetHidden(window, kBarTargetRules.windowWidth, kBarTargetRules);
}

TargetOrigin FindTemplate(const std::uint8_t* image, int width, int height,
                          const std::uint8_t* templ, int templWidth, int templHeight) {
    const cv::Mat frame(height, width, CV_8UC1, const_cast<std::uint8_t*>(image));
    const cv::Mat pattern(templHeight, templWidth, CV_8UC1, const_cast<std::uint8_t*>(templ));
    // One cell for each position at which the pattern fits entirely, so the pattern must not be
    // larger than the frame.
    cv::Mat result(height - templHeight + 1, width - templWidth + 1, CV_32FC1);
    cv::matchTemplate(frame, pattern, result, cv::TM_SQDIFF);
    cv::Point best;
    cv::minMaxLoc(result, nullptr, nullptr, &best, nullptr);
    // The sensor's window registers only start on even pixels.
    return {best.x & ~1, best.y & ~1};
}

}  // namespace ci
