// Scene renderer for the document detection.
#include "scene/SimScene.h"

#include <algorithm>
#include <cmath>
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
// Paper stays dull under ultraviolet; the print's fluorescent ink glows.
constexpr LightLevels kUltraviolet{4.0f, 25.0f, 95.0f};

// The target's print reflects infrared as its template says; under white light it is dimmer, and
// without light the glass's own level is all there is. A covering document shows its paper.
void drawTarget(cv::Mat& radiance, const PlacedTarget& target, Light light,
                const LightLevels& levels) {
    const PatternSize size = SizeOf(target.pattern);
    const int scale = std::max(1, target.scale);
    // Clipped to the frame, so a target may hang over an edge or lie wholly outside it.
    const cv::Rect place =
        cv::Rect(target.origin, cv::Size(size.width * scale, size.height * scale)) &
        cv::Rect(0, 0, radiance.cols, radiance.rows);
    if (place.empty())
        return;
    if (target.covered) {
        radiance(place).setTo(cv::Scalar(levels.paper));
        return;
    }
    float factor = 0.0f;
    if (light == Light::Infrared)
        factor = 1.0f;
    else if (light == Light::White)
        factor = 0.5f;
    // Leaves the glass level that render() has already painted.
    if (factor == 0.0f)
        return;
    std::vector<std::uint8_t> pixels = DrawTarget(target.pattern);
    // The Mat only points into pixels, so the vector must live as long as picture does.
    cv::Mat picture(size.height, size.width, CV_8UC1, pixels.data());
    // The clone keeps the source apart from the output that resize writes. Nearest neighbour keeps
    // the template's exact values, with no blended ones at the edges.
    if (scale > 1)
        cv::resize(picture.clone(), picture, picture.size() * scale, 0, 0, cv::INTER_NEAREST);
    // The visible part in the picture's own coordinates: an origin at x = -8 makes it start at
    // column 8.
    const cv::Rect inPicture(place.tl() - target.origin, place.size());
    // The region already has this size and type, so the conversion writes into radiance itself. It
    // replaces the glass level instead of adding to it.
    picture(inPicture).convertTo(radiance(place), CV_32FC1, factor);
}

const LightLevels& levelsOf(Light light) {
    switch (light) {
        case Light::White:
            return kWhite;
        case Light::Infrared:
            return kInfrared;
        case Light::Ultraviolet:
            return kUltraviolet;
        default:
            return kOff;
    }
}

enum Channel { kRed, kGreen, kBlue };

// The site is (row & 1) * 2 + (col & 1), and the table rows follow the numeric values of
// BayerOrder, so both must keep their order. GRBG at an odd row and even column is site 2, which
// is blue.
Channel channelAt(BayerOrder order, int site) {
    static constexpr Channel kSites[4][4] = {
        {kRed, kGreen, kGreen, kBlue},  // RGGB
        {kGreen, kRed, kBlue, kGreen},  // GRBG
        {kGreen, kBlue, kRed, kGreen},  // GBRG
        {kBlue, kGreen, kGreen, kRed},  // BGGR
    };
    return kSites[static_cast<int>(order)][site];
}

float sensitivity(const ChannelResponse& response, Channel channel) {
    return channel == kRed ? response.red : (channel == kGreen ? response.green : response.blue);
}

// Materials of the label map a raw frame is drawn from.
constexpr std::uint8_t kGlass = 0, kPaper = 1, kPrint = 2, kTarget = 3;
// 2^18 = 262144 entries; a power of two lets the running index wrap with a bit mask.
constexpr int kNoiseTableBits = 18;

// Four fractional bits: polygon corners are placed to a sixteenth of a pixel.
constexpr int kSubpixelShift = 4;

