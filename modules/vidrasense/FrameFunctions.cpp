// Frame operations of the live-video detection.
#include "vidrasense/FrameFunctions.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

namespace vidrasense {

namespace {

// x / 3 for x <= 765 (three 8-bit values): the high half of x * 21846 is exact in that range.
constexpr std::uint16_t kThirdMultiplier = 21846;

// Output columns from to columns of one row, from the raw rows top and bottom.
void halveRowTail(const std::uint8_t* top, const std::uint8_t* bottom, bool greenTopLeft,
                  std::uint8_t* out, int from, int columns) {
    for (int j = from; j < columns; ++j) {
        const int tl = top[2 * j];
        const int tr = top[2 * j + 1];
        const int bl = bottom[2 * j];
        const int br = bottom[2 * j + 1];
        out[j] = static_cast<std::uint8_t>(greenTopLeft ? (tl + ((bl + tr) >> 1) + br) / 3
                                                        : (tr + ((br + tl) >> 1) + bl) / 3);
    }
}

// One output row from the raw rows top and bottom.
void halveRow(const std::uint8_t* top, const std::uint8_t* bottom, bool greenTopLeft,
              std::uint8_t* out, int columns) {
    int j = 0;
#if CV_SIMD
    // Read as 16-bit lanes, each lane holds one block's row: the even pixel in its low byte, the
    // odd one in its high byte (little-endian, as on every target).
    const int lanes = cv::v_uint16::nlanes;
    const cv::v_uint16 third = cv::vx_setall_u16(kThirdMultiplier);
    const cv::v_uint16 lowByte = cv::vx_setall_u16(0x00ff);
    const auto blockValues = [&](const std::uint8_t* t, const std::uint8_t* b) {
        const cv::v_uint16 topPair = cv::v_reinterpret_as_u16(cv::vx_load(t));
        const cv::v_uint16 bottomPair = cv::v_reinterpret_as_u16(cv::vx_load(b));
        const cv::v_uint16 tl = topPair & lowByte;
        const cv::v_uint16 tr = cv::v_shr<8>(topPair);
        const cv::v_uint16 bl = bottomPair & lowByte;
        const cv::v_uint16 br = cv::v_shr<8>(bottomPair);
        // Types 3 and 4: TL and BR count whole, BL and TR are averaged; 1 and 2: TR and BL.
        const cv::v_uint16 sum =
            greenTopLeft ? tl + br + cv::v_shr<1>(bl + tr) : tr + bl + cv::v_shr<1>(br + tl);
        return cv::v_mul_hi(sum, third);
    };
    for (; j <= columns - 2 * lanes; j += 2 * lanes) {
        const cv::v_uint16 first = blockValues(top + 2 * j, bottom + 2 * j);
        const cv::v_uint16 second =
            blockValues(top + 2 * j + 2 * lanes, bottom + 2 * j + 2 * lanes);
        cv::v_store(out + j, cv::v_pack(first, second));
    }
    cv::vx_cleanup();
#endif
    halveRowTail(top, bottom, greenTopLeft, out, j, columns);
}

// The same rows 32 blocks at a time with 256-bit vectors, on processors that have them.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define VIDRASENSE_HALVE_AVX2 1

// The grey values of 16 blocks, one per 16-bit lane.
__attribute__((target("avx2"))) inline __m256i blockValuesAvx2(const std::uint8_t* t,
                                                               const std::uint8_t* b,
                                                               bool greenTopLeft) {
    const __m256i lowByte = _mm256_set1_epi16(0x00ff);
    const __m256i topPair = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t));
    const __m256i bottomPair = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
    const __m256i tl = _mm256_and_si256(topPair, lowByte);
    const __m256i tr = _mm256_srli_epi16(topPair, 8);
    const __m256i bl = _mm256_and_si256(bottomPair, lowByte);
    const __m256i br = _mm256_srli_epi16(bottomPair, 8);
    const __m256i sum = greenTopLeft
                            ? _mm256_add_epi16(_mm256_add_epi16(tl, br),
                                               _mm256_srli_epi16(_mm256_add_epi16(bl, tr), 1))
                            : _mm256_add_epi16(_mm256_add_epi16(tr, bl),
                                               _mm256_srli_epi16(_mm256_add_epi16(br, tl), 1));
    return _mm256_mulhi_epu16(sum, _mm256_set1_epi16(static_cast<short>(kThirdMultiplier)));
}

