// WSQ decoder: tables, frame header, NIST comment, Huffman-coded blocks, reconstruction.
#include "wsq/Wsq.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "wsq/FeatureList.h"
#include "wsq/Huffman.h"
#include "wsq/Quantizer.h"
#include "wsq/Segments.h"
#include "wsq/SubbandTrees.h"
#include "wsq/Wavelet.h"

namespace imaging::wsq {
namespace {

// Everything one decoding call reads from the stream; owned by the call, so decodings on
// several threads never share state.
struct DecoderState {
    TransformTable transform;
    bool transformDefined = false;
    QuantTable quant;
    bool quantDefined = false;
    HuffmanTableSet huffman;
    FrameHeader frame;
};

int skipComment(InBuffer& in) {
    char* text = nullptr;
    const int rc = getc_comment(&text, in);
    std::free(text);
    return rc;
}

// Loads the table a marker introduces; COM segments are read and dropped.
int readTableSegment(std::uint16_t marker, DecoderState& state, InBuffer& in) {
    switch (marker) {
        case kMarkerDtt:
            state.transformDefined = true;
            return getc_transform_table(&state.transform, in);
        case kMarkerDqt:
            state.quantDefined = true;
            return getc_quantization_table(&state.quant, in);
        case kMarkerDht:
            return getc_huffman_table(&state.huffman, in);
        case kMarkerCom:
            return skipComment(in);
        default:
            return kErrUnexpectedMarker;
    }
}

int readSoi(InBuffer& in) {
    std::uint16_t soi = 0;
    if (const int rc = getc_ushort(&soi, in); rc != 0)
        return rc;
    return soi == kMarkerSoi ? 0 : kErrNoSoi;
}

int readUpToFrame(DecoderState& state, InBuffer& in) {
    if (const int rc = readSoi(in); rc != 0)
        return rc;
    while (true) {
        std::uint16_t marker = 0;
        if (const int rc = getc_marker(&marker, in); rc != 0)
            return rc;
        if (marker == kMarkerSof)
            return getc_frame_header(&state.frame, in);
        if (const int rc = readTableSegment(marker, state, in); rc != 0)
            return rc;
    }
}

bool startsWithNistComment(const InBuffer& in) {
    constexpr std::ptrdiff_t kPrefix = sizeof kNistComment - 1;
    return in.end - in.cursor >= 2 + kPrefix &&
           std::memcmp(in.cursor + 2, kNistComment, kPrefix) == 0;
}

// Walks the segments before the first block for the NIST comment; ppi is -1 without one, or
// when it has no usable "PPI" entry.
int readPpi(const unsigned char* data, int length, int* ppi, const ReadHooks* hooks) {
    InBuffer in{data, data + length, hooks};
    if (const int rc = readSoi(in); rc != 0)
        return rc;
    *ppi = -1;
    while (true) {
        std::uint16_t marker = 0;
        if (const int rc = getc_marker(&marker, in); rc != 0)
            return rc;
        if (marker == kMarkerSob)
            return 0;
        if (marker != kMarkerCom || !startsWithNistComment(in)) {
            if (const int rc = getc_skip_marker_segment(marker, in); rc != 0)
                return rc;
            continue;
        }
        char* rawText = nullptr;
        if (const int rc = getc_comment(&rawText, in); rc != 0)
            return rc;
        const std::unique_ptr<char, FreeDeleter> text(rawText);
        FeatureList* rawFet = nullptr;
        if (const int rc = string2fet(&rawFet, text.get()); rc != 0)
            return rc;
        const std::unique_ptr<FeatureList, FetDeleter> fet(rawFet);
        const int index = findfet("PPI", fet.get());
        if (index >= 0 && fet->values[index] != nullptr)
            *ppi = std::atoi(fet->values[index]);
        return 0;
    }
}

int decodeBlocks(DecoderState& state, const SubbandTrees& trees, std::int32_t* values,
                 InBuffer& in) {
    const std::array<std::int64_t, 3> sizes = blockSizes(trees, state.quant);
    std::int64_t offset = 0;
    int block = 0;
    while (true) {
        std::uint16_t marker = 0;
        if (const int rc = getc_marker(&marker, in); rc != 0)
            return rc;
        if (marker == kMarkerEoi)
            return 0;
        if (marker == kMarkerDht || marker == kMarkerCom) {
            if (const int rc = readTableSegment(marker, state, in); rc != 0)
                return rc;
            continue;
        }
        if (marker != kMarkerSob)
            return kErrMarkerAfterFrame;
        if (block >= 3)
            return kErrBlockCount;
        int tableId = 0;
        if (const int rc = getc_block_header(&tableId, in); rc != 0)
            return rc;
        if (tableId >= kMaxHuffmanTables || !state.huffman.defined[tableId])
            return kErrUnknownHuffmanTable;
        HuffmanDecoder decoder;
        if (const int rc = makeHuffmanDecoder(state.huffman.tables[tableId], &decoder); rc != 0)
            return rc;
        const std::int64_t count = sizes[static_cast<std::size_t>(block)];
        if (const int rc = decodeBlock(in, decoder, values + offset, count); rc != 0)
            return rc;
        offset += count;
        ++block;
    }
}

// The densest code stands for 65535 zero coefficients in 17 bits (a one-bit symbol and a
// 16-bit run length). Data after the frame header shorter than that allows cannot hold the
// blocks, whatever it holds.
bool codedDataCanCover(const std::array<std::int64_t, 3>& sizes, const InBuffer& in) {
    constexpr std::int64_t kRunBits = 17;
    constexpr std::int64_t kLongestRun = 65535;
    const std::int64_t coefficients = sizes[0] + sizes[1] + sizes[2];
    const std::int64_t bytes = in.end - in.cursor;
    return coefficients * kRunBits <= bytes * 8 * kLongestRun;
}

// The picture of a stream whose coefficients are all zero is its mean everywhere: no
// transform to run, whatever size the frame declares.
bool allZero(const std::int32_t* values, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i)
        if (values[i] != 0)
            return false;
    return true;
}

unsigned char toPixel(double sample, double r, double m) {
    // Clamp before converting: damaged tables can make any value, NaN included.
    const double v = sample * r + m + 0.5;
    return !(v >= 0.0) ? 0 : (v >= 255.0 ? 255 : static_cast<unsigned char>(v));
}

int reconstruct(DecoderState& state, InBuffer& in, unsigned char** pixels) {
    const int width = state.frame.width;
    const int height = state.frame.height;
    const auto count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (!state.transformDefined || !state.quantDefined)
        return kErrMissingTable;
    const SubbandTrees trees = buildSubbandTrees(width, height);
    const std::array<std::int64_t, 3> sizes = blockSizes(trees, state.quant);
    // Checked before the coefficient and pixel buffers are sized from the frame header. A
    // stream that ends before the next marker fails as a cut stream.
    if (!codedDataCanCover(sizes, in)) {
        InBuffer ahead = in;
        std::uint16_t marker = 0;
        if (const int rc = getc_marker(&marker, ahead); rc != 0)
            return rc;
        return kErrFrameSize;
    }
    // Only the coded coefficients are held, and the whole stream is read before the picture
    // is sized: a cut or damaged stream fails having taken no more than its data can fill.
    const std::int64_t coded = sizes[0] + sizes[1] + sizes[2];
    std::unique_ptr<std::int32_t[]> values(new (
        std::nothrow) std::int32_t[static_cast<std::size_t>(std::max<std::int64_t>(coded, 1))]());
    if (!values)
        return kErrNoQuantizedMemory;
    // Coefficients start as zero: subbands a truncated set of blocks never reached stay blank.
    if (const int rc = decodeBlocks(state, trees, values.get(), in); rc != 0)
        return rc;
    const double m = state.frame.m;
    const double r = state.frame.r;
    if (allZero(values.get(), coded)) {
        auto* result = static_cast<unsigned char*>(std::malloc(count));
        if (result == nullptr)
            return kErrNoPixelMemory;
        std::memset(result, toPixel(0.0, r, m), count);
        *pixels = result;
        return 0;
    }
    std::unique_ptr<float[]> plane(new (std::nothrow) float[count]);
    if (!plane)
        return kErrNoTransformMemory;
    dequantize(values.get(), trees, state.quant, plane.get(), width, height);
    values.reset();
    waveletSynthesis(plane.get(), width, height, trees, makeFilterBank(state.transform));

    auto* result = static_cast<unsigned char*>(std::malloc(count));
    if (result == nullptr)
        return kErrNoPixelMemory;
    for (std::size_t i = 0; i < count; ++i)
        result[i] = toPixel(plane[i], r, m);
    *pixels = result;
    return 0;
}

}  // namespace

