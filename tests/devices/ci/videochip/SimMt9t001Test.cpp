// The three-megapixel sensor model over the real transport: frames of the programmed size reach
// the queued reads once its restart register fires and the bridge FIFO runs, short and long
// transfers, standby and held changes, and the exposure and gains its registers give.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <memory>
#include <utility>
#include <vector>

#include "FakeReader.h"
#include "camreader/SimMt9t001.h"

namespace citest {
namespace {

using namespace sim::camreader;

// Captures run the whole way from register writes to the bytes a queued read returns, and each
// result is compared with the size that was programmed. A plain base class holds the reader, the
// model and the capture steps; one fixture drives it from a table of deliveries, the other from
// single tests. start() has to come before any write, and it leaves the FIFO stopped, so a test
// that expects a frame sends command 0x18 itself. The sizes are in bytes at one byte a pixel.
constexpr int kFull = 2048 * 1536;
constexpr int kHalf = 1024 * 768;

// Not derived from a gtest class, so that it can be combined with either TestWithParam or Test
// without bringing in a second Test base.
class Mt9t001Model {
protected:
    void start() {
        platform::clock::useVirtual(0);
        ASSERT_EQ(reader_.open(), 0);
        sensor_ = simAttachMt9t001(reader_.bus());
        sensor_->connectFrames({&reader_.sim().frames(), &reader_.bridge(), nullptr, nullptr});
    }
    void stop() {
        platform::devices::reset();
        platform::devicetree::reset();
        platform::clock::useReal();
    }
    int write(int reg, std::uint16_t value) {
        const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value >> 8),
                                       static_cast<std::uint8_t>(value)};
        return reader_.i2c().WriteReg(SimMt9t001::kId, reg, bytes, 2);
    }
    int command(std::uint8_t code) { return reader_.transport().Command(&code, 1, nullptr, 0); }
    // One capture as a driver makes it: reads queued, then the restart register.
    std::pair<int, int> capture(std::size_t bytes) {
        // The buffer is sized and the read queued before the restart write, because that write
        // puts the frame out; bytes that find no read waiting are counted as lost.
        buffer_.assign(bytes, 0);
        EXPECT_EQ(
            reader_.transport().AsyncRead(buffer_.data(), static_cast<std::uint32_t>(bytes), false),
            0);
        EXPECT_EQ(write(0x0B, 1), 0);
        std::int32_t got = -1;
        const int r = reader_.transport().GetResultsBlocked(200, &got);
        return {r, got};
    }

    FakeReader reader_;
    std::shared_ptr<SimMt9t001> sensor_;
    std::vector<std::uint8_t> buffer_;
};

struct DeliveryCase {
    const char* name;
    // Applied in the order given, which matters for the reset row: 0x0D has to go to 1 and back to
    // 0 after the size changes it undoes.
    std::vector<std::pair<int, std::uint16_t>> writes;
    bool fifo;
    std::size_t asked;
    // What the blocked wait returns: 0 when the bytes asked for arrived, -36 when they did not.
    int result;
    int bytes;
    // Frame bytes that came after the queued reads were full.
    std::uint64_t lost;
};

class Mt9t001DeliveryTest : public Mt9t001Model, public ::testing::TestWithParam<DeliveryCase> {
protected:
    void SetUp() override { start(); }
    void TearDown() override { stop(); }
};

// Size registers hold one less than the size: the strip's 499 and 1535 give 500 x 1536, and the
// odd window's 2 and 4 give 3 x 5 = 15 bytes. A 1 in 0x22 and 0x23 halves each side, and a 3
// quarters it, to 512 x 384. When a full frame meets a half-size read, 3145728 - 786432 = 2359296
// bytes are lost.
const DeliveryCase kDeliveryCases[] = {
    {"FullArray", {}, true, kFull, 0, kFull, 0},
    {"BinnedByTwo", {{0x22, 0x11}, {0x23, 0x11}}, true, kHalf, 0, kHalf, 0},
    {"SkippedByFour", {{0x22, 0x33}, {0x23, 0x33}}, true, 512 * 384, 0, 512 * 384, 0},
    {"Strip",
     {{0x01, 552}, {0x02, 288}, {0x03, 499}, {0x04, 1535}},
     true,
     1536 * 500,
     0,
     1536 * 500,
     0},
    {"OddWindow", {{0x03, 2}, {0x04, 4}}, true, 15, 0, 15, 0},
    // The read holding the frame's end comes back short; the next never completes.
    {"SmallerFrameIsShortTransfer", {{0x22, 0x11}, {0x23, 0x11}}, true, kFull, -36, kHalf, 0},
    {"LargerFrameIsLongTransfer", {}, true, kHalf, 0, kHalf, kFull - kHalf},
    {"StandbyPutsOutNothing", {{0x07, 0}}, true, kHalf, -36, 0, 0},
    {"StoppedFifoPutsOutNothing", {}, false, kHalf, -36, 0, 0},
    {"ResetBringsBackTheFullArray",
     {{0x22, 0x11}, {0x23, 0x11}, {0x0D, 1}, {0x0D, 0}},
     true,
     kFull,
     0,
     kFull,
     0},
};

