// Small files whose headers declare far more than their bytes hold, one builder per format,
// written byte by byte. Shared by the codec tests and the codec benchmarks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include <gif_lib.h>

#include <zlib.h>

#include "imaging/ImageCodecs.h"
#include "imaging/ImageRegistry.h"

namespace imaging::test::hostile {

using Bytes = std::vector<std::uint8_t>;

inline void appendBe(Bytes& out, std::uint32_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline void appendLe(Bytes& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline void append(Bytes& out, std::initializer_list<std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// A marker segment of JPEG or JPEG 2000: marker, big-endian length, body.
inline void appendSegment(Bytes& out, std::uint16_t marker, const Bytes& body) {
    appendBe(out, marker, 2);
    appendBe(out, static_cast<std::uint32_t>(body.size() + 2), 2);
    out.insert(out.end(), body.begin(), body.end());
}

// A JPEG of the given size whose entropy-coded data is two bytes a scan. Baseline: one scan
// of every component. Progressive: DC scans only (repeated `scans` times), so the decoder
// must keep every coefficient.
inline Bytes jpeg(std::uint16_t width, std::uint16_t height, int components, bool progressive,
                  int scans = 1, bool subsampled = false, bool ended = true) {
    Bytes out{0xFF, 0xD8};
    appendSegment(out, 0xFFE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
    Bytes dqt{0x00};
    dqt.insert(dqt.end(), 64, 0x01);
    appendSegment(out, 0xFFDB, dqt);
    Bytes sof{8};
    appendBe(sof, height, 2);
    appendBe(sof, width, 2);
    sof.push_back(static_cast<std::uint8_t>(components));
    for (int c = 0; c < components; ++c)
        append(sof, {static_cast<std::uint8_t>(c + 1),
                     static_cast<std::uint8_t>(subsampled && c == 0 ? 0x22 : 0x11), 0x00});
    appendSegment(out, progressive ? 0xFFC2 : 0xFFC0, sof);
    // One code of one bit in each table: a zero DC difference, an end of block.
    Bytes dht;
    for (std::uint8_t tableClass : {0x00, 0x10}) {
        dht.push_back(tableClass);
        dht.push_back(1);
        dht.insert(dht.end(), 15, 0);
        dht.push_back(0x00);
    }
    appendSegment(out, 0xFFC4, dht);
    Bytes sos{static_cast<std::uint8_t>(components)};
    for (int c = 0; c < components; ++c)
        append(sos, {static_cast<std::uint8_t>(c + 1), 0x00});
    append(sos, {0x00, static_cast<std::uint8_t>(progressive ? 0 : 63), 0x00});
    for (int scan = 0; scan < scans; ++scan) {
        appendSegment(out, 0xFFDA, sos);
        append(out, {0x00, 0x00});
    }
    if (ended)
        append(out, {0xFF, 0xD9});
    else
        out.pop_back();  // one byte of coded data, then whatever follows
    return out;
}

// A baseline JPEG whose one scan holds a single byte and which has no end marker: copied back
// to back, the next copy's start ends the scan, every row is put out (as zeros), and the copy
// then fails on the marker that follows.
inline Bytes jpegOpenScan(std::uint16_t width, std::uint16_t height, int components,
                          bool subsampled) {
    return jpeg(width, height, components, false, 1, subsampled, false);
}

// A JPEG 2000 main header: 8-bit components of the given image and tile size, five levels,
// code-blocks of 2^(exponent + 2) a side, the reversible wavelet.
inline Bytes j2kMainHeader(std::uint32_t width, std::uint32_t height, std::uint16_t components,
                           std::uint32_t tileWidth, std::uint32_t tileHeight,
                           std::uint8_t codeBlockExponent) {
    Bytes out{0xFF, 0x4F};
    Bytes siz;
    appendBe(siz, 0, 2);  // capabilities
    for (std::uint32_t v : {width, height, 0u, 0u, tileWidth, tileHeight, 0u, 0u})
        appendBe(siz, v, 4);
    appendBe(siz, components, 2);
    for (std::uint16_t c = 0; c < components; ++c)
        append(siz, {0x07, 0x01, 0x01});
    appendSegment(out, 0xFF51, siz);
    appendSegment(
        out, 0xFF52,
        {0x00, 0x00, 0x00, 0x01, 0x00, 0x05, codeBlockExponent, codeBlockExponent, 0x00, 0x01});
    Bytes qcd{0x40};
    qcd.insert(qcd.end(), 16, 0x48);
    appendSegment(out, 0xFF5C, qcd);
    return out;
}

// A raw JPEG 2000 codestream: 8-bit components of the given image and tile size, one
// tile-part of empty packets.
inline Bytes j2k(std::uint32_t width, std::uint32_t height, std::uint16_t components,
                 std::uint32_t tileWidth, std::uint32_t tileHeight,
                 std::uint8_t codeBlockExponent = 4, bool ended = true) {
    Bytes out = j2kMainHeader(width, height, components, tileWidth, tileHeight, codeBlockExponent);
    // Without an end marker the tile-part gives its length: its header and sixteen bytes.
    appendSegment(
        out, 0xFF90,
        {0x00, 0x00, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(ended ? 0 : 30), 0x00, 0x01});
    append(out, {0xFF, 0x93});
    out.insert(out.end(), 16, 0x00);
    if (ended)
        append(out, {0xFF, 0xD9});
    return out;
}
// A page of empty code-blocks in an encoder's layout: tiles of 1024 a side, each a tile-part of
// empty packets (one layer, six resolutions, one precinct each), some tens of bytes a tile.
inline Bytes j2kTiledBlank(std::uint32_t side, std::uint16_t components) {
    Bytes out = j2kMainHeader(side, side, components, 1024, 1024, 4);
    const std::uint32_t across = (side + 1023) / 1024;
    const std::uint32_t packets = 6u * components;
    for (std::uint32_t t = 0; t < across * across; ++t) {
        Bytes sot;
        appendBe(sot, t, 2);
        appendBe(sot, 14 + packets, 4);  // from the marker to the end of its data
        append(sot, {0x00, 0x01});
        appendSegment(out, 0xFF90, sot);
        append(out, {0xFF, 0x93});
        out.insert(out.end(), packets, 0x00);
    }
    append(out, {0xFF, 0xD9});
    return out;
}

// A square 8-bit grey codestream whose main header asks for the usual coding style, and whose
// one tile-part header overrides it: `levels` decomposition levels, code-blocks of
// 2^(exponent + 2) a side, and precincts of 2^precinctExponent a side when that is not
// negative (at least two a side past the first resolution).
inline Bytes j2kTilePartStyle(std::uint32_t side, std::uint8_t levels,
                              std::uint8_t codeBlockExponent, int precinctExponent = -1) {
    Bytes out = j2kMainHeader(side, side, 1, side, side, 4);
    Bytes tilePart;
    const bool precincts = precinctExponent >= 0;
    Bytes cod{static_cast<std::uint8_t>(precincts ? 1 : 0),
              0x00,
              0x00,
              0x01,
              0x00,
              levels,
              codeBlockExponent,
              codeBlockExponent,
              0x00,
              0x01};
    // Only the first resolution may have precincts of one sample; the others halve theirs.
    for (int r = 0; precincts && r <= levels; ++r)
        cod.push_back(static_cast<std::uint8_t>(std::max(r == 0 ? 0 : 1, precinctExponent) * 0x11));
    appendSegment(tilePart, 0xFF52, cod);
    Bytes tileQcd{0x40};
    tileQcd.insert(tileQcd.end(), 3u * levels + 1u, 0x48);
    appendSegment(tilePart, 0xFF5C, tileQcd);
    appendSegment(out, 0xFF90, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01});
    out.insert(out.end(), tilePart.begin(), tilePart.end());
    append(out, {0xFF, 0x93});
    out.insert(out.end(), 16, 0x00);
    append(out, {0xFF, 0xD9});
    return out;
}

// A square 8-bit grey codestream of `layers` quality layers and precincts of
// 2^precinctExponent a side at every resolution (five levels): a packet for every layer of
// every precinct, each empty.
inline Bytes j2kLayers(std::uint32_t side, std::uint16_t layers, std::uint8_t precinctExponent) {
    Bytes out{0xFF, 0x4F};
    Bytes siz;
    appendBe(siz, 0, 2);
    for (std::uint32_t v : {side, side, 0u, 0u, side, side, 0u, 0u})
        appendBe(siz, v, 4);
    appendBe(siz, 1, 2);
    append(siz, {0x07, 0x01, 0x01});
    appendSegment(out, 0xFF51, siz);
    constexpr std::uint8_t kLevels = 5;
    Bytes cod{0x01, 0x00};
    appendBe(cod, layers, 2);
    append(cod, {0x00, kLevels, 0x04, 0x04, 0x00, 0x01});
    for (int r = 0; r <= kLevels; ++r)
        cod.push_back(static_cast<std::uint8_t>(precinctExponent * 0x11));
    appendSegment(out, 0xFF52, cod);
    Bytes qcd{0x40};
    qcd.insert(qcd.end(), 3u * kLevels + 1u, 0x48);
    appendSegment(out, 0xFF5C, qcd);
    appendSegment(out, 0xFF90, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01});
    append(out, {0xFF, 0x93});
    out.insert(out.end(), 16, 0x00);
    append(out, {0xFF, 0xD9});
    return out;
}

// The bits of a JPEG 2000 packet header, most significant first; a byte after 0xFF holds
// seven bits, as the decoder reads them.
class PacketHeaderBits {
public:
    explicit PacketHeaderBits(Bytes& out) : out_(out) {}
    void put(unsigned value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            if (free_ == 0)
                byteOut();
            --free_;
            buffer_ |= ((value >> i) & 1U) << free_;
        }
    }
    void flush() {
        byteOut();
        if (free_ == 7)
            byteOut();
    }

private:
    void byteOut() {
        buffer_ = (buffer_ << 8) & 0xFFFF;
        free_ = buffer_ == 0xFF00 ? 7 : 8;
        out_.push_back(static_cast<std::uint8_t>(buffer_ >> 8));
    }
    Bytes& out_;
    unsigned buffer_ = 0;
    int free_ = 8;
};

// A grey codestream of one tile, no decomposition level and one precinct a code-block of 64 x
// 64, whose quantisation gives `bitPlanes` bit-planes (guard bits 2): every code-block is
// included in its one packet with `passes` coding passes (at most 164) on one byte of data.
inline Bytes j2kPassHeavy(std::uint32_t width, std::uint32_t height, unsigned bitPlanes = 30,
                          unsigned passes = 88) {
    Bytes out{0xFF, 0x4F};
    Bytes siz;
    appendBe(siz, 0, 2);
    for (std::uint32_t v : {width, height, 0u, 0u, width, height, 0u, 0u})
        appendBe(siz, v, 4);
    appendBe(siz, 1, 2);
    append(siz, {0x07, 0x01, 0x01});
    appendSegment(out, 0xFF51, siz);
    // Precincts given, layer-resolution order, one layer, no levels, blocks of 64, 5-3, 64 x 64.
    appendSegment(out, 0xFF52, {0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x04, 0x04, 0x00, 0x01, 0x66});
    appendSegment(out, 0xFF5C,
                  {0x40, static_cast<std::uint8_t>((bitPlanes + 1 - 2) << 3)});  // no quantisation
    appendSegment(out, 0xFF90, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01});
    append(out, {0xFF, 0x93});
    const std::uint32_t blocks = ((width + 63) / 64) * ((height + 63) / 64);
    // The length of a block's data takes 3 + floor(log2(passes)) bits.
    int lengthBits = 3;
    for (unsigned n = passes; n > 1; n >>= 1)
        ++lengthBits;
    for (std::uint32_t b = 0; b < blocks; ++b) {
        PacketHeaderBits bits(out);
        bits.put(1, 1);  // not empty
        bits.put(1, 1);  // included in this layer
        bits.put(1, 1);  // no bit-plane missing
        // The count of passes: 37 to 164 in nine ones and seven bits.
        bits.put(0x1FF, 9);
        bits.put(passes - 37, 7);
        bits.put(0, 1);  // the length's bits as they were
        bits.put(1, lengthBits);
        bits.flush();
        out.push_back(0x00);
    }
    append(out, {0xFF, 0xD9});
    return out;
}

// A GIF whose logical screen has the given size, holding one frame that declares the given
// size and codes one pixel.
inline Bytes gif(std::uint16_t screenWidth, std::uint16_t screenHeight,
                 std::uint16_t frameWidth = 1, std::uint16_t frameHeight = 1) {
    Bytes out{'G', 'I', 'F', '8', '9', 'a'};
    appendLe(out, screenWidth, 2);
    appendLe(out, screenHeight, 2);
    append(out, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF});  // two colours
    append(out, {0x2C, 0, 0, 0, 0});
    appendLe(out, frameWidth, 2);
    appendLe(out, frameHeight, 2);
    out.push_back(0x00);
    append(out, {0x02, 0x02, 0x44, 0x01, 0x00, 0x3B});
    return out;
}

