// WSQ markers, the tables they carry, and the readers and writers of their segments.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "wsq/ByteIo.h"

namespace imaging::wsq {

inline constexpr std::uint16_t kMarkerSoi = 0xFFA0;
inline constexpr std::uint16_t kMarkerEoi = 0xFFA1;
inline constexpr std::uint16_t kMarkerSof = 0xFFA2;
inline constexpr std::uint16_t kMarkerSob = 0xFFA3;
inline constexpr std::uint16_t kMarkerDtt = 0xFFA4;
inline constexpr std::uint16_t kMarkerDqt = 0xFFA5;
inline constexpr std::uint16_t kMarkerDht = 0xFFA6;
inline constexpr std::uint16_t kMarkerCom = 0xFFA8;

inline constexpr int kNumSubbands = 64;
// Subbands 60-63 (the finest diagonal quarter) are never coded.
inline constexpr int kNumCodedSubbands = 60;
inline constexpr int kMaxHuffmanTables = 8;
inline constexpr int kMaxHuffmanBits = 16;
inline constexpr int kMaxFilterLength = 31;

inline constexpr std::uint16_t kFrameHeaderLength = 17;
inline constexpr std::uint16_t kBlockHeaderLength = 3;
inline constexpr std::uint16_t kQuantTableLength = 389;

// Result codes of the marker and segment readers and writers.
inline constexpr int kErrNoSoi = -88;
inline constexpr int kErrUnexpectedMarker = -89;
inline constexpr int kErrMarkerAfterFrame = -90;
inline constexpr int kErrMarkerNoFf = -91;
inline constexpr int kErrMarkerRange = -92;
inline constexpr int kErrBadTable = -93;
inline constexpr int kErrFilterLow = -82;
inline constexpr int kErrFilterHigh = -83;
inline constexpr int kErrFrameValue = -84;
inline constexpr int kErrBinWidthQ = -86;
inline constexpr int kErrBinWidthZ = -87;

// A float as the codestream carries it: value / 10^scale.
struct ScaledValue {
    std::uint8_t scale;
    std::uint32_t value;
};

inline constexpr std::uint32_t kScaled16Limit = 65535u;
inline constexpr std::uint32_t kScaled32Limit = 4294967295u;

// Largest scale with |x| * 10^scale below the limit, the value rounded half away from zero;
// 0 is written as (0, 0). False when |x| cannot be represented below the limit.
bool toScaledValue(double x, std::uint32_t limit, ScaledValue* out);
double fromScaledValue(const ScaledValue& scaled);

struct FrameHeader {
    std::uint8_t black = 0;
    std::uint8_t white = 255;
    std::uint16_t height = 0;
    std::uint16_t width = 0;
    double m = 0.0;  // mean shift
    double r = 1.0;  // scale
    std::uint8_t encoder = 0;
    std::uint16_t software = 0;
};

// The wavelet filter pair as transmitted: odd lengths, one half of each symmetric filter from
// its centre outward (analysis lowpass h0(0..), analysis highpass h1(-1), h1(0), ...).
struct TransformTable {
    int lowLength = 0;
    int highLength = 0;
    std::vector<double> lowHalf;
    std::vector<double> highHalf;
};

// The standard's 9/7 analysis pair, centre-out halves.
TransformTable standardTransformTable();

struct QuantTable {
    double binCentre = 0.44;
    std::array<double, kNumSubbands> q{};
    std::array<double, kNumSubbands> z{};
};

struct HuffmanTable {
    std::array<std::uint8_t, kMaxHuffmanBits> bits{};  // bits[i]: codes of length i + 1
    std::vector<std::uint8_t> values;                   // symbols by increasing code length
};

// Reads the next marker; it must start with 0xFF and lie in 0xFFA0..0xFFA8.
int getc_marker(std::uint16_t* marker, InBuffer& in);
int putc_marker(std::uint16_t marker, OutBuffer& out);

int getc_frame_header(FrameHeader* header, InBuffer& in);
int putc_frame_header(const FrameHeader& header, OutBuffer& out);
int getc_block_header(int* tableId, InBuffer& in);
int putc_block_header(int tableId, OutBuffer& out);
int getc_transform_table(TransformTable* table, InBuffer& in);
int putc_transform_table(const TransformTable& table, OutBuffer& out);
int getc_quantization_table(QuantTable* table, InBuffer& in);
int putc_quantization_table(const QuantTable& table, OutBuffer& out);

// Tables read from one DHT segment, with the table id each was sent under.
struct HuffmanTableSet {
    std::array<HuffmanTable, kMaxHuffmanTables> tables;
    std::array<bool, kMaxHuffmanTables> defined{};
};
// The first table of a segment may replace a defined one; later ones may not (-2).
int getc_huffman_table(HuffmanTableSet* set, InBuffer& in);
int putc_huffman_table(int tableId, const HuffmanTable& table, OutBuffer& out);

}  // namespace imaging::wsq
