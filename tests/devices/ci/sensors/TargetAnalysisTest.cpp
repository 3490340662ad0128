// The bar-profile judgement of both target sensors on crafted windows, and the template search.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "LoggedDeviceTest.h"
#include "sensors/CCamSensorZ14.h"
#include "sensors/TargetAnalysis.h"

namespace {

using Knots = std::vector<std::pair<int, int>>;  // (strip, strip mean)

constexpr int kStrips = 80;
constexpr int kPitch = 3;
constexpr int kStripWidth = 15;
constexpr int kWindowWidth = 256;

// The strip means along straight lines between the knots, rounded to whole values.
std::vector<int> profileOf(const Knots& knots) {
    std::vector<int> profile;
    for (int k = 0; k < kStrips; ++k) {
        for (std::size_t n = 0; n + 1 < knots.size(); ++n) {
            const auto [a, va] = knots[n];
            const auto [b, vb] = knots[n + 1];
            if (k >= a && k <= b) {
                profile.push_back(
                    static_cast<int>(std::lround(va + (vb - va) * double(k - a) / (b - a))));
                break;
            }
        }
    }
    return profile;
}

// One row of columns whose strips have exactly the profile's means. A strip spans five groups of
// three columns, so each group follows the group five before it by the profile's step; each of the
// five chains gets its own offset to keep its columns within 0..255.
std::vector<std::uint8_t> rowFor(const std::vector<int>& profile) {
    const int groupCount = kStrips + 4;
    std::vector<long> groups(static_cast<std::size_t>(groupCount), 0);
    for (int k = 0; k + 1 < kStrips; ++k)
        groups[k + 5] = groups[k] + 15L * (profile[k + 1] - profile[k]);
    std::vector<long> offset(5);
    for (int r = 0; r < 5; ++r) {
        long lo = groups[r], hi = groups[r];
        for (int g = r; g < groupCount; g += 5)
            lo = std::min(lo, groups[g]), hi = std::max(hi, groups[g]);
        offset[r] = -(lo + hi) / 2;
    }
    long shift = 15L * profile[0];
    for (long o : offset)
        shift -= o;
    for (int r = 0; r < 5; ++r)
        offset[r] += shift / 5;
    offset[0] += shift % 5;
    std::vector<std::uint8_t> row(kWindowWidth, static_cast<std::uint8_t>(profile.back()));
    for (int g = 0; g < groupCount; ++g) {
        const long sum = groups[g] + offset[g % 5];
        EXPECT_TRUE(sum >= 0 && sum <= 765) << "profile not drawable at group " << g;
        for (int c = 0; c < 3; ++c)
            row[g * 3 + c] = static_cast<std::uint8_t>(sum / 3 + (c < sum % 3 ? 1 : 0));
    }
    // The fixture itself must give the profile it was asked for.
    for (int k = 0; k < kStrips; ++k) {
        int total = 0;
        for (int c = 0; c < kStripWidth; ++c)
            total += row[k * kPitch + c];
        EXPECT_EQ(total, 15 * profile[k]) << "strip " << k;
    }
    return row;
}

std::vector<std::uint8_t> repeatRows(const std::vector<std::uint8_t>& row, int rows) {
    std::vector<std::uint8_t> image;
    for (int r = 0; r < rows; ++r)
        image.insert(image.end(), row.begin(), row.end());
    return image;
}

struct ProfileCase {
    std::string name;
    Knots knots;  // empty: the window is `flat` everywhere
    int flat;
    bool hidden;
};

std::string caseName(const testing::TestParamInfo<ProfileCase>& info) {
    return info.param.name;
}

// Three bright runs 10 strips apart, contrast 1/3 everywhere, unless a case says otherwise.
const Knots kGood{{0, 60},  {10, 60},  {14, 120}, {24, 60}, {34, 120},
                  {44, 60}, {54, 120}, {58, 60},  {79, 60}};

// Cases on which both analysers agree.
const std::vector<ProfileCase> kCommonCases{
    {"ClearBars", kGood, 0, false},
    {"Uniform", {}, 128, true},
    {"AllBlack", {}, 0, true},
    {"TwoSpacingsOfFour",
     {{0, 60}, {10, 60}, {14, 120}, {18, 60}, {28, 120}, {38, 60}, {42, 120}, {46, 60}, {79, 60}},
     0,
     true},
    {"OneSpacingOfFour",
     {{0, 60}, {10, 60}, {14, 120}, {18, 60}, {28, 120}, {38, 60}, {48, 120}, {52, 60}, {79, 60}},
     0,
     false},
    {"OneSpacingOfThree",
     {{0, 60}, {10, 60}, {14, 120}, {17, 60}, {28, 120}, {38, 60}, {48, 120}, {52, 60}, {79, 60}},
     0,
     true},
    {"OneSpacingOfTwenty",
     {{0, 60}, {2, 60}, {8, 120}, {28, 60}, {34, 120}, {44, 60}, {54, 120}, {58, 60}, {79, 60}},
     0,
     false},
    {"TwoSpacingsOfTwenty",
     {{0, 60}, {2, 60}, {8, 120}, {28, 60}, {38, 120}, {58, 60}, {68, 120}, {72, 60}, {79, 60}},
     0,
     true},
    {"OneSpacingOfTwentyOne",
     {{0, 60}, {2, 60}, {8, 120}, {29, 60}, {34, 120}, {44, 60}, {54, 120}, {58, 60}, {79, 60}},
     0,
     true},
    {"ContrastOfExactlyOneFifth",
     {{0, 60}, {10, 60}, {14, 120}, {24, 60}, {34, 90}, {44, 60}, {54, 120}, {58, 60}, {79, 60}},
     0,
     false},
    {"ContrastJustBelowOneFifth",
     {{0, 60}, {10, 60}, {14, 120}, {24, 60}, {34, 89}, {44, 60}, {54, 120}, {58, 60}, {79, 60}},
     0,
     true},
};

// A spacing of 19 is the bar target's 1 but already the glass target's 1, and two of them differ.
const std::vector<ProfileCase> kBarOnlyCases{
    {"TwoSpacingsOfNineteen",
     {{0, 60}, {2, 60}, {8, 120}, {27, 60}, {37, 120}, {56, 60}, {66, 120}, {70, 60}, {79, 60}},
     0,
     false},
};
const std::vector<ProfileCase> kGlassOnlyCases{
    {"OneSpacingOfNineteen",
     {{0, 60}, {2, 60}, {8, 120}, {27, 60}, {34, 120}, {44, 60}, {54, 120}, {58, 60}, {79, 60}},
     0,
     false},
    {"TwoSpacingsOfNineteen",
     {{0, 60}, {2, 60}, {8, 120}, {27, 60}, {37, 120}, {56, 60}, {66, 120}, {70, 60}, {79, 60}},
     0,
     true},
};

std::vector<std::uint8_t> rowOf(const ProfileCase& c) {
    if (c.knots.empty())
        return std::vector<std::uint8_t>(kWindowWidth, static_cast<std::uint8_t>(c.flat));
    return rowFor(profileOf(c.knots));
}

class BarTargetAnalysis : public testing::TestWithParam<ProfileCase> {};

TEST_P(BarTargetAnalysis, JudgesTheWindow) {
    const auto window = repeatRows(rowOf(GetParam()), 64);
    ASSERT_EQ(window.size(), 16384u);
    EXPECT_EQ(ci::AnalyseTargetZ17(window.data()), GetParam().hidden);
}

INSTANTIATE_TEST_SUITE_P(Common, BarTargetAnalysis, testing::ValuesIn(kCommonCases), caseName);
INSTANTIATE_TEST_SUITE_P(Own, BarTargetAnalysis, testing::ValuesIn(kBarOnlyCases), caseName);

constexpr int kFrameWidth = 1536;
constexpr int kFrameHeight = 500;

// A frame of noise with the window drawn at (x, y): the judgement must read only the window.
std::vector<std::uint8_t> frameWithWindow(const std::vector<std::uint8_t>& row, int x, int y) {
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(kFrameWidth) * kFrameHeight);
    std::mt19937 noise(7);
    for (auto& px : frame)
        px = static_cast<std::uint8_t>(noise() & 0xFF);
    for (int r = 0; r < 128; ++r)
        std::copy(row.begin(), row.end(), frame.begin() + (y + r) * kFrameWidth + x);
    return frame;
}

