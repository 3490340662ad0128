// The two built-in bridge programs: their shape, their signatures, and that they are exactly
// what their HEX files say.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "ri/LoaderImages.h"

namespace ri {
namespace {

struct ImageCase {
    const char* name;
    const LoaderHexRecord* records;
    // A pointer, so the count is read when the test runs and not when the table is built.
    const std::size_t* count;
    const char* file;
    // Includes the closing end record, so 376 means 375 data records.
    std::size_t expectedRecords;
    std::size_t expectedBytes;
    std::uint32_t expectedHighest;
    const char* signature;
};

class LoaderImagesTest : public ::testing::TestWithParam<ImageCase> {};

TEST_P(LoaderImagesTest, HasTheRecordsBytesAndHighestAddress) {
    const ImageCase& c = GetParam();
    ASSERT_EQ(*c.count, c.expectedRecords);
    std::size_t bytes = 0;
    std::uint32_t highest = 0;
    // Stops before the last record, which is the end marker and is checked separately below.
    for (std::size_t i = 0; i + 1 < *c.count; ++i) {
        const LoaderHexRecord& r = c.records[i];
        EXPECT_EQ(r.end, 0) << i;
        EXPECT_LE(r.length, 16) << i;
        // Address plus length is one past the record's last byte, so a record may end exactly at
        // 0x1FFF.
        EXPECT_LE(r.address + r.length, 0x2000u) << i;
        bytes += r.length;
        // The highest address is inclusive, hence the minus one. It can exceed the byte total
        // because records may leave gaps: 0x13D8 is 5080, yet the loader has 4965 bytes.
        highest = std::max<std::uint32_t>(highest, r.address + r.length - 1);
    }
    const LoaderHexRecord& last = c.records[*c.count - 1];
    EXPECT_NE(last.end, 0);
    EXPECT_EQ(last.length, 0);
    EXPECT_EQ(last.address, 0);
    EXPECT_EQ(bytes, c.expectedBytes);
    EXPECT_EQ(highest, c.expectedHighest);
}

TEST_P(LoaderImagesTest, CarriesItsSignature) {
    const ImageCase& c = GetParam();
    // Records 4 of each image cover 0x0040-0x004F whole.
    const LoaderHexRecord& r = c.records[4];
    ASSERT_EQ(r.address, 0x0040);
    ASSERT_EQ(r.length, 16);
    // Each signature has 15 characters, so comparing 16 bytes also covers the terminating zero and
    // fills the record exactly.
    EXPECT_EQ(std::memcmp(r.data, c.signature, 16), 0);
}

TEST_P(LoaderImagesTest, IsWhatItsHexFileSays) {
    const ImageCase& c = GetParam();
    std::ifstream in(std::string(PELLAW_DATA_DIR) + "/legacy-bridge/" + c.file, std::ios::binary);
    // A file that can't be opened leaves the text empty, which the parser refuses, so the next
    // assertion stops the test.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<HexBlock> blocks;
    ASSERT_EQ(ParseIntelHex(text.data(), text.size(), blocks), 0);
    // The parser makes no block for the end record, while the built-in table counts it. This must
    // hold before the loop, which indexes the table by block number.
    ASSERT_EQ(blocks.size() + 1, *c.count);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const LoaderHexRecord& r = c.records[i];
        EXPECT_EQ(blocks[i].address, r.address) << i;
        EXPECT_EQ(blocks[i].data, std::vector<std::uint8_t>(r.data, r.data + r.length)) << i;
        EXPECT_EQ(r.pad0, 0);
        EXPECT_EQ(r.pad1, 0);
    }
}

// The byte totals and highest addresses are tied to the image contents, so a changed image needs
// new numbers here as well as a matching HEX file.
const ImageCase kImages[] = {
    {"EepromLoader", builtin::kEepromLoader, &builtin::kEepromLoaderCount, "eeprom_loader.hex", 376,
     4965, 0x13D8, "PLW-RI-EELOADER"},
    {"ReaderFirmware", builtin::kReaderFirmware, &builtin::kReaderFirmwareCount,
     "reader_firmware.hex", 474, 6177, 0x189F, "PLW-RI-FIRMWARE"},
};

INSTANTIATE_TEST_SUITE_P(BuiltIn, LoaderImagesTest, ::testing::ValuesIn(kImages),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ri
