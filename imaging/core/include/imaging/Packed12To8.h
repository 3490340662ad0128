// Packed 12-bit sensor frames (two pixels in three bytes) to 8 bits through a tone curve.
#pragma once

#include <cstdint>

namespace imaging {

inline constexpr unsigned kToneCurveCount = 4;
inline constexpr unsigned kToneCurveSize = 4096;

// Builds the four curves (idempotent; safe to call from several threads at once) and
// returns them, curve c at offset c × 4096.
const std::uint8_t* BuildToneCurves12To8();
// Converts rows 0 .. rows-1 with curve 1, rows spread over the OpenMP thread team. The
// source row holds width / 2 × 3 bytes, the destination row width bytes. An odd width or
// rows <= 0 writes nothing.
void ConvertPacked12To8(const std::uint8_t* src, std::uint8_t* dst, unsigned width, int rows);
// Converts consecutive rows with one curve; the body of the parallel loop.
void ConvertPacked12To8Rows(unsigned curve, const std::uint8_t* src, std::uint8_t* dst,
                            unsigned width, int rows);

}  // namespace imaging
