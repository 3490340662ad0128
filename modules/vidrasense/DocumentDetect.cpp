// Document rectangle search in a change mask: segments, dominant orientation, edge pairs, formats.
#include "vidrasense/DocumentDetect.h"

#include <opencv2/imgproc/imgproc_c.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <iterator>
#include <numeric>
#include <opencv2/imgproc.hpp>
#include <tuple>

#include "DetectionLog.h"

namespace vidrasense {
namespace {

using detail::logLine;

// Stands in for the infinite slope of a vertical segment. Its arctangent comes to 90 degrees, so a
// vertical line has the angle 90 and never -90, whichever end comes first.
constexpr float kVerticalSlope = 3.4028234663852886e38f;
// One bin per degree for angles folded into 0 to 90. An angle of exactly 90 lands in bin 90 and
// its share for the next bin goes to bin 91, hence two bins more than the 90 kept after folding.
constexpr int kHistogramBins = 92;
constexpr int kFoldedBins = 90;

// Card check: ID-1 long side within 5 %, both short edges seen over 30 % of the short side.
constexpr float kCardWidthMm = 85.6f;
constexpr float kCardHeightMm = 54.0f;
constexpr float kCardWidthTolerance = 0.05f;
constexpr float kCardEdgeShare = 0.3f;
constexpr float kVirtualEdgeMinWeight = 0.7f * kCardHeightMm;  // compared with pixels
constexpr float kVirtualEdgeMaxTilt = 30.0f;

// Two scales meet this bar: with onlyFormatted set the score is a size match between 0 and 1,
// otherwise an accepted score has become an area in square millimetres.
constexpr float kMinCandidateScore = 0.9f;

// What the loops of the search draw from its budget, in steps of about one pixel visited:
// a contour point through the polygon fit, a pair of edges measured, a pair of pairs scored
// against the formats.
constexpr std::uint64_t kPointSteps = 4;
constexpr std::uint64_t kEdgePairSteps = 4;
constexpr std::uint64_t kQuadSteps = 32;
// The contour tracing, measured against OpenCV's list mode: a few steps a pixel for the scans,
// about ten for each border pixel it follows, and some hundreds for each contour it starts (its
// storage). Every border pixel lies beside a change between mask and background, and every
// contour surrounds a region (of the mask, or a hole in it) whose top row begins a run no run
// above touches; both are counted first, and bound what the tracing will cost.
constexpr std::uint64_t kBorderSteps = 10;
constexpr std::uint64_t kContourSteps = 500;
// Rows of the mask counted between two looks at the stop flag.
constexpr int kRowsBetweenStopChecks = 64;
// Applied twice to an ID-3 result: to the edge normals while candidates are gathered, and to the
// angle of the finished rectangle.
constexpr float kMaxId3Tilt = 4.0f;

double degreesToRadians(double degrees) {
    return degrees * CV_PI / 180.0;
}

// Tilt of a line normal against the frame axes, in degrees (0 to 45).
float axisTilt(float angle) {
    // A quarter turn makes no difference: 3, 93 and 87 degrees all give a tilt of 3.
    const float folded = std::fmod(std::fabs(angle), 90.0f);
    return std::min(folded, 90.0f - folded);
}

// Float to int, truncating, saturating at the int range (a NaN gives 0).
int saturatingTruncate(double value) {
    // The range tests must come before the cast, because converting a NaN or a value outside the
    // int range is undefined in C++.
    if (std::isnan(value))
        return 0;
    if (value >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (value <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(value);
}

// One group of nearly equal rhos. In clusterParallelLines the weights are segment lengths, so
// weight is the total length seen along one edge and rho its length-weighted mean.
struct WeightedCluster {
    std::vector<int> members;  // positions in the remaining list
    float rho = 0.0f;
    float weight = 0.0f;
};

// The value around which the most weight lies within the tolerance, and its members.
WeightedCluster dominantWeightedValue(const std::vector<float>& rhos,
                                      const std::vector<float>& weights, float tolerance) {
    WeightedCluster cluster;
    int centre = -1;
    float bestSum = -1.0f;
    // Tries each value as the centre and sums the weights around it. With rhos 10, 12, 40, weights
    // 5, 5, 8 and tolerance 4 the sums are 10, 10, 8; the first of equals wins, and the cluster
    // gets rho 11 and weight 10.
    for (size_t i = 0; i < rhos.size(); ++i) {
        float sum = 0.0f;
        for (size_t j = 0; j < rhos.size(); ++j) {
            if (std::fabs(rhos[i] - rhos[j]) < tolerance)
                sum += weights[j];
        }
        if (sum > bestSum) {
            bestSum = sum;
            centre = static_cast<int>(i);
        }
    }
    // Reached with no centre when the input is empty; the empty cluster tells the caller to stop.
    if (centre < 0)
        return cluster;
    double weightedRho = 0.0;
    for (size_t j = 0; j < rhos.size(); ++j) {
        // Measured from the chosen centre, not from the mean. Members are collected in ascending
        // order, which the caller needs to erase them from the back. The comparison is strict, so
        // a tolerance of zero leaves out even the centre and gives an empty cluster.
        if (std::fabs(rhos[centre] - rhos[j]) < tolerance) {
            cluster.members.push_back(static_cast<int>(j));
            weightedRho += static_cast<double>(rhos[j]) * weights[j];
            cluster.weight += weights[j];
        }
    }
    // With no weight at all the mean would divide by zero, so the first member's rho is taken.
    if (cluster.weight > 0.0f)
        cluster.rho = static_cast<float>(weightedRho / cluster.weight);
    else if (!cluster.members.empty())
        cluster.rho = rhos[cluster.members.front()];
    return cluster;
}

// Drops the segments that run along the frame border.
void dropBorderSegments(std::vector<LineSegment>& segments, int columns, int rows) {
    // A segment goes only if both of its ends lie in the same border strip. With 100 columns that
    // means both x at 4 or less, or both at 96 or more; a segment that merely starts at the border
    // and runs inwards stays.
    const auto alongBorder = [columns, rows](const LineSegment& s) {
        const bool inside = (s.x1 > 4 || s.x2 > 4) &&
                            (s.x1 <= columns - 5 || s.x2 <= columns - 5) &&
                            (s.y1 > 4 || s.y2 > 4) && (s.y1 <= rows - 5 || s.y2 <= rows - 5);
        return !inside;
    };
    segments.erase(std::remove_if(segments.begin(), segments.end(), alongBorder), segments.end());
}

// Saturation matters for the budget: a cost that wrapped round would look small and be granted,
// while UINT64_MAX is refused by any ordinary limit.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::uint64_t saturatingProduct(std::uint64_t a, std::uint64_t b) {
    return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

// Set difference needs both lists sorted. The copy of used is sorted here; remaining must arrive
// ascending, as it does from searchQuadrilateral, and the result keeps that order for the next
// round.
std::vector<int> withoutUsed(const std::vector<int>& remaining, std::vector<int> used) {
    std::sort(used.begin(), used.end());
    std::vector<int> out;
    std::set_difference(remaining.begin(), remaining.end(), used.begin(), used.end(),
                        std::back_inserter(out));
    return out;
}

}  // namespace

// The storage lives from the first tracing to the end of the tracer, so later frames reuse its
// blocks.
ContourTracer::~ContourTracer() {
    if (storage_ != nullptr)
        cvReleaseMemStorage(&storage_);
}

// Traces all contours of the mask into contours, in mask coordinates. Returns false as soon as the
// budget refuses, and contours may then be left as they were or only partly filled. The draws of
// zero steps cost nothing; they only look at the stop flag and at an earlier refusal.
bool ContourTracer::trace(const cv::Mat& mask, SearchBudget& budget,
                          std::vector<std::vector<cv::Point>>& contours) {
    // The tracing wants a border around the mask, which it clears itself; a new copy is first
    // touched by the copying, a chunk of rows at a time.
    bordered_.create(mask.rows + 2, mask.cols + 2, CV_8UC1);
    for (int row = 0; row < mask.rows; row += kRowsBetweenStopChecks) {
        if (!budget.draw(0))
            return false;
        const int rows = std::min(kRowsBetweenStopChecks, mask.rows - row);
        // Each chunk is shifted by one pixel down and right, which leaves the frame around the
        // mask free. Working on this copy also keeps the caller's mask unchanged, since the C
        // tracing writes into its image.
        mask.rowRange(row, row + rows).copyTo(bordered_(cv::Rect(1, row + 1, mask.cols, rows)));
    }
    if (storage_ == nullptr)
        storage_ = cvCreateMemStorage(0);
    else
        cvClearMemStorage(storage_);  // its blocks stay with it for this tracing
    CvMat image = cvMat(bordered_);
    // The offset of -1, -1 takes back the shift of the copy, so the points come out in mask
    // coordinates.
    CvContourScanner scanner = cvStartFindContours(
        &image, storage_, sizeof(CvContour), CV_RETR_LIST, CV_CHAIN_APPROX_SIMPLE, cvPoint(-1, -1));
    bool stopped = false;
    // Each call follows one more contour, which gives a place to stop between two of them.
    while (cvFindNextContour(scanner) != nullptr) {
        if (!budget.draw(0)) {
            stopped = true;
            break;
        }
    }
    // The list the tracing leaves runs as cv::findContours reports it.
    CvSeq* first = cvEndFindContours(&scanner);
    // Tested only after cvEndFindContours, which also frees the scanner; returning from inside the
    // loop would leak it.
    if (stopped)
        return false;
    // Counted first so that contours is resized once. Resizing keeps the inner vectors of an
    // earlier frame, and with them their memory.
    size_t count = 0;
    for (const CvSeq* c = first; c != nullptr; c = c->h_next)
        ++count;
    contours.resize(count);
    size_t i = 0;
    for (const CvSeq* c = first; c != nullptr; c = c->h_next, ++i) {
        // Looks at the stop flag once in 256 contours, so that copying a long list can still be
        // interrupted.
        if (i % 256 == 0 && !budget.draw(0))
            return false;
        contours[i].resize(static_cast<size_t>(c->total));
        if (c->total > 0)
            cvCvtSeqToArray(c, contours[i].data());
    }
    return true;
}

// Grants steps or ends the search. The first refusal is final: every later draw returns false and
// the outcome keeps its first reason, so callers may test over() long after the fact.
bool SearchBudget::draw(std::uint64_t steps) {
    if (outcome_ != Outcome::Within)
        return false;
    if (keepGoing_ != nullptr && !keepGoing_->load(std::memory_order_relaxed)) {
        outcome_ = Outcome::Stopped;
        return false;
    }
    // Written as a subtraction because used_ never exceeds limit_, whereas used_ + steps could
    // overflow. With limit 100 and 90 used, a draw of 20 is refused and used_ stays 90. A draw of
    // zero can never spend the budget.
    if (steps > limit_ - used_) {
        outcome_ = Outcome::Spent;
        return false;
    }
    used_ += steps;
    return true;
}

// Appends to the list without clearing it. Sizes are in millimetres with the long side first, as
// the scoring expects. Order matters: of equal matches the earlier entry wins, and fitId3Size
// takes its target size from the first ID-3 entry.
void DocumentDetect::fillDocumentFormats(std::vector<DocumentFormat>& formats) {
    static constexpr DocumentFormat kFormats[] = {
        {kDocTypeId1, 85.6f, 54.0f},          // ISO/IEC 7810 ID-1
        {kDocTypeId1, 81.6f, 50.0f},          // ID-1 variant
        {kDocTypeId2, 105.0f, 74.0f},         // ISO/IEC 7810 ID-2
        {kDocTypeId2, 100.0f, 68.0f},         // ID-2 variant
        {kDocTypeId3, 125.0f, 88.0f},         // ISO/IEC 7810 ID-3
        {kDocTypeDoubleId3, 176.0f, 125.0f},  // two ID-3 pages side by side
        {kDocTypeId1, 85.0f, 59.0f},          // ID-1 variant
        {kDocTypeId2, 101.0f, 67.0f},         // ID-2 variant
    };
    formats.insert(formats.end(), std::begin(kFormats), std::end(kFormats));
}

namespace {

// Four 64-bit words, which allBytesAre compares by name; the two must change together.
constexpr int kBlock = 32;

// Reads exactly kBlock bytes, so the caller must have a full block left in the row. The
// multiplication repeats the byte in all eight places of a word, and memcpy allows the block to
// start at any address.
bool allBytesAre(const std::uint8_t* block, std::uint8_t value) {
    std::uint64_t words[kBlock / 8];
    std::memcpy(words, block, sizeof(words));
    const std::uint64_t all = 0x0101010101010101ull * value;
    return ((words[0] ^ all) | (words[1] ^ all) | (words[2] ^ all) | (words[3] ^ all)) == 0;
}

bool allZero(const std::uint8_t* bytes, int count) {
    std::uint64_t any = 0;
    int k = 0;
    for (; k + 8 <= count; k += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + k, sizeof(word));
        any |= word;
    }
    // The up to seven bytes left after the whole words, so nothing is read past the end of the
    // row.
    for (; k < count; ++k)
        any |= bytes[k];
    return any == 0;
}

}  // namespace

// Counts what the contour tracing will meet, in one pass over the rows. Both counts are upper
// bounds: a U-shaped region begins twice, once for each arm, though it has one outer contour. On
// false the counts cover only the rows seen so far.
bool maskChanges(const cv::Mat& mask, SearchBudget& budget, MaskChanges& changes) {
    changes = MaskChanges{};
    const int columns = mask.cols;
    // Above the first row all is background.
    const std::vector<std::uint8_t> background(static_cast<size_t>(columns), 0);
    // A row of background under background holds nothing; elsewhere a block at a time where
    // neither the row nor the row above changes, pixel by pixel without branches where they do
    // (noise changes at every other pixel).
    bool aboveEmpty = true;
    for (int i = 0; i < mask.rows; ++i) {
        if (i % kRowsBetweenStopChecks == 0 && !budget.draw(0))
            return false;
        const std::uint8_t* row = mask.ptr<std::uint8_t>(i);
        const bool empty = allZero(row, columns);
        // The row above must be empty as well: an empty row under mask pixels still holds their
        // lower borders, and may begin a hole.
        const bool skip = empty && aboveEmpty;
        aboveEmpty = empty;
        if (skip)
            continue;
        const std::uint8_t* above = i > 0 ? mask.ptr<std::uint8_t>(i - 1) : background.data();
        // Columns outside the mask read as background, so the neighbour tests need no special case
        // at either end of a row.
        const auto aboveOn = [above, columns](int j) -> unsigned {
            return j >= 0 && j < columns && above[j] != 0 ? 1u : 0u;
        };
        std::uint64_t changesAlong = 0;
        std::uint64_t changesAcross = 0;
        std::uint64_t births = 0;
        // Outside the mask is background, joined to the background of the whole frame: a
        // background run at either end of a row, or anywhere in the first, begins no hole.
        unsigned left = 0;
        // These two flags say whether the current run already touches a run of its own kind in the
        // row above. The background flag starts at 1 so that a run at the left edge counts as
        // joined to the outside.
        unsigned foregroundLinked = 0;
        unsigned backgroundLinked = 1;
        for (int start = 0; start < columns; start += kBlock) {
            const int end = std::min(columns, start + kBlock);
            // The shortcut applies only when the whole block continues the current run, so no
            // change along the row can be missed. Mask values other than 0 and 255 go through the
            // pixel loop, which gives the same counts.
            if (end - start == kBlock &&
                allBytesAre(row + start, left != 0 ? std::uint8_t{0xFF} : std::uint8_t{0})) {
                const bool aboveOff = allBytesAre(above + start, 0);
                if (aboveOff || allBytesAre(above + start, 0xFF)) {
                    // The run goes on under (or beside) a run of the row above.
                    const unsigned upOn = aboveOff ? 0u : 1u;
                    // If the row above has the other kind throughout the block, all 32 pixels lie
                    // on a border.
                    changesAcross += (upOn ^ left) != 0 ? kBlock : 0;
                    // Mask runs also join diagonally, so the pixels above just outside the block
                    // count too; background joins only straight up.
                    if (left != 0)
                        foregroundLinked |= upOn | aboveOn(start - 1) | aboveOn(end);
                    else
                        backgroundLinked |= upOn ^ 1u;
                    continue;
                }
            }
            for (int j = start; j < end; ++j) {
                const unsigned on = row[j] != 0 ? 1u : 0u;
                const unsigned change = on ^ left;
                changesAlong += change;
                // The run that ends here began a region of its own unless a run of its kind
                // in the row above touches it (8 neighbours for the mask, 4 for the
                // background).
                const unsigned linked =
                    (left & foregroundLinked) | ((left ^ 1u) & backgroundLinked);
                // The flags still describe the run that has just ended, so this must come before
                // they are cleared for the new run. A lone pixel inside the mask has nothing above
                // it and adds one birth when its run ends.
                births += change & (linked ^ 1u);
                // Keeps the flag while the run goes on and clears it on a change, without a
                // branch.
                foregroundLinked &= change ^ 1u;
                backgroundLinked &= change ^ 1u;
                const unsigned up = above[j] != 0 ? 1u : 0u;
                const unsigned near = up | aboveOn(j - 1) | aboveOn(j + 1);
                changesAcross += up ^ on;
                foregroundLinked |= on & near;
                backgroundLinked |= (on ^ 1u) & (up ^ 1u);
                left = on;
            }
        }
        // A mask run that reaches the right edge ends there, so its change and its possible birth
        // are added now. A background run at that edge is joined to the outside and adds nothing.
        changesAlong += left;
        births += left & (foregroundLinked ^ 1u);
        changes.borderChanges += changesAlong + changesAcross;
        changes.regionsBegun += births;
    }
    // The last row against the background below the mask.
    if (mask.rows > 0)
        changes.borderChanges +=
            static_cast<std::uint64_t>(cv::countNonZero(mask.row(mask.rows - 1)));
    return true;
}

// The pixel part is what searchContour draws first, which leaves searchSteps_ for all that
// follows.
std::uint64_t DocumentDetect::searchLimit(const cv::Mat& mask) const {
    return saturatingAdd(searchSteps_, saturatingProduct(mask.total(), kPixelSteps));
}

// Checks the input, runs searchContour under a budget and turns an exhausted or stopped search
// into a failure. The scale is in pixels per metre: at 5000, 428 pixels are 85.6 mm. Although
// const, it writes lastSearch_ and works in contours_ and tracer_, so one object can run one
// search at a time.
int DocumentDetect::analyzeContour(const cv::Mat& mask, int scale, cv::RotatedRect& rect,
                                   DocumentPosition& position) const {
    logLine("DocumentDetect::analyzeContour - Start");
    position.docType = kDocTypeWholeFrame;
    // Without a positive scale there is no millimetre size to match; dividing by it would trap.
    if (scale <= 0 || mask.empty() || mask.type() != CV_8UC1)
        return kFailed;
    // The frame brings the steps its scans take, so that the steps set for the search are left
    // for the shapes in it, whatever the frame's size.
    SearchBudget budget(searchLimit(mask), keepGoing_);
    const int result = searchContour(mask, scale, rect, position, budget);
    // Recorded before the result is judged, so the steps and the outcome of a refused search can
    // be read too. Input turned away above leaves the previous record in place.
    lastSearch_ = {budget.used(), budget.outcome()};
    if (!budget.over())
        return result;
    // Whatever the search found before it gave up is not a settled answer.
    position.docType = kDocTypeWholeFrame;
    logLine(budget.outcome() == SearchBudget::Outcome::Stopped
                ? "DocumentDetect::analyzeContour - stopped"
                : "DocumentDetect::analyzeContour - too many edges, frame skipped");
    return kFailed;
}

// Runs the stages in order: cost estimate, contours, polygon segments, lines, rectangle search,
// position. A plain failure and a refused budget both return kFailed; the caller tells them apart
// by the budget. An OpenCV exception ends here and becomes a failure too.
int DocumentDetect::searchContour(const cv::Mat& mask, int scale, cv::RotatedRect& rect,
                                  DocumentPosition& position, SearchBudget& budget) const {
    try {
        // The tracing cannot be stopped once it runs, so what it will cost is drawn before:
        // the scans of every pixel, then what the changes along and across the rows say of the
        // borders and contours it will follow. A mask of countless small holes is refused here.
        if (!budget.draw(saturatingProduct(mask.total(), kPixelSteps)))
            return kFailed;
        MaskChanges changes;
        if (!maskChanges(mask, budget, changes))
            return kFailed;
        // A lone pixel inside the mask begins one region and has four changes, two along the row
        // and two across rows, so it is charged 500 + 4 * 10 = 540 steps.
        const std::uint64_t tracing =
            saturatingAdd(saturatingProduct(changes.regionsBegun, kContourSteps),
                          saturatingProduct(changes.borderChanges, kBorderSteps));
        if (!budget.draw(tracing))
            return kFailed;
        // Kept in the object, so that the point lists of one frame lend their memory to the next.
        std::vector<std::vector<cv::Point>>& contours = contours_;
        logLine("DocumentDetect::analyzeContour - cvFindContours start");
        // The hierarchy of the full mode is never read, and OpenCV's search for each contour's
        // parent grows with the square of the contours on a mask full of holes; the flat list
        // traces the same contours in linear time.
        if (!tracer_.trace(mask, budget, contours))
            return kFailed;
        logLine("DocumentDetect::analyzeContour - cvFindContours stop");
        if (contours.empty())
            return kFailed;

        std::vector<LineSegment> segments =
            extractPolygonSegments(contours, polygonTolerancePx, minPolygonAreaPx, &budget);
        // The segment list is empty both when nothing was found and when the budget refused, so
        // the budget itself must be asked.
        if (budget.over() || !budget.draw(segments.size()))
            return kFailed;
        if (contourMode == 1)
            dropBorderSegments(segments, mask.cols, mask.rows);
        const std::vector<DetectLine> lines = segmentsToLines(segments, minSegmentLengthPx);

        // Counts the orientations that gave edges in both directions but no rectangle. At zero
        // there was never a pair of directions to judge, and the search fails outright instead of
        // falling back to the whole frame.
        int attempts = 0;
        float theta = 0.0f;
        QuadrilateralFit fit;
        if (searchQuadrilateral(lines, static_cast<float>(scale), attempts, theta, fit, budget) !=
            kOk) {
            if (budget.over())
                return kFailed;
            return attempts == 0 ? kFailed : fallback(mask, rect, position);
        }

        cv::RotatedRect found;
        if (rectFromEdgePairs(fit.rhoA, fit.rhoB, theta, found) != kOk)
            return fallback(mask, rect, position);
        // Set before the checks below, so a fallback from here on takes its corners from this
        // rectangle.
        rect = found;
        if (positionFromRect(rect, mask.cols, mask.rows, position) != kOk)
            return fallback(mask, rect, position);
        // The angle is that of the long side, so an ID-3 page must lie within 4 degrees of
        // horizontal: one standing upright at 88 degrees falls back. The size correction comes
        // after this test because its arithmetic relies on a small tilt.
        if (fit.docType == kDocTypeId3) {
            if (std::fabs(position.angle) > kMaxId3Tilt)
                return fallback(mask, rect, position);
            if (id3SizeCorrection != 0 &&
                fitId3Size(position, rect, id3SizeThreshold, static_cast<float>(scale), mask.cols,
                           mask.rows) != kOk)
                return fallback(mask, rect, position);
        }
        // The division by the frame size happens here, once, after the last step that writes the
        // area in pixels.
        return finishPosition(fit.docType, mask.cols, mask.rows, position);
    } catch (const cv::Exception& e) {
        logLine("DocumentDetect::analyzeContour - OpenCV error: %s", e.what());
        return kFailed;
    }
}

// One orientation after another until a rectangle is found or the lines run out.
int DocumentDetect::searchQuadrilateral(const std::vector<DetectLine>& lines, float scale,
                                        int& attempts, float& theta, QuadrilateralFit& fit,
                                        SearchBudget& budget) const {
    // Holds indices into lines, not lines. They start ascending and stay so, as withoutUsed
    // requires.
    std::vector<int> remaining(lines.size());
    std::iota(remaining.begin(), remaining.end(), 0);
    std::vector<int> used;
    // Each orientation takes at least one line away, so the lines bound the rounds; the budget
    // bounds their cost.
    for (;;) {
        if (!budget.draw(remaining.size() + used.size()))
            return kFailed;
        // Takes away the lines of the orientation that failed in the round before; in the first
        // round used is empty.
        remaining = withoutUsed(remaining, used);
        Orientation orientation;
        // The usual end of a search without a result: no lines are left, or the strongest
        // direction among them is too short in total.
        if (findDominantOrientation(lines, remaining, orientationTolerance, orientation) != kOk ||
            orientation.length < minOrientationLengthPx)
            return kFailed;
        used = orientation.selected;
        theta = orientation.theta;

        std::vector<int> familyA, familyB;
        // Family A runs along theta and family B across it. Lines that run along theta have their
        // normal at theta + 90, so A is clustered with that normal and B with theta itself. An
        // empty family on either side ends the whole search, not only this round.
        splitByOrientation(lines, used, theta, familyA, familyB);
        std::vector<EdgeLine> edgesA, edgesB;
        if (clusterParallelLines(lines, familyB, theta, edgeMergeTolerancePx, edgesB, &budget) !=
                kOk ||
            clusterParallelLines(lines, familyA, theta + 90.0f, edgeMergeTolerancePx, edgesA,
                                 &budget) != kOk)
            return kFailed;

        // The first pass uses only edges that were seen and accepts only a settled format. The
        // second repeats the work with the card check, may add a computed edge, and accepts an
        // undecided format as well.
        if (findDocumentQuadrilateral(0, edgesA, edgesB, scale, fit, &budget) == kOk &&
            fit.docType != kDocTypeUndecided)
            return kOk;
        if (budget.over())
            return kFailed;
        if (findDocumentQuadrilateral(1, edgesA, edgesB, scale, fit, &budget) == kOk)
            return kOk;
        if (budget.over())
            return kFailed;
        ++attempts;
    }
}

int DocumentDetect::finishPosition(int docType, int columns, int rows,
                                   DocumentPosition& position) const {
    // An undecided format is reported as the whole frame type, while the corners stay those of the
    // rectangle found.
    position.docType = docType == kDocTypeUndecided ? kDocTypeWholeFrame : docType;
    position.area = position.area / (static_cast<float>(columns) * static_cast<float>(rows));
    logLine("DocumentDetect::analyzeContour - Stop");
    return kOk;
}

int DocumentDetect::fallback(const cv::Mat& mask, const cv::RotatedRect& rect,
                             DocumentPosition& position) const {
    // With only known formats wanted, a whole frame is no answer.
    if (onlyFormatted != 0)
        return kFailed;
    wholeFramePosition(mask.cols, mask.rows, &rect, position);
    // The whole-frame position already carries its area as a fraction (1.0); dividing it by
    // the pixel count again would report a vanishing area.
    logLine("DocumentDetect::analyzeContour - Stop");
    return kOk;
}

// Simplifies each contour to a polygon and returns the sides of those large enough. A null budget
// means no limit; a refused draw gives an empty list.
std::vector<LineSegment> DocumentDetect::extractPolygonSegments(
    const std::vector<std::vector<cv::Point>>& contours, float tolerance, float minimumArea,
    SearchBudget* budget) {
    std::vector<LineSegment> segments;
    std::vector<cv::Point> polygon;
    for (const auto& contour : contours) {
        // The added one charges something for a contour without points too.
        if (budget != nullptr && !budget->draw((contour.size() + 1) * kPointSteps))
            return {};
        if (contour.size() <= 3)
            continue;
        cv::approxPolyDP(contour, polygon, tolerance, true);
        // The area is cut to whole pixels before the comparison: with a minimum of 99.5, a polygon
        // of 99.7 counts as 99 and is dropped.
        const int area = static_cast<int>(std::fabs(cv::contourArea(polygon)));
        if (minimumArea > static_cast<float>(area))
            continue;
        const size_t n = polygon.size();
        for (size_t i = 0; i + 1 < n; ++i)
            segments.push_back({polygon[i].x, polygon[i].y, polygon[i + 1].x, polygon[i + 1].y});
        // Closes the polygon. With two points the closing side would repeat the only one backwards
        // and count its length twice.
        if (n >= 3)
            segments.push_back({polygon[n - 1].x, polygon[n - 1].y, polygon[0].x, polygon[0].y});
    }
    return segments;
}

std::vector<float> DocumentDetect::segmentLengths(const std::vector<LineSegment>& segments) {
    std::vector<float> lengths;
    lengths.reserve(segments.size());
    for (const auto& s : segments) {
        const float dx = static_cast<float>(s.x2 - s.x1);
        const float dy = static_cast<float>(s.y2 - s.y1);
        lengths.push_back(std::sqrt(dx * dx + dy * dy));
    }
    return lengths;
}

// Turns segments into lines with length and angle, leaving out those shorter than the minimum.
// Angles lie above -90 and up to 90 degrees, and since y grows downwards a positive angle falls to
// the right: from (10, 20) to (110, 30) the slope is 0.1 and the angle about 5.7.
std::vector<DetectLine> DocumentDetect::segmentsToLines(const std::vector<LineSegment>& segments,
                                                        float minimumLength) {
    const std::vector<float> lengths = segmentLengths(segments);
    std::vector<DetectLine> lines;
    for (size_t i = 0; i < segments.size(); ++i) {
        if (lengths[i] < minimumLength)
            continue;
        const LineSegment& s = segments[i];
        const float slope = s.x2 == s.x1
                                ? kVerticalSlope
                                : static_cast<float>(s.y2 - s.y1) / static_cast<float>(s.x2 - s.x1);
        DetectLine line{};
        line.x1 = s.x1;
        line.y1 = s.y1;
        line.x2 = s.x2;
        line.y2 = s.y2;
        line.length = lengths[i];
        line.angle = std::atan(static_cast<double>(slope)) * 180.0 / CV_PI;
        lines.push_back(line);
    }
    return lines;
}

// Builds a histogram of direction weighted by length. Adding 90 to negative angles puts lines and
// their perpendiculars in the same bins, so all four sides of a rectangle support one direction:
// -80 and 10 both count at 10.
std::vector<float> DocumentDetect::accumulateAngleHistogram(const std::vector<DetectLine>& lines,
                                                            const std::vector<int>& candidates) {
    std::vector<float> bins(kHistogramBins, 0.0f);
    for (int index : candidates) {
        const DetectLine& line = lines[index];
        const double folded = line.angle < 0.0 ? line.angle + 90.0 : line.angle;
        const double whole = std::floor(folded);
        // The upper bound leaves room for the write to bin + 1.
        const int bin = std::clamp(static_cast<int>(whole), 0, kHistogramBins - 2);
        const float fraction = static_cast<float>(folded - whole);
        // The length is shared between two neighbouring bins: a line of length 100 at 12.25
        // degrees gives 75 to bin 12 and 25 to bin 13.
        bins[bin] += (1.0f - fraction) * line.length;
        bins[bin + 1] += fraction * line.length;
    }
    return bins;
}

// For each bin, gives the weight in a window around it and the centre of that weight, treating the
// bins as a circle.
void DocumentDetect::circularWindowCentroids(const std::vector<float>& bins, int tolerance,
                                             std::vector<float>& sums,
                                             std::vector<float>& centroids) {
    const int count = static_cast<int>(bins.size());
    // Bins taken on each side of the centre: a tolerance of 10 gives 4 and so a window of nine
    // bins, 5 gives 2, and 1 gives 0.
    const int half =
        tolerance > 0 ? static_cast<int>(static_cast<unsigned>(tolerance * 0.5 - 0.1)) : 0;
    sums.assign(count, 0.0f);
    centroids.assign(count, 0.0f);
    for (int i = 0; i < count; ++i) {
        float sum = 0.0f;
        float weighted = 0.0f;
        for (int k = -half; k <= half; ++k) {
            // The double remainder brings negative indices back into range; in C++ the remainder
            // of a negative number is not positive.
            const float value = bins[((i + k) % count + count) % count];
            sum += value;
            // Uses the index before wrapping, so that weight across the seam pulls the right way:
            // seen from bin 0, bin 89 counts as -1. A centroid may therefore fall below 0 or reach
            // 90, and the caller folds it back.
            weighted += static_cast<float>(i + k) * value;
        }
        sums[i] = sum;
        // An empty window has no centre of weight, and its own index avoids a division by zero.
        centroids[i] = sum != 0.0f ? weighted / sum : static_cast<float>(i);
    }
}

// Finds the direction, modulo a quarter turn, with the most line length around it, and gathers the
// candidates that follow it or its perpendicular. Fails when there are no candidates or none lies
// within the tolerance.
int DocumentDetect::findDominantOrientation(const std::vector<DetectLine>& lines,
                                            const std::vector<int>& candidates, int tolerance,
                                            Orientation& out) {
    if (candidates.empty())
        return kFailed;
    std::vector<float> bins = accumulateAngleHistogram(lines, candidates);
    // 90 degrees is the same direction as 0 after folding, so its weight must join bin 0 before
    // the circle is cut to 90 bins. A line at 89.6 puts 0.4 of its length there.
    bins[0] += bins[kFoldedBins];
    bins.resize(kFoldedBins);
    std::vector<float> sums, centroids;
    circularWindowCentroids(bins, tolerance, sums, centroids);
    // Of equal sums the lowest bin wins.
    const auto best = std::max_element(sums.begin(), sums.end());
    float theta = centroids[static_cast<size_t>(best - sums.begin())];
    if (theta < 0.0f)
        theta += 90.0f;
    else if (theta >= 90.0f)
        theta -= 90.0f;

    out = Orientation{};
    out.theta = theta;
    // Line angles were not folded, so theta is compared at every quarter turn that could match.
    // With theta 2 and tolerance 5, a line at -89 is taken because 2 - 90 = -88 lies one degree
    // away.
    static constexpr double kOffsets[] = {0.0, 90.0, -90.0, 180.0, -180.0};
    for (int index : candidates) {
        const double u = lines[index].angle;
        const bool near = std::any_of(std::begin(kOffsets), std::end(kOffsets), [&](double k) {
            return std::fabs(theta + k - u) < tolerance;
        });
        if (near) {
            out.selected.push_back(index);
            out.length += lines[index].length;
        }
    }
    return out.selected.empty() ? kFailed : kOk;
}

// Separates the lines along theta, family A, from those across it, family B. Every selected line
// goes to exactly one of them.
void DocumentDetect::splitByOrientation(const std::vector<DetectLine>& lines,
                                        const std::vector<int>& selected, float theta,
                                        std::vector<int>& familyA, std::vector<int>& familyB) {
    familyA.clear();
    familyB.clear();
    for (int index : selected) {
        const double a = lines[index].angle;
        // The second test covers the jump between 90 and -90: with theta 88, a line at -89 is 177
        // degrees away by number, but only 3 once 180 is subtracted.
        if (std::fabs(theta - a) < 45.0 || std::fabs(theta - 180.0 - a) < 45.0)
            familyA.push_back(index);
        else
            familyB.push_back(index);
    }
}

// Merges segments that lie on one straight edge. Each segment is reduced to rho, the distance of
// its midpoint from the origin along the common normal, and rhos close together become one edge,
// heaviest first. Fails on an empty family, and on a refused budget with edges cleared.
int DocumentDetect::clusterParallelLines(const std::vector<DetectLine>& lines,
                                         const std::vector<int>& family, float normalAngle,
                                         float tolerance, std::vector<EdgeLine>& edges,
                                         SearchBudget* budget) {
    edges.clear();
    const double phi = degreesToRadians(normalAngle);
    const double cosPhi = std::cos(phi);
    const double sinPhi = std::sin(phi);

    std::vector<int> remaining = family;
    // These four lists run in step with remaining: position k in each belongs to the same segment,
    // so every removal must touch all of them.
    std::vector<float> rhos, weights;
    std::vector<int> midX, midY;
    for (int index : remaining) {
        const DetectLine& line = lines[index];
        const int mx = (line.x1 + line.x2) / 2;
        const int my = (line.y1 + line.y2) / 2;
        midX.push_back(mx);
        midY.push_back(my);
        rhos.push_back(static_cast<float>(mx * cosPhi + my * sinPhi));
        weights.push_back(line.length);
    }
    // Each round takes the members of one cluster away; the quadratic search of its centre is
    // drawn before it runs.
    while (!remaining.empty()) {
        const auto n = static_cast<std::uint64_t>(rhos.size());
        if (budget != nullptr && !budget->draw(n * n + n)) {
            edges.clear();
            return kFailed;
        }
        const WeightedCluster cluster = dominantWeightedValue(rhos, weights, tolerance);
        // A round that removes nothing would repeat for ever, so an empty cluster ends the loop.
        if (cluster.members.empty())
            break;
        int x = midX[cluster.members.front()];
        int y = midY[cluster.members.front()];
        // Halves step by step, so later members weigh more: midpoints 10, 20, 40 give 15 and then
        // 27.
        for (size_t k = 1; k < cluster.members.size(); ++k) {
            x = (x + midX[cluster.members[k]]) / 2;
            y = (y + midY[cluster.members[k]]) / 2;
        }
        // Near a normal of 0 degrees the quotient leaves the int range; the point is only
        // informative there, so it saturates.
        if (sinPhi != 0.0)
            y = saturatingTruncate((cluster.rho - x * cosPhi) / sinPhi);
        edges.push_back({normalAngle, cluster.rho, x, y, cluster.weight});

        // Erases from the back, because members are ascending and each removal moves the later
        // positions down by one.
        for (auto it = cluster.members.rbegin(); it != cluster.members.rend(); ++it) {
            remaining.erase(remaining.begin() + *it);
            rhos.erase(rhos.begin() + *it);
            weights.erase(weights.begin() + *it);
            midX.erase(midX.begin() + *it);
            midY.erase(midY.begin() + *it);
        }
    }
    return edges.empty() ? kFailed : kOk;
}

// Lists every two edges of one family that lie far enough apart, with distance and summed weight
// in millimetres. The indices in a pair follow the edge list, not the rhos. A refused budget
// leaves no pairs, the same as finding none, so the caller must ask the budget.
void DocumentDetect::findEdgePairs(const std::vector<EdgeLine>& edges, float scale,
                                   float minimumDistance, bool cardCheck,
                                   std::vector<EdgePair>& pairs, bool& cardSeen,
                                   SearchBudget* budget) {
    pairs.clear();
    cardSeen = false;
    for (size_t i = 0; i < edges.size(); ++i) {
        if (budget != nullptr && !budget->draw((edges.size() - i) * kEdgePairSteps)) {
            pairs.clear();
            cardSeen = false;
            return;
        }
        for (size_t j = i + 1; j < edges.size(); ++j) {
            // At a scale of 5000, rhos of 100 and 528 are 428 pixels or 85.6 mm apart.
            const float distance = std::fabs(edges[i].rho - edges[j].rho) * 1000.0f / scale;
            if (distance < minimumDistance)
                continue;
            const float weightI = edges[i].weight * 1000.0f / scale;
            const float weightJ = edges[j].weight * 1000.0f / scale;
            // Looks for the two short edges of a card, which lie its long side apart: a distance
            // strictly between 81.32 and 89.88 mm, with more than 16.2 mm seen of each.
            if (cardCheck &&
                std::fabs(kCardWidthMm - distance) < kCardWidthMm * kCardWidthTolerance &&
                weightI > kCardHeightMm * kCardEdgeShare &&
                weightJ > kCardHeightMm * kCardEdgeShare)
                cardSeen = true;
            pairs.push_back(
                {weightI + weightJ, distance, static_cast<int>(i), static_cast<int>(j)});
        }
    }
}

// When one family shows the two short edges of a card, adds to the other family an edge one card
// height from an edge that was seen. This lets a card with one long edge lost still form a
// rectangle. The new edge and its pair are appended, so existing indices stay valid.
void DocumentDetect::addVirtualEdge(std::vector<EdgeLine>& edgesA, std::vector<EdgeLine>& edgesB,
                                    float scale, bool missingEdgeSide,
                                    std::vector<EdgePair>& pairsA, std::vector<EdgePair>& pairsB,
                                    bool cardSeenA, bool cardSeenB) {
    const auto nearFrameAxis = [](const std::vector<EdgeLine>& edges) {
        if (edges.empty())
            return false;
        // All edges of a family carry the same normal angle, so the first speaks for all. Family A
        // normals start at 90 degrees, hence the test near 180: with theta 80 its normal is 170,
        // ten degrees from the axis.
        const float angle = edges.front().angle;
        return std::fabs(angle) < kVirtualEdgeMaxTilt ||
               std::fabs(angle - 180.0f) < kVirtualEdgeMaxTilt;
    };
    std::vector<EdgeLine>* edges = nullptr;
    std::vector<EdgePair>* pairs = nullptr;
    // Family B is tried first. The edge goes to the opposite family, because the pair seen here
    // gives the long side and the short one is still to be closed.
    if (cardSeenB && nearFrameAxis(edgesB)) {
        edges = &edgesA;
        pairs = &pairsA;
    } else if (cardSeenA && nearFrameAxis(edgesA)) {
        edges = &edgesB;
        pairs = &pairsB;
    } else {
        return;
    }

    int chosen = -1;
    for (size_t i = 0; i < edges->size(); ++i) {
        const EdgeLine& edge = (*edges)[i];
        if (edge.weight <= kVirtualEdgeMinWeight)
            continue;
        // Takes the outermost strong edge on the side that was seen: the highest rho if
        // missingEdgeSide is set, otherwise the lowest.
        if (chosen < 0 ||
            (missingEdgeSide ? edge.rho > (*edges)[chosen].rho : edge.rho < (*edges)[chosen].rho))
            chosen = static_cast<int>(i);
    }
    if (chosen < 0)
        return;
    // A copy, not a reference, because the push_back below may move the vector's elements.
    const EdgeLine original = (*edges)[chosen];
    EdgeLine added = original;
    // Back from millimetres to pixels: at a scale of 5000 the card height is 270 pixels. The edge
    // is moved towards the missing side.
    const float shift = kCardHeightMm * scale / 1000.0f;
    added.rho = missingEdgeSide ? original.rho - shift : original.rho + shift;
    edges->push_back(added);
    // The copied edge has the weight of the original, so the pair counts that weight twice. Its
    // distance is the card height by construction.
    pairs->push_back({(added.weight + original.weight) * 1000.0f / scale,
                      std::fabs(original.rho - added.rho) * 1000.0f / scale, chosen,
                      static_cast<int>(edges->size() - 1)});
}

// Rates the rectangle formed by two crossing pairs by how well its size fits a format and how much
// of each side was seen. A score of 0 means rejected, even if docType is set.
void DocumentDetect::scoreQuadrilateral(const EdgePair& pairP, const EdgePair& pairQ,
                                        const std::vector<EdgeLine>& edgesP,
                                        const std::vector<EdgeLine>& edgesQ, float scale,
                                        bool missingEdgeSide, int onlyFormatted,
                                        const std::vector<DocumentFormat>& formats, float& score,
                                        int& docType) {
    score = 0.0f;
    docType = -1;
    // The distance between two parallel edges is the length of the other two, so the pair lying
    // closer together holds the long edges. From here c is the long side and d the short one, in
    // millimetres.
    const bool pIsLong = pairP.distance <= pairQ.distance;  // the long edges lie d apart
    const EdgePair& longPair = pIsLong ? pairP : pairQ;
    const EdgePair& shortPair = pIsLong ? pairQ : pairP;
    const std::vector<EdgeLine>& longEdges = pIsLong ? edgesP : edgesQ;
    const std::vector<EdgeLine>& shortEdges = pIsLong ? edgesQ : edgesP;
    const float c = shortPair.distance;
    const float d = longPair.distance;

    // The edges are put in order of rho because the two long ones must meet different thresholds
    // below.
    const EdgeLine* longLow = &longEdges[longPair.first];
    const EdgeLine* longHigh = &longEdges[longPair.second];
    if (longLow->rho > longHigh->rho)
        std::swap(longLow, longHigh);
    // Cover is the share of a side that was seen: 300 pixels at a scale of 5000 are 60 mm, or 0.7
    // of an 85.6 mm side. It can exceed 1, since weights add up overlapping segments and lines
    // that run on. The divisors stay above zero as long as pairDistanceBasePx is positive, because
    // closer pairs were dropped.
    const float toMm = 1000.0f / scale;
    const float coverLongLow = longLow->weight * toMm / c;
    const float coverLongHigh = longHigh->weight * toMm / c;
    const float coverShort1 = shortEdges[shortPair.first].weight * toMm / d;
    const float coverShort2 = shortEdges[shortPair.second].weight * toMm / d;

    for (const DocumentFormat& format : formats) {
        const float sw = std::fabs(format.height - d) / format.height;
        const float sl = std::fabs(format.width - c) / format.width;
        // The product of both size matches. A rectangle of 84 by 55 mm against 85.6 by 54 gives
        // about 0.981 * 0.981 = 0.963. Errors are capped at 1, otherwise two negative factors
        // would multiply to a good score.
        const float s = (1.0f - std::min(sw, 1.0f)) * (1.0f - std::min(sl, 1.0f));
        if (s > score) {
            score = s;
            docType = format.docType;
        }
    }
    // The long edge on the side named by missingEdgeSide may be seen less, 30 instead of 40
    // percent; that is also the side where addVirtualEdge puts its edge.
    const float needLow = missingEdgeSide ? 0.3f : 0.4f;
    const float needHigh = missingEdgeSide ? 0.4f : 0.3f;
    if (coverLongLow < needLow || coverLongHigh < needHigh)
        score = 0.0f;
    if (score > 0.0f) {
        // A long edge seen over more than 115 percent of its length runs past the corners and may
        // belong to something larger, so the short edges must then show half of their length.
        const float needShort = (coverLongLow > 1.15f || coverLongHigh > 1.15f) ? 0.5f : 0.3f;
        if (coverShort1 < needShort || coverShort2 < needShort)
            score = 0.0f;
    }
    if (onlyFormatted == 0 && score > 0.0f) {
        // Must come before the next assignment, while the score is still a match between 0 and 1.
        // A size that fits no format well stays a candidate, but without a format name.
        if (score < kMinCandidateScore)
            docType = kDocTypeUnknownSize;
        score = c * d;  // square millimetres: the largest rectangle wins
    }
}

// Combines every pair of one family with every pair of the other and picks the best rectangle. The
// edge lists are taken by value because mode 1 may append to them, and the caller passes the same
// lists to both modes.
int DocumentDetect::findDocumentQuadrilateral(int mode, std::vector<EdgeLine> edgesA,
                                              std::vector<EdgeLine> edgesB, float scale,
                                              QuadrilateralFit& fit, SearchBudget* budget) const {
    if (scale <= 0.0f)
        return kFailed;
    // In millimetres, equal to 0.8 of pairDistanceBasePx in pixels: a base of 100 at a scale of
    // 5000 gives 16 mm, which is 80 pixels.
    const float minimumDistance = 800.0f / scale * pairDistanceBasePx;
    std::vector<EdgePair> pairsA, pairsB;
    bool cardA = false;
    bool cardB = false;
    findEdgePairs(edgesA, scale, minimumDistance, mode == 1, pairsA, cardA, budget);
    findEdgePairs(edgesB, scale, minimumDistance, mode == 1, pairsB, cardB, budget);
    if (budget != nullptr && (budget->over() || !budget->draw(edgesA.size() + edgesB.size())))
        return kFailed;
    if (mode == 1 && onlyFormatted == 1 && (cardA || cardB))
        addVirtualEdge(edgesA, edgesB, scale, missingEdgeSide, pairsA, pairsB, cardA, cardB);

    // Every pair of one family against every pair of the other: drawn a row at a time, so a
    // stop ends the comparison soon.
    std::vector<QuadCandidate> candidates;
    for (size_t a = 0; a < pairsA.size(); ++a) {
        if (budget != nullptr && !budget->draw((pairsB.size() + 1) * kQuadSteps))
            return kFailed;
        for (size_t b = 0; b < pairsB.size(); ++b) {
            // The largest tilt of the four edges against the nearest frame axis; it matters only
            // for ID-3 below.
            const float deviation = std::max({axisTilt(edgesA[pairsA[a].first].angle),
                                              axisTilt(edgesA[pairsA[a].second].angle),
                                              axisTilt(edgesB[pairsB[b].first].angle),
                                              axisTilt(edgesB[pairsB[b].second].angle)});
            float score = 0.0f;
            int docType = -1;
            scoreQuadrilateral(pairsA[a], pairsB[b], edgesA, edgesB, scale, missingEdgeSide,
                               onlyFormatted, formats_, score, docType);
            if (score > kMinCandidateScore && (docType != kDocTypeId3 || deviation < kMaxId3Tilt))
                candidates.push_back({score, docType, static_cast<int>(a), static_cast<int>(b)});
        }
    }
    if (candidates.empty())
        return kFailed;
    if (budget != nullptr && !budget->draw(candidates.size() * kQuadSteps))  // the sort
        return kFailed;
    // The pair indices make the order complete, so equal scores cannot change the choice from one
    // run to the next, although std::sort is not stable.
    const auto key = [](const QuadCandidate& q) {
        return std::make_tuple(q.score, q.docType, q.pairA, q.pairB);
    };
    std::sort(candidates.begin(), candidates.end(),
              [&](const QuadCandidate& l, const QuadCandidate& r) { return key(l) < key(r); });
    QuadCandidate chosen = candidates.back();
    // The largest rectangle has no known format; if an ID-1 card is among the candidates, the
    // largest of those is preferred.
    if (chosen.docType == kDocTypeUnknownSize) {
        for (auto it = candidates.rbegin();
             it != candidates.rend() && it->score > kMinCandidateScore; ++it) {
            if (it->docType == kDocTypeId1) {
                chosen = *it;
                break;
            }
        }
    }
    const EdgePair& pairA = pairsA[chosen.pairA];
    const EdgePair& pairB = pairsB[chosen.pairB];
    fit.rhoA[0] = edgesA[pairA.first].rho;
    fit.rhoA[1] = edgesA[pairA.second].rho;
    fit.rhoB[0] = edgesB[pairB.first].rho;
    fit.rhoB[1] = edgesB[pairB.second].rho;
    // With a scoreTolerance of 0.05, a match of 0.963 settles the format and one of 0.93 leaves it
    // undecided. This reads the score as a match; without onlyFormatted it is an area in square
    // millimetres, usually far above 1.
    fit.docType = chosen.score >= 1.0f - scoreTolerance ? chosen.docType : kDocTypeUndecided;
    return kOk;
}

// Builds the rectangle from two edge distances in each direction. The rhos of B are measured along
// theta and those of A along theta + 90, as searchQuadrilateral clusters them; swapping the two
// would turn the result by a quarter.
int DocumentDetect::rectFromEdgePairs(const float rhoA[2], const float rhoB[2], float theta,
                                      cv::RotatedRect& rect) {
    const float midA = (rhoA[0] + rhoA[1]) / 2.0f;
    const float midB = (rhoB[0] + rhoB[1]) / 2.0f;
    cv::Point2f centre;
    // Along the axes the rhos are plain coordinates up to sign. Near 90 degrees the normal of A
    // points to -x, so its rhos are negative: -100 and -500 give a centre x of 300.
    if (theta < 0.01f) {
        centre = {std::fabs(midB), std::fabs(midA)};
    } else if (theta > 89.99f && theta < 90.01f) {
        centre = {std::fabs(midA), std::fabs(midB)};
    } else {
        // x cos t + y sin t = midB and -x sin t + y cos t = midA
        const double t = degreesToRadians(theta);
        centre = {static_cast<float>(midB * std::cos(t) - midA * std::sin(t)),
                  static_cast<float>(midB * std::sin(t) + midA * std::cos(t))};
    }
    if (centre.x < 0.0f || centre.y < 0.0f)
        return kFailed;
    const float extentB = std::fabs(rhoB[0] - rhoB[1]);
    const float extentA = std::fabs(rhoA[0] - rhoA[1]);
    // The width is made the longer side, and the angle follows it: theta if the extent along theta
    // is the longer, otherwise a quarter turn back.
    rect =
        cv::RotatedRect(centre, cv::Size2f(std::max(extentA, extentB), std::min(extentA, extentB)),
                        extentB >= extentA ? theta : theta - 90.0f);
    return kOk;
}

// Accepts a rectangle only if all four corners lie in the frame or within about 5 percent outside
// it, then copies it into position. On failure position is left untouched. The area is still in
// square pixels.
int DocumentDetect::positionFromRect(const cv::RotatedRect& rect, int columns, int rows,
                                     DocumentPosition& position) {
    cv::Point2f points[4];
    rect.points(points);
    const int xMin = static_cast<int>(-0.05 * columns);
    // For 1000 columns the allowed x runs from -50 to 1049.
    const int xEnd = xMin + static_cast<int>(1.1 * columns);
    const int yMin = static_cast<int>(-0.05 * rows);
    const int yEnd = yMin + static_cast<int>(1.1 * rows);
    for (const cv::Point2f& p : points) {
        // Tested before rounding, because NaN and infinity have no int value.
        if (!std::isfinite(p.x) || !std::isfinite(p.y))
            return kFailed;
        const int x = cvRound(p.x);
        const int y = cvRound(p.y);
        if (x < xMin || x >= xEnd || y < yMin || y >= yEnd)
            return kFailed;
    }
    for (int i = 0; i < 4; ++i) {
        position.corners[2 * i] = points[i].x;
        position.corners[2 * i + 1] = points[i].y;
    }
    position.angle = rect.angle;
    position.area = rect.size.width * rect.size.height;
    return kOk;
}

// Cuts an ID-3 rectangle that came out too large down to its nominal size. A rectangle that fits
// another format better, or matches at the threshold or above, is left as it is and counts as
// success.
int DocumentDetect::fitId3Size(DocumentPosition& position, cv::RotatedRect& rect, float threshold,
                               float scale, int columns, int rows) const {
    if (scale <= 0.0f)
        return kFailed;
    const float widthMm = static_cast<float>(static_cast<int>(rect.size.width)) * 1000.0f / scale;
    const float heightMm = static_cast<float>(static_cast<int>(rect.size.height)) * 1000.0f / scale;
    const float c = std::max(widthMm, heightMm);
    const float d = std::min(widthMm, heightMm);
    float best = 0.0f;
    int bestType = -1;
    for (const DocumentFormat& format : formats_) {
        const float sw = std::fabs(format.height - d) / format.height;
        const float sl = std::fabs(format.width - c) / format.width;
        const float s = (1.0f - std::min(sw, 1.0f)) * (1.0f - std::min(sl, 1.0f));
        if (s > best) {
            best = s;
            bestType = format.docType;
        }
    }
    if (bestType != kDocTypeId3 || best >= threshold)
        return kOk;
    // Always finds an entry, since bestType was taken from this same list.
    const auto id3 = std::find_if(formats_.begin(), formats_.end(),
                                  [](const DocumentFormat& f) { return f.docType == kDocTypeId3; });
    const int w = static_cast<int>(id3->width * scale / 1000.0f);
    const int h = static_cast<int>(id3->height * scale / 1000.0f);
    // Nominal size over measured size, with the long side in the width. At a scale of 5000 the
    // nominal width is 625 pixels: a measured 700 gives 0.893 and is cut at a threshold of 0.95,
    // while 640 gives 0.977 and is left. A side below nominal gives more than 1, so nothing is
    // enlarged while the threshold is at most 1.
    float r = static_cast<float>(w) / rect.size.width;
    float u = static_cast<float>(h) / rect.size.height;
    if (r >= threshold)
        r = 1.0f;
    if (u >= threshold)
        u = 1.0f;
    if (r == 1.0f && u == 1.0f)
        return kOk;

    // Keep the third box point where it is and shrink the rectangle towards it.
    cv::Point2f p[4];
    rect.points(p);
    // Moves the second and fourth points towards the third; the middle between them is the new
    // centre. Here r acts on x and u on y, which fits the sides only when the rectangle is nearly
    // level, as the caller's tilt limit ensures.
    const cv::Point2f centre(
        ((p[2].x - (p[2].x - p[1].x) * r) + (p[2].x - (p[2].x - p[3].x) * r)) / 2,
        ((p[2].y - (p[2].y - p[1].y) * u) + (p[2].y - (p[2].y - p[3].y) * u)) / 2);
    const cv::RotatedRect shrunk(centre,
                                 cv::Size2f(std::min(static_cast<float>(w), rect.size.width),
                                            std::min(static_cast<float>(h), rect.size.height)),
                                 rect.angle);
    // Both outputs change together: if the new corners are refused, position and rect keep their
    // old values.
    if (positionFromRect(shrunk, columns, rows, position) != kOk)
        return kFailed;
    rect = shrunk;
    return kOk;
}

// Reports the whole frame. A given rect supplies only the corners; angle, area and type are those
// of a whole frame in either case. A null rect gives the corners of the frame itself.
int wholeFramePosition(int width, int height, const cv::RotatedRect* rect, DocumentPosition& out) {
    const cv::RotatedRect frame(cv::Point2f(width * 0.5f, height * 0.5f),
                                cv::Size2f(static_cast<float>(width), static_cast<float>(height)),
                                0.0f);
    cv::Point2f points[4];
    (rect != nullptr ? *rect : frame).points(points);
    for (int i = 0; i < 4; ++i) {
        out.corners[2 * i] = points[i].x;
        out.corners[2 * i + 1] = points[i].y;
    }
    out.angle = 0.0f;
    out.area = 1.0f;
    out.docType = kDocTypeWholeFrame;
    return 0;
}

}  // namespace vidrasense
