// The scene renderer: scale, light levels, Bayer raw frames and true corners.
#include "scene/SimScene.h"

#include <gtest/gtest.h>

#include "vidrasense/FrameFunctions.h"

namespace sim::scene {
namespace {

TEST(SimSceneTest, ScaleFollowsFrameWidthAndFieldOfView) {
    SceneSettings settings;
    settings.frameSize = cv::Size(1224, 918);
    settings.kResolution = 0.13003175;
    EXPECT_EQ(SimScene(settings).scale(), 9413);
}

TEST(SimSceneTest, InfraredShowsBrightPaperOnDarkGlass) {
    SimScene scene(SceneSettings{});
    scene.addDocument({kId1, {320, 240}, 0.0f});
    const cv::Mat ir = scene.render(Light::Infrared);
    const cv::Mat off = scene.render(Light::Off);
    EXPECT_EQ(ir.at<std::uint8_t>(10, 10), 12);     // glass
    EXPECT_EQ(ir.at<std::uint8_t>(240, 500), 170);  // paper, right of the print
    EXPECT_EQ(off.at<std::uint8_t>(10, 10), 5);
    EXPECT_EQ(off.at<std::uint8_t>(240, 500), 8);
}

TEST(SimSceneTest, ExposureGainAndAmbientScaleTheLevels) {
    SceneSettings settings;
    settings.exposure = 2.0f;
    settings.gain = 1.5f;
    settings.ambientOffset = 4.0f;
    SimScene scene(settings);
    EXPECT_EQ(scene.render(Light::White).at<std::uint8_t>(0, 0), 255);  // 150 x 3 saturates
    EXPECT_EQ(scene.render(Light::Infrared).at<std::uint8_t>(0, 0), 40);
}

TEST(SimSceneTest, BayerRawHalvesBackToTheGreyFrame) {
    SceneSettings settings;
    settings.noiseSigma = 3.0f;
    SimScene grey(settings);
    settings.bayer = true;
    SimScene raw(settings);
    grey.addDocument({kId2, {300, 250}, 12.0f});
    raw.addDocument({kId2, {300, 250}, 12.0f});

    const cv::Mat expected = grey.render(Light::Infrared);
    const cv::Mat mosaic = raw.render(Light::Infrared);
    ASSERT_EQ(mosaic.cols, 1280);
    cv::Mat halved;
    ASSERT_EQ(vidrasense::halveBayerFrame(mosaic, 1, halved), 0);
    EXPECT_EQ(cv::norm(halved, expected, cv::NORM_INF), 0.0);
}

TEST(SimSceneTest, CornersAreBoxPointsInMillimetresTimesScale) {
    // 4000 pixels per metre: ID-1 is 342.4 x 216 pixels.
    const auto corners = documentCorners({kId1, {320, 240}, 0.0f}, 4000);
    EXPECT_NEAR(corners[0].x, 148.8f, 1e-3f);
    EXPECT_NEAR(corners[0].y, 348.0f, 1e-3f);
    EXPECT_NEAR(corners[2].x, 491.2f, 1e-3f);
    EXPECT_NEAR(corners[2].y, 132.0f, 1e-3f);
}

TEST(SimSceneTest, MaskCutsHolesInOrder) {
    const cv::Mat mask = renderMask({640, 480}, 4000,
                                    {{kId2, {320, 240}, 0.0f}, {kId1, {320, 240}, 0.0f, true}});
    EXPECT_EQ(mask.at<std::uint8_t>(240, 320), 0);
    EXPECT_EQ(mask.at<std::uint8_t>(240, 130), 255);
    EXPECT_EQ(mask.at<std::uint8_t>(10, 10), 0);
}

}  // namespace
}  // namespace sim::scene