class GlassTargetAnalysis : public testing::TestWithParam<ProfileCase> {};

TEST_P(GlassTargetAnalysis, JudgesTheWindowInTheFrame) {
    const auto frame = frameWithWindow(rowOf(GetParam()), 1280, 372);
    EXPECT_EQ(ci::CCamSensorZ14::AnalyseTarget(frame.data(), 1280, 372), GetParam().hidden);
}

INSTANTIATE_TEST_SUITE_P(Common, GlassTargetAnalysis, testing::ValuesIn(kCommonCases), caseName);
INSTANTIATE_TEST_SUITE_P(Own, GlassTargetAnalysis, testing::ValuesIn(kGlassOnlyCases), caseName);

// Windows whose rows differ, so that the judgement shows which rows the strips cover: the rows
// above the strips' band, the one just above it, the band's first row, the band and the band's
// last row are drawn apart.
enum class Row { Bars, ShiftedBars, EdgeBars, Trough, Flat };

// The clear bars; the same moved by ten strips (the same window mean, bright where the bars are
// dark); bars whose weakest contrast is exactly one fifth; the bars' dark level everywhere.
std::vector<std::uint8_t> drawRow(Row kind) {
    static const Knots kEdge{{0, 60},  {10, 60},  {14, 120}, {24, 60}, {34, 90},
                             {44, 60}, {54, 120}, {58, 60},  {79, 60}};
    switch (kind) {
        case Row::Bars:
            return rowFor(profileOf(kGood));
        case Row::ShiftedBars: {
            std::vector<std::uint8_t> row = rowFor(profileOf(kGood));
            std::rotate(row.begin(), row.end() - 10 * kPitch, row.end());
            return row;
        }
        case Row::EdgeBars:
            return rowFor(profileOf(kEdge));
        case Row::Trough:
            return std::vector<std::uint8_t>(kWindowWidth, 60);
        case Row::Flat:
            return std::vector<std::uint8_t>(kWindowWidth, 90);
    }
    return {};
}

