// JPEG 2000 codec: OpenJPEG over memory streams.
#include "imaging/CJpg2KImageCodec.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include <openjpeg.h>
#include <cstdlib>
#include <vector>

#include "ByteOrder.h"
#include "CodecOutput.h"
#include "imaging/FormatDetection.h"
#include "imaging/ImageOperations.h"
#include "imaging/ImageRegistry.h"
#include "imaging/WorkBudget.h"
#include "DrawnInput.h"

namespace imaging {
namespace {

// The codestream's resolution boxes are not read: every image and its information report
// 300 dpi.
constexpr std::int32_t kInfoPpm = 11811;

// Output of the encoder: grown as OpenJPEG writes, seeks back over its boxes and skips
// ahead, up to the image size cap.
struct J2kOutput {
    unsigned char* data = nullptr;  // malloc'ed
    std::uint64_t capacity = 0;
    std::uint64_t position = 0;
    std::uint64_t end = 0;  // the furthest byte written
};

bool reach(J2kOutput& s, std::uint64_t size) {
    if (size <= s.capacity)
        return true;
    if (size > static_cast<std::uint64_t>(kMaxImageBytes))
        return false;
    const std::uint64_t capacity =
        std::min<std::uint64_t>(std::max<std::uint64_t>(size, 2 * s.capacity + 65536),
                                static_cast<std::uint64_t>(kMaxImageBytes));
    void* grown = std::realloc(s.data, static_cast<std::size_t>(capacity));
    if (grown == nullptr)
        return false;
    s.data = static_cast<unsigned char*>(grown);
    std::memset(s.data + s.capacity, 0, static_cast<std::size_t>(capacity - s.capacity));
    s.capacity = capacity;
    return true;
}

OPJ_SIZE_T streamWrite(void* buffer, OPJ_SIZE_T n, void* user) {
    auto& s = *static_cast<J2kOutput*>(user);
    if (!reach(s, s.position + n))
        return static_cast<OPJ_SIZE_T>(-1);
    std::memcpy(s.data + s.position, buffer, n);
    s.position += n;
    s.end = std::max(s.end, s.position);
    return n;
}

OPJ_OFF_T streamSkip(OPJ_OFF_T n, void* user) {
    auto& s = *static_cast<J2kOutput*>(user);
    if (n < 0 || !reach(s, s.position + static_cast<std::uint64_t>(n)))
        return -1;
    s.position += static_cast<std::uint64_t>(n);
    return n;
}

OPJ_BOOL streamSeek(OPJ_OFF_T offset, void* user) {
    auto& s = *static_cast<J2kOutput*>(user);
    if (offset < 0 || !reach(s, static_cast<std::uint64_t>(offset)))
        return OPJ_FALSE;
    s.position = static_cast<std::uint64_t>(offset);
    return OPJ_TRUE;
}

void keepUserData(void*) {}

// Input: every byte OpenJPEG reads or skips is drawn from the call's budget, in pieces no
// larger than it needs for the markers it is reading.
constexpr OPJ_SIZE_T kReadPiece = 65536;

OPJ_SIZE_T j2kDrawnRead(void* buffer, OPJ_SIZE_T n, void* user) {
    const std::size_t got = static_cast<DrawnInput*>(user)->read(buffer, n);
    return got == 0 ? static_cast<OPJ_SIZE_T>(-1) : got;
}

OPJ_OFF_T j2kDrawnSkip(OPJ_OFF_T n, void* user) {
    auto* input = static_cast<DrawnInput*>(user);
    if (n < 0)
        return -1;
    const std::size_t skipped = input->skip(static_cast<std::uint64_t>(n));
    return input->refused() ? -1 : static_cast<OPJ_OFF_T>(skipped);
}

OPJ_BOOL j2kDrawnSeek(OPJ_OFF_T offset, void* user) {
    return offset >= 0 && static_cast<DrawnInput*>(user)->seek(static_cast<std::uint64_t>(offset))
               ? OPJ_TRUE
               : OPJ_FALSE;
}

struct StreamDestroy {
    void operator()(opj_stream_t* stream) const noexcept { opj_stream_destroy(stream); }
};
struct CodecDestroy {
    void operator()(opj_codec_t* codec) const noexcept { opj_destroy_codec(codec); }
};
struct ImageDestroy {
    void operator()(opj_image_t* image) const noexcept { opj_image_destroy(image); }
};
using StreamPtr = std::unique_ptr<opj_stream_t, StreamDestroy>;
using CodecPtr = std::unique_ptr<opj_codec_t, CodecDestroy>;
using ImagePtr = std::unique_ptr<opj_image_t, ImageDestroy>;

StreamPtr openOutput(J2kOutput& user) {
    StreamPtr stream(opj_stream_default_create(OPJ_FALSE));
    if (!stream)
        return stream;
    opj_stream_set_user_data(stream.get(), &user, keepUserData);
    opj_stream_set_write_function(stream.get(), streamWrite);
    opj_stream_set_skip_function(stream.get(), streamSkip);
    opj_stream_set_seek_function(stream.get(), streamSeek);
    return stream;
}

StreamPtr openJ2kInput(DrawnInput& input) {
    StreamPtr stream(opj_stream_create(kReadPiece, OPJ_TRUE));
    if (!stream)
        return stream;
    opj_stream_set_user_data(stream.get(), &input, keepUserData);
    opj_stream_set_user_data_length(stream.get(), input.size());
    opj_stream_set_read_function(stream.get(), j2kDrawnRead);
    opj_stream_set_skip_function(stream.get(), j2kDrawnSkip);
    opj_stream_set_seek_function(stream.get(), j2kDrawnSeek);
    return stream;
}

// OPJ_CODEC_UNKNOWN when the bytes start neither a JP2 file nor a codestream.
OPJ_CODEC_FORMAT codecKind(const unsigned char* data, unsigned size) {
    if (data == nullptr || size <= 12)
        return OPJ_CODEC_UNKNOWN;
    if (data[0] == 0xFF && data[1] == 0x4F && data[2] == 0xFF && data[3] == 0x51)
        return OPJ_CODEC_J2K;
    return looksLikeJpeg2000(data) ? OPJ_CODEC_JP2 : OPJ_CODEC_UNKNOWN;
}

// Where the codestream starts: at the first byte, or in a JP2 file's codestream box.
bool findCodestream(const unsigned char* data, std::uint64_t size, std::uint64_t& start,
                    std::uint64_t& walked) {
    if (size >= 4 && data[0] == 0xFF && data[1] == 0x4F) {
        start = 0;
        return true;
    }
    constexpr std::uint32_t kCodestreamBox = 0x6A703263;  // "jp2c"
    std::uint64_t at = 0;
    while (at + 8 <= size) {
        std::uint64_t length = loadBe32(data + at);
        std::uint64_t header = 8;
        if (length == 1) {
            if (at + 16 > size)
                return false;
            length = (std::uint64_t{loadBe32(data + at + 8)} << 32) | loadBe32(data + at + 12);
            header = 16;
        } else if (length == 0) {
            length = size - at;  // the last box runs to the end
        }
        walked = at + header;
        if (length < header || length > size - at)
            return false;
        if (loadBe32(data + at + 4) == kCodestreamBox) {
            start = at + header;
            return true;
        }
        at += length;
    }
    return false;
}

// What a codestream's headers declare, read before OpenJPEG sets anything up: the library
// reserves per-tile and per-component state while it reads the header, and for decoding
// 32-bit planes of the whole image and a record per code-block.
struct CodestreamGeometry {
    std::uint64_t width;
    std::uint64_t height;
    std::uint32_t components;
    std::uint64_t tiles;
    std::uint64_t columns;  // of the tile grid
    std::uint64_t rows;
    std::uint64_t tileSamples;    // of the largest tile, every component
    std::uint64_t codeBlockArea;  // the smallest any coding style gives, main or tile-part
    unsigned levels;              // the most decomposition levels any coding style asks for
    unsigned layers;              // the most quality layers any coding style asks for
    int precinctWidthExponent;    // the smallest precinct any coding style gives
    int precinctHeightExponent;
    std::uint64_t bytes;        // of the codestream, from its start to the end of the data
    std::uint64_t headerBytes;  // of the file, up to where the pre-parse stopped reading
    // The bit-planes a code-block of the quantisation may code, averaged over the bands by
    // their share of the samples; the most any quantisation segment gives.
    double bitPlanes;
    unsigned roiShift;  // the largest region-of-interest shift, which adds bit-planes
};

// Precincts of 2^15 a side, unless a coding style gives its own.
constexpr int kDefaultPrecinctExponent = 15;

// A coding style's parameters (decomposition levels, code-block width and height exponents,
// style, transform, then a precinct size a resolution when `precincts`), folded into the
// geometry. A precinct smaller than the code-block cuts the code-blocks to its size: the
// library halves it for the bands of every resolution but the first.
bool foldCodingStyle(const unsigned char* style, std::uint64_t length, bool precincts,
                     CodestreamGeometry& g) {
    if (length < 5)
        return false;
    const unsigned levels = style[0];
    int widthExponent = (style[1] & 0x0F) + 2;
    int heightExponent = (style[2] & 0x0F) + 2;
    int smallest = widthExponent + heightExponent;
    if (precincts) {
        if (length < 5 + std::uint64_t{levels} + 1)
            return false;
        for (unsigned r = 0; r <= levels; ++r) {
            const int cut = r == 0 ? 0 : 1;
            const int w = std::max(0, std::min(widthExponent, (style[5 + r] & 0x0F) - cut));
            const int h = std::max(0, std::min(heightExponent, (style[5 + r] >> 4) - cut));
            smallest = std::min(smallest, w + h);
            g.precinctWidthExponent = std::min(g.precinctWidthExponent, style[5 + r] & 0x0F);
            g.precinctHeightExponent = std::min(g.precinctHeightExponent, style[5 + r] >> 4);
        }
    }
    const std::uint64_t area = std::uint64_t{1} << smallest;
    if (g.codeBlockArea == 0 || area < g.codeBlockArea)
        g.codeBlockArea = area;
    g.levels = std::max(g.levels, levels);
    return true;
}

// The decoder codes at most this many bit-planes of a code-block, and refuses a block of more.
constexpr unsigned kMaxBitPlanes = 30;

// A quantisation segment's parameters (style and guard bits, then an exponent a band), folded
// into the geometry: a band codes up to guard bits + exponent - 1 bit-planes. Bands are listed
// from the lowest resolution (its low band, then three a decomposition level, the deepest
// first); a band of level d holds 4^-d of the samples, the lowest band 4^-levels. Bands the
// segment does not list count at its most.
void foldQuantisation(const unsigned char* q, std::uint64_t length, CodestreamGeometry& g) {
    if (length < 2)
        return;
    const unsigned guard = q[0] >> 5;
    const unsigned style = q[0] & 0x1F;
    const std::uint64_t bandBytes = style == 0 ? 1 : 2;
    // A derived quantisation gives the lowest band's exponent, the largest of any band's.
    const std::uint64_t bands = style == 1 ? 1 : (length - 1) / bandBytes;
    if (bands == 0)
        return;
    auto planes = [&](std::uint64_t band) {
        // The exponent is the top five bits of the band's byte or 16-bit value.
        const unsigned exponent = q[1 + band * bandBytes] >> 3;
        return std::min<unsigned>(kMaxBitPlanes, guard + exponent == 0 ? 0 : guard + exponent - 1);
    };
    const std::uint64_t levels = (bands - 1) / 3;
    double most = 0;
    for (std::uint64_t b = 0; b < bands; ++b)
        most = std::max<double>(most, planes(b));
    double weighted = 0;
    double covered = 0;
    for (std::uint64_t b = 0; b < bands && levels < 64; ++b) {
        const std::uint64_t level = b == 0 ? levels : levels - (b - 1) / 3;
        const double share = std::ldexp(1.0, -2 * static_cast<int>(level));
        weighted += share * planes(b);
        covered += share;
    }
    weighted += std::max(0.0, 1.0 - covered) * most;
    g.bitPlanes = std::max(g.bitPlanes, weighted);
}

// Folds in the COD, COC, QCD, QCC and RGN segments of one header, main or tile-part, from `at`
// up to the marker that ends it; `at` is left on that marker, or past the data when it is cut.
bool readCodingStyles(const unsigned char* p, std::uint64_t size, std::uint64_t& at,
                      unsigned endMarker, CodestreamGeometry& g) {
    const std::uint64_t componentBytes = g.components < 257 ? 1 : 2;
    while (at + 4 <= size) {
        const unsigned marker = loadBe16(p + at);
        if (marker == endMarker)
            return true;
        const std::uint64_t length = loadBe16(p + at + 2);
        if (length < 2 || at + 2 + length > size)
            return false;
        const unsigned char* body = p + at + 4;
        const std::uint64_t bodyLength = length - 2;
        if (marker == 0xFF52 && bodyLength >= 5) {
            g.layers = std::max<unsigned>(g.layers, loadBe16(body + 2));
            if (!foldCodingStyle(body + 5, bodyLength - 5, (body[0] & 1) != 0, g))
                return false;
        }
        if (marker == 0xFF53 && bodyLength >= componentBytes + 1 &&
            !foldCodingStyle(body + componentBytes + 1, bodyLength - componentBytes - 1,
                             (body[componentBytes] & 1) != 0, g))
            return false;
        if (marker == 0xFF5C)
            foldQuantisation(body, bodyLength, g);
        if (marker == 0xFF5D && bodyLength > componentBytes)
            foldQuantisation(body + componentBytes, bodyLength - componentBytes, g);
        if (marker == 0xFF5E && bodyLength >= componentBytes + 2)
            g.roiShift = std::max<unsigned>(g.roiShift, body[componentBytes + 1]);
        at += 2 + length;
    }
    return true;  // a cut codestream: the decode finds out
}

// The main header, then every tile-part's header: a tile-part may override the coding style.
bool readAllCodingStyles(const unsigned char* p, std::uint64_t size, std::uint64_t at,
                         CodestreamGeometry& g) {
    // Where reading stopped, whichever way it ends.
    struct Reached {
        CodestreamGeometry& g;
        const std::uint64_t& at;
        std::uint64_t header = 0;
        ~Reached() { g.headerBytes += std::max(at, header); }
    } reached{g, at};
    constexpr unsigned kSot = 0xFF90;
    constexpr unsigned kSod = 0xFF93;
    g.codeBlockArea = 0;
    g.levels = 0;
    g.layers = 1;
    g.bitPlanes = 0;
    g.roiShift = 0;
    g.precinctWidthExponent = kDefaultPrecinctExponent;
    g.precinctHeightExponent = kDefaultPrecinctExponent;
    if (!readCodingStyles(p, size, at, kSot, g))
        return false;
    while (at + 12 <= size && loadBe16(p + at) == kSot) {
        const std::uint64_t tilePart = loadBe32(p + at + 6);
        std::uint64_t& header = reached.header;
        header = at + 12;
        if (!readCodingStyles(p, size, header, kSod, g))
            return false;
        if (tilePart == 0)  // runs to the end of the codestream
            break;
        if (tilePart < 14)
            return false;
        if (tilePart > size - at)
            break;
        at += tilePart;
    }
    return g.codeBlockArea != 0;
}

bool readGeometry(const unsigned char* data, std::uint64_t size, CodestreamGeometry& g) {
    std::uint64_t start = 0;
    std::uint64_t walked = 0;
    if (!findCodestream(data, size, start, walked) || size - start < 44) {
        // The boxes walked were read all the same.
        drawDecodeWork(walked, DecodeWork::BytesRead);
        return false;
    }
    const unsigned char* p = data + start;
    g.bytes = size - start;
    g.headerBytes = start;
    if (loadBe16(p) != 0xFF4F || loadBe16(p + 2) != 0xFF51)
        return false;
    const std::uint64_t x1 = loadBe32(p + 8);
    const std::uint64_t y1 = loadBe32(p + 12);
    const std::uint64_t x0 = loadBe32(p + 16);
    const std::uint64_t y0 = loadBe32(p + 20);
    const std::uint64_t tileWidth = loadBe32(p + 24);
    const std::uint64_t tileHeight = loadBe32(p + 28);
    const std::uint64_t tileX0 = loadBe32(p + 32);
    const std::uint64_t tileY0 = loadBe32(p + 36);
    g.components = loadBe16(p + 40);
    if (x0 >= x1 || y0 >= y1 || tileWidth == 0 || tileHeight == 0 || tileX0 > x0 || tileY0 > y0 ||
        tileX0 + tileWidth <= x0 || tileY0 + tileHeight <= y0 || g.components == 0)
        return false;
    g.width = x1 - x0;
    g.height = y1 - y0;
    g.columns = (x1 - tileX0 + tileWidth - 1) / tileWidth;
    g.rows = (y1 - tileY0 + tileHeight - 1) / tileHeight;
    g.tiles = g.columns * g.rows;
    g.tileSamples = std::min(tileWidth, g.width) * std::min(tileHeight, g.height) * g.components;
    return readAllCodingStyles(p, g.bytes, 2 + 2 + loadBe16(p + 4), g);
}

// Tiles times components the header read may set up; a page of 256 x 256 tiles in colour
// needs about two thousand.
constexpr std::uint64_t kMaxTileComponents = 8192;
// Every tile needs a tile-part header of at least this many bytes.
constexpr std::uint64_t kMinTilePartBytes = 14;

bool headerWithinLimits(const CodestreamGeometry& g) {
    return g.tiles <= kMaxTileComponents / g.components && g.tiles <= g.bytes / kMinTilePartBytes;
}

// What decoding the image costs OpenJPEG: a 32-bit sample for every sample (the image it
// decodes into; a tile's working planes come and go), and a record of a few hundred bytes for
// every code-block (a page in colour has some tens of thousands at the usual 64 x 64). The
// image put out, a byte a sample, is the caller's, as with every decoder. A tile of more than a
// few million samples must also hold data for them: one tile of empty code-blocks set up and
// decoded whole from a few hundred bytes takes seconds. A page of tiles pays a tile-part a tile
// and has its samples drawn from the budget like any page: a blank page an encoder writes in
// tiles of a megapixel is read back, whatever its size.
constexpr std::uint64_t kSampleBytes = 4;
constexpr std::uint64_t kMaxCodeBlocks = std::uint64_t{1} << 18;
constexpr std::uint64_t kSamplesWithoutData = std::uint64_t{1} << 24;
constexpr std::uint64_t kSamplesPerByte = 4096;

// Levels past the one that leaves a single sample of the longer side only add empty
// resolutions, each with its own bands, precincts and code-blocks in every tile.
bool levelsWithinSize(const CodestreamGeometry& g) {
    const std::uint64_t longer = std::max(g.width, g.height);
    return g.levels < 64 && (std::uint64_t{1} << g.levels) <= 2 * longer;
}

bool decodeWithinLimits(const CodestreamGeometry& g) {
    const std::uint64_t samples = g.width * g.height * g.components;
    return samples * kSampleBytes <= static_cast<std::uint64_t>(kMaxDecoderBytes) &&
           levelsWithinSize(g) && samples / g.codeBlockArea <= kMaxCodeBlocks &&
           (g.tileSamples <= kSamplesWithoutData || g.bytes * kSamplesPerByte >= samples);
}

// a x b, or the largest value when the product does not fit.
std::uint64_t saturatingMul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > UINT64_MAX / a)
        return UINT64_MAX;
    return a * b;
}

