// Finds a document's rectangle in a binary change mask and matches it to the format table.
#pragma once

#include <atomic>
#include <cstdint>
#include <opencv2/core.hpp>
#include <type_traits>
#include <vector>

#include "vidrasense/DocumentDetectionParameter.h"
#include "vidrasense/DocumentPosition.h"

struct CvMemStorage;

namespace vidrasense {

struct DocumentFormat {
    std::int32_t docType;
    float width;   // millimetres, the longer side
    float height;  // millimetres
};
static_assert(sizeof(DocumentFormat) == 12);

struct LineSegment {
    std::int32_t x1, y1, x2, y2;
};
static_assert(sizeof(LineSegment) == 16);

struct DetectLine {
    std::int32_t x1, y1, x2, y2;
    float length;  // pixels
    double angle;  // degrees, direction of the segment, in (-90, 90]
    std::int32_t reserved[4];
};
static_assert(sizeof(DetectLine) == 48);

struct EdgeLine {
    float angle;        // degrees of the normal
    float rho;          // offset along the normal, pixels
    std::int32_t x, y;  // a point on the line
    float weight;       // summed segment length, pixels
};
static_assert(sizeof(EdgeLine) == 20);

struct EdgePair {
    float length;    // summed edge length, mm
    float distance;  // mm
    std::int32_t first, second;
};
static_assert(sizeof(EdgePair) == 16);

struct QuadCandidate {
    float score;
    std::int32_t docType;
    std::int32_t pairA, pairB;
};
static_assert(sizeof(QuadCandidate) == 16);

// What findDominantOrientation selects: the orientation and the lines near it (or at 90 to it).
struct Orientation {
    float theta = 0.0f;  // degrees, 0 <= theta < 90
    std::vector<int> selected;
    float length = 0.0f;
};

// Result of findDocumentQuadrilateral: the offsets of the two chosen edge pairs.
struct QuadrilateralFit {
    float rhoA[2] = {0.0f, 0.0f};
    float rhoB[2] = {0.0f, 0.0f};
    std::int32_t docType = kDocTypeUndecided;
};

// The work one contour search may do, in elementary steps (a point traced, a pair of lines or
// of edges compared), and the stop flag that ends it early. Every loop of the search draws its
// steps before it takes them; once spent or stopped the budget stays so, and the search gives
// up: the frame counts as one without a document.
class SearchBudget {
public:
    enum class Outcome { Within, Spent, Stopped };

    // keepGoing: cleared by another thread to end the search; null for none.
    explicit SearchBudget(std::uint64_t limit, const std::atomic<bool>* keepGoing = nullptr)
        : limit_(limit), keepGoing_(keepGoing) {}

    // False when the steps would pass the limit or the search was stopped.
    bool draw(std::uint64_t steps);
    bool over() const { return outcome_ != Outcome::Within; }
    Outcome outcome() const { return outcome_; }
    std::uint64_t used() const { return used_; }
    std::uint64_t limit() const { return limit_; }

private:
    std::uint64_t limit_;
    std::uint64_t used_ = 0;
    const std::atomic<bool>* keepGoing_;
    Outcome outcome_ = Outcome::Within;
};

// Traces the contours of an 8-bit mask as cv::findContours does with the flat list and simple
// chains (the same points, in the same order), looking at the budget's stop between the chunks
// of its bordered copy and between contours. The bordered copy and the contour store are kept
// for the next mask: made fresh at every search, their first touch of some megabytes of memory
// cost more than the tracing of an ordinary mask, and nothing could stop it. A copy of a tracer
// starts with memory of its own.
class ContourTracer {
public:
    ContourTracer() = default;
    ContourTracer(const ContourTracer&) {}
    ContourTracer& operator=(const ContourTracer&) { return *this; }
    ~ContourTracer();

    // False when the budget was stopped; contours then holds nothing to rely on. Draws no steps:
    // what the tracing costs is drawn before it.
    bool trace(const cv::Mat& mask, SearchBudget& budget,
               std::vector<std::vector<cv::Point>>& contours);

private:
    cv::Mat bordered_;
    CvMemStorage* storage_ = nullptr;
};

// What the last contour search of a detector cost, for the benchmark and the tests.
struct SearchRecord {
    std::uint64_t steps = 0;
    SearchBudget::Outcome outcome = SearchBudget::Outcome::Within;
};

// What a mask holds for the contour tracing. Outside the mask counts as background.
struct MaskChanges {
    // Changes between mask and background from pixel to pixel, along and across the rows:
    // at least the border pixels the tracing follows.
    std::uint64_t borderChanges = 0;
    // Runs of a row, of the mask or of the background, that no run of their kind in the row
    // above touches (8 neighbours for the mask, 4 for the background), the background joined
    // to the outside not counted: at least the regions and holes, so the contours.
    std::uint64_t regionsBegun = 0;
};

// Counts what mask holds, drawing nothing but looking at the budget's stop every few rows.
// False when the budget was stopped.
bool maskChanges(const cv::Mat& mask, SearchBudget& budget, MaskChanges& changes);

// Contour detection of a document. Keeps only its settings and the format table between calls;
// one object must not be used by two threads at once.
class DocumentDetect : public DocumentDetectionParameter {
public:
    static constexpr int kOk = 0;
    static constexpr int kFailed = 1;
    // Steps one frame's search may take: far above what a document, or a frame of scattered
    // edges, needs; far below what a lattice of small shapes would cost without bound.
    static constexpr std::uint64_t kDefaultSearchSteps = 20'000'000;
    // Steps each pixel of a mask adds to its search's limit: the scans of the whole mask are
    // paid by the frame, not by the steps above.
    static constexpr std::uint64_t kPixelSteps = 4;