// How far ahead of the loads the two raw rows are fetched: a halving reads each raw byte
// once and does little with it, so it waits on memory unless the rows arrive early. A
// prefetch past the end of the frame is harmless.
constexpr int kPrefetchAhead = 1024;

__attribute__((target("avx2"))) void halveRowsAvx2(const cv::Mat& raw, bool greenTopLeft,
                                                   cv::Mat& grey) {
    const int columns = grey.cols;
    for (int i = 0; i < grey.rows; ++i) {
        const std::uint8_t* top = raw.ptr<std::uint8_t>(2 * i);
        const std::uint8_t* bottom = raw.ptr<std::uint8_t>(2 * i + 1);
        std::uint8_t* out = grey.ptr<std::uint8_t>(i);
        int j = 0;
        for (; j <= columns - 32; j += 32) {
            _mm_prefetch(reinterpret_cast<const char*>(top + 2 * j + kPrefetchAhead), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(bottom + 2 * j + kPrefetchAhead),
                         _MM_HINT_T0);
            const __m256i first = blockValuesAvx2(top + 2 * j, bottom + 2 * j, greenTopLeft);
            const __m256i second =
                blockValuesAvx2(top + 2 * j + 32, bottom + 2 * j + 32, greenTopLeft);
            // The pack interleaves the 128-bit halves of its two sources; the permute puts the
            // blocks back in order.
            const __m256i packed =
                _mm256_permute4x64_epi64(_mm256_packus_epi16(first, second), 0xd8);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), packed);
        }
        halveRowTail(top, bottom, greenTopLeft, out, j, columns);
    }
}

bool hasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// The grey value of the raw block at column 2 * j of the rows top and bottom.
inline int blockValue(const std::uint8_t* top, const std::uint8_t* bottom, bool greenTopLeft,
                      int j) {
    const int tl = top[2 * j];
    const int tr = top[2 * j + 1];
    const int bl = bottom[2 * j];
    const int br = bottom[2 * j + 1];
    return greenTopLeft ? (tl + ((bl + tr) >> 1) + br) / 3 : (tr + ((br + tl) >> 1) + bl) / 3;
}

// Sums of adjacent 16-bit lanes of a and b, in the order of the lanes.
__attribute__((target("avx2"))) inline __m256i pairSumsAvx2(__m256i a, __m256i b) {
    return _mm256_permute4x64_epi64(_mm256_hadd_epi16(a, b), 0xd8);
}

// Rounded means of 2 x 2 blocks from the pair sums of two rows, packed to 16 bytes.
__attribute__((target("avx2"))) inline __m128i blockMeansAvx2(__m256i upper, __m256i lower) {
    const __m256i means = _mm256_srli_epi16(
        _mm256_add_epi16(_mm256_add_epi16(upper, lower), _mm256_set1_epi16(2)), 2);
    return _mm_packus_epi16(_mm256_castsi256_si128(means), _mm256_extracti128_si256(means, 1));
}