// Corners go to OpenCV as fixed-point integers, so 10.25 becomes 164. LINE_8 does not blend edges,
// which matters for label maps: every pixel must remain a valid material number, since it later
// serves as a table index.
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
    // The direction along the print turned by a quarter: at angle 0 it is (0, 1), down the image.
    const cv::Point2f across(-along.y, along.x);
    for (int line = 0; line < 4; ++line) {
        // The lines sit at -0.25, -0.10, 0.05 and 0.20 of the height from the centre. Each is half
        // the width long and shifted by -0.1, so it spans -0.35 to 0.15 of the width.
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

// The scale is in pixels per metre and sizes are in millimetres: 125 mm at 4000 gives 500 pixels.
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
    // Order matters: a hole erases only what earlier documents drew, and a later document can fill
    // it again.
    for (const auto& doc : docs)
        fillRect(mask, documentRect(doc, scale), doc.hole ? 0.0 : 255.0);
    return mask;
}

// The generator is seeded once and runs on from call to call, so noise repeats only when the same
// renders are made in the same order.
SimScene::SimScene(const SceneSettings& settings) : settings_(settings), rng_(settings.seed) {}

// Truncated to whole pixels per metre. Drawing and truthCorners() both use this value, which keeps
// them in step.
int SimScene::scale() const {
    return static_cast<int>(static_cast<float>(settings_.frameSize.width) /
                            static_cast<float>(settings_.kResolution));
}

// An index past the last document throws std::out_of_range.
std::array<cv::Point2f, 4> SimScene::truthCorners(size_t index) const {
    return documentCorners(docs_.at(index), scale());
}

cv::Mat SimScene::render(Light light) {
    const LightLevels& levels = levelsOf(light);
    cv::Mat radiance(settings_.frameSize, CV_32FC1, cv::Scalar(levels.glass));
    // The target goes in before the documents, so a document lying over it hides it.
    if (target_)
        drawTarget(radiance, *target_, light, levels);
    for (const auto& doc : docs_) {
        const cv::RotatedRect rect = documentRect(doc, scale());
        fillRect(radiance, rect, levels.paper);
        drawPrint(radiance, rect, levels.print);
    }
    // The ambient offset is added after exposure and gain, so neither of them scales it.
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
        // Each grey pixel becomes a 2 x 2 block, so all four Bayer sites carry the same level and
        // the result has twice the frame's width and height.
        cv::resize(frame, raw, frame.size() * 2, 0, 0, cv::INTER_NEAREST);
        return raw;
    }
    return frame;
}

// Marks the pixels of the frame that show the target and returns the template value each shows,
// sampled at the pixel's centre. A covered target shows paper.
cv::Mat SimScene::labelTarget(const PlacedTarget& target, const cv::Rect2f& view, float s,
                              cv::Mat& labels) const {
    const PatternSize size = SizeOf(target.pattern);
    const int scale = std::max(1, target.scale);
    const std::vector<std::uint8_t> pixels = DrawTarget(target.pattern);
    // Zero wherever the target does not show; renderBayer() reads these values only at pixels
    // still labelled kTarget.
    cv::Mat levels(labels.size(), CV_8UC1, cv::Scalar(0));
    for (int row = 0; row < labels.rows; ++row) {
        const float y =
            view.y + (static_cast<float>(row) + 0.5f) / s - static_cast<float>(target.origin.y);
        // Floor, not a plain cast: -0.3 must become -1 and be rejected, while truncation would
        // give 0 and widen the target by a strip.
        const int ty = static_cast<int>(std::floor(y / static_cast<float>(scale)));
        if (ty < 0 || ty >= size.height)
            continue;
        for (int col = 0; col < labels.cols; ++col) {
            const float x =
                view.x + (static_cast<float>(col) + 0.5f) / s - static_cast<float>(target.origin.x);
            const int tx = static_cast<int>(std::floor(x / static_cast<float>(scale)));
            if (tx < 0 || tx >= size.width)
                continue;
            labels.at<std::uint8_t>(row, col) = target.covered ? kPaper : kTarget;
            levels.at<std::uint8_t>(row, col) =
                pixels[static_cast<std::size_t>(ty) * size.width + static_cast<std::size_t>(tx)];
        }
    }
    return levels;
}

// A newly allocated Mat has no padding between its rows, which is the layout the pointer overload
// writes.
cv::Mat SimScene::renderBayer(const Lighting& lighting, const BayerRequest& request) {
    cv::Mat frame(request.size, CV_8UC1);
    if (!frame.empty())
        renderBayer(lighting, request, frame.data);
    return frame;
}

