// Subband variances: the central window, or the whole subband when the centre is quiet.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "wsq/Quantizer.h"
#include "wsq/SubbandTrees.h"

namespace imaging::wsq {
namespace {

constexpr int kSide = 512;

struct VarianceCase {
    const char* name;
    float inside;   // checkerboard amplitude inside each subband's central window
    float outside;  // and around it
    double subband0;
    double subband10;
    double subband59;
};

void PrintTo(const VarianceCase& c, std::ostream* os) { *os << c.name; }

// Every subband holds a zero-mean checkerboard, so each variance is a sum of squares over a
// known count: in a 512 x 512 image subband 0 is 16 x 16 with an 84-sample window,
// subband 10 32 x 32 with 336, subband 59 128 x 128 with 5376. The four window variances of
// subbands 0-3 add up to 4 x 84/83 x inside^2, which decides between window and whole.
const VarianceCase kVarianceCases[] = {
    {"BusyCentreKeepsTheWindow", 100.0f, 10.0f, 10120.482, 10029.851, 10001.860},
    {"JustAboveTheSumKeepsTheWindow", 71.0f, 10.0f, 5101.735, 5056.048, 5041.938},
    {"JustBelowTheSumTakesWholeSubbands", 70.0f, 10.0f, 1681.569, 1676.637, 1675.102},
    {"QuietCentreTakesWholeSubbands", 0.0f, 50.0f, 1686.275, 1681.329, 1679.790},
};

class SubbandVarianceTest : public ::testing::TestWithParam<VarianceCase> {};

TEST_P(SubbandVarianceTest, FollowsTheCoarsestSubbandsCentre) {
    const VarianceCase& c = GetParam();
    const SubbandTrees trees = buildSubbandTrees(kSide, kSide);
    std::vector<float> plane(static_cast<std::size_t>(kSide) * kSide, 0.0f);
    for (int k = 0; k < kNumCodedSubbands; ++k) {
        const Rect& r = trees.subbands[static_cast<std::size_t>(k)];
        const int x0 = r.x + r.width / 8;
        const int y0 = r.y + 9 * r.height / 32;
        const int x1 = x0 + 3 * r.width / 4;
        const int y1 = y0 + 7 * r.height / 16;
        for (int y = r.y; y < r.y + r.height; ++y) {
            for (int x = r.x; x < r.x + r.width; ++x) {
                const bool inWindow = x >= x0 && x < x1 && y >= y0 && y < y1;
                const float amplitude = inWindow ? c.inside : c.outside;
                plane[static_cast<std::size_t>(y) * kSide + x] =
                    (x + y) % 2 == 0 ? amplitude : -amplitude;
            }
        }
    }
    const auto variances = subbandVariances(plane.data(), kSide, trees);
    EXPECT_NEAR(variances[0], c.subband0, 0.01);
    EXPECT_NEAR(variances[10], c.subband10, 0.01);
    EXPECT_NEAR(variances[59], c.subband59, 0.01);
}

INSTANTIATE_TEST_SUITE_P(Wsq, SubbandVarianceTest, ::testing::ValuesIn(kVarianceCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace imaging::wsq
