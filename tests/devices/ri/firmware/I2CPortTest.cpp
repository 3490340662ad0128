// I2C transfers and the output port through the command channel.
#include <gtest/gtest.h>

#include <string>

#include "BridgeRig.h"
#include "camreader/SimI2CDevice.h"
#include "ri/CI2C.h"
#include "ri/CPort.h"
#include "ri/DriverInterface.h"

namespace ritest {
namespace {

using sim::camreader::SimI2CAck;

// A chip that keeps what is written to it and answers reads with an incrementing count.
class CountingChip final : public sim::camreader::SimI2CDevice {
public:
    // Register access is refused, so a transfer can succeed only through the plain write and read
    // below.
    SimI2CAck writeReg(std::uint16_t, const std::vector<std::uint8_t>&) override {
        return SimI2CAck::Nack;
    }
    SimI2CAck readReg(std::uint16_t, std::size_t, std::vector<std::uint8_t>&) override {
        return SimI2CAck::Nack;
    }
    SimI2CAck write(const std::vector<std::uint8_t>& data) override {
        written = data;
        return SimI2CAck::Ack;
    }
    SimI2CAck read(std::size_t length, std::vector<std::uint8_t>& out) override {
        // The count starts at 1, so byte i holds i + 1 and a received byte can't be mistaken for a
        // zeroed buffer.
        for (std::size_t i = 0; i < length; ++i)
            out.push_back(static_cast<std::uint8_t>(i + 1));
        return SimI2CAck::Ack;
    }
    // Holds the last write only, since each write replaces the one before.
    std::vector<std::uint8_t> written;
};

constexpr int kChip = 0x48;

class I2CTest : public BridgeRig {
protected:
    void SetUp() override {
        BridgeRig::SetUp();
        // The simulated bus hands back a reference to the new chip; the fixture keeps just a
        // pointer for looking at what arrived.
        chip_ = &bridge().i2c().attach<CountingChip>(kChip);
        ASSERT_EQ(i2c_.Initialize(&reader_.usb), 0);
        // Both logs are emptied after Initialize, so the tests count only the exchanges they cause
        // themselves.
        sim().firmware().clearLog();
        driver().clearLog();
    }
    std::size_t sent(std::uint8_t code) { return sim().firmware().commandsWith(code).size(); }

    ri::CI2C i2c_;
    CountingChip* chip_ = nullptr;
};

// The longest write that is accepted: 61 data bytes and 3 bytes in front of them make 64. Byte 1
// carries the device address shifted left by one, here 0x48 << 1 = 0x90. One byte more is refused,
// see Write62.
TEST_F(I2CTest, WriteOf61BytesFillsA64ByteCommand) {
    const Bytes data(61, 0x3C);
    ASSERT_EQ(i2c_.Write(kChip, data.data(), 61), 0);
    const auto commands = sim().firmware().commandsWith(0xD3);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].size(), 64u);
    EXPECT_EQ(commands[0][1], kChip << 1);
    EXPECT_EQ(chip_->written, data);
}

// A read may be one byte longer than a write, because only 2 reply bytes come on top of the data:
// 62 + 2 = 64. The last byte checked, index 61, holds 62 by the chip's counting.
TEST_F(I2CTest, ReadOf62BytesAsksForA64ByteReply) {
    Bytes buffer(62, 0);
    ASSERT_EQ(i2c_.Read(kChip, buffer.data(), 62), 0);
    EXPECT_EQ(driver().ioctlsWith(ri::IOCTL_READER_COMMAND).back().outputCapacity, 64u);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[61], 62);
}

struct RefusedCase {
    const char* name;
    int device;
    int length;
    bool isRead;
    // False for a negative length, where there is no valid count of bytes to clear.
    bool bufferCleared;  // reads: whether the first `length` bytes were cleared
};

class I2CRefusedTest : public I2CTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(I2CRefusedTest, RefusedWithoutAnExchange) {
    const RefusedCase& c = GetParam();
    // The buffer is longer than the largest length tried, 63, so the loop at the end also catches
    // bytes changed beyond the requested range.
    Bytes buffer(70, 0xEE);
    const int result = c.isRead ? i2c_.Read(c.device, buffer.data(), c.length)
                                : i2c_.Write(c.device, buffer.data(), c.length);
    EXPECT_EQ(result, -2);
    EXPECT_EQ(sent(c.isRead ? 0xD2 : 0xD3), 0u);
    // The length is converted only when clearing is expected; -1 as a size_t would become a huge
    // count and every byte would be expected to be zero.
    const std::size_t cleared = c.bufferCleared ? static_cast<std::size_t>(c.length) : 0;
    for (std::size_t i = 0; i < buffer.size(); ++i)
        EXPECT_EQ(buffer[i], i < cleared ? 0x00 : 0xEE) << i;
}

