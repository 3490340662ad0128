// The reader-open check of a pass: the share of pixels of the dark image above a brightness.
#include "vidrasense/PassImages.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "vidrasense/Vidrasense.h"

namespace vidrasense {
namespace {

// 10 rows of 4100 columns, 41000 pixels: more columns than the vectorised count holds before
// it empties its byte counters, and a tail after the vectors.
constexpr int kRows = 10;
constexpr int kColumns = 4100;

struct ReaderOpenCase {
    const char* name;
    int background;
    int bright;       // value of the bright pixels
    int brightCount;  // the first pixels row by row, or -1 for the last 4 columns of each row
    int threshold;
    int percentage;
    bool open;
};

class ReaderOpenTest : public ::testing::TestWithParam<ReaderOpenCase> {};

TEST_P(ReaderOpenTest, ComparesTheShareAboveTheThreshold) {
    const ReaderOpenCase& c = GetParam();
    cv::Mat off(kRows, kColumns, CV_8UC1, cv::Scalar(c.background));
    if (c.brightCount < 0)
        off(cv::Rect(kColumns - 4, 0, 4, kRows)).setTo(c.bright);
    for (int i = 0; i < c.brightCount; ++i)
        off.at<std::uint8_t>(i / kColumns, i % kColumns) = static_cast<std::uint8_t>(c.bright);
    PassImages images;
    int scale = 1000;
    ASSERT_EQ(images.add(off, kImageKindGrey, scale), 0);
    EXPECT_EQ(images.readerOpen(0, c.threshold, c.percentage), c.open);
}

const ReaderOpenCase kReaderOpenCases[] = {
    {"SixPerCentIsOpen", 5, 21, 2460, 20, 5, true},
    {"ExactlyFivePerCentIsClosed", 5, 255, 2050, 20, 5, false},
    {"AtTheThresholdIsNotBright", 5, 20, 2460, 20, 5, false},
    {"LastColumnsCount", 0, 200, -1, 20, 0, true},
    {"NothingBrightIsClosedEvenAtZeroPerCent", 20, 0, 0, 20, 0, false},
    {"NegativeThresholdCountsEveryPixel", 0, 0, 0, -1, 99, true},
    {"NothingIsAbove255", 255, 255, 0, 255, 0, false},
};

INSTANTIATE_TEST_SUITE_P(Shares, ReaderOpenTest, ::testing::ValuesIn(kReaderOpenCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vidrasense
