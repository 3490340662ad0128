// The bridge EEPROM through the firmware object: the loader before every access, the boot
// byte written last, chunking, read-back and the argument checks.
#include <gtest/gtest.h>

#include <string>

#include "BridgeRig.h"
#include "ri/DriverInterface.h"

namespace ritest {
namespace {

using sim::legacy::SimBridgeProgram;
using sim::legacy::SimEepromWrite;
using Kind = sim::legacy::SimEzUsbEvent::Kind;

// Writes and reads the simulated bridge EEPROM through the firmware object, then checks the stored
// bytes, the list of EEPROM writes and the driver's log of requests. The images come from here:
// byte i holds i + 1, so a misplaced chunk shows, and byte 0 is replaced by the caller's boot
// byte, which means length must be at least 1. A first byte of 0xC2 selects the staged write that
// holds the boot byte back. The fixture empties the driver log after binding, so the log checks
// see just the requests of the access under test.
Bytes image(std::size_t length, std::uint8_t first) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>(i + 1);
    bytes[0] = first;
    return bytes;
}

using EepromTest = FirmwareRig;

// 70 bytes go out as 32, 32 and 6. The first chunk carries 0xFF in place of 0xC2, and a fourth
// write of one byte puts 0xC2 at address 0, so the image becomes bootable once all the rest is
// stored.
TEST_F(EepromTest, ProgramImageIsWrittenWithItsBootByteLast) {
    const Bytes data = image(70, 0xC2);
    ASSERT_EQ(firmware_.WriteImage(0, data.data(), static_cast<int>(data.size())), 0);
    Bytes first(data.begin(), data.begin() + 32);
    first[0] = 0xFF;
    const std::vector<SimEepromWrite> expected = {
        {0, first},
        {32, Bytes(data.begin() + 32, data.begin() + 64)},
        {64, Bytes(data.begin() + 64, data.end())},
        {0, {0xC2}},
    };
    EXPECT_EQ(bridge().eeprom().writes(), expected);
    EXPECT_EQ(bridge().eeprom().bytes(0, 70), data);
}

// With 0xC0 in front there is no placeholder and no extra write: 40 bytes are just 32 and 8, the
// first chunk with its real first byte.
TEST_F(EepromTest, IdentityImageIsWrittenStraight) {
    const Bytes data = image(40, 0xC0);
    ASSERT_EQ(firmware_.WriteImage(0, data.data(), static_cast<int>(data.size())), 0);
    const std::vector<SimEepromWrite> expected = {
        {0, Bytes(data.begin(), data.begin() + 32)},
        {32, Bytes(data.begin() + 32, data.end())},
    };
    EXPECT_EQ(bridge().eeprom().writes(), expected);
}

// A failure among the chunks ends the write with -4 before the boot byte's turn, so address 0
// reads 0xFF. The 0xFF placeholder must go into a copy, because the caller's image has to come
// back unchanged.
TEST_F(EepromTest, FailedWriteLeavesTheCallersImageAndTheBootByteAlone) {
    const Bytes data = image(70, 0xC2);
    const Bytes copy = data;
    bridge().eeprom().failWriteAfter(1);
    EXPECT_EQ(firmware_.WriteImage(0, data.data(), static_cast<int>(data.size())), -4);
    EXPECT_EQ(data, copy);
    EXPECT_EQ(bridge().eeprom().bytes(0, 1), Bytes{0xFF});
}

TEST_F(EepromTest, EveryAccessRunsTheLoaderFirst) {
    Bytes buffer(4);
    int length = 4;
    ASSERT_EQ(firmware_.ReadEeprom(0, buffer.data(), &length), 0);
    const Bytes data = image(4, 0x00);
    ASSERT_EQ(firmware_.WriteImage(0x100, data.data(), 4), 0);
    // Per access: the vendor request that holds the CPU, the loader's RAM writes, the one
    // that runs it, then the EEPROM transfer.
    const auto log = driver().ioctlLog();
    // Positions of the EEPROM transfers in the log; each one closes the run of requests that
    // belongs to its access.
    std::vector<std::size_t> transfers;
    for (std::size_t i = 0; i < log.size(); ++i)
        if (log[i].code == ri::IOCTL_READER_CONTROL_TRANSFER)
            transfers.push_back(i);
    ASSERT_EQ(transfers.size(), 2u);
    std::size_t start = 0;
    for (const std::size_t at : transfers) {
        // The smallest valid run is hold, one RAM write and run, which puts the transfer three
        // places after the start.
        ASSERT_GE(at - start, 3u);
        EXPECT_EQ(log[start].code, ri::IOCTL_READER_VENDOR_REQUEST);
        EXPECT_EQ(log[start].input.at(9), 1);  // hold
        // Stops before at - 1, since that entry is the request that lets the CPU run.
        for (std::size_t i = start + 1; i + 1 < at; ++i)
            EXPECT_EQ(log[i].code, ri::IOCTL_READER_RAM_DOWNLOAD) << i;
        EXPECT_EQ(log[at - 1].code, ri::IOCTL_READER_VENDOR_REQUEST);
        EXPECT_EQ(log[at - 1].input.at(9), 0);  // run
        // The next access has to begin right after this transfer, so the loader is downloaded
        // again even though it is already running.
        start = at + 1;
    }
    EXPECT_EQ(bridge().program(), SimBridgeProgram::EepromLoader);
}

// Reads go in pieces of up to 64 bytes: 130 is 64, 64 and 2, at 0x200, 0x240 and 0x280.
TEST_F(EepromTest, ReadOf130BytesUsesThreeTransfers) {
    const Bytes stored = image(130, 0x11);
    bridge().eeprom().setBytes(0x200, stored);
    // Clears the log so that the sizes and addresses collected below come from this read alone.
    driver().clearLog();
    Bytes buffer(130, 0);
    int length = 130;
    ASSERT_EQ(firmware_.ReadEeprom(0x200, buffer.data(), &length), 0);
    EXPECT_EQ(length, 130);
    EXPECT_EQ(buffer, stored);
    std::vector<DWORD> sizes;
    std::vector<std::uint16_t> addresses;
    for (const auto& io : driver().ioctlsWith(ri::IOCTL_READER_CONTROL_TRANSFER)) {
        sizes.push_back(io.outputCapacity);
        // The EEPROM address sits in the request low byte first: 0x40 then 0x02 gives 0x240.
        addresses.push_back(static_cast<std::uint16_t>(io.input[6] | io.input[7] << 8));
    }
    EXPECT_EQ(sizes, (std::vector<DWORD>{64, 64, 2}));
    EXPECT_EQ(addresses, (std::vector<std::uint16_t>{0x200, 0x240, 0x280}));
}

// Byte 50 of the image is 51, but that cell is stuck at 0, so the read-back differs. The
// comparison comes before the boot byte is written, which keeps a damaged image from being marked
// bootable.
TEST_F(EepromTest, FileWithAMismatchOnReadBackGivesMinus9WithoutBootByte) {
    const Bytes data = image(100, 0xC2);
    bridge().eeprom().stick(50, 0x00);
    EXPECT_EQ(firmware_.WriteEepromFile(file(std::string(data.begin(), data.end())).c_str()), -9);
    EXPECT_EQ(bridge().eeprom().bytes(0, 1), Bytes{0xFF});
}

// The last write is the single 0xC2 at address 0, after the chunks have been written and read
// back.
TEST_F(EepromTest, FileIsWrittenVerifiedAndGivenItsBootByte) {
    const Bytes data = image(100, 0xC2);
    ASSERT_EQ(firmware_.WriteEepromFile(file(std::string(data.begin(), data.end())).c_str()), 0);
    EXPECT_EQ(bridge().eeprom().bytes(0, 100), data);
    EXPECT_EQ(bridge().eeprom().writes().back(), (SimEepromWrite{0, {0xC2}}));
}

// A file that cannot be opened gives -4 and an empty one gives -5, so a caller can tell the two
// apart.
TEST_F(EepromTest, FileProblemsKeepTheirOwnResults) {
    EXPECT_EQ(firmware_.WriteEepromFile((::testing::TempDir() + "ri_absent.bin").c_str()), -4);
    EXPECT_EQ(firmware_.WriteEepromFile(file("").c_str()), -5);
}

// Without the loader there is no EEPROM access; the read reports -10, the loader's own failure,
// rather than a transfer error.
TEST_F(EepromTest, LoaderThatCannotBeDownloadedGivesMinus10) {
    driver().failIoctl(ri::IOCTL_READER_RAM_DOWNLOAD, ERROR_GEN_FAILURE);
    Bytes buffer(4);
    int length = 4;
    EXPECT_EQ(firmware_.ReadEeprom(0, buffer.data(), &length), -10);
}

// One set of bad arguments, given to both the write and the read; nullData passes a null pointer
// in place of the buffer.
struct ArgumentCase {
    const char* name;
    int address;
    int length;
    bool nullData;
};

class EepromArgumentTest : public FirmwareRig,
                           public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(EepromArgumentTest, RefusedBeforeAnyTransfer) {
    const ArgumentCase& c = GetParam();
    Bytes buffer(16, 0x33);
    std::uint8_t* data = c.nullData ? nullptr : buffer.data();
    // ReadEeprom takes the length by pointer, so it gets a copy of its own and the case stays
    // constant.
    int length = c.length;
    EXPECT_EQ(firmware_.WriteImage(c.address, data, c.length), -2);
    EXPECT_EQ(firmware_.ReadEeprom(c.address, data, &length), -2);
    EXPECT_EQ(firmware_.ReadEeprom(0, buffer.data(), nullptr), -2);
    // An empty log shows that the arguments are checked before the loader is started, so a refused
    // call leaves the bridge's program as it was.
    EXPECT_TRUE(driver().ioctlLog().empty());
    EXPECT_EQ(buffer, Bytes(16, 0x33));
}

// The last row ends just outside the 16-bit address space: 0xFFF8 + 9 = 0x10001, one past the
// limit of 0x10000.
const ArgumentCase kArgumentCases[] = {
    {"NullData", 0, 4, true},
    {"NegativeLength", 0, -1, false},
    {"NegativeAddress", -1, 4, false},
    {"PastSixteenBitSpace", 0xFFF8, 9, false},
};

INSTANTIATE_TEST_SUITE_P(Arguments, EepromArgumentTest, ::testing::ValuesIn(kArgumentCases),
                         [](const auto& info) { return std::string(info.param.name); });

// There is no second Initialize after the reopen. The firmware object must therefore reach the
// driver through the transport's present handle and not through one remembered from binding.
TEST_F(EepromTest, TransportReopenedAfterBindingIsStillReached) {
    ASSERT_EQ(reader_.usb.Close(), 0);
    ASSERT_EQ(reader_.usb.Open(sim().pathA().c_str(), 0), 0);
    bridge().eeprom().setBytes(0, {4, 5});
    Bytes buffer(2);
    int length = 2;
    ASSERT_EQ(firmware_.ReadEeprom(0, buffer.data(), &length), 0);
    EXPECT_EQ(buffer, (Bytes{4, 5}));
}

TEST_F(EepromTest, OverlappedHandleReachesTheEepromToo) {
    // SetUp has already plugged and opened a 0xC010 reader. The binding, the handle, the simulated
    // reader and the platform's device tables are cleared in that order before another reader is
    // plugged; the fresh firmware object then needs its own Initialize.
    firmware_ = ri::CFirmware();
    reader_.usb.Close();
    sim_.reset();
    platform::devices::reset();
    platform::devicetree::reset();
    plugAndOpen(0xC012);
    ASSERT_EQ(firmware_.Initialize(&reader_), 0);
    driver().clearLog();
    bridge().eeprom().setBytes(0, {1, 2, 3});
    Bytes buffer(3);
    int length = 3;
    ASSERT_EQ(firmware_.ReadEeprom(0, buffer.data(), &length), 0);
    EXPECT_EQ(buffer, (Bytes{1, 2, 3}));
    // Each request of the access, loader download included, has to be overlapped, because the
    // handle was reopened that way.
    for (const auto& io : driver().ioctlLog())
        EXPECT_TRUE(io.overlapped) << std::hex << io.code;
}

}  // namespace
}  // namespace ritest
