// The committed template files are what the target drawing produces, and each drawn target is one
// its sensor's judgement recognises and its template search finds again.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "scene/SimScene.h"
#include "scene/TargetPatterns.h"
#include "sensors/CCamSensorZ14.h"
#include "sensors/TargetAnalysis.h"

namespace {

using sim::scene::TargetPattern;

std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>());
}

struct TemplateCase {
    std::string name;
    TargetPattern pattern;
    int frameWidth;
    int frameHeight;
    int x;  // where the target is placed in the frame
    int y;
};

const std::vector<TemplateCase> kCases{
    {"BarTarget", TargetPattern::BarTarget, 1024, 768, 333, 211},
    {"GlassTarget", TargetPattern::GlassTarget, 1536, 500, 641, 187},
    {"GlassTargetOld", TargetPattern::GlassTargetOld, 1536, 500, 1279, 371},
    {"StripTargetA", TargetPattern::StripTargetA, 1024, 768, 767, 735},
    {"StripTargetB", TargetPattern::StripTargetB, 1280, 1024, 501, 3},
};

class TargetTemplates : public testing::TestWithParam<TemplateCase> {};

TEST_P(TargetTemplates, CommittedFileEqualsTheDrawing) {
    const auto drawn = sim::scene::DrawTarget(GetParam().pattern);
    const auto size = sim::scene::SizeOf(GetParam().pattern);
    ASSERT_EQ(drawn.size(), static_cast<std::size_t>(size.width * size.height));
    const auto stored = readFile(std::string(PELLAW_DATA_DIR) + "/templates/" +
                                 sim::scene::FileNameOf(GetParam().pattern));
    EXPECT_TRUE(stored == drawn) << "regenerate data/templates with make_templates";
}

// Placed at an odd place in a noisy frame, the target is found at the even place below, and the
// window there shows the target to the sensor's judgement.
TEST_P(TargetTemplates, PlacedTargetIsFoundAndSeen) {
    const TemplateCase& c = GetParam();
    const auto target = sim::scene::DrawTarget(c.pattern);
    const auto size = sim::scene::SizeOf(c.pattern);
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(c.frameWidth) * c.frameHeight);
    std::mt19937 noise(5);
    for (auto& px : frame)
        px = static_cast<std::uint8_t>(noise() % 64);
    for (int r = 0; r < size.height; ++r)
        std::copy(target.begin() + r * size.width, target.begin() + (r + 1) * size.width,
                  frame.begin() + (c.y + r) * c.frameWidth + c.x);

    const ci::TargetOrigin origin = ci::FindTemplate(frame.data(), c.frameWidth, c.frameHeight,
                                                     target.data(), size.width, size.height);
    EXPECT_EQ(origin.x, c.x & ~1);
    EXPECT_EQ(origin.y, c.y & ~1);

    // The strip targets are judged by the older readers' own stripe test.
    if (c.pattern == TargetPattern::BarTarget) {
        EXPECT_FALSE(ci::AnalyseTargetZ17(target.data()));
    } else if (c.pattern == TargetPattern::GlassTarget ||
               c.pattern == TargetPattern::GlassTargetOld) {
        EXPECT_FALSE(ci::CCamSensorZ14::AnalyseTarget(frame.data(), c.x, c.y));
    }
}

INSTANTIATE_TEST_SUITE_P(Patterns, TargetTemplates, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<TemplateCase>& info) {
                             return info.param.name;
                         });

struct SceneCase {
    std::string name;
    sim::scene::Light light;
    bool covered;
    bool hidden;  // what the bar judgement says of the window at the target
};

class SceneTarget : public testing::TestWithParam<SceneCase> {};

