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

TEST_F(Ov5640Stream, FocusSearchOnAFlatSceneScansTheLowEndAndResumesTheStream) {
    startStreaming(true);
    ASSERT_EQ(capture(640 * 480), 0);
    ASSERT_TRUE(chip_->streaming());
    quiet();
    std::uint16_t focus = 0xFFFF;
    ASSERT_EQ(chip_->CalibrateFocus(&focus), 0);
    EXPECT_EQ(focus, 0);
    std::vector<int> expected;
    for (int p = 8; p <= 248; p += 8)
        expected.push_back(p);
    for (int p = 0; p < 8; ++p)
        expected.push_back(p);
    EXPECT_EQ(lensMoves(camera(1).writes()), expected);
    // Raw full-resolution frames were scored, then JPEG came back and the stream resumes.
    EXPECT_EQ(camera(1).lastFrame().width, 2592);
    int jpeg = 0;
    ASSERT_EQ(chip_->ExecuteCommand(VEC_GET_JPEG_MODE, &jpeg), 0);
    EXPECT_EQ(jpeg, 1);
    EXPECT_EQ(chip_->GetVideoMode(), 7);
    ASSERT_EQ(capture(5038848), 0);
    EXPECT_TRUE(chip_->streaming());
}

}  // namespace
}  // namespace citest
