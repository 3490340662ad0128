// Huffman table construction, the symbol alphabet, and block coding with byte stuffing.
#include <gtest/gtest.h>

#include <vector>

#include "wsq/Huffman.h"

namespace imaging::wsq {
namespace {

// Tables are built from symbol counts or written by hand, then turned into an encoder or decoder
// that codes a block through the byte buffers. In a table, bits[n - 1] holds how many codes have n
// bits and values lists the symbols, so the sum taken here must equal the number of values. The
// later tests feed the decoder faulty tables and streams and expect a distinct error for each.
int codeCount(const HuffmanTable& table) {
    int n = 0;
    for (const std::uint8_t b : table.bits)
        n += b;
    return n;
}

TEST(HuffmanTest, SkewedCountsAreLimitedToSixteenBits) {
    SymbolCounts counts{};
    std::int64_t a = 1;
    std::int64_t b = 1;
    // Fibonacci counts give the deepest possible Huffman tree, far beyond 16 levels for 30
    // symbols, so the length limit has to act.
    for (int symbol = 107; symbol < 137; ++symbol) {
        counts[static_cast<std::size_t>(symbol)] = a;
        const std::int64_t next = a + b;
        a = b;
        b = next;
    }
    const HuffmanTable table = buildHuffmanTable(counts);
    EXPECT_EQ(codeCount(table), 30);
    EXPECT_EQ(table.values.size(), 30u);
    // Kraft sum 1 - 2^-16: full except for the reserved all-ones code.
    double kraft = 0.0;
    for (int length = 1; length <= 16; ++length)
        kraft += table.bits[static_cast<std::size_t>(length - 1)] / double(1 << length);
    EXPECT_DOUBLE_EQ(kraft, 1.0 - 1.0 / 65536.0);
    HuffmanEncoder encoder;
    ASSERT_EQ(makeHuffmanEncoder(table, &encoder), 0);
    for (int symbol = 107; symbol < 137; ++symbol) {
        const int length = encoder.length[static_cast<std::size_t>(symbol)];
        // The most frequent symbol has no longer a code than any other.
        EXPECT_LE(encoder.length[136], length);
        EXPECT_GE(length, 1);
        // A code made only of ones would equal (1 << length) - 1, for example 7 at three bits;
        // that pattern stays reserved.
        EXPECT_NE(encoder.code[static_cast<std::size_t>(symbol)], (1 << length) - 1) << symbol;
    }
}

TEST(HuffmanTest, OneSymbolGetsOneBitAndNoSymbolsGiveAnEmptyTable) {
    SymbolCounts counts{};
    counts[7] = 1000;
    const HuffmanTable one = buildHuffmanTable(counts);
    // Even a lone symbol needs one bit: it takes code 0, and code 1 is the reserved all-ones
    // pattern.
    EXPECT_EQ(one.bits[0], 1);
    EXPECT_EQ(codeCount(one), 1);
    EXPECT_EQ(one.values, std::vector<std::uint8_t>{7});
    const HuffmanTable none = buildHuffmanTable(SymbolCounts{});
    EXPECT_EQ(codeCount(none), 0);
}

TEST(HuffmanTest, SymbolAlphabet) {
    // Small values map to 180 plus the value, so 5 gives 185, -73 gives 107 and 74 gives 254. The
    // range isn't symmetric: -74 already needs an escape while 74 doesn't.
    std::vector<std::int32_t> values = {0, 0, 0, 5, -74, 74, -73, 300, -256, 255};
    values.insert(values.end(), 150, 0);
    // This value keeps the two zero runs apart; without it they would be counted as one run of
    // 70150.
    values.push_back(1);
    values.insert(values.end(), 70000, 0);
    SymbolCounts counts{};
    countSymbols(values.data(), static_cast<std::int64_t>(values.size()), counts);
    EXPECT_EQ(counts[3], 1);    // run of 3
    EXPECT_EQ(counts[185], 1);  // 5
    EXPECT_EQ(counts[102], 1);  // -74: 8-bit escape
    EXPECT_EQ(counts[254], 1);  // 74
    EXPECT_EQ(counts[107], 1);  // -73
    EXPECT_EQ(counts[103], 1);  // 300: 16-bit escape
    EXPECT_EQ(counts[104], 1);  // -256
    EXPECT_EQ(counts[101], 1);  // 255
    EXPECT_EQ(counts[105], 1);  // run of 150
    EXPECT_EQ(counts[181], 1);  // 1
    EXPECT_EQ(counts[106], 2);  // 70000 = 65535 + 4465
    std::int64_t total = 0;
    for (const auto c : counts)
        total += c;
    // The total catches stray symbols the single checks would miss: ten symbols counted once and
    // the long run counted twice.
    EXPECT_EQ(total, 12);
}

// With a single one-bit code the symbol is always coded as 0, which lets the tests write their
// streams by hand.
HuffmanTable singleCodeTable(std::uint8_t symbol) {
    HuffmanTable table;
    table.bits[0] = 1;
    table.values = {symbol};
    return table;
}

TEST(HuffmanTest, StuffsFfBytesAndPadsWithOnes) {
    const HuffmanTable table = singleCodeTable(kSymbolPositive8);
    HuffmanEncoder encoder;
    ASSERT_EQ(makeHuffmanEncoder(table, &encoder), 0);
    const std::int32_t values[] = {255};
    std::uint8_t data[8];
    OutBuffer out{data, sizeof data, 0};
    ASSERT_EQ(encodeBlock(values, 1, encoder, out), 0);
    // Code 0, then 11111111, then seven padding 1s.
    EXPECT_EQ(std::vector<std::uint8_t>(data, data + out.position),
              (std::vector<std::uint8_t>{0x7F, 0xFF, 0x00}));

    HuffmanDecoder decoder;
    ASSERT_EQ(makeHuffmanDecoder(table, &decoder), 0);
    // The stuffed 0x00 belongs to the coded data and must be consumed, while the 0xFF 0xA1 behind
    // it is a real marker and must be left for the next reader. Hence the cursor stops at offset
    // 3.
    const std::uint8_t stream[] = {0x7F, 0xFF, 0x00, 0xFF, 0xA1};
    InBuffer in{stream, stream + sizeof stream};
    std::int32_t decoded = 0;
    ASSERT_EQ(decodeBlock(in, decoder, &decoded, 1), 0);
    EXPECT_EQ(decoded, 255);
    EXPECT_EQ(in.cursor, stream + 3);
}

TEST(HuffmanTest, RunPastTheBlockIsRefused) {
    // Symbol 5 stands for a run of five zeros, but the block below has room for three. The leading
    // 0 bit of 0x7F selects it.
    const HuffmanTable table = singleCodeTable(5);
    HuffmanDecoder decoder;
    ASSERT_EQ(makeHuffmanDecoder(table, &decoder), 0);
    const std::uint8_t stream[] = {0x7F};
    InBuffer in{stream, stream + 1};
    std::int32_t values[3] = {9, 9, 9};
    EXPECT_EQ(decodeBlock(in, decoder, values, 3), kErrCoefficientOverrun);
}

TEST(HuffmanTest, MarkerInsideACodeIsRefused) {
    HuffmanTable table;
    table.bits[1] = 2;
    table.values = {181, 182};
    HuffmanDecoder decoder;
    ASSERT_EQ(makeHuffmanDecoder(table, &decoder), 0);
    // A 0xFF followed by anything but 0x00 isn't data, so the decoder meets the marker while it
    // still needs bits for its first two-bit code.
    const std::uint8_t stream[] = {0xFF, 0xA3};
    InBuffer in{stream, stream + 2};
    std::int32_t value = 0;
    EXPECT_EQ(decodeBlock(in, decoder, &value, 1), kErrCodedDataMarker);
}

TEST(HuffmanTest, OverfullTableIsRefused) {
    HuffmanTable table;
    table.bits[0] = 3;  // three codes of one bit cannot exist
    // The number of values agrees with bits, which leaves the impossible code lengths as the
    // reason for the refusal.
    table.values = {1, 2, 3};
    HuffmanDecoder decoder;
    EXPECT_EQ(makeHuffmanDecoder(table, &decoder), kErrBadHuffmanTable);
}

}  // namespace
}  // namespace imaging::wsq
