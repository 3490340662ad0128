// The vendor escape request writer.
#include <gtest/gtest.h>
#include <rfupdate/VendorEscapeRequest.h>

#include <stdexcept>

namespace {

using rfupdate::VendorCommand;
using Bytes = std::vector<std::uint8_t>;

// Checks the byte layout of a vendor escape request: six letters, 0xFF, the command byte, two zero
// bytes and a length byte, then the data.
TEST(VendorEscapeRequestTest, CommandWithoutDataIsElevenBytes) {
    const Bytes expected = {'T', 'A', 'R', 'V', 'I', 'K', 0xFF, 124, 0x00, 0x00, 0x00};
    EXPECT_EQ(rfupdate::makeVendorEscapeRequest(VendorCommand::ReadSerial), expected);
}

TEST(VendorEscapeRequestTest, DataFollowsItsLength) {
    // The length byte 0x04 counts only the four data bytes, not the eleven bytes before them.
    const Bytes expected = {'T',  'A',  'R',  'V',  'I',  'K',  0xFF, 245,
                            0x00, 0x00, 0x04, 0xCD, 0xAB, 0x12, 0x00};
    EXPECT_EQ(
        rfupdate::makeVendorEscapeRequest(VendorCommand::WriteSerial, {0xCD, 0xAB, 0x12, 0x00}),
        expected);
}

TEST(VendorEscapeRequestTest, RefusesDataItsLengthByteCannotDescribe) {
    // 255 is the largest length one byte holds and gives 11 + 255 = 266 bytes; one more must
    // throw.
    EXPECT_EQ(rfupdate::makeVendorEscapeRequest(VendorCommand::WriteSerial, Bytes(255, 1)).size(),
              266u);
    EXPECT_THROW(rfupdate::makeVendorEscapeRequest(VendorCommand::WriteSerial, Bytes(256, 1)),
                 std::length_error);
}

}  // namespace
