// Scene renderer for the document detection.
#include "scene/SimScene.h"

#include <opencv2/imgproc.hpp>

namespace sim::scene {
namespace {

// Grey levels at exposure 1 and gain 1, as measured on the reader's glass under each light.
struct LightLevels {
    float glass;
    float paper;
    float print;
};
constexpr LightLevels kInfrared{12.0f, 170.0f, 120.0f};
constexpr LightLevels kWhite{150.0f, 215.0f, 60.0f};
constexpr LightLevels kOff{5.0f, 8.0f, 7.0f};

constexpr int kSubpixelShift = 4;

void fillRect(cv::Mat& image, const cv::RotatedRect& rect, double value) {
    cv::Point2f p[4];
    rect.points(p);
    std::vector<cv::Point> points;
    for (const auto& q : p)
        points.emplace_back(cvRound(q.x * (1 << kSubpixelShift)),
                            cvRound(q.y * (1 << kSubpixelShift)));
    cv::fillConvexPoly(image, points, cv::Scalar(value), cv::LINE_8, kSubpixelShift);
}

// Lines of print across the document, turned with it.
void drawPrint(cv::Mat& image, const cv::RotatedRect& doc, double value) {
    const float rad = doc.angle * static_cast<float>(CV_PI) / 180.0f;
    const cv::Point2f along(std::cos(rad), std::sin(rad));
    const cv::Point2f across(-along.y, along.x);
    for (int line = 0; line < 4; ++line) {
        const float offset = (-0.25f + 0.15f * line) * doc.size.height;
        const float shift = -0.1f * doc.size.width;
        const cv::Point2f centre = doc.center + across * offset + along * shift;
        fillRect(image,
                 cv::RotatedRect(centre, cv::Size2f(0.5f * doc.size.width, 0.04f * doc.size.height),
                                 doc.angle),
                 value);
    }
}

}  // namespace

cv::RotatedRect documentRect(const PlacedDocument& doc, double scale) {
    return cv::RotatedRect(doc.centre,
                           cv::Size2f(static_cast<float>(doc.size.widthMm * scale / 1000.0),
                                      static_cast<float>(doc.size.heightMm * scale / 1000.0)),
                           doc.angle);
}

std::array<cv::Point2f, 4> documentCorners(const PlacedDocument& doc, double scale) {
    std::array<cv::Point2f, 4> corners;
    documentRect(doc, scale).points(corners.data());
    return corners;
}

cv::Mat renderMask(cv::Size size, double scale, const std::vector<PlacedDocument>& docs) {
    cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
    for (const auto& doc : docs)
        fillRect(mask, documentRect(doc, scale), doc.hole ? 0.0 : 255.0);
    return mask;
}

SimScene::SimScene(const SceneSettings& settings) : settings_(settings), rng_(settings.seed) {}

int SimScene::scale() const {
    return static_cast<int>(static_cast<float>(settings_.frameSize.width) /
                            static_cast<float>(settings_.kResolution));
}

std::array<cv::Point2f, 4> SimScene::truthCorners(size_t index) const {
    return documentCorners(docs_.at(index), scale());
}

cv::Mat SimScene::render(Light light) {
    const LightLevels& levels =
        light == Light::Infrared ? kInfrared : (light == Light::White ? kWhite : kOff);
    cv::Mat radiance(settings_.frameSize, CV_32FC1, cv::Scalar(levels.glass));
    for (const auto& doc : docs_) {
        const cv::RotatedRect rect = documentRect(doc, scale());
        fillRect(radiance, rect, levels.paper);
        drawPrint(radiance, rect, levels.print);
    }
    cv::Mat grey = radiance * (settings_.exposure * settings_.gain) + settings_.ambientOffset;
    if (settings_.noiseSigma > 0.0f) {
        cv::Mat noise(grey.size(), CV_32FC1);
        rng_.fill(noise, cv::RNG::NORMAL, 0.0, settings_.noiseSigma);
        grey += noise;
    }
    cv::Mat frame;
    grey.convertTo(frame, CV_8UC1);  // rounds and saturates
    if (settings_.bayer) {
        cv::Mat raw;
        cv::resize(frame, raw, frame.size() * 2, 0, 0, cv::INTER_NEAREST);
        return raw;
    }
    return frame;
}

}  // namespace sim::scene
