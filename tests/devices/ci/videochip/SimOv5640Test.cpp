// The simulated OV5640: what its registers make of the frames, its automatic white balance and
// its focus controller's program check.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "camreader/SimI2CBus.h"
#include "camreader/SimOv5640.h"

namespace citest {
namespace {

using namespace sim::camreader;
using Bytes = std::vector<std::uint8_t>;

// Registers are written over the simulated bus at the first camera's id, and the results are read
// from the model directly. The pair's power callback returns false, so the second camera stays off
// and the one under test is alone at that id. Each write must be acknowledged, and one with
// several bytes fills consecutive registers, which is how sizes, clock settings and the focus
// program are sent. No reader or frame source takes part: the frame test looks at the request the
// model would render.
class SimOv5640Test : public ::testing::Test {
protected:
    void SetUp() override { pair_.attachTo(bus_); }
    SimOv5640& camera() { return pair_.alwaysPowered(); }
    void write(std::uint16_t reg, Bytes bytes) {
        ASSERT_EQ(bus_.writeReg(SimOv5640Pair::kCamera1Id, reg, bytes), SimI2CAck::Ack);
    }
    SimI2CBus bus_;
    SimOv5640Pair pair_{[] { return false; }};
};

TEST_F(SimOv5640Test, AutomaticWhiteBalanceWritesItsOwnGains) {
    // Each gain is spread over two registers, high part first: 0x5A1 is read back as 0x05 in
    // 0x3400 and 0xA1 in 0x3401.
    camera().setAutoWhiteBalanceGains(0x5A1, 0x400, 0x6B2);
    write(0x3406, {0x00});
    EXPECT_EQ(camera().reg(0x3400), 0x05);
    EXPECT_EQ(camera().reg(0x3401), 0xA1);
    EXPECT_EQ(camera().reg(0x3402), 0x04);
    EXPECT_EQ(camera().reg(0x3403), 0x00);
    EXPECT_EQ(camera().reg(0x3404), 0x06);
    EXPECT_EQ(camera().reg(0x3405), 0xB2);
    // With 0x3406 at 1 the gains are manual, so the 0x01 written next stays instead of being
    // replaced by the automatic 0x05.
    write(0x3406, {0x01});
    write(0x3400, {0x01});
    EXPECT_EQ(camera().reg(0x3400), 0x01);
}

struct FrameCase {
    const char* name;
    Bytes size;  // 0x3808-0x380B
    std::uint8_t format4300;
    std::uint8_t format501F;
    std::uint8_t timing3821;
    // Can be twice the pixel width, as the 16-bit row shows.
    int width;  // bytes a row
    int height;
};
class SimOv5640FrameTest : public SimOv5640Test, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(SimOv5640FrameTest, FrameFollowsSizeAndFormat) {
    const FrameCase& c = GetParam();
    write(0x3808, c.size);
    write(0x4300, {c.format4300});
    write(0x501F, {c.format501F});
    write(0x3821, {c.timing3821});
    const SimFrameRequest frame = camera().frameRequest();
    EXPECT_EQ(frame.width, c.width);
    EXPECT_EQ(frame.height, c.height);
    EXPECT_EQ(frame.order, SimBayerOrder::BGGR);
}

// Sizes are two bytes each, high first: 0x0280 x 0x01E0 is 640 x 480. In the second row 0x0780 =
// 1920 pixels take two bytes each, so a row has 3840. The JPEG row has the same 0x4300 value, but
// 0x20 in 0x3821 keeps the width at 0x0510 = 1296.
const FrameCase kFrameCases[] = {
    {"Raw8", {0x02, 0x80, 0x01, 0xE0}, 0x00, 0x05, 0x00, 640, 480},
    {"Raw16TwoBytesAPixel", {0x07, 0x80, 0x04, 0x38}, 0x30, 0x00, 0x00, 3840, 1080},
    {"JpegKeepsTheSize", {0x05, 0x10, 0x03, 0xC8}, 0x30, 0x00, 0x20, 1296, 968},
};
INSTANTIATE_TEST_SUITE_P(Cases, SimOv5640FrameTest, ::testing::ValuesIn(kFrameCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimOv5640Test, PowerDownBitStopsTheSensor) {
    // 0x42 and 0x02 differ in bit 6 alone, the power-down bit.
    write(0x3008, {0x42});
    EXPECT_FALSE(camera().running());
    write(0x3008, {0x02});
    EXPECT_TRUE(camera().running());
}

TEST_F(SimOv5640Test, PixelClockOfTheDefaultClockSet) {
    // The four bytes run on through 0x3034 to 0x3037.
    write(0x3034, {0x18, 0x11, 0x54, 0x13});
    write(0x3108, {0x01});
    EXPECT_DOUBLE_EQ(camera().pixelClockMHz(), 84.0);
    // Replaces the 0x11 written above; a zero here has to give a clock of 0.
    write(0x3035, {0x00});
    EXPECT_EQ(camera().pixelClockMHz(), 0.0);
}

TEST_F(SimOv5640Test, ProgramIsRecognisedOnlyWhole) {
    std::ifstream file(std::string(PELLAW_DATA_DIR) + "/ov5640/focus-program.bin",
                       std::ios::binary);
    const Bytes program{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // A file that could not be opened reads as empty, so the size check stops the test here with a
    // clear cause.
    ASSERT_EQ(program.size(), 3875u);
    EXPECT_FALSE(camera().focusProgramIntact());
    write(0x8000, program);
    EXPECT_TRUE(camera().focusProgramIntact());
    // Flips one bit at offset 0x100 of the loaded program, so the length is unchanged and the
    // content alone gives it away.
    write(0x8100, {static_cast<std::uint8_t>(program[0x100] ^ 1)});
    EXPECT_FALSE(camera().focusProgramIntact());
}

}  // namespace
}  // namespace citest