// The packets OpenJPEG walks and keeps a flag for, empty or not: every layer of every
// resolution of every component, times the precincts of the largest resolution of each tile.
// Taken with the smallest precinct and the most layers and levels any coding style gives.
std::uint64_t packetBound(const CodestreamGeometry& g) {
    const auto across = (g.width >> g.precinctWidthExponent) + 1 + g.columns;
    const auto down = (g.height >> g.precinctHeightExponent) + 1 + g.rows;
    std::uint64_t packets = saturatingMul(across, down);
    packets = saturatingMul(packets, std::uint64_t{g.layers} * (g.levels + 1));
    return saturatingMul(packets, g.components);
}

// Work units of one packet: walking and keeping one costs about a hundred samples' handling.
constexpr std::uint64_t kPacketWork = 128;
// Of one sample: the inverse wavelet.
constexpr std::uint64_t kSampleWork = 1;
// Coding passes over a sample a work unit pays for. Every code-block a packet includes is
// decoded pass by pass over all its samples, three passes a bit-plane but the first, however
// few bytes hold them: a block of 30 bit-planes and one byte costs 88 passes. A lossless 8-bit
// page of noise codes some 29 a sample (the bound of its quantisation) and reads more than two
// bytes a sample: at ten a unit it stays within the budget at the cap, and blocks of the most
// bit-planes are refused past four fifths of the cap's samples.
constexpr double kPassesPerUnit = 10;

