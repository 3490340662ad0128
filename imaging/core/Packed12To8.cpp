// Packed 12-bit to 8-bit conversion with fixed tone curves.
#include "imaging/Packed12To8.h"

#include <array>
#include <cstddef>
#include <mutex>

namespace imaging {
namespace {

// Input range [first, last] maps to trunc(v × slope + 0.5) + offset, modulo 256. A slope of
// 1 with offset 0 is the identity; slope 0 with offset 255 saturates.
struct Segment {
    // Both ends are included. The segments of a curve follow one another without gap or overlap
    // from 0 to 4095, so filling them writes every entry of that curve.
    unsigned first;
    unsigned last;
    double slope;
    unsigned offset;
};

// Neighbouring segments meet: 95 gives trunc(47.5 + 0.5) + 8 = 56, and 96 gives 24 + 32 = 56. The
// saturated tail keeps 4080 from becoming 128 + 128 = 256, which would wrap to 0.
constexpr Segment kCurve0[] = {{0, 15, 1.0, 0},          {16, 95, 1.0 / 2, 8},
                               {96, 255, 1.0 / 4, 32},   {256, 511, 1.0 / 8, 64},
                               {512, 1023, 1.0 / 16, 96}, {1024, 4063, 1.0 / 32, 128},
                               {4064, 4095, 0.0, 255}};
// 2032 / 16 + 128 is already 255, so this curve saturates near the middle of the input range.
constexpr Segment kCurve1[] = {{0, 63, 1.0 / 2, 0},        {64, 383, 1.0 / 4, 16},
                               {384, 1023, 1.0 / 8, 64},   {1024, 2031, 1.0 / 16, 128},
                               {2032, 4095, 0.0, 255}};
constexpr Segment kCurve2[] = {{0, 95, 1.0, 0},
                               {96, 255, 1.0 / 4, 72},
                               {256, 4063, 1.0 / 32, 128},
                               {4064, 4095, 0.0, 255}};
constexpr Segment kCurve3[] = {{0, 511, 1.0 / 8, 0},
                               {512, 3071, 1.0 / 16, 32},
                               {3072, 4063, 1.0 / 32, 128},
                               {4064, 4095, 0.0, 255}};

// The curve the sensor frames are delivered with.
constexpr unsigned kFrameCurve = 1;

using ToneCurves = std::array<std::uint8_t, kToneCurveCount * kToneCurveSize>;

// The curves lie back to back, kToneCurveSize entries each, so curve n starts at n *
// kToneCurveSize.
ToneCurves& curves() {
    static ToneCurves table{};
    return table;
}

template <std::size_t N>
void fillCurve(std::uint8_t* curve, const Segment (&segments)[N]) {
    for (const Segment& s : segments)
        for (unsigned v = s.first; v <= s.last; ++v) {
            // The identity segments carry +0.5 too; trunc(v + 0.5) is v.
            const auto value = static_cast<unsigned>(v * s.slope + 0.5) + s.offset;
            curve[v] = static_cast<std::uint8_t>(value & 0xFF);
        }
}

// Three bytes hold two pixels: the high eight bits of each, then a byte with the first pixel's low
// nibble in its low half and the second's in its high half. Bytes 0x12 0x34 0x56 are the pixels
// 0x126 and 0x345.
void convertRow(const std::uint8_t* curve, const std::uint8_t* src, std::uint8_t* dst,
                unsigned width) {
    unsigned x = 0;
    for (; x + 4 <= width; x += 4, src += 6, dst += 4) {
        dst[0] = curve[(src[0] << 4) | (src[2] & 0x0F)];
        dst[1] = curve[(src[1] << 4) | (src[2] >> 4)];
        dst[2] = curve[(src[3] << 4) | (src[5] & 0x0F)];
        dst[3] = curve[(src[4] << 4) | (src[5] >> 4)];
    }
    // The callers refuse odd widths, so the loop above leaves either nothing or exactly two
    // pixels.
    if (x + 2 <= width) {  // widths of 4n + 2 end with one lone group
        dst[0] = curve[(src[0] << 4) | (src[2] & 0x0F)];
        dst[1] = curve[(src[1] << 4) | (src[2] >> 4)];
    }
}

}  // namespace

// Fills the table on the first call only; concurrent callers wait in call_once until it is
// complete. The table is static, so the pointer stays valid.
const std::uint8_t* BuildToneCurves12To8() {
    static std::once_flag built;
    std::call_once(built, [] {
        std::uint8_t* table = curves().data();
        fillCurve(table, kCurve0);
        fillCurve(table + kToneCurveSize, kCurve1);
        fillCurve(table + 2 * kToneCurveSize, kCurve2);
        fillCurve(table + 3 * kToneCurveSize, kCurve3);
    });
    return curves().data();
}

// Rows are packed without padding, width / 2 * 3 bytes in and width bytes out. Bad arguments leave
// dst untouched.
void ConvertPacked12To8Rows(unsigned curve, const std::uint8_t* src, std::uint8_t* dst,
                            unsigned width, int rows) {
    if (curve >= kToneCurveCount || src == nullptr || dst == nullptr || width % 2 != 0)
        return;
    const std::uint8_t* table = BuildToneCurves12To8() + curve * kToneCurveSize;
    const std::size_t srcStride = static_cast<std::size_t>(width / 2) * 3;
    for (int r = 0; r < rows; ++r)
        convertRow(table, src + srcStride * static_cast<std::size_t>(r),
                   dst + static_cast<std::size_t>(width) * static_cast<std::size_t>(r), width);
}

void ConvertPacked12To8(const std::uint8_t* src, std::uint8_t* dst, unsigned width, int rows) {
    if (rows <= 0 || src == nullptr || dst == nullptr || width % 2 != 0)
        return;
    // Built before the threads start, so that none of them has to wait for the table inside the
    // loop.
    BuildToneCurves12To8();
    const std::size_t srcStride = static_cast<std::size_t>(width / 2) * 3;
#pragma omp parallel for schedule(static)
    // Each row writes its own stretch of dst, so the iterations need no locking.
    for (int r = 0; r < rows; ++r)
        ConvertPacked12To8Rows(kFrameCurve, src + srcStride * static_cast<std::size_t>(r),
                               dst + static_cast<std::size_t>(width) * static_cast<std::size_t>(r),
                               width, 1);
}

}  // namespace imaging
