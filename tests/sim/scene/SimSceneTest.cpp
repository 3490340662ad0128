// The scene renderer: scale, light levels, Bayer raw frames and true corners.
#include <gtest/gtest.h>

#include "scene/SimScene.h"
#include "vidrasense/FrameFunctions.h"

namespace sim::scene {
namespace {

// Checks the scene renderer's numbers by hand: frames are rendered from a flat scene of glass,
// paper and print, and chosen pixels are compared with worked levels. Grey frames multiply a
// surface's level by exposure and gain, then add the ambient offset; raw frames add the lit
// lights' filtered contributions to an ambient level and then scale each site. Documents must be
// added before rendering, and pixels are read as (row, column) while document centres are (x, y).
// Several probe points rely on the default settings' frame and scale, so changing those defaults
// can move a probe onto another surface.
TEST(SimSceneTest, ScaleFollowsFrameWidthAndFieldOfView) {
    SceneSettings settings;
    settings.frameSize = cv::Size(1224, 918);
    settings.kResolution = 0.13003175;
    EXPECT_EQ(SimScene(settings).scale(), 9413);
}

// Column 500 is 180 pixels right of the card's centre, so it must stay inside the card and clear
// of the print. With the light off, glass and paper keep different levels (5 and 8), which the
// raw-frame tests see again as their ambient part.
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
    // 12 x 2 x 1.5 + 4 = 40: the offset joins after the multiplication; scaled along with the
    // glass it would give (12 + 4) x 3 = 48.
    EXPECT_EQ(scene.render(Light::Infrared).at<std::uint8_t>(0, 0), 40);
}

// Both scenes render just once, because the comparison also needs equal noise and a further frame
// may draw different noise. The mosaic has two sites per grey pixel along a row, hence 1280
// columns for 640. A maximum difference of 0 means that every pixel survives the halving exactly.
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

// The half sides are 171.2 and 108, so corner 0 is (320 - 171.2, 240 + 108), the bottom left as y
// grows downwards, and corner 2 is the top right. Code that indexes corners depends on this order.
TEST(SimSceneTest, CornersAreBoxPointsInMillimetresTimesScale) {
    // 4000 pixels per metre: ID-1 is 342.4 x 216 pixels.
    const auto corners = documentCorners({kId1, {320, 240}, 0.0f}, 4000);
    EXPECT_NEAR(corners[0].x, 148.8f, 1e-3f);
    EXPECT_NEAR(corners[0].y, 348.0f, 1e-3f);
    EXPECT_NEAR(corners[2].x, 491.2f, 1e-3f);
    EXPECT_NEAR(corners[2].y, 132.0f, 1e-3f);
}

// The fourth value, true, turns the smaller card into a hole, listed after the document it cuts.
// At this scale the hole's left edge is x = 148.8, so column 130 is still on the larger document
// while the centre is cut out.
TEST(SimSceneTest, MaskCutsHolesInOrder) {
    const cv::Mat mask =
        renderMask({640, 480}, 4000, {{kId2, {320, 240}, 0.0f}, {kId1, {320, 240}, 0.0f, true}});
    EXPECT_EQ(mask.at<std::uint8_t>(240, 320), 0);
    EXPECT_EQ(mask.at<std::uint8_t>(240, 130), 255);
    EXPECT_EQ(mask.at<std::uint8_t>(10, 10), 0);
}

// ---- Colour-filtered raw frames ----

struct BayerOrderCase {
    const char* name;
    BayerOrder order;
    std::array<int, 4> cell;  // glass under white light, row by row
};

class BayerOrderTest : public ::testing::TestWithParam<BayerOrderCase> {};

// White on glass: red 150 x 0.85 + 5, green 150 + 5, blue 150 x 0.75 + 5 (ambient adds 5).
const BayerOrderCase kBayerOrderCases[] = {
    {"RGGB", BayerOrder::RGGB, {133, 155, 155, 118}},
    {"GRBG", BayerOrder::GRBG, {155, 133, 118, 155}},
    {"GBRG", BayerOrder::GBRG, {155, 118, 133, 155}},
    {"BGGR", BayerOrder::BGGR, {118, 155, 155, 133}},
};

// The odd size ends both rows and columns in the middle of a 2 x 2 cell, so the pattern must not
// depend on whole cells. Row 2, column 3 takes cell[1], which is 155 for RGGB. The red and blue
// sums are 132.5 and 117.5, expected as 133 and 118: halves round up.
TEST_P(BayerOrderTest, EachCellCarriesItsFilterColoursAtAnySize) {
    SimScene scene(SceneSettings{});
    BayerRequest request;
    request.size = cv::Size(5, 3);
    request.order = GetParam().order;
    const cv::Mat raw = scene.renderBayer(Lighting{true, false, false}, request);
    ASSERT_EQ(raw.size(), cv::Size(5, 3));
    const auto& cell = GetParam().cell;
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 5; ++col)
            EXPECT_EQ(raw.at<std::uint8_t>(row, col), cell[(row & 1) * 2 + (col & 1)])
                << row << "," << col;
    }
}
INSTANTIATE_TEST_SUITE_P(Orders, BayerOrderTest, ::testing::ValuesIn(kBayerOrderCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct BayerLightCase {
    const char* name;
    // The three flags are white, infrared and ultraviolet, in that order.
    Lighting lighting;
    int greenPaper;  // (even, even) of GRBG on paper beside the print
    int bluePrint;   // (odd, even) on a print line
};

class BayerLightTest : public ::testing::TestWithParam<BayerLightCase> {};

// Paper and print under each light, times the light's green or blue response, plus ambient.
const BayerLightCase kBayerLightCases[] = {
    {"AmbientOnly", {false, false, false}, 8, 7},
    {"White", {true, false, false}, 223, 52},        // 8 + 215; 7 + 60 x 0.75
    {"Infrared", {false, true, false}, 102, 67},     // 8 + 170 x 0.55; 7 + 120 x 0.5
    {"Ultraviolet", {false, false, true}, 17, 102},  // 8 + 25 x 0.35; 7 + 95
    {"WhiteAndUltraviolet", {true, false, true}, 232, 147},
};

// Contributions of several lights add up while ambient counts once: white with ultraviolet gives 8
// + 215 + 8.75 = 231.75, so 232, on paper. The request leaves the filter order at its default, and
// the expected values hold only while that is GRBG.
TEST_P(BayerLightTest, LitLightsAddTheirColourResponse) {
    SimScene scene(SceneSettings{});
    scene.addDocument({kId1, {320, 240}, 0.0f});
    BayerRequest request;
    request.size = cv::Size(640, 480);
    const cv::Mat raw = scene.renderBayer(GetParam().lighting, request);
    EXPECT_EQ(raw.at<std::uint8_t>(240, 500), GetParam().greenPaper);
    // The first print line runs a quarter of the card's height above its centre.
    EXPECT_EQ(raw.at<std::uint8_t>(173, 300), GetParam().bluePrint);
}
INSTANTIATE_TEST_SUITE_P(Lights, BayerLightTest, ::testing::ValuesIn(kBayerLightCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The same print reads 102 in the raw frame under ultraviolet, because only there the ambient 7 is
// added to its 95.
TEST(SimSceneTest, UltravioletGreyFrameShowsGlowingPrintOnDullPaper) {
    SimScene scene(SceneSettings{});
    scene.addDocument({kId1, {320, 240}, 0.0f});
    const cv::Mat uv = scene.render(Light::Ultraviolet);
    EXPECT_EQ(uv.at<std::uint8_t>(10, 10), 4);
    EXPECT_EQ(uv.at<std::uint8_t>(240, 500), 25);
    EXPECT_EQ(uv.at<std::uint8_t>(173, 300), 95);
}

TEST(SimSceneTest, RawViewCropsAndScalesTheFrameAndSitesScaleTheirPixels) {
    SimScene scene(SceneSettings{});
    scene.addDocument({kId1, {320, 240}, 0.0f});
    BayerRequest halved;
    halved.size = cv::Size(320, 240);
    // One factor per site of the 2 x 2 cell, row by row: (120, 250) is even, even and takes 2,
    // while (121, 251) is odd, odd and takes 0.5. The factor applies after ambient is added, and
    // 111.5 rounds to 112.
    halved.siteScale = {2.0f, 1.0f, 1.0f, 0.5f};
    const cv::Mat small = scene.renderBayer(Lighting{true, false, false}, halved);
    EXPECT_EQ(small.at<std::uint8_t>(120, 250), 255);  // paper, (215 + 8) x 2 saturates
    EXPECT_EQ(small.at<std::uint8_t>(121, 251), 112);  // paper, (215 + 8) x 0.5
    EXPECT_EQ(small.at<std::uint8_t>(3, 3), 78);       // glass, (150 + 5) x 0.5
    BayerRequest right;
    right.size = cv::Size(320, 480);
    // The view is in frame coordinates and as large as the request, so nothing is scaled: crop
    // column 180 is frame column 500, and 310 is 630.
    right.view = cv::Rect2f(320, 0, 320, 480);
    const cv::Mat crop = scene.renderBayer(Lighting{true, false, false}, right);
    EXPECT_EQ(crop.at<std::uint8_t>(240, 180), 223);  // the paper of (240, 500)
    EXPECT_EQ(crop.at<std::uint8_t>(240, 310), 155);  // glass beyond the card's right edge
}

TEST(SimSceneTest, RawNoiseIsSeededAndCentred) {
    SceneSettings settings;
    settings.noiseSigma = 4.0f;
    BayerRequest request;
    request.size = cv::Size(64, 64);
    SimScene first(settings);
    SimScene second(settings);
    const cv::Mat a = first.renderBayer(Lighting{true, false, false}, request);
    const cv::Mat b = second.renderBayer(Lighting{true, false, false}, request);
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
    // The first scene's second frame; b had to be the second scene's first frame to match a.
    const cv::Mat next = first.renderBayer(Lighting{true, false, false}, request);
    EXPECT_GT(cv::norm(a, next, cv::NORM_INF), 0.0) << "each frame draws fresh noise";
    // The mean of one cell is 140.25. Over 4096 pixels noise of 4 shifts the mean by only about
    // 0.06, so the tolerance of 1 catches a bias without failing by chance.
    EXPECT_NEAR(cv::mean(a)[0], (155 + 133 + 118 + 155) / 4.0, 1.0);
}

}  // namespace
}  // namespace sim::scene
