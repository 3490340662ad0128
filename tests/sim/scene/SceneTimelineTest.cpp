// The presence timeline on the scene: what each step leaves on the glass, where its document
// lies, and the grain that keeps unlit glass dark.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "scene/SceneTimeline.h"
#include "scene/SimScene.h"

namespace {

using sim::scene::SceneEvent;
using sim::scene::SceneStep;
using sim::scene::SceneTimeline;

sim::scene::SceneSettings glass() {
    sim::scene::SceneSettings s;
    s.frameSize = cv::Size(1000, 800);
    s.kResolution = 0.125;  // 8000 pixels a metre
    return s;
}

struct StepCase {
    const char* name;
    std::vector<SceneStep> steps;
    std::size_t documents;
    float ambient;
};

class TimelineStepTest : public ::testing::TestWithParam<StepCase> {};

TEST_P(TimelineStepTest, LeavesTheGlassAsTheStepsSay) {
    sim::scene::SimScene scene(glass());
    for (const SceneStep& step : GetParam().steps)
        SceneTimeline::apply(step, scene);
    EXPECT_EQ(scene.documents().size(), GetParam().documents);
    EXPECT_EQ(scene.settings().ambientOffset, GetParam().ambient);
}

const StepCase kSteps[] = {
    {"PlacedOne", {{0, SceneEvent::Place, 0.5f, 0.5f}}, 1, 0.0f},
    {"MovedStaysOne",
     {{0, SceneEvent::Place, 0.5f, 0.5f}, {1, SceneEvent::Move, 0.6f, 0.4f}},
     1,
     0.0f},
    {"RemovedNone", {{0, SceneEvent::Place}, {1, SceneEvent::Remove}}, 0, 0.0f},
    {"OpenFloodsRoomLight", {{0, SceneEvent::Open}}, 0, sim::scene::kRoomLight},
    {"ClosedDarkAgain", {{0, SceneEvent::Open}, {1, SceneEvent::Close}}, 0, 0.0f},
};
INSTANTIATE_TEST_SUITE_P(Steps, TimelineStepTest, ::testing::ValuesIn(kSteps),
                         [](const auto& info) { return std::string(info.param.name); });

// An ID-1 card (85.6 x 54 mm) upright in the middle of a 1000 x 800 frame at 8000 pixels a
// metre: 684.8 x 432 pixels.
TEST(SceneTimelineTest, TruthIsTheCardsCornersAsFractionsOfTheFrame) {
    const SceneStep placed{0, SceneEvent::Place, 0.5f, 0.5f, 0.0f};
    const sim::scene::Corners truth = SceneTimeline::truth(placed, glass());
    const sim::scene::Corners expected = {
        cv::Point2f{0.1576f, 0.77f}, {0.1576f, 0.23f}, {0.8424f, 0.23f}, {0.8424f, 0.77f}};
    EXPECT_LT(sim::scene::cornerDistance(truth, expected), 1e-4f);
}

TEST(SceneTimelineTest, CornerDistanceIgnoresOrderAndTakesTheWorstCorner) {
    const sim::scene::Corners a = {cv::Point2f{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    const sim::scene::Corners b = {cv::Point2f{1, 1}, {0, 1}, {0.03f, 0.04f}, {1, 0}};
    EXPECT_FLOAT_EQ(sim::scene::cornerDistance(a, b), 0.05f);
}

// Unlit glass (level 5) with noise 18: without the grain following the level a fifth of the
// pixels lie above 20, as on an open reader; with it, none.
TEST(SceneTimelineTest, GrainFollowingTheLevelKeepsUnlitGlassDark) {
    for (const bool follows : {false, true}) {
        sim::scene::SceneSettings s = glass();
        s.noiseSigma = 18.0f;
        s.grainFollowsLevel = follows;
        sim::scene::SimScene scene(s);
        sim::scene::BayerRequest request;
        request.size = cv::Size(400, 320);
        const cv::Mat frame = scene.renderBayer(sim::scene::Lighting{}, request);
        const double share =
            static_cast<double>(cv::countNonZero(frame > 20)) / static_cast<double>(frame.total());
        if (follows)
            EXPECT_LT(share, 0.001) << "grain follows the level";
        else
            EXPECT_GT(share, 0.1) << "even grain";
    }
}

}  // namespace
