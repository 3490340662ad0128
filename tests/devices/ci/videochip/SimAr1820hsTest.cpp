// The 18-megapixel sensor model on its own and the bridge's MIPI link requests: the grouped
// hold, the chip id, the pixel clock, frames only while streaming, and the link state.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <cstdint>
#include <vector>

#include "camreader/SimAr1820hs.h"
#include "camreader/SimBridge.h"

namespace {

using namespace sim::camreader;

// Calls the sensor model and the bridge model directly, with no reader or transport between.
// Sixteen-bit register values go through a helper that sends the high byte first, while the hold
// register 0x0104 takes single bytes. The bridge test feeds vendor requests to one model of each
// kind and reads back the link state they leave.
void write16(SimAr1820hs& sensor, std::uint16_t reg, std::uint16_t value) {
    sensor.writeReg(reg, {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
}

TEST(SimAr1820hsTest, HoldDefersWritesUntilItsRelease) {
    SimAr1820hs sensor;
    sensor.writeReg(0x0104, {1});
    write16(sensor, 0x034C, 1224);
    EXPECT_EQ(sensor.reg(0x034C), 1224);
    // The hold splits two views of one register: reg() already gives 1224, while effective() keeps
    // 4896 until 0x0104 is written 0.
    EXPECT_EQ(sensor.effective(0x034C), 4896);
    sensor.writeReg(0x0104, {0});
    EXPECT_EQ(sensor.effective(0x034C), 1224);
    // The log keeps the order of writing, so the held value stands between the two hold writes and
    // is not logged again at release.
    const std::vector<SimRegisterWrite> expected = {{0x0104, 1}, {0x034C, 1224}, {0x0104, 0}};
    EXPECT_EQ(sensor.writes(), expected);
}

TEST(SimAr1820hsTest, ChipIdAndPllClock) {
    SimAr1820hs sensor;
    std::vector<std::uint8_t> out;
    sensor.readReg(0x0000, 2, out);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0x00, 0x50}));
    write16(sensor, 0x0306, 0x0030);
    EXPECT_EQ(sensor.pixelClockMHz(), 256.0);
    EXPECT_FALSE(sensor.streaming());
    write16(sensor, 0x301A, 0x071C);
    EXPECT_TRUE(sensor.streaming());
}

TEST(SimBridgeMipiTest, LinkRequestsSetTheReceiverAndTheFx2RefusesTheLoad) {
    SimBridge fx3(SimBridge::Kind::Fx3);
    // The payload has 15 bytes. The pair 0x13, 0x20, high byte first, is 0x1320 = 4896, the line
    // width expected below.
    SimVendorRequest config{0xBA, 1, 1, 0, {3, 4, 3, 0, 0x9F, 0, 0, 0, 0, 0, 2, 0x13, 0x20, 0, 20},
                            0};
    EXPECT_TRUE(fx3.handle(config).ok);
    EXPECT_EQ(fx3.mipi().lineWidth, 4896);
    EXPECT_TRUE(fx3.mipi().configured);
    // One byte short, 14 instead of 15, and the same request must be refused.
    config.payload.pop_back();
    EXPECT_FALSE(fx3.handle(config).ok);
    EXPECT_TRUE(fx3.handle({0xBA, 1, 2, 0, {}, 0}).ok);
    EXPECT_TRUE(fx3.mipi().awake);
    // The request's third field, 2, comes back as the bus width and its fourth, 1, as the load
    // index.
    EXPECT_TRUE(fx3.handle({0xBC, 1, 2, 1, {}, 0}).ok);
    EXPECT_EQ(fx3.mipi().busWidth, 2);
    EXPECT_EQ(fx3.mipi().loadIndex, 1);
    SimBridge fx2(SimBridge::Kind::Fx2);
    EXPECT_FALSE(fx2.handle({0xBC, 1, 2, 1, {}, 0}).ok);
    EXPECT_EQ(fx2.mipi().loads, 0);
}

}  // namespace
