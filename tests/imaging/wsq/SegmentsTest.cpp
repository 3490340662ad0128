// Scaled values and the SOF, SOB, DTT, DQT and DHT segment readers and writers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wsq/Segments.h"

namespace imaging::wsq {
namespace {

// Copies the bytes written so far, taking `out.position` as their count. `data` has to be the
// start of the buffer `out` writes to; comparing the result as a vector then checks the length as
// well as the contents.
std::vector<std::uint8_t> written(const std::uint8_t* data, const OutBuffer& out) {
    return {data, data + out.position};
}

// One input of toScaledValue and the result wanted: |x| is about value / 10^scale. Where `ok` is
// false the scale and value are placeholders that the test does not look at.
struct ScaledCase {
    const char* name;
    double x;
    std::uint32_t limit;
    bool ok;
    std::uint8_t scale;
    std::uint32_t value;
};

// The limit itself is out of reach: 6553.4 gives 65534 at scale 1, but 6553.5 would give 65535, so
// it drops to scale 0 and rounds to 6554. 65.849 would need 65849 at scale 3 and becomes 6585 at
// scale 2. The negative tap is scaled by its magnitude, so its sign has to be kept elsewhere.
const ScaledCase kScaledCases[] = {
    {"MeanShift", 127.3, kScaled16Limit, true, 2, 12730},
    {"Scale", 0.8, kScaled16Limit, true, 4, 8000},
    {"Zero", 0.0, kScaled16Limit, true, 0, 0},
    {"MeanFromFile", 167.14, kScaled16Limit, true, 2, 16714},
    {"BinWidth", 54.874, kScaled16Limit, true, 3, 54874},
    {"ZeroBinRoundsUp", 65.849, kScaled16Limit, true, 2, 6585},
    {"LastDigitFits", 6553.4, kScaled16Limit, true, 1, 65534},
    {"LastDigitWouldReachLimit", 6553.5, kScaled16Limit, true, 0, 6554},
    {"LimitRefused", 65535.0, kScaled16Limit, false, 0, 0},
    {"FilterTap", -0.41809227322221221, kScaled32Limit, true, 10, 4180922732u},
    {"FilterCentre", 0.85269867900940344, kScaled32Limit, true, 9, 852698679u},
};

class ScaledValueTest : public ::testing::TestWithParam<ScaledCase> {};

TEST_P(ScaledValueTest, ChoosesLargestScaleBelowTheLimit) {
    const ScaledCase& c = GetParam();
    // Neither 99 matches an expected result, so a call that returns true without filling in the
    // pair fails.
    ScaledValue scaled{99, 99};
    ASSERT_EQ(toScaledValue(c.x, c.limit, &scaled), c.ok);
    if (c.ok) {
        EXPECT_EQ(scaled.scale, c.scale);
        EXPECT_EQ(scaled.value, c.value);
    }
}

// The name becomes part of the test name, so it has to be unique in the table and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Wsq, ScaledValueTest, ::testing::ValuesIn(kScaledCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SegmentsTest, FrameHeaderBytesAndReadBack) {
    FrameHeader header;
    header.height = 622;
    header.width = 545;
    header.m = 127.3;
    header.r = 0.8;
    std::uint8_t data[32];
    OutBuffer out{data, sizeof data, 0};
    ASSERT_EQ(putc_frame_header(header, out), 0);
    // Marker, length 17, black 0, white 255, height 0x026E = 622, width 0x0221 = 545, M as (2,
    // 0x31BA = 12730), R as (4, 0x1F40 = 8000), then three zero bytes. The length counts its own
    // two bytes but not the marker, so 19 bytes are written.
    const std::vector<std::uint8_t> expected = {0xFF, 0xA2, 0x00, 0x11, 0x00, 0xFF, 0x02,
                                                0x6E, 0x02, 0x21, 0x02, 0x31, 0xBA, 0x04,
                                                0x1F, 0x40, 0x00, 0x00, 0x00};
    EXPECT_EQ(written(data, out), expected);

