// Renders documents of the ISO/IEC 7810 formats lying under the camera: binary masks for the
// contour search and grey frames under infrared, white or no light, with their true corners.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace sim::scene {

enum class Light { Off, White, Infrared };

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

struct SceneSettings {
    cv::Size frameSize{640, 480};  // grey frame
    double kResolution = 0.13;     // metres across the frame width
    float exposure = 1.0f;
    float gain = 1.0f;
    float ambientOffset = 0.0f;  // grey levels added everywhere, after exposure and gain
    float noiseSigma = 0.0f;
    std::uint64_t seed = 1;
    bool bayer = false;  // raw of twice the size, each 2x2 block holding one grey value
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

    // One frame under the light; infrared: dark glass, bright paper; off: ambient only.
    cv::Mat render(Light light);

private:
    SceneSettings settings_;
    std::vector<PlacedDocument> docs_;
    cv::RNG rng_;
};

}  // namespace sim::scene
