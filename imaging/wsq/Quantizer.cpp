// Subband variances, bit allocation, and the dead-zone scalar quantiser of WSQ.
#include "wsq/Quantizer.h"

#include <algorithm>
#include <cmath>

namespace imaging::wsq {
namespace {

// Below this variance a subband carries too little to be worth coding.
constexpr double kVarianceThreshold = 1.01;
// A uniform quantiser spanning +-2.5 sigma.
constexpr double kLoadingFactor = 2.5;
constexpr double kZeroBinRatio = 1.2;
// Below this sum of the coarsest four subbands' window variances, every subband's variance
// is taken over the whole subband.
constexpr double kWholeSubbandVarianceSum = 20000.0;

// 1/m_k: the nominal share of the image each subband covers.
double areaFraction(int k) {
    if (k < 4)
        return 1.0 / 1024.0;
    if (k < 51)
        return 1.0 / 256.0;
    return 1.0 / 16.0;
}

// Perceptual weights of the level-2 detail subbands.
double weight(int k) {
    constexpr double kWeights[8] = {1.32, 1.08, 1.42, 1.08, 1.32, 1.42, 1.08, 1.08};
    return k >= 52 ? kWeights[k - 52] : 1.0;
}

int quantizeOne(float a, double q, double halfZ) {
    double p = 0.0;
    if (a > halfZ)
        p = std::floor((a - halfZ) / q) + 1.0;
    else if (a < -halfZ)
        p = std::ceil((a + halfZ) / q) - 1.0;
    p = std::clamp(p, -static_cast<double>(kMaxQuantized), static_cast<double>(kMaxQuantized));
    return static_cast<int>(p);
}

// Unbiased variance of the w x h samples from (x0, y0); zero for fewer than two samples.
double regionVariance(const float* plane, int width, int x0, int y0, int w, int h) {
    const double n = static_cast<double>(w) * h;
    if (n < 2.0)
        return 0.0;
    double sum = 0.0;
    double sumSquares = 0.0;
    for (int y = y0; y < y0 + h; ++y) {
        const float* row = plane + static_cast<std::ptrdiff_t>(y) * width;
        for (int x = x0; x < x0 + w; ++x) {
            sum += row[x];
            sumSquares += static_cast<double>(row[x]) * row[x];
        }
    }
    return (sumSquares - sum * sum / n) / (n - 1.0);
}

double wholeVariance(const float* plane, int width, const Rect& r) {
    // A subband of one coefficient (the coarsest ones of an image of 32 pixels or less) has no
    // spread to measure, yet that coefficient carries the image's low-pass content: its
    // energy stands for the variance, so that it is coded.
    if (r.width * r.height == 1) {
        const double a = plane[static_cast<std::ptrdiff_t>(r.y) * width + r.x];
        return a * a;
    }
    return regionVariance(plane, width, r.x, r.y, r.width, r.height);
}

double windowVariance(const float* plane, int width, const Rect& r) {
    const int w = 3 * r.width / 4;
    const int h = 7 * r.height / 16;
    // In small images the central window of the coarsest subbands can be empty, which
    // would drop them (the image's mean included); measure the whole subband instead.
    if (static_cast<double>(w) * h < 2.0)
        return wholeVariance(plane, width, r);
    return regionVariance(plane, width, r.x + r.width / 8, r.y + 9 * r.height / 32, w, h);
}

}  // namespace

std::array<double, kNumCodedSubbands> subbandVariances(const float* plane, int width,
                                                       const SubbandTrees& trees) {
    std::array<double, kNumCodedSubbands> variances{};
    double coarsest = 0.0;
    for (int k = 0; k < 4; ++k)
        coarsest += windowVariance(plane, width, trees.subbands[static_cast<std::size_t>(k)]);
    // Little energy in the centre of the coarsest subbands means the print does not fill the
    // frame (blank margins, or a small image); the window would then judge every subband by
    // a patch that is not typical of it, so the whole subbands are measured.
    const bool whole = coarsest < kWholeSubbandVarianceSum;
    for (int k = 0; k < kNumCodedSubbands; ++k) {
        const Rect& r = trees.subbands[static_cast<std::size_t>(k)];
        variances[static_cast<std::size_t>(k)] =
            whole ? wholeVariance(plane, width, r) : windowVariance(plane, width, r);
    }
    return variances;
}

std::array<double, kNumCodedSubbands> subbandPeaks(const float* plane, int width,
                                                   const SubbandTrees& trees) {
    std::array<double, kNumCodedSubbands> peaks{};
    for (int k = 0; k < kNumCodedSubbands; ++k) {
        const Rect& r = trees.subbands[static_cast<std::size_t>(k)];
        double peak = 0.0;
        for (int y = r.y; y < r.y + r.height; ++y) {
            const float* row = plane + static_cast<std::ptrdiff_t>(y) * width;
            for (int x = r.x; x < r.x + r.width; ++x)
                peak = std::max(peak, static_cast<double>(std::fabs(row[x])));
        }
        peaks[static_cast<std::size_t>(k)] = peak;
    }
    return peaks;
}

QuantTable allocateBins(const std::array<double, kNumCodedSubbands>& variances,
                        const std::array<double, kNumCodedSubbands>& peaks, double bitRate) {
    QuantTable table;
    table.binCentre = kBinCentre;
    std::array<double, kNumCodedSubbands> relative{};
    std::array<bool, kNumCodedSubbands> active{};
    bool any = false;
    for (int k = 0; k < kNumCodedSubbands; ++k) {
        const double v = variances[static_cast<std::size_t>(k)];
        if (v < kVarianceThreshold)
            continue;
        relative[static_cast<std::size_t>(k)] = k < 4 ? 1.0 : 10.0 / (weight(k) * std::log(v));
        active[static_cast<std::size_t>(k)] = true;
        any = true;
    }
    if (!any)
        return table;
    const std::array<bool, kNumCodedSubbands> initial = active;
    // q solves r = sum 1/m_k log2(2 gamma sigma_k / Q_k) over the subbands that still get a
    // positive rate; drop those that do not and solve again.
    double q = 1.0;
    while (true) {
        double s = 0.0;
        double logP = 0.0;
        for (int k = 0; k < kNumCodedSubbands; ++k) {
            if (!active[static_cast<std::size_t>(k)])
                continue;
            const double sigma = std::sqrt(variances[static_cast<std::size_t>(k)]);
            s += areaFraction(k);
            logP += areaFraction(k) * std::log(sigma / relative[static_cast<std::size_t>(k)]);
        }
        if (s == 0.0)
            break;
        q = std::exp((bitRate / s - 1.0) * std::log(2.0) - std::log(kLoadingFactor) - logP / s);
        bool dropped = false;
        for (int k = 0; k < kNumCodedSubbands; ++k) {
            const auto i = static_cast<std::size_t>(k);
            if (active[i] && relative[i] / q >= 2.0 * kLoadingFactor * std::sqrt(variances[i])) {
                active[i] = false;
                dropped = true;
            }
        }
        if (!dropped)
            break;
    }
    // With few subbands carrying the image (smooth content lives in the coarsest ones alone)
    // the rate formula asks for bins far finer than any quantised value can count.
    for (int k = 0; k < kNumCodedSubbands; ++k) {
        const auto i = static_cast<std::size_t>(k);
        if (initial[i] && peaks[i] > 0.0)
            q = std::min(q, relative[i] * kMaxQuantized / peaks[i]);
    }
    for (int k = 0; k < kNumCodedSubbands; ++k) {
        const auto i = static_cast<std::size_t>(k);
        if (!initial[i])
            continue;
        table.q[i] = relative[i] / q;
        table.z[i] = kZeroBinRatio * table.q[i];
    }
    return table;
}

std::array<std::int64_t, 3> blockSizes(const SubbandTrees& trees, const QuantTable& table) {
    std::array<std::int64_t, 3> sizes{};
    for (int b = 0; b < 3; ++b) {
        for (int k = kBlockFirstSubband[b]; k <= kBlockLastSubband[b]; ++k) {
            const auto i = static_cast<std::size_t>(k);
            if (table.q[i] != 0.0)
                sizes[static_cast<std::size_t>(b)] +=
                    static_cast<std::int64_t>(trees.subbands[i].width) * trees.subbands[i].height;
        }
    }
    return sizes;
}

void quantize(const float* plane, int width, const SubbandTrees& trees, const QuantTable& table,
              std::vector<std::int32_t>* values) {
    values->clear();
    for (int k = 0; k < kNumCodedSubbands; ++k) {
        const auto i = static_cast<std::size_t>(k);
        if (table.q[i] == 0.0)
            continue;
        const Rect& r = trees.subbands[i];
        const double halfZ = table.z[i] / 2.0;
        for (int y = r.y; y < r.y + r.height; ++y) {
            const float* row = plane + static_cast<std::ptrdiff_t>(y) * width;
            for (int x = r.x; x < r.x + r.width; ++x)
                values->push_back(quantizeOne(row[x], table.q[i], halfZ));
        }
    }
}

void dequantize(const std::int32_t* values, const SubbandTrees& trees, const QuantTable& table,
                float* plane, int width, int height) {
    std::fill(plane, plane + static_cast<std::ptrdiff_t>(width) * height, 0.0f);
    const double c = table.binCentre;
    for (int k = 0; k < kNumCodedSubbands; ++k) {
        const auto i = static_cast<std::size_t>(k);
        const double q = table.q[i];
        if (q == 0.0)
            continue;
        const double halfZ = table.z[i] / 2.0;
        const Rect& r = trees.subbands[i];
        for (int y = r.y; y < r.y + r.height; ++y) {
            float* row = plane + static_cast<std::ptrdiff_t>(y) * width;
            for (int x = r.x; x < r.x + r.width; ++x) {
                const int p = *values++;
                if (p > 0)
                    row[x] = static_cast<float>((p - c) * q + halfZ);
                else if (p < 0)
                    row[x] = static_cast<float>((p + c) * q - halfZ);
            }
        }
    }
}

}  // namespace imaging::wsq