struct TiffEntry {
    std::uint16_t tag;
    std::uint16_t type;  // 3 SHORT, 4 LONG
    std::uint32_t value;
};

// A little-endian directory at `offset`: the entries, then no next directory.
inline void appendTiffDirectory(Bytes& out, const std::vector<TiffEntry>& entries) {
    appendLe(out, static_cast<std::uint32_t>(entries.size()), 2);
    for (const TiffEntry& e : entries) {
        appendLe(out, e.tag, 2);
        appendLe(out, e.type, 2);
        appendLe(out, 1, 4);
        appendLe(out, e.value, 4);
    }
    appendLe(out, 0, 4);
}

// A Deflate-compressed grey TIFF of the given size in one strip, or in one tile of the
// given size when tileWidth is not 0; sixteen bytes of damaged data either way, which the
// RGBA reader, told not to stop on errors, renders as an image.
inline Bytes tiff(std::uint32_t width, std::uint32_t height, std::uint32_t tileWidth = 0,
                  std::uint32_t tileHeight = 0) {
    const bool tiled = tileWidth != 0;
    std::vector<TiffEntry> entries = {
        {256, 4, width}, {257, 4, height}, {258, 3, 8}, {259, 3, 8}, {262, 3, 1},
    };
    if (tiled)
        entries.insert(
            entries.end(),
            {{277, 3, 1}, {322, 4, tileWidth}, {323, 4, tileHeight}, {324, 4, 0}, {325, 4, 16}});
    else
        entries.insert(entries.end(), {{273, 4, 0}, {277, 3, 1}, {278, 4, height}, {279, 4, 16}});
    // The pixel data follows the directory.
    const auto dataOffset = static_cast<std::uint32_t>(8 + 2 + 12 * entries.size() + 4);
    for (TiffEntry& e : entries)
        if (e.tag == 273 || e.tag == 324)
            e.value = dataOffset;
    Bytes out{'I', 'I', 42, 0, 8, 0, 0, 0};
    appendTiffDirectory(out, entries);
    out.insert(out.end(), 16, 0x80);
    return out;
}

