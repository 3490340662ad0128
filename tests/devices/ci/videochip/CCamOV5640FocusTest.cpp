// The OV5640 driver's focus search over raw frames of the simulated sensor. Its own program:
// the search runs OpenCV's worker threads, which the ThreadSanitizer tree leaves out.
#include "Ov5640Fixture.h"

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