    // The segment readers start at the length field, so the two marker bytes are skipped here and
    // in the other read-back tests.
    InBuffer in{data + 2, data + out.position};
    FrameHeader read;
    ASSERT_EQ(getc_frame_header(&read, in), 0);
    EXPECT_EQ(read.width, 545);
    EXPECT_EQ(read.height, 622);
    EXPECT_DOUBLE_EQ(read.m, 127.3);
    EXPECT_DOUBLE_EQ(read.r, 0.8);
    EXPECT_EQ(read.white, 255);
}

TEST(SegmentsTest, FrameHeaderWritesZeroAsZeroZero) {
    FrameHeader header;
    header.height = 1;
    header.width = 2;
    header.m = 0.0;
    header.r = 1.0;
    std::uint8_t data[32];
    OutBuffer out{data, sizeof data, 0};
    // The scaled pairs start at offset 10: marker 2, length 2, black and white 2, height 2, width
    // 2. Each is one scale byte and a big-endian 16-bit value.
    ASSERT_EQ(putc_frame_header(header, out), 0);
    // Em, M
    EXPECT_EQ(data[10], 0x00);
    EXPECT_EQ(data[11], 0x00);
    EXPECT_EQ(data[12], 0x00);
    // Er, R: 1.0 = 10000 / 10^4
    EXPECT_EQ(data[13], 0x04);
    EXPECT_EQ(data[14], 0x27);
    EXPECT_EQ(data[15], 0x10);
}

TEST(SegmentsTest, BlockHeaderBytes) {
    std::uint8_t data[8];
    OutBuffer out{data, sizeof data, 0};
    ASSERT_EQ(putc_block_header(1, out), 0);
    // The length of 3 covers its own two bytes and the table number.
    EXPECT_EQ(written(data, out), (std::vector<std::uint8_t>{0xFF, 0xA3, 0x00, 0x03, 0x01}));
    InBuffer in{data + 2, data + out.position};
    int table = -1;
    ASSERT_EQ(getc_block_header(&table, in), 0);
    EXPECT_EQ(table, 1);
}

TEST(SegmentsTest, QuantizationTableLayout) {
    QuantTable table;
    table.q[0] = 1.5;
    table.z[0] = 1.8;
    table.q[59] = 54.874;
    table.z[59] = 65.849;
    table.q[60] = 3.0;  // never transmitted
    table.z[60] = 3.6;
    std::vector<std::uint8_t> data(512);
    OutBuffer out{data.data(), static_cast<int>(data.size()), 0};
    ASSERT_EQ(putc_quantization_table(table, out), 0);
    // 389 = 2 for the length, 3 for the bin centre and 64 subbands of 6 bytes, a scaled Q and a
    // scaled Z. With the marker in front, subband k starts at byte 7 + 6k.
    ASSERT_EQ(out.position, 2 + 389);
    // Marker, Lq = 389, then the bin centre as (2, 44).
    const std::vector<std::uint8_t> head = {0xFF, 0xA5, 0x01, 0x85, 0x02, 0x00, 0x2C};
    EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.begin() + 7), head);
    // Subband 0: Q = 1.5 -> (4, 15000), Z = 1.8 -> (4, 18000).
    const std::vector<std::uint8_t> first = {0x04, 0x3A, 0x98, 0x04, 0x46, 0x50};
    EXPECT_EQ(std::vector<std::uint8_t>(data.begin() + 7, data.begin() + 13), first);
    // Subbands 60-63 are all zero.
    for (int i = 7 + 60 * 6; i < 7 + 64 * 6; ++i)
        EXPECT_EQ(data[static_cast<std::size_t>(i)], 0) << i;

    InBuffer in{data.data() + 2, data.data() + out.position};
    QuantTable read;
    ASSERT_EQ(getc_quantization_table(&read, in), 0);
    EXPECT_DOUBLE_EQ(read.binCentre, 0.44);
    EXPECT_DOUBLE_EQ(read.q[0], 1.5);
    EXPECT_DOUBLE_EQ(read.q[59], 54.874);
    // 65.849 comes back as 65.85 because only 6585 at scale 2 fits 16 bits, while 54.874 survives
    // exactly as 54874 at scale 3.
    EXPECT_DOUBLE_EQ(read.z[59], 65.85);
    EXPECT_EQ(read.q[60], 0.0);
    EXPECT_EQ(read.q[1], 0.0);
}