// An uncompressed grey TIFF of one strip whose directory also holds `unknown` private tags
// libtiff does not know: it makes a field for each and sorts it in with the others.
inline Bytes tiffWithUnknownTags(std::uint32_t width, std::uint32_t height, int unknown) {
    std::vector<TiffEntry> entries = {{256, 4, width}, {257, 4, height}, {258, 3, 8},
                                      {259, 3, 1},     {262, 3, 1},      {273, 4, 0},
                                      {277, 3, 1},     {278, 4, height}, {279, 4, width * height}};
    for (int t = 0; t < unknown; ++t)
        entries.push_back({static_cast<std::uint16_t>(40000 + t), 3, 7});
    const auto dataOffset = static_cast<std::uint32_t>(8 + 2 + 12 * entries.size() + 4);
    entries[5].value = dataOffset;
    Bytes out{'I', 'I', 42, 0, 8, 0, 0, 0};
    appendTiffDirectory(out, entries);
    out.insert(out.end(), std::size_t{width} * height, 0x60);
    return out;
}

// A grey JPEG-compressed TIFF of `rowsPerStrip`-row strips that all point at one JPEG of
// `scans` scans (a strip's worth): a few kilobytes, each strip decoded scan by scan.
inline Bytes tiffJpegStrips(std::uint32_t width, std::uint32_t height, std::uint32_t rowsPerStrip,
                            int scans) {
    const Bytes strip = jpeg(static_cast<std::uint16_t>(width),
                             static_cast<std::uint16_t>(rowsPerStrip), 1, true, scans);
    const std::uint32_t strips = (height + rowsPerStrip - 1) / rowsPerStrip;
    std::vector<TiffEntry> entries = {
        {256, 4, width}, {257, 4, height},       {258, 3, 8}, {259, 3, 7}, {262, 3, 1}, {273, 4, 0},
        {277, 3, 1},     {278, 4, rowsPerStrip}, {279, 4, 0},
    };
    // The directory, then the offsets and the byte counts (LONG arrays), then the one JPEG.
    const auto arrays = static_cast<std::uint32_t>(8 + 2 + 12 * entries.size() + 4);
    const std::uint32_t data = arrays + 8 * strips;
    Bytes out{'I', 'I', 42, 0, 8, 0, 0, 0};
    appendLe(out, static_cast<std::uint32_t>(entries.size()), 2);
    for (const TiffEntry& e : entries) {
        appendLe(out, e.tag, 2);
        appendLe(out, e.type, 2);
        const bool array = e.tag == 273 || e.tag == 279;
        appendLe(out, array ? strips : 1, 4);
        appendLe(out, e.tag == 273 ? arrays : e.tag == 279 ? arrays + 4 * strips : e.value, 4);
    }
    appendLe(out, 0, 4);
    for (std::uint32_t i = 0; i < strips; ++i)
        appendLe(out, data, 4);
    for (std::uint32_t i = 0; i < strips; ++i)
        appendLe(out, static_cast<std::uint32_t>(strip.size()), 4);
    out.insert(out.end(), strip.begin(), strip.end());
    return out;
}

