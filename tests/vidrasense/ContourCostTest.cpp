// What a contour search costs on masks built to make it work hardest: patterns of countless
// small holes, stripes and grids, noise, nested rings and lattices, each alone and with a card
// among it. Every search ends within its steps, a card among a pattern is found as the card, and
// a stop asked at any moment ends the search soon, in its thread's processor time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "ThreadTime.h"
#include "scene/SimScene.h"
#include "vidrasense/DocumentDetect.h"

namespace vidrasense::costtest {
namespace {

using sim::scene::PlacedDocument;

// The default scale of a 1500-column frame 130 mm wide.
constexpr int kScale = 11535;
const cv::Size kTall(1500, 3000);
const cv::Size kCamera(1224, 920);
using testing::kStopCpuBoundMs;
using testing::kThreadSanitizer;

// The pattern's test inlined, not called through a std::function: the sanitizer tree paints
// some 4.5 million pixels a row, which cost it more than the searches.
template <typename On>
cv::Mat paint(cv::Size size, const On& on) {
    cv::Mat mask(size, CV_8UC1);
    for (int y = 0; y < size.height; ++y) {
        std::uint8_t* row = mask.ptr<std::uint8_t>(y);
        for (int x = 0; x < size.width; ++x)
            row[x] = on(x, y) ? 255 : 0;
    }
    return mask;
}

cv::Mat noise(cv::Size size, int percent) {
    cv::Mat values(size, CV_8UC1);
    cv::RNG rng(static_cast<std::uint64_t>(percent) * 7919u + 1u);
    rng.fill(values, cv::RNG::UNIFORM, 0, 100);
    return values < percent;
}

cv::Mat nestedRings(cv::Size size, int pitch) {
    return paint(size, [size, pitch](int x, int y) {
        const int ring = std::min({x, y, size.width - 1 - x, size.height - 1 - y});
        return (ring / pitch) % 2 == 0;
    });
}

struct MaskRow {
    std::string name;
    std::function<cv::Mat()> make;
};

std::vector<MaskRow> maskRows() {
    std::vector<MaskRow> rows;
    for (int pitch : {1, 2, 3, 4, 8}) {
        const std::string p = std::to_string(pitch);
        rows.push_back({"Checkerboard" + p, [pitch] {
                            return paint(kTall, [pitch](int x, int y) {
                                return (x / pitch + y / pitch) % 2 == 0;
                            });
                        }});
        rows.push_back({"StripesAcross" + p, [pitch] {
                            return paint(kTall,
                                         [pitch](int, int y) { return (y / pitch) % 2 == 0; });
                        }});
        rows.push_back({"StripesDown" + p, [pitch] {
                            return paint(kTall,
                                         [pitch](int x, int) { return (x / pitch) % 2 == 0; });
                        }});
        rows.push_back({"Grid" + p, [pitch] {
                            return paint(kTall, [pitch](int x, int y) {
                                return x % (pitch + 2) == 0 || y % (pitch + 2) == 0;
                            });
                        }});
    }
    rows.push_back({"CheckerboardCamera1",
                    [] { return paint(kCamera, [](int x, int y) { return (x + y) % 2 == 0; }); }});
    rows.push_back(
        {"HolesOf6Every8Camera",
         [] { return paint(kCamera, [](int x, int y) { return x % 8 >= 6 || y % 8 >= 6; }); }});
    for (int percent : {2, 10, 30, 50, 70, 90}) {
        rows.push_back(
            {"Noise" + std::to_string(percent), [percent] { return noise(kTall, percent); }});
    }
    rows.push_back({"NestedRings2", [] { return nestedRings(kTall, 2); }});
    rows.push_back({"NestedRings8", [] { return nestedRings(kTall, 8); }});
    rows.push_back({"Lattice13", [] { return sim::scene::renderSquareLattice(kTall, 13); }});
    rows.push_back({"Lattice15Gap8", [] { return sim::scene::renderSquareLattice(kTall, 15, 8); }});
    rows.push_back({"FullMask", [] { return cv::Mat(kTall, CV_8UC1, cv::Scalar(255)); }});
    return rows;
}

// The card, upright in the middle of the frame, with a margin of background around it so that
// its outline stays its own.
PlacedDocument cardIn(cv::Size size) {
    return {sim::scene::kId1, {size.width * 0.5f, size.height * 0.5f}, 0.0f};
}

cv::Mat withCard(const cv::Mat& pattern) {
    cv::Mat mask = pattern.clone();
    const PlacedDocument placed = cardIn(mask.size());
    const cv::RotatedRect card = sim::scene::documentRect(placed, kScale);
    const cv::Rect box = card.boundingRect();
    const int margin = 20;
    mask(cv::Rect(box.x - margin, box.y - margin, box.width + 2 * margin, box.height + 2 * margin) &
         cv::Rect(0, 0, mask.cols, mask.rows))
        .setTo(0);
    mask.setTo(255, sim::scene::renderMask(mask.size(), kScale, {placed}));
    return mask;
}

// The patterns whose tracing alone would cost more than a search's steps: with a card among them
// the search gives up untraced, and the card goes unseen.
bool cardUnseen(const std::string& pattern) {
    static const char* const kUnseen[] = {
        "Checkerboard1", "Checkerboard2", "Checkerboard3",
        "Checkerboard4", "Checkerboard8", "CheckerboardCamera1",
        "Grid1",         "Grid2",         "Grid3",
        "Grid4",         "Grid8",         "StripesAcross1",
        "StripesDown1",  "Noise2",        "Noise10",
        "Noise30",       "Noise50",       "Noise70",
        "Noise90",       "NestedRings2",  "NestedRings8",
        "Lattice13",     "Lattice15Gap8",
    };
    return std::find(std::begin(kUnseen), std::end(kUnseen), pattern) != std::end(kUnseen);
}

struct CostCase {
    MaskRow row;
    bool card;
};

std::vector<CostCase> costCases() {
    std::vector<CostCase> cases;
    for (const MaskRow& row : maskRows()) {
        cases.push_back({row, false});
        cases.push_back({row, true});
    }
    return cases;
}

// ThreadSanitizer makes every pass many times slower: there the table stops the search in a few
// rows of each kind (long contours, a count refused before the tracing, the camera's size) unless
// PELLAW_DETECTION_TSAN=all; the other trees run it whole.
bool sampleOnly() {
    const char* whole = std::getenv("PELLAW_DETECTION_TSAN");
    return kThreadSanitizer && (whole == nullptr || std::string(whole) != "all");
}

bool inThreadSanitizerSample(const CostCase& c) {
    return (c.row.name == "StripesDown2" && c.card) ||
           (c.row.name == "StripesAcross4" && !c.card) || (c.row.name == "Noise50" && !c.card) ||
           (c.row.name == "HolesOf6Every8Camera" && c.card);
}

class ContourCostTest : public ::testing::TestWithParam<CostCase> {
protected:
    static void prepare(DocumentDetect& detect) {
        DocumentDetect::fillDocumentFormats(detect.documentFormats());
        detect.scalePixelValues(static_cast<float>(kScale));
    }
};

TEST_P(ContourCostTest, EndsWithinItsStepsAndSoonAfterAStop) {
    const CostCase& c = GetParam();
    if (sampleOnly() && !inThreadSanitizerSample(c))
        GTEST_SKIP() << "PELLAW_DETECTION_TSAN=all runs every row under ThreadSanitizer";
    const cv::Mat pattern = c.row.make();
    const cv::Mat mask = c.card ? withCard(pattern) : pattern;

    DocumentDetect detect;
    prepare(detect);
    cv::RotatedRect rect;
    DocumentPosition position{};
    const double startMs = testing::ownCpuMs();
    const int result = detect.analyzeContour(mask, kScale, rect, position);
    const double searchMs = testing::ownCpuMs() - startMs;
    EXPECT_LE(detect.lastSearch().steps, detect.searchLimit(mask));
    if (detect.lastSearch().outcome == SearchBudget::Outcome::Spent) {
        EXPECT_EQ(result, 1);
        EXPECT_EQ(position.docType, kDocTypeWholeFrame);
    }
    if (c.card && cardUnseen(c.row.name)) {
        // The pattern alone costs more than the search may spend: the frame counts as one
        // without a document, and nothing the pattern could make up is reported.
        EXPECT_EQ(detect.lastSearch().outcome, SearchBudget::Outcome::Spent);
        EXPECT_EQ(result, 1);
        EXPECT_EQ(position.docType, kDocTypeWholeFrame);
    } else if (c.card) {
        // The card is found, as the card it is: never a rectangle the pattern made up.
        EXPECT_EQ(result, 0) << "the card was not found";
        EXPECT_EQ(position.docType, kDocTypeId1) << "another format was reported";
        if (result == 0 && position.docType == kDocTypeId1) {
            const auto truth = sim::scene::documentCorners(cardIn(mask.size()), kScale);
            for (int i = 0; i < 4; ++i) {
                EXPECT_NEAR(position.corners[2 * i], truth[i].x, 3.0f) << "corner " << i;
                EXPECT_NEAR(position.corners[2 * i + 1], truth[i].y, 3.0f) << "corner " << i;
            }
        }
    }

    // The same search again, stopped at a moment drawn from the row's name in the search's own
    // processor time: it ends soon after, in the processor time of its thread.
    std::atomic<bool> keepGoing{true};
    detect.setKeepGoing(&keepGoing);
    std::mt19937 random(static_cast<std::uint32_t>(std::hash<std::string>()(c.row.name)) +
                        (c.card ? 1u : 0u));
    const double moment = std::uniform_real_distribution<double>(0.0, 1.0)(random) * searchMs;
    const testing::StopOutcome stop = testing::stopAfterCpu(keepGoing, moment, [&] {
        cv::RotatedRect r;
        DocumentPosition p{};
        detect.analyzeContour(mask, kScale, r, p);
    });
    if (!stop.endedFirst) {
        EXPECT_LT(stop.afterStopMs, kStopCpuBoundMs)
            << "the search went on for " << stop.afterStopMs
            << " ms of processor time after a stop";
    }
    if (detect.lastSearch().outcome == SearchBudget::Outcome::Stopped) {
        EXPECT_LE(detect.lastSearch().steps, detect.searchLimit(mask));
    }
}

INSTANTIATE_TEST_SUITE_P(HostileMasks, ContourCostTest, ::testing::ValuesIn(costCases()),
                         [](const auto& info) {
                             return info.param.row.name + (info.param.card ? "WithCard" : "");
                         });

// The count before the tracing looks at the stop every few rows: stopped at a moment drawn in its
// processor time, on noise larger than the module ever analyses (so that the count alone takes
// long), it ends with next to nothing of its work done after the stop.
TEST(MaskChangesTest, StopEndsTheCountWithinAFewRows) {
    const cv::Mat mask = noise({3000, 6000}, 50);
    SearchBudget unstopped(0);
    MaskChanges changes;
    const double startMs = testing::ownCpuMs();
    ASSERT_TRUE(maskChanges(mask, unstopped, changes));
    const double wholeMs = testing::ownCpuMs() - startMs;
    for (double share : {0.05, 0.25, 0.5}) {
        SCOPED_TRACE(share);
        std::atomic<bool> keepGoing{true};
        SearchBudget budget(0, &keepGoing);
        const testing::StopOutcome stop = testing::stopAfterCpu(keepGoing, share * wholeMs, [&] {
            MaskChanges partial;
            maskChanges(mask, budget, partial);
        });
        if (stop.endedFirst)
            continue;  // the count was quicker this time and ended before the stop
        EXPECT_LT(stop.afterStopMs, 0.1 * wholeMs)
            << "the count went on for " << stop.afterStopMs << " of its " << wholeMs
            << " ms of processor time after the stop";
    }
}

// What the count before the tracing promises: at least as many regions begun as the tracing
// finds contours, and at least as many changes as the contours have points, on masks of every
// kind and size (noise of any density, blobs, rings, patterns).
TEST(MaskChangesTest, BoundWhatTheTracingFinds) {
    cv::RNG rng(31);
    for (int round = 0; round < 300; ++round) {
        const cv::Size size(1 + rng.uniform(0, 90), 1 + rng.uniform(0, 90));
        cv::Mat mask(size, CV_8UC1, cv::Scalar(0));
        switch (round % 3) {
            case 0: {
                cv::Mat values(size, CV_8UC1);
                rng.fill(values, cv::RNG::UNIFORM, 0, 100);
                mask = values < rng.uniform(1, 100);
                break;
            }
            case 1:
                for (int k = 0; k < 12; ++k) {
                    const cv::Point centre(rng.uniform(0, size.width), rng.uniform(0, size.height));
                    cv::circle(mask, centre, rng.uniform(0, 20), cv::Scalar(k % 3 == 2 ? 0 : 255),
                               rng.uniform(0, 2) == 0 ? cv::FILLED : 1);
                }
                break;
            default: {
                const int pitch = 1 + rng.uniform(0, 4);
                mask =
                    paint(size, [pitch](int x, int y) { return (x / pitch + y / pitch) % 2 == 0; });
                break;
            }
        }
        std::vector<std::vector<cv::Point>> contours;
        cv::findContours(mask, contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);
        std::uint64_t points = 0;
        for (const auto& contour : contours)
            points += contour.size();
        SearchBudget budget(0);
        MaskChanges changes;
        ASSERT_TRUE(maskChanges(mask, budget, changes));
        EXPECT_GE(changes.regionsBegun, contours.size()) << "round " << round;
        EXPECT_GE(changes.borderChanges, points / 4) << "round " << round;
    }
}

// The tracer finds what OpenCV's own tracing finds, point for point and in the same order, on
// masks of every kind and size traced one after another by one tracer (its kept copy and store
// carry nothing from one mask to the next), and leaves the mask as it was.
TEST(ContourTracerTest, TracesWhatOpenCvTraces) {
    cv::RNG rng(47);
    ContourTracer tracer;
    std::vector<std::vector<cv::Point>> traced;
    for (int round = 0; round < 120; ++round) {
        // Sizes repeat now and then, so that a kept copy of the same size is traced again.
        const cv::Size size = round % 4 == 3
                                  ? cv::Size(64, 48)
                                  : cv::Size(1 + rng.uniform(0, 120), 1 + rng.uniform(0, 120));
        cv::Mat values(size, CV_8UC1);
        rng.fill(values, cv::RNG::UNIFORM, 0, 100);
        cv::Mat mask = values < rng.uniform(1, 100);
        if (round % 3 == 1)
            mask.setTo(cv::Scalar(rng.uniform(1, 255)), mask);  // any non-zero value is on
        if (round % 5 == 0)
            cv::rectangle(mask, cv::Rect(0, 0, size.width, size.height), cv::Scalar(255), 1);
        const cv::Mat before = mask.clone();
        std::vector<std::vector<cv::Point>> expected;
        cv::findContours(before.clone(), expected, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
        SearchBudget budget(0);
        ASSERT_TRUE(tracer.trace(mask, budget, traced)) << "round " << round;
        EXPECT_EQ(traced, expected) << "round " << round << ", " << size;
        EXPECT_EQ(cv::countNonZero(mask != before), 0) << "round " << round;
    }
    // After a stopped tracing the next one is whole.
    const cv::Mat mask = noise({200, 150}, 40);
    std::atomic<bool> keepGoing{false};
    SearchBudget stopped(0, &keepGoing);
    EXPECT_FALSE(tracer.trace(mask, stopped, traced));
    std::vector<std::vector<cv::Point>> expected;
    cv::findContours(mask.clone(), expected, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
    SearchBudget budget(0);
    ASSERT_TRUE(tracer.trace(mask, budget, traced));
    EXPECT_EQ(traced, expected);
}

// The tracing of a fresh tracer, copy and store first touched, ends soon after a stop asked at
// any moment of it, on a mask larger than the module analyses (stripes: one long contour after
// another).
TEST(ContourTracerTest, StopEndsAFreshTracingSoon) {
    const cv::Size size = sampleOnly() ? kTall : cv::Size(3000, 6000);
    cv::Mat stripe(1, 4, CV_8UC1, cv::Scalar(0));
    stripe.colRange(0, 2).setTo(255);
    cv::Mat mask;
    cv::repeat(stripe, size.height, size.width / 4, mask);
    double wholeMs = 0.0;
    {
        ContourTracer fresh;
        std::vector<std::vector<cv::Point>> contours;
        SearchBudget unstopped(0);
        const double startMs = testing::ownCpuMs();
        ASSERT_TRUE(fresh.trace(mask, unstopped, contours));
        wholeMs = testing::ownCpuMs() - startMs;
    }
    for (double share : {0.05, 0.25, 0.5, 0.75}) {
        SCOPED_TRACE(share);
        std::atomic<bool> keepGoing{true};
        SearchBudget budget(0, &keepGoing);
        const testing::StopOutcome stop = testing::stopAfterCpu(keepGoing, share * wholeMs, [&] {
            ContourTracer fresh;
            std::vector<std::vector<cv::Point>> contours;
            fresh.trace(mask, budget, contours);
        });
        if (stop.endedFirst)
            continue;  // quicker this time: it ended before the stop
        // The host's bound, not a share of the whole: a thread's first touch of memory differs
        // from the measuring thread's (on two cores one went on 31 ms of a 146 ms whole).
        EXPECT_LT(stop.afterStopMs, kStopCpuBoundMs)
            << "the tracing went on for " << stop.afterStopMs << " of its " << wholeMs
            << " ms of processor time after the stop";
    }
}

// The steps follow the frame: a card alone on a frame of 20 million pixels and more is found
// (the frame's scans once left nothing for the rest of the search).
struct LargeFrameCase {
    const char* name;
    int side;
};

class LargeFrameTest : public ::testing::TestWithParam<LargeFrameCase> {};

TEST_P(LargeFrameTest, CardAloneIsFound) {
    const int side = GetParam().side;
    // 130 mm across the frame, as on the camera frames.
    const int scale = static_cast<int>(static_cast<float>(side) / 0.13f);
    const PlacedDocument card{sim::scene::kId1, {side * 0.5f, side * 0.5f}, 0.0f};
    const cv::Mat mask = sim::scene::renderMask(cv::Size(side, side), scale, {card});
    DocumentDetect detect;
    DocumentDetect::fillDocumentFormats(detect.documentFormats());
    detect.scalePixelValues(static_cast<float>(scale));
    cv::RotatedRect rect;
    DocumentPosition position{};
    ASSERT_EQ(detect.analyzeContour(mask, scale, rect, position), 0)
        << "steps " << detect.lastSearch().steps << " of " << detect.searchLimit(mask);
    EXPECT_EQ(position.docType, kDocTypeId1);
    const auto truth = sim::scene::documentCorners(card, scale);
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(position.corners[2 * i], truth[i].x, 3.0f) << "corner " << i;
        EXPECT_NEAR(position.corners[2 * i + 1], truth[i].y, 3.0f) << "corner " << i;
    }
}

const LargeFrameCase kLargeFrames[] = {{"Side4470", 4470}, {"Side4480", 4480}, {"Side6000", 6000}};

INSTANTIATE_TEST_SUITE_P(Frames, LargeFrameTest, ::testing::ValuesIn(kLargeFrames),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vidrasense::costtest
