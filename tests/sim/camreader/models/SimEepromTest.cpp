// The EEPROM block model: addressing, page wrap, busy cycle, plain framing.
#include <camreader/SimEeprom.h>
#include <camreader/SimI2CBus.h>
#include <gtest/gtest.h>

#include <string>

#include "sim/camreader/models/VendorRequests.h"

namespace {

using sim::camreader::SimEeprom;
using sim::camreader::SimI2CAck;
using sim::camreader::SimI2CBus;
using simtest::readRequest;
using simtest::writeRequest;
using Bytes = std::vector<std::uint8_t>;

// Checks the EEPROM model mostly by direct calls and once through the bus. The model holds 64 KiB
// that start as 0xFF and can be reached by register transfers, by plain transfers that carry their
// own address, or by direct access that leaves the write counter alone. The cases fix where writes
// wrap and how a busy count refuses the transfers that follow a write.
TEST(SimEepromTest, StartsErased) {
    SimEeprom eeprom;
    EXPECT_EQ(eeprom.contents(), Bytes(0x10000, 0xFF));
    Bytes out;
    // Only two bytes remain from 0xFFFE, yet the read is acknowledged and returns its full length.
    EXPECT_EQ(eeprom.readReg(0xFFFE, 4, out), SimI2CAck::Ack);
    EXPECT_EQ(out, Bytes(4, 0xFF));
}

struct WrapCase {
    const char* name;
    // 0 means no pages: writes then wrap only at the end of the array.
    std::size_t pageSize;
    std::uint16_t reg;
    // Where the four bytes 0xA0..0xA3 land, in order.
    std::vector<std::size_t> landing;
};

class SimEepromWrapTest : public ::testing::TestWithParam<WrapCase> {};

TEST_P(SimEepromWrapTest, WritesLandWhereTheChipPutsThem) {
    const WrapCase& c = GetParam();
    SimEeprom eeprom;
    eeprom.setPageSize(c.pageSize);
    ASSERT_EQ(eeprom.writeReg(c.reg, {0xA0, 0xA1, 0xA2, 0xA3}), SimI2CAck::Ack);
    // The whole array is compared, so a byte landing anywhere else fails the case too.
    Bytes expected(0x10000, 0xFF);
    for (std::size_t i = 0; i < c.landing.size(); ++i)
        expected[c.landing[i]] = static_cast<std::uint8_t>(0xA0 + i);
    EXPECT_EQ(eeprom.contents(), expected);
}

// With 64-byte pages 0x013E lies in the page 0x0100 to 0x013F, so the third byte falls back to
// 0x0100. With 128-byte pages the page runs to 0x017F and the write goes straight on to 0x0140.
const WrapCase kWrapCases[] = {
    {"NoPageInside", 0, 0x1000, {0x1000, 0x1001, 0x1002, 0x1003}},
    {"NoPageEndOfArray", 0, 0xFFFE, {0xFFFE, 0xFFFF, 0x0000, 0x0001}},
    {"PageWrapsWithinPage", 64, 0x013E, {0x013E, 0x013F, 0x0100, 0x0101}},
    {"LargerPageGoesOn", 128, 0x013E, {0x013E, 0x013F, 0x0140, 0x0141}},
    {"LastPageWrapsToItsStart", 64, 0xFFFE, {0xFFFE, 0xFFFF, 0xFFC0, 0xFFC1}},
};

INSTANTIATE_TEST_SUITE_P(Addressing, SimEepromWrapTest, ::testing::ValuesIn(kWrapCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimEepromTest, PlainWriteTakesItsAddressAndReadGoesOn) {
    SimEeprom eeprom;
    // The first two bytes are the address, high byte first; the other three are data.
    ASSERT_EQ(eeprom.write({0x12, 0x34, 0x01, 0x02, 0x03}), SimI2CAck::Ack);
    EXPECT_EQ(eeprom.bytes(0x1234, 3), (Bytes{1, 2, 3}));
    ASSERT_EQ(eeprom.write({0x12, 0x35}), SimI2CAck::Ack);  // sets the address only
    Bytes out;
    ASSERT_EQ(eeprom.read(2, out), SimI2CAck::Ack);
    EXPECT_EQ(out, (Bytes{2, 3}));
    // The previous read took 0x1235 and 0x1236, so this one starts at 0x1237, which is still
    // erased.
    ASSERT_EQ(eeprom.read(1, out), SimI2CAck::Ack);
    EXPECT_EQ(out, (Bytes{0xFF}));
    EXPECT_EQ(eeprom.write({}), SimI2CAck::Ack);  // a write-cycle poll
    // Only the transfer with data counts as a write, not the bare address or the empty poll.
    EXPECT_EQ(eeprom.writeCount(), 1);
}

TEST(SimEepromTest, BusyCycleRefusesTheNextTransfers) {
    SimEeprom eeprom;
    eeprom.setBusyNacks(2);
    Bytes out;
    ASSERT_EQ(eeprom.writeReg(0x0010, {0x55}), SimI2CAck::Ack);
    EXPECT_EQ(eeprom.readReg(0x0010, 1, out), SimI2CAck::Nack);
    // Refused reads and writes each use up one of the two NACKs. This write stores nothing and
    // starts no new busy cycle, so the next read passes and finds 0xFF at 0x0011.
    EXPECT_EQ(eeprom.writeReg(0x0011, {0x66}), SimI2CAck::Nack);
    EXPECT_EQ(eeprom.readReg(0x0010, 2, out), SimI2CAck::Ack);
    EXPECT_EQ(out, (Bytes{0x55, 0xFF}));
}

// The bridge sends a 130-byte write as three parts; a chip still busy with the first part
// refuses the second, which fails the request.
TEST(SimEepromTest, BusyChipFailsTheBridgesNextPart) {
    SimI2CBus bus;
    SimEeprom& eeprom = bus.attach<SimEeprom>(SimEeprom::kLowerBlockId);
    eeprom.setBusyNacks(1);
    EXPECT_TRUE(bus.handle(writeRequest(0xA1, 0x0351, 0x0000, Bytes(64, 0x00))).ok);
    const auto second = bus.handle(writeRequest(0xA1, 0x0351, 0x0040, Bytes(64, 0x00)));
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.lastError, ERROR_GEN_FAILURE);
    EXPECT_EQ(eeprom.bytes(0x0040, 1), (Bytes{0xFF}));
    // The refused part used up the single NACK, so this read is answered. It straddles the
    // boundary: 0x003F holds the last byte of the first part, 0x0040 is still erased.
    EXPECT_EQ(bus.handle(readRequest(0xA1, 0x0351, 0x003F, 2)).data, (Bytes{0x00, 0xFF}));
}

TEST(SimEepromTest, DirectAccessClipsAtTheEnd) {
    SimEeprom eeprom;
    // Direct access clips where transfers wrap: the third byte is dropped and 0x0000 stays 0xFF.
    eeprom.setBytes(0xFFFE, {1, 2, 3});
    EXPECT_EQ(eeprom.bytes(0xFFFE, 8), (Bytes{1, 2}));
    EXPECT_EQ(eeprom.bytes(0x10000, 1), Bytes{});
    EXPECT_EQ(eeprom.bytes(0x0000, 1), (Bytes{0xFF}));
    eeprom.fill(0x00);
    EXPECT_EQ(eeprom.contents(), Bytes(0x10000, 0x00));
    EXPECT_EQ(eeprom.writeCount(), 0);
}

}  // namespace