// A blank grey GIF of the given size, written by the codec itself.
inline Bytes blankGif(std::uint16_t width, std::uint16_t height) {
    // Written with giflib itself: the codec refuses a frame whose 24-bit image passes the cap.
    Bytes out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, [](GifFileType* file, const GifByteType* data, int n) {
        auto* bytes = static_cast<Bytes*>(file->UserData);
        bytes->insert(bytes->end(), data, data + n);
        return n;
    }, &error);
    if (gif == nullptr)
        return {};
    const GifColorType colours[2] = {{0, 0, 0}, {255, 255, 255}};
    ColorMapObject* map = GifMakeMapObject(2, colours);
    bool written = EGifPutScreenDesc(gif, width, height, 1, 0, map) == GIF_OK &&
                   EGifPutImageDesc(gif, 0, 0, width, height, false, nullptr) == GIF_OK;
    std::vector<GifPixelType> line(width, 0);
    for (int y = 0; written && y < height; ++y)
        written = EGifPutLine(gif, line.data(), width) == GIF_OK;
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    return written ? out : Bytes{};
}

// A blank GIF frame of the given size whose logical screen is smaller: written by the codec
// itself, then the screen descriptor changed.
inline Bytes gifFrameOverScreen(std::uint16_t frameSide, std::uint16_t screenWidth,
                                std::uint16_t screenHeight) {
    Bytes out = blankGif(frameSide, frameSide);
    if (out.size() < 10)
        return {};
    out[6] = static_cast<std::uint8_t>(screenWidth);
    out[7] = static_cast<std::uint8_t>(screenWidth >> 8);
    out[8] = static_cast<std::uint8_t>(screenHeight);
    out[9] = static_cast<std::uint8_t>(screenHeight >> 8);
    return out;
}

