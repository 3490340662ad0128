// Contour detection on rendered document masks.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "ThreadTime.h"
#include "scene/SimScene.h"
#include "vidrasense/DocumentDetect.h"

namespace vidrasense {
namespace {

using sim::scene::kId1;
using sim::scene::kId2;
using sim::scene::kId3;
using sim::scene::PaperSize;
using sim::scene::PlacedDocument;

constexpr int kScale = 4000;  // 4 pixels per millimetre
const cv::Size kFrame(640, 480);

class DocumentDetectTest : public ::testing::Test {
protected:
    void SetUp() override { prepare(detect_, kScale); }

    static void prepare(DocumentDetect& detect, int scale) {
        DocumentDetect::fillDocumentFormats(detect.documentFormats());
        detect.scalePixelValues(static_cast<float>(scale));
    }

    static void expectCorners(const DocumentPosition& position,
                              const std::array<cv::Point2f, 4>& truth, float tolerance) {
        for (int i = 0; i < 4; ++i) {
            EXPECT_NEAR(position.corners[2 * i], truth[i].x, tolerance) << "corner " << i << " x";
            EXPECT_NEAR(position.corners[2 * i + 1], truth[i].y, tolerance)
                << "corner " << i << " y";
        }
    }

    DocumentDetect detect_;
    cv::RotatedRect rect_;
    DocumentPosition position_{};
};

struct PlacementCase {
    const char* name;
    PaperSize size;
    cv::Point2f centre;
    float angle;
    int docType;
    float expectedAngle;
    float areaFraction;
};

class DocumentPlacementTest : public DocumentDetectTest,
                              public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(DocumentPlacementTest, FindsFormatCornersAngleAndArea) {
    const PlacementCase& c = GetParam();
    const PlacedDocument doc{c.size, c.centre, c.angle};
    const cv::Mat mask = sim::scene::renderMask(kFrame, kScale, {doc});

    ASSERT_EQ(detect_.analyzeContour(mask, kScale, rect_, position_), 0);
    EXPECT_EQ(position_.docType, c.docType);
    expectCorners(position_, sim::scene::documentCorners(doc, kScale), 2.0f);
    EXPECT_NEAR(position_.angle, c.expectedAngle, 0.5f);
    EXPECT_NEAR(position_.area, c.areaFraction, 0.005f);
    EXPECT_NEAR(rect_.angle, c.expectedAngle, 0.5f);
}

// Areas: ID-1 342.4 x 216, ID-2 420 x 296, ID-3 500 x 352 pixels of 640 x 480.
const PlacementCase kPlacementCases[] = {
    {"Id1Straight", kId1, {320, 240}, 0.0f, 0, 0.0f, 0.2407f},
    {"Id1TopLeft", kId1, {200, 140}, 0.0f, 0, 0.0f, 0.2407f},
    {"Id1BottomRightTilted3", kId1, {420, 330}, 3.0f, 0, 3.0f, 0.2407f},
    {"Id1TiltedMinus12", kId1, {300, 250}, -12.0f, 0, -12.0f, 0.2407f},
    {"Id1Tilted30", kId1, {320, 240}, 30.0f, 0, 30.0f, 0.2407f},
    {"Id1Tilted45", kId1, {330, 230}, 45.0f, 0, 45.0f, 0.2407f},
    {"Id1TiltedMinus60", kId1, {320, 240}, -60.0f, 0, -60.0f, 0.2407f},
    {"Id1Upright", kId1, {250, 240}, -90.0f, 0, -90.0f, 0.2407f},
    {"Id2Straight", kId2, {320, 240}, 0.0f, 1, 0.0f, 0.4047f},
    {"Id2Tilted8", kId2, {330, 245}, 8.0f, 1, 8.0f, 0.4047f},
    {"Id2TiltedMinus20", kId2, {320, 240}, -20.0f, 1, -20.0f, 0.4047f},
    {"Id3Straight", kId3, {320, 240}, 0.0f, 2, 0.0f, 0.5729f},
    {"Id3Tilted2", kId3, {318, 242}, 2.0f, 2, 2.0f, 0.5729f},
    {"Id3TiltedMinus3", kId3, {322, 238}, -3.0f, 2, -3.0f, 0.5729f},
};

INSTANTIATE_TEST_SUITE_P(Masks, DocumentPlacementTest, ::testing::ValuesIn(kPlacementCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DocumentDetectTest, TiltedPassportPageIsRejectedWhenOnlyFormatsCount) {
    const cv::Mat mask = sim::scene::renderMask(kFrame, kScale, {{kId3, {320, 240}, 6.0f}});
    EXPECT_EQ(detect_.analyzeContour(mask, kScale, rect_, position_), 1);
    EXPECT_EQ(position_.docType, 3);
}

TEST_F(DocumentDetectTest, TiltedPassportPageFallsBackToTheCurrentRectangle) {
    detect_.onlyFormatted = 0;
    const cv::Mat mask = sim::scene::renderMask(kFrame, kScale, {{kId3, {320, 240}, 6.0f}});
    ASSERT_EQ(detect_.analyzeContour(mask, kScale, rect_, position_), 0);
    EXPECT_EQ(position_.docType, 3);
    EXPECT_EQ(position_.angle, 0.0f);
    EXPECT_EQ(position_.area, 1.0f);
    for (float corner : position_.corners)
        EXPECT_EQ(corner, 0.0f);  // no rectangle was found, the caller's zero one is reported
}

TEST_F(DocumentDetectTest, CardWithLongEdgeOutsideGetsVirtualEdge) {
    // 3 pixels per millimetre: the card's lower edge lies 20 pixels below the frame.
    DocumentDetect detect;
    prepare(detect, 3000);
    const PlacedDocument card{kId1, {320, 419}, 0.0f};
    const cv::Mat mask = sim::scene::renderMask(kFrame, 3000, {card});

    ASSERT_EQ(detect.analyzeContour(mask, 3000, rect_, position_), 0);
    EXPECT_EQ(position_.docType, 0);
    expectCorners(position_, sim::scene::documentCorners(card, 3000), 2.0f);
    EXPECT_NEAR(rect_.size.height, 162.0f, 1.0f);
}

TEST_F(DocumentDetectTest, ContourMode1IgnoresTheFrameBorder) {
    // 3 pixels per millimetre, the card 12 pixels below the frame: its visible part (50 mm)
    // passes for the 81.6 x 50 mm variant as long as the frame border counts as an edge.
    DocumentDetect detect;
    prepare(detect, 3000);
    const PlacedDocument card{kId1, {320, 411}, 0.0f};
    const cv::Mat mask = sim::scene::renderMask(kFrame, 3000, {card});

    ASSERT_EQ(detect.analyzeContour(mask, 3000, rect_, position_), 0);
    EXPECT_EQ(position_.docType, 0);
    EXPECT_NEAR(rect_.size.height, 150.0f, 1.5f);

    detect.contourMode = 1;
    ASSERT_EQ(detect.analyzeContour(mask, 3000, rect_, position_), 0);
    EXPECT_EQ(position_.docType, 0);
    EXPECT_NEAR(rect_.size.height, 162.0f, 1.0f);
    expectCorners(position_, sim::scene::documentCorners(card, 3000), 2.0f);
}

TEST_F(DocumentDetectTest, LargestRectangleWinsWhenFormatsAreNotRequired) {
    // A 108 x 76 mm sheet (close to ID-2) with an exact ID-1 cut out of its middle.
    const PlacedDocument sheet{{108.0f, 76.0f}, {320, 240}, 0.0f};
    const PlacedDocument cutOut{kId1, {320, 240}, 0.0f, true};
    const cv::Mat mask = sim::scene::renderMask(kFrame, kScale, {sheet, cutOut});

    detect_.onlyFormatted = 0;
    ASSERT_EQ(detect_.analyzeContour(mask, kScale, rect_, position_), 0);
    EXPECT_EQ(position_.docType, 1);
    expectCorners(position_, sim::scene::documentCorners(sheet, kScale), 2.0f);

    detect_.onlyFormatted = 1;
    ASSERT_EQ(detect_.analyzeContour(mask, kScale, rect_, position_), 0);
    EXPECT_EQ(position_.docType, 0);
    expectCorners(position_, sim::scene::documentCorners(cutOut, kScale), 2.5f);
}

TEST_F(DocumentDetectTest, UnknownSizeGives1000WhenFormatsAreNotRequired) {
    const PlacedDocument strip{{110.0f, 40.0f}, {320, 240}, 0.0f};
    const cv::Mat mask = sim::scene::renderMask(kFrame, kScale, {strip});

    EXPECT_EQ(detect_.analyzeContour(mask, kScale, rect_, position_), 1);

    detect_.onlyFormatted = 0;
    ASSERT_EQ(detect_.analyzeContour(mask, kScale, rect_, position_), 0);
    EXPECT_EQ(position_.docType, 1000);
    expectCorners(position_, sim::scene::documentCorners(strip, kScale), 2.0f);
}

TEST_F(DocumentDetectTest, OversizedPassportPageIsShrunkToId3AboutItsThirdCorner) {
    // 127 x 90 mm: 508 x 360 pixels from (66, 60) to (574, 420).
    const cv::Mat mask =
        sim::scene::renderMask(kFrame, kScale, {{{127.0f, 90.0f}, {320, 240}, 0.0f}});

    ASSERT_EQ(detect_.analyzeContour(mask, kScale, rect_, position_), 0);
    EXPECT_EQ(position_.docType, 2);
    expectCorners(position_, {{{74, 412}, {74, 60}, {574, 60}, {574, 412}}}, 1.0f);
    EXPECT_NEAR(rect_.size.width, 500.0f, 0.5f);
    EXPECT_NEAR(rect_.size.height, 352.0f, 0.5f);
    EXPECT_NEAR(position_.area, 0.5729f, 0.002f);
}

TEST_F(DocumentDetectTest, EmptyMaskFindsNothing) {
    const cv::Mat mask = cv::Mat::zeros(kFrame, CV_8UC1);
    EXPECT_EQ(detect_.analyzeContour(mask, kScale, rect_, position_), 1);
    EXPECT_EQ(position_.docType, 3);
}

TEST_F(DocumentDetectTest, ScaleOfZeroOrLessFindsNothing) {
    const cv::Mat mask = sim::scene::renderMask(kFrame, kScale, {{kId1, {320, 240}, 0.0f}});
    detect_.onlyFormatted = 0;
    EXPECT_EQ(detect_.analyzeContour(mask, 0, rect_, position_), 1);
    EXPECT_EQ(detect_.analyzeContour(mask, -1, rect_, position_), 1);
}

TEST_F(DocumentDetectTest, MaskOfWrongTypeFindsNothing) {
    const cv::Mat colour(kFrame, CV_8UC3, cv::Scalar(255, 255, 255));
    EXPECT_EQ(detect_.analyzeContour(colour, kScale, rect_, position_), 1);
}

// The search's work on one frame: a lattice of small squares, every line an edge of its own,
// would take seconds to hours unbounded; the search gives up within its steps and the frame
// counts as one without a document. The default scale of a 1500-column frame is 11535 pixels
// per metre, where 13 pixels lie just above the merge tolerance (11.5) and a side of 38 above
// the shortest segment (34.6); at scale 1 every line counts.
struct LatticeCase {
    const char* name;
    cv::Size frame;
    int scale;
    int unit;
    std::uint64_t steps;
};

const LatticeCase kLatticeCases[] = {
    {"TallFrameAtTheDefaultScale", {1500, 3000}, 11535, 13, DocumentDetect::kDefaultSearchSteps},
    {"FrameAtScaleOne", {1500, 1000}, 1, 4, DocumentDetect::kDefaultSearchSteps},
    {"SmallFrameOnFewSteps", {600, 600}, 11535, 13, 200'000},
};

class LatticeSearchTest : public DocumentDetectTest,
                          public ::testing::WithParamInterface<LatticeCase> {};

TEST_P(LatticeSearchTest, GivesUpWithinItsSteps) {
    const LatticeCase& c = GetParam();
    DocumentDetect detect;
    prepare(detect, c.scale);
    detect.setSearchSteps(c.steps);
    const cv::Mat mask = sim::scene::renderSquareLattice(c.frame, c.unit);
    // Bounded also in processor time, with a wide margin: without its bound a lattice takes
    // minutes.
    const double startMs = testing::ownCpuMs();
    EXPECT_EQ(detect.analyzeContour(mask, c.scale, rect_, position_), 1);
    const double seconds = (testing::ownCpuMs() - startMs) / 1000.0;
    EXPECT_LT(seconds, 3.0) << "the search took " << seconds << " s of processor time";
    EXPECT_EQ(position_.docType, kDocTypeWholeFrame);
    EXPECT_EQ(detect.lastSearch().outcome, SearchBudget::Outcome::Spent);
    EXPECT_LE(detect.lastSearch().steps, detect.searchLimit(mask));
    EXPECT_EQ(detect.searchLimit(mask), c.steps + mask.total() * DocumentDetect::kPixelSteps);
}

INSTANTIATE_TEST_SUITE_P(Frames, LatticeSearchTest, ::testing::ValuesIn(kLatticeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The bound leaves room: a card on a wide frame takes a small part of the steps beyond the
// frame's scans; on a frame of scattered noise (every speckle a contour to trace) it still ends
// within them.
TEST_F(DocumentDetectTest, DocumentsTakeASmallPartOfTheSteps) {
    constexpr int kWideScale = 11535;
    const cv::Size frame(1500, 1125);
    DocumentDetect detect;
    prepare(detect, kWideScale);
    cv::Mat mask = sim::scene::renderMask(frame, kWideScale, {{kId1, {750, 560}, 7.0f}});
    cv::Mat noise(frame, CV_8UC1);
    cv::randu(noise, 0, 256);
    const cv::Mat speckles = noise > 250;
    for (const cv::Mat& extra : {cv::Mat(), speckles}) {
        cv::Mat scene = mask.clone();
        if (!extra.empty())
            scene.setTo(255, extra);
        SCOPED_TRACE(extra.empty() ? "card" : "card and noise");
        detect.analyzeContour(scene, kWideScale, rect_, position_);
        EXPECT_EQ(detect.lastSearch().outcome, SearchBudget::Outcome::Within);
        const std::uint64_t scans = scene.total() * DocumentDetect::kPixelSteps;
        EXPECT_GE(detect.lastSearch().steps, scans);
        if (extra.empty()) {
            EXPECT_LT(detect.lastSearch().steps, scans + DocumentDetect::kDefaultSearchSteps / 4);
        }
    }
    EXPECT_EQ(detect.analyzeContour(mask, kWideScale, rect_, position_), 0);
    EXPECT_EQ(position_.docType, kDocTypeId1);
}

// A cleared flag ends the search before its next step, whatever the frame.
TEST_F(DocumentDetectTest, ClearedFlagStopsTheSearch) {
    const std::atomic<bool> keepGoing{false};
    detect_.setKeepGoing(&keepGoing);
    const cv::Mat mask = sim::scene::renderMask(kFrame, kScale, {{kId1, {320, 240}, 0.0f}});
    EXPECT_EQ(detect_.analyzeContour(mask, kScale, rect_, position_), 1);
    EXPECT_EQ(detect_.lastSearch().outcome, SearchBudget::Outcome::Stopped);
    EXPECT_EQ(detect_.lastSearch().steps, 0u);
}

TEST(DocumentDetectStepsTest, VerticalSegmentGetsAngle90) {
    const auto lines = DocumentDetect::segmentsToLines({{10, 10, 10, 110}}, 3.0f);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_DOUBLE_EQ(lines[0].angle, 90.0);
    const auto bins = DocumentDetect::accumulateAngleHistogram(lines, {0});
    EXPECT_FLOAT_EQ(bins[90], 100.0f);
}

TEST(DocumentDetectStepsTest, EdgePointSaturatesForNormalNearZero) {
    // Two vertical lines merge into rho 100.5 while their running midpoint is x = 101; with a
    // normal of 1e-9 degrees, (rho - x cos) / sin is about -3e10, beyond the int range.
    const std::vector<DetectLine> lines = {{100, 0, 100, 200, 300.0f, 90.0, {}},
                                           {102, 0, 102, 200, 100.0f, 90.0, {}}};
    std::vector<EdgeLine> edges;
    ASSERT_EQ(DocumentDetect::clusterParallelLines(lines, {0, 1}, 1e-9f, 4.0f, edges), 0);
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0].x, 101);
    EXPECT_EQ(edges[0].y, INT_MIN);
}

struct ScoreCase {
    const char* name;
    float longSideMm;
    float shortSideMm;
    float score;
    int docType;
};

class ScoreQuadrilateralTest : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(ScoreQuadrilateralTest, MatchesFormatTable) {
    const ScoreCase& c = GetParam();
    std::vector<DocumentFormat> formats;
    DocumentDetect::fillDocumentFormats(formats);
    // Fully covered edges, scale 1000: one pixel per millimetre.
    const std::vector<EdgeLine> longEdges = {{90, 0, 0, 0, c.longSideMm},
                                             {90, c.shortSideMm, 0, 0, c.longSideMm}};
    const std::vector<EdgeLine> shortEdges = {{0, 0, 0, 0, c.shortSideMm},
                                              {0, c.longSideMm, 0, 0, c.shortSideMm}};
    const EdgePair longPair{0, c.shortSideMm, 0, 1};
    const EdgePair shortPair{0, c.longSideMm, 0, 1};
    float score = 0;
    int docType = 0;
    DocumentDetect::scoreQuadrilateral(longPair, shortPair, longEdges, shortEdges, 1000.0f, false,
                                       1, formats, score, docType);
    EXPECT_NEAR(score, c.score, 1e-4f);
    EXPECT_EQ(docType, c.docType);
}

const ScoreCase kScoreCases[] = {
    {"Id1", 85.6f, 54.0f, 1.0f, 0},        {"Id1Variant", 81.6f, 50.0f, 1.0f, 0},
    {"Id2", 105.0f, 74.0f, 1.0f, 1},       {"Id3", 125.0f, 88.0f, 1.0f, 2},
    {"TwoPages", 176.0f, 125.0f, 1.0f, 5}, {"OversizedId3", 127.0f, 90.0f, 0.96164f, 2},
};

INSTANTIATE_TEST_SUITE_P(Formats, ScoreQuadrilateralTest, ::testing::ValuesIn(kScoreCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vidrasense