struct RowsCase {
    std::string name;
    Row farAbove;   // rows 0 to two above the band
    Row justAbove;  // the row just above the band
    Row first;      // the band's first row
    Row band;       // the band but its first and last rows
    Row last;       // the band's last row, the window's last
    bool hidden;
};

const std::vector<RowsCase> kRowsCases{
    {"BarsOnlyInTheBand", Row::ShiftedBars, Row::ShiftedBars, Row::Bars, Row::Bars, Row::Bars,
     false},
    {"RowJustAboveTheBandIsIgnored", Row::EdgeBars, Row::Trough, Row::EdgeBars, Row::EdgeBars,
     Row::EdgeBars, false},
    {"FirstRowOfTheBandCounts", Row::EdgeBars, Row::EdgeBars, Row::Trough, Row::EdgeBars,
     Row::EdgeBars, true},
    {"LastRowOfTheBandCounts", Row::EdgeBars, Row::EdgeBars, Row::EdgeBars, Row::EdgeBars,
     Row::Trough, true},
    {"BarsOnlyAboveTheBand", Row::Bars, Row::Bars, Row::Flat, Row::Flat, Row::Flat, true},
};

void PrintTo(const RowsCase& c, std::ostream* os) {
    *os << c.name;
}

std::string rowsCaseName(const testing::TestParamInfo<RowsCase>& info) {
    return info.param.name;
}

// firstRow: where the target's strips start; height: the window's rows.
std::vector<std::uint8_t> windowOfRows(const RowsCase& c, int firstRow, int height) {
    std::vector<std::uint8_t> window;
    for (int r = 0; r < height; ++r) {
        const Row kind = r < firstRow - 1    ? c.farAbove
                         : r == firstRow - 1 ? c.justAbove
                         : r == firstRow     ? c.first
                         : r < height - 1    ? c.band
                                             : c.last;
        const std::vector<std::uint8_t> row = drawRow(kind);
        window.insert(window.end(), row.begin(), row.end());
    }
    return window;
}

class BarTargetRows : public testing::TestWithParam<RowsCase> {};

// The bar target's strips cover rows 12 to 63.
TEST_P(BarTargetRows, StripsCoverTheirBandOnly) {
    const auto window = windowOfRows(GetParam(), 12, 64);
    ASSERT_EQ(window.size(), 16384u);
    EXPECT_EQ(ci::AnalyseTargetZ17(window.data()), GetParam().hidden);
}

INSTANTIATE_TEST_SUITE_P(Rows, BarTargetRows, testing::ValuesIn(kRowsCases), rowsCaseName);