// Each row breaks one limit: 62 and 63 are one above the longest write and read, and 0x80 is one
// above the largest 7-bit address. Refused reads still zero the caller's buffer, except for the
// negative length.
const RefusedCase kRefusedCases[] = {
    {"Write62", kChip, 62, false, false},       {"WriteDevice80", 0x80, 1, false, false},
    {"WriteNegative", kChip, -1, false, false}, {"Read63", kChip, 63, true, true},
    {"ReadDevice80", 0x80, 2, true, true},      {"ReadNegative", kChip, -1, true, false},
};

INSTANTIATE_TEST_SUITE_P(Arguments, I2CRefusedTest, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(I2CTest, FirmwareStatusOnAReadIsTheResultWithTheBufferZeroed) {
    // A positive status from the firmware is passed through unchanged, unlike the negative results
    // for bad arguments and bad replies.
    sim().firmware().failStatus(0xD2, 5);
    Bytes buffer(4, 0xEE);
    EXPECT_EQ(i2c_.Read(kChip, buffer.data(), 4), 5);
    EXPECT_EQ(buffer, Bytes(4, 0));
}

TEST_F(I2CTest, DeviceThatDoesNotAnswerGivesTheFirmwaresStatus) {
    const std::uint8_t byte = 0x11;
    // No chip is attached at 0x21, only at 0x48, so the simulated bridge reports that nobody
    // acknowledged.
    EXPECT_EQ(i2c_.Write(0x21, &byte, 1), sim::legacy::SimEzUsb::kI2CNackStatus);
    Bytes buffer(2, 0xEE);
    EXPECT_EQ(i2c_.Read(0x21, buffer.data(), 2), sim::legacy::SimEzUsb::kI2CNackStatus);
    EXPECT_EQ(buffer, Bytes(2, 0));
}

TEST_F(I2CTest, WrongEchoAndNullDataAreRefused) {
    sim().firmware().wrongEcho(0xD3);
    const std::uint8_t byte = 0x11;
    // A reply that echoes another command code gives -12. Null data gives -2 instead, for writes
    // and reads alike.
    EXPECT_EQ(i2c_.Write(kChip, &byte, 1), -12);
    EXPECT_EQ(i2c_.Write(kChip, nullptr, 1), -2);
    EXPECT_EQ(i2c_.Read(kChip, nullptr, 1), -2);
}

class PortTest : public BridgeRig {
protected:
    void SetUp() override {
        BridgeRig::SetUp();
        // The port accepts a null second argument, but not a null transport, see PortUnboundTest.
        ASSERT_EQ(port_.Initialize(&reader_.usb, nullptr), 0);
    }
    ri::CPort port_;
};

TEST_F(PortTest, WriteChangesTheMaskedPinsOnly) {
    bridge().setPort(0xF0);
    // The value 0x1FF is cut to the byte 0xFF. Under mask 0x0C only bits 2 and 3 change, so 0xF0
    // becomes 0xFC.
    ASSERT_EQ(port_.Write(1, 0x1FF, 0x0C), 0);
    EXPECT_EQ(bridge().port(), 0xFC);
    EXPECT_EQ(bridge().portWrites().back(), (std::pair<std::uint8_t, std::uint8_t>{0xFF, 0x0C}));
}

TEST_F(PortTest, WriteAnsweredWithAStatusGivesIt) {
    sim().firmware().failStatus(0xE6, 2);
    EXPECT_EQ(port_.Write(1, 1, 1), 2);
}

TEST_F(PortTest, ReadGivesReplyByteTwo) {
    bridge().setPort(0x5A);
    std::uint32_t value = 0;
    ASSERT_EQ(port_.Read(1, &value), 0);
    EXPECT_EQ(value, 0x5Au);
    sim().firmware().wrongEcho(0xE5);
    EXPECT_EQ(port_.Read(1, &value), -12);
    EXPECT_EQ(port_.Read(1, nullptr), -2);
}

TEST(PortUnboundTest, NeedsATransport) {
    // Neither object is ever bound here, so a write after the failed Initialize must return an
    // error rather than reach for a transport.
    ri::CPort port;
    ri::CI2C i2c;
    EXPECT_EQ(port.Initialize(nullptr, nullptr), -2);
    EXPECT_EQ(port.Write(1, 0, 0), -2);
    EXPECT_EQ(i2c.Initialize(nullptr), -2);
}

}  // namespace
}  // namespace ritest