int decodeWsqFromMemory(const unsigned char* data, int length, bool infoOnly,
                        unsigned char** pixels, int* width, int* height, int* depth, int* ppi,
                        int* lossy, const ReadHooks* hooks) {
    if (data == nullptr || length < 0 || width == nullptr || height == nullptr ||
        depth == nullptr || ppi == nullptr || lossy == nullptr || (!infoOnly && pixels == nullptr))
        return kErrArgument;
    DecoderState state;
    InBuffer in{data, data + length, hooks};
    if (const int rc = readUpToFrame(state, in); rc != 0)
        return rc;
    const std::int64_t count = static_cast<std::int64_t>(state.frame.width) * state.frame.height;
    if (count == 0)
        return kErrFrameSize;
    if (count > kMaxPixels)
        return kErrNoQuantizedMemory;
    int streamPpi = -1;
    if (const int rc = readPpi(data, length, &streamPpi, hooks); rc != 0)
        return rc;
    if (!infoOnly) {
        if (const int rc = reconstruct(state, in, pixels); rc != 0)
            return rc;
    } else if (pixels != nullptr) {
        *pixels = nullptr;
    }
    *width = state.frame.width;
    *height = state.frame.height;
    *depth = 8;
    *ppi = streamPpi;
    *lossy = 1;
    return 0;
}

}  // namespace imaging::wsq
