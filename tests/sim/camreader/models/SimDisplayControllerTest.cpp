// The simulated display controller on its own bus: address phases, host commands, the command
// ring's decoder and the calibration's touches.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "camreader/SimDisplayController.h"
#include "camreader/SimI2CBus.h"

namespace sim::camreader {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Exercises the display controller model over a simulated I2C bus. A memory access takes two
// phases: a three-byte address, where 0x800000 marks a write, and then a data transfer that starts
// there. The fixture's helpers wrap these phases, and one of them feeds words into the command
// ring, which the model decodes into frames unless it is stalled. Memory is refused until the
// activate command has been sent, so tests that use it must call activate first.
class SimDisplayControllerTest : public ::testing::Test {
protected:
    void SetUp() override { display_.attachTo(bus_); }
    // The address goes out high byte first, while the data in write32 goes low byte first.
    SimI2CAck setAddress(std::uint32_t address) {
        return bus_.raw({static_cast<std::uint8_t>(address >> 16),
                         static_cast<std::uint8_t>(address >> 8),
                         static_cast<std::uint8_t>(address)});
    }
    SimI2CAck write32(std::uint32_t address, std::uint32_t value) {
        setAddress(address | 0x800000);
        // The register field 0x1234 is arbitrary: the model takes the location from the address
        // phase alone.
        return bus_.writeReg(
            SimDisplayController::kId, 0x1234,
            {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
             static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)});
    }
    Bytes read(std::uint32_t address, std::size_t length) {
        setAddress(address);
        Bytes out;
        // A refused read is recorded as a failure here but doesn't stop the test; the caller then
        // compares whatever came back.
        EXPECT_EQ(bus_.readReg(SimDisplayController::kId, 0, length, out), SimI2CAck::Ack);
        return out;
    }
    // Appends words at the ring's write offset and moves the offset on.
    void command(const std::vector<std::uint32_t>& words) {
        for (std::uint32_t w : words) {
            const std::uint32_t at = display_.read32(SimDisplayController::kRegCmdWrite);
            // The word is stored before the write offset moves past it, so the decoder isn't told
            // of a word that isn't there yet. The offset wraps at 4096: after 4092 comes 0.
            write32(SimDisplayController::kRamCmd + at, w);
            write32(SimDisplayController::kRegCmdWrite, (at + 4) % 4096);
        }
    }
    void activate() {
        ASSERT_EQ(bus_.write(SimDisplayController::kId, {0x00, 0, 0}), SimI2CAck::Ack);
    }

    // Declared before the bus, so it is destroyed after the bus it is attached to.
    SimDisplayController display_;
    SimI2CBus bus_;
};

TEST_F(SimDisplayControllerTest, MemoryAnswersOnlyAfterActive) {
    Bytes out;
    setAddress(SimDisplayController::kRegId);
    EXPECT_EQ(bus_.readReg(SimDisplayController::kId, 0, 1, out), SimI2CAck::Nack);
    activate();
    EXPECT_EQ(read(SimDisplayController::kRegId, 1), Bytes{0x7C});
    // With no touch set, both 16-bit halves read 0x8000, low byte first.
    EXPECT_EQ(read(SimDisplayController::kRegTouchScreenXY, 4), (Bytes{0x00, 0x80, 0x00, 0x80}));
}

TEST_F(SimDisplayControllerTest, DataPhasesAutoIncrementAndIgnoreTheRegisterField) {
    activate();
    setAddress(0x800000 | 0x000100);
    // The two writes carry different register fields, yet their bytes land one after another at
    // 0x100, 0x101 and 0x102 without a new address phase.
    ASSERT_EQ(bus_.writeReg(SimDisplayController::kId, 0xBEEF, {1, 2}), SimI2CAck::Ack);
    ASSERT_EQ(bus_.writeReg(SimDisplayController::kId, 0x0000, {3}), SimI2CAck::Ack);
    EXPECT_EQ(read(0x100, 3), (Bytes{1, 2, 3}));
    // A read address takes no data.
    setAddress(0x000100);
    EXPECT_EQ(bus_.writeReg(SimDisplayController::kId, 0, {9}), SimI2CAck::Nack);
}

TEST_F(SimDisplayControllerTest, ClockExternalCanBeRefused) {
    display_.setClockExternalAnswers(false);
    EXPECT_EQ(bus_.write(SimDisplayController::kId, {0x44, 0, 0}), SimI2CAck::Nack);
    EXPECT_EQ(bus_.write(SimDisplayController::kId, {0x62, 0, 0}), SimI2CAck::Ack);
    // The refused 0x44 isn't recorded; only acknowledged host commands appear.
    EXPECT_EQ(display_.hostCommands(), Bytes{0x62});
}

