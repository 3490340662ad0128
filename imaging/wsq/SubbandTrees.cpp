// The 64-subband decomposition of a WSQ image.
#include "wsq/SubbandTrees.h"

namespace imaging::wsq {
namespace {

enum Quadrant { TopLeft, TopRight, BottomLeft, BottomRight };

// How each split step after the first is reached: the step it comes from and the quadrant.
struct StepOrigin {
    int parent;
    Quadrant quadrant;
};
constexpr StepOrigin kStepOrigins[kNumSplitSteps] = {
    {-1, TopLeft},      {0, TopLeft},     {0, TopRight},    {0, BottomLeft},
    {1, TopRight},      {1, BottomLeft},  {4, TopLeft},     {4, TopRight},
    {4, BottomLeft},    {4, BottomRight}, {5, TopLeft},     {5, TopRight},
    {5, BottomLeft},    {5, BottomRight}, {1, TopLeft},     {14, TopLeft},
    {14, TopRight},     {14, BottomLeft}, {14, BottomRight}, {15, TopLeft}};

// Where the subbands come from, in subband order: four quadrants of a step, or one.
struct SubbandGroup {
    int step;
    int firstQuadrant;
    int count;
};
constexpr SubbandGroup kSubbandGroups[] = {
    {19, TopLeft, 4}, {15, TopRight, 3}, {16, TopLeft, 4}, {17, TopLeft, 4}, {18, TopLeft, 4},
    {6, TopLeft, 4},  {7, TopLeft, 4},   {8, TopLeft, 4},  {9, TopLeft, 4},  {10, TopLeft, 4},
    {11, TopLeft, 4}, {12, TopLeft, 4},  {13, TopLeft, 4}, {1, BottomRight, 1},
    {2, TopLeft, 4},  {3, TopLeft, 4}};

// A split of one rectangle into four quadrants; also says which quadrants took the high band.
struct Split {
    Rect quadrants[4];
    bool highX[4];
    bool highY[4];
};

Split split(const Rect& r, bool invertX, bool invertY) {
    const int lowW = (r.width + 1) / 2;
    const int highW = r.width / 2;
    const int lowH = (r.height + 1) / 2;
    const int highH = r.height / 2;
    const int leftW = invertX ? highW : lowW;
    const int rightW = r.width - leftW;
    const int topH = invertY ? highH : lowH;
    const int bottomH = r.height - topH;
    Split s{};
    s.quadrants[TopLeft] = {r.x, r.y, leftW, topH};
    s.quadrants[TopRight] = {r.x + leftW, r.y, rightW, topH};
    s.quadrants[BottomLeft] = {r.x, r.y + topH, leftW, bottomH};
    s.quadrants[BottomRight] = {r.x + leftW, r.y + topH, rightW, bottomH};
    for (int q = 0; q < 4; ++q) {
        const bool right = q == TopRight || q == BottomRight;
        const bool bottom = q == BottomLeft || q == BottomRight;
        s.highX[q] = right != invertX;
        s.highY[q] = bottom != invertY;
    }
    return s;
}

}  // namespace

SubbandTrees buildSubbandTrees(int width, int height) {
    SubbandTrees trees{};
    // A split is inverted in a direction when its rectangle has been high-passed an odd
    // number of times in that direction.
    std::array<Split, kNumSplitSteps> splits{};
    trees.steps[0] = {{0, 0, width, height}, false, false};
    splits[0] = split(trees.steps[0].rect, false, false);
    for (int s = 1; s < kNumSplitSteps; ++s) {
        const StepOrigin& origin = kStepOrigins[s];
        const SplitStep& parent = trees.steps[static_cast<std::size_t>(origin.parent)];
        const Split& parentSplit = splits[static_cast<std::size_t>(origin.parent)];
        SplitStep& step = trees.steps[static_cast<std::size_t>(s)];
        step.rect = parentSplit.quadrants[origin.quadrant];
        step.invertX = parent.invertX != parentSplit.highX[origin.quadrant];
        step.invertY = parent.invertY != parentSplit.highY[origin.quadrant];
        splits[static_cast<std::size_t>(s)] = split(step.rect, step.invertX, step.invertY);
    }
    std::size_t k = 0;
    for (const SubbandGroup& group : kSubbandGroups) {
        for (int q = 0; q < group.count; ++q)
            trees.subbands[k++] =
                splits[static_cast<std::size_t>(group.step)].quadrants[group.firstQuadrant + q];
    }
    // 60-63 index the never-coded finest diagonal quarter as if it were split once more.
    const Split finest = split(splits[0].quadrants[BottomRight], true, true);
    for (int q = 0; q < 4; ++q)
        trees.subbands[k++] = finest.quadrants[q];
    return trees;
}

}  // namespace imaging::wsq
