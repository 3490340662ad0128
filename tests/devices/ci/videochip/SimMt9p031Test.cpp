// The five-megapixel sensor model over the real transport: synchronised changes, reset, the
// PLL's pixel clock, gains, the snapshot trigger and the colour order of odd windows.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <memory>
#include <utility>
#include <vector>

#include "FakeReader.h"
#include "camreader/SimMt9p031.h"

namespace citest {
namespace {

using namespace sim::camreader;

// Register writes reach the sensor model through the fake reader's I2C path, and frames come back
// through its transport. SetUp opens the reader, attaches the model to its bus, connects the model
// to the reader's frame source and bridge, and then sends command 0x18 so that the FIFO runs
// before a snapshot is tried. A test programs registers with write(), takes a frame with
// snapshot(), and then asks the model what it made of them. The clock, devices and device tree are
// platform-wide state, so TearDown puts them back for the tests that follow. The clock and
// colour-order tables run on the same fixture.
class SimMt9p031Test : public ::testing::Test {
protected:
    void SetUp() override {
        platform::clock::useVirtual(0);
        ASSERT_EQ(reader_.open(), 0);
        sensor_ = simAttachMt9p031(reader_.bus());
        sensor_->connectFrames({&reader_.sim().frames(), &reader_.bridge(), nullptr, nullptr});
        const std::uint8_t startFifo = 0x18;
        ASSERT_EQ(reader_.transport().Command(&startFifo, 1, nullptr, 0), 0);
    }
    void TearDown() override {
        platform::devices::reset();
        platform::devicetree::reset();
        platform::clock::useReal();
    }
    int write(int reg, std::uint16_t value) {
        // Registers are 16 bits wide and travel high byte first: 0x1F83 goes out as 0x1F, 0x83.
        const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value >> 8),
                                       static_cast<std::uint8_t>(value)};
        return reader_.i2c().WriteReg(SimMt9p031::kId, reg, bytes, 2);
    }
    // One snapshot as a driver takes it: reads queued, then the trigger's rise and fall.
    std::pair<int, int> snapshot(std::size_t bytes) {
        buffer_.assign(bytes, 0);
        EXPECT_EQ(
            reader_.transport().AsyncRead(buffer_.data(), static_cast<std::uint32_t>(bytes), false),
            0);
        // Writing 4 raises bit 2 and writing 0 lets it fall; the fall takes the frame. The read
        // has to be queued by then, as it is what receives the frame's bytes.
        EXPECT_EQ(write(0x0B, 4), 0);
        EXPECT_EQ(write(0x0B, 0), 0);
        // Starts at -1 so that a count that was never filled in cannot pass for a transfer of 0
        // bytes.
        std::int32_t got = -1;
        const int r = reader_.transport().GetResultsBlocked(200, &got);
        return {r, got};
    }

    FakeReader reader_;
    std::shared_ptr<SimMt9p031> sensor_;
    std::vector<std::uint8_t> buffer_;
};

TEST_F(SimMt9p031Test, AnswersItsChipIdAndStartsOnTheWholeArray) {
    std::uint8_t bytes[2] = {};
    ASSERT_EQ(reader_.i2c().ReadReg(0x0448, 0x00, bytes, 2), 0);
    EXPECT_EQ((bytes[0] << 8) | bytes[1], 0x1801);
    EXPECT_EQ(sensor_->outputWidth(), 2592);
    EXPECT_EQ(sensor_->outputHeight(), 1944);
    EXPECT_DOUBLE_EQ(sensor_->pixelClockMHz(), 24.0);  // the PLL is bypassed at power-on
}

TEST_F(SimMt9p031Test, SynchronisedChangesWaitForTheRelease) {
    // Bit 0 of register 0x07 is the hold: 0x1F83 sets it, and 0x1F82 below differs in that bit
    // alone.
    ASSERT_EQ(write(0x07, 0x1F83), 0);
    ASSERT_EQ(write(0x22, 0x33), 0);
    ASSERT_EQ(write(0x23, 0x33), 0);
    EXPECT_EQ(sensor_->reg(0x22), 0x33) << "reads give the value written";
    EXPECT_EQ(sensor_->outputWidth(), 2592);
    // The old size still goes out under the hold: 2592 x 1944 at one byte a pixel is 5038848
    // bytes.
    EXPECT_EQ(snapshot(2592 * 1944), std::make_pair(0, 2592 * 1944));
    ASSERT_EQ(write(0x07, 0x1F82), 0);
    // The 3 in each 0x33 means one pixel in four, so 2592 / 4 = 648 columns and 1944 / 4 = 486
    // rows.
    EXPECT_EQ(sensor_->outputWidth(), 648);
    EXPECT_EQ(snapshot(648 * 486), std::make_pair(0, 648 * 486));
}