// An XGA grey frame with the bar target at an odd place: under infrared the window there is the
// template itself and the search finds it; a covering document or darkness hides it.
TEST_P(SceneTarget, BarTargetUnderTheLight) {
    sim::scene::SceneSettings settings;
    settings.frameSize = {1024, 768};
    sim::scene::SimScene scene(settings);
    scene.placeTarget({TargetPattern::BarTarget, {333, 211}, GetParam().covered});
    const cv::Mat frame = scene.render(GetParam().light);
    ASSERT_EQ(frame.type(), CV_8UC1);
    ASSERT_TRUE(frame.isContinuous());
    const cv::Mat window = frame(cv::Rect(333, 211, 256, 64)).clone();
    EXPECT_EQ(ci::AnalyseTargetZ17(window.data), GetParam().hidden);

    if (GetParam().light == sim::scene::Light::Infrared && !GetParam().covered) {
        const auto target = sim::scene::DrawTarget(TargetPattern::BarTarget);
        EXPECT_TRUE(std::equal(target.begin(), target.end(), window.data));
        const ci::TargetOrigin origin =
            ci::FindTemplate(frame.data, 1024, 768, target.data(), 256, 64);
        EXPECT_EQ(origin.x, 332);
        EXPECT_EQ(origin.y, 210);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lights, SceneTarget,
    testing::Values(SceneCase{"Infrared", sim::scene::Light::Infrared, false, false},
                    SceneCase{"White", sim::scene::Light::White, false, false},
                    SceneCase{"NoLight", sim::scene::Light::Off, false, true},
                    SceneCase{"CoveredInfrared", sim::scene::Light::Infrared, true, true}),
    [](const testing::TestParamInfo<SceneCase>& info) { return info.param.name; });

// A target reaching past the frame's edge is drawn clipped, not outside the frame.
TEST(SceneTargetEdge, ClippedAtTheFrame) {
    sim::scene::SceneSettings settings;
    settings.frameSize = {1536, 500};
    sim::scene::SimScene scene(settings);
    scene.placeTarget({TargetPattern::GlassTarget, {1400, 450}, false});
    const cv::Mat frame = scene.render(sim::scene::Light::Infrared);
    const auto target = sim::scene::DrawTarget(TargetPattern::GlassTarget);
    EXPECT_EQ(frame.at<std::uint8_t>(450, 1400), target[0]);
    EXPECT_EQ(frame.at<std::uint8_t>(499, 1535), target[49 * 256 + 135]);
}

// A sensor's binned frame of a target drawn two array pixels per template pixel shows the
// template pixel for pixel (over the ambient glass level 5), from an odd place on; a window of
// the array at full-resolution coordinates shows it shifted by the odd remainder.
TEST(SceneTargetBayer, BinnedViewShowsTheTemplate) {
    sim::scene::SceneSettings settings;
    settings.frameSize = {2048, 1536};
    settings.response[static_cast<int>(sim::scene::Light::Infrared)] = {1.0f, 1.0f, 1.0f};
    sim::scene::SimScene scene(settings);
    scene.placeTarget({TargetPattern::BarTarget, {2 * 333, 2 * 211}, false, 2});
    const auto target = sim::scene::DrawTarget(TargetPattern::BarTarget);
    const sim::scene::Lighting infrared{false, true, false};

    sim::scene::BayerRequest xga;
    xga.size = {1024, 768};
    xga.view = {0.0f, 0.0f, 2048.0f, 1536.0f};
    const cv::Mat frame = scene.renderBayer(infrared, xga);
    EXPECT_EQ(frame.at<std::uint8_t>(211, 333), target[0] + 5);
    EXPECT_EQ(frame.at<std::uint8_t>(211 + 30, 333 + 60), target[30 * 256 + 60] + 5);
    EXPECT_EQ(frame.at<std::uint8_t>(210, 333), 12 + 5);  // glass above it

    sim::scene::BayerRequest window;
    window.size = {256, 64};
    window.view = {2.0f * 332, 2.0f * 210, 512.0f, 128.0f};
    const cv::Mat cut = scene.renderBayer(infrared, window);
    EXPECT_EQ(cut.at<std::uint8_t>(1, 1), target[0] + 5);
    EXPECT_EQ(cut.at<std::uint8_t>(40, 100), target[39 * 256 + 99] + 5);

    scene.target()->covered = true;
    const cv::Mat covered = scene.renderBayer(infrared, window);
    EXPECT_EQ(covered.at<std::uint8_t>(40, 100), 170 + 8);  // paper, and its ambient level
}

}  // namespace
