// The WSQ two-band filter bank and the 2-D analysis and synthesis over the decomposition tree.
#pragma once

#include <vector>

#include "wsq/Segments.h"
#include "wsq/SubbandTrees.h"

namespace imaging::wsq {

// A filter as taps[k] = h(first + k).
struct Filter {
    std::vector<double> taps;
    int first = 0;
};

// Analysis lowpass h0 (centred at 0) and highpass h1 (centred at -1), and the synthesis pair
// derived from them: f0(n) = (-1)^n h1(n-1), f1(n) = (-1)^(n-1) h0(n-1).
struct FilterBank {
    Filter h0;
    Filter h1;
    Filter f0;
    Filter f1;
};

FilterBank makeFilterBank(const TransformTable& table);

// One level in 1-D: n samples into ceil(n/2) low and floor(n/2) high samples, and back.
// Signals are extended symmetrically, so no gain factor is needed in either direction.
void analyze1d(const double* x, int n, double* low, double* high, const FilterBank& bank);
void synthesize1d(const double* low, const double* high, int n, double* x,
                  const FilterBank& bank);

// In-place transforms of a width x height plane (row stride = width).
void waveletAnalysis(float* plane, int width, int height, const SubbandTrees& trees,
                     const FilterBank& bank);
void waveletSynthesis(float* plane, int width, int height, const SubbandTrees& trees,
                      const FilterBank& bank);

}  // namespace imaging::wsq
