// A reader of the lossless WebP stream just far enough to know its entropy-code groups: the
// transforms and their sub-images are stepped over, the group image is decoded for its largest
// group number. Only the literals of the group image are looked at: a copy or a cache entry
// repeats a pixel decoded before it, so it never holds a larger number.
#include "LosslessWebPGroups.h"

#include <algorithm>
#include <array>
#include <vector>

#include "ByteOrder.h"

namespace imaging {
namespace {

// Sides are 14-bit numbers; the smallest group block is 4 x 4; a group number has 16 bits.
constexpr std::uint64_t kMaxGroups = 65536;
constexpr int kMaxCodeLength = 15;
constexpr int kCodeLengthCodes = 19;
constexpr std::array<int, kCodeLengthCodes> kCodeLengthOrder = {
    17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr int kLiteralSymbols = 256;
constexpr int kLengthSymbols = 24;
constexpr int kDistanceSymbols = 40;

class BitReader {
public:
    BitReader(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}

    // Least significant bit first; reading past the end leaves the reader failed.
    std::uint32_t bits(int n) {
        std::uint32_t value = 0;
        for (int i = 0; i < n; ++i)
            value |= static_cast<std::uint32_t>(bit()) << i;
        return value;
    }
    unsigned bit() {
        if (position_ >= size_ * 8) {
            failed_ = true;
            return 0;
        }
        const unsigned value = (data_[position_ / 8] >> (position_ % 8)) & 1U;
        ++position_;
        return value;
    }
    bool failed() const { return failed_; }
    void fail() { failed_ = true; }

private:
    const unsigned char* data_;
    std::size_t size_;
    std::uint64_t position_ = 0;
    bool failed_ = false;
};

// A canonical prefix code, decoded one bit at a time (the first bit read is the code's most
// significant). A code of one symbol takes no bits.
class PrefixCode {
public:
    // False for lengths that make no complete code.
    bool build(const std::vector<int>& lengths) {
        counts_.fill(0);
        symbols_.clear();
        int used = 0;
        int single = -1;
        for (std::size_t s = 0; s < lengths.size(); ++s) {
            if (lengths[s] == 0)
                continue;
            ++counts_[static_cast<std::size_t>(lengths[s])];
            ++used;
            single = static_cast<int>(s);
        }
        if (used == 0)
            return false;
        if (used == 1) {
            single_ = single;
            return true;
        }
        single_ = -1;
        // Complete: the lengths fill the code space exactly.
        std::int64_t left = 1;
        for (int len = 1; len <= kMaxCodeLength; ++len) {
            left = 2 * left - counts_[static_cast<std::size_t>(len)];
            if (left < 0)
                return false;
        }
        if (left != 0)
            return false;
        for (int len = 1; len <= kMaxCodeLength; ++len)
            for (std::size_t s = 0; s < lengths.size(); ++s)
                if (lengths[s] == len)
                    symbols_.push_back(static_cast<int>(s));
        return true;
    }

    int decode(BitReader& in) const {
        if (single_ >= 0)
            return single_;
        int code = 0;
        int first = 0;
        int index = 0;
        for (int len = 1; len <= kMaxCodeLength; ++len) {
            code |= static_cast<int>(in.bit());
            const int count = counts_[static_cast<std::size_t>(len)];
            if (code - first < count)
                return symbols_[static_cast<std::size_t>(index + code - first)];
            index += count;
            first = (first + count) << 1;
            code <<= 1;
            if (in.failed())
                return -1;
        }
        in.fail();
        return -1;
    }

private:
    std::array<int, kMaxCodeLength + 1> counts_{};
    std::vector<int> symbols_;
    int single_ = -1;
};

bool readCodeLengths(BitReader& in, const std::vector<int>& codeLengthLengths, int alphabet,
                     std::vector<int>& lengths) {
    PrefixCode lengthCode;
    if (!lengthCode.build(codeLengthLengths))
        return false;
    int most = alphabet;
    if (in.bits(1) != 0) {
        const int nbits = 2 + 2 * static_cast<int>(in.bits(3));
        most = 2 + static_cast<int>(in.bits(nbits));
        if (most > alphabet)
            return false;
    }
    int symbol = 0;
    int previous = 8;
    while (symbol < alphabet && most-- > 0 && !in.failed()) {
        const int length = lengthCode.decode(in);
        if (length < 0)
            return false;
        if (length < 16) {
            lengths[static_cast<std::size_t>(symbol++)] = length;
            if (length != 0)
                previous = length;
            continue;
        }
        static constexpr int kExtraBits[] = {2, 3, 7};
        static constexpr int kRepeatOffset[] = {3, 3, 11};
        const int slot = length - 16;
        const int repeat = static_cast<int>(in.bits(kExtraBits[slot])) + kRepeatOffset[slot];
        if (symbol + repeat > alphabet)
            return false;
        const int value = length == 16 ? previous : 0;
        std::fill_n(lengths.begin() + symbol, repeat, value);
        symbol += repeat;
    }
    return !in.failed();
}

bool readPrefixCode(BitReader& in, int alphabet, PrefixCode& code) {
    std::vector<int> lengths(static_cast<std::size_t>(alphabet), 0);
    if (in.bits(1) != 0) {
        const unsigned symbols = in.bits(1) + 1;
        const int firstBits = in.bits(1) == 0 ? 1 : 8;
        const auto first = static_cast<int>(in.bits(firstBits));
        if (first >= alphabet)
            return false;
        lengths[static_cast<std::size_t>(first)] = 1;
        if (symbols == 2) {
            const auto second = static_cast<int>(in.bits(8));
            if (second >= alphabet)
                return false;
            lengths[static_cast<std::size_t>(second)] = 1;
        }
    } else {
        std::vector<int> codeLengthLengths(kCodeLengthCodes, 0);
        const unsigned count = in.bits(4) + 4;
        for (unsigned i = 0; i < count; ++i)
            codeLengthLengths[static_cast<std::size_t>(kCodeLengthOrder[i])] =
                static_cast<int>(in.bits(3));
        if (!readCodeLengths(in, codeLengthLengths, alphabet, lengths))
            return false;
    }
    return !in.failed() && code.build(lengths);
}

std::uint64_t subsampled(std::uint64_t size, unsigned bits) {
    return (size + (std::uint64_t{1} << bits) - 1) >> bits;
}

// The length or distance a prefix symbol stands for; only its extra bits matter here.
std::uint64_t copyValue(BitReader& in, int symbol) {
    if (symbol < 4)
        return static_cast<std::uint64_t>(symbol) + 1;
    const int extra = (symbol - 2) >> 1;
    const std::uint64_t offset = static_cast<std::uint64_t>(2 + (symbol & 1)) << extra;
    return offset + in.bits(extra) + 1;
}

// Decodes an image of one group (a sub-image); its largest literal group number, (red << 8) |
// green, goes to *largest when asked. False when the stream ends or breaks first.
bool readSubImage(BitReader& in, std::uint64_t width, std::uint64_t height,
                  std::uint64_t* largest) {
    unsigned cacheBits = 0;
    if (in.bits(1) != 0) {
        cacheBits = in.bits(4);
        if (cacheBits < 1 || cacheBits > 11)
            return false;
    }
    const int cacheSize = cacheBits == 0 ? 0 : 1 << cacheBits;
    PrefixCode green;
    PrefixCode red;
    PrefixCode blue;
    PrefixCode alpha;
    PrefixCode distance;
    if (!readPrefixCode(in, kLiteralSymbols + kLengthSymbols + cacheSize, green) ||
        !readPrefixCode(in, kLiteralSymbols, red) || !readPrefixCode(in, kLiteralSymbols, blue) ||
        !readPrefixCode(in, kLiteralSymbols, alpha) ||
        !readPrefixCode(in, kDistanceSymbols, distance))
        return false;
    const std::uint64_t pixels = width * height;
    std::uint64_t at = 0;
    while (at < pixels) {
        const int g = green.decode(in);
        if (g < 0)
            return false;
        if (g < kLiteralSymbols) {
            const int r = red.decode(in);
            if (blue.decode(in) < 0 || alpha.decode(in) < 0 || r < 0)
                return false;
            if (largest != nullptr)
                *largest = std::max<std::uint64_t>(
                    *largest, (static_cast<std::uint64_t>(r) << 8) | static_cast<unsigned>(g));
            ++at;
        } else if (g < kLiteralSymbols + kLengthSymbols) {
            const std::uint64_t length = copyValue(in, g - kLiteralSymbols);
            const int d = distance.decode(in);
            if (d < 0)
                return false;
            copyValue(in, d);
            if (length > pixels - at)
                return false;
            at += length;
        } else {
            ++at;  // a colour cache entry
        }
        if (in.failed())
            return false;
    }
    return true;
}

enum Transform { kPredictor = 0, kCrossColour = 1, kSubtractGreen = 2, kColourIndexing = 3 };

// The groups of an image stream whose sides are known (after the header of a lossless image,
// or in a lossless alpha plane).
bool readStreamGroups(BitReader& in, std::uint64_t width, std::uint64_t height,
                      std::uint64_t& groups, unsigned& cacheBits) {
    unsigned seen = 0;
    while (in.bits(1) != 0) {
        const unsigned type = in.bits(2);
        if ((seen & (1U << type)) != 0 || in.failed())
            return false;
        seen |= 1U << type;
        if (type == kPredictor || type == kCrossColour) {
            const unsigned bits = in.bits(3) + 2;
            if (!readSubImage(in, subsampled(width, bits), subsampled(height, bits), nullptr))
                return false;
        } else if (type == kColourIndexing) {
            const unsigned colours = in.bits(8) + 1;
            const unsigned bits = colours > 16 ? 0 : colours > 4 ? 1 : colours > 2 ? 2 : 3;
            if (!readSubImage(in, colours, 1, nullptr))
                return false;
            width = subsampled(width, bits);
        }
    }
    cacheBits = 0;
    if (in.bits(1) != 0) {
        cacheBits = in.bits(4);
        if (cacheBits < 1 || cacheBits > 11)
            return false;
    }
    groups = 1;
    if (in.bits(1) != 0) {
        const unsigned bits = in.bits(3) + 2;
        std::uint64_t largest = 0;
        if (!readSubImage(in, subsampled(width, bits), subsampled(height, bits), &largest))
            return false;
        groups = largest + 1;
    }
    return !in.failed();
}

// The most groups an image of these sides can have: one a 4 x 4 block, at most 65536.
std::uint64_t mostGroups(std::uint64_t width, std::uint64_t height) {
    return std::min(kMaxGroups, subsampled(width, 2) * subsampled(height, 2));
}

// The entries of one group's code tables libwebp allocates, by the colour cache's bits: the
// tables of the red, blue, alpha and distance codes, and the green code's, whose alphabet
// grows with the cache. An entry is four bytes.
constexpr std::uint64_t kFixedTableEntries = 630 * 3 + 410;
constexpr std::uint64_t kGreenTableEntries[] = {654, 656, 658, 662, 670,  686,
                                                718, 782, 910, 1166, 1678, 2702};
constexpr std::uint64_t kTableEntryBytes = 4;

std::uint64_t groupTableBytes(unsigned cacheBits) {
    return (kFixedTableEntries + kGreenTableEntries[std::min(cacheBits, 11U)]) * kTableEntryBytes;
}

void addStream(LosslessGroups& total, BitReader in, std::uint64_t width, std::uint64_t height) {
    std::uint64_t groups = 0;
    unsigned cacheBits = 0;
    if (readStreamGroups(in, width, height, groups, cacheBits)) {
        total.groups += groups;
        total.tableBytes += groups * groupTableBytes(cacheBits);
    } else {
        total.groups += mostGroups(width, height);
        total.tableBytes += mostGroups(width, height) * groupTableBytes(11);
        total.exact = false;
    }
}

constexpr unsigned char kLosslessSignature = 0x2F;
constexpr unsigned kAlphaLossless = 1;

}  // namespace

LosslessGroups losslessWebPGroups(const unsigned char* data, std::size_t size) {
    LosslessGroups total;
    if (data == nullptr || size < 12)
        return total;
    // The canvas, for an alpha plane: from the extended header when there is one.
    std::uint64_t canvasWidth = 0;
    std::uint64_t canvasHeight = 0;
    std::size_t at = 12;
    while (at + 8 <= size) {
        const unsigned char* chunk = data + at;
        const std::uint64_t length = loadLe32(chunk + 4);
        const std::size_t payload = at + 8;
        const std::size_t available =
            static_cast<std::size_t>(std::min<std::uint64_t>(length, size - payload));
        const unsigned char* body = data + payload;
        if (std::equal(chunk, chunk + 4, "VP8X") && available >= 10) {
            canvasWidth = 1 + (body[4] | (body[5] << 8) | (std::uint64_t{body[6]} << 16));
            canvasHeight = 1 + (body[7] | (body[8] << 8) | (std::uint64_t{body[9]} << 16));
        } else if (std::equal(chunk, chunk + 4, "VP8L") && available >= 5 &&
                   body[0] == kLosslessSignature) {
            BitReader in(body + 1, available - 1);
            const std::uint64_t width = in.bits(14) + 1;
            const std::uint64_t height = in.bits(14) + 1;
            in.bits(1);  // alpha is used
            if (in.bits(3) == 0)
                addStream(total, in, width, height);
        } else if (std::equal(chunk, chunk + 4, "ALPH") && available >= 1 &&
                   (body[0] & 3U) == kAlphaLossless && canvasWidth != 0) {
            addStream(total, BitReader(body + 1, available - 1), canvasWidth, canvasHeight);
        }
        if (length > size - payload)
            break;
        at = payload + static_cast<std::size_t>(length) + (length & 1U);
    }
    return total;
}

}  // namespace imaging