// The coding passes a sample may take, from the quantisation's bit-planes and the largest
// region-of-interest shift; a codestream without a quantisation counts at the most.
double passesPerSample(const CodestreamGeometry& g) {
    const double planes = std::min<double>(
        kMaxBitPlanes, (g.bitPlanes == 0 ? kMaxBitPlanes : g.bitPlanes) + g.roiShift);
    return std::max(1.0, 3 * planes - 2);
}

// Draws the decode's work from the call's budget before OpenJPEG does any of it.
bool drawDecodeCost(const CodestreamGeometry& g) {
    const std::uint64_t samples = g.width * g.height * g.components;
    // Within the decoder's limits, checked first, the samples are a few hundred million.
    const auto passUnits = static_cast<std::uint64_t>(static_cast<double>(samples) *
                                                      passesPerSample(g) / kPassesPerUnit);
    return drawDecodeWork(saturatingMul(packetBound(g), kPacketWork),
                          DecodeWork::Jpeg2000Packets) &&
           drawDecodeWork(samples * kSampleWork, DecodeWork::Jpeg2000Samples) &&
           drawDecodeWork(passUnits, DecodeWork::Jpeg2000Passes);
}

struct Decoder {
    CodestreamGeometry geometry;
    DrawnInput input;
    CodecPtr codec;
    StreamPtr stream;
    ImagePtr image;
};

