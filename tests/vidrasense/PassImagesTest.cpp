// The images of a pass: the reader-open check, the sizes analysed, and a stop while a pass
// prepares its frames.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <thread>

#include "ThreadTime.h"
#include "vidrasense/PassImages.h"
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

// What the detector is given for frames of every size the module takes: frames wider than 1500
// columns at half size, and any analysed image above 1500 x 3000 pixels halved again until it
// fits, the scale halved with each halving.
class SizeRecordingDetection : public VideoDetection {
public:
    int analyzeFrame(const cv::Mat& frame, cv::Mat& reference, int /*kind*/) override {
        size = frame.size();
        referenceSize = reference.size();
        analysedScale = scale();
        return 0;
    }
    cv::Size size;
    cv::Size referenceSize;
    int analysedScale = 0;
};

struct AnalysedSizeCase {
    const char* name;
    cv::Size frame;
    cv::Size analysed;
    int scale;  // of a frame scale of 64000
};

class AnalysedSizeTest : public ::testing::TestWithParam<AnalysedSizeCase> {};

TEST_P(AnalysedSizeTest, FitsTheLargestAnalysedImage) {
    const AnalysedSizeCase& c = GetParam();
    const cv::Mat infrared(c.frame, CV_8UC1, cv::Scalar(90));
    const cv::Mat dark(c.frame, CV_8UC1, cv::Scalar(10));
    PassImages images;
    int scale = 64000;
    ASSERT_EQ(images.add(infrared, kImageKindGrey, scale), 0);
    scale = 64000;
    ASSERT_EQ(images.add(dark, kImageKindGrey, scale), 0);
    SizeRecordingDetection detector;
    detector.setScale(scale);
    ASSERT_EQ(images.analyse(detector, eIM_ImageDiffIR, scale), 0);
    EXPECT_EQ(detector.size, c.analysed);
    EXPECT_EQ(detector.referenceSize, c.analysed);
    EXPECT_EQ(detector.analysedScale, c.scale);
    EXPECT_LE(detector.size.area(), static_cast<int>(PassImages::kMaxAnalysedPixels));
}

const AnalysedSizeCase kAnalysedSizeCases[] = {
    {"CameraFrameAsItIs", {1224, 920}, {1224, 920}, 64000},
    {"TallestAsItIs", {1500, 3000}, {1500, 3000}, 64000},
    {"TallerHalved", {1500, 3001}, {750, 1500}, 32000},
    {"WideHalved", {2448, 1840}, {1224, 920}, 32000},
    {"TallestTakenHalvedTwice", {1500, 22369}, {375, 5592}, 16000},
    {"WidestTakenHalvedTwice", {8192, 4096}, {2048, 1024}, 16000},
};