// One quarter row from four raw rows of each frame (first: a, second: b), and the count of
// the second frame's grey values above threshold (-1: count none) in its two grey rows.
__attribute__((target("avx2"))) std::size_t quarterRowsAvx2(
    const std::uint8_t* const a[4], bool greenA, const std::uint8_t* const b[4], bool greenB,
    std::uint8_t* first, std::uint8_t* difference, int columns, int threshold) {
    const __m256i limit = _mm256_set1_epi16(static_cast<short>(threshold));
    std::size_t count = 0;
    int j = 0;
    while (j <= columns - 16) {
        // 16-bit counters, each adding at most 4 a step: emptied well before they overflow.
        __m256i counts = _mm256_setzero_si256();
        for (int n = 0; n < 4096 && j <= columns - 16; ++n, j += 16) {
            const int k = 4 * j;
            __m256i greyA[2][2];
            __m256i greyB[2][2];
            for (int r = 0; r < 2; ++r) {
                for (int h = 0; h < 2; ++h) {
                    greyA[r][h] =
                        blockValuesAvx2(a[2 * r] + k + 32 * h, a[2 * r + 1] + k + 32 * h, greenA);
                    greyB[r][h] =
                        blockValuesAvx2(b[2 * r] + k + 32 * h, b[2 * r + 1] + k + 32 * h, greenB);
                    counts = _mm256_sub_epi16(counts, _mm256_cmpgt_epi16(greyB[r][h], limit));
                }
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(first + j),
                             blockMeansAvx2(pairSumsAvx2(greyA[0][0], greyA[0][1]),
                                            pairSumsAvx2(greyA[1][0], greyA[1][1])));
            // Unsigned saturating subtraction: the image difference's 0 for a darker first.
            __m256i less[2][2];
            for (int r = 0; r < 2; ++r) {
                for (int h = 0; h < 2; ++h)
                    less[r][h] = _mm256_subs_epu16(greyA[r][h], greyB[r][h]);
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(difference + j),
                             blockMeansAvx2(pairSumsAvx2(less[0][0], less[0][1]),
                                            pairSumsAvx2(less[1][0], less[1][1])));
        }
        alignas(32) std::uint16_t lanes[16];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), counts);
        for (std::uint16_t lane : lanes)
            count += lane;
    }
    for (; j < columns; ++j) {
        int sumFirst = 2;
        int sumDifference = 2;
        for (int r = 0; r < 2; ++r) {
            for (int h = 0; h < 2; ++h) {
                const int valueA = blockValue(a[2 * r], a[2 * r + 1], greenA, 2 * j + h);
                const int valueB = blockValue(b[2 * r], b[2 * r + 1], greenB, 2 * j + h);
                sumFirst += valueA;
                sumDifference += valueA > valueB ? valueA - valueB : 0;
                count += valueB > threshold ? 1u : 0u;
            }
        }
        first[j] = static_cast<std::uint8_t>(sumFirst >> 2);
        difference[j] = static_cast<std::uint8_t>(sumDifference >> 2);
    }
    return count;
}

// One quarter row from four raw rows of one frame.
__attribute__((target("avx2"))) void quarterRowAvx2(const std::uint8_t* const a[4], bool green,
                                                    std::uint8_t* quarter, int columns) {
    int j = 0;
    for (; j <= columns - 16; j += 16) {
        const int k = 4 * j;
        for (int r = 0; r < 4; ++r)
            _mm_prefetch(reinterpret_cast<const char*>(a[r] + k + kPrefetchAhead), _MM_HINT_T0);
        __m256i grey[2][2];
        for (int r = 0; r < 2; ++r) {
            for (int h = 0; h < 2; ++h)
                grey[r][h] =
                    blockValuesAvx2(a[2 * r] + k + 32 * h, a[2 * r + 1] + k + 32 * h, green);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(quarter + j),
                         blockMeansAvx2(pairSumsAvx2(grey[0][0], grey[0][1]),
                                        pairSumsAvx2(grey[1][0], grey[1][1])));
    }
    for (; j < columns; ++j) {
        int sum = 2;
        for (int r = 0; r < 2; ++r) {
            for (int h = 0; h < 2; ++h)
                sum += blockValue(a[2 * r], a[2 * r + 1], green, 2 * j + h);
        }
        quarter[j] = static_cast<std::uint8_t>(sum >> 2);
    }
}
#endif

// Sums of horizontal pixel pairs of 16 bytes, one per 16-bit lane.
inline cv::v_uint16x8 pairSums(const cv::v_uint8x16& bytes) {
    const cv::v_uint16x8 pairs = cv::v_reinterpret_as_u16(bytes);
    return (pairs & cv::v_setall_u16(0x00ff)) + cv::v_shr<8>(pairs);
}

// Rounded means of the 2 x 2 blocks of the rows top and bottom, 16 blocks.
inline cv::v_uint8x16 blockMeans(const cv::v_uint8x16& top0, const cv::v_uint8x16& top1,
                                 const cv::v_uint8x16& bottom0, const cv::v_uint8x16& bottom1) {
    const cv::v_uint16x8 two = cv::v_setall_u16(2);
    const cv::v_uint16x8 first = cv::v_shr<2>(pairSums(top0) + pairSums(bottom0) + two);
    const cv::v_uint16x8 second = cv::v_shr<2>(pairSums(top1) + pairSums(bottom1) + two);
    return cv::v_pack(first, second);
}

}  // namespace