// Opens the decoder and reads the header: 2 when either fails, 4 for a header whose tile
// grid the library should not set up.
int readHeader(const void* data, unsigned size, Decoder& d) {
    const OPJ_CODEC_FORMAT kind = codecKind(static_cast<const unsigned char*>(data), size);
    if (kind == OPJ_CODEC_UNKNOWN)
        return kImageBadArgument;
    d.geometry = {};
    const bool parsed = readGeometry(static_cast<const unsigned char*>(data), size, d.geometry);
    // The headers the pre-parse walked, read whether they made sense or not.
    if (!drawDecodeWork(d.geometry.headerBytes, DecodeWork::BytesRead))
        return kImageDecodeError;
    if (!parsed)
        return kImageBadArgument;
    if (!headerWithinLimits(d.geometry))
        return kImageDecodeError;
    d.input = DrawnInput(data, size);
    d.codec.reset(opj_create_decompress(kind));
    d.stream = openJ2kInput(d.input);
    if (!d.codec || !d.stream)
        return kImageBadArgument;
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    if (!opj_setup_decoder(d.codec.get(), &parameters))
        return kImageBadArgument;
    opj_image_t* image = nullptr;
    const bool ok = opj_read_header(d.stream.get(), d.codec.get(), &image) != 0;
    d.image.reset(image);
    return ok && image != nullptr ? kImageOk : kImageBadArgument;
}