TEST_F(SimMt9p031Test, TriggerFallTakesOneSnapshotOnlyOutOfReset) {
    // Writing 1 and then 0 never raises bit 2, so there is no trigger edge to count.
    EXPECT_EQ(write(0x0B, 1), 0);
    EXPECT_EQ(write(0x0B, 0), 0);
    EXPECT_EQ(sensor_->snapshots(), 0) << "a restart is no trigger";
    ASSERT_EQ(write(0x0D, 1), 0);
    EXPECT_TRUE(sensor_->inReset());
    EXPECT_EQ(write(0x0B, 4), 0);
    EXPECT_EQ(write(0x0B, 0), 0);
    EXPECT_EQ(sensor_->framesPutOut(), 0u);
    ASSERT_EQ(write(0x0D, 0), 0);
    EXPECT_EQ(snapshot(2592 * 1944).first, 0);
    // The two counters differ on purpose. The trigger made during reset is counted as a snapshot
    // but put out no frame, so one more good snapshot gives 2 snapshots and 1 frame.
    EXPECT_EQ(sensor_->snapshots(), 2);
    EXPECT_EQ(sensor_->framesPutOut(), 1u);
}

TEST_F(SimMt9p031Test, ResetBringsBackThePowerOnValues) {
    // The size register holds one less than the width: 0x07FF asks for 2048 columns, and the
    // power-on value 0x0A1F = 2591 stands for 2592.
    ASSERT_EQ(write(0x04, 0x07FF), 0);
    ASSERT_EQ(write(0x2D, 0x0850), 0);
    ASSERT_EQ(write(0x0D, 1), 0);
    ASSERT_EQ(write(0x0D, 0), 0);
    EXPECT_EQ(sensor_->reg(0x04), 0x0A1F);
    EXPECT_EQ(sensor_->outputWidth(), 2592);
    // The gain of 8 that 0x0850 gives is gone as well, so reset covers the gains and not just the
    // window.
    EXPECT_DOUBLE_EQ(sensor_->channelGain(0x2D), 1.0);
}

struct ClockCase {
    const char* name;
    // Bit 1 puts the PLL in use: 0x53 has it set, while 0x51 leaves the 24 MHz input as the pixel
    // clock whatever the dividers say.
    std::uint16_t pllControl;
    std::uint16_t config1;
    std::uint16_t config2;
    std::uint16_t control;
    double megahertz;
};

class SimMt9p031ClockTest : public SimMt9p031Test,
                            public ::testing::WithParamInterface<ClockCase> {};

TEST_P(SimMt9p031ClockTest, PllGivesThePixelClock) {
    const ClockCase& c = GetParam();
    ASSERT_EQ(write(0x11, c.config1), 0);
    ASSERT_EQ(write(0x12, c.config2), 0);
    ASSERT_EQ(write(0x0A, c.control), 0);
    // Written last, so the multiplier and dividers are in place when the PLL is switched in.
    ASSERT_EQ(write(0x10, c.pllControl), 0);
    EXPECT_DOUBLE_EQ(sensor_->pixelClockMHz(), c.megahertz);
}

