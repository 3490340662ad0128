// The bridge chip model: CPU hold and run, RAM windows, program identity and boot from EEPROM.
#include <gtest/gtest.h>

#include <cstring>

#include "legacy/SimEzUsb.h"

namespace sim::legacy {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = SimEzUsbEvent::Kind;

// Pads the text with zeros to the full signature length, because the bridge compares a fixed
// number of bytes. The text must not be longer than kSignatureBytes, or the copy would run past
// the buffer.
Bytes signature(const char* text) {
    Bytes bytes(SimEzUsb::kSignatureBytes, 0);
    std::memcpy(bytes.data(), text, std::strlen(text));
    return bytes;
}

TEST(SimEzUsbTest, StartsRunningTheReaderFirmware) {
    // The ids are vendor and product. A newly built bridge is already running; it is powerCycle()
    // that consults the EEPROM.
    SimEzUsb bridge({0x3A8D, 0xC001});
    EXPECT_FALSE(bridge.isHeld());
    EXPECT_EQ(bridge.program(), SimBridgeProgram::ReaderFirmware);
}

struct ProgramCase {
    const char* name;
    Bytes atSignature;
    SimBridgeProgram expected;
};

class SimEzUsbProgramTest : public ::testing::TestWithParam<ProgramCase> {};

// The program is identified at the moment the CPU is released: None while held, then whatever the
// bytes at the signature address say.
TEST_P(SimEzUsbProgramTest, KnowsTheProgramBySignatureWhenItRuns) {
    const ProgramCase& c = GetParam();
    SimEzUsb bridge({0x3A8D, 0xC001});
    // The CPU has to be held first, since a RAM write to a running CPU is refused.
    bridge.setHold(true);
    EXPECT_EQ(bridge.program(), SimBridgeProgram::None);
    ASSERT_TRUE(bridge.writeRam(SimEzUsb::kSignatureAddress, c.atSignature));
    bridge.setHold(false);
    EXPECT_EQ(bridge.program(), c.expected);
    // The release is the last event logged, and it carries the program that was recognised.
    EXPECT_EQ(bridge.events().back(), (SimEzUsbEvent{Kind::Run, 0, 0, c.expected}));
}

// OneByteOff differs from the firmware's signature in its last letter alone, so a partial match
// must not count.
const ProgramCase kProgramCases[] = {
    {"Loader", signature("PLW-RI-EELOADER"), SimBridgeProgram::EepromLoader},
    {"Firmware", signature("PLW-RI-FIRMWARE"), SimBridgeProgram::ReaderFirmware},
    {"OneByteOff", signature("PLW-RI-FIRMWARF"), SimBridgeProgram::Unknown},
    {"Nothing", Bytes(16, 0), SimBridgeProgram::Unknown},
};

INSTANTIATE_TEST_SUITE_P(Signatures, SimEzUsbProgramTest, ::testing::ValuesIn(kProgramCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RamCase {
    const char* name;
    bool held;
    std::uint16_t address;
    std::size_t length;
    bool accepted;
};

class SimEzUsbRamTest : public ::testing::TestWithParam<RamCase> {};

TEST_P(SimEzUsbRamTest, WritesOnlyIntoTheHeldCpusRam) {
    const RamCase& c = GetParam();
    SimEzUsb bridge({0x3A8D, 0xC001});
    bridge.setHold(c.held);
    EXPECT_EQ(bridge.writeRam(c.address, Bytes(c.length, 0x77)), c.accepted);
    // A refused write is logged too, so the last event belongs to this write in both outcomes.
    EXPECT_EQ(bridge.events().back().kind, c.accepted ? Kind::RamWrite : Kind::RamRefused);
    if (c.accepted) {
        EXPECT_EQ(bridge.ram(c.address, c.length), Bytes(c.length, 0x77));
    }
}

// The limit applies to the end of the write: 0x3FC0 + 64 = 0x4000 just fits in program RAM, 0x3FC1
// + 64 = 0x4001 does not. TooLong fails on its 65 bytes although the address range is fine.
const RamCase kRamCases[] = {
    {"ProgramRamStart", true, 0x0000, 64, true},
    {"ProgramRamEnd", true, 0x3FC0, 64, true},
    {"CrossesProgramRamEnd", true, 0x3FC1, 64, false},
    {"ScratchLastByte", true, 0xE1FF, 1, true},
    {"PastScratch", true, 0xE200, 1, false},
    {"Gap", true, 0x4000, 1, false},
    {"TooLong", true, 0x0000, 65, false},
    {"CpuRunning", false, 0x0000, 1, false},
};

INSTANTIATE_TEST_SUITE_P(Windows, SimEzUsbRamTest, ::testing::ValuesIn(kRamCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimEzUsbTest, PowerCycleWithIdentityHeaderEnumeratesWithItsIdsAndWaits) {
    SimEzUsb bridge({0x3A8D, 0xC001});
    // After the 0xC0 marker come vendor, product and release, each low byte first: 14 E0 is
    // product 0xE014. This header brings no program, so the CPU stays held.
    bridge.eeprom().setBytes(0, {0xC0, 0x8D, 0x3A, 0x14, 0xE0, 0x02, 0x02, 0x01});
    bridge.powerCycle();
    EXPECT_EQ(bridge.identity().productId, 0xE014);
    EXPECT_EQ(bridge.identity().release, 0x0202);
    const Bytes descriptor = bridge.deviceDescriptor();
    EXPECT_EQ(descriptor[10], 0x14);
    EXPECT_EQ(descriptor[11], 0xE0);
    EXPECT_TRUE(bridge.isHeld());
    EXPECT_EQ(bridge.program(), SimBridgeProgram::None);
}

TEST(SimEzUsbTest, PowerCycleWithProgramHeaderLoadsAndRunsIt) {
    SimEzUsb bridge({0x3A8D, 0xC001});
    // The 0xC2 marker announces the same ids followed by records to load into RAM.
    Bytes image{0xC2, 0x8D, 0x3A, 0x01, 0xC0, 0x01, 0x00, 0x01};
    // Record fields go high byte first, unlike the ids: length 0x0010, address 0x0040.
    image.insert(image.end(), {0x00, 0x10, 0x00, 0x40});  // 16 bytes at the signature
    const Bytes sig = signature("PLW-RI-FIRMWARE");
    image.insert(image.end(), sig.begin(), sig.end());
    // The top bit of the length marks the last record. Its single byte, 0, goes to the CPU control
    // register at 0xE600 and releases the CPU, which is what gets the loaded signature recognised.
    image.insert(image.end(), {0x80, 0x01, 0xE6, 0x00, 0x00});  // last: CPU run
    bridge.eeprom().setBytes(0, image);
    bridge.powerCycle();
    EXPECT_FALSE(bridge.isHeld());
    EXPECT_EQ(bridge.program(), SimBridgeProgram::ReaderFirmware);
    EXPECT_EQ(bridge.identity().productId, 0xC001);
}

TEST(SimEzUsbTest, PowerCycleWithErasedEepromKeepsTheDefaultIdentityHeld) {
    SimEzUsb bridge({0x3A8D, 0xC001});
    // Erased bytes read 0xFF, which is neither header marker, so the ids given at construction
    // stay and nothing is loaded or run.
    bridge.powerCycle();
    EXPECT_EQ(bridge.identity().productId, 0xC001);
    EXPECT_TRUE(bridge.isHeld());
}

}  // namespace
}  // namespace sim::legacy
