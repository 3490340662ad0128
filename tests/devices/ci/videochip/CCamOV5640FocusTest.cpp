// The OV5640 driver's focus search over raw frames of the simulated sensor. Its own program:
// the search runs OpenCV's worker threads, which the ThreadSanitizer tree leaves out.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "Ov5640Fixture.h"
#include "TestCharts.h"

namespace citest {
namespace {

using namespace sim::camreader;
using namespace ov5640test;

// The lens positions the driver sent, in order (the manual-focus writes of 0x3028).
std::vector<int> lensMoves(const std::vector<SimRegisterWrite>& writes) {
    std::vector<int> moves;
    for (const auto& w : writes) {
        if (w.reg == 0x3028)
            moves.push_back(w.value);
    }
    return moves;
}

using citest::FocusChart;

struct FocusCase {
    const char* name;
    int sharpest;
    bool streaming;  // JPEG frames stream when the search starts
    int expectedLow;  // the fine pass runs expectedLow .. expectedHigh - 1
    int expectedHigh;
};

class Ov5640FocusSearch : public Ov5640Stream, public ::testing::WithParamInterface<FocusCase> {};

TEST_P(Ov5640FocusSearch, FindsTheSharpestLensPosition) {
    const FocusCase& c = GetParam();
    startStreaming(c.streaming, 6, std::make_shared<FocusChart>());
    camera(1).setBestFocus(c.sharpest);
    if (c.streaming) {
        ASSERT_EQ(capture(640 * 480), 0);
        ASSERT_TRUE(chip_->streaming());
    }
    quiet();
    std::uint16_t focus = 0xFFFF;
    ASSERT_EQ(chip_->CalibrateFocus(&focus), 0);
    EXPECT_LE(std::abs(focus - c.sharpest), 1);
    const std::vector<int> moves = lensMoves(camera(1).writes());
    ASSERT_EQ(moves.size(), 31u + static_cast<std::size_t>(c.expectedHigh - c.expectedLow));
    std::vector<int> fine(moves.begin() + 31, moves.end());
    std::vector<int> expected;
    for (int p = c.expectedLow; p < c.expectedHigh; ++p)
        expected.push_back(p);
    EXPECT_EQ(fine, expected);
    if (c.streaming) {
        int jpeg = 0;
        ASSERT_EQ(chip_->ExecuteCommand(VEC_GET_JPEG_MODE, &jpeg), 0);
        EXPECT_EQ(jpeg, 1);
        ASSERT_EQ(capture(5038848), 0);
        EXPECT_TRUE(chip_->streaming());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lens, Ov5640FocusSearch,
    ::testing::Values(FocusCase{"between_coarse_steps", 101, false, 96, 112},
                      FocusCase{"while_streaming", 150, true, 144, 160},
                      FocusCase{"on_a_coarse_step", 64, false, 56, 72},
                      FocusCase{"top_coarse_step", 248, false, 240, 248},
                      FocusCase{"below_the_first_coarse_step", 7, false, 8, 16}),
    [](const ::testing::TestParamInfo<FocusCase>& info) { return std::string(info.param.name); });

// A search that sees nothing sharp anywhere has no position to give: it fails as a capture does,
// with its ERROR line, after the coarse pass, and leaves *focus as it was. A flat scene, no frame
// at all, and a chart whose sharp range lies between two coarse steps.
enum class Unseen { FlatScene, NoFrame, NarrowChart };

class Ov5640FocusSearchSeesNothing : public Ov5640Stream,
                                     public ::testing::WithParamInterface<Unseen> {};

TEST_P(Ov5640FocusSearchSeesNothing, FailsAndKeepsTheCallersValue) {
    const Unseen what = GetParam();
    if (what == Unseen::NarrowChart) {
        startStreaming(true, 6, std::make_shared<FocusChart>(100.0f, 4.0f));
        camera(1).setBestFocus(100);  // 4 steps from both coarse neighbours: no contrast there
    } else {
        startStreaming(true);
    }
    ASSERT_EQ(capture(640 * 480), 0);
    ASSERT_TRUE(chip_->streaming());
    quiet();
    if (what == Unseen::NoFrame)
        reader_->sim().frames().setDefaultBehaviour(SimReadBehaviour::fail(ERROR_GEN_FAILURE));
    logLines();
    std::uint16_t focus = 0x0065;
    EXPECT_EQ(chip_->CalibrateFocus(&focus), -13);
    EXPECT_EQ(focus, 0x0065);
    EXPECT_TRUE(contains(logLines(), "CCamOV5640_2::CalibrateFocus: ERROR - no sharp position"));
    std::vector<int> expected;
    for (int p = 8; p <= 248; p += 8)
        expected.push_back(p);
    EXPECT_EQ(lensMoves(camera(1).writes()), expected);
    reader_->sim().frames().setDefaultBehaviour(SimReadBehaviour::complete());
    // JPEG came back and the stream resumes.
    int jpeg = 0;
    ASSERT_EQ(chip_->ExecuteCommand(VEC_GET_JPEG_MODE, &jpeg), 0);
    EXPECT_EQ(jpeg, 1);
    EXPECT_EQ(chip_->GetVideoMode(), 7);
    ASSERT_EQ(capture(5038848), 0);
    EXPECT_TRUE(chip_->streaming());
}

INSTANTIATE_TEST_SUITE_P(Scenes, Ov5640FocusSearchSeesNothing,
                         ::testing::Values(Unseen::FlatScene, Unseen::NoFrame, Unseen::NarrowChart),
                         [](const ::testing::TestParamInfo<Unseen>& info) {
                             switch (info.param) {
                                 case Unseen::FlatScene:
                                     return std::string("FlatScene");
                                 case Unseen::NoFrame:
                                     return std::string("NoFrame");
                                 case Unseen::NarrowChart:
                                     return std::string("NarrowChart");
                             }
                             return std::string("?");
                         });

// Printed charts are lighter than the dim test chart: the search lands on the sharpest position
// whatever the chart's grey and contrast, near focus and far from it. The high-contrast charts of
// greys 80 to 128 are where a score that wrapped in 32 bits landed four positions off.
struct PrintedChart {
    float grey;
    float contrast;
    float fall;  // contrast lost a lens step from the sharpest position
};

class Ov5640FocusOnPrintedCharts : public Ov5640Stream,
                                   public ::testing::WithParamInterface<PrintedChart> {};

TEST_P(Ov5640FocusOnPrintedCharts, FindsTheSharpestLensPosition) {
    const PrintedChart& c = GetParam();
    startStreaming(false, 6, std::make_shared<FocusChart>(c.grey, c.fall, c.contrast));
    camera(1).setBestFocus(101);
    std::uint16_t focus = 0xFFFF;
    ASSERT_EQ(chip_->CalibrateFocus(&focus), 0);
    EXPECT_LE(std::abs(focus - 101), 1);
}

INSTANTIATE_TEST_SUITE_P(Greys, Ov5640FocusOnPrintedCharts,
                         ::testing::Values(PrintedChart{44.0f, 14.0f, 1.5f},
                                           PrintedChart{128.0f, 14.0f, 1.5f},
                                           PrintedChart{80.0f, 60.0f, 3.0f},
                                           PrintedChart{112.0f, 60.0f, 3.0f}),
                         [](const ::testing::TestParamInfo<PrintedChart>& info) {
                             return "Grey" + std::to_string(static_cast<int>(info.param.grey)) +
                                    "Contrast" +
                                    std::to_string(static_cast<int>(info.param.contrast));
                         });

// The score of one frame: 0 for a flat one, and larger the more contrast the chart has, on light
// and dim charts alike.
TEST(Ov5640FocusSharpness, GrowsWithContrastAndIsZeroWhenFlat) {
    std::vector<std::uint8_t> frame(2592u * 1944u);
    SimFrameRequest request;
    request.width = 2592;
    request.height = 1944;
    for (float grey : {24.0f, 44.0f, 100.0f, 128.0f, 200.0f}) {
        double last = -1;
        for (float defocus : {10.0f, 4.0f, 3.0f, 2.0f, 1.0f, 0.0f}) {
            request.defocus = defocus;
            FocusChart(grey).render(request, frame.data());
            const double score = ci::focusSharpness(frame.data());
            if (defocus >= 10.0f) {
                EXPECT_EQ(score, 0.0) << "grey " << grey;
            } else {
                EXPECT_GT(score, last) << "grey " << grey << ", " << defocus << " steps away";
            }
            last = score;
        }
    }
}

}  // namespace
}  // namespace citest
