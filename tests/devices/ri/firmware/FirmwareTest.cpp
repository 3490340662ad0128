// The firmware object's own operations: boot header, version cache, CPU control and the
// string descriptor.
#include <gtest/gtest.h>

#include <string>

#include "BridgeRig.h"
#include "ri/DriverInterface.h"

namespace ritest {
namespace {

using sim::legacy::SimBridgeProgram;

// Checks the choice of boot header as a plain table, then the firmware object on the simulated
// reader: writing that header, caching the version, holding and running the CPU, and reading the
// string descriptor. EEPROM work replaces the program in the bridge, so commands fail until the
// reader firmware is loaded again. Each row here pairs a chip, kind and flag with the table entry
// and product id they must select.
struct HeaderCase {
    const char* name;
    int chipId;
    int kind;
    bool flag;
    int entry;
    std::uint16_t productId;
};

class BootHeaderChoiceTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(BootHeaderChoiceTest, FirstMatchingRowWins) {
    const HeaderCase& c = GetParam();
    const ri::BootHeaderChoice choice = ri::ChooseBootHeader(c.chipId, c.kind, c.flag);
    EXPECT_EQ(choice.entry, c.entry);
    EXPECT_EQ(choice.productId, c.productId);
    // The release follows from the entry: 0x0001 for the fallback entry 0, and 0x0202 for the
    // others listed.
    EXPECT_EQ(choice.release, c.entry == 0 ? 0x0001 : 0x0202);
}

// Entry 0 with 0xC000 is what remains when no row matches. For kind 0 with chip 0x1621 the flag
// picks entry 3 or 2 under the same product id. Kind 27 gets entry 17 even with the flag off,
// while kind 18 needs it on and otherwise falls back to entry 0.
const HeaderCase kHeaderCases[] = {
    {"Kind0Mt9t001Flag", 0x1621, 0, true, 3, 0xC006},
    {"Kind0Mt9t001NoFlag", 0x1621, 0, false, 2, 0xC006},
    {"Kind0Chip1801", 0x1801, 0, false, 4, 0xE014},
    {"Kind0OtherChip", 0x2B01, 0, true, 0, 0xC000},
    {"Kind27Mt9t001", 0x1621, 27, false, 17, 0xE01C},
    {"Kind27OtherChip", 0x1801, 27, true, 0, 0xC000},
    {"Kind31", 0x1621, 31, true, 0, 0xC000},
    {"NoFlag", 0x1621, 18, false, 0, 0xC000},
    {"Kind18", 0x1621, 18, true, 11, 0xE019},
    {"Kind28", 0x1621, 28, true, 16, 0xE026},
    {"Kind40", 0x1621, 40, true, 5, 0xE001},
    {"Kind42", 0x1621, 42, true, 6, 0xE003},
    {"OtherKind", 0x1621, 20, true, 0, 0xC000},
};

INSTANTIATE_TEST_SUITE_P(Table, BootHeaderChoiceTest, ::testing::ValuesIn(kHeaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

using FirmwareTest = FirmwareRig;

TEST_F(FirmwareTest, BootHeaderEnumeratesWithItsProductIdAfterAPowerCycle) {
    std::uint16_t productId = 0;
    ASSERT_EQ(firmware_.WriteBootHeader(0x1801, 0, 0, false, &productId), 0);
    EXPECT_EQ(productId, 0xE014);
    // The product id is stored low byte first, so 0xE014 appears as 14 E0, followed by the release
    // 0x0202.
    EXPECT_EQ(bridge().eeprom().bytes(0, 8),
              (Bytes{0xC0, 0x8D, 0x3A, 0x14, 0xE0, 0x02, 0x02, 0x01}));
    // The device takes its identity from the EEPROM when it powers up, so the new product id shows
    // after this step.
    bridge().powerCycle();
    EXPECT_EQ(reader_.usb.GetProductId(), 0xE014);
}

TEST_F(FirmwareTest, CommandChannelIsSilentAfterAnEepromAccessUntilTheFirmwareReturns) {
    std::uint16_t productId = 0;
    ASSERT_EQ(firmware_.WriteBootHeader(0x1801, 0, 0, false, &productId), 0);
    EXPECT_EQ(bridge().program(), SimBridgeProgram::EepromLoader);
    EXPECT_EQ(firmware_.QueryVersion(), -4);
    // Despite its name, this call ends with the reader firmware running, which is what brings the
    // command channel back.
    ASSERT_EQ(firmware_.DownloadEepromLoader(), 0);
    EXPECT_EQ(bridge().program(), SimBridgeProgram::ReaderFirmware);
    EXPECT_EQ(firmware_.QueryVersion(), 0);
}

// The missing output pointer is refused before any request, so no header is written whose product
// id the caller could not learn.
TEST_F(FirmwareTest, BootHeaderWithoutAPlaceForTheProductIdIsRefused) {
    EXPECT_EQ(firmware_.WriteBootHeader(0x1801, 0, 0, false, nullptr), -2);
    EXPECT_TRUE(driver().ioctlLog().empty());
}

TEST_F(FirmwareTest, VersionIsAskedOnceWhileItIsKnown) {
    auto records = sim().firmware().records();
    records.firmwareVersion = 0x0812;
    records.memorySize = 0x4000;
    // The records must be in place before the first query, because later calls answer from the
    // cache.
    sim().firmware().setRecords(records);
    int version = 0;
    int size = 0;
    ASSERT_EQ(firmware_.GetVersion(&version), 0);
    ASSERT_EQ(firmware_.GetVersion(&version), 0);
    ASSERT_EQ(firmware_.GetMemorySize(&size), 0);
    EXPECT_EQ(version, 0x0812);
    EXPECT_EQ(size, 0x4000);
    // Three calls cost one 0xEE command: its reply fills both the version and the memory size.
    EXPECT_EQ(sim().firmware().commandsWith(0xEE).size(), 1u);
}

TEST_F(FirmwareTest, VersionReplyFaultsArePassedOn) {
    int version = 0;
    sim().firmware().wrongEcho(0xEE);
    EXPECT_EQ(firmware_.GetVersion(&version), -12);
    // A failed query does not count as known. The second GetVersion asks the reader again, which
    // is why it returns the new status 3 and not a cached value.
    sim().firmware().failStatus(0xEE, 3);
    EXPECT_EQ(firmware_.GetVersion(&version), 3);
    EXPECT_NE(version, 0);  // stored whatever the status
}

TEST_F(FirmwareTest, ResetCpuHoldsAndRuns) {
    ASSERT_EQ(firmware_.ResetCpu(true), 0);
    EXPECT_TRUE(bridge().isHeld());
    ASSERT_EQ(firmware_.ResetCpu(false), 0);
    EXPECT_FALSE(bridge().isHeld());
    driver().failIoctl(ri::IOCTL_READER_VENDOR_REQUEST, ERROR_GEN_FAILURE);
    EXPECT_EQ(firmware_.ResetCpu(true), -4);
}

// When the RAM download fails the CPU stays held, so it does not run a partly loaded program.
TEST_F(FirmwareTest, BuiltInFirmwareFailureGivesMinus10WithTheCpuHalted) {
    driver().failIoctl(ri::IOCTL_READER_RAM_DOWNLOAD, ERROR_GEN_FAILURE);
    EXPECT_EQ(firmware_.DownloadEepromLoader(), -10);
    EXPECT_TRUE(bridge().isHeld());
}

TEST(FirmwareUnboundTest, RefusesEverythingThatNeedsTheReader) {
    ri::CFirmware firmware;
    citest::EmptyReader empty;
    int value = 0;
    EXPECT_EQ(firmware.Initialize(nullptr), -2);
    EXPECT_EQ(firmware.Initialize(&empty), -2);
    EXPECT_EQ(firmware.GetVersion(&value), -2);
    EXPECT_EQ(firmware.ResetCpu(true), -2);
    // InitEEPROM reports the missing binding as -1, unlike the -2 of the calls above.
    EXPECT_EQ(firmware.InitEEPROM(0xC001, 0), -1);
}

// Sizes count two bytes per unit whatever the width of wchar_t, so five expected units go with an
// expectedSize of 10.
struct StringCase {
    const char* name;
    Bytes descriptor;                // what the device sends
    int size;                        // room given, in bytes
    int expectedSize;                // bytes written
    std::vector<char16_t> expected;  // the units written
};

class StringDescriptorTest : public FirmwareRig,
                             public ::testing::WithParamInterface<StringCase> {};

TEST_P(StringDescriptorTest, WritesWithinTheRoomAndReadsWithinTheReply) {
    const StringCase& c = GetParam();
    bridge().setStringDescriptor(c.descriptor);
    // The buffer has 40 units, matching the largest room of 80 bytes. The '#' filling reveals a
    // write past the expected units.
    std::vector<wchar_t> buffer(40, L'#');
    int size = c.size;
    ASSERT_EQ(firmware_.GetStringDescriptor(buffer.data(), &size), 0);
    EXPECT_EQ(size, c.expectedSize);
    for (std::size_t i = 0; i < c.expected.size(); ++i)
        EXPECT_EQ(buffer[i], static_cast<wchar_t>(c.expected[i])) << i;
    for (std::size_t i = c.expected.size(); i < buffer.size(); ++i)
        EXPECT_EQ(buffer[i], L'#') << i;
}

// Two bytes of header come off the descriptor length, and two terminators are added where they
// fit. WholeString: (8 - 2) / 2 = 3 characters plus 2 terminators make 10 bytes. SmallRoom has 3
// units, so one character is left beside the terminators. LengthPastTheReply claims 255 bytes but
// sends 6, which limits it to 2 characters and 8 bytes. A length of 1 is shorter than the header
// and gives an empty string.
const StringCase kStringCases[] = {
    {"WholeString", {8, 3, 'A', 0, 'B', 0, 'C', 0}, 80, 10, {u'A', u'B', u'C', 0, 0}},
    {"SmallRoom", {8, 3, 'A', 0, 'B', 0, 'C', 0}, 6, 6, {u'A', 0, 0}},
    {"RoomForTerminatorsOnly", {8, 3, 'A', 0, 'B', 0, 'C', 0}, 4, 4, {0, 0}},
    {"RoomForOneUnit", {8, 3, 'A', 0}, 2, 2, {0}},
    {"LengthPastTheReply", {0xFF, 3, 'A', 0, 'B', 0}, 10, 8, {u'A', u'B', 0, 0}},
    {"LengthOne", {1, 3, 'A', 0}, 80, 4, {0, 0}},
};

INSTANTIATE_TEST_SUITE_P(Descriptors, StringDescriptorTest, ::testing::ValuesIn(kStringCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FirmwareTest, StringDescriptorFailureWritesOneTerminator) {
    driver().failIoctl(ri::IOCTL_READER_GET_STRING_DESCRIPTOR, ERROR_GEN_FAILURE);
    wchar_t buffer[4] = {L'#', L'#', L'#', L'#'};
    int size = 8;
    // The driver's failure still returns 0. What the caller sees is an empty string: size 2 and a
    // single terminator, with the rest of the buffer untouched.
    ASSERT_EQ(firmware_.GetStringDescriptor(buffer, &size), 0);
    EXPECT_EQ(size, 2);
    EXPECT_EQ(buffer[0], L'\0');
    EXPECT_EQ(buffer[1], L'#');
    EXPECT_EQ(firmware_.GetStringDescriptor(buffer, nullptr), -2);
}

}  // namespace
}  // namespace ritest
