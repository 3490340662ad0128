// The hub hands out working parts for both bridges, and nothing else.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <vector>

#include "FakeReader.h"
#include "access/II2C.h"
#include "access/IMemory.h"
#include "access/IUsbDevice.h"

namespace citest {
namespace {

// One bridge variant: the product id configures the simulated reader, and fx3 is what the opened
// transport must then report.
struct HubCase {
    const char* name;
    std::uint16_t productId;
    bool fx3;
};

class FakeReaderTest : public ::testing::TestWithParam<HubCase> {
protected:
    void SetUp() override { platform::clock::useVirtual(0); }
    void TearDown() override {
        // The reader is a local of the test body, so its destructor has already closed the
        // transport when these resets run.
        platform::devices::reset();
        platform::devicetree::reset();
        platform::clock::useReal();
    }
};

TEST_P(FakeReaderTest, HandsOutTransportI2CAndMemoryOnly) {
    FakeReader reader(fakeReaderConfig(GetParam().productId));
    // Null although the transport member already exists, because open() has not run yet.
    EXPECT_EQ(reader.GetUsbDevice(), nullptr);
    ASSERT_EQ(reader.open(), 0);
    EXPECT_EQ(reader.memoryResult(), 0);
    // An ASSERT, since the next line dereferences the pointer.
    ASSERT_NE(reader.GetUsbDevice(), nullptr);
    EXPECT_EQ(reader.GetUsbDevice()->IsFX3(), GetParam().fx3);
    ASSERT_NE(reader.GetI2C(), nullptr);
    ASSERT_NE(reader.GetMemory(), nullptr);
    EXPECT_EQ(reader.GetPort(), nullptr);
    EXPECT_EQ(reader.GetFirmware(), nullptr);
    EXPECT_EQ(reader.GetVideoChip(), nullptr);
    // The null buffer is harmless: the inherited stub ignores its arguments.
    EXPECT_EQ(reader.ReadDeviceParam(1, nullptr), -1);

    // A record written through the memory comes back.
    const std::vector<std::uint8_t> serial{0x12, 0x34, 0x56, 0x78};
    // Goes through the SPI memory for the Fx3 case and the I2C memory for Fx2. The read buffer
    // starts as four zeros, so the comparison needs Read to fill it.
    ASSERT_EQ(reader.GetMemory()->Write(2, serial.data(), 4, 0), 0);
    std::vector<std::uint8_t> back(4);
    ASSERT_EQ(reader.GetMemory()->Read(2, back.data(), 4, 0), 0);
    EXPECT_EQ(back, serial);
}

const HubCase kHubs[] = {
    {"Fx3", kFx3Product, true},
    {"Fx2", kFx2Product, false},
};
// The name becomes the test's suffix, as in
// Bridges/FakeReaderTest.HandsOutTransportI2CAndMemoryOnly/Fx3, so it must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(Bridges, FakeReaderTest, ::testing::ValuesIn(kHubs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace citest