TEST_F(SimDisplayControllerTest, DecodesTextColourAndRectangles) {
    activate();
    // Parameters are packed into words. In 0x00D70010 the low half is x = 16 and the high half y =
    // 215; 0x0200001B gives font 27 and options 0x200; 0x00003231 holds "12", low byte first,
    // ended by zeros. Vertices carry x from bit 21 and y from bit 12. The closing 0xFFFFFF01
    // completes the frame.
    command({0xFFFFFF00, 0x04FF0000, 0xFFFFFF0C, 0x00D70010, 0x0200001B, 0x00003231, 0x1F000009,
             0x80000000 | 10u << 21 | 20u << 12, 0x80000000 | 30u << 21 | 40u << 12, 0x21000000,
             0x00000000, 0xFFFFFF01});
    ASSERT_EQ(display_.frameCount(), 1u);
    const SimDisplayFrame f = *display_.lastFrame();
    ASSERT_EQ(f.texts.size(), 1u);
    EXPECT_EQ(f.texts[0].text, "12");
    EXPECT_EQ(f.texts[0].x, 16);
    EXPECT_EQ(f.texts[0].y, 215);
    EXPECT_EQ(f.texts[0].font, 27);
    EXPECT_EQ(f.texts[0].options, 0x200);
    EXPECT_EQ(f.texts[0].colour, 0xFF0000u);
    ASSERT_EQ(f.shapes.size(), 1u);
    EXPECT_EQ(f.shapes[0].primitive, 9);
    EXPECT_EQ(f.shapes[0].vertices, (std::vector<std::pair<int, int>>{{10, 20}, {30, 40}}));
    EXPECT_TRUE(f.displayEnded);
    EXPECT_TRUE(display_.faults().empty());
    // Equal offsets mean that the decoder has consumed every word.
    EXPECT_EQ(display_.read32(SimDisplayController::kRegCmdRead),
              display_.read32(SimDisplayController::kRegCmdWrite));
}

TEST_F(SimDisplayControllerTest, CalibrationWaitsForThreeTouches) {
    activate();
    display_.setCalibrationResult({1, 2, 3, 4, 5, 6});
    command({0xFFFFFF15, 0});
    EXPECT_TRUE(display_.calibrating());
    display_.tap(10, 10);
    display_.tap(20, 20);
    // A bus read follows the taps, as from a host polling the ring. Two touches aren't enough, so
    // the read offset stays behind the write offset.
    read(SimDisplayController::kRegCmdRead, 4);
    EXPECT_TRUE(display_.calibrating());
    EXPECT_NE(display_.read32(SimDisplayController::kRegCmdRead),
              display_.read32(SimDisplayController::kRegCmdWrite));
    display_.tap(30, 30);
    read(SimDisplayController::kRegCmdRead, 4);
    EXPECT_FALSE(display_.calibrating());
    EXPECT_EQ(display_.read32(SimDisplayController::kRegCmdRead),
              display_.read32(SimDisplayController::kRegCmdWrite));
    // The six results are 32-bit registers in a row, so the sixth sits at 5 * 4 = 20 bytes past
    // the first.
    EXPECT_EQ(read(SimDisplayController::kRegTouchTransformA + 20, 4), (Bytes{6, 0, 0, 0}));
}

TEST_F(SimDisplayControllerTest, StalledRingKeepsItsWords) {
    activate();
    display_.setCoprocessor(SimCoprocessor::Stalled);
    command({0xFFFFFF00, 0xFFFFFF01});
    EXPECT_EQ(display_.read32(SimDisplayController::kRegCmdRead), 0u);
    // Two words of 4 bytes move the write offset to 8, while the stalled decoder leaves the read
    // offset at 0.
    EXPECT_EQ(display_.read32(SimDisplayController::kRegCmdWrite), 8u);
    EXPECT_EQ(display_.frameCount(), 0u);
}

TEST_F(SimDisplayControllerTest, WritePastTheRingEndIsAFault) {
    activate();
    // Only 4 bytes remain before the end at 4096, so the 8-byte write overruns it by 4. It counts
    // as one fault, not one for each byte.
    setAddress(0x800000 | (SimDisplayController::kRamCmd + 4092));
    bus_.writeReg(SimDisplayController::kId, 0, {1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_EQ(display_.faults().size(), 1u);
}

}  // namespace
}  // namespace sim::camreader
