// The WSQ two-band filter bank and the 2-D transforms over the decomposition tree.
#include "wsq/Wavelet.h"

#include <algorithm>
#include <cfloat>
#include <cstddef>

namespace imaging::wsq {

// analyze1d and synthesize1d over a caller's scratch for the extended signal.
void analyzeLine(const double* x, int n, double* low, double* high, const FilterBank& bank,
                 std::vector<double>& ext);
// Declared ahead of the unnamed namespace because filterLine and unfilterLine call this pair
// before their definitions.
void synthesizeLine(const double* low, const double* high, int n, double* x,
                    const FilterBank& bank, std::vector<double>& ext);

namespace {

// Room on each side of an extended signal; covers the reach of the longest allowed filter.
constexpr int kPad = kMaxFilterLength / 2 + 3;

// Maps an index outside [0, n) back inside by symmetric extension. Whole-sample symmetry
// mirrors about the edge sample, half-sample symmetry repeats it.
int reflect(int i, int n, bool leftWhole, bool rightWhole) {
    // With a single sample, whole-sample mirroring would bounce between -1 and 1 forever.
    if (n == 1)
        return 0;
    // A signal shorter than the padding can need several reflections. With n = 2 and whole-sample
    // symmetry on both sides, -3 goes to 3, then -1, then 1.
    while (i < 0 || i >= n) {
        if (i < 0)
            i = leftWhole ? -i : -i - 1;
        else
            i = rightWhole ? 2 * (n - 1) - i : 2 * n - 1 - i;
    }
    return i;
}

// ext[kPad + j] = x[reflect(j)] for j in [-kPad, n + kPad).
void extend(const double* x, int n, bool leftWhole, bool rightWhole, std::vector<double>& ext) {
    // The signal must have at least one sample, since reflect has no index to return for an empty
    // one; both callers return early in that case.
    ext.resize(static_cast<std::size_t>(n + 2 * kPad));
    for (int j = -kPad; j < n + kPad; ++j) {
        const int src = (j >= 0 && j < n) ? j : reflect(j, n, leftWhole, rightWhole);
        ext[static_cast<std::size_t>(j + kPad)] = x[src];
    }
}

// A transmitted filter bank may be wild; keep every stored sample a representable float.
float toFloat(double v) {
    return static_cast<float>(std::clamp(v, -static_cast<double>(FLT_MAX),
                                         static_cast<double>(FLT_MAX)));
}

// Gives f(i) = (-1)^(i + parity) * h(i - 1): the taps move one place to the right and every other
// one changes sign.
Filter modulate(const Filter& h, int parity) {
    Filter f;
    f.first = h.first + 1;
    f.taps.resize(h.taps.size());
    for (std::size_t k = 0; k < h.taps.size(); ++k) {
        // n can be negative. Comparing the remainder with 0 still works, as an odd negative number
        // leaves -1.
        const int n = f.first + static_cast<int>(k) + parity;
        f.taps[k] = (n % 2 == 0) ? h.taps[k] : -h.taps[k];
    }
    return f;
}

// Builds a full symmetric filter from its centre-out half; `centre` is the index of the
// centre tap.
Filter fromHalf(const std::vector<double>& half, int length, int centre) {
    // For length 9 and centre 0, reach is 4 and the filter runs from -4 to 4, with half[0] in the
    // middle slot. Entries missing from the half stay zero. The length must be odd, as
    // getc_transform_table requires; with an even one, reach + j would run past the last tap.
    Filter f;
    const int reach = length / 2;
    f.first = centre - reach;
    f.taps.resize(static_cast<std::size_t>(length));
    for (int j = 0; j <= reach && j < static_cast<int>(half.size()); ++j) {
        f.taps[static_cast<std::size_t>(reach + j)] = half[static_cast<std::size_t>(j)];
        f.taps[static_cast<std::size_t>(reach - j)] = half[static_cast<std::size_t>(j)];
    }
    return f;
}

// Accumulates sum_i band(i) * f(m - 2i) into x(m), with the band extended symmetrically.
void addSynthesisBand(const double* band, int count, bool rightWhole, bool leftWhole,
                      const Filter& f, int n, double* x, std::vector<double>& ext) {
    // A line of one sample has an empty high band, which cannot be extended.
    if (count == 0)
        return;
    extend(band, count, leftWhole, rightWhole, ext);
    const int last = f.first + static_cast<int>(f.taps.size()) - 1;
    for (int m = 0; m < n; ++m) {
        // i from ceil((m - last) / 2) to floor((m - first) / 2)
        const int low = (m - last) >= 0 ? (m - last + 1) / 2 : -((last - m) / 2);
        // Integer division truncates towards zero, so negative numerators are handled separately
        // to get a true ceiling and floor. For m = 0 and a filter from -3 to 3, i runs from -1 to
        // 1. These bounds keep the tap index below inside the filter.
        const int high = (m - f.first) >= 0 ? (m - f.first) / 2 : -((f.first - m + 1) / 2);
        double sum = 0.0;
        for (int i = low; i <= high; ++i)
            sum += ext[static_cast<std::size_t>(i + kPad)] *
                   f.taps[static_cast<std::size_t>(m - 2 * i - f.first)];
        x[m] += sum;
    }
}

// The extended signal of one line is scratch that every line of a transform reuses: one
// allocation a transform, and nothing kept per thread.
struct LineScratch {
    std::vector<double> work;
    std::vector<double> ext;
};

// Replaces the line by its two bands, low first, or high first when inverted. For n = 5 and invert
// set, high takes slots 0-1 and low takes 2-4. This layout must agree with the quadrant sizes that
// split computes in the subband tree.
void filterLine(std::vector<double>& line, int n, bool invert, LineScratch& scratch,
                const FilterBank& bank) {
    std::vector<double>& work = scratch.work;
    const int lowCount = (n + 1) / 2;
    const int highCount = n / 2;
    work.resize(static_cast<std::size_t>(n));
    double* low = invert ? work.data() + highCount : work.data();
    double* high = invert ? work.data() : work.data() + lowCount;
    analyzeLine(line.data(), n, low, high, bank, scratch.ext);
    // Swapping avoids a copy; both vectors hold n elements, so the old line becomes the work
    // buffer for the next one.
    line.swap(work);
}

// Reads the band layout that filterLine leaves. The band pointers refer to line, so resizing work
// does not invalidate them.
void unfilterLine(std::vector<double>& line, int n, bool invert, LineScratch& scratch,
                  const FilterBank& bank) {
    std::vector<double>& work = scratch.work;
    const int lowCount = (n + 1) / 2;
    const int highCount = n / 2;
    const double* low = invert ? line.data() + highCount : line.data();
    const double* high = invert ? line.data() : line.data() + lowCount;
    work.resize(static_cast<std::size_t>(n));
    synthesizeLine(low, high, n, work.data(), bank, scratch.ext);
    line.swap(work);
}

void transformRows(float* plane, int width, const SplitStep& step, const FilterBank& bank,
                   bool forward) {
    const Rect& r = step.rect;
    std::vector<double> line(static_cast<std::size_t>(r.width));
    LineScratch work;
    for (int y = r.y; y < r.y + r.height; ++y) {
        // width is the stride of the whole plane, not of the rectangle. The cast makes the offset
        // wider than int before the multiplication.
        float* row = plane + static_cast<std::ptrdiff_t>(y) * width + r.x;
        line.resize(static_cast<std::size_t>(r.width));
        std::copy(row, row + r.width, line.begin());
        if (forward)
            filterLine(line, r.width, step.invertX, work, bank);
        else
            unfilterLine(line, r.width, step.invertX, work, bank);
        for (int i = 0; i < r.width; ++i)
            row[i] = toFloat(line[static_cast<std::size_t>(i)]);
    }
}

// Samples of a column lie one stride apart, so each is gathered into a contiguous line, filtered
// and scattered back.
void transformColumns(float* plane, int width, const SplitStep& step, const FilterBank& bank,
                      bool forward) {
    const Rect& r = step.rect;
    std::vector<double> line;
    LineScratch work;
    for (int x = r.x; x < r.x + r.width; ++x) {
        float* column = plane + static_cast<std::ptrdiff_t>(r.y) * width + x;
        line.resize(static_cast<std::size_t>(r.height));
        for (int i = 0; i < r.height; ++i)
            line[static_cast<std::size_t>(i)] = column[static_cast<std::ptrdiff_t>(i) * width];
        if (forward)
            filterLine(line, r.height, step.invertY, work, bank);
        else
            unfilterLine(line, r.height, step.invertY, work, bank);
        for (int i = 0; i < r.height; ++i)
            column[static_cast<std::ptrdiff_t>(i) * width] =
                toFloat(line[static_cast<std::size_t>(i)]);
    }
}

}  // namespace

// Centring h1 on -1 makes the high band sample the odd positions. Each synthesis filter is the
// modulated analysis filter of the opposite band, the usual way to cancel aliasing. For a 9/7
// pair, f0 runs from -3 to 3 and f1 from -3 to 5.
FilterBank makeFilterBank(const TransformTable& table) {
    FilterBank bank;
    bank.h0 = fromHalf(table.lowHalf, table.lowLength, 0);
    bank.h1 = fromHalf(table.highHalf, table.highLength, -1);
    bank.f0 = modulate(bank.h1, 0);
    bank.f1 = modulate(bank.h0, -1);
    return bank;
}

void analyzeLine(const double* x, int n, double* low, double* high, const FilterBank& bank,
                 std::vector<double>& ext) {
    if (n <= 0)
        return;
    // Mirroring about the edge samples matches the odd-length symmetric filters, so n inputs need
    // only n coefficients in total.
    extend(x, n, true, true, ext);
    const auto apply = [&](const Filter& h, int i) {
        double sum = 0.0;
        // Position in ext of the sample that the first tap multiplies; later taps step backwards
        // from it, which makes this a convolution at x(2i).
        const int centre = kPad + 2 * i - h.first;
        for (std::size_t k = 0; k < h.taps.size(); ++k)
            sum += h.taps[k] * ext[static_cast<std::size_t>(centre - static_cast<int>(k))];
        return sum;
    };
    for (int i = 0; i < (n + 1) / 2; ++i)
        low[i] = apply(bank.h0, i);
    for (int i = 0; i < n / 2; ++i)
        high[i] = apply(bank.h1, i);
}

void synthesizeLine(const double* low, const double* high, int n, double* x,
                    const FilterBank& bank, std::vector<double>& ext) {
    // addSynthesisBand only adds to x, so it must start at zero. For the same reason x may not
    // share storage with either band.
    std::fill(x, x + n, 0.0);
    // Low coefficients sit on even samples and high ones on odd samples. Mirroring about sample 0
    // therefore hits a low coefficient but falls between two high ones. At the right edge, the
    // band that owns sample n - 1 gets whole-sample symmetry: low when n is odd, high when it is
    // even.
    const bool odd = n % 2 != 0;
    addSynthesisBand(low, (n + 1) / 2, /*rightWhole=*/odd, /*leftWhole=*/true, bank.f0, n, x,
                     ext);
    addSynthesisBand(high, n / 2, /*rightWhole=*/!odd, /*leftWhole=*/false, bank.f1, n, x, ext);
}

// The caller provides room for (n + 1) / 2 low and n / 2 high coefficients.
void analyze1d(const double* x, int n, double* low, double* high, const FilterBank& bank) {
    std::vector<double> ext;
    analyzeLine(x, n, low, high, bank, ext);
}

void synthesize1d(const double* low, const double* high, int n, double* x,
                  const FilterBank& bank) {
    std::vector<double> ext;
    synthesizeLine(low, high, n, x, bank, ext);
}

void waveletAnalysis(float* plane, int width, int height, const SubbandTrees& trees,
                     const FilterBank& bank) {
    (void)height;
    // Steps must run in stored order, since each one after the first splits a quadrant produced by
    // an earlier step, in place.
    for (const SplitStep& step : trees.steps) {
        transformRows(plane, width, step, bank, true);
        transformColumns(plane, width, step, bank, true);
    }
}

void waveletSynthesis(float* plane, int width, int height, const SubbandTrees& trees,
                      const FilterBank& bank) {
    (void)height;
    // Undoes the analysis exactly backwards: the last split first, and columns before rows within
    // a step. A parent's bands are complete only once its children have been merged.
    for (auto it = trees.steps.rbegin(); it != trees.steps.rend(); ++it) {
        transformColumns(plane, width, *it, bank, false);
        transformRows(plane, width, *it, bank, false);
    }
}

}  // namespace imaging::wsq
