// Huffman tables and the entropy coding of WSQ blocks.
#include "wsq/Huffman.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace imaging::wsq {
namespace {

// Walks the symbols that code a block: zero runs, direct values and escapes.
template <typename Emit>
void forEachSymbol(const std::int32_t* values, std::int64_t count, Emit&& emit) {
    // Zeros are counted here and emitted when a nonzero value, the 16-bit limit or the end of the
    // block closes the run. Emit receives the symbol, the number of raw bits that follow its code,
    // and their value.
    std::int64_t run = 0;
    const auto flushRun = [&] {
        if (run == 0)
            return;
        if (run <= kMaxDirectRun)
            emit(static_cast<int>(run), 0, 0);
        else if (run <= 0xFF)
            emit(kSymbolRun8, 8, static_cast<int>(run));
        else
            emit(kSymbolRun16, 16, static_cast<int>(run));
        run = 0;
    };
    for (std::int64_t i = 0; i < count; ++i) {
        const int v = values[i];
        if (v == 0) {
            // A run field has at most 16 bits, so a longer run is split: 65,540 zeros become a run
            // of 65,535 and one of 5.
            if (++run == 0xFFFF)
                flushRun();
            continue;
        }
        flushRun();
        if (v >= kMinDirectValue && v <= kMaxDirectValue)
            emit(kSymbolValueOffset + v, 0, 0);
        else if (v > 0)
            emit(v <= 0xFF ? kSymbolPositive8 : kSymbolPositive16, v <= 0xFF ? 8 : 16, v);
        else
            emit(-v <= 0xFF ? kSymbolNegative8 : kSymbolNegative16, -v <= 0xFF ? 8 : 16, -v);
    }
    flushRun();
}

// MSB-first bit packing with 0xFF stuffing.
class BitWriter {
public:
    explicit BitWriter(OutBuffer& out) : out_(out) {}
    // Appends the low length bits, highest first. A length of 0 writes nothing, and a byte reaches
    // the output once its eighth bit is in.
    int put(std::uint32_t bits, int length) {
        for (int i = length - 1; i >= 0; --i) {
            current_ = static_cast<std::uint8_t>((current_ << 1) | ((bits >> i) & 1u));
            if (++filled_ == 8) {
                if (const int rc = flushByte(); rc != 0)
                    return rc;
            }
        }
        return 0;
    }
    // Pads the last byte with ones: the remaining bits 101 become 10111111. Tables from
    // buildHuffmanTable have no code of all ones, so the padding cannot read as a whole symbol.
    // Each block therefore ends on a byte boundary.
    int finish() {
        if (filled_ == 0)
            return 0;
        while (filled_ < 8) {
            current_ = static_cast<std::uint8_t>((current_ << 1) | 1u);
            ++filled_;
        }
        return flushByte();
    }

private:
    int flushByte() {
        const std::uint8_t byte = current_;
        current_ = 0;
        filled_ = 0;
        if (const int rc = putc_byte(byte, out_); rc != 0)
            return rc;
        // A coded 0xFF gets a zero byte after it so that BitReader can tell it from the start of a
        // marker.
        return byte == 0xFF ? putc_byte(0x00, out_) : 0;
    }
    OutBuffer& out_;
    std::uint8_t current_ = 0;
    int filled_ = 0;
};

// MSB-first bit reading that drops stuffed zero bytes and stops at markers.
class BitReader {
public:
    explicit BitReader(InBuffer& in) : in_(in) {}
    // Bits are taken from the top of current_ downwards, with available_ as the number still
    // unread. *bits is set on success alone.
    int get(int length, std::uint32_t* bits) {
        std::uint32_t value = 0;
        for (int i = 0; i < length; ++i) {
            if (available_ == 0) {
                if (const int rc = loadByte(); rc != 0)
                    return rc;
            }
            --available_;
            value = (value << 1) | ((current_ >> available_) & 1u);
        }
        *bits = value;
        return 0;
    }

private:
    int loadByte() {
        if (const int rc = getc_byte(&current_, in_); rc != 0)
            return rc;
        if (current_ == 0xFF) {
            // With the buffer exhausted this call is certain to fail; it is made for its error
            // report and return code.
            if (in_.cursor >= in_.end)
                return getc_byte(&current_, in_);
            if (*in_.cursor != 0x00) {
                --in_.cursor;  // leave the marker for the segment reader
                return kErrCodedDataMarker;
            }
            ++in_.cursor;
        }
        available_ = 8;
        return 0;
    }
    InBuffer& in_;
    std::uint8_t current_ = 0;
    int available_ = 0;
};

// Reads one bit at a time until the code is within the range of its length. With codes 0, 10 and
// 110, the bits 110 give 1 (above 0), 3 (above 2), then 6, which matches at length 3 and selects
// values[2 + 6 - 6]. Unused lengths have a maximum of -1, which no code can match.
int decodeSymbol(BitReader& reader, const HuffmanDecoder& decoder, int* symbol) {
    std::int32_t code = 0;
    for (int length = 1; length <= kMaxHuffmanBits; ++length) {
        std::uint32_t bit = 0;
        if (const int rc = reader.get(1, &bit); rc != 0)
            return rc;
        code = (code << 1) | static_cast<std::int32_t>(bit);
        if (decoder.maxCode[static_cast<std::size_t>(length)] >= code) {
            const std::int32_t index = decoder.valuePointer[static_cast<std::size_t>(length)] +
                                       code - decoder.minCode[static_cast<std::size_t>(length)];
            *symbol = decoder.table->values[static_cast<std::size_t>(index)];
            return 0;
        }
    }
    return kErrBadCode;
}

}  // namespace