bool halveWithDifference(const cv::Mat& first, const cv::Mat& second, cv::Mat& firstHalf,
                         cv::Mat& differenceHalf) {
    if (first.type() != CV_8UC1 || second.type() != CV_8UC1 || first.size() != second.size() ||
        first.cols % 2 != 0 || first.rows % 2 != 0 || first.empty())
        return false;
    firstHalf.create(first.rows / 2, first.cols / 2, CV_8UC1);
    differenceHalf.create(first.rows / 2, first.cols / 2, CV_8UC1);
    const int columns = firstHalf.cols;
    for (int i = 0; i < firstHalf.rows; ++i) {
        const std::uint8_t* a0 = first.ptr<std::uint8_t>(2 * i);
        const std::uint8_t* a1 = first.ptr<std::uint8_t>(2 * i + 1);
        const std::uint8_t* b0 = second.ptr<std::uint8_t>(2 * i);
        const std::uint8_t* b1 = second.ptr<std::uint8_t>(2 * i + 1);
        std::uint8_t* outFirst = firstHalf.ptr<std::uint8_t>(i);
        std::uint8_t* outDifference = differenceHalf.ptr<std::uint8_t>(i);
        int j = 0;
#if CV_SIMD128
        for (; j <= columns - 16; j += 16) {
            const int k = 2 * j;
            const cv::v_uint8x16 top0 = cv::v_load(a0 + k);
            const cv::v_uint8x16 top1 = cv::v_load(a0 + k + 16);
            const cv::v_uint8x16 bottom0 = cv::v_load(a1 + k);
            const cv::v_uint8x16 bottom1 = cv::v_load(a1 + k + 16);
            cv::v_store(outFirst + j, blockMeans(top0, top1, bottom0, bottom1));
            // 8-bit vector subtraction saturates at 0, as the image difference does.
            cv::v_store(
                outDifference + j,
                blockMeans(top0 - cv::v_load(b0 + k), top1 - cv::v_load(b0 + k + 16),
                           bottom0 - cv::v_load(b1 + k), bottom1 - cv::v_load(b1 + k + 16)));
        }
#endif
        for (; j < columns; ++j) {
            const int k = 2 * j;
            const auto difference = [](int a, int b) { return a > b ? a - b : 0; };
            outFirst[j] =
                static_cast<std::uint8_t>((a0[k] + a0[k + 1] + a1[k] + a1[k + 1] + 2) >> 2);
            outDifference[j] = static_cast<std::uint8_t>(
                (difference(a0[k], b0[k]) + difference(a0[k + 1], b0[k + 1]) +
                 difference(a1[k], b1[k]) + difference(a1[k + 1], b1[k + 1]) + 2) >>
                2);
        }
    }
    return true;
}

bool quarterBayerPair(const cv::Mat& rawFirst, int typeFirst, const cv::Mat& rawSecond,
                      int typeSecond, cv::Mat& firstQuarter, cv::Mat& differenceQuarter,
                      int threshold, std::size_t& secondAbove, const std::atomic<bool>* keepGoing) {
#ifdef VIDRASENSE_HALVE_AVX2
    const cv::Size grey(rawFirst.cols / 2, rawFirst.rows / 2);
    if (!hasAvx2() || rawFirst.type() != CV_8UC1 || rawSecond.type() != CV_8UC1 ||
        rawFirst.size() != rawSecond.size() || typeFirst < 1 || typeFirst > 4 || typeSecond < 1 ||
        typeSecond > 4 || grey.width % 2 != 0 || grey.height % 2 != 0 || grey.area() == 0)
        return false;
    firstQuarter.create(grey.height / 2, grey.width / 2, CV_8UC1);
    differenceQuarter.create(grey.height / 2, grey.width / 2, CV_8UC1);
    // Every grey value lies in 0-255, so the counts for the thresholds outside need no look.
    const int limit = std::min(std::max(threshold, -1), 255);
    std::size_t above = 0;
    for (int i = 0; i < firstQuarter.rows; ++i) {
        // Some 64 rows of two raw frames of the widest size taken are 2 MB read: a stop waits
        // for no more.
        if (i % 64 == 0 && keepGoing != nullptr && !keepGoing->load(std::memory_order_relaxed))
            return false;
        const std::uint8_t* const a[4] = {
            rawFirst.ptr<std::uint8_t>(4 * i), rawFirst.ptr<std::uint8_t>(4 * i + 1),
            rawFirst.ptr<std::uint8_t>(4 * i + 2), rawFirst.ptr<std::uint8_t>(4 * i + 3)};
        const std::uint8_t* const b[4] = {
            rawSecond.ptr<std::uint8_t>(4 * i), rawSecond.ptr<std::uint8_t>(4 * i + 1),
            rawSecond.ptr<std::uint8_t>(4 * i + 2), rawSecond.ptr<std::uint8_t>(4 * i + 3)};
        above += quarterRowsAvx2(a, typeFirst >= 3, b, typeSecond >= 3,
                                 firstQuarter.ptr<std::uint8_t>(i),
                                 differenceQuarter.ptr<std::uint8_t>(i), firstQuarter.cols, limit);
    }
    secondAbove = above;
    return true;
#else
    static_cast<void>(rawFirst);
    static_cast<void>(typeFirst);
    static_cast<void>(rawSecond);
    static_cast<void>(typeSecond);
    static_cast<void>(firstQuarter);
    static_cast<void>(differenceQuarter);
    static_cast<void>(threshold);
    static_cast<void>(secondAbove);
    static_cast<void>(keepGoing);
    return false;
#endif
}