// `copies` copies of `file` back to back.
inline Bytes repeated(const Bytes& file, int copies) {
    Bytes out;
    for (int i = 0; i < copies; ++i)
        out.insert(out.end(), file.begin(), file.end());
    return out;
}

// A BMP header of the largest sides and bit count its fields hold, over no pixels.
inline Bytes bmpLargestHeader() {
    Bytes out{'B', 'M'};
    appendLe(out, 0, 4);
    appendLe(out, 0, 4);
    appendLe(out, 54, 4);
    appendLe(out, 40, 4);
    appendLe(out, 0x7FFFFFFF, 4);
    appendLe(out, 0x7FFFFFFF, 4);
    appendLe(out, 1, 2);
    appendLe(out, 0xFFFF, 2);
    appendLe(out, 0, 4);  // BI_RGB
    appendLe(out, 0, 4);  // no size: detection then takes any layout
    appendLe(out, 3780, 4);
    appendLe(out, 3780, 4);
    appendLe(out, 0, 4);
    appendLe(out, 0, 4);
    out.push_back(0);
    return out;
}

// A small PNG written by the codec, with a chunk after its header that declares 608 MB and
// holds a few bytes.
inline Bytes pngLongChunk() {
    const int stride = static_cast<int>(imageStride(8, 8));
    RawImageContainer* image = CreateRawImage(8, 8, 8, stride * 8, 0, 0);
    void* data = nullptr;
    int size = 0;
    CodecForFormat(kFormatPng)->WriteBuffer(&data, &size, 0, image);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    Bytes out(bytes, bytes + size);
    ReleaseImageBlock(data);
    ReleaseRawImage(image);
    constexpr std::size_t kAfterHeader = 8 + 25;  // the signature, then IHDR
    if (out.size() < kAfterHeader)
        return {};
    Bytes chunk;
    appendBe(chunk, 0x26000000, 4);
    append(chunk, {'s', 'C', 'A', 'L', 1, '3', '7', '8', '0', 0});
    out.insert(out.begin() + kAfterHeader, chunk.begin(), chunk.end());
    return out;
}