// Draws the documents once as a map of materials, then looks every pixel up in a table of the
// level each material has under each filter colour, plus a slice of a seeded noise table: a
// few nanoseconds a pixel, so a sensor model renders millions of pixels per frame.
void SimScene::renderBayer(const Lighting& lighting, const BayerRequest& request,
                           std::uint8_t* out) {
    const int width = request.size.width;
    const int height = request.size.height;
    // The caller's buffer must hold width * height bytes, rows packed without padding.
    if (width <= 0 || height <= 0 || out == nullptr)
        return;
    const cv::Rect2f view =
        request.view.area() > 0
            ? request.view
            : cv::Rect2f(0.0f, 0.0f, static_cast<float>(settings_.frameSize.width),
                         static_cast<float>(settings_.frameSize.height));
    // One scale for both axes, taken from the widths alone: 2000 pixels across a view 1000 wide
    // gives 2. The view's height plays no part, so the requested height decides how far down the
    // picture reaches.
    const float s = static_cast<float>(width) / view.width;
    cv::Mat labels(request.size, CV_8UC1, cv::Scalar(kGlass));
    cv::Mat targetLevels;  // the target's template value at each pixel it shows
    if (target_)
        targetLevels = labelTarget(*target_, view, s, labels);
    for (const auto& doc : docs_) {
        const cv::RotatedRect rect = documentRect(doc, scale());
        // The angle carries over unchanged because both axes are scaled alike.
        const cv::RotatedRect shown((rect.center - view.tl()) * s, rect.size * s, rect.angle);
        fillRect(labels, shown, kPaper);
        drawPrint(labels, shown, kPrint);
    }

    // Indexed by the numeric value of Light, so the order here must match that enum. Entry 0
    // contributes whatever the lighting asks for.
    const bool lit[kLightCount] = {true, lighting.white, lighting.infrared, lighting.ultraviolet};
    std::int16_t table[4][4];
    // The noise's share at each level, in sixteenths.
    std::int16_t grain[4][4];
    // The target's level is base + perLevel * its template value: it reflects infrared as its
    // template says and white light at half that; under the other lights it is glass.
    float targetBase[4];
    float targetPerLevel[4];
    for (int site = 0; site < 4; ++site) {
        const Channel channel = channelAt(request.order, site);
        float sum[3] = {0.0f, 0.0f, 0.0f};
        float base = 0.0f;
        float perLevel = 0.0f;
        for (int light = 0; light < kLightCount; ++light) {
            if (!lit[light])
                continue;
            const LightLevels& levels = levelsOf(static_cast<Light>(light));
            const float k = sensitivity(settings_.response[light], channel);
            sum[kGlass] += levels.glass * k;
            sum[kPaper] += levels.paper * k;
            sum[kPrint] += levels.print * k;
            if (light == static_cast<int>(Light::Infrared))
                perLevel += k;
            else if (light == static_cast<int>(Light::White))
                perLevel += 0.5f * k;
            else
                base += levels.glass * k;
        }
        // Each Bayer site has its own factor, so two green sites can differ in level.
        const float gain = settings_.exposure * settings_.gain * request.siteScale[site];
        for (int material = 0; material < 3; ++material) {
            const float value = sum[material] * gain + settings_.ambientOffset;
            // The clamp makes the value fit 16 bits but does not cut it to 0..255 yet: a level of
            // 300 with noise of -20 must still come out as 255, not 235.
            table[site][material] =
                static_cast<std::int16_t>(std::lround(std::clamp(value, -1000.0f, 1000.0f)));
            // Gives 1 to 32 sixteenths: a level equal to kGrainLevel gets 16, the noise as drawn,
            // and half that level gets 8. Without grainFollowsLevel the noise is the same at every
            // level.
            grain[site][material] =
                settings_.grainFollowsLevel
                    ? static_cast<std::int16_t>(
                          std::lround(std::clamp(value / kGrainLevel, 1.0f / 16, 2.0f) * 16))
                    : 16;
        }
        // A placeholder, since the target's level varies with its template and is worked out per
        // pixel below. Its noise is always taken at full strength.
        table[site][kTarget] = 0;
        grain[site][kTarget] = 16;
        targetBase[site] = base * gain + settings_.ambientOffset;
        targetPerLevel[site] = perLevel * gain;
    }

    const std::size_t mask = (std::size_t{1} << kNoiseTableBits) - 1;
    const bool noisy = settings_.noiseSigma > 0.0f;
    // Drawing the table is the costly part, so it is kept between frames and redrawn only when
    // sigma changes.
    if (noisy && (noise_.empty() || noiseTableSigma_ != settings_.noiseSigma)) {
        cv::Mat samples(1, static_cast<int>(mask + 1), CV_32FC1);
        rng_.fill(samples, cv::RNG::NORMAL, 0.0, settings_.noiseSigma);
        noise_.resize(mask + 1);
        for (std::size_t i = 0; i <= mask; ++i)
            noise_[i] =
                static_cast<std::int16_t>(std::lround(samples.at<float>(static_cast<int>(i))));
        noiseTableSigma_ = settings_.noiseSigma;
    }
    // A random start for each frame, so that successive frames do not repeat the same noise
    // pattern from the same table.
    std::size_t at = noisy ? static_cast<std::size_t>(rng_.uniform(0, static_cast<int>(mask))) : 0;

    for (int row = 0; row < height; ++row) {
        const std::uint8_t* material = labels.ptr<std::uint8_t>(row);
        // Even rows use sites 0 and 1, odd rows 2 and 3; the column's lowest bit then picks one of
        // the pair.
        const std::int16_t* even = table[(row & 1) * 2];
        const std::int16_t* odd = table[(row & 1) * 2 + 1];
        const std::int16_t* evenGrain = grain[(row & 1) * 2];
        const std::int16_t* oddGrain = grain[(row & 1) * 2 + 1];
        const std::uint8_t* targetRow =
            targetLevels.empty() ? nullptr : targetLevels.ptr<std::uint8_t>(row);
        const int site = (row & 1) * 2;
        std::uint8_t* line = out + static_cast<std::size_t>(row) * width;
        for (int col = 0; col < width; ++col) {
            int value = ((col & 1) != 0 ? odd : even)[material[col]];
            if (material[col] == kTarget) {
                // This at is the Bayer site and hides the noise index of the same name, which must
                // not advance here.
                const int at = site + (col & 1);
                value = static_cast<int>(
                    std::lround(targetBase[at] + targetPerLevel[at] * targetRow[col]));
            }
            // The index moves on by one per pixel and wraps through the mask. The product comes
            // before the division, which drops the fraction: noise 5 at grain 8 adds 40 / 16 = 2.
            if (noisy)
                value += noise_[at++ & mask] *
                         ((col & 1) != 0 ? oddGrain : evenGrain)[material[col]] / 16;
            line[col] = static_cast<std::uint8_t>(std::clamp(value, 0, 255));
        }
    }
}

cv::Mat renderSquareLattice(cv::Size size, int unit, int gap, std::uint8_t background,
                            std::uint8_t square) {
    cv::Mat image(size, CV_8UC1, cv::Scalar(background));
    const int side = 3 * unit - gap;
    // With values that leave no square or no gap, the plain background is returned.
    if (unit < 1 || gap < 1 || side < 1)
        return image;
    // Corners (i, j) = a (1, 3) + b (3, -1) in units: every column and every row of units holds
    // corners, and two corners differ by at least 3 units one way or the other.
    for (int j = 0; (j * unit) + side + 1 < size.height; ++j) {
        // The bounds and the offset of 1 below keep at least one background pixel between any
        // square and the image border.
        for (int i = 0; (i * unit) + side + 1 < size.width; ++i) {
            // Row 0 has squares at i = 0, 10, 20, row 1 at 7, 17, row 2 at 4, 14. Squares 3 units
            // apart on one axis keep exactly gap pixels between them, as the side is 3 * unit -
            // gap.
            if ((i + 3 * j) % 10 == 0)
                image(cv::Rect(1 + i * unit, 1 + j * unit, side, side)).setTo(square);
        }
    }
    return image;
}

}  // namespace sim::scene
