// Renders documents of the ISO/IEC 7810 formats lying under the camera: binary masks for the
// contour search, grey frames under infrared, white, ultraviolet or no light with their true
// corners, and colour-filtered raw frames as image sensors put them out.
#pragma once

#include <array>
#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>
#include <vector>

#include "scene/TargetPatterns.h"

namespace sim::scene {

enum class Light { Off, White, Infrared, Ultraviolet };
inline constexpr int kLightCount = 4;
inline constexpr float kGrainLevel = 128.0f;

// How strongly the sensor's red, green and blue filtered pixels answer one light.
struct ChannelResponse {
    float red = 1.0f;
    float green = 1.0f;
    float blue = 1.0f;
};

// The colour of the filter over each pixel of a 2x2 cell, named row by row from the top left:
// GRBG has green at (even row, even column), red at (even, odd), blue at (odd, even).
enum class BayerOrder { RGGB, GRBG, GBRG, BGGR };

// The lights shining at once; the ambient light is always there.
struct Lighting {
    bool white = false;
    bool infrared = false;
    bool ultraviolet = false;
};

// One raw colour-filtered frame: size pixels showing view, a rectangle of the grey frame (empty:
// all of it) scaled evenly by size.width / view.width. siteScale multiplies the exposure and gain
// for each pixel of a 2x2 cell in row order, as a sensor's per-channel gains and exposure do.
struct BayerRequest {
    cv::Size size;
    BayerOrder order = BayerOrder::GRBG;
    cv::Rect2f view;
    std::array<float, 4> siteScale{1.0f, 1.0f, 1.0f, 1.0f};
};

struct PaperSize {
    float widthMm;  // the longer side
    float heightMm;
};
inline constexpr PaperSize kId1{85.6f, 54.0f};
inline constexpr PaperSize kId2{105.0f, 74.0f};
inline constexpr PaperSize kId3{125.0f, 88.0f};

struct PlacedDocument {
    PaperSize size;
    cv::Point2f centre;  // pixels of the grey frame
    float angle = 0.0f;  // degrees, as a rotated rectangle: positive turns clockwise on screen
    bool hole = false;   // masks only: cut out of what was drawn before
};

// The document's rectangle in pixels at scale pixels per metre; width is the longer side.
cv::RotatedRect documentRect(const PlacedDocument& doc, double scale);
// Its corners in box-point order (bottom-left, top-left, top-right, bottom-right when upright).
std::array<cv::Point2f, 4> documentCorners(const PlacedDocument& doc, double scale);
// 8-bit mask: 255 on the documents, 0 elsewhere; documents are drawn in order.
cv::Mat renderMask(cv::Size size, double scale, const std::vector<PlacedDocument>& docs);

// The contour search's worst case: squares of side 3 x unit - gap on a skewed lattice whose
// edges fall on every multiple of unit across and down the frame, no two squares closer than
// gap. With unit just above the merge tolerance every line of either family is an edge of its
// own; a gap of a few pixels keeps the squares apart through a frame's smoothing. 8-bit:
// square on the squares, background elsewhere.
cv::Mat renderSquareLattice(cv::Size size, int unit, int gap = 1, std::uint8_t background = 0,
                            std::uint8_t square = 255);

// A printed target in the field of view, top-left corner at origin (pixels of the grey frame),
// each template pixel covering scale x scale of them (2: the bar target as a sensor's full array
// sees it, so that its binned XGA frame shows the template). Under infrared it shows exactly its
// template; under white light at half the level; with no light not at all. covered: a document
// lies over it. Documents placed over it hide it too.
struct PlacedTarget {
    TargetPattern pattern = TargetPattern::BarTarget;
    cv::Point origin;
    bool covered = false;
    int scale = 1;
};

struct SceneSettings {
    cv::Size frameSize{640, 480};  // grey frame
    double kResolution = 0.13;     // metres across the frame width
    float exposure = 1.0f;
    float gain = 1.0f;
    float ambientOffset = 0.0f;  // grey levels added everywhere, after exposure and gain
    float noiseSigma = 0.0f;
    // Colour-filtered frames: the noise grows with the level it sits on (noiseSigma at
    // kGrainLevel), as the paper's grain and the sensor's shot noise do, so that unlit glass
    // stays dark instead of sparkling.
    bool grainFollowsLevel = false;
    std::uint64_t seed = 1;
    bool bayer = false;  // raw of twice the size, each 2x2 block holding one grey value
    // Colour response to each light, by Light; colour-filtered frames only.
    std::array<ChannelResponse, kLightCount> response{{
        {1.0f, 1.0f, 1.0f},    // ambient
        {0.85f, 1.0f, 0.75f},  // white LEDs: a blue peak, little deep red
        {1.0f, 0.55f, 0.5f},   // infrared leaks through every filter, most through red
        {0.15f, 0.35f, 1.0f},  // ultraviolet: what the filters pass of the violet tail
    }};
};

// A scene of documents on the reader's glass. Deterministic for a given seed; not thread-safe.
class SimScene final {
public:
    explicit SimScene(const SceneSettings& settings);

    // Pixels per metre of the grey frame, as the frame width and KResolution imply.
    int scale() const;
    SceneSettings& settings() { return settings_; }

    void clearDocuments() { docs_.clear(); }
    void addDocument(const PlacedDocument& doc) { docs_.push_back(doc); }
    std::vector<PlacedDocument>& documents() { return docs_; }
    std::array<cv::Point2f, 4> truthCorners(size_t index) const;
    // Grey frames (render) show the target under the documents.
    void placeTarget(const PlacedTarget& target) { target_ = target; }
    void removeTarget() { target_.reset(); }
    std::optional<PlacedTarget>& target() { return target_; }

    // One frame under the light; infrared: dark glass, bright paper; off: ambient only.
    cv::Mat render(Light light);
    // A colour-filtered frame under the ambient light plus the lit ones, written to out
    // (request.size.area() bytes, row after row). Fast enough for a sensor model's every frame.
    void renderBayer(const Lighting& lighting, const BayerRequest& request, std::uint8_t* out);
    cv::Mat renderBayer(const Lighting& lighting, const BayerRequest& request);

private:
    cv::Mat labelTarget(const PlacedTarget& target, const cv::Rect2f& view, float s,
                        cv::Mat& labels) const;

    SceneSettings settings_;
    std::vector<PlacedDocument> docs_;
    std::optional<PlacedTarget> target_;
    cv::RNG rng_;
    std::vector<std::int16_t> noise_;  // a seeded noise table the raw frames draw from
    float noiseTableSigma_ = 0.0f;
};

}  // namespace sim::scene
