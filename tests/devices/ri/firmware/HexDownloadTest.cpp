// Downloading an Intel HEX file into the bridge: what loads, what is refused, and that a
// refused file leaves the CPU halted.
#include <gtest/gtest.h>

#include <string>

#include "BridgeRig.h"
#include "ri/CFirmware.h"
#include "ri/DriverInterface.h"

namespace ritest {
namespace {

// One data record of 100 bytes 0x5A at 0x0200, more than one RAM write carries.
std::string hundredByteRecord() {
    // Length 0x64 is 100, the address is 0x0200 and the type is 00 for data.
    std::string line = ":64020000";
    for (int i = 0; i < 100; ++i)
        line += "5A";
    // The checksum makes all record bytes sum to zero modulo 256: 0x64 + 0x02 + 100 * 0x5A ends in
    // 0x8E, and 0x8E + 0x72 = 0x100.
    return line + "72\n";
}

struct HexCase {
    const char* name;
    std::string text;
    int result;
    std::uint16_t address;      // where loaded bytes are checked
    Bytes loaded;               // expected there when result is 0
    std::vector<DWORD> pieces;  // RAM download sizes, in order, when result is 0
};

class HexDownloadTest : public FirmwareRig, public ::testing::WithParamInterface<HexCase> {};
using HexFileTest = FirmwareRig;

TEST_P(HexDownloadTest, LoadsOrRefusesWithTheCpuHalted) {
    const HexCase& c = GetParam();
    EXPECT_EQ(firmware_.DownloadFirmwareFile(file(c.text).c_str()), c.result);
    if (c.result != 0) {
        // The CPU is held although no RAM download was issued, so a refusal shows up as a stopped
        // bridge with its RAM not written.
        EXPECT_TRUE(bridge().isHeld());
        EXPECT_TRUE(driver().ioctlsWith(ri::IOCTL_READER_RAM_DOWNLOAD).empty());
        return;
    }
    EXPECT_FALSE(bridge().isHeld());
    EXPECT_EQ(bridge().ram(c.address, c.loaded.size()), c.loaded);
    std::vector<DWORD> pieces;
    // The size of each download is taken from the ioctl's output capacity, so the comparison
    // checks both how the data was cut and in which order it went out.
    for (const auto& io : driver().ioctlsWith(ri::IOCTL_READER_RAM_DOWNLOAD))
        pieces.push_back(io.outputCapacity);
    EXPECT_EQ(pieces, c.pieces);
}

// Apart from BadChecksum, TruncatedLine and LetterG, the refused rows carry correct checksums, so
// only their address can be the cause. 0xE1FF is the last scratch byte that loads and 0xE200 the
// first beyond it. The 100-byte record goes out as 64 + 36, while 32 bytes fit in one piece.
const HexCase kHexCases[] = {
    {"OneByteAtScratchEnd", ":01E1FF00AB74\n:00000001FF\n", 0, 0xE1FF, {0xAB}, {1}},
    {"OneByteAtE200", ":01E20000AB72\n:00000001FF\n", -2, 0, {}, {}},
    {"OneByteAt4000", ":01400000AB14\n:00000001FF\n", -2, 0, {}, {}},
    {"NoEndRecordStillRuns", ":01E1FF00AB74\n", 0, 0xE1FF, {0xAB}, {1}},
    {"LowerCaseDigits", ":02001000abcd76\n:00000001ff\n", 0, 0x0010, {0xAB, 0xCD}, {2}},
    {"ThirtyTwoByteRecord",
     ":20010000000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1FEF\n"
     ":00000001FF\n",
     0,
     0x0100,
     {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
      16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31},
     {32}},
    {"HundredBytesInTwoPieces", hundredByteRecord(), 0, 0x0200, Bytes(100, 0x5A), {64, 36}},
    {"BadChecksum", ":01E1FF00AB75\n:00000001FF\n", -2, 0, {}, {}},
    {"TruncatedLine", ":01E1FF00AB\n:00000001FF\n", -2, 0, {}, {}},
    {"LetterG", ":01E1FF00AG74\n:00000001FF\n", -2, 0, {}, {}},
};

INSTANTIATE_TEST_SUITE_P(Files, HexDownloadTest, ::testing::ValuesIn(kHexCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HexFileTest, FileProblemsKeepTheirOwnResults) {
    // An absent file and a null path share -8, while an empty file gives -5, which is distinct
    // from the -2 for text that is not valid HEX.
    EXPECT_EQ(firmware_.DownloadFirmwareFile((::testing::TempDir() + "ri_absent.hex").c_str()), -8);
    EXPECT_EQ(firmware_.DownloadFirmwareFile(file("").c_str()), -5);
    EXPECT_EQ(firmware_.DownloadFirmwareFile(nullptr), -8);
}

TEST_F(HexFileTest, RamWriteFailureLeavesTheCpuHalted) {
    // The record is the same one that loads in OneByteAtScratchEnd, so the injected driver error
    // is the only reason for the -4.
    driver().failIoctl(ri::IOCTL_READER_RAM_DOWNLOAD, ERROR_GEN_FAILURE);
    EXPECT_EQ(firmware_.DownloadFirmwareFile(file(":01E1FF00AB74\n").c_str()), -4);
    EXPECT_TRUE(bridge().isHeld());
}

}  // namespace
}  // namespace ritest
