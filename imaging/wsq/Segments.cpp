// WSQ marker and table segments.
#include "wsq/Segments.h"

#include <cmath>

namespace imaging::wsq {
namespace {

// The length field of a segment that has one valid length.
int getFixedLength(std::uint16_t expected, InBuffer& in) {
    // The length is matched before the caller reads any payload, so a segment of another size is
    // refused with nothing stored.
    std::uint16_t length = 0;
    if (const int rc = getc_ushort(&length, in); rc != 0)
        return rc;
    return length == expected ? 0 : kErrBadTable;
}

// Exponent and mantissa of one filter tap or header value.
int getScaled16(ScaledValue* scaled, InBuffer& in) {
    std::uint16_t value = 0;
    if (const int rc = getc_byte(&scaled->scale, in); rc != 0)
        return rc;
    if (const int rc = getc_ushort(&value, in); rc != 0)
        return rc;
    // The stream carries 16 bits here, while ScaledValue also has to hold the 32-bit values of
    // filter taps.
    scaled->value = value;
    return 0;
}

// Writes the exponent byte, then the value cut to 16 bits. Callers bound the value first, through
// toScaledValue with kScaled16Limit or the 65535 check on the bin centre; a larger one would lose
// its top bits without an error.
int putScaled16(const ScaledValue& scaled, OutBuffer& out) {
    if (const int rc = putc_byte(scaled.scale, out); rc != 0)
        return rc;
    return putc_ushort(static_cast<std::uint16_t>(scaled.value), out);
}

// Each tap takes six bytes: sign, exponent and a four-byte value. Sign 1, exponent 2 and value 44
// give -0.44. The vector is sized up front, so after a failed read it holds the taps read so far
// followed by zeros.
int getFilterTaps(int count, std::vector<double>* taps, InBuffer& in) {
    taps->assign(static_cast<std::size_t>(count), 0.0);
    for (int i = 0; i < count; ++i) {
        std::uint8_t sign = 0;
        ScaledValue scaled{};
        if (const int rc = getc_byte(&sign, in); rc != 0)
            return rc;
        if (const int rc = getc_byte(&scaled.scale, in); rc != 0)
            return rc;
        if (const int rc = getc_uint(&scaled.value, in); rc != 0)
            return rc;
        // Any non-zero sign byte counts as minus, although putFilterTaps writes only 0 or 1.
        const double magnitude = fromScaledValue(scaled);
        (*taps)[static_cast<std::size_t>(i)] = sign != 0 ? -magnitude : magnitude;
    }
    return 0;
}

// toScaledValue discards the sign, so it is taken from the tap itself and sent as a separate byte.
// The errorCode argument lets putc_transform_table report which of its two filters has a tap that
// cannot be scaled.
int putFilterTaps(const std::vector<double>& taps, int errorCode, OutBuffer& out) {
    for (const double tap : taps) {
        ScaledValue scaled{};
        if (!toScaledValue(tap, kScaled32Limit, &scaled))
            return errorCode;
        if (const int rc = putc_byte(tap < 0.0 ? 1 : 0, out); rc != 0)
            return rc;
        if (const int rc = putc_byte(scaled.scale, out); rc != 0)
            return rc;
        if (const int rc = putc_uint(scaled.value, out); rc != 0)
            return rc;
    }
    return 0;
}

// Entries stored for a symmetric filter: the centre tap and one side, so 5 for 9 taps and 4 for 7.
int halfLength(int length) { return (length + 1) / 2; }

}  // namespace

// Turns |x| into an integer and a power of ten, multiplying by ten as long as the result stays
// below the limit so that the most digits survive. With a limit of 65535, 0.44 grows to 44000 in
// five steps and becomes {5, 44000}. The sign is lost; callers that need it must keep it
// themselves.
bool toScaledValue(double x, std::uint32_t limit, ScaledValue* out) {
    double magnitude = std::fabs(x);
    if (magnitude == 0.0) {
        *out = {0, 0};
        return true;
    }
    // Written as a negation so that NaN, for which every ordered comparison is false, is refused
    // along with infinity and values at or above the limit.
    if (!(magnitude < limit))
        return false;
    int scale = 0;
    // Stop one step before the value reaches the limit; the byte caps the exponent.
    while (magnitude * 10.0 < limit && scale < 255) {
        magnitude *= 10.0;
        ++scale;
    }
    // A non-zero input can still round to 0 when 255 steps are not enough, as with 1e-300. It is
    // refused, because a stored zero would read back as exactly zero, which for a bin width means
    // an uncoded subband.
    const double rounded = std::floor(magnitude + 0.5);
    if (rounded == 0.0 || rounded > limit)
        return false;
    *out = {static_cast<std::uint8_t>(scale), static_cast<std::uint32_t>(rounded)};
    return true;
}

// Inverse of toScaledValue up to rounding: value / 10^scale, so {3, 440} gives 0.44. The result is
// never negative.
double fromScaledValue(const ScaledValue& scaled) {
    double value = scaled.value;
    for (int i = 0; i < scaled.scale; ++i)
        value /= 10.0;
    return value;
}

// The lengths count all the taps of a filter, while the vectors hold only the centre tap and then
// one side moving outwards; fromHalf mirrors them into full filters.
TransformTable standardTransformTable() {
    TransformTable table;
    table.lowLength = 9;
    table.highLength = 7;
    table.lowHalf = {0.85269867900940344, 0.37740285561265380, -0.11062440441842342,
                     -0.02384946501938000, 0.03782845550699546};
    table.highHalf = {0.78848561640566439, -0.41809227322221221, -0.04068941760955844,
                      0.06453888262893845};
    return table;
}

// Both bytes are consumed even when the marker is refused, and the output is written only on
// success. A wrong first byte and an unknown second byte return different codes.
int getc_marker(std::uint16_t* marker, InBuffer& in) {
    std::uint8_t bytes[2];
    if (const int rc = getc_bytes(bytes, 2, in); rc != 0)
        return rc;
    const std::uint8_t first = bytes[0];
    const std::uint8_t second = bytes[1];
    if (first != 0xFF)
        return kErrMarkerNoFf;
    const std::uint16_t value = static_cast<std::uint16_t>(0xFF00 | second);
    if (value < kMarkerSoi || value > kMarkerCom)
        return kErrMarkerRange;
    *marker = value;
    return 0;
}

int putc_marker(std::uint16_t marker, OutBuffer& out) { return putc_ushort(marker, out); }

// Reads the segment after its marker, which the caller has already consumed through getc_marker.
int getc_frame_header(FrameHeader* header, InBuffer& in) {
    if (const int rc = getFixedLength(kFrameHeaderLength, in); rc != 0)
        return rc;
    ScaledValue m{};
    ScaledValue r{};
    // Each read runs only while rc is still 0, so the first failure ends the chain and its code is
    // the one returned. Fields read before it stay in the header; m and r are set only once
    // everything has arrived.
    int rc = getc_byte(&header->black, in);
    if (rc == 0)
        rc = getc_byte(&header->white, in);
    if (rc == 0)
        rc = getc_ushort(&header->height, in);
    if (rc == 0)
        rc = getc_ushort(&header->width, in);
    if (rc == 0)
        rc = getScaled16(&m, in);
    if (rc == 0)
        rc = getScaled16(&r, in);
    if (rc == 0)
        rc = getc_byte(&header->encoder, in);
    if (rc == 0)
        rc = getc_ushort(&header->software, in);
    if (rc != 0)
        return rc;
    header->m = fromScaledValue(m);
    header->r = fromScaledValue(r);
    return 0;
}

int putc_frame_header(const FrameHeader& header, OutBuffer& out) {
    ScaledValue m{};
    ScaledValue r{};
    // Both values are converted before the first byte goes out, so kErrFrameValue leaves the
    // output buffer untouched.
    if (!toScaledValue(header.m, kScaled16Limit, &m) ||
        !toScaledValue(header.r, kScaled16Limit, &r))
        return kErrFrameValue;
    int rc = putc_marker(kMarkerSof, out);
    if (rc == 0)
        rc = putc_ushort(kFrameHeaderLength, out);
    if (rc == 0)
        rc = putc_byte(header.black, out);
    if (rc == 0)
        rc = putc_byte(header.white, out);
    if (rc == 0)
        rc = putc_ushort(header.height, out);
    if (rc == 0)
        rc = putc_ushort(header.width, out);
    if (rc == 0)
        rc = putScaled16(m, out);
    if (rc == 0)
        rc = putScaled16(r, out);
    if (rc == 0)
        rc = putc_byte(header.encoder, out);
    if (rc == 0)
        rc = putc_ushort(header.software, out);
    return rc;
}

int getc_block_header(int* tableId, InBuffer& in) {
    if (const int rc = getFixedLength(kBlockHeaderLength, in); rc != 0)
        return rc;
    std::uint8_t id = 0;
    if (const int rc = getc_byte(&id, in); rc != 0)
        return rc;
    *tableId = id;
    return 0;
}

int putc_block_header(int tableId, OutBuffer& out) {
    int rc = putc_marker(kMarkerSob, out);
    if (rc == 0)
        rc = putc_ushort(kBlockHeaderLength, out);
    if (rc == 0)
        rc = putc_byte(static_cast<std::uint8_t>(tableId), out);
    return rc;
}

int getc_transform_table(TransformTable* table, InBuffer& in) {
    std::uint16_t length = 0;
    std::uint8_t lowLength = 0;
    std::uint8_t highLength = 0;
    if (const int rc = getc_ushort(&length, in); rc != 0)
        return rc;
    if (const int rc = getc_byte(&lowLength, in); rc != 0)
        return rc;
    if (const int rc = getc_byte(&highLength, in); rc != 0)
        return rc;
    // Only odd (whole-sample symmetric) filter pairs are supported.
    if (lowLength % 2 == 0 || highLength % 2 == 0 || lowLength > kMaxFilterLength ||
        highLength > kMaxFilterLength)
        return kErrBadTable;
    // The length counts its own two bytes, the two filter lengths and six bytes for each stored
    // tap. A 9/7 pair stores 5 + 4 taps, giving 4 + 6 * 9 = 58. Checking it here keeps the tap
    // reads within the segment.
    if (length != 4 + 6 * (halfLength(lowLength) + halfLength(highLength)))
        return kErrBadTable;
    table->lowLength = lowLength;
    table->highLength = highLength;
    if (const int rc = getFilterTaps(halfLength(lowLength), &table->lowHalf, in); rc != 0)
        return rc;
    return getFilterTaps(halfLength(highLength), &table->highHalf, in);
}

// The length field comes from lowLength and highLength, but putFilterTaps writes whatever the
// vectors hold. Each vector must therefore have exactly halfLength entries, or the declared size
// will not match the bytes that follow.
int putc_transform_table(const TransformTable& table, OutBuffer& out) {
    const int halves = halfLength(table.lowLength) + halfLength(table.highLength);
    int rc = putc_marker(kMarkerDtt, out);
    if (rc == 0)
        rc = putc_ushort(static_cast<std::uint16_t>(4 + 6 * halves), out);
    if (rc == 0)
        rc = putc_byte(static_cast<std::uint8_t>(table.lowLength), out);
    if (rc == 0)
        rc = putc_byte(static_cast<std::uint8_t>(table.highLength), out);
    if (rc == 0)
        rc = putFilterTaps(table.lowHalf, kErrFilterLow, out);
    if (rc == 0)
        rc = putFilterTaps(table.highHalf, kErrFilterHigh, out);
    return rc;
}

int getc_quantization_table(QuantTable* table, InBuffer& in) {
    if (const int rc = getFixedLength(kQuantTableLength, in); rc != 0)
        return rc;
    ScaledValue scaled{};
    if (const int rc = getScaled16(&scaled, in); rc != 0)
        return rc;
    table->binCentre = fromScaledValue(scaled);
    // A pair is present for each subband, coded or not. A stored value of 0 becomes exactly 0.0
    // whatever its exponent, which is what the quantiser's comparisons with 0.0 rely on to skip a
    // subband.
    for (int k = 0; k < kNumSubbands; ++k) {
        ScaledValue q{};
        ScaledValue z{};
        if (const int rc = getScaled16(&q, in); rc != 0)
            return rc;
        if (const int rc = getScaled16(&z, in); rc != 0)
            return rc;
        table->q[static_cast<std::size_t>(k)] = fromScaledValue(q);
        table->z[static_cast<std::size_t>(k)] = fromScaledValue(z);
    }
    return 0;
}

int putc_quantization_table(const QuantTable& table, OutBuffer& out) {
    // The bin centre always goes out with two decimals (0.44 as 44 / 10^2).
    const double centreHundredths = std::floor(table.binCentre * 100.0 + 0.5);
    // The upper bound is what the 16-bit field can hold, and the negated form refuses NaN as well.
    // Nothing has been written yet at this point.
    if (!(centreHundredths >= 0.0 && centreHundredths <= 65535.0))
        return kErrBinWidthQ;
    const ScaledValue centre{2, static_cast<std::uint32_t>(centreHundredths)};
    int rc = putc_marker(kMarkerDqt, out);
    if (rc == 0)
        rc = putc_ushort(kQuantTableLength, out);
    if (rc == 0)
        rc = putScaled16(centre, out);
    // The segment has one fixed length, so uncoded subbands still take up their place as zero
    // pairs. The rc test in the loop condition stops at the first failed write.
    for (int k = 0; k < kNumSubbands && rc == 0; ++k) {
        const auto index = static_cast<std::size_t>(k);
        ScaledValue q{};
        ScaledValue z{};
        // An untransmitted subband carries zero bin widths.
        const bool coded = k < kNumCodedSubbands && table.q[index] != 0.0;
        // A width that cannot be scaled is found only when its turn comes, after the marker and
        // the earlier pairs have been written, so the output then ends in a partial segment.
        if (coded && !toScaledValue(table.q[index], kScaled16Limit, &q))
            return kErrBinWidthQ;
        if (coded && !toScaledValue(table.z[index], kScaled16Limit, &z))
            return kErrBinWidthZ;
        rc = putScaled16(q, out);
        if (rc == 0)
            rc = putScaled16(z, out);
    }
    return rc;
}

// One segment may carry several tables back to back; the loop runs until the declared length is
// used up. A length of exactly 2 is accepted and defines nothing.
int getc_huffman_table(HuffmanTableSet* set, InBuffer& in) {
    std::uint16_t length = 0;
    if (const int rc = getc_ushort(&length, in); rc != 0)
        return rc;
    if (length < 2)
        return kErrBadTable;
    int remaining = length - 2;
    bool first = true;
    while (remaining > 0) {
        std::uint8_t id = 0;
        if (const int rc = getc_byte(&id, in); rc != 0)
            return rc;
        if (id >= kMaxHuffmanTables)
            return kErrBadTable;
        // The first table of a segment may replace one defined earlier. Later tables may not use
        // an id that is already defined, whether by this segment or a previous one.
        if (!first && set->defined[id])
            return kErrSegment;
        HuffmanTable table;
        if (const int rc = getc_bytes(table.bits.data(), kMaxHuffmanBits, in); rc != 0)
            return rc;
        int count = 0;
        for (const std::uint8_t n : table.bits)
            count += n;
        // A table uses one id byte, kMaxHuffmanBits counts and as many values as the counts add up
        // to. The subtraction comes before the values are read, so a count that overruns the
        // segment is refused first.
        remaining -= 1 + kMaxHuffmanBits + count;
        if (count > 256 || remaining < 0)
            return kErrBadTable;
        table.values.resize(static_cast<std::size_t>(count));
        if (const int rc = getc_bytes(table.values.data(), count, in); rc != 0)
            return rc;
        // The slot is replaced only after the whole table has been read, so a failure leaves its
        // old content in place. Tables completed earlier in the same segment stay installed.
        set->tables[id] = std::move(table);
        set->defined[id] = true;
        first = false;
    }
    return 0;
}

// Writes a segment holding a single table. The reader works out the number of values by summing
// the bit counts, so values.size() must equal that sum.
int putc_huffman_table(int tableId, const HuffmanTable& table, OutBuffer& out) {
    const int count = static_cast<int>(table.values.size());
    int rc = putc_marker(kMarkerDht, out);
    if (rc == 0)
        rc = putc_ushort(static_cast<std::uint16_t>(2 + 1 + kMaxHuffmanBits + count), out);
    if (rc == 0)
        rc = putc_byte(static_cast<std::uint8_t>(tableId), out);
    if (rc == 0)
        rc = putc_bytes(table.bits.data(), kMaxHuffmanBits, out);
    if (rc == 0)
        rc = putc_bytes(table.values.data(), count, out);
    return rc;
}

}  // namespace imaging::wsq
