#include "scene/TargetPatterns.h"

#include <algorithm>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace sim::scene {

namespace {

struct StripeLayout {
    int firstColumn;
    int stripeWidth;
    int gapWidth;
    int stripes;
    int dark;
    int bright;
};

// Bright stripes on a dark ground, each stripe a little brighter at its centre the way a lit print
// or a glass edge looks, so the template has no flat plateau a match could slide along.
cv::Mat drawStripes(PatternSize size, const StripeLayout& layout) {
    cv::Mat image(size.height, size.width, CV_8UC1, cv::Scalar(layout.dark));
    for (int s = 0; s < layout.stripes; ++s) {
        const int left = layout.firstColumn + s * (layout.stripeWidth + layout.gapWidth);
        for (int c = 0; c < layout.stripeWidth; ++c) {
            const int fromEdge = std::min(c, layout.stripeWidth - 1 - c);
            const int value = std::min(255, layout.bright + fromEdge);
            image.col(left + c).setTo(cv::Scalar(value));
        }
    }
    return image;
}

}  // namespace

PatternSize SizeOf(TargetPattern pattern) {
    switch (pattern) {
        case TargetPattern::BarTarget:
            return {256, 64};
        case TargetPattern::GlassTarget:
        case TargetPattern::GlassTargetOld:
            return {256, 128};
        case TargetPattern::StripTargetA:
        case TargetPattern::StripTargetB:
            return {256, 32};
    }
    return {0, 0};
}

std::string FileNameOf(TargetPattern pattern) {
    switch (pattern) {
        case TargetPattern::BarTarget:
            return "bar-target-256x64.raw";
        case TargetPattern::GlassTarget:
            return "glass-target-256x128.raw";
        case TargetPattern::GlassTargetOld:
            return "glass-target-old-256x128.raw";
        case TargetPattern::StripTargetA:
            return "strip-target-a-256x32.raw";
        case TargetPattern::StripTargetB:
            return "strip-target-b-256x32.raw";
    }
    return {};
}

std::vector<std::uint8_t> DrawTarget(TargetPattern pattern) {
    const PatternSize size = SizeOf(pattern);
    cv::Mat image;
    switch (pattern) {
        case TargetPattern::BarTarget:
            image = drawStripes(size, {42, 36, 36, 3, 60, 190});
            // The print's frame: a dark band above and below the bars.
            image.rowRange(0, 6).setTo(cv::Scalar(30));
            image.rowRange(size.height - 6, size.height).setTo(cv::Scalar(30));
            break;
        case TargetPattern::GlassTarget:
            image = drawStripes(size, {30, 30, 42, 3, 70, 180});
            break;
        case TargetPattern::GlassTargetOld:
            image = drawStripes(size, {45, 27, 39, 3, 80, 200});
            break;
        case TargetPattern::StripTargetA:
            image = drawStripes(size, {40, 34, 38, 3, 55, 185});
            image.rowRange(0, 3).setTo(cv::Scalar(30));
            image.rowRange(size.height - 3, size.height).setTo(cv::Scalar(30));
            break;
        case TargetPattern::StripTargetB:
            // The SXGA frame shows the print larger and, with its 10-bit pixels cut to 8, darker.
            image = drawStripes(size, {28, 42, 44, 3, 40, 150});
            image.rowRange(0, 2).setTo(cv::Scalar(22));
            break;
    }
    return std::vector<std::uint8_t>(image.datastart, image.dataend);
}

const std::vector<TargetPattern>& AllTargetPatterns() {
    static const std::vector<TargetPattern> all{
        TargetPattern::BarTarget, TargetPattern::GlassTarget, TargetPattern::GlassTargetOld,
        TargetPattern::StripTargetA, TargetPattern::StripTargetB};
    return all;
}

}  // namespace sim::scene