// Uses the same walk as encodeBlock, so the counts cover exactly the symbols it will write. It
// adds to counts without clearing them, so several blocks can share one table.
void countSymbols(const std::int32_t* values, std::int64_t count, SymbolCounts& counts) {
    forEachSymbol(values, count,
                  [&](int symbol, int, int) { ++counts[static_cast<std::size_t>(symbol)]; });
}

namespace {

constexpr int kEntries = 257;  // 256 symbols and the reserved one

// Code lengths by repeated merging of the two rarest entries (ties go to the larger index);
// entry 256 is a reserved symbol of count 1 whose code is dropped later, so that no real
// code is all ones.
std::vector<int> codeSizes(const SymbolCounts& counts) {
    // Worked case: symbol 0 counted 3 times and symbol 1 once. Entries 256 and 1 merge first with
    // total 2, then that group merges with symbol 0. The lengths become 1 for symbol 0 and 2 for
    // both 1 and 256.
    std::vector<std::int64_t> freq(kEntries, 0);
    std::vector<int> size(kEntries, 0);
    // Links the members of a merged group: others[v] is the next member, or -1 at the end. The
    // group's total stays in freq at its first member.
    std::vector<int> others(kEntries, -1);
    std::copy(counts.begin(), counts.end(), freq.begin());
    freq[256] = 1;
    const auto rarest = [&](int exclude) {
        int best = -1;
        for (int i = 0; i < kEntries; ++i) {
            const auto f = freq[static_cast<std::size_t>(i)];
            // A frequency of 0 means unused or already merged into another group. The <= makes the
            // later of two equals win, so entry 256 goes into the first merge and ends up among
            // the longest codes.
            if (f > 0 && i != exclude && (best < 0 || f <= freq[static_cast<std::size_t>(best)]))
                best = i;
        }
        return best;
    };
    // Lengthens every code in the chain that starts at v.
    const auto deepen = [&](int v) {
        ++size[static_cast<std::size_t>(v)];
        while (others[static_cast<std::size_t>(v)] >= 0) {
            v = others[static_cast<std::size_t>(v)];
            ++size[static_cast<std::size_t>(v)];
        }
        return v;
    };
    while (true) {
        const int v1 = rarest(-1);
        const int v2 = rarest(v1);
        if (v2 < 0)
            break;
        freq[static_cast<std::size_t>(v1)] += freq[static_cast<std::size_t>(v2)];
        freq[static_cast<std::size_t>(v2)] = 0;
        // Both groups sink one level in the tree. The second is linked on after the first is
        // deepened; linking it earlier would lengthen its codes twice.
        const int tail = deepen(v1);
        others[static_cast<std::size_t>(tail)] = v2;
        deepen(v2);
    }
    return size;
}

// Moves codes longer than 16 bits up: two of the longest become one a bit shorter and one
// shorter code splits into two one bit longer. Then drops the reserved code.
void limitLengths(std::vector<int>& bits, int longest) {
    // Taking two codes of length 17 and one of length 15 gives three of length 16: the same share
    // of the code space, 3/65536, and the same number of codes. The longest codes come in pairs,
    // so steps of two end at exactly 0.
    for (int i = longest; i > kMaxHuffmanBits; --i) {
        while (bits[static_cast<std::size_t>(i)] > 0) {
            int j = i - 2;
            while (bits[static_cast<std::size_t>(j)] == 0)
                --j;
            bits[static_cast<std::size_t>(i)] -= 2;
            bits[static_cast<std::size_t>(i - 1)] += 1;
            bits[static_cast<std::size_t>(j + 1)] += 2;
            bits[static_cast<std::size_t>(j)] -= 1;
        }
    }
    // The reserved entry is among the longest codes, so removing one from the longest length still
    // in use drops it and leaves the all-ones code unassigned.
    int last = std::min(longest, kMaxHuffmanBits);
    while (bits[static_cast<std::size_t>(last)] == 0)
        --last;
    --bits[static_cast<std::size_t>(last)];
}

}  // namespace