    DocumentDetect() = default;

    // Fills rect and position from mask (8-bit, one channel) at scale pixels per metre.
    // Returns 0 when a position was produced, 1 when none was.
    int analyzeContour(const cv::Mat& mask, int scale, cv::RotatedRect& rect,
                       DocumentPosition& position) const;

    static void fillDocumentFormats(std::vector<DocumentFormat>& formats);

    // The steps of analyzeContour, each usable on its own.
    static std::vector<LineSegment> extractPolygonSegments(
        const std::vector<std::vector<cv::Point>>& contours, float tolerance, float minimumArea,
        SearchBudget* budget = nullptr);
    static std::vector<float> segmentLengths(const std::vector<LineSegment>& segments);
    static std::vector<DetectLine> segmentsToLines(const std::vector<LineSegment>& segments,
                                                   float minimumLength);
    static std::vector<float> accumulateAngleHistogram(const std::vector<DetectLine>& lines,
                                                       const std::vector<int>& candidates);
    // Window sums and weighted centroids over the circular histogram of 90 bins.
    static void circularWindowCentroids(const std::vector<float>& bins, int tolerance,
                                        std::vector<float>& sums, std::vector<float>& centroids);
    static int findDominantOrientation(const std::vector<DetectLine>& lines,
                                       const std::vector<int>& candidates, int tolerance,
                                       Orientation& out);
    static void splitByOrientation(const std::vector<DetectLine>& lines,
                                   const std::vector<int>& selected, float theta,
                                   std::vector<int>& familyA, std::vector<int>& familyB);
    static int clusterParallelLines(const std::vector<DetectLine>& lines,
                                    const std::vector<int>& family, float normalAngle,
                                    float tolerance, std::vector<EdgeLine>& edges,
                                    SearchBudget* budget = nullptr);
    static void findEdgePairs(const std::vector<EdgeLine>& edges, float scale,
                              float minimumDistance, bool cardCheck, std::vector<EdgePair>& pairs,
                              bool& cardSeen, SearchBudget* budget = nullptr);
    static void addVirtualEdge(std::vector<EdgeLine>& edgesA, std::vector<EdgeLine>& edgesB,
                               float scale, bool missingEdgeSide, std::vector<EdgePair>& pairsA,
                               std::vector<EdgePair>& pairsB, bool cardSeenA, bool cardSeenB);
    static void scoreQuadrilateral(const EdgePair& pairP, const EdgePair& pairQ,
                                   const std::vector<EdgeLine>& edgesP,
                                   const std::vector<EdgeLine>& edgesQ, float scale,
                                   bool missingEdgeSide, int onlyFormatted,
                                   const std::vector<DocumentFormat>& formats, float& score,
                                   int& docType);
    int findDocumentQuadrilateral(int mode, std::vector<EdgeLine> edgesA,
                                  std::vector<EdgeLine> edgesB, float scale, QuadrilateralFit& fit,
                                  SearchBudget* budget = nullptr) const;
    static int rectFromEdgePairs(const float rhoA[2], const float rhoB[2], float theta,
                                 cv::RotatedRect& rect);
    static int positionFromRect(const cv::RotatedRect& rect, int columns, int rows,
                                DocumentPosition& position);
    int fitId3Size(DocumentPosition& position, cv::RotatedRect& rect, float threshold, float scale,
                   int columns, int rows) const;

    const std::vector<DocumentFormat>& documentFormats() const { return formats_; }
    std::vector<DocumentFormat>& documentFormats() { return formats_; }
    float minimumSide() const { return minimumSide_; }
    void setMinimumSide(float side) { minimumSide_ = side; }
    // The steps each later search may take beyond the scans of its mask.
    void setSearchSteps(std::uint64_t steps) { searchSteps_ = steps; }
    std::uint64_t searchSteps() const { return searchSteps_; }
    // The whole limit of a search of mask: the steps above and the mask's own.
    std::uint64_t searchLimit(const cv::Mat& mask) const;
    // A search in progress ends soon after the flag is cleared; null for none. The flag must
    // outlive the searches.
    void setKeepGoing(const std::atomic<bool>* keepGoing) { keepGoing_ = keepGoing; }
    const std::atomic<bool>* keepGoing() const { return keepGoing_; }
    // Whether the flag above has been cleared.
    bool stopRequested() const {
        return keepGoing_ != nullptr && !keepGoing_->load(std::memory_order_relaxed);
    }
    const SearchRecord& lastSearch() const { return lastSearch_; }

private:
    int searchQuadrilateral(const std::vector<DetectLine>& lines, float scale, int& attempts,
                            float& theta, QuadrilateralFit& fit, SearchBudget& budget) const;
    int searchContour(const cv::Mat& mask, int scale, cv::RotatedRect& rect,
                      DocumentPosition& position, SearchBudget& budget) const;
    int finishPosition(int docType, int columns, int rows, DocumentPosition& position) const;
    int fallback(const cv::Mat& mask, const cv::RotatedRect& rect,
                 DocumentPosition& position) const;

    std::vector<DocumentFormat> formats_;
    float minimumSide_ = 10000.0f;
    std::uint64_t searchSteps_ = kDefaultSearchSteps;
    const std::atomic<bool>* keepGoing_ = nullptr;
    mutable SearchRecord lastSearch_;
    mutable ContourTracer tracer_;
    mutable std::vector<std::vector<cv::Point>> contours_;
};

// The four box points of rect (or of the whole frame when rect is null), angle 0, area 1.0,
// docType 3. Returns 0.
int wholeFramePosition(int width, int height, const cv::RotatedRect* rect, DocumentPosition& out);

}  // namespace vidrasense