// With the PLL in use, the clock is 24 MHz times the high byte of config1, divided by its low byte
// plus 1 and by config2 plus 1. Fastest: 24 x 24 / 3 / 2 = 96. OutputDividedByEight: 24 x 28 / 2 /
// 8 = 42. In the last row 24 x 16 / 2 / 4 = 48, which control 1 halves to 24.
const ClockCase kClockCases[] = {
    {"Bypassed", 0x51, 0x1802, 1, 0, 24.0},
    {"Fastest", 0x53, 0x1802, 1, 0, 96.0},
    {"SlowerMultiplier", 0x53, 0x1402, 1, 0, 80.0},
    {"OutputDividedByEight", 0x53, 0x1C01, 7, 0, 42.0},
    {"ControlHalvesTwice", 0x53, 0x1001, 3, 1, 24.0},
};
INSTANTIATE_TEST_SUITE_P(Clock, SimMt9p031ClockTest, ::testing::ValuesIn(kClockCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimMt9p031Test, GainsAndShutterScaleTheFrame) {
    ASSERT_EQ(write(0x2D, 0x0850), 0);  // red: analog 16/8 doubled, digital 1 + 8/8
    // In the low byte 0x50, 0x10 gives 16/8 = 2 and 0x40 doubles it; the high byte 0x08 gives
    // another 2, so 2 x 2 x 2 = 8.
    EXPECT_DOUBLE_EQ(sensor_->channelGain(0x2D), 8.0);
    EXPECT_DOUBLE_EQ(sensor_->channelGain(0x2B), 1.0);
    // 1943 rows of 2 x (1296 + 450) clocks at 24 MHz, less 2 x 212 clocks of overhead.
    EXPECT_NEAR(sensor_->exposureSeconds(), (1943 * 3492.0 - 424) / 24e6, 1e-9);
    // lastFrame() describes a frame that was put out, so a snapshot has to come before the site
    // scales are read.
    ASSERT_EQ(snapshot(2592 * 1944).first, 0);
    const SimFrameRequest frame = sensor_->lastFrame();
    EXPECT_EQ(frame.order, SimBayerOrder::GRBG);
    EXPECT_FLOAT_EQ(frame.siteScale[1] / frame.siteScale[0], 8.0f);  // red beside green
}

struct OrderCase {
    const char* name;
    std::uint16_t rowStart;
    std::uint16_t columnStart;
    SimBayerOrder order;
};

class SimMt9p031OrderTest : public SimMt9p031Test,
                            public ::testing::WithParamInterface<OrderCase> {};

TEST_P(SimMt9p031OrderTest, WindowStartChoosesTheColourOrder) {
    const OrderCase& c = GetParam();
    ASSERT_EQ(write(0x01, c.rowStart), 0);
    ASSERT_EQ(write(0x02, c.columnStart), 0);
    // Size registers take one less than the size, so 63 and 63 give the 64 x 64 window read below.
    ASSERT_EQ(write(0x03, 63), 0);
    ASSERT_EQ(write(0x04, 63), 0);
    ASSERT_EQ(write(0x2D, 0x0010), 0);  // red at twice the others
    ASSERT_EQ(snapshot(64 * 64).first, 0);
    const SimFrameRequest frame = sensor_->lastFrame();
    EXPECT_EQ(frame.order, c.order);
    // Sites are numbered row by row in the 2 x 2 cell, so red's site is the place of R in the
    // order's name: 0 in RGGB, 1 in GRBG, 2 in GBRG and 3 in BGGR.
    const int red = c.order == SimBayerOrder::RGGB   ? 0
                    : c.order == SimBayerOrder::GRBG ? 1
                    : c.order == SimBayerOrder::BGGR ? 3
                                                     : 2;
    // Each site is measured against one that is not red: site 0, or site 1 when red itself sits at
    // 0. The exposure cancels out and just the gain ratio is left, 2 for red and 1 for the others.
    for (int site = 0; site < 4; ++site)
        EXPECT_FLOAT_EQ(frame.siteScale[site] / frame.siteScale[red == 0 ? 1 : 0],
                        site == red ? 2.0f : 1.0f)
            << site;
}

// Only the parity of the start matters here. From GRBG, an odd column start swaps the columns of
// the cell and gives RGGB, an odd row start swaps its rows and gives BGGR, and both together give
// GBRG.
const OrderCase kOrderCases[] = {
    {"EvenEven", 0x36, 0x10, SimBayerOrder::GRBG},
    {"OddColumn", 0x36, 0x11, SimBayerOrder::RGGB},
    {"OddRow", 0x37, 0x10, SimBayerOrder::BGGR},
    {"OddBoth", 0x37, 0x11, SimBayerOrder::GBRG},
};
INSTANTIATE_TEST_SUITE_P(Order, SimMt9p031OrderTest, ::testing::ValuesIn(kOrderCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace citest