int halveBayerFrame(const cv::Mat& raw, int bayerType, cv::Mat& grey) {
    return halveBayerFrame(raw, bayerType, grey, true);
}

int halveBayerFrame(const cv::Mat& raw, int bayerType, cv::Mat& grey, bool wideVectors) {
    if (grey.data == raw.data)
        grey.release();
    grey.create(raw.rows / 2, raw.cols / 2, CV_8UC1);
    if (grey.rows == 0 || grey.cols == 0)
        return 0;
    if (raw.type() != CV_8UC1 || bayerType < 1 || bayerType > 4)
        return -1;
    // Types 3 and 4 start the block with a green pixel at top left, 1 and 2 at top right.
    const bool greenTopLeft = bayerType >= 3;
#ifdef VIDRASENSE_HALVE_AVX2
    if (wideVectors && hasAvx2()) {
        halveRowsAvx2(raw, greenTopLeft, grey);
        return 0;
    }
#else
    static_cast<void>(wideVectors);
#endif
    for (int i = 0; i < grey.rows; ++i)
        halveRow(raw.ptr<std::uint8_t>(2 * i), raw.ptr<std::uint8_t>(2 * i + 1), greenTopLeft,
                 grey.ptr<std::uint8_t>(i), grey.cols);
    return 0;
}

void smoothFrame(const cv::Mat& src, cv::Mat& dst) {
    cv::Mat half;
    smoothFrame(src, dst, half);
}

void smoothFrame(const cv::Mat& src, cv::Mat& dst, cv::Mat& half) {
    cv::pyrDown(src, half, smoothingHalf(src.size()));
    cv::pyrUp(half, dst, src.size());
}

cv::Size smoothingHalf(cv::Size size) {
    // pyrDown's own default size.
    return {(size.width + 1) / 2, (size.height + 1) / 2};
}

namespace {

// An image that a stop left holding the allocation of rows x columns of type (its first row
// stands for it) is given that whole allocation back; false for any other image.
bool takeBackStopped(cv::Mat& image, int rows, int columns, int type) {
    if (image.rows != 1 || image.cols != columns || image.type() != type || image.u == nullptr ||
        image.u->refcount != 1)
        return false;
    cv::Size whole;
    cv::Point offset;
    image.locateROI(whole, offset);
    if (whole != cv::Size(columns, rows) || offset != cv::Point(0, 0))
        return false;
    image.adjustROI(0, rows - 1, 0, 0);
    return image.rows == rows && image.isContinuous();
}

}  // namespace

std::size_t countAbove(const cv::Mat& image, int threshold) {
    if (threshold < 0)
        return image.total();
    if (threshold >= 255)
        return 0;
    std::size_t count = 0;
    for (int i = 0; i < image.rows; ++i) {
        const std::uint8_t* row = image.ptr<std::uint8_t>(i);
        int j = 0;
#if CV_SIMD128
        const cv::v_uint8x16 limit = cv::v_setall_u8(static_cast<std::uint8_t>(threshold));
        const cv::v_uint8x16 one = cv::v_setall_u8(1);
        while (j <= image.cols - 16) {
            // Byte counters, emptied before they can overflow.
            cv::v_uint8x16 counts = cv::v_setzero_u8();
            for (int n = 0; n < 255 && j <= image.cols - 16; ++n, j += 16)
                counts += (cv::v_load(row + j) > limit) & one;
            count += cv::v_reduce_sum(counts);
        }
#endif
        for (; j < image.cols; ++j)
            count += row[j] > threshold ? 1u : 0u;
    }
    return count;
}

