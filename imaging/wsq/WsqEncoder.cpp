// WSQ encoder: normalise, transform, allocate bits, quantise and entropy-code into memory.
#include "wsq/Wsq.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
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

// Null counts as no NIST comment. Only the eight characters of the prefix are compared, so any
// text that begins with them is handled as a name/value list.
bool isNistComment(const char* text) {
    return text != nullptr && std::strncmp(text, kNistComment, sizeof kNistComment - 1) == 0;
}

// The NIST comment text: the caller's NIST comment (if any) with our entries added or
// replaced, the entry count written last.
int buildNistComment(const char* comment, int width, int height, int depth, int ppi,
                     float bitRate, char** text) {
    // A caller's NIST comment is parsed and extended, so its other entries survive. Any other
    // comment starts an empty list here and is written as its own segment by writeStream.
    FeatureList* raw = nullptr;
    const int rc = isNistComment(comment) ? string2fet(&raw, comment) : allocfet_ret(&raw, 10);
    if (rc != 0)
        return rc;
    std::unique_ptr<FeatureList, FetDeleter> fet(raw);
    // One scratch buffer serves every number: the list owns malloc'd copies of its strings, so the
    // next snprintf cannot disturb an earlier entry.
    char number[32];
    const auto update = [&](const char* name, const char* value) {
        return updatefet_ret(name, value, fet.get());
    };
    const auto updateInt = [&](const char* name, int value) {
        std::snprintf(number, sizeof number, "%d", value);
        return update(name, number);
    };
    // Entries keep insertion order, so a fresh list needs this one first for its text to open with
    // the NIST prefix. The "0" holds the place until the count is known; each later step runs only
    // while result is 0.
    int result = update(kNistComment, "0");
    if (result == 0)
        result = updateInt("PIX_WIDTH", width);
    if (result == 0)
        result = updateInt("PIX_HEIGHT", height);
    if (result == 0)
        result = updateInt("PIX_DEPTH", depth);
    if (result == 0)
        result = updateInt("PPI", ppi);
    if (result == 0)
        result = update("LOSSY", "1");
    if (result == 0)
        result = update("COLORSPACE", "GRAY");
    if (result == 0)
        result = update("COMPRESSION", "WSQ");
    if (result == 0) {
        std::snprintf(number, sizeof number, "%f", static_cast<double>(bitRate));
        result = update("WSQ_BITRATE", number);
    }
    // The count includes this entry itself: a fresh list ends with nine entries and says 9.
    // Replacing the value in place leaves num unchanged.
    if (result == 0)
        result = updateInt(kNistComment, fet->num);
    if (result == 0)
        result = fet2string(text, fet.get());
    return result;
}

// The value the decoder will read back for x, so both sides quantise with the same widths.
double asTransmitted(double x, int errorCode, int* rc) {
    // The value makes a round trip through its scaled form. *rc is written only on failure, so
    // callers set it to 0 first and look at it before using the result.
    ScaledValue scaled{};
    if (!toScaledValue(x, kScaled16Limit, &scaled)) {
        *rc = errorCode;
        return 0.0;
    }
    return fromScaledValue(scaled);
}

// Rounds Q and Z in place. This has to happen before quantize, blockSizes and writeStream see the
// table, so that all three work from the widths the decoder gets. The loop ends at the first width
// that cannot be scaled.
int transmittedBins(QuantTable* table) {
    int rc = 0;
    for (int k = 0; k < kNumCodedSubbands && rc == 0; ++k) {
        const auto i = static_cast<std::size_t>(k);
        // Q = 0 marks a subband that is not transmitted, so its widths stay as they are.
        if (table->q[i] == 0.0)
            continue;
        table->q[i] = asTransmitted(table->q[i], kErrBinWidthQ, &rc);
        if (rc == 0)
            table->z[i] = asTransmitted(table->z[i], kErrBinWidthZ, &rc);
    }
    return rc;
}

// Mean shift and scale that map the pixels into [-128, 128]; a flat image gets scale 1.
void normalisation(const unsigned char* pixels, std::int64_t count, FrameHeader* header) {
    // Needs count of at least 1, because the mean divides by it; the caller has already refused
    // empty images.
    std::int64_t sum = 0;
    int lowest = 255;
    int highest = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        sum += pixels[i];
        lowest = std::min<int>(lowest, pixels[i]);
        highest = std::max<int>(highest, pixels[i]);
    }
    const double m = static_cast<double>(sum) / static_cast<double>(count);
    // The larger distance from the mean sets the scale. Pixels 100, 100, 100, 200 give m = 125 and
    // r = 75 / 128 = 0.5859375, so 200 maps to 128 and 100 to about -42.7.
    double r = std::max(m - lowest, highest - m) / 128.0;
    // In a flat image lowest, highest and m coincide, and r would be 0 and later divide the
    // pixels.
    if (r == 0.0)
        r = 1.0;
    int rc = 0;
    header->m = asTransmitted(m, kErrFrameValue, &rc);
    header->r = asTransmitted(r, kErrFrameValue, &rc);
}