unsigned resolutionLevels(opj_codec_t* codec) {
    opj_codestream_info_v2_t* info = opj_get_cstr_info(codec);
    unsigned levels = 1;
    if (info != nullptr && info->m_default_tile_info.tccp_info != nullptr)
        levels = std::max<unsigned>(info->m_default_tile_info.tccp_info[0].numresolutions, 1);
    opj_destroy_cstr_info(&info);
    return levels;
}

// Components the bitmap can take: 1, 3 or 4 of one size and sub-sampling, with data.
bool uniformComponents(const opj_image_t& image) {
    if (image.numcomps != 1 && image.numcomps != 3 && image.numcomps != 4)
        return false;
    const opj_image_comp_t& first = image.comps[0];
    for (OPJ_UINT32 c = 0; c < image.numcomps; ++c) {
        const opj_image_comp_t& comp = image.comps[c];
        if (comp.data == nullptr || comp.w != first.w || comp.h != first.h || comp.dx != first.dx ||
            comp.dy != first.dy)
            return false;
    }
    return first.w > 0 && first.h > 0;
}

inline unsigned char saturate8(OPJ_INT32 v) {
    return static_cast<unsigned char>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Saturating 8-bit planes interleaved as blue, green, red (, fourth) into the bitmap, the
// top plane row into the last bitmap row: one pass, no intermediate planes.
void interleave(const opj_image_t& source, RawImageContainer* image) {
    const auto width = static_cast<std::size_t>(source.comps[0].w);
    const auto height = static_cast<std::size_t>(source.comps[0].h);
    const int n = static_cast<int>(source.numcomps);
    const auto stride = static_cast<std::size_t>(imageStride(8 * n, source.comps[0].w));
    // Bitmap byte k of a pixel comes from component order[k].
    const int order[4] = {n == 1 ? 0 : 2, 1, 0, 3};
    for (std::size_t r = 0; r < height; ++r) {
        unsigned char* row = image->bits + (height - 1 - r) * stride;
        const std::size_t at = r * width;
        if (n == 1) {
            const OPJ_INT32* grey = source.comps[0].data + at;
            for (std::size_t x = 0; x < width; ++x)
                row[x] = saturate8(grey[x]);
            continue;
        }
        const OPJ_INT32* planes[4] = {};
        for (int k = 0; k < n; ++k)
            planes[k] = source.comps[order[k]].data + at;
        for (std::size_t x = 0; x < width; ++x)
            for (int k = 0; k < n; ++k)
                row[x * n + k] = saturate8(planes[k][x]);
    }
}

// The encoder codes the image a tile at a time from our rows, so that it never holds more
// than a tile's planes: a page at the cap in colour needs some tens of megabytes, not the
// four bytes a sample of a whole-image description. Tiles of 1024 a side, wider along a long
// strip so that a tile grid stays one the decoder sets up.
constexpr OPJ_UINT32 kTileSide = 1024;
constexpr std::uint64_t kMaxWrittenTileComponents = 4096;

OPJ_UINT32 tileSide(OPJ_UINT32 width, OPJ_UINT32 height, int components) {
    std::uint64_t side = kTileSide;
    while (((width + side - 1) / side) * ((height + side - 1) / side) * components >
           kMaxWrittenTileComponents)
        side *= 2;
    return static_cast<OPJ_UINT32>(side);
}

// One tile's samples, plane after plane, a byte each, rows top-down; component 0 is red.
void gatherTile(const RawImageContainer* image, int n, OPJ_UINT32 x0, OPJ_UINT32 y0, OPJ_UINT32 x1,
                OPJ_UINT32 y1, std::vector<unsigned char>& tile) {
    const BITMAPINFOHEADER& h = image->header->bmiHeader;
    const auto stride = static_cast<std::size_t>(imageStride(h.biBitCount, h.biWidth));
    const std::size_t tileWidth = x1 - x0;
    const std::size_t plane = tileWidth * (y1 - y0);
    tile.resize(plane * static_cast<std::size_t>(n));
    for (OPJ_UINT32 y = y0; y < y1; ++y) {
        const unsigned char* row =
            image->bits + static_cast<std::size_t>(h.biHeight - 1 - static_cast<LONG>(y)) * stride;
        for (int c = 0; c < n; ++c) {
            unsigned char* to =
                tile.data() + plane * static_cast<std::size_t>(c) + (y - y0) * tileWidth;
            const int byte = n - 1 - c;
            for (OPJ_UINT32 x = x0; x < x1; ++x)
                to[x - x0] = row[static_cast<std::size_t>(x) * n + byte];
        }
    }
}

int encodeJpeg2000(void** data, int* size, int quality, RawImageContainer* image) {
    if (data == nullptr || size == nullptr || image == nullptr || image->header == nullptr ||
        image->bits == nullptr)
        return kImageBadArgument;
    const BITMAPINFOHEADER& h = image->header->bmiHeader;
    const int n = h.biBitCount / 8;
    if ((h.biBitCount != 8 && h.biBitCount != 24 && h.biBitCount != 32) || h.biWidth <= 0 ||
        h.biHeight <= 0)
        return kImageBadArgument;
    quality = std::clamp(quality, 10, 99);
    const auto width = static_cast<OPJ_UINT32>(h.biWidth);
    const auto height = static_cast<OPJ_UINT32>(h.biHeight);
    opj_image_cmptparm_t components[4];
    std::memset(components, 0, sizeof(components));
    for (int c = 0; c < n; ++c) {
        components[c].dx = components[c].dy = 1;
        components[c].w = width;
        components[c].h = height;
        components[c].prec = 8;
        components[c].sgnd = 0;
    }
    // A description without planes: the tiles bring their samples.
    ImagePtr description(opj_image_tile_create(static_cast<OPJ_UINT32>(n), components,
                                               n == 1 ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB));
    if (!description)
        return kImageNoImage;
    description->x0 = description->y0 = 0;
    description->x1 = width;
    description->y1 = height;
    const OPJ_UINT32 side = tileSide(width, height, n);
    opj_cparameters_t parameters;
    opj_set_default_encoder_parameters(&parameters);
    parameters.tcp_numlayers = n;
    for (int layer = 0; layer < n; ++layer)
        parameters.tcp_rates[layer] = 1000.0f - static_cast<float>(quality) * 1000.0f / 100.0f;
    parameters.cp_disto_alloc = 1;
    parameters.irreversible = 1;
    parameters.cod_format = 1;  // JP2
    parameters.tile_size_on = OPJ_TRUE;
    parameters.cp_tx0 = parameters.cp_ty0 = 0;
    parameters.cp_tdx = static_cast<int>(side);
    parameters.cp_tdy = static_cast<int>(side);
    // Each resolution level halves the sides: an image or tile narrower than the default
    // levels need gets as many as its shorter side allows, not a refusal.
    const OPJ_UINT32 shorter = std::min({width, height, side});
    int levels = 1;
    while (levels < parameters.numresolution && (shorter >> levels) > 0)
        ++levels;
    parameters.numresolution = levels;
    CodecPtr codec(opj_create_compress(OPJ_CODEC_JP2));
    if (!codec || !opj_setup_encoder(codec.get(), &parameters, description.get()))
        return kImageNoImage;
    J2kOutput output;
    StreamPtr stream = openOutput(output);
    bool encoded = stream && opj_start_compress(codec.get(), description.get(), stream.get());
    std::vector<unsigned char> tile;
    const OPJ_UINT32 across = (width + side - 1) / side;
    const OPJ_UINT32 down = (height + side - 1) / side;
    for (OPJ_UINT32 t = 0; encoded && t < across * down; ++t) {
        const OPJ_UINT32 x0 = (t % across) * side;
        const OPJ_UINT32 y0 = (t / across) * side;
        gatherTile(image, n, x0, y0, std::min(x0 + side, width), std::min(y0 + side, height), tile);
        encoded = opj_write_tile(codec.get(), t, tile.data(), static_cast<OPJ_UINT32>(tile.size()),
                                 stream.get()) != 0;
    }
    encoded = encoded && opj_end_compress(codec.get(), stream.get());
    int result = kImageNoImage;
    if (encoded && output.end > 0) {
        void* block = AllocImageBlock(static_cast<unsigned>(output.end));
        if (block != nullptr) {
            std::memcpy(block, output.data, static_cast<std::size_t>(output.end));
            *data = block;
            *size = static_cast<int>(output.end);
            result = kImageOk;
        }
    }
    std::free(output.data);
    return result;
}

}  // namespace