class GlassTargetRows : public testing::TestWithParam<RowsCase> {};

// The glass target's strips cover rows 25 to 127 of its window, here placed inside a frame.
TEST_P(GlassTargetRows, StripsCoverTheirBandOnly) {
    const auto window = windowOfRows(GetParam(), 25, 128);
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(kFrameWidth) * kFrameHeight, 0);
    const int x = 640, y = 200;
    for (int r = 0; r < 128; ++r)
        std::copy(window.begin() + r * kWindowWidth, window.begin() + (r + 1) * kWindowWidth,
                  frame.begin() + (y + r) * kFrameWidth + x);
    EXPECT_EQ(ci::CCamSensorZ14::AnalyseTarget(frame.data(), x, y), GetParam().hidden);
}

INSTANTIATE_TEST_SUITE_P(Rows, GlassTargetRows, testing::ValuesIn(kRowsCases), rowsCaseName);

struct OriginCase {
    std::string name;
    int x;
    int y;
};

class GlassTargetOutside : public devicetest::LoggedDeviceTest,
                           public testing::WithParamInterface<OriginCase> {};

// The frame buffer is exactly one frame, so sanitizers see any read past the window's edge.
TEST_P(GlassTargetOutside, CountsAsCoveredWithoutReading) {
    const auto frame = frameWithWindow(rowFor(profileOf(kGood)), 0, 0);
    logLines();
    EXPECT_TRUE(ci::CCamSensorZ14::AnalyseTarget(frame.data(), GetParam().x, GetParam().y));
    EXPECT_TRUE(contains(logLines(), "CCamSensorZ14::AnalyseTarget: ERROR - window at"));
}

INSTANTIATE_TEST_SUITE_P(
    Origins, GlassTargetOutside,
    testing::Values(OriginCase{"RightOfFrame", 1290, 10}, OriginCase{"LeftOfFrame", -2, 10},
                    OriginCase{"AboveFrame", 10, -2}, OriginCase{"BelowFrame", 10, 374},
                    OriginCase{"JustRight", 1282, 0}),
    [](const testing::TestParamInfo<OriginCase>& info) { return info.param.name; });

TEST(WeakContrast, ZeroOverZeroIsNotWeak) {
    EXPECT_FALSE(ci::WeakContrast(0.0, 0.0, 0.2));
    EXPECT_FALSE(ci::WeakContrast(90.0, 60.0, 0.2));
    EXPECT_TRUE(ci::WeakContrast(89.0, 60.0, 0.2));
}

struct MatchCase {
    std::string name;
    int width;
    int height;
    int templWidth;
    int templHeight;
    int x;
    int y;
    int evenX;
    int evenY;
};

class TemplateSearch : public testing::TestWithParam<MatchCase> {};

// A patch cut out of noise is found again where it was cut, rounded down to even coordinates.
TEST_P(TemplateSearch, FindsThePatchAtEvenCoordinates) {
    const MatchCase& c = GetParam();
    std::vector<std::uint8_t> image(static_cast<std::size_t>(c.width) * c.height);
    std::mt19937 noise(11);
    for (auto& px : image)
        px = static_cast<std::uint8_t>(noise() & 0xFF);
    std::vector<std::uint8_t> templ;
    for (int r = 0; r < c.templHeight; ++r) {
        const auto start = image.begin() + (c.y + r) * c.width + c.x;
        templ.insert(templ.end(), start, start + c.templWidth);
    }
    const ci::TargetOrigin origin = ci::FindTemplate(image.data(), c.width, c.height, templ.data(),
                                                     c.templWidth, c.templHeight);
    EXPECT_EQ(origin.x, c.evenX);
    EXPECT_EQ(origin.y, c.evenY);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, TemplateSearch,
    testing::Values(MatchCase{"XgaOdd", 1024, 768, 256, 64, 301, 157, 300, 156},
                    MatchCase{"XgaCorner", 1024, 768, 256, 64, 768, 704, 768, 704},
                    MatchCase{"GlassLastPlace", 1536, 500, 256, 128, 1279, 371, 1278, 370},
                    MatchCase{"GlassOrigin", 1536, 500, 256, 128, 0, 1, 0, 0}),
    [](const testing::TestParamInfo<MatchCase>& info) { return info.param.name; });

}  // namespace
