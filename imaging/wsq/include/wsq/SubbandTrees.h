// The 64-subband decomposition of a WSQ image and where each subband is stored.
#pragma once

#include <array>

namespace imaging::wsq {

inline constexpr int kNumSplitSteps = 20;

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// One analysis split: the rectangle filtered, and whether its high band is stored first
// (left or top) in each direction.
struct SplitStep {
    Rect rect;
    bool invertX = false;
    bool invertY = false;
};

// The decomposition tree (20 splits, analysis order) and the quantization tree (64 subband
// rectangles in the coefficient plane) for one image size.
struct SubbandTrees {
    std::array<SplitStep, kNumSplitSteps> steps;
    std::array<Rect, 64> subbands;
};

SubbandTrees buildSubbandTrees(int width, int height);

// Subband ranges of the three coded blocks: [first, last].
inline constexpr int kBlockFirstSubband[3] = {0, 19, 52};
inline constexpr int kBlockLastSubband[3] = {18, 51, 59};

}  // namespace imaging::wsq
