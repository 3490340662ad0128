// The filter bank: reconstruction without quantisation, for many image sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "wsq/Wavelet.h"

namespace imaging::wsq {
namespace {

TEST(WaveletTest, StandardFiltersSumAsExpected) {
    const FilterBank bank = makeFilterBank(standardTransformTable());
    double low = 0.0;
    double high = 0.0;
    for (const double t : bank.h0.taps)
        low += t;
    for (const double t : bank.h1.taps)
        high += t;
    // A lowpass sum of sqrt(2) scales a constant signal by that factor at each pass; a highpass
    // sum of zero removes it from the high band.
    EXPECT_NEAR(low, 1.4142135623730951, 1e-12);
    EXPECT_NEAR(high, 0.0, 1e-12);
    ASSERT_EQ(bank.f0.taps.size(), 7u);
    // `first` is the position of `taps[0]`, so the centre of f0, `taps[3]`, sits at 0. f0 is the
    // analysis highpass with the sign flipped at odd distances from the centre: -0.418 becomes
    // 0.418 one step away.
    EXPECT_EQ(bank.f0.first, -3);
    EXPECT_NEAR(bank.f0.taps[3], 0.78848561640566439, 1e-15);
    EXPECT_NEAR(bank.f0.taps[4], 0.41809227322221221, 1e-15);
    EXPECT_NEAR(bank.f0.taps[6], -0.06453888262893845, 1e-15);
    ASSERT_EQ(bank.f1.taps.size(), 9u);
    // Nine taps from -3 put the centre, `taps[4]`, at position 1. f1 is the analysis lowpass with
    // the same sign flips: the tap one step from the centre changes sign, the one four steps away
    // keeps it.
    EXPECT_EQ(bank.f1.first, -3);
    EXPECT_NEAR(bank.f1.taps[4], 0.85269867900940344, 1e-15);
    EXPECT_NEAR(bank.f1.taps[3], -0.37740285561265380, 1e-15);
    EXPECT_NEAR(bank.f1.taps[0], 0.03782845550699546, 1e-15);
}

TEST(WaveletTest, OneLevelReconstructsEveryLength) {
    const FilterBank bank = makeFilterBank(standardTransformTable());
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> dist(-128.0, 128.0);
    for (int n = 1; n <= 64; ++n) {
        std::vector<double> x(static_cast<std::size_t>(n));
        for (double& v : x)
            v = dist(rng);
        std::vector<double> low(static_cast<std::size_t>((n + 1) / 2));
        // The high band has n / 2 samples, none for n = 1. The extra element keeps `data()`
        // pointing at real storage in that case.
        std::vector<double> high(static_cast<std::size_t>(n / 2) + 1);
        analyze1d(x.data(), n, low.data(), high.data(), bank);
        std::vector<double> y(static_cast<std::size_t>(n));
        synthesize1d(low.data(), high.data(), n, y.data(), bank);
        for (int i = 0; i < n; ++i)
            ASSERT_NEAR(y[static_cast<std::size_t>(i)], x[static_cast<std::size_t>(i)], 1e-9)
                << "n=" << n << " i=" << i;
    }
}

TEST(WaveletTest, ConstantSignalHasNoHighBand) {
    const FilterBank bank = makeFilterBank(standardTransformTable());
    // An odd length of 11 gives 6 low and 5 high samples. The ends count too: extending the signal
    // with anything but the same constant would show up in the outermost samples.
    const std::vector<double> x(11, 5.0);
    std::vector<double> low(6);
    std::vector<double> high(5);
    analyze1d(x.data(), 11, low.data(), high.data(), bank);
    for (const double v : low)
        EXPECT_NEAR(v, 5.0 * 1.4142135623730951, 1e-12);
    for (const double v : high)
        EXPECT_NEAR(v, 0.0, 1e-12);
}

struct SizeCase {
    const char* name;
    int width;
    int height;
};

const SizeCase kSizes[] = {
    {"Square512", 512, 512}, {"Odd545x622", 545, 622}, {"Odd301x257", 301, 257},
    {"Wide800x750", 800, 750}, {"Prime97x89", 97, 89},   {"Small33x31", 33, 31},
    {"Tiny7x5", 7, 5},         {"Row40x1", 40, 1},       {"Column1x37", 1, 37},
    {"Single1x1", 1, 1},
};

class WaveletRoundTripTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(WaveletRoundTripTest, SynthesisUndoesAnalysis) {
    const SizeCase& c = GetParam();
    const FilterBank bank = makeFilterBank(standardTransformTable());
    const SubbandTrees trees = buildSubbandTrees(c.width, c.height);
    // Seeding from the size gives each case its own data and repeats it on the next run.
    std::mt19937 rng(static_cast<unsigned>(c.width * 1000 + c.height));
    std::uniform_real_distribution<float> dist(-128.0f, 128.0f);
    std::vector<float> original(static_cast<std::size_t>(c.width) * c.height);
    for (float& v : original)
        v = dist(rng);
    std::vector<float> plane = original;
    // Both transforms work in place on `plane` and need the same trees and filters, since the
    // trees say where each band was put.
    waveletAnalysis(plane.data(), c.width, c.height, trees, bank);
    // Without this check, two transforms that did nothing would pass. The four smallest cases, of
    // 1 to 40 pixels, skip it.
    if (c.width * c.height > 64) {
        EXPECT_NE(plane, original);
    }
    waveletSynthesis(plane.data(), c.width, c.height, trees, bank);
    double worst = 0.0;
    for (std::size_t i = 0; i < plane.size(); ++i)
        worst = std::max(worst, static_cast<double>(std::fabs(plane[i] - original[i])));
    // Looser than the 1e-9 of the one-level test, because the samples are stored as float and pass
    // through several levels.
    EXPECT_LE(worst, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Wsq, WaveletRoundTripTest, ::testing::ValuesIn(kSizes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace imaging::wsq