unsigned Jpeg2000ReductionFactor(unsigned longerSide, unsigned maxSide, unsigned levels) {
    if (maxSide == 0 || longerSide <= maxSide)
        return 0;
    unsigned factor = 0;
    // ceil(m / 2^r) is the side OpenJPEG delivers at reduction r.
    while (factor + 1 < levels && factor < 31 &&
           ((std::uint64_t{longerSide} + (std::uint64_t{1} << factor) - 1) >> factor) > maxSide)
        ++factor;
    return factor;
}

int CJpg2KImageCodec::ReadBuffer(const void* data, unsigned size, ResultContainer* out) {
    if (out == nullptr || data == nullptr || size == 0)
        return kImageBadArgument;
    const WorkBudget::Scope scope("CJpg2KImageCodec::ReadBuffer()");
    Decoder d;
    if (const int rc = readHeader(data, size, d); rc != kImageOk)
        return rc;
    const std::uint32_t components = d.geometry.components;
    if (components != 1 && components != 3 && components != 4)
        return kImageBadArgument;
    // Checked on the whole image: a reduced resolution still reads every code-block.
    if (!imageFitsCap(8 * components, static_cast<std::int64_t>(d.geometry.width),
                      static_cast<std::int64_t>(d.geometry.height)) ||
        !decodeWithinLimits(d.geometry) || !drawDecodeCost(d.geometry))
        return kImageDecodeError;
    const unsigned longer = std::max(d.image->x1, d.image->y1);
    const std::uint32_t limit = maxImageSide.load(std::memory_order_relaxed);
    const bool highResolution = (out->light & kLightHighResolution) != 0;
    if (!highResolution) {
        const unsigned factor =
            Jpeg2000ReductionFactor(longer, limit, resolutionLevels(d.codec.get()));
        if (factor > 0 && !opj_set_decoded_resolution_factor(d.codec.get(), factor))
            return kImageBadArgument;
    }
    if (!opj_decode(d.codec.get(), d.stream.get(), d.image.get()) ||
        !opj_end_decompress(d.codec.get(), d.stream.get()))
        return kImageBadArgument;
    if (decodeWorkRefused())
        return kImageDecodeError;
    if (d.image->numcomps != 1 && d.image->numcomps != 3 && d.image->numcomps != 4)
        return kImageBadArgument;
    if (!uniformComponents(*d.image))
        return kImageDecodeError;  // sub-sampled or uneven planes cannot be interleaved
    const int n = static_cast<int>(d.image->numcomps);
    const std::int64_t stride = imageStride(8 * n, d.image->comps[0].w);
    const std::int64_t bytes = stride * d.image->comps[0].h;
    if (bytes > kMaxImageBytes ||
        !drawDecodeWork(static_cast<std::uint64_t>(bytes), DecodeWork::Pixels))
        return kImageDecodeError;
    RawImageContainer* image = CreateRawImage(
        static_cast<unsigned short>(8 * n), static_cast<int>(d.image->comps[0].w),
        static_cast<int>(d.image->comps[0].h), static_cast<int>(bytes), kInfoPpm, kInfoPpm);
    if (image == nullptr)
        return kImageNoMemory;
    placeImage(out, image);
    interleave(*d.image, image);
    if (!highResolution)
        LimitImageSide(out);  // reduction levels go by halves, the rest by resizing
    return kImageOk;
}