void subtractBytes(const cv::Mat& floats, const cv::Mat& bytes, cv::Mat& out) {
    CV_Assert(floats.type() == CV_32FC1 && bytes.type() == CV_8UC1 &&
              floats.size() == bytes.size());
    out.create(floats.size(), CV_32FC1);
    for (int i = 0; i < floats.rows; ++i) {
        const float* a = floats.ptr<float>(i);
        const std::uint8_t* b = bytes.ptr<std::uint8_t>(i);
        float* d = out.ptr<float>(i);
        for (int j = 0; j < floats.cols; ++j)
            d[j] = a[j] - static_cast<float>(b[j]);
    }
}

void subtractByteImages(const cv::Mat& first, const cv::Mat& second, cv::Mat& out) {
    CV_Assert(first.type() == CV_8UC1 && second.type() == CV_8UC1 && first.size() == second.size());
    out.create(first.size(), CV_32FC1);
    for (int i = 0; i < first.rows; ++i) {
        const std::uint8_t* a = first.ptr<std::uint8_t>(i);
        const std::uint8_t* b = second.ptr<std::uint8_t>(i);
        float* d = out.ptr<float>(i);
        for (int j = 0; j < first.cols; ++j)
            d[j] = static_cast<float>(static_cast<int>(a[j]) - static_cast<int>(b[j]));
    }
}

double meanOfDifference(const cv::Mat& first, const cv::Mat& second) {
    CV_Assert(first.type() == CV_8UC1 && second.type() == CV_8UC1 && first.size() == second.size());
    // Whole numbers: every order of adding them gives cv::mean's sum exactly, and its mean is
    // that sum times the reciprocal of the count, as cv::mean takes it.
    std::int64_t sum = 0;
    for (int i = 0; i < first.rows; ++i) {
        const std::uint8_t* a = first.ptr<std::uint8_t>(i);
        const std::uint8_t* b = second.ptr<std::uint8_t>(i);
        std::int32_t row = 0;
        for (int j = 0; j < first.cols; ++j)
            row += static_cast<std::int32_t>(a[j]) - static_cast<std::int32_t>(b[j]);
        sum += row;
    }
    const std::size_t total = first.total();
    return total == 0 ? 0.0 : static_cast<double>(sum) * (1.0 / static_cast<double>(total));
}

std::size_t countDifferenceAbove(const cv::Mat& first, const cv::Mat& second, float shift,
                                 int floor) {
    CV_Assert(first.type() == CV_8UC1 && second.type() == CV_8UC1 && first.size() == second.size());
    if (floor < 0)
        return first.total();
    if (floor >= 255)
        return 0;
    std::size_t count = 0;
    for (int i = 0; i < first.rows; ++i) {
        const std::uint8_t* a = first.ptr<std::uint8_t>(i);
        const std::uint8_t* b = second.ptr<std::uint8_t>(i);
        int j = 0;
#if CV_SIMD128
        const cv::v_float32x4 shifts = cv::v_setall_f32(shift);
        const cv::v_int32x4 limit = cv::v_setall_s32(floor);
        cv::v_int32x4 counts = cv::v_setzero_s32();
        const auto countLanes = [&](const cv::v_int32x4& difference) {
            const cv::v_int32x4 rounded =
                cv::v_round(cv::v_abs(cv::v_cvt_f32(difference) - shifts));
            counts -= cv::v_reinterpret_as_s32(rounded > limit);
        };
        for (; j <= first.cols - 16; j += 16) {
            cv::v_uint16x8 a0, a1, b0, b1;
            cv::v_expand(cv::v_load(a + j), a0, a1);
            cv::v_expand(cv::v_load(b + j), b0, b1);
            for (const cv::v_int16x8& d :
                 {cv::v_reinterpret_as_s16(a0) - cv::v_reinterpret_as_s16(b0),
                  cv::v_reinterpret_as_s16(a1) - cv::v_reinterpret_as_s16(b1)}) {
                cv::v_int32x4 low, high;
                cv::v_expand(d, low, high);
                countLanes(low);
                countLanes(high);
            }
        }
        count += static_cast<std::size_t>(cv::v_reduce_sum(counts));
#endif
        for (; j < first.cols; ++j) {
            const float difference =
                static_cast<float>(static_cast<int>(a[j]) - static_cast<int>(b[j]));
            count +=
                cv::saturate_cast<std::uint8_t>(std::abs(difference - shift)) > floor ? 1u : 0u;
        }
    }
    return count;
}

