// Bayer halving, upright crop, whole-frame position and the state names.
#include <gtest/gtest.h>

#include <atomic>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "vidrasense/DetectionStates.h"
#include "vidrasense/DocumentDetect.h"
#include "vidrasense/FrameFunctions.h"

namespace vidrasense {
namespace {

// The odd fifth row and column belong to no 2 x 2 block, so they must not affect a result. The top
// left block 10, 200, 60, 40 gives 95 for types 1 and 2: the mean of 10 and 40, 25, plus 200 and
// 60, over 3. Types 3 and 4 average the other diagonal: 10 + 40 + 130, over 3, is 60.
cv::Mat rawFrame() {
    return (cv::Mat_<std::uint8_t>(5, 5) << 10, 200, 30, 90, 7,  //
            60, 40, 250, 20, 8,                                  //
            5, 80, 100, 15, 9,                                   //
            120, 33, 70, 210, 1,                                 //
            2, 3, 4, 5, 6);
}

struct BayerCase {
    const char* name;
    int type;
    // The expected return value: 0 when the type is taken, -1 when it is refused.
    int result;
    // Empty for a refused type, so that the pixel loop compares nothing.
    std::vector<int> grey;  // row by row
};

class HalveBayerFrameTest : public ::testing::TestWithParam<BayerCase> {};

TEST_P(HalveBayerFrameTest, HalvesFiveByFiveToTwoByTwo) {
    const BayerCase& c = GetParam();
    cv::Mat grey;
    ASSERT_EQ(halveBayerFrame(rawFrame(), c.type, grey), c.result);
    // Checked for the refused types too: after a return of -1 the grey image still has its halved
    // size.
    ASSERT_EQ(grey.rows, 2);
    ASSERT_EQ(grey.cols, 2);
    for (size_t i = 0; i < c.grey.size(); ++i)
        EXPECT_EQ(grey.at<std::uint8_t>(static_cast<int>(i / 2), static_cast<int>(i % 2)),
                  c.grey[i])
            << "pixel " << i;
}

// The four accepted types must stay first: HalveWideFrameTest takes its parameters from them
// alone. The names become part of the test names, so they must be unique and hold only letters,
// digits or underscores.
const BayerCase kBayerCases[] = {
    {"Type1", 1, 0, {95, 121, 73, 80}},
    {"Type2", 2, 0, {95, 121, 73, 80}},
    {"Type3", 3, 0, {60, 73, 46, 117}},
    {"Type4", 4, 0, {60, 73, 46, 117}},
    {"Type5", 5, -1, {}},
    {"Type0", 0, -1, {}},
};

INSTANTIATE_TEST_SUITE_P(Types, HalveBayerFrameTest, ::testing::ValuesIn(kBayerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Blocks (TL, TR, BL, BR) with their grey value for types 1/2 and for types 3/4.
struct BayerBlock {
    std::uint8_t tl, tr, bl, br;
    // The value for types 1 and 2: the mean of tl and br, plus tr and bl, over 3 with the fraction
    // cut. For 10, 200, 31, 90 that is (50 + 200 + 31) / 3 = 93.
    int greyTopRightGreen;
    // The value for types 3 and 4: tl and br plus the mean of tr and bl, over 3. For 10, 200, 31,
    // 90 that is (10 + 90 + 115) / 3 = 71.
    int greyTopLeftGreen;
};

// The two uniform blocks give the same grey for all types; the other three tell the two diagonals
// apart. The last two also leave a remainder, so a result that rounds up would fail: 635 / 3 must
// give 211.
const BayerBlock kBlocks[] = {
    {255, 255, 255, 255, 255, 255},  // the largest sum, 765
    {0, 0, 0, 0, 0, 0},
    {255, 0, 0, 255, 85, 170},
    {10, 200, 31, 90, 93, 71},
    {254, 253, 255, 1, 211, 169},
};

// Only the type of each case is used here; the expected pixels come from kBlocks.
class HalveWideFrameTest : public ::testing::TestWithParam<BayerCase> {};

// Wide enough for the vectorised rows and their tail; the raw frame is a view into a wider
// one with an odd width, so rows are read by their stride and the last column is ignored.
TEST_P(HalveWideFrameTest, EveryBlockGivesItsGrey) {
    const int type = GetParam().type;
    // An odd count, so no vector width that is a power of two divides it and some columns are left
    // for the tail.
    constexpr int kOutColumns = 77;
    cv::Mat parent(4, 2 * kOutColumns + 9, CV_8UC1, cv::Scalar(99));
    // The view covers columns 3 to 157 of the 163 in the parent. Code that took the rows as lying
    // end to end, or read the 155th column of the view, would mix in the 99s around the blocks.
    cv::Mat raw = parent(cv::Rect(3, 0, 2 * kOutColumns + 1, 4));
    constexpr int kBlockCount = static_cast<int>(sizeof(kBlocks) / sizeof(kBlocks[0]));
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < kOutColumns; ++j) {
            // The second row starts three blocks further on, so the two output rows differ and a
            // mixed-up row shows. As 5 shares no factor with a vector width, the blocks also
            // change their place from one vector to the next. The check below must use the same
            // index.
            const BayerBlock& b = kBlocks[(i * 3 + j) % kBlockCount];
            raw.at<std::uint8_t>(2 * i, 2 * j) = b.tl;
            raw.at<std::uint8_t>(2 * i, 2 * j + 1) = b.tr;
            raw.at<std::uint8_t>(2 * i + 1, 2 * j) = b.bl;
            raw.at<std::uint8_t>(2 * i + 1, 2 * j + 1) = b.br;
        }
    }
    cv::Mat grey;
    for (int round = 0; round < 3; ++round) {
        // Null in the first round, when no buffer exists yet; the comparison of pointers therefore
        // starts with the second round.
        const std::uint8_t* kept = grey.data;
        // The last round keeps to the narrow vectors of processors without wide ones.
        ASSERT_EQ(halveBayerFrame(raw, type, grey, round < 2), 0);
        ASSERT_EQ(grey.size(), cv::Size(kOutColumns, 2));
        if (round > 0) {
            EXPECT_EQ(grey.data, kept) << "a grey buffer of the right size is written over";
        }
        for (int i = 0; i < 2; ++i) {
            for (int j = 0; j < kOutColumns; ++j) {
                const BayerBlock& b = kBlocks[(i * 3 + j) % kBlockCount];
                EXPECT_EQ(grey.at<std::uint8_t>(i, j),
                          type >= 3 ? b.greyTopLeftGreen : b.greyTopRightGreen)
                    << "row " << i << ", column " << j;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Types, HalveWideFrameTest,
                         ::testing::ValuesIn(kBayerCases, kBayerCases + 4),
                         [](const auto& info) { return std::string(info.param.name); });

// One row holds no whole block, so the result has no rows. This succeeds even for type 9, which
// would be refused with pixels to convert: the empty result is settled before the type matters.
TEST(FrameFunctionsTest, OneRowRawGivesEmptyGreyWhateverTheType) {
    cv::Mat grey;
    EXPECT_EQ(halveBayerFrame(cv::Mat(1, 6, CV_8UC1, cv::Scalar(9)), 9, grey), 0);
    EXPECT_TRUE(grey.empty());
}

// The type 1 is a valid one, so the refusal can only come from the three channels.
TEST(FrameFunctionsTest, ColourRawIsRefused) {
    cv::Mat grey;
    EXPECT_EQ(halveBayerFrame(cv::Mat(4, 4, CV_8UC3, cv::Scalar(9, 9, 9)), 1, grey), -1);
}

// The difference is cut at 0 for each pixel before the mean is taken. In the right block only 255
// - 100 = 155 remains, giving 39; subtracting the two block means instead, 115 - 90, would give
// 25. Halves round up: 11.5 becomes 12 and 7.5 becomes 8.
TEST(HalveWithDifferenceTest, AveragesBlocksAndSaturatesTheDifference) {
    // Two 2 x 2 blocks; the second image is brighter in three pixels of the right block.
    const cv::Mat first = (cv::Mat_<std::uint8_t>(2, 4) << 10, 11, 200, 5,  //
                           12, 13, 255, 0);
    const cv::Mat second = (cv::Mat_<std::uint8_t>(2, 4) << 4, 4, 250, 9,  //
                            4, 4, 100, 1);
    cv::Mat firstHalf;
    cv::Mat differenceHalf;
    ASSERT_TRUE(halveWithDifference(first, second, firstHalf, differenceHalf));
    ASSERT_EQ(firstHalf.size(), cv::Size(2, 1));
    ASSERT_EQ(differenceHalf.size(), cv::Size(2, 1));
    EXPECT_EQ(firstHalf.at<std::uint8_t>(0, 0), 12);       // 46 / 4, rounded
    EXPECT_EQ(firstHalf.at<std::uint8_t>(0, 1), 115);      // 460 / 4
    EXPECT_EQ(differenceHalf.at<std::uint8_t>(0, 0), 8);   // (6 + 7 + 8 + 9) / 4, rounded
    EXPECT_EQ(differenceHalf.at<std::uint8_t>(0, 1), 39);  // (0 + 0 + 155 + 0) / 4, rounded
}

struct HalveSizeCase {
    const char* name;
    cv::Size size;
    // The expected return value; when false, both outputs must stay empty.
    bool halved;
};

class HalveWithDifferenceSizeTest : public ::testing::TestWithParam<HalveSizeCase> {};

// The one pass gives what the image difference and OpenCV's bilinear half-size resize give,
// over the vectorised columns and their tail; sizes it cannot halve exactly are refused.
TEST_P(HalveWithDifferenceSizeTest, MatchesDifferenceThenResize) {
    const HalveSizeCase& c = GetParam();
    // A fixed seed, so a failure comes back with the same pixels.
    cv::RNG rng(7);
    cv::Mat first(c.size, CV_8UC1);
    cv::Mat second(c.size, CV_8UC1);
    rng.fill(first, cv::RNG::UNIFORM, 0, 256);
    rng.fill(second, cv::RNG::UNIFORM, 0, 256);
    cv::Mat firstHalf;
    cv::Mat differenceHalf;
    ASSERT_EQ(halveWithDifference(first, second, firstHalf, differenceHalf), c.halved);
    if (!c.halved) {
        EXPECT_TRUE(firstHalf.empty());
        EXPECT_TRUE(differenceHalf.empty());
        return;
    }
    cv::Mat difference;
    // On byte images OpenCV saturates a negative difference to 0, which is the rule the single
    // pass has to match.
    cv::subtract(first, second, difference);
    const cv::Size half(c.size.width / 2, c.size.height / 2);
    cv::Mat expectedFirst;
    cv::Mat expectedDifference;
    // At exactly half the size, bilinear sampling falls in the middle of each 2 x 2 block and so
    // gives its rounded mean.
    cv::resize(first, expectedFirst, half, 0, 0, cv::INTER_LINEAR);
    cv::resize(difference, expectedDifference, half, 0, 0, cv::INTER_LINEAR);
    EXPECT_EQ(cv::norm(firstHalf, expectedFirst, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(differenceHalf, expectedDifference, cv::NORM_INF), 0.0);
}

// Sizes are width first: 74 x 6 gives 37 output columns, and 6 x 4 gives 3, too few for a vector.
const HalveSizeCase kHalveSizeCases[] = {
    {"VectorsAndTail", {2 * 37, 6}, true}, {"TailOnly", {6, 4}, true},
    {"CameraFrame", {2448, 1840}, true},   {"OddColumns", {2 * 37 + 1, 6}, false},
    {"OddRows", {2 * 37, 5}, false},
};

INSTANTIATE_TEST_SUITE_P(Sizes, HalveWithDifferenceSizeTest, ::testing::ValuesIn(kHalveSizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// All the dimensions are even, so only the mismatch of 4 and 6 columns can cause the refusal.
TEST(HalveWithDifferenceTest, RefusesImagesOfDifferentSizes) {
    cv::Mat firstHalf;
    cv::Mat differenceHalf;
    EXPECT_FALSE(halveWithDifference(cv::Mat(4, 4, CV_8UC1, cv::Scalar(1)),
                                     cv::Mat(4, 6, CV_8UC1, cv::Scalar(1)), firstHalf,
                                     differenceHalf));
}

// Two raw frames straight to the analysed pair give what the three steps give one after
// another: halving each frame, the halved difference and the count above the threshold; the
// first frame alone straight to its analysed image what halving it twice gives.
struct QuarterCase {
    const char* name;
    cv::Size raw;
    int typeFirst;
    int typeSecond;
    // Compared with the second frame at half size, not with the quarter-size difference; a pixel
    // counts only when strictly above it.
    int threshold;
    // Expected of both the pair and the single-frame call, so a refused case must be one that the
    // first frame alone already causes.
    bool quartered;
};

class QuarterBayerPairTest : public ::testing::TestWithParam<QuarterCase> {};

TEST_P(QuarterBayerPairTest, GivesWhatTheStepsGive) {
    const QuarterCase& c = GetParam();
    if (!__builtin_cpu_supports("avx2"))
        GTEST_SKIP() << "no 256-bit vectors here: the steps run one after another";
    cv::Mat first(c.raw, CV_8UC1);
    cv::Mat second(c.raw, CV_8UC1);
    cv::RNG random(static_cast<std::uint64_t>(c.raw.area()));
    random.fill(first, cv::RNG::UNIFORM, 0, 256);
    random.fill(second, cv::RNG::UNIFORM, 0, 256);
    // Whole blocks at the extremes, where a sum or a saturation would show.
    first(cv::Rect(0, 0, std::min(8, c.raw.width), std::min(4, c.raw.height))).setTo(255);
    // Wider than the white area of the first frame: the first 8 raw columns give 255 - 255, and
    // the next 8 a first value minus 255, which saturates to 0. The limits by std::min keep the
    // rectangle inside the 12 x 4 case, as OpenCV throws on one that reaches outside.
    second(cv::Rect(0, 0, std::min(16, c.raw.width), std::min(4, c.raw.height))).setTo(255);
    cv::Mat firstQuarter;
    cv::Mat differenceQuarter;
    // A marker that no refused call may change; it is checked again below.
    std::size_t above = 7;
    ASSERT_EQ(quarterBayerPair(first, c.typeFirst, second, c.typeSecond, firstQuarter,
                               differenceQuarter, c.threshold, above),
              c.quartered);
    // The first frame alone, as a pass of one raw frame takes it.
    cv::Mat alone;
    ASSERT_EQ(quarterBayerFrame(first, c.typeFirst, alone), c.quartered);
    if (!c.quartered) {
        EXPECT_TRUE(alone.empty());
        EXPECT_TRUE(firstQuarter.empty());
        EXPECT_EQ(above, 7u);
        return;
    }
    cv::Mat greyFirst;
    cv::Mat greySecond;
    ASSERT_EQ(halveBayerFrame(first, c.typeFirst, greyFirst), 0);
    ASSERT_EQ(halveBayerFrame(second, c.typeSecond, greySecond), 0);
    cv::Mat expectedFirst;
    cv::Mat expectedDifference;
    ASSERT_TRUE(halveWithDifference(greyFirst, greySecond, expectedFirst, expectedDifference));
    EXPECT_EQ(cv::norm(firstQuarter, expectedFirst, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(alone, expectedFirst, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(differenceQuarter, expectedDifference, cv::NORM_INF), 0.0);
    // No byte lies below 0, so a negative threshold counts every pixel of the half-size image.
    const auto expectedAbove =
        c.threshold < 0 ? greySecond.total()
                        : static_cast<std::size_t>(cv::countNonZero(greySecond > c.threshold));
    EXPECT_EQ(above, expectedAbove);
}

// Each raw side is halved twice, and the half-size sides must be even. 332 raw columns give 166
// and then 83, five groups of 16 and 3 over. 197 x 9 drops its odd edges to give 98 x 4, then 49 x
// 2. 66 columns give 33, which cannot be halved again, so that case is refused.
const QuarterCase kQuarterCases[] = {
    {"CameraFrame", {4896, 3680}, 1, 1, 20, true},
    {"TypesOfBothGreens", {4896, 3680}, 3, 2, 20, true},
    {"ColumnsLeftAfterTheVectors", {4 * 16 * 5 + 12, 8}, 4, 1, 100, true},
    {"OddRawEdgesAreLeftOut", {4 * 16 * 3 + 5, 9}, 2, 3, 0, true},
    {"FewerColumnsThanAVector", {12, 4}, 1, 1, 20, true},
    {"EveryPixelAboveMinusOne", {256, 8}, 1, 4, -1, true},
    {"NothingAbove255", {256, 8}, 1, 4, 255, true},
    {"OddGreyColumnsAreRefused", {4 * 16 + 2, 8}, 1, 1, 20, false},
    {"OddGreyRowsAreRefused", {256, 6}, 1, 1, 20, false},
    {"UnknownTypeIsRefused", {256, 8}, 5, 1, 20, false},
};

INSTANTIATE_TEST_SUITE_P(Frames, QuarterBayerPairTest, ::testing::ValuesIn(kQuarterCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A frame at rest is compared with the previous one in its bytes: the mean, the count of the
// changed pixels and the change image are what the float images gave, to the last bit, over the
// vectorised columns and their tail, at rounding ties and at the ends of the threshold.
struct ByteDifferenceCase {
    const char* name;
    cv::Size size;
    // Taken from each signed difference before its absolute value.
    float shift;
    // A pixel counts when its absolute shifted difference, rounded and limited to 255, is strictly
    // above this; -1 therefore counts all and 255 none.
    int floor;
};

class ByteDifferenceTest : public ::testing::TestWithParam<ByteDifferenceCase> {};

TEST_P(ByteDifferenceTest, GivesWhatTheFloatImagesGive) {
    const ByteDifferenceCase& c = GetParam();
    cv::RNG random(static_cast<std::uint64_t>(c.size.area()) + static_cast<std::uint64_t>(c.floor));
    cv::Mat first(c.size, CV_8UC1);
    cv::Mat second(c.size, CV_8UC1);
    random.fill(first, cv::RNG::UNIFORM, 0, 256);
    random.fill(second, cv::RNG::UNIFORM, 0, 256);
    // With the row below it, this makes a whole row of the largest difference, 255, so the extreme
    // is present whatever the random values are.
    first.row(0).setTo(255);
    second.row(0).setTo(0);
    cv::Mat floats;
    first.convertTo(floats, CV_32F);
    cv::Mat expected;
    // The result type has to be named because the inputs differ in type. Floats keep negative
    // differences, which a byte image would cut to 0.
    cv::subtract(floats, second, expected, cv::noArray(), CV_32F);
    // Compared exactly, without a tolerance: the mean must be the same double.
    EXPECT_EQ(meanOfDifference(first, second), cv::mean(expected)[0]);
    cv::Mat difference;
    subtractByteImages(first, second, difference);
    ASSERT_EQ(difference.type(), CV_32FC1);
    EXPECT_EQ(cv::norm(difference, expected, cv::NORM_INF), 0.0);
    cv::Mat levels;
    // Takes the absolute value, rounds it and saturates it to a byte. With a shift of 0.5 and a
    // floor of 24, a difference of 25 gives 24.5, which rounds to the even 24 and is not counted;
    // 26 gives 25.5, becomes 26 and is.
    cv::convertScaleAbs(expected - c.shift, levels);
    const auto expectedCount =
        c.floor < 0 ? levels.total() : static_cast<std::size_t>(cv::countNonZero(levels > c.floor));
    EXPECT_EQ(countDifferenceAbove(first, second, c.shift, c.floor), expectedCount);
}

// With the shift of -50, any difference from 205 up reaches 255 and passes the floor of 254, which
// the first row always does.
const ByteDifferenceCase kByteDifferenceCases[] = {
    {"CameraQuarter", {1224, 920}, -3.25f, 25},  {"RoundingTiesToEven", {16 * 5 + 7, 9}, 0.5f, 24},
    {"NegativeTies", {16 * 5 + 7, 9}, -1.5f, 1}, {"FewerColumnsThanAVector", {7, 3}, 2.0f, 50},
    {"EveryPixelBelowZero", {40, 4}, 0.0f, -1},  {"NoneAtTheTop", {40, 4}, 50.0f, 255},
    {"OnlyTheLargest", {40, 4}, -50.0f, 254},
};

INSTANTIATE_TEST_SUITE_P(Images, ByteDifferenceTest, ::testing::ValuesIn(kByteDifferenceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FrameFunctionsTest, CropTurnsTheAreaUpright) {
    // A 100 x 40 bright bar turned by 20 degrees about (160, 120).
    cv::Mat src(240, 320, CV_8UC1, cv::Scalar(0));
    const cv::RotatedRect bar({160, 120}, {100, 40}, 20);
    cv::Point2f p[4];
    bar.points(p);
    std::vector<cv::Point> points(p, p + 4);
    cv::fillConvexPoly(src, points, cv::Scalar(200));

    cv::Mat out;
    // The crop is 10 pixels smaller than the bar each way, leaving a margin of 5 on every side for
    // its rounded corners and blended edges. A mean above 195 allows only about one dark pixel in
    // 40, so a wrong angle or centre fails.
    ASSERT_EQ(cropRotatedRect(src, bar.center, bar.angle, 90, 30, out), 0);
    ASSERT_EQ(out.cols, 90);
    ASSERT_EQ(out.rows, 30);
    EXPECT_GT(cv::mean(out)[0], 195.0);
}

// OpenCV's own allocator, counting the buffers it gives and frees.
class CountingAllocator : public cv::MatAllocator {
public:
    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step,
                           cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
        cv::UMatData* u = std()->allocate(dims, sizes, type, data, step, flags, usage);
        if (u != nullptr) {
            // OpenCV frees a buffer through the allocator recorded in it. Without this line the
            // frees would go straight to the standard one and never be counted.
            u->currAllocator = this;
            ++given;
        }
        return u;
    }
    bool allocate(cv::UMatData* u, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
        return std()->allocate(u, flags, usage);
    }
    void deallocate(cv::UMatData* u) const override {
        if (u == nullptr)
            return;
        ++freed;
        // Undoes the change made in allocate, so the standard allocator gets its buffer back as it
        // gave it.
        u->currAllocator = std();
        std()->deallocate(u);
    }
    // Mutable because the overridden methods that count are const.
    mutable int given = 0;
    mutable int freed = 0;

private:
    static cv::MatAllocator* std() { return cv::Mat::getStdAllocator(); }
};

// A stop while an image is made frees nothing (freeing a frame's buffer costs the stopped worker
// about what touching it did), and the next image of that shape takes the same buffer back,
// filled whole.
TEST(FrameFunctionsTest, StoppedImageKeepsItsBufferForTheNextOfItsShape) {
    // Declared before the image, so it is destroyed after it: the image still needs its allocator
    // when it lets go of a buffer.
    CountingAllocator counting;
    cv::Mat image;
    image.allocator = &counting;
    // The flag means "keep going", so false is the stop.
    const std::atomic<bool> stopped{false};
    EXPECT_FALSE(makeImage(image, 3000, 1500, CV_32FC1, &stopped, true));
    EXPECT_EQ(counting.given, 1);
    EXPECT_EQ(counting.freed, 0) << "the stop freed the buffer";
    image.setTo(9);  // what the stop left is not taken as made
    const std::atomic<bool> going{true};
    ASSERT_TRUE(makeImage(image, 3000, 1500, CV_32FC1, &going));
    EXPECT_EQ(counting.given, 1) << "a new buffer was given instead of the kept one";
    EXPECT_EQ(counting.freed, 0);
    ASSERT_EQ(image.size(), cv::Size(1500, 3000));
    EXPECT_TRUE(image.isContinuous());
    // All zeros here prove that the second call cleared the whole buffer, which held 9 everywhere.
    EXPECT_EQ(cv::countNonZero(image), 0);
    // Another shape replaces it.
    ASSERT_TRUE(makeImage(image, 100, 100, CV_8UC1, &going));
    // Only now is the first buffer freed; the second goes with the release below.
    EXPECT_EQ(counting.freed, 1);
    image.release();
    EXPECT_EQ(counting.freed, 2);
}

// Three separate causes give 1: a crop wider than the source, a negative height and an empty
// source. The small output filled with 7 shows that neither its buffer nor its pixels are touched.
TEST(FrameFunctionsTest, CropOutsideTheCanvasFailsAndLeavesOutputAlone) {
    const cv::Mat src(100, 100, CV_8UC1, cv::Scalar(50));
    cv::Mat out(3, 3, CV_8UC1, cv::Scalar(7));
    const std::uint8_t* before = out.data;
    EXPECT_EQ(cropRotatedRect(src, {50, 50}, 0.0f, 150, 20, out), 1);
    EXPECT_EQ(cropRotatedRect(src, {50, 50}, 0.0f, 20, -5, out), 1);
    EXPECT_EQ(cropRotatedRect(cv::Mat(), {50, 50}, 0.0f, 20, 20, out), 1);
    EXPECT_EQ(out.data, before);
    EXPECT_EQ(out.at<std::uint8_t>(1, 1), 7);
}

TEST(FrameFunctionsTest, WholeFramePositionListsBoxPoints) {
    DocumentPosition position{};
    ASSERT_EQ(wholeFramePosition(640, 480, nullptr, position), 0);
    // Pairs of x and y: bottom left, top left, top right, bottom right, with y growing downwards.
    const float expected[8] = {0, 480, 0, 0, 640, 0, 640, 480};
    for (int i = 0; i < 8; ++i)
        EXPECT_FLOAT_EQ(position.corners[i], expected[i]) << i;
    EXPECT_EQ(position.angle, 0.0f);
    // A share and not a pixel count, which would be 307200 here.
    EXPECT_EQ(position.area, 1.0f);
    EXPECT_EQ(position.docType, 3);
}

struct NameCase {
    const char* name;
    // A plain function pointer, so one table can hold cases for all three name functions.
    std::string (*function)(int);
    int value;
    const char* text;
};

class StateNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(StateNameTest, NamesValue) {
    EXPECT_EQ(GetParam().function(GetParam().value), GetParam().text);
}

// The numbers have gaps, and each function has its own: 6, 1 and 17 lie outside the known values
// of theirs and must give the fallback text instead of failing.
const NameCase kNameCases[] = {
    {"StateBadImage", docStateName, 0, "eDS_BadImage"},
    {"StateFixWait", docStateName, 4, "eDS_DocumentFixWait"},
    {"StateUnknown", docStateName, 6, "<unknown>"},
    {"StatusReady", docStatusName, 11, "eDocSt_Ready"},
    {"StatusUnknownDoc", docStatusName, 13, "eDocSt_UnknownDocPresent"},
    {"StatusUnknown", docStatusName, 1, "<unknown>"},
    {"LightOff", lightModeName, 0, "LM_OFF"},
    {"LightIrOffVd", lightModeName, 31, "LM_IR_OFF_VD"},
    {"LightUnknown", lightModeName, 17, "<unknown>"},
};

INSTANTIATE_TEST_SUITE_P(Names, StateNameTest, ::testing::ValuesIn(kNameCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vidrasense