int CJpg2KImageCodec::WriteBuffer(void** data, int* size, int quality, RawImageContainer* image) {
    return encodeJpeg2000(data, size, quality, image);
}

int CJpg2KImageCodec::ReadBufferInfo(const void* data, unsigned size, ImageInfo* info) {
    if (data == nullptr || size == 0 || info == nullptr)
        return kImageBadArgument;
    if (codecKind(static_cast<const unsigned char*>(data), size) == OPJ_CODEC_UNKNOWN)
        return kImageUnsupported;
    Decoder d;
    if (const int rc = readHeader(data, size, d); rc != kImageOk)
        return rc;
    info->width = static_cast<std::int32_t>(d.image->x1);
    info->height = static_cast<std::int32_t>(d.image->y1);
    info->bitCount = static_cast<std::int32_t>(d.image->numcomps * 8);
    info->xPelsPerMeter = kInfoPpm;
    info->yPelsPerMeter = kInfoPpm;
    info->format = kFormatJpeg2000;
    return kImageOk;
}

int CJpg2KImageCodec::DetectFormat(const void* data, unsigned size) {
    return codecKind(static_cast<const unsigned char*>(data), size) == OPJ_CODEC_UNKNOWN
               ? kImageNotThisFormat
               : kFormatJpeg2000;
}

}  // namespace imaging