bool quarterBayerFrame(const cv::Mat& raw, int type, cv::Mat& quarter,
                       const std::atomic<bool>* keepGoing) {
#ifdef VIDRASENSE_HALVE_AVX2
    const cv::Size grey(raw.cols / 2, raw.rows / 2);
    if (!hasAvx2() || raw.type() != CV_8UC1 || type < 1 || type > 4 || grey.width % 2 != 0 ||
        grey.height % 2 != 0 || grey.area() == 0)
        return false;
    quarter.create(grey.height / 2, grey.width / 2, CV_8UC1);
    for (int i = 0; i < quarter.rows; ++i) {
        // 64 rows of the widest raw frame taken are 2 MB read, as in the pair's pass.
        if (i % 64 == 0 && keepGoing != nullptr && !keepGoing->load(std::memory_order_relaxed))
            return false;
        const std::uint8_t* const rows[4] = {
            raw.ptr<std::uint8_t>(4 * i), raw.ptr<std::uint8_t>(4 * i + 1),
            raw.ptr<std::uint8_t>(4 * i + 2), raw.ptr<std::uint8_t>(4 * i + 3)};
        quarterRowAvx2(rows, type >= 3, quarter.ptr<std::uint8_t>(i), quarter.cols);
    }
    return true;
#else
    static_cast<void>(raw);
    static_cast<void>(type);
    static_cast<void>(quarter);
    static_cast<void>(keepGoing);
    return false;
#endif
}

bool makeImage(cv::Mat& image, int rows, int columns, int type, const std::atomic<bool>* keepGoing,
               bool zero) {
    bool kept = image.rows == rows && image.cols == columns && image.type() == type &&
                image.isContinuous() && image.u != nullptr && image.u->refcount == 1;
    if (!kept && rows > 1 && takeBackStopped(image, rows, columns, type)) {
        // Only part of it was touched before the stop: all of it is filled now.
        kept = true;
        zero = true;
    }
    if (kept && !zero)
        return true;
    if (!kept) {
        image.release();
        image.create(rows, columns, type);
    }
    const std::size_t bytes = image.total() * image.elemSize();
    for (std::size_t done = 0; done < bytes; done += kTouchChunkBytes) {
        if (keepGoing != nullptr && !keepGoing->load(std::memory_order_relaxed)) {
            // Freeing a frame's buffer costs about what touching it did, several times that
            // under the sanitizers' allocators, and the stopped worker would pay it: the image
            // keeps the allocation for the next call of this shape, as its first row.
            if (image.rows > 1)
                image = image.rowRange(0, 1);
            return false;
        }
        std::memset(image.data + done, 0, std::min(kTouchChunkBytes, bytes - done));
    }
    return true;
}

int cropRotatedRect(const cv::Mat& src, cv::Point2f centre, float angle, int width, int height,
                    cv::Mat& out) {
    if (src.empty() || width < 0 || height < 0)
        return 1;
    const cv::Rect canvas =
        cv::RotatedRect(
            centre, cv::Size2f(static_cast<float>(src.cols), static_cast<float>(src.rows)), angle)
            .boundingRect();
    const cv::Rect area(canvas.width / 2 - width / 2, canvas.height / 2 - height / 2, width,
                        height);
    if (canvas.width <= 0 || canvas.height <= 0 ||
        (area & cv::Rect(0, 0, canvas.width, canvas.height)) != area)
        return 1;
    // Only the requested area of the turned canvas is computed: the same pixels, without
    // turning (and allocating) the whole frame.
    cv::Mat turn = cv::getRotationMatrix2D(centre, angle, 1.0);
    turn.at<double>(0, 2) += canvas.width * 0.5 - centre.x - area.x;
    turn.at<double>(1, 2) += canvas.height * 0.5 - centre.y - area.y;
    cv::warpAffine(src, out, turn, area.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                   cv::Scalar(0));
    return 0;
}

int frameScaleOf(double pixelsPerMetre) {
    if (!(pixelsPerMetre > 0.0))
        return 0;
    if (pixelsPerMetre >= static_cast<double>(INT_MAX))
        return INT_MAX;
    return static_cast<int>(pixelsPerMetre);
}

}  // namespace vidrasense