// The Huffman side of the three blocks: table 0 codes block 1, table 1 blocks 2 and 3.
struct BlockCoding {
    // Borrowed pointers into the quantised values: that vector must outlive this struct and must
    // not be resized meanwhile.
    const std::int32_t* block[3];
    std::array<std::int64_t, 3> sizes;
    SymbolCounts counts[2];
    HuffmanTable tables[2];
    HuffmanEncoder encoders[2];
};

// The blocks lie back to back in values, so each start is the sum of the sizes before it. Symbols
// are counted first, since a table's code lengths depend on the totals of all blocks that share
// it.
int prepareBlockCoding(const std::vector<std::int32_t>& values,
                       const std::array<std::int64_t, 3>& sizes, BlockCoding* coding) {
    coding->sizes = sizes;
    coding->block[0] = values.data();
    coding->block[1] = values.data() + sizes[0];
    coding->block[2] = values.data() + sizes[0] + sizes[1];
    coding->counts[0] = SymbolCounts{};
    coding->counts[1] = SymbolCounts{};
    countSymbols(coding->block[0], sizes[0], coding->counts[0]);
    countSymbols(coding->block[1], sizes[1], coding->counts[1]);
    // Added to the same counts as block 2, so that table 1 has a code for each symbol either block
    // uses.
    countSymbols(coding->block[2], sizes[2], coding->counts[1]);
    for (int t = 0; t < 2; ++t) {
        coding->tables[t] = buildHuffmanTable(coding->counts[t]);
        if (const int rc = makeHuffmanEncoder(coding->tables[t], &coding->encoders[t]); rc != 0)
            return rc;
    }
    return 0;
}

// Raw bits that follow an escape symbol's code: the magnitude or run length that the symbol itself
// cannot carry. Other symbols are complete in their code.
int extraBits(int symbol) {
    switch (symbol) {
    case kSymbolPositive8: case kSymbolNegative8: case kSymbolRun8:
        return 8;
    case kSymbolPositive16: case kSymbolNegative16: case kSymbolRun16:
        return 16;
    default:
        return 0;
    }
}

// Bytes the coded data of the blocks sharing a table can take: their bits, every byte
// possibly followed by a stuffed zero, and each block's padded last byte with its own.
std::int64_t codedBytesBound(const SymbolCounts& counts, const HuffmanEncoder& encoder,
                             int blocks) {
    std::int64_t bits = 0;
    for (int s = 0; s < 256; ++s) {
        const auto i = static_cast<std::size_t>(s);
        bits += counts[i] * (encoder.length[i] + extraBits(s));
    }
    // Rounding up and adding one byte per block covers the padding, and doubling covers the
    // stuffed zeros. With 20 bits in 2 blocks: (20 + 7) / 8 = 3, plus 2 is 5, doubled is 10 bytes.
    return 2 * ((bits + 7) / 8 + blocks);
}

// The 4 is the two-byte marker and the two-byte segment length.
std::int64_t commentBytes(const char* text) { return 4 + static_cast<std::int64_t>(std::strlen(text)); }

// Every segment but the comments and the coded data, at their largest: SOI, DTT, DQT, SOF,
// two DHT of 256 symbols, three SOB, EOI.
constexpr std::int64_t kFixedSegmentBytes =
    2 + (2 + 58) + (2 + 389) + (2 + 17) + 2 * (2 + 2 + 1 + kMaxHuffmanBits + 256) + 3 * (2 + 3) +
    2;

// A capacity the stream always fits in, whatever the image's size.
std::int64_t streamBound(const char* nistText, const char* comment, const BlockCoding& coding) {
    std::int64_t bytes = kFixedSegmentBytes + commentBytes(nistText);
    // Must match the condition in writeStream: a NIST comment from the caller is already merged
    // into nistText and is not written again.
    if (comment != nullptr && !isNistComment(comment))
        bytes += commentBytes(comment);
    return bytes + codedBytesBound(coding.counts[0], coding.encoders[0], 1) +
           codedBytesBound(coding.counts[1], coding.encoders[1], 2);
}

int writeBlocks(const BlockCoding& coding, OutBuffer& out) {
    for (int b = 0; b < 3; ++b) {
        const int table = b == 0 ? 0 : 1;
        // Each table goes out just before the first block that uses it. Block 3 sends none, as the
        // decoder still holds table 1 from block 2.
        if (b < 2) {
            if (const int rc = putc_huffman_table(table, coding.tables[table], out); rc != 0)
                return rc;
        }
        if (const int rc = putc_block_header(table, out); rc != 0)
            return rc;
        if (const int rc = encodeBlock(coding.block[b], coding.sizes[static_cast<std::size_t>(b)],
                                       coding.encoders[table], out);
            rc != 0)
            return rc;
    }
    return 0;
}

