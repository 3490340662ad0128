// The older driver's records as bytes.
#include <gtest/gtest.h>
#include <ri/DriverInterface.h>

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies a fixed-size record into a Bytes vector, so one comparison with a braced list checks
// length and content and a mismatch prints both byte rows.
template <std::size_t N>
Bytes bytesOf(const std::array<std::uint8_t, N>& a) {
    return Bytes(a.begin(), a.end());
}

// By offset: request at 0, value at 2 (0xE600 gives 00 E6), index at 4 (0x0102 gives 02 01),
// length at 6, then direction and data as single bytes at 8 and 9.
TEST(DriverInterfaceTest, VendorRequestRecordPutsItsWordsLittleEndianAtTheirOffsets) {
    ri::VendorRequestRecord hold;
    hold.request = 0xA0;
    hold.value = 0xE600;
    hold.index = 0x0102;
    hold.length = 1;
    hold.direction = 0;
    hold.data = 1;
    EXPECT_EQ(bytesOf(hold.encode()),
              (Bytes{0xA0, 0x00, 0x00, 0xE6, 0x02, 0x01, 0x01, 0x00, 0x00, 0x01}));
}

// The 0x02 at offset 1 is not set here; the record supplies it. Offsets 2, 3 and 5 must stay zero,
// which puts the request at 4, the value at 6 and the index at 8.
TEST(DriverInterfaceTest, ControlTransferRecordLeavesReservedAndPaddingZero) {
    ri::ControlTransferRecord read;
    read.direction = 1;
    read.request = 0xA2;
    read.value = 0x1234;
    read.index = 0x0506;
    EXPECT_EQ(bytesOf(read.encode()),
              (Bytes{0x01, 0x02, 0x00, 0x00, 0xA2, 0x00, 0x34, 0x12, 0x06, 0x05}));
}

TEST(DriverInterfaceTest, DriverVersionRecordIsThreeLittleEndianWords) {
    const std::uint8_t bytes[6] = {0x0A, 0x00, 0x03, 0x01, 0xFF, 0x7F};
    const ri::DriverVersionRecord v = ri::DriverVersionRecord::decode(bytes);
    EXPECT_EQ(v.major, 10);
    EXPECT_EQ(v.minor, 0x0103);
    EXPECT_EQ(v.third, 0x7FFF);
    // Encoding the decoded record must give back the same six bytes, so neither direction may drop
    // or swap a word.
    std::uint8_t back[6] = {};
    v.encode(back);
    EXPECT_EQ(Bytes(back, back + 6), Bytes(bytes, bytes + 6));
}

TEST(DriverInterfaceTest, ControlCodesDecodeToTheirFunctionsAndMethods) {
    struct Code {
        DWORD code;
        DWORD function;
        DWORD method;
    };
    const Code codes[] = {
        {ri::IOCTL_READER_GET_DEVICE_DESCRIPTOR, 0x801, METHOD_BUFFERED},
        {ri::IOCTL_READER_RESET_PIPE, 0x80D, METHOD_IN_DIRECT},
        {ri::IOCTL_READER_COMMAND, 0x814, METHOD_IN_DIRECT},
        {ri::IOCTL_READER_RAM_DOWNLOAD, 0x81B, METHOD_IN_DIRECT},
        {ri::IOCTL_READER_GET_INTERFACE_NAME, 0x822, METHOD_BUFFERED},
    };
    // CTL_CODE packs device type, access, function and method into one number: function 0x801,
    // buffered, gives 0x222004, and 0x814 with METHOD_IN_DIRECT gives 0x222051.
    for (const Code& c : codes)
        EXPECT_EQ(c.code, CTL_CODE(FILE_DEVICE_UNKNOWN, c.function, c.method, FILE_ANY_ACCESS));
}

}  // namespace
