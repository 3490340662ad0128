// Helpers shared by the image library tests: BMP files built byte by byte, image setup.
#pragma once

#include <cstdint>
#include <vector>

#include "imaging/ImageRegistry.h"

namespace imaging::test {

struct BmpFields {
    std::uint16_t bitCount = 24;
    std::int32_t width = 1;
    std::int32_t height = 1;
    std::uint32_t compression = 0;
    std::uint32_t sizeImage = 0;
    std::uint32_t infoSize = 40;
    std::int32_t xPels = 3780;
    std::int32_t yPels = 3780;
    std::uint32_t offBits = 0;  // 0: right after the header and table
};

inline void putLe(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value,
                  int bytes) {
    for (int i = 0; i < bytes; ++i)
        out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// "BM" file header, 40-byte info header, then table (colour entries or bitfield masks) and
// pixel bytes exactly as given.
inline std::vector<std::uint8_t> makeBmp(const BmpFields& f, const std::vector<std::uint8_t>& table,
                                         const std::vector<std::uint8_t>& pixels) {
    std::vector<std::uint8_t> out(54);
    out[0] = 'B';
    out[1] = 'M';
    const std::uint32_t offBits =
        f.offBits != 0 ? f.offBits : static_cast<std::uint32_t>(54 + table.size());
    putLe(out, 2, static_cast<std::uint32_t>(54 + table.size() + pixels.size()), 4);
    putLe(out, 10, offBits, 4);
    putLe(out, 14, f.infoSize, 4);
    putLe(out, 18, static_cast<std::uint32_t>(f.width), 4);
    putLe(out, 22, static_cast<std::uint32_t>(f.height), 4);
    putLe(out, 26, 1, 2);
    putLe(out, 28, f.bitCount, 2);
    putLe(out, 30, f.compression, 4);
    putLe(out, 34, f.sizeImage, 4);
    putLe(out, 38, static_cast<std::uint32_t>(f.xPels), 4);
    putLe(out, 42, static_cast<std::uint32_t>(f.yPels), 4);
    out.insert(out.end(), table.begin(), table.end());
    out.insert(out.end(), pixels.begin(), pixels.end());
    return out;
}

// A grey-ramp table of 2^bitCount entries, as a file carries it.
inline std::vector<std::uint8_t> greyTable(unsigned bitCount) {
    std::vector<std::uint8_t> table;
    for (unsigned i = 0; i < (1u << bitCount); ++i)
        table.insert(table.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i),
                                   static_cast<std::uint8_t>(i), 0});
    return table;
}

// A container holding an image, as a decoder leaves it.
inline ResultContainer holding(RawImageContainer* image, int light = kDefaultLight) {
    ResultContainer c{};
    c.type = KDPM_ResultType_RawImage;
    c.light = light;
    c.length = static_cast<int>(sizeof(RawImageContainer));
    c.payload = image;
    return c;
}

inline RawImageContainer* imageOf(const ResultContainer& c) {
    return static_cast<RawImageContainer*>(c.payload);
}

}  // namespace imaging::test
