// Lossless WebP files written bit by bit: an image whose group image gives every 4 x 4 block
// an entropy-code group of its own, so that libwebp builds one set of code tables a block.
#pragma once

#include <cstdint>
#include <vector>

namespace imaging::test {

class LosslessBitWriter {
public:
    // Least significant bit first, as the stream is read.
    void bits(std::uint32_t value, int n) {
        for (int i = 0; i < n; ++i)
            bit((value >> i) & 1U);
    }
    // A prefix code word: its most significant bit first.
    void code(std::uint32_t word, int length) {
        for (int i = length - 1; i >= 0; --i)
            bit((word >> i) & 1U);
    }
    std::vector<std::uint8_t> bytes() const { return bytes_; }

private:
    void bit(unsigned value) {
        if (used_ % 8 == 0)
            bytes_.push_back(0);
        bytes_.back() = static_cast<std::uint8_t>(bytes_.back() | (value << (used_ % 8)));
        ++used_;
    }
    std::vector<std::uint8_t> bytes_;
    std::uint64_t used_ = 0;
};

// A code of one symbol (symbol 0): it takes no bits to read.
inline void oneSymbolCode(LosslessBitWriter& out) {
    out.bits(1, 1);  // simple
    out.bits(0, 1);  // one symbol
    out.bits(0, 1);  // of one bit
    out.bits(0, 1);  // symbol 0
}

// A code in which each of the first 256 symbols of `alphabet` has eight bits: the code word of a
// symbol is the symbol itself. Its lengths are written with a code of two lengths, 0 and 8.
inline void eightBitCode(LosslessBitWriter& out, int alphabet) {
    out.bits(0, 1);  // not simple
    // The lengths of the length code in its order 17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8: twelve,
    // of which those of 0 (third) and 8 (twelfth) are one bit.
    out.bits(12 - 4, 4);
    for (int i = 0; i < 12; ++i)
        out.bits(i == 2 || i == 11 ? 1 : 0, 3);
    out.bits(0, 1);  // every symbol's length follows
    for (int s = 0; s < alphabet; ++s)
        out.code(s < 256 ? 1 : 0, 1);
}

// A `side` x `side` lossless image of black pixels (side at most 1024) whose group image gives
// each 4 x 4 block its own group: (side / 4)^2 groups, each coded in 20 bits.
inline std::vector<std::uint8_t> groupPerBlockWebP(int side) {
    LosslessBitWriter out;
    out.bits(0x2F, 8);
    out.bits(static_cast<std::uint32_t>(side - 1), 14);
    out.bits(static_cast<std::uint32_t>(side - 1), 14);
    out.bits(0, 1);  // no alpha
    out.bits(0, 3);  // version
    out.bits(0, 1);  // no transform
    out.bits(0, 1);  // no colour cache
    out.bits(1, 1);  // a group image...
    out.bits(0, 3);  // ...of 4 x 4 blocks
    const int blocks = (side + 3) / 4;
    const int groups = blocks * blocks;
    out.bits(0, 1);  // the group image: no colour cache
    eightBitCode(out, 256 + 24);
    eightBitCode(out, 256);
    oneSymbolCode(out);
    oneSymbolCode(out);
    oneSymbolCode(out);
    for (int g = 0; g < groups; ++g) {
        out.code(static_cast<std::uint32_t>(g & 0xFF), 8);  // green: the group's low byte
        out.code(static_cast<std::uint32_t>(g >> 8), 8);    // red: its high byte
    }
    // Every group's five codes; the pixels then take no bits at all.
    for (int g = 0; g < groups * 5; ++g)
        oneSymbolCode(out);
    std::vector<std::uint8_t> stream = out.bytes();
    if (stream.size() % 2 != 0)
        stream.push_back(0);
    const auto streamSize = static_cast<std::uint32_t>(stream.size());
    std::vector<std::uint8_t> file = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P',
                                      'V', 'P', '8', 'L', 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        file[4 + i] = static_cast<std::uint8_t>((streamSize + 12) >> (8 * i));
        file[16 + i] = static_cast<std::uint8_t>(streamSize >> (8 * i));
    }
    file.insert(file.end(), stream.begin(), stream.end());
    return file;
}

}  // namespace imaging::test