INSTANTIATE_TEST_SUITE_P(Sizes, AnalysedSizeTest, ::testing::ValuesIn(kAnalysedSizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A stop that comes while a pass prepares its images, on buffers an earlier pass made: the
// preparation looks at it before each further pass over the frames, so the detector is never
// given the images of a stopped pass (frames halved again and again, and a wide frame whose odd
// size takes the difference and the halvings one after another).
struct StoppedPassCase {
    const char* name;
    cv::Size frame;
};

const StoppedPassCase kStoppedPasses[] = {
    {"WideHalvedTwice", {6002, 3002}},
    {"WideOfOddSize", {3001, 1501}},
};

class StoppedPassTest : public ::testing::TestWithParam<StoppedPassCase> {};

TEST_P(StoppedPassTest, DetectorIsNotGivenAStoppedPass) {
    const StoppedPassCase& c = GetParam();
    const cv::Mat infrared(c.frame, CV_8UC1, cv::Scalar(90));
    const cv::Mat dark(c.frame, CV_8UC1, cv::Scalar(10));
    std::atomic<bool> keepGoing{true};
    PassImages images;
    images.setKeepGoing(&keepGoing);
    SizeRecordingDetection detector;
    detector.setKeepGoing(&keepGoing);
    const auto addPair = [&] {
        images.clear();
        int scale = 64000;
        ASSERT_EQ(images.add(infrared, kImageKindGrey, scale), 0);
        scale = 64000;
        ASSERT_EQ(images.add(dark, kImageKindGrey, scale), 0);
    };
    addPair();
    ASSERT_EQ(images.analyse(detector, eIM_ImageDiffIR, 64000), 0);
    ASSERT_FALSE(detector.size.empty());
    // The next pass, stopped once its images are taken.
    addPair();
    detector.size = cv::Size();
    keepGoing = false;
    EXPECT_EQ(images.analyse(detector, eIM_ImageDiffIR, 64000), VideoDetection::kStopped);
    EXPECT_TRUE(detector.size.empty()) << "the detector was given " << detector.size;
}

INSTANTIATE_TEST_SUITE_P(Frames, StoppedPassTest, ::testing::ValuesIn(kStoppedPasses),
                         [](const auto& info) { return std::string(info.param.name); });

// A stop while a pass prepares the largest frames the module takes, on buffers not yet made:
// the preparation looks at it between its passes over the frames and while it makes their
// buffers, so the pass ends soon after, in the processor time of its thread.
struct PreparationStopCase {
    const char* name;
    cv::Size frame;
    int kind;
};

const PreparationStopCase kPreparationStops[] = {
    {"TallestTaken", {1500, 22369}, kImageKindGrey},
    {"WidestTaken", {8192, 4096}, kImageKindGrey},
    {"LargestRaw", {8192, 4096}, 1},
};

class PreparationStopTest : public ::testing::TestWithParam<PreparationStopCase> {
protected:
    // One pass of two frames on fresh buffers and a fresh detector; returns the thread's
    // processor time from the start to the end, and from the stop (when one came) to the end.
    static void pass(const cv::Mat& infrared, const cv::Mat& dark, int kind,
                     std::atomic<bool>& keepGoing, std::atomic<double>& startMs,
                     std::atomic<double>& endMs) {
        startMs = testing::ownCpuMs();
        PassImages images;
        images.setKeepGoing(&keepGoing);
        VideoDetection detector;
        prepareDetector(detector, 0.13003175f, -1, 0);
        detector.setKeepGoing(&keepGoing);
        int scale = 64000;
        if (images.add(infrared, kind, scale) == 0) {
            scale = 64000;
            if (images.add(dark, kind, scale) == 0)
                images.analyse(detector, eIM_ImageDiffIR, scale);
        }
        endMs = testing::ownCpuMs();
    }
};

TEST_P(PreparationStopTest, StopEndsThePassSoon) {
    const PreparationStopCase& c = GetParam();
    const cv::Mat infrared(c.frame, CV_8UC1, cv::Scalar(90));
    const cv::Mat dark(c.frame, CV_8UC1, cv::Scalar(10));
    std::atomic<bool> unstopped{true};
    std::atomic<double> startMs{0.0};
    std::atomic<double> endMs{0.0};
    pass(infrared, dark, c.kind, unstopped, startMs, endMs);
    const double wholeMs = endMs - startMs;
    for (double share : {0.02, 0.1, 0.3}) {
        SCOPED_TRACE(share);
        std::atomic<bool> keepGoing{true};
        std::atomic<bool> done{false};
        std::atomic<pthread_t> worker{};
        startMs = -1.0;
        std::thread thread([&] {
            worker = pthread_self();
            pass(infrared, dark, c.kind, keepGoing, startMs, endMs);
            done = true;
        });
        while (startMs.load() < 0.0)
            std::this_thread::yield();
        testing::waitForCpu(worker.load(), startMs.load(), share * wholeMs,
                            [&] { return done.load(); });
        const double askedMs = testing::threadCpuMs(worker.load());
        keepGoing = false;
        thread.join();
        // The host's bound, or a tenth of the whole pass where the machine runs it so slowly that
        // a single pass of OpenCV over the frame, which no stop interrupts, takes longer.
        const double boundMs = std::max(testing::kStopCpuBoundMs, 0.1 * wholeMs);
        if (askedMs >= 0.0) {
            EXPECT_LT(endMs.load() - askedMs, boundMs)
                << "the pass went on for " << endMs.load() - askedMs << " of its " << wholeMs
                << " ms of processor time after the stop";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, PreparationStopTest, ::testing::ValuesIn(kPreparationStops),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vidrasense