HuffmanTable buildHuffmanTable(const SymbolCounts& counts) {
    const std::vector<int> size = codeSizes(counts);
    // Indexed by code length. Merging 257 entries can give lengths up to 256, well above the 16
    // that limitLengths leaves.
    std::vector<int> bits(kEntries + 1, 0);
    int longest = 0;
    for (const int s : size) {
        if (s > 0) {
            ++bits[static_cast<std::size_t>(s)];
            longest = std::max(longest, s);
        }
    }
    HuffmanTable table;
    // With all counts zero only the reserved entry exists, nothing is merged and the table stays
    // empty.
    if (longest == 0)
        return table;
    limitLengths(bits, longest);
    for (int length = 1; length <= kMaxHuffmanBits; ++length)
        table.bits[static_cast<std::size_t>(length - 1)] =
            static_cast<std::uint8_t>(bits[static_cast<std::size_t>(length)]);
    // Symbols by increasing merged length, then by value; the limited lengths follow that order.
    for (int s = 1; s <= longest; ++s) {
        // Stops before entry 256, so the number of values agrees with the lengths after
        // limitLengths removed the reserved code; assignCodes checks that they match.
        for (int symbol = 0; symbol < 256; ++symbol) {
            if (size[static_cast<std::size_t>(symbol)] == s)
                table.values.push_back(static_cast<std::uint8_t>(symbol));
        }
    }
    return table;
}

namespace {

// Canonical codes: consecutive within a length, shifted left at each longer length.
template <typename Assign>
int assignCodes(const HuffmanTable& table, Assign&& assign) {
    std::int64_t total = 0;
    for (const std::uint8_t n : table.bits)
        total += n;
    // The lengths must account for exactly the listed values, or the index handed to assign could
    // run past them.
    if (total != static_cast<std::int64_t>(table.values.size()) || total > 256)
        return kErrBadHuffmanTable;
    std::int32_t code = 0;
    int index = 0;
    for (int length = 1; length <= kMaxHuffmanBits; ++length) {
        const int n = table.bits[static_cast<std::size_t>(length - 1)];
        // Refuses more codes than the length can hold: three codes of length 1 fail because 0 + 3
        // > 2. For one code each at lengths 1, 2 and 3 the loop assigns 0, 10 and 110.
        if (code + n > (1 << length))
            return kErrBadHuffmanTable;
        assign(length, code, index, n);
        code += n;
        index += n;
        code <<= 1;
    }
    return 0;
}

}  // namespace

