// The hostile layouts as a generated table: for every codec, each layout family that drives a
// count the decoder works through, made at a few file sizes up to 64 KB. Shared by the table
// test and the hostile benchmark, which reports each row beside a legitimate image at the cap.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "HostileImages.h"
#include "imaging/ImageCodecs.h"

namespace imaging::test::hostile {

// The file sizes each size-driven family is made at.
inline constexpr std::size_t kLayoutSizes[] = {4096, 16384, 65536};

// The side of a square colour image at the cap, and of a grey one.
inline constexpr std::uint16_t kCapColour = 6688;
inline constexpr std::uint16_t kCapGrey = 11584;

struct Layout {
    std::string name;    // codec, family, size
    int codec;           // the format whose rows these are
    bool search;         // through the dispatcher's buffer search, else the codec itself
    std::function<Bytes()> make;
};

// Copies of `unit` back to back up to `size` bytes, at least one.
inline Bytes copiesUpTo(const Bytes& unit, std::size_t size) {
    const std::size_t count = std::max<std::size_t>(1, size / std::max<std::size_t>(1, unit.size()));
    return repeated(unit, static_cast<int>(count));
}

// `bytes` followed by zeros up to `size`.
inline Bytes paddedTo(Bytes bytes, std::size_t size) {
    if (bytes.size() < size)
        bytes.resize(size, 0);
    return bytes;
}

// A 24-bit BMP header of the given sides whose pixel data starts at `offBits` and is absent.
inline Bytes bmpHeader(std::int32_t width, std::int32_t height, std::uint32_t offBits = 54) {
    Bytes out{'B', 'M'};
    appendLe(out, 54, 4);
    appendLe(out, 0, 4);
    appendLe(out, offBits, 4);
    appendLe(out, 40, 4);
    appendLe(out, static_cast<std::uint32_t>(width), 4);
    appendLe(out, static_cast<std::uint32_t>(height), 4);
    appendLe(out, 1, 2);
    appendLe(out, 24, 2);
    appendLe(out, 0, 4);
    appendLe(out, 0, 4);
    appendLe(out, 3780, 4);
    appendLe(out, 3780, 4);
    appendLe(out, 0, 4);
    appendLe(out, 0, 4);
    out.push_back(0);
    return out;
}

// A lossless WebP of the given sides whose coded data is `size` bytes of zeros in all: as
// large as the size-to-bytes ratio lets a file of that size declare.
inline Bytes webpLossless(std::size_t size) {
    const auto side = static_cast<std::uint32_t>(
        std::min(7999.0, std::floor(std::sqrt(static_cast<double>(size) * 100.0)) - 1));
    Bytes out{'R', 'I', 'F', 'F'};
    appendLe(out, static_cast<std::uint32_t>(size - 8), 4);
    append(out, {'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'});
    appendLe(out, static_cast<std::uint32_t>(size - 20), 4);
    out.push_back(0x2F);
    const std::uint32_t bits = (side - 1) | ((side - 1) << 14);
    appendLe(out, bits, 4);
    out.resize(size, 0);
    return out;
}

// A grey TIFF of `strips` strips of `rowsPerStrip` rows of the cap's width, all pointing at
// one progressive JPEG of 99 scans.
inline Bytes tiffStripsUpTo(std::size_t size) {
    const auto strips = static_cast<std::uint32_t>(std::clamp<std::size_t>(size / 8, 16, 4096));
    const std::uint32_t rows = std::max<std::uint32_t>(1, kCapColour / strips);
    return tiffJpegStrips(kCapColour, rows * strips, rows, 99);
}

// The side of a blank square whose compressed data takes about half of `size` bytes, at most
// `cap`: `pixelsPerByte` is what the coding packs into a byte of a blank picture.
inline std::uint16_t sideForBytes(std::size_t size, double pixelsPerByte, std::uint16_t cap) {
    return static_cast<std::uint16_t>(
        std::min<double>(cap, std::floor(std::sqrt(static_cast<double>(size) / 2 * pixelsPerByte))));
}

// A progressive grey JPEG at the cap of as many DC scans as fit `size` bytes.
inline Bytes jpegScansUpTo(std::size_t size) {
    const int scans = static_cast<int>(std::max<std::size_t>(2, (size - 200) / 12));
    return jpeg(kCapGrey, kCapGrey, 1, true, scans);
}

// The rows of one codec.
inline std::vector<Layout> hostileLayouts(int codec) {
    std::vector<Layout> rows;
    auto sized = [&](const char* family, bool search, std::function<Bytes(std::size_t)> make) {
        for (std::size_t size : kLayoutSizes)
            rows.push_back({std::string(family) + "_" + std::to_string(size / 1024) + "k", codec,
                            search, [make, size] { return make(size); }});
    };
    auto single = [&](const char* family, bool search, std::function<Bytes()> make) {
        rows.push_back({family, codec, search, std::move(make)});
    };
    switch (codec) {
        case kFormatJpeg:
            sized("failed_copies", true, [](std::size_t s) {
                return copiesUpTo(jpegOpenScan(kCapColour, kCapColour, 3, true), s);
            });
            sized("failed_copies_grey", true, [](std::size_t s) {
                return copiesUpTo(jpegOpenScan(kCapGrey, kCapGrey, 1, false), s);
            });
            sized("refused_copies", true, [](std::size_t s) {
                return copiesUpTo(jpeg(kCapGrey, kCapGrey, 1, true, 250), s);
            });
            sized("many_scans", false, [](std::size_t s) { return jpegScansUpTo(s); });
            single("sides_at_cap", false, [] { return jpeg(kCapColour, kCapColour, 3, false); });
            break;
        case kFormatPng:
            sized("failed_copies", true, [](std::size_t s) {
                const std::uint16_t side = sideForBytes(s, 8000, kCapColour);
                return copiesUpTo(pngPalette(side, side, 1, false, 1), s);
            });
            sized("failed_copies_adam7", true, [](std::size_t s) {
                const std::uint16_t side = sideForBytes(s, 8000, kCapColour);
                return copiesUpTo(pngPalette(side, side, 1, true, 1), s);
            });
            sized("refused_copies", true,
                  [](std::size_t s) { return copiesUpTo(pngLongChunk(), s); });
            single("zlib_to_cap", false,
                   [] { return pngPalette(kCapColour, kCapColour, 1, false, 0); });
            single("zlib_to_cap_adam7", false,
                   [] { return pngPalette(kCapColour, kCapColour, 1, true, 0); });
            break;
        case kFormatJpeg2000:
            sized("failed_copies", true, [](std::size_t s) {
                return paddedTo(repeated(j2k(8192, 8192, 1, 8192, 8192, 4, false), 6), s);
            });
            sized("refused_copies", true, [](std::size_t s) {
                return copiesUpTo(j2kLayers(2048, 65535, 6), s);
            });
            // Past a few million samples the codestream must hold bytes for them: 16 KB of it
            // pays for a page of 8192 x 8192.
            sized("sides_at_cap", false, [](std::size_t s) {
                return paddedTo(j2k(8192, 8192, 1, 8192, 8192), s);
            });
            single("many_tiles", false, [] { return j2k(4080, 4096, 1, 16, 16); });
            single("many_layers", false, [] { return j2kLayers(4096, 65535, 6); });
            break;
        case kFormatTiff:
            sized("headers_past_end", true, [](std::size_t s) { return tiffHeadersPastTheEnd(s); });
            sized("headers_over_one_directory", true, [](std::size_t s) {
                return tiffHeadersOverOneDirectory(static_cast<int>(s / 16),
                                                   static_cast<int>(s / 24));
            });
            sized("many_strips", false, [](std::size_t s) { return tiffStripsUpTo(s); });
            sized("refused_copies", true,
                  [](std::size_t s) { return copiesUpTo(tiff(4115, 54120), s); });
            single("deflate_to_cap", false, [] { return tiff(kCapColour, kCapColour); });
            single("g4_to_cap", false, [] { return tiffG4BlankPage(kCapGrey); });
            break;
        case kFormatGif:
            sized("failed_copies", true, [](std::size_t s) {
                const std::uint16_t side = sideForBytes(s, 1200, kCapColour);
                return copiesUpTo(gifCutShort(side, side, 64), s);
            });
            sized("refused_copies", true,
                  [](std::size_t s) { return copiesUpTo(gif(64, 1024, 65535, 1024), s); });
            single("screen_at_cap", false, [] { return gif(kCapColour, kCapColour); });
            single("lzw_to_cap", false, [] { return gifCutShort(kCapColour, kCapColour, 0); });
            single("frame_over_screen", false,
                   [] { return gifFrameOverScreen(8192, kCapColour, kCapColour); });
            break;
        case kFormatBmp:
            sized("failed_copies", true,
                  [](std::size_t s) { return copiesUpTo(bmpHeader(kCapColour, kCapColour), s); });
            sized("refused_copies", true,
                  [](std::size_t s) { return copiesUpTo(bmpLargestHeader(), s); });
            single("pixels_past_end", false,
                   [] { return bmpHeader(kCapColour, kCapColour, 0x7FFFFFF0); });
            break;
        case kFormatWebP:
            sized("sides_by_size", false, [](std::size_t s) { return webpLossless(s); });
            sized("failed_copies", true,
                  [](std::size_t s) { return copiesUpTo(webpLossless(4096), s); });
            break;
        case kFormatWsq:
            sized("refused_copies", true,
                  [](std::size_t s) { return copiesUpTo(wsq(8192, 8192), s); });
            single("blank_cut", false, [] { return wsq(8192, 8192, true); });
            single("blank_whole", false, [] { return wsq(8192, 8192, true, true); });
            break;
        default:
            break;
    }
    return rows;
}

inline constexpr int kLayoutCodecs[] = {kFormatJpeg, kFormatPng, kFormatJpeg2000, kFormatTiff,
                                        kFormatGif,  kFormatBmp, kFormatWebP,     kFormatWsq};

}  // namespace imaging::test::hostile