TEST_P(Mt9t001DeliveryTest, ProgrammedSizeAgainstBytesAsked) {
    const DeliveryCase& c = GetParam();
    for (const auto& [reg, value] : c.writes)
        ASSERT_EQ(write(reg, value), 0);
    if (c.fifo) {
        ASSERT_EQ(command(0x18), 0);
    }
    const auto [r, bytes] = capture(c.asked);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_EQ(reader_.sim().frames().lostBytes(), c.lost);
    // Holds for the failing rows too: a read that came back short or empty must not stay queued,
    // where it would take the next frame's bytes.
    EXPECT_EQ(reader_.sim().frames().waitingCount(), 0u) << "reads left behind";
}
INSTANTIATE_TEST_SUITE_P(Frames, Mt9t001DeliveryTest, ::testing::ValuesIn(kDeliveryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// No SetUp here, so each test calls start() as its first step; the clean-up still runs by itself.
class Mt9t001ModelTest : public Mt9t001Model, public ::testing::Test {
protected:
    void TearDown() override { stop(); }
};

TEST_F(Mt9t001ModelTest, HeldChangesTakeEffectAtRelease) {
    start();
    ASSERT_EQ(command(0x18), 0);
    // Bit 0 holds changes and bit 1 keeps the sensor putting out frames. So 3 holds while running,
    // 2 releases, and 0, as in the standby row above, stops the output.
    ASSERT_EQ(write(0x07, 3), 0);
    ASSERT_EQ(write(0x22, 0x11), 0);
    ASSERT_EQ(write(0x23, 0x11), 0);
    EXPECT_EQ(sensor_->reg(0x22), 0x11) << "reads give the value written";
    EXPECT_EQ(capture(kFull), std::make_pair(0, kFull)) << "frames keep the old size meanwhile";
    ASSERT_EQ(write(0x07, 2), 0);
    EXPECT_EQ(capture(kHalf), std::make_pair(0, kHalf));
}

TEST_F(Mt9t001ModelTest, AnswersAtBothIdsWithItsChipId) {
    start();
    // One attached model answers at both bus ids, with the id bytes 0x16, 0x21 high byte first.
    for (int id : {0x045D, 0x005D}) {
        std::uint8_t bytes[2] = {};
        ASSERT_EQ(reader_.i2c().ReadReg(id, 0x00, bytes, 2), 0);
        EXPECT_EQ((bytes[0] << 8) | bytes[1], 0x1621);
    }
}

TEST_F(Mt9t001ModelTest, GainsAndClockScaleTheirChannels) {
    start();
    ASSERT_EQ(write(0x2D, 0x0850), 0);  // red: analog 16/8 doubled, digital 1 + 8/8
    EXPECT_DOUBLE_EQ(sensor_->channelGain(0x2D), 8.0);
    EXPECT_DOUBLE_EQ(sensor_->channelGain(0x2B), 1.0);
    // 1561 rows of 2048 + 142 + 38 + 331 pixel clocks at 48 MHz.
    EXPECT_NEAR(sensor_->exposureSeconds(), 1561.0 * 2559 / 48e6, 1e-9);
    // This setting halves the pixel clock, so the same 1561 rows take twice as long: about 83.2 ms
    // becomes 166.4 ms.
    ASSERT_EQ(write(0x0A, 1), 0);
    EXPECT_NEAR(sensor_->exposureSeconds(), 2 * 1561.0 * 2559 / 48e6, 1e-9);
}

}  // namespace
}  // namespace citest