// Symbols absent from the table keep length 0, and BitWriter writes nothing for them. The table
// must therefore have a code for each symbol the blocks to be encoded produce.
int makeHuffmanEncoder(const HuffmanTable& table, HuffmanEncoder* encoder) {
    *encoder = HuffmanEncoder{};
    return assignCodes(table, [&](int length, std::int32_t first, int index, int n) {
        for (int i = 0; i < n; ++i) {
            const std::uint8_t symbol = table.values[static_cast<std::size_t>(index + i)];
            encoder->code[symbol] = static_cast<std::uint16_t>(first + i);
            encoder->length[symbol] = static_cast<std::uint8_t>(length);
        }
    });
}

int makeHuffmanDecoder(const HuffmanTable& table, HuffmanDecoder* decoder) {
    *decoder = HuffmanDecoder{};
    // The decoder keeps a pointer to the table, not a copy, so the table must outlive it and keep
    // its values unchanged.
    decoder->table = &table;
    decoder->maxCode.fill(-1);
    return assignCodes(table, [&](int length, std::int32_t first, int index, int n) {
        if (n == 0)
            return;
        const auto l = static_cast<std::size_t>(length);
        decoder->minCode[l] = first;
        decoder->maxCode[l] = first + n - 1;
        decoder->valuePointer[l] = index;
    });
}

int encodeBlock(const std::int32_t* values, std::int64_t count, const HuffmanEncoder& encoder,
                OutBuffer& out) {
    BitWriter writer(out);
    int rc = 0;
    forEachSymbol(values, count, [&](int symbol, int extraLength, int extra) {
        // forEachSymbol cannot be stopped early, so after the first error the remaining symbols
        // are passed over and that error is returned.
        if (rc != 0)
            return;
        const auto s = static_cast<std::size_t>(symbol);
        rc = writer.put(encoder.code[s], encoder.length[s]);
        if (rc == 0 && extraLength > 0)
            rc = writer.put(static_cast<std::uint32_t>(extra), extraLength);
    });
    return rc != 0 ? rc : writer.finish();
}

// Fills exactly count values and reverses forEachSymbol. The reader lives for one block, so unread
// padding bits are dropped with it and the next block starts at a fresh byte. On an error the
// values decoded so far remain in place.
int decodeBlock(InBuffer& in, const HuffmanDecoder& decoder, std::int32_t* values,
                std::int64_t count) {
    BitReader reader(in);
    std::int64_t position = 0;
    while (position < count) {
        int symbol = 0;
        if (const int rc = decodeSymbol(reader, decoder, &symbol); rc != 0)
            return rc;
        std::uint32_t extra = 0;
        std::int64_t run = 0;
        std::int32_t value = 0;
        // A run symbol below the direct limit is its own length; the two escapes carry the length
        // in the bits that follow.
        const bool isRun =
            (symbol >= 1 && symbol <= kMaxDirectRun) || symbol == kSymbolRun8 || symbol == kSymbolRun16;
        if (symbol >= 1 && symbol <= kMaxDirectRun) {
            run = symbol;
        } else if (symbol == kSymbolRun8 || symbol == kSymbolRun16) {
            if (const int rc = reader.get(symbol == kSymbolRun8 ? 8 : 16, &extra); rc != 0)
                return rc;
            run = extra;
        } else if (symbol >= kSymbolPositive8 && symbol <= kSymbolNegative16) {
            const bool wide = symbol == kSymbolPositive16 || symbol == kSymbolNegative16;
            if (const int rc = reader.get(wide ? 16 : 8, &extra); rc != 0)
                return rc;
            const bool negative = symbol == kSymbolNegative8 || symbol == kSymbolNegative16;
            value = negative ? -static_cast<std::int32_t>(extra) : static_cast<std::int32_t>(extra);
        } else if (symbol > kSymbolRun16 && symbol < 255) {
            value = symbol - kSymbolValueOffset;
        } else {
            return kErrBadCode;
        }
        if (isRun) {
            // A run may not be empty or reach past the block's coefficients.
            if (run == 0 || run > count - position)
                return kErrCoefficientOverrun;
            // Zeros are written explicitly, so the caller does not have to clear the array first.
            std::fill(values + position, values + position + run, 0);
            position += run;
        } else {
            values[position++] = value;
        }
    }
    return 0;
}

}  // namespace imaging::wsq
