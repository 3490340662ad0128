// The detection's log lines: category, texts and the state machine's scope traces.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <platform/win32.h>

#include "logging/Logger.h"
#include "scene/SimScene.h"
#include "vidrasense/VideoDetection.h"

namespace vidrasense {
namespace {

// These tests capture the debug output while detection code runs and check which log lines appear
// and in what order. The fixture resets and enables the process-wide logger before starting the
// capture, and undoes both afterwards, so no state passes between tests. Each test runs one
// detection call, takes the captured lines once and compares the indexes that the lookup returns.
class DetectionLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        common::log::Logger::instance()->resetForTesting();
        common::log::Logger::instance()->setEnabled(true);
        platform::debugOutput::startCapture();
    }
    void TearDown() override {
        platform::debugOutput::stopCapture();
        common::log::Logger::instance()->resetForTesting();
    }
    // Index of the first captured line containing text at or after from; -1 when none does.
    static int find(const std::vector<std::string>& lines, const std::string& text, int from = 0) {
        // The line at from is itself searched, so a lookup can resume at an earlier match without
        // skipping a line.
        for (int i = from; i < static_cast<int>(lines.size()); ++i) {
            if (lines[i].find(text) != std::string::npos)
                return i;
        }
        return -1;
    }
};

TEST_F(DetectionLogTest, ContourSearchLogsItsStepsInOrder) {
    DocumentDetect detect;
    DocumentDetect::fillDocumentFormats(detect.documentFormats());
    detect.scalePixelValues(4000.0f);
    // At 4000 pixels per metre the card covers about 342 x 216 pixels, so it lies wholly inside
    // the frame and the search succeeds.
    const cv::Mat mask =
        sim::scene::renderMask({640, 480}, 4000, {{sim::scene::kId1, {320, 240}, 0.0f}});
    cv::RotatedRect rect;
    DocumentPosition position{};
    ASSERT_EQ(detect.analyzeContour(mask, 4000, rect, position), 0);

    const auto lines = platform::debugOutput::takeCaptured();
    int at = 0;
    for (const char* text :
         {"Vidrasense.dll: DocumentDetect::analyzeContour - Start",
          "Vidrasense.dll: DocumentDetect::analyzeContour - cvFindContours start",
          "Vidrasense.dll: DocumentDetect::analyzeContour - cvFindContours stop",
          "Vidrasense.dll: DocumentDetect::analyzeContour - Stop"}) {
        // Resuming at the previous match makes order count: a text logged only before that line
        // gives -1.
        at = find(lines, text, at);
        EXPECT_GE(at, 0) << text;
    }
}

TEST_F(DetectionLogTest, StateReadOutIsTracedAndLogged) {
    VideoDetection detection;
    VideoDetectionState state{};
    detection.getState(state);

    const auto lines = platform::debugOutput::takeCaptured();
    const int begin = find(lines, "Vidrasense.dll: VideoDetection::getState(): begin");
    // A detection that was never started still reports a position: type 0, the corners of a 100 x
    // 100 square and the not-ready state.
    const int line = find(lines,
                          "Vidrasense.dll: VideoDetectionThread: DocType = 0, Corners - (0;100) "
                          "(0;0) (100;0) (100;100) Angle - 0 DocState - eDocSt_NotReady");
    const int end = find(lines, "Vidrasense.dll: VideoDetection::getState(): end (");
    EXPECT_GE(begin, 0);
    // A missing line gives -1, which fails here too because begin is at least 0.
    EXPECT_GT(line, begin);
    EXPECT_GT(end, line);
}

}  // namespace
}  // namespace vidrasense