// The order matters to the decoder: after the frame header it accepts only Huffman tables,
// comments and blocks, so the transform and quantisation tables must come before it. Each step is
// skipped once rc is nonzero, and the first error is returned.
int writeStream(const FrameHeader& header, const QuantTable& bins, const char* nistText,
                const char* comment, const BlockCoding& coding, OutBuffer& out) {
    int rc = putc_marker(kMarkerSoi, out);
    if (rc == 0)
        rc = putc_comment(nistText, out);
    if (rc == 0 && comment != nullptr && !isNistComment(comment))
        rc = putc_comment(comment, out);
    if (rc == 0)
        rc = putc_transform_table(standardTransformTable(), out);
    if (rc == 0)
        rc = putc_quantization_table(bins, out);
    if (rc == 0)
        rc = putc_frame_header(header, out);
    if (rc == 0)
        rc = writeBlocks(coding, out);
    if (rc == 0)
        rc = putc_marker(kMarkerEoi, out);
    return rc;
}

}  // namespace

// Runs the whole pipeline in memory. On success *out is a malloc'd buffer that the caller must
// release with free; on failure neither *out nor *outLength is written.
int encodeWsqToMemory(const unsigned char* pixels, int width, int height, int depth, int ppi,
                      const char* comment, float bitRate, unsigned char** out, int* outLength) {
    // The frame header stores each side in 16 bits, hence the 0xFFFF limit. Writing the rate test
    // as !(bitRate > 0) also turns away NaN.
    if (pixels == nullptr || out == nullptr || outLength == nullptr || width <= 0 ||
        height <= 0 || width > 0xFFFF || height > 0xFFFF || !(bitRate > 0.0f) ||
        !std::isfinite(bitRate))
        return kErrArgument;
    // Widened before multiplying: 65535 x 65535 is 4294836225, too large for a 32-bit int.
    const std::int64_t count = static_cast<std::int64_t>(width) * height;
    if (count > kMaxPixels)
        return kErrArgument;

    FrameHeader header;
    header.width = static_cast<std::uint16_t>(width);
    header.height = static_cast<std::uint16_t>(height);
    normalisation(pixels, count, &header);

    std::unique_ptr<float[]> plane(new (std::nothrow) float[static_cast<std::size_t>(count)]);
    if (!plane)
        return kErrNoImageMemory;
    // Uses the mean and scale as rounded for the header, because the decoder undoes this step with
    // those same numbers.
    for (std::int64_t i = 0; i < count; ++i)
        plane[static_cast<std::size_t>(i)] =
            static_cast<float>((pixels[i] - header.m) / header.r);

    const SubbandTrees trees = buildSubbandTrees(width, height);
    const FilterBank bank = makeFilterBank(standardTransformTable());
    waveletAnalysis(plane.get(), width, height, trees, bank);

    QuantTable bins = allocateBins(subbandVariances(plane.get(), width, trees),
                                   subbandPeaks(plane.get(), width, trees), bitRate);
    if (const int rc = transmittedBins(&bins); rc != 0)
        return rc;
    std::vector<std::int32_t> values;
    quantize(plane.get(), width, trees, bins, &values);
    // The samples are no longer needed, so their memory is released before the output buffer is
    // allocated.
    plane.reset();
    const std::array<std::int64_t, 3> sizes = blockSizes(trees, bins);
    // prepareBlockCoding cuts values up by these sizes; if the totals differed, its block pointers
    // could run past the end.
    if (sizes[0] + sizes[1] + sizes[2] != static_cast<std::int64_t>(values.size()))
        return kErrBlockSizes;

    char* rawText = nullptr;
    if (const int rc = buildNistComment(comment, width, height, depth, ppi, bitRate, &rawText);
        rc != 0)
        return rc;
    const std::unique_ptr<char, FreeDeleter> nistText(rawText);

    BlockCoding coding{};
    if (const int rc = prepareBlockCoding(values, sizes, &coding); rc != 0)
        return rc;
    // Sized by a bound rather than the pixel count: small images need more than their own
    // size for the tables alone.
    const std::int64_t capacity = streamBound(nistText.get(), comment, coding);
    // OutBuffer counts its capacity and position in int, so a larger bound cannot be represented.
    if (capacity > std::numeric_limits<int>::max())
        return kErrNoOutputMemory;
    std::unique_ptr<unsigned char, FreeDeleter> buffer(
        static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(capacity))));
    if (!buffer)
        return kErrNoOutputMemory;
    // Borrows the buffer; position starts at 0 and ends as the stream's true length, which may be
    // well below the capacity.
    OutBuffer stream{buffer.get(), static_cast<int>(capacity), 0};
    if (const int rc = writeStream(header, bins, nistText.get(), comment, coding, stream); rc != 0)
        return rc;
    *out = buffer.release();
    *outLength = stream.position;
    return 0;
}

}  // namespace imaging::wsq
