// The bar-profile judgement both target sensors share, and the template search that finds the
// target.
#pragma once

#include <cstdint>
#include <vector>

namespace ci {

// Where the strips lie in a target window and how strict the judgement of their extremes is. Each
// sensor family keeps its own table; the code that reads it is one.
struct StripProfileRules {
    int windowWidth;
    int windowHeight;
    int strips;
    int pitch;  // columns between the starts of neighbouring strips
    int stripWidth;
    int firstRow;
    int stripRows;
    double narrow;        // a spacing at or below counts once
    double narrower;      // at or below counts once more
    double wide;          // at or above counts once
    double wider;         // beyond counts once more
    bool widerInclusive;  // whether a spacing equal to `wider` is beyond it
    double weakContrast;  // a contrast below is weak
    int weakLimit = 1;    // this many weak contrasts hide the target
};

// The 256 x 64 window of the bar target (type 2 readers).
extern const StripProfileRules kBarTargetRules;
// The 256 x 128 window of the glass target (type 12 readers).
extern const StripProfileRules kGlassTargetRules;

// Whether the contrast (bright - dark) / (bright + dark) falls below `limit`. 0/0 is not weak: it
// says nothing about the target.
bool WeakContrast(double bright, double dark, double limit);

// The mean of each strip of the window, and the mean of the whole window into *mean.
std::vector<double> StripProfile(const std::uint8_t* window, int stride,
                                 const StripProfileRules& rules, double* mean);

// True when the window does not show the bar pattern (three bright runs apart by two dark ones,
// each spacing and contrast within the rules). `stride` is the distance between window rows in
// bytes.
bool TargetHidden(const std::uint8_t* window, int stride, const StripProfileRules& rules);

// The judgement over a 256 x 64 window of 16,384 bytes.
bool AnalyseTargetZ17(const std::uint8_t* window);

struct TargetOrigin {
    int x;
    int y;
};

// Best place of `templ` in `image` by the least sum of squared differences, the first minimum in
// row order on ties, rounded down to even coordinates. Both buffers are read in place.
TargetOrigin FindTemplate(const std::uint8_t* image, int width, int height,
                          const std::uint8_t* templ, int templWidth, int templHeight);

}  // namespace ci
