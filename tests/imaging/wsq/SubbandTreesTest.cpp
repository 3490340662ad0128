// Decomposition and quantization trees for odd and even image sizes.
#include <gtest/gtest.h>

#include <string>

#include "wsq/SubbandTrees.h"

namespace imaging::wsq {
namespace {

// The rectangle expected for subband `k`, in samples from the top left corner of the transformed
// plane.
struct SubbandCase {
    int k;
    int x;
    int y;
    int width;
    int height;
};

// A 545 x 622 image: both sizes odd at several levels.
const SubbandCase k545x622[] = {
    {0, 0, 0, 18, 20},        {1, 18, 0, 17, 20},      {2, 0, 20, 18, 19},
    {3, 18, 20, 17, 19},      {4, 35, 0, 34, 39},      {5, 0, 39, 35, 39},
    {6, 35, 39, 34, 39},      {7, 69, 0, 34, 39},      {8, 103, 0, 34, 39},
    {10, 103, 39, 34, 39},    {13, 0, 117, 35, 39},    {18, 103, 117, 34, 39},
    {19, 137, 0, 34, 39},     {23, 205, 0, 34, 39},    {26, 239, 39, 34, 39},
    {34, 239, 117, 34, 39},   {35, 0, 156, 35, 39},    {37, 0, 195, 35, 38},
    {38, 35, 195, 34, 38},    {42, 103, 195, 34, 38},  {45, 0, 272, 35, 39},
    {50, 103, 272, 34, 39},   {51, 137, 156, 136, 155}, {52, 273, 0, 136, 156},
    {53, 409, 0, 136, 156},   {55, 409, 156, 136, 155}, {56, 0, 311, 137, 155},
    {58, 0, 466, 137, 156},   {59, 137, 466, 136, 156}, {60, 273, 311, 136, 155},
    {63, 409, 466, 136, 156},
};

class SubbandGeometryTest : public ::testing::TestWithParam<SubbandCase> {};

// The low half of an odd length gets the extra sample. Along x, 545 halves to 273, 137, 69, 35 and
// 18, the width of subband 0, which leaves 35 - 18 = 17 for subband 1. Along y, 622 goes through
// 311, 156, 78 and 39 to 20, leaving 19 for subband 2.
TEST_P(SubbandGeometryTest, OddSizedImage) {
    const SubbandCase& c = GetParam();
    const SubbandTrees trees = buildSubbandTrees(545, 622);
    const Rect& r = trees.subbands[static_cast<std::size_t>(c.k)];
    EXPECT_EQ(r.x, c.x);
    EXPECT_EQ(r.y, c.y);
    EXPECT_EQ(r.width, c.width);
    EXPECT_EQ(r.height, c.height);
}

INSTANTIATE_TEST_SUITE_P(Wsq, SubbandGeometryTest, ::testing::ValuesIn(k545x622),
                         [](const auto& info) { return "Subband" + std::to_string(info.param.k); });

int area(const Rect& r) { return r.width * r.height; }

TEST(SubbandTreesTest, BlocksCoverTheirShareOfTheImage) {
    const SubbandTrees trees = buildSubbandTrees(545, 622);
    // Coefficients per block, found by adding the areas of the subbands from the block's first to
    // its last, both included.
    const int expected[3] = {21372, 63531, 169495};
    int total = 0;
    for (int b = 0; b < 3; ++b) {
        int sum = 0;
        for (int k = kBlockFirstSubband[b]; k <= kBlockLastSubband[b]; ++k)
            sum += area(trees.subbands[static_cast<std::size_t>(k)]);
        EXPECT_EQ(sum, expected[b]) << "block " << b + 1;
        total += sum;
    }
    // Subbands 60 to 63 belong to none of the three blocks. Their 84592 coefficients have to be
    // added before the total can equal the 338990 pixels.
    for (int k = 60; k < 64; ++k)
        total += area(trees.subbands[static_cast<std::size_t>(k)]);
    EXPECT_EQ(total, 545 * 622);
}

TEST(SubbandTreesTest, InversionFollowsHighPassParity) {
    const SubbandTrees trees = buildSubbandTrees(512, 512);
    // The flags are indexed by split step. An inverted step stores its high half first, on the
    // left or at the top, so a wrong flag would swap the two halves in the plane.
    const bool invertX[kNumSplitSteps] = {false, false, true, false, true,  false, false,
                                          true,  false, true, false, true,  false, true,
                                          false, false, true, false, true,  false};
    const bool invertY[kNumSplitSteps] = {false, false, false, true,  false, true,  false,
                                          false, true,  true, false, false, true,  true,
                                          false, false, false, true,  true,  false};
    for (int s = 0; s < kNumSplitSteps; ++s) {
        EXPECT_EQ(trees.steps[static_cast<std::size_t>(s)].invertX, invertX[s]) << s;
        EXPECT_EQ(trees.steps[static_cast<std::size_t>(s)].invertY, invertY[s]) << s;
    }
    // Step 5 of a 545 x 622 image is inverted in y: its top (high) half is the smaller one.
    const SubbandTrees odd = buildSubbandTrees(545, 622);
    // 155 rows split into 78 low and 77 high. With the high half on top, the split falls at row
    // 156 + 77 = 233 and the lower half ends at 233 + 78 = 311, in line with subbands 35 to 50 in
    // the table above.
    EXPECT_EQ(odd.steps[10].rect.height, 77);
    EXPECT_EQ(odd.steps[12].rect.height, 78);
}

TEST(SubbandTreesTest, TinyImagesGiveEmptySubbandsNotNegativeOnes) {
    // A width of 3 splits into 2 and 1, and a height of 1 into 1 and 0. Later splits meet lengths
    // of 1 and 0, which have to give empty rectangles while the areas still add up to 3 pixels.
    const SubbandTrees trees = buildSubbandTrees(3, 1);
    int total = 0;
    for (const Rect& r : trees.subbands) {
        EXPECT_GE(r.width, 0);
        EXPECT_GE(r.height, 0);
        total += area(r);
    }
    EXPECT_EQ(total, 3);
}

}  // namespace
}  // namespace imaging::wsq
