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
#include <cstring>

#include "HostileImages.h"
#include "LosslessWebPFiles.h"
#include "imaging/ImageCodecs.h"

namespace imaging::test::hostile {

// The file sizes each size-driven family is made at.
inline constexpr std::size_t kLayoutSizes[] = {4096, 16384, 65536};

// The side of a square colour image at the cap, and of a grey one.
inline constexpr std::uint16_t kCapColour = 6688;
inline constexpr std::uint16_t kCapGrey = 11584;

struct Layout {
    std::string name;  // codec, family, size
    int codec;         // the format whose rows these are
    bool search;       // through the dispatcher's buffer search, else the codec itself
    std::function<Bytes()> make;
    // The row is checked for its cost, and for not giving an image; which failure it earns
    // depends on where the budget stops it.
    bool anyFailure = false;
    // Read from a file by the library's file path rather than from memory.
    bool file = false;
};

// Copies of `unit` back to back up to `size` bytes, at least one.
inline Bytes copiesUpTo(const Bytes& unit, std::size_t size) {
    const std::size_t count =
        std::max<std::size_t>(1, size / std::max<std::size_t>(1, unit.size()));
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
    return static_cast<std::uint16_t>(std::min<double>(
        cap, std::floor(std::sqrt(static_cast<double>(size) / 2 * pixelsPerByte))));
}

// A progressive grey JPEG at the cap of as many DC scans as fit `size` bytes.
inline Bytes jpegScansUpTo(std::size_t size) {
    const int scans = static_cast<int>(std::max<std::size_t>(2, (size - 200) / 12));
    return jpeg(kCapGrey, kCapGrey, 1, true, scans);
}

// The sizes the chain, directory and text families are made at: a buffer search reads a
// chain from every position it starts at, so their cost grew with the square of the size.
inline constexpr std::size_t kChainSizes[] = {65536, 262144, 524288, 1048576, 4194304};

// A GIF header and a comment extension whose sub-blocks hold the next header: each sub-block
// ends on the next unit's length byte, so from every start the sub-blocks run to the end.
inline Bytes gifCommentChain(std::size_t size) {
    Bytes unit{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x00, 0, 0, 0x21, 0xFE};
    unit.push_back(static_cast<std::uint8_t>(unit.size()));  // the next unit, up to this byte
    return copiesUpTo(unit, size);
}

// BMP headers back to back, each of an image whose rows reach past the buffer's end: every
// start makes (and zeroes) an image as large as the rest of the buffer, then finds it short.
inline Bytes bmpShortChain(std::size_t size) {
    constexpr std::uint32_t kHeader = 54;
    Bytes unit{'B', 'M'};
    appendLe(unit, static_cast<std::uint32_t>(size + 1), 4);
    appendLe(unit, 0, 4);
    appendLe(unit, kHeader + 1024, 4);  // pixels after a grey table
    appendLe(unit, 40, 4);
    appendLe(unit, static_cast<std::uint32_t>(size), 4);  // width: a row the whole buffer long
    appendLe(unit, 1, 4);
    appendLe(unit, 1, 2);
    appendLe(unit, 8, 2);
    for (int i = 0; i < 6; ++i)
        appendLe(unit, 0, 4);
    return copiesUpTo(unit, size);
}

// A JFIF start whose APP0 segment holds the next start: from every start the markers run to
// the buffer's end.
inline Bytes jpegApp0Chain(std::size_t size) {
    return copiesUpTo(Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04}, size);
}

// The same with WSQ's start and comment markers.
inline Bytes wsqCommentChain(std::size_t size) {
    return copiesUpTo(Bytes{0xFF, 0xA0, 0xFF, 0xA8, 0x00, 0x04}, size);
}