TEST(SegmentsTest, TransformTableReadsBackTheStandardFilters) {
    std::uint8_t data[128];
    OutBuffer out{data, sizeof data, 0};
    ASSERT_EQ(putc_transform_table(standardTransformTable(), out), 0);
    // 58 = 2 for the length, 2 for the filter lengths and 9 coefficients of 6 bytes. Only half of
    // each symmetric filter is sent, centre included: 5 of the 9 lowpass taps and 4 of the 7
    // highpass taps.
    ASSERT_EQ(out.position, 2 + 58);
    EXPECT_EQ(data[2], 0x00);
    EXPECT_EQ(data[3], 58);
    EXPECT_EQ(data[4], 9);
    EXPECT_EQ(data[5], 7);
    // h0(2) is negative: sign 1, scale 10, value 1106244044.
    const std::vector<std::uint8_t> h02 = {0x01, 0x0A, 0x41, 0xEF, 0xF1, 0xCC};
    // The coefficients start at byte 6, so the third one is at 6 + 2 * 6 = 18.
    EXPECT_EQ(std::vector<std::uint8_t>(data + 18, data + 24), h02);

    InBuffer in{data + 2, data + out.position};
    TransformTable read;
    ASSERT_EQ(getc_transform_table(&read, in), 0);
    EXPECT_EQ(read.lowLength, 9);
    EXPECT_EQ(read.highLength, 7);
    const double lowpass[] = {0.85269867900940344, 0.37740285561265380, -0.11062440441842342,
                              -0.02384946501938000, 0.03782845550699546};
    const double highpass[] = {0.78848561640566439, -0.41809227322221221,
                               -0.04068941760955844, 0.06453888262893845};
    ASSERT_EQ(read.lowHalf.size(), 5u);
    ASSERT_EQ(read.highHalf.size(), 4u);
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_NEAR(read.lowHalf[i], lowpass[i], 1e-7) << i;
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_NEAR(read.highHalf[i], highpass[i], 1e-7) << i;
}

TEST(SegmentsTest, TransformTableWithEvenLengthsIsRefused) {
    // The data stops after the two filter lengths, so the refusal has to come without a
    // coefficient to read.
    const std::uint8_t data[] = {0x00, 0x1C, 8, 8};
    InBuffer in{data, data + sizeof data};
    TransformTable table;
    EXPECT_EQ(getc_transform_table(&table, in), kErrBadTable);
}

// Builds one 18-byte table body: the id, sixteen counts of codes per length, and one symbol. Only
// the count for length 1 is set; the resize fills the other fifteen with zeros.
std::vector<std::uint8_t> huffmanTableBytes(std::uint8_t id, std::uint8_t symbol) {
    std::vector<std::uint8_t> bytes = {id, 1};
    bytes.resize(1 + 16, 0);
    bytes.push_back(symbol);
    return bytes;
}

TEST(SegmentsTest, HuffmanSegmentRoundTrip) {
    HuffmanTable table;
    // `bits[i]` counts the codes of length i + 1. The counts have to add up to the number of
    // values, here 2 + 1 = 3.
    table.bits[1] = 2;  // two codes of length 2
    table.bits[2] = 1;
    table.values = {180, 1, 101};
    std::uint8_t data[64];
    OutBuffer out{data, sizeof data, 0};
    ASSERT_EQ(putc_huffman_table(3, table, out), 0);
    EXPECT_EQ(out.position, 2 + 2 + 1 + 16 + 3);

    HuffmanTableSet set;
    InBuffer in{data + 2, data + out.position};
    ASSERT_EQ(getc_huffman_table(&set, in), 0);
    EXPECT_TRUE(set.defined[3]);
    EXPECT_FALSE(set.defined[0]);
    EXPECT_EQ(set.tables[3].values, table.values);
    EXPECT_EQ(set.tables[3].bits, table.bits);
}

TEST(SegmentsTest, HuffmanSegmentRefusesARedefinitionAfterItsFirstTable) {
    std::vector<std::uint8_t> segment = {0x00, 0x00};
    for (const std::uint8_t id : {0, 1}) {
        const auto bytes = huffmanTableBytes(id, 7);
        segment.insert(segment.end(), bytes.begin(), bytes.end());
    }
    // The length can be filled in only once both tables are appended: 2 + 18 + 18 = 38, which fits
    // the low byte.
    segment[1] = static_cast<std::uint8_t>(segment.size());
    HuffmanTableSet set;
    set.defined[0] = true;
    set.defined[1] = true;
    InBuffer in{segment.data(), segment.data() + segment.size()};
    EXPECT_EQ(getc_huffman_table(&set, in), -2);
    // Table 0 was replaced before table 1 was refused, so a failed call leaves the set partly
    // updated.
    EXPECT_EQ(set.tables[0].values, std::vector<std::uint8_t>{7});
}

}  // namespace
}  // namespace imaging::wsq
