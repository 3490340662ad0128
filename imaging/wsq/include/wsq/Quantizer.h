// Subband variances, bit allocation, and the dead-zone scalar quantiser of WSQ.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "wsq/Segments.h"
#include "wsq/SubbandTrees.h"

namespace imaging::wsq {

inline constexpr double kBinCentre = 0.44;
// Largest quantised magnitude the symbol alphabet can carry (16-bit escape).
inline constexpr int kMaxQuantized = 65535;

// Variance of each coded subband: over its central window, or over the whole subband when the
// window variances of subbands 0 to 3 add up to less than 20000 (or the window holds fewer
// than two samples). A subband of one coefficient counts that coefficient's square: it is the
// low-pass content of an image of 32 pixels or less, and must be coded.
std::array<double, kNumCodedSubbands> subbandVariances(const float* plane, int width,
                                                       const SubbandTrees& trees);

// Largest coefficient magnitude of each coded subband.
std::array<double, kNumCodedSubbands> subbandPeaks(const float* plane, int width,
                                                   const SubbandTrees& trees);

// Bin widths Q and zero-bin widths Z = 1.2 Q for the target rate in bits per pixel. Subbands
// of too little variance get Q = 0 and are not transmitted. No transmitted subband's Q falls
// below peak / kMaxQuantized: a rate beyond that buys nothing and would only clip.
QuantTable allocateBins(const std::array<double, kNumCodedSubbands>& variances,
                        const std::array<double, kNumCodedSubbands>& peaks, double bitRate);

// Number of coefficients each of the three blocks carries under `table`.
std::array<std::int64_t, 3> blockSizes(const SubbandTrees& trees, const QuantTable& table);

// Quantises every transmitted subband into `values`, block by block, raster order inside a
// subband, subbands in increasing order.
void quantize(const float* plane, int width, const SubbandTrees& trees, const QuantTable& table,
              std::vector<std::int32_t>* values);

// Writes the reconstruction of `values` (laid out as quantize produces them) into the plane;
// subbands that were not transmitted become zero.
void dequantize(const std::int32_t* values, const SubbandTrees& trees, const QuantTable& table,
                float* plane, int width, int height);

}  // namespace imaging::wsq
