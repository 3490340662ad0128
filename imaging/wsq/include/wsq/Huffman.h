// Huffman tables and the entropy coding of WSQ blocks (zero runs, values, escapes).
#pragma once

#include <array>
#include <cstdint>

#include "wsq/ByteIo.h"
#include "wsq/Segments.h"

namespace imaging::wsq {

inline constexpr int kErrCodedDataMarker = -41;
inline constexpr int kErrBadHuffmanTable = -43;
inline constexpr int kErrBadCode = -44;
inline constexpr int kErrCoefficientOverrun = -45;

using SymbolCounts = std::array<std::int64_t, 256>;

// Symbols of the WSQ alphabet.
inline constexpr int kSymbolPositive8 = 101;
inline constexpr int kSymbolNegative8 = 102;
inline constexpr int kSymbolPositive16 = 103;
inline constexpr int kSymbolNegative16 = 104;
inline constexpr int kSymbolRun8 = 105;
inline constexpr int kSymbolRun16 = 106;
inline constexpr int kSymbolValueOffset = 180;  // symbol of a small value v is 180 + v
inline constexpr int kMaxDirectRun = 100;
inline constexpr int kMinDirectValue = -73;
inline constexpr int kMaxDirectValue = 74;

// Adds the symbols that code `values` to `counts`.
void countSymbols(const std::int32_t* values, std::int64_t count, SymbolCounts& counts);

// A table with code lengths of at most 16 bits in which no code is all ones. Unused symbols
// get no code; a block without symbols gives an empty table.
HuffmanTable buildHuffmanTable(const SymbolCounts& counts);

// Code and length per symbol, from a table's canonical code assignment.
struct HuffmanEncoder {
    std::array<std::uint16_t, 256> code{};
    std::array<std::uint8_t, 256> length{};
};
int makeHuffmanEncoder(const HuffmanTable& table, HuffmanEncoder* encoder);

struct HuffmanDecoder {
    std::array<std::int32_t, kMaxHuffmanBits + 1> minCode{};
    std::array<std::int32_t, kMaxHuffmanBits + 1> maxCode{};  // -1: no code of this length
    std::array<std::int32_t, kMaxHuffmanBits + 1> valuePointer{};
    const HuffmanTable* table = nullptr;
};
int makeHuffmanDecoder(const HuffmanTable& table, HuffmanDecoder* decoder);

// Codes one block, byte-stuffed, its last byte padded with 1 bits.
int encodeBlock(const std::int32_t* values, std::int64_t count, const HuffmanEncoder& encoder,
                OutBuffer& out);

// Decodes exactly `count` coefficients; stops before the marker that follows the block.
int decodeBlock(InBuffer& in, const HuffmanDecoder& decoder, std::int32_t* values,
                std::int64_t count);

}  // namespace imaging::wsq
