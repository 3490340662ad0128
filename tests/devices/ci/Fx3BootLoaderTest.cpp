// The FX3 boot loader data file and the search, checksum and product-id write over it.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "ci/Fx3BootLoader.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Stored little-endian in the image, so the search cases below spell it 8D 3A.
constexpr std::uint16_t kVendorId = 0x3A8D;

// A file that cannot be opened gives an empty vector and no error, which is why the tests assert
// the size before they index into the image.
Bytes readLoader() {
    std::ifstream in(std::string(PELLAW_DATA_DIR) + "/fx3_bootloader.img", std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Fx3BootLoaderFileTest : public ::testing::Test {
protected:
    // GoogleTest makes a new fixture for each test, so each one reads its own copy.
    Bytes image_ = readLoader();
};

TEST_F(Fx3BootLoaderFileTest, IsAFullBootImageWithAValidChecksum) {
    ASSERT_EQ(image_.size(), 20592u);
    EXPECT_EQ(image_[0], 'C');
    EXPECT_EQ(image_[1], 'Y');
    const auto sum = ci::fx3ImageChecksum(image_.data(), image_.size());
    ASSERT_TRUE(sum.has_value());
    EXPECT_EQ(*sum, ci::fx3StoredChecksum(image_.data(), image_.size()));
}

// A place is the offset of the id's low byte, with the high byte after it. 0x3000 is a multiple of
// four and 0x3022 is two more than one, so the first id fills the low half of its 32-bit word and
// the second the high half.
TEST_F(Fx3BootLoaderFileTest, HoldsBothProductIdPlacesAtTheirWordLanes) {
    ASSERT_EQ(image_.size(), 20592u);
    const auto places = ci::findFx3ProductIdPlaces(image_.data(), image_.size(), kVendorId);
    ASSERT_TRUE(places.has_value());
    EXPECT_EQ(places->e3, 0x3000u);
    EXPECT_EQ(places->e2, 0x3022u);
    EXPECT_EQ(image_[places->e3 + 1], 0xE3);
    EXPECT_EQ(image_[places->e2 + 1], 0xE2);
}

struct ProductIdCase {
    const char* name;
    std::uint16_t productId;
    std::uint32_t checksumChange;
};

class Fx3ProductIdWriteTest : public ::testing::TestWithParam<ProductIdCase> {};

// The checksum field must move by the returned change, and a fresh sum over the section data must
// then equal it. The first check alone would pass if the field were updated but the ids were not.
TEST_P(Fx3ProductIdWriteTest, KeepsTheLoaderValid) {
    const ProductIdCase& c = GetParam();
    Bytes image = readLoader();
    ASSERT_EQ(image.size(), 20592u);
    const auto places = ci::findFx3ProductIdPlaces(image.data(), image.size(), kVendorId);
    ASSERT_TRUE(places.has_value());
    const std::uint32_t before = ci::fx3StoredChecksum(image.data(), image.size());

    EXPECT_EQ(ci::writeFx3ProductId(image.data(), image.size(), *places, c.productId),
              c.checksumChange);

    for (const std::size_t place : {places->e3, places->e2}) {
        EXPECT_EQ(image[place], c.productId & 0xFF);
        EXPECT_EQ(image[place + 1], c.productId >> 8);
    }
    const std::uint32_t after = ci::fx3StoredChecksum(image.data(), image.size());
    // The difference is taken modulo 2^32, since an id below the old one makes the sum go down.
    EXPECT_EQ(static_cast<std::uint32_t>(after - before), c.checksumChange);
    EXPECT_EQ(ci::fx3ImageChecksum(image.data(), image.size()), std::optional(after));
}

// The change is (id - 0xE300) plus (id - 0xE200) shifted left by 16, modulo 2^32. For 0xE322 that
// is 0x22 + 0x01220000 = 0x01220022; for 0xE2AB the low half borrows: 0xFFFFFFAB + 0x00AB0000 =
// 0x00AAFFAB.
const ProductIdCase kProductIdCases[] = {
    {"E322", 0xE322, 0x01220022},
    {"E300", 0xE300, 0x01000000},
    {"E3FF", 0xE3FF, 0x01FF00FF},
    {"E2AB", 0xE2AB, 0x00AAFFAB},
    {"OutsideTheFamily", 0x1234, 0x30332F34},
};

INSTANTIATE_TEST_SUITE_P(Fx3BootLoader, Fx3ProductIdWriteTest, ::testing::ValuesIn(kProductIdCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct SearchCase {
    const char* name;
    Bytes image;
    std::optional<std::size_t> e3;  // both expected, or neither
    std::optional<std::size_t> e2;
};

class Fx3ProductIdSearchTest : public ::testing::TestWithParam<SearchCase> {};

TEST_P(Fx3ProductIdSearchTest, FindsTheLastPlaceOfEach) {
    const SearchCase& c = GetParam();
    const auto places = ci::findFx3ProductIdPlaces(c.image.data(), c.image.size(), kVendorId);
    // Asserted, so the expected offsets are read only when the case has them.
    ASSERT_EQ(places.has_value(), c.e3.has_value());
    if (places) {
        EXPECT_EQ(places->e3, *c.e3);
        EXPECT_EQ(places->e2, *c.e2);
    }
}

// A match is 8D 3A 00 followed by E3 or E2, and its place is two bytes past its start. In
// LastPlaceWins E3 matches at 0 and at 8, so the result is 10 and not 2. One id without the other
// gives no result at all.
const SearchCase kSearchCases[] = {
    {"BothPlaces", {0x8D, 0x3A, 0x00, 0xE3, 0x8D, 0x3A, 0x00, 0xE2}, 2, 6},
    {"LastPlaceWins",
     {0x8D, 0x3A, 0x00, 0xE3, 0x8D, 0x3A, 0x00, 0xE2, 0x8D, 0x3A, 0x00, 0xE3, 0x11},
     10,
     6},
    {"PatternAtOddOffset", {0x55, 0x8D, 0x3A, 0x00, 0xE2, 0x8D, 0x3A, 0x00, 0xE3}, 7, 3},
    {"NoE2Place", {0x8D, 0x3A, 0x00, 0xE3, 0x8D, 0x3A, 0x01, 0xE2}, std::nullopt, std::nullopt},
    {"NoE3Place", {0x8D, 0x3A, 0x00, 0xE2}, std::nullopt, std::nullopt},
    {"OtherVendor", {0x8C, 0x3A, 0x00, 0xE3, 0x8C, 0x3A, 0x00, 0xE2}, std::nullopt, std::nullopt},
    {"TooShort", {0x8D, 0x3A, 0x00}, std::nullopt, std::nullopt},
    {"Empty", {}, std::nullopt, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Fx3BootLoader, Fx3ProductIdSearchTest, ::testing::ValuesIn(kSearchCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ChecksumCase {
    const char* name;
    Bytes image;
    std::optional<std::uint32_t> sum;
};

class Fx3ChecksumTest : public ::testing::TestWithParam<ChecksumCase> {};

// The sum is only computed here and not compared with the stored one: OneSection passes although
// its last four bytes are CC.
TEST_P(Fx3ChecksumTest, SumsTheSectionDataOnly) {
    const ChecksumCase& c = GetParam();
    EXPECT_EQ(ci::fx3ImageChecksum(c.image.data(), c.image.size()), c.sum);
}

// After four header bytes come sections of a word count, four more bytes and the data, ended by a
// section of length zero and the four checksum bytes. TwoSectionsWrapAround adds 0xFFFFFFFF, 2 and
// 0x10 and keeps the low 32 bits, 0x11. The image must end exactly there: missing or extra bytes
// give no sum.
const ChecksumCase kChecksumCases[] = {
    {"OneSection",
     {'C',  'Y',  0x10, 0xB0, 1, 0, 0,    0,    0xAA, 0xAA, 0xAA, 0xAA, 0x01, 0x02,
      0x03, 0x04, 0,    0,    0, 0, 0xBB, 0xBB, 0xBB, 0xBB, 0xCC, 0xCC, 0xCC, 0xCC},
     0x04030201},
    {"TwoSectionsWrapAround",
     {'C', 'Y', 0x10, 0xB0, 1, 0, 0,    0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 0, 0,
      0,   0,   0x02, 0,    0, 0, 0x10, 0, 0, 0, 0, 0, 0,    0,    0,    0,    0, 0, 0, 0, 0, 0},
     0x00000011},
    {"NoSections", {'C', 'Y', 0x10, 0xB0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
    {"SectionPastTheEnd",
     {'C', 'Y', 0x10, 0xB0, 9, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     std::nullopt},
    {"HugeSectionLength",
     {'C', 'Y', 0x10, 0xB0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0},
     std::nullopt},
    {"NoEndSection",
     {'C', 'Y', 0x10, 0xB0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0},
     std::nullopt},
    {"BytesAfterTheChecksum",
     {'C', 'Y', 0x10, 0xB0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x77},
     std::nullopt},
    {"TooShort", {'C', 'Y', 0x10, 0xB0, 0, 0, 0, 0}, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Fx3BootLoader, Fx3ChecksumTest, ::testing::ValuesIn(kChecksumCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The size claims a full image, so the pointer itself has to be checked.
TEST(Fx3BootLoaderTest, NullImageHasNoPlacesAndNoChecksum) {
    EXPECT_FALSE(ci::findFx3ProductIdPlaces(nullptr, 20592, kVendorId).has_value());
    EXPECT_FALSE(ci::fx3ImageChecksum(nullptr, 20592).has_value());
}

}  // namespace
