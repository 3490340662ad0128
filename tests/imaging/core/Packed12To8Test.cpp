// Packed 12-bit to 8-bit conversion: tone curves, byte patterns and thread invariance.
#include "imaging/Packed12To8.h"

#include <omp.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace imaging {
namespace {

// One lookup: the entry for a 12-bit value in one of the tone curves.
struct CurvePoint {
    const char* name;
    unsigned curve;
    unsigned value;
    std::uint8_t expected;
};

// The points sit on both sides of the places where a curve changes slope. In curve 1, for example,
// 383 gives 96 + 16 = 112 and 384 gives 48 + 64 = 112, so neighbouring segments meet without a
// jump.
const CurvePoint kCurvePoints[] = {
    {"Curve0At15", 0, 15, 15},      {"Curve0At16", 0, 16, 16},
    {"Curve0At95", 0, 95, 56},      {"Curve0At96", 0, 96, 56},
    {"Curve0At255", 0, 255, 96},    {"Curve0At256", 0, 256, 96},
    {"Curve0At511", 0, 511, 128},   {"Curve0At512", 0, 512, 128},
    {"Curve0At1023", 0, 1023, 160}, {"Curve0At1024", 0, 1024, 160},
    {"Curve0At4063", 0, 4063, 255}, {"Curve0At4095", 0, 4095, 255},
    {"Curve1At1", 1, 1, 1},         {"Curve1At2", 1, 2, 1},
    {"Curve1At63", 1, 63, 32},      {"Curve1At64", 1, 64, 32},
    {"Curve1At383", 1, 383, 112},   {"Curve1At384", 1, 384, 112},
    {"Curve1At1023", 1, 1023, 192}, {"Curve1At1024", 1, 1024, 192},
    {"Curve1At2031", 1, 2031, 255}, {"Curve1At2032", 1, 2032, 255},
    {"Curve2At95", 2, 95, 95},      {"Curve2At96", 2, 96, 96},
    {"Curve2At255", 2, 255, 136},   {"Curve2At256", 2, 256, 136},
    {"Curve2At4064", 2, 4064, 255}, {"Curve3At511", 3, 511, 64},
    {"Curve3At512", 3, 512, 64},    {"Curve3At3071", 3, 3071, 224},
    {"Curve3At3072", 3, 3072, 224}, {"Curve3At4064", 3, 4064, 255},
};

class ToneCurveTest : public ::testing::TestWithParam<CurvePoint> {};

TEST_P(ToneCurveTest, MapsValue) {
    // The curves lie one after another in a single table, kToneCurveSize entries apart.
    const std::uint8_t* curves = BuildToneCurves12To8();
    EXPECT_EQ(curves[GetParam().curve * kToneCurveSize + GetParam().value], GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Points, ToneCurveTest, ::testing::ValuesIn(kCurvePoints),
                         [](const auto& info) { return std::string(info.param.name); });

// Two groups of three bytes, each holding two pixels: the high eight bits of A, those of B, then a
// byte with the low four bits of A in its lower half and of B in its upper half.
struct PatternCase {
    const char* name;
    std::vector<std::uint8_t> packed;  // one row of four pixels
    std::vector<std::uint8_t> expected;
};

// Expected bytes follow curve 1: 257 / 4 + 0.5 is cut to 64, plus 16 gives 80; 514 / 8 + 0.5 is
// cut to 64, plus 64 gives 128. Both 1 and 2 map to 1.
const PatternCase kPatternCases[] = {
    // A = 0xFF × 16 + 0xF = 4095, B = 0: saturated and black.
    {"SaturatedAndBlack", {0xFF, 0x00, 0x0F, 0x00, 0x00, 0x00}, {255, 0, 0, 0}},
    // A = 0x101 = 257, B = 0x202 = 514.
    {"LowNibblesFromThirdByte", {0x10, 0x20, 0x21, 0x10, 0x20, 0x21}, {80, 128, 80, 128}},
    // A = 1, B = 2 in the second group only.
    {"SmallestValues", {0x00, 0x00, 0x00, 0x00, 0x00, 0x21}, {0, 0, 1, 1}},
    {"AllOnes", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {255, 255, 255, 255}},
};

class PackedPatternTest : public ::testing::TestWithParam<PatternCase> {};

TEST_P(PackedPatternTest, ConvertsWithCurveOne) {
    // The filler 0xAA is not an expected value in any row of the table, so a pixel left unwritten
    // shows up.
    std::vector<std::uint8_t> out(4, 0xAA);
    ConvertPacked12To8(GetParam().packed.data(), out.data(), 4, 1);
    EXPECT_EQ(out, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Bytes, PackedPatternTest, ::testing::ValuesIn(kPatternCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Curve 1 written out from its segments, one value at a time.
std::uint8_t referenceCurve1(unsigned v) {
    // Adding 0.5 before the cut rounds halves up, so 1 gives 1 and not 0.
    if (v <= 63)
        return static_cast<std::uint8_t>(static_cast<unsigned>(v / 2.0 + 0.5));
    if (v <= 383)
        return static_cast<std::uint8_t>(static_cast<unsigned>(v / 4.0 + 0.5) + 16);
    if (v <= 1023)
        return static_cast<std::uint8_t>(static_cast<unsigned>(v / 8.0 + 0.5) + 64);
    // The largest value here, 2031, gives 127 + 128 = 255, so the mask changes nothing in this
    // range. Without the limit, 2040 would reach 256 and wrap to 0, which is why higher values go
    // straight to 255.
    if (v <= 2031)
        return static_cast<std::uint8_t>((static_cast<unsigned>(v / 16.0 + 0.5) + 128) & 0xFF);
    return 255;
}

// Appends one group of three bytes. Both values must be below 4096, or their top bits are lost in
// the cast: 257 and 514 become 0x10, 0x20, 0x21.
void pack(std::vector<std::uint8_t>& row, unsigned a, unsigned b) {
    row.push_back(static_cast<std::uint8_t>(a >> 4));
    row.push_back(static_cast<std::uint8_t>(b >> 4));
    row.push_back(static_cast<std::uint8_t>((a & 0x0F) | ((b & 0x0F) << 4)));
}

TEST(ConvertPacked12To8Test, EveryValueInBothPositionsMatchesReference) {
    // Row 0: A = v, B = 4095 - v. Row 1: A = 4095 - v, B = v.
    std::vector<std::uint8_t> packed;
    for (unsigned v = 0; v < 4096; ++v)
        pack(packed, v, 4095 - v);
    for (unsigned v = 0; v < 4096; ++v)
        pack(packed, 4095 - v, v);
    // Each v adds a pair of pixels, so a row is 4096 × 2 = 8192 wide and the results for v start
    // at index 2 * v.
    std::vector<std::uint8_t> out(2 * 8192);
    ConvertPacked12To8(packed.data(), out.data(), 8192, 2);
    for (unsigned v = 0; v < 4096; ++v) {
        // Pairing v with its complement gives A and B different values throughout, so exchanged
        // positions or nibbles cannot go unnoticed.
        ASSERT_EQ(out[2 * v], referenceCurve1(v)) << v;
        ASSERT_EQ(out[2 * v + 1], referenceCurve1(4095 - v)) << v;
        ASSERT_EQ(out[8192 + 2 * v], referenceCurve1(4095 - v)) << v;
        ASSERT_EQ(out[8192 + 2 * v + 1], referenceCurve1(v)) << v;
    }
}

TEST(ConvertPacked12To8Test, NoRowsWritesNothing) {
    const std::vector<std::uint8_t> packed(6, 0xFF);
    std::vector<std::uint8_t> out(4, 0xAA);
    ConvertPacked12To8(packed.data(), out.data(), 4, 0);
    // A negative row count must behave like zero and not turn into a huge unsigned one.
    ConvertPacked12To8(packed.data(), out.data(), 4, -1);
    EXPECT_EQ(out, std::vector<std::uint8_t>(4, 0xAA));
}

TEST(ConvertPacked12To8Test, WidthOfFourNPlusTwoStaysInsideRows) {
    // Two rows of 6 pixels (9 bytes each); exact-size buffers let ASan catch any overrun.
    std::vector<std::uint8_t> packed;
    // Six pixels are one run of four plus a pair left over. The second row starts at byte 9
    // directly after the first, with no padding between rows.
    for (int row = 0; row < 2; ++row) {
        pack(packed, 4095, 0);
        pack(packed, 257, 514);
        pack(packed, 1, 2);
    }
    std::vector<std::uint8_t> out(12);
    ConvertPacked12To8(packed.data(), out.data(), 6, 2);
    const std::vector<std::uint8_t> row = {255, 0, 80, 128, 1, 1};
    // Both rows are checked, since a tail written too far in row 0 or a wrong row offset would
    // show in row 1.
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 6), row);
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 6, out.end()), row);
}

TEST(ConvertPacked12To8Test, OddWidthIsRefused) {
    // Five pixels would need seven and a half bytes. Nine are supplied, so the refusal is due to
    // the odd width and not to short input.
    const std::vector<std::uint8_t> packed(9, 0xFF);
    std::vector<std::uint8_t> out(5, 0xAA);
    ConvertPacked12To8(packed.data(), out.data(), 5, 1);
    // The whole call is refused: not even the complete pairs before the odd pixel are converted.
    EXPECT_EQ(out, std::vector<std::uint8_t>(5, 0xAA));
}

TEST(ConvertPacked12To8Test, OutputDoesNotDependOnThreadCount) {
    constexpr unsigned kWidth = 1224;
    constexpr int kRows = 920;
    std::vector<std::uint8_t> packed(kWidth / 2 * 3 * kRows);
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(1234);
    for (auto& b : packed)
        b = static_cast<std::uint8_t>(random());
    std::vector<std::uint8_t> single(kWidth * kRows);
    std::vector<std::uint8_t> team(kWidth * kRows);
    // The thread count is a setting that outlasts this test, so it is saved here and put back
    // before the comparison.
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    ConvertPacked12To8(packed.data(), single.data(), kWidth, kRows);
    omp_set_num_threads(4);
    ConvertPacked12To8(packed.data(), team.data(), kWidth, kRows);
    omp_set_num_threads(threads);
    // The single-threaded result is the reference; rows that were skipped or written to the wrong
    // place by the team would differ from it.
    EXPECT_EQ(single, team);
}

}  // namespace
}  // namespace imaging