// A PNG chunk: length, type, body, CRC.
inline void appendPngChunk(Bytes& out, const char* type, const Bytes& body) {
    appendBe(out, static_cast<std::uint32_t>(body.size()), 4);
    Bytes typed(type, type + 4);
    typed.insert(typed.end(), body.begin(), body.end());
    out.insert(out.end(), typed.begin(), typed.end());
    appendBe(out,
             static_cast<std::uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))),
             4);
}

// A blank PNG of the given bit depth (1, 2, 4 or 8) over a palette of two colours, plain or
// Adam7, whose compressed data is `rowsShort` rows shorter than the image needs (0: whole).
// A bilevel page compresses to a few kilobytes and is put out as 24-bit colour.
inline Bytes pngPalette(std::uint32_t width, std::uint32_t height, int bitDepth, bool adam7,
                        std::uint32_t rowsShort) {
    Bytes out{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes ihdr;
    appendBe(ihdr, width, 4);
    appendBe(ihdr, height, 4);
    append(ihdr, {static_cast<std::uint8_t>(bitDepth), 3, 0, 0, static_cast<std::uint8_t>(adam7)});
    appendPngChunk(out, "IHDR", ihdr);
    appendPngChunk(out, "PLTE", {0, 0, 0, 255, 255, 255});
    // Rows of each pass (one pass when plain), each a filter byte and its packed samples.
    const int kStartX[] = {0, 4, 0, 2, 0, 1, 0};
    const int kStartY[] = {0, 0, 4, 0, 2, 0, 1};
    const int kStepX[] = {8, 8, 4, 4, 2, 2, 1};
    const int kStepY[] = {8, 8, 8, 4, 4, 2, 2};
    std::uint64_t raw = 0;
    std::uint64_t lastRow = 0;
    for (int pass = 0; pass < (adam7 ? 7 : 1); ++pass) {
        const std::uint64_t w =
            adam7 ? (width + kStepX[pass] - 1 - kStartX[pass]) / kStepX[pass] : width;
        const std::uint64_t h =
            adam7 ? (height + kStepY[pass] - 1 - kStartY[pass]) / kStepY[pass] : height;
        if (w == 0 || h == 0)
            continue;
        lastRow = 1 + (w * bitDepth + 7) / 8;
        raw += h * lastRow;
    }
    raw -= std::min<std::uint64_t>(raw, rowsShort * lastRow);
    const Bytes zeros(static_cast<std::size_t>(raw), 0);
    uLongf packed = compressBound(static_cast<uLong>(zeros.size()));
    Bytes idat(packed);
    compress2(idat.data(), &packed, zeros.data(), static_cast<uLong>(zeros.size()), 9);
    idat.resize(packed);
    appendPngChunk(out, "IDAT", idat);
    appendPngChunk(out, "IEND", {});
    return out;
}

// A blank GIF of the given size written by the codec, its image data cut `cut` bytes before
// the end (the trailer stays): the decoder runs out of codes in the last rows.
inline Bytes gifCutShort(std::uint16_t width, std::uint16_t height, std::size_t cut) {
    Bytes out = blankGif(width, height);
    if (out.size() < cut + 64)
        return {};
    out.erase(out.end() - 1 - static_cast<std::ptrdiff_t>(cut), out.end() - 1);
    return out;
}

// `count` bytes of 'II*\0' repeated: a TIFF header at every fourth byte, each pointing at a
// first directory (0x002A4949) far past the end.
inline Bytes tiffHeadersPastTheEnd(std::size_t count) {
    Bytes out;
    while (out.size() < count)
        append(out, {'I', 'I', 42, 0});
    out.resize(count);
    return out;
}

// A blank bilevel page in CCITT Group 4: every row is one vertical-mode code of one bit, the
// same as the white row above it, so the page takes a bit a row.
// In another orientation than top-down (4: bottom-up) when `orientation` is not 1.
inline Bytes tiffG4BlankPage(std::uint32_t width, std::uint32_t height,
                             std::uint16_t orientation = 1) {
    const std::uint32_t dataBytes = (height + 7) / 8;
    std::vector<TiffEntry> entries = {
        {256, 4, width}, {257, 4, height}, {258, 3, 1},      {259, 3, 4},         {262, 3, 0},
        {273, 4, 0},     {277, 3, 1},      {278, 4, height}, {279, 4, dataBytes},
    };
    if (orientation != 1)
        entries.insert(entries.begin() + 6, {274, 3, orientation});
    const auto dataOffset = static_cast<std::uint32_t>(8 + 2 + 12 * entries.size() + 4);
    for (TiffEntry& e : entries)
        if (e.tag == 273)
            e.value = dataOffset;
    Bytes out{'I', 'I', 42, 0, 8, 0, 0, 0};
    appendTiffDirectory(out, entries);
    out.insert(out.end(), dataBytes, 0xFF);
    return out;
}

inline Bytes tiffG4BlankPage(std::uint32_t side) {
    return tiffG4BlankPage(side, side);
}

// `headers` TIFF headers, eight bytes apart, all pointing at one directory after them of
// `unknownTags` private tags that no reader knows.
inline Bytes tiffHeadersOverOneDirectory(int headers, int unknownTags) {
    Bytes out;
    const auto directory = static_cast<std::uint32_t>(8 * headers);
    for (int h = 0; h < headers; ++h) {
        append(out, {'I', 'I', 42, 0});
        appendLe(out, directory - static_cast<std::uint32_t>(out.size() - 4), 4);
    }
    std::vector<TiffEntry> entries;
    for (int t = 0; t < unknownTags; ++t)
        entries.push_back({static_cast<std::uint16_t>(60000 + t), 3, 0});
    appendTiffDirectory(out, entries);
    return out;
}

// A real WSQ stream whose frame header is changed to the given size and whose coded data
// is cut to a few bytes after the first block header, or kept whole when `whole`. A blank
// picture is coded with no coefficient at all: its quantisation table is all zero.
inline Bytes wsq(std::uint16_t width, std::uint16_t height, bool blank = false,
                 bool whole = false) {
    constexpr int kSide = 96;
    const int stride = static_cast<int>(imageStride(8, kSide));
    RawImageContainer* image = CreateRawImage(8, kSide, kSide, stride * kSide, 19685, 19685);
    for (int i = 0; i < stride * kSide; ++i)
        image->bits[i] = blank ? 200 : static_cast<unsigned char>((i * 37) ^ (i >> 5));
    void* data = nullptr;
    int size = 0;
    CodecForFormat(kFormatWsq)->WriteBuffer(&data, &size, 0, image);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    Bytes out(bytes, bytes + size);
    ReleaseImageBlock(data);
    ReleaseRawImage(image);
    // Walk the segments: SOI, then marker, length, body up to the first block.
    std::size_t at = 2;
    while (at + 4 <= out.size()) {
        const unsigned marker = (out[at] << 8) | out[at + 1];
        const std::size_t length = (out[at + 2] << 8) | out[at + 3];
        if (marker == 0xFFA2) {  // frame header: black, white, height, width
            out[at + 6] = static_cast<std::uint8_t>(height >> 8);
            out[at + 7] = static_cast<std::uint8_t>(height);
            out[at + 8] = static_cast<std::uint8_t>(width >> 8);
            out[at + 9] = static_cast<std::uint8_t>(width);
        }
        if (marker == 0xFFA3 && whole)
            return out;
        if (marker == 0xFFA3) {  // first block: keep its header and eight coded bytes
            out.resize(at + 2 + length + 8);
            append(out, {0xFF, 0xA1});
            return out;
        }
        at += 2 + length;
    }
    return whole ? out : Bytes{};
}

}  // namespace imaging::test::hostile
