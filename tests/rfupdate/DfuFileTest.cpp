// DFU firmware files and descriptor parsing.
#include <gtest/gtest.h>
#include <rfupdate/Dfu.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using rfupdate::dfu::DfuFile;
using rfupdate::dfu::DfuFunctionalDescriptor;

// A file in the temporary folder for one case, removed when the case ends.
struct TempFile {
    TempFile(const std::string& name, const Bytes& bytes) : path(::testing::TempDir() + name) {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    ~TempFile() { std::remove(path.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string path;
};

// 20 bytes: a 4-byte image with a TI-style first word, then a suffix for 0x1FC9:0x5002,
// bcdDevice 0x0100, bcdDFU 0x0110, and its CRC (worked out once with a reference CRC-32).
const Bytes kSuffixed = {0x01, 0x00, 0x02, 0x00, 0x00, 0x01, 0x02, 0x50, 0xC9, 0x1F,
                         0x10, 0x01, 'U',  'F',  'D',  16,   0x8A, 0xA0, 0xC4, 0x20};

TEST(DfuFileTest, ReadsTheSuffixFields) {
    DfuFile file;
    const TempFile written("suffixed.bin", kSuffixed);
    file.name = written.path;
    ASSERT_TRUE(rfupdate::dfu::loadDfuFile(file));
    EXPECT_EQ(file.image, kSuffixed);
    EXPECT_EQ(file.suffixSize, 16u);
    EXPECT_EQ(file.suffixCrc, 0x20C4A08Au);
    EXPECT_EQ(file.vendorId, 0x1FC9);
    EXPECT_EQ(file.productId, 0x5002);
    EXPECT_EQ(file.bcdDevice, 0x0100);
    EXPECT_EQ(file.bcdDFU, 0x0110);
    EXPECT_EQ(file.prefixType, rfupdate::dfu::PrefixType::TiStellaris);
    EXPECT_EQ(file.prefixAddress, 2048u);
}

TEST(DfuFileTest, SuffixLongerThanTheFileIsRefused) {
    Bytes bytes = kSuffixed;
    bytes[15] = 21;  // suffix length beyond the 20-byte file, with its CRC redone
    bytes[16] = 0x05;
    bytes[17] = 0x54;
    bytes[18] = 0xAE;
    bytes[19] = 0x50;
    DfuFile file;
    const TempFile written("too-long-suffix.bin", bytes);
    file.name = written.path;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(rfupdate::dfu::loadDfuFile(file));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Invalid DFU suffix length\n");
}

TEST(DfuFileTest, MissingFileCannotBeLoaded) {
    DfuFile file;
    file.name = ::testing::TempDir() + "no-such-firmware.bin";
    EXPECT_FALSE(rfupdate::dfu::loadDfuFile(file));
}

TEST(DfuFileTest, ZeroLengthDescriptorEndsTheWalk) {
    const unsigned char bytes[] = {9, 4, 0, 0, 0, 0xFE, 1, 2, 0, 0, 0x21};
    DfuFunctionalDescriptor fd{};
    EXPECT_EQ(rfupdate::dfu::findDfuFunctionalDescriptor(bytes, sizeof bytes, fd), -1);
}

TEST(DfuFileTest, FunctionalDescriptorIsCopiedAtMostToTheEnd) {
    const unsigned char bytes[] = {9, 4, 0, 0, 0, 0xFE, 1, 2, 0, 9, 0x21, 0x0B, 0xE8, 0x03, 0x40};
    DfuFunctionalDescriptor fd{};
    EXPECT_EQ(rfupdate::dfu::findDfuFunctionalDescriptor(bytes, sizeof bytes, fd), 6);
    EXPECT_EQ(fd.bmAttributes, 0x0B);
    const std::uint16_t detach = fd.wDetachTimeOut;  // packed: copy before comparing
    const std::uint16_t transfer = fd.wTransferSize;
    EXPECT_EQ(detach, 1000);
    EXPECT_EQ(transfer, 0x40);  // only the low byte was there
}

TEST(DfuFileTest, StateNames) {
    EXPECT_STREQ(rfupdate::dfu::dfuStateName(5), "dfuDNLOAD-IDLE");
    EXPECT_EQ(rfupdate::dfu::dfuStateName(11), nullptr);
    EXPECT_STREQ(rfupdate::dfu::dfuStatusText(16), "INVALID");
}

}  // namespace