// A codestream start and size segment, then a marker no decoder knows whose body is the next
// start and size segment: from every start the unknown markers run to the end.
inline Bytes j2kUnknownMarkerChain(std::size_t size) {
    Bytes head{0xFF, 0x4F};
    Bytes siz;
    appendBe(siz, 0, 2);
    for (std::uint32_t v : {64u, 64u, 0u, 0u, 64u, 64u, 0u, 0u})
        appendBe(siz, v, 4);
    appendBe(siz, 1, 2);
    append(siz, {0x07, 0x01, 0x01});
    appendSegment(head, 0xFF51, siz);
    Bytes unit = head;
    append(unit, {0xFF, 0x6F});
    appendBe(unit, static_cast<std::uint32_t>(head.size() + 2), 2);
    return copiesUpTo(unit, size);
}

// A PNG signature and header, then an ancillary chunk whose body and CRC are the next
// signature and header: from every signature the chunks run to the end.
inline Bytes pngAncillaryChain(std::size_t size) {
    Bytes unit{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes ihdr;
    appendBe(ihdr, 1, 4);
    appendBe(ihdr, 1, 4);
    append(ihdr, {8, 0, 0, 0, 0});
    appendPngChunk(unit, "IHDR", ihdr);
    const auto body = static_cast<std::uint32_t>(unit.size() - 4);
    appendBe(unit, body, 4);
    append(unit, {'p', 'r', 'V', 't'});
    return copiesUpTo(unit, size);
}

// A RIFF header and an extended-format chunk, then a chunk of no known kind whose body is
// the next header and extended chunk. Each RIFF size reaches the end of the buffer.
inline Bytes webpUnknownChunkChain(std::size_t size) {
    constexpr std::size_t kUnit = 12 + 18 + 8;
    Bytes out;
    while (out.size() + kUnit <= size) {
        append(out, {'R', 'I', 'F', 'F'});
        appendLe(out, static_cast<std::uint32_t>(size - out.size() - 4), 4);
        append(out, {'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'});
        appendLe(out, 10, 4);
        append(out, {0, 0, 0, 0, 63, 0, 0, 63, 0, 0});
        append(out, {'X', 'Y', 'Z', 'W'});
        appendLe(out, 30, 4);
    }
    out.resize(size, 0);
    return out;
}

// TIFF headers each pointing one entry further into one run of entries of distinct unknown
// tags, whose value fields make every directory `tags` entries long: every header has a
// directory of its own.
inline Bytes tiffDistinctDirectories(std::size_t size, std::uint16_t tags = 4000) {
    const std::size_t runBytes = std::size_t{12} * tags;
    const std::size_t headers = size > runBytes + 40 ? (size - runBytes - 8) / 20 : 1;
    const std::size_t run = 8 * headers + 2;  // the first entry, after a count
    Bytes out;
    for (std::size_t h = 0; h < headers; ++h) {
        append(out, {'I', 'I', 42, 0});
        appendLe(out, static_cast<std::uint32_t>(run - 2 + 12 * h - 8 * h), 4);
    }
    appendLe(out, tags, 2);
    for (std::size_t e = 0; e < headers + tags; ++e) {
        appendLe(out, static_cast<std::uint32_t>(32768 + e % 30000), 2);
        appendLe(out, 4, 2);  // one LONG
        appendLe(out, 1, 4);
        appendLe(out, static_cast<std::uint32_t>(tags) << 16, 4);  // and the next count
    }
    return out;
}

// A 1 x 1 grey PNG preceded by compressed text chunks of `type` (zTXt or iTXt), each inflating
// to `inflated` bytes, up to `size` bytes in all.
inline Bytes pngTextChunks(std::size_t size, const char* type, std::size_t inflated = 7900000) {
    Bytes out{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes ihdr;
    appendBe(ihdr, 1, 4);
    appendBe(ihdr, 1, 4);
    append(ihdr, {8, 0, 0, 0, 0});
    appendPngChunk(out, "IHDR", ihdr);
    const Bytes text(inflated, 'a');
    uLongf packedSize = compressBound(static_cast<uLong>(text.size()));
    Bytes packed(packedSize);
    compress2(packed.data(), &packedSize, text.data(), static_cast<uLong>(text.size()), 9);
    packed.resize(packedSize);
    Bytes body{'C', 'o', 'm', 'm', 'e', 'n', 't', 0};
    if (std::strcmp(type, "iTXt") == 0)
        append(body, {1, 0, 0, 0});  // compressed, method, no language, no keyword
    else
        append(body, {0});  // method
    body.insert(body.end(), packed.begin(), packed.end());
    const std::size_t tail = 12 + 13 + 12;
    while (out.size() + body.size() + 12 + tail <= size)
        appendPngChunk(out, type, body);
    uLongf idatSize = compressBound(2);
    Bytes idat(idatSize);
    const std::uint8_t row[2] = {0, 0x80};
    compress2(idat.data(), &idatSize, row, 2, 9);
    idat.resize(idatSize);
    appendPngChunk(out, "IDAT", idat);
    appendPngChunk(out, "IEND", {});
    return out;
}

// The families of every codec whose rows were quadratic in their size or held memory
// beyond their pixels: made at 64 KiB, 256 KiB, 512 KiB and 1 MiB.
inline std::vector<Layout> chainLayouts(int codec) {
    std::vector<Layout> rows;
    auto sized = [&](const char* family, bool search, std::function<Bytes(std::size_t)> make) {
        for (std::size_t size : kChainSizes)
            rows.push_back({std::string(family) + "_" + std::to_string(size / 1024) + "k", codec,
                            search, [make, size] { return make(size); }, search});
    };
    switch (codec) {
        case kFormatJpeg:
            sized("app0_chain", true, jpegApp0Chain);
            break;
        case kFormatWsq:
            sized("comment_chain", true, wsqCommentChain);
            break;
        case kFormatJpeg2000:
            sized("unknown_marker_chain", true, j2kUnknownMarkerChain);
            break;
        case kFormatPng:
            sized("ancillary_chain", true, pngAncillaryChain);
            sized("ztxt_to_limit", false, [](std::size_t s) { return pngTextChunks(s, "zTXt"); });
            sized("itxt_to_limit", false, [](std::size_t s) { return pngTextChunks(s, "iTXt"); });
            break;
        case kFormatWebP:
            sized("unknown_chunk_chain", true, webpUnknownChunkChain);
            break;
        case kFormatTiff:
            sized("distinct_directories", true,
                  [](std::size_t s) { return tiffDistinctDirectories(s); });
            break;
        case kFormatGif:
            sized("comment_chain", true, gifCommentChain);
            break;
        case kFormatBmp:
            sized("short_chain", true, bmpShortChain);
            break;
        default:
            break;
    }
    // The file path: the same bytes read from a file, a decode of their first image alone.
    const std::size_t rowsBefore = rows.size();
    for (std::size_t i = 0; i < rowsBefore; ++i) {
        if (!rows[i].search || rows[i].name.find("_1024k") == std::string::npos)
            continue;
        Layout file = rows[i];
        file.name += "_file";
        file.search = false;
        file.anyFailure = true;
        file.file = true;
        rows.push_back(std::move(file));
    }
    return rows;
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
            sized("refused_copies", true,
                  [](std::size_t s) { return copiesUpTo(j2kLayers(2048, 65535, 6), s); });
            // Past a few million samples the codestream must hold bytes for them: 16 KB of it
            // pays for a page of 8192 x 8192.
            sized("sides_at_cap", false,
                  [](std::size_t s) { return paddedTo(j2k(8192, 8192, 1, 8192, 8192), s); });
            single("many_tiles", false, [] { return j2k(4080, 4096, 1, 16, 16); });
            single("many_layers", false, [] { return j2kLayers(4096, 65535, 6); });
            // Code-blocks of the most bit-planes, every pass on a byte: refused at the cap from
            // the header; below the refusal, decoded (a run of the whole table only).
            single("most_passes_at_cap", false, [] { return j2kPassHeavy(kCapGrey, kCapGrey); });
            single("most_passes_below_refusal", false, [] { return j2kPassHeavy(9728, 9728); });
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
            // A lossless stream that names an entropy-code group for every 4 x 4 block.
            single("group_per_block", false, [] { return groupPerBlockWebP(1024); });
            // Group tables just within the memory of an image at the cap, and just past it.
            single("groups_below_refusal", false, [] { return groupPerBlockWebP(420); });
            single("groups_at_refusal", false, [] { return groupPerBlockWebP(428); });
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
