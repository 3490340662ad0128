// The video document state machine driven by rendered infrared scenes and an injected clock.
#include "vidrasense/VideoDetection.h"

#include <string>

#include <gtest/gtest.h>

#include "scene/SimScene.h"

namespace vidrasense {
namespace {

using sim::scene::Light;
using sim::scene::PlacedDocument;
using sim::scene::SceneSettings;
using sim::scene::SimScene;

// A 4:3 frame with fixed noise and a fixed seed, so that each run sees the same pixels. The frame
// is kResolution metres wide: 640 pixels at 0.13 give about 4923 pixels per metre, at 0.3 about
// 2133. A larger kResolution therefore draws the same document smaller.
SceneSettings sceneOf(int width, double kResolution) {
    SceneSettings settings;
    settings.frameSize = cv::Size(width, width * 3 / 4);
    settings.kResolution = kResolution;
    settings.noiseSigma = 2.0f;
    settings.seed = 7;
    return settings;
}

// Holds the clock and the last state read. feed() refreshes state_ and the expect helpers judge
// only that copy, so they must follow a feed() or a getState(). Time stands still unless a test
// adds to nowMs_.
class VideoDetectionTest : public ::testing::Test {
protected:
    // As the worker prepares the detector before its first frame.
    void configure(VideoDetection& detection, float kResolution) {
        detection.setResolutionDivisor(kResolution);
        DocumentDetect::fillDocumentFormats(detection.documentFormats());
        detection.setMinimumSide(50.0f);
        // The detector keeps a function that reads nowMs_ at each call, so a change of nowMs_
        // counts from the next frame. It captures the fixture, which outlives the detectors the
        // tests keep as locals.
        detection.setMillisecondClock([this] { return nowMs_; });
    }

    // One infrared-minus-dark difference frame, with the infrared frame as the reference.
    int feed(VideoDetection& detection, SimScene& scene, double brightnessShift = 0.0) {
        cv::Mat ir = scene.render(Light::Infrared);
        const cv::Mat off = scene.render(Light::Off);
        cv::Mat diff;
        // On 8-bit pixels cv::subtract stops at 0, so noise that makes the unlit frame brighter
        // than the infrared one does not wrap round to a bright value.
        cv::subtract(ir, off, diff);
        // The shift goes into both images alike, as light that reaches the difference and its
        // reference together; shifting one alone would test something else.
        if (brightnessShift != 0.0) {
            diff += cv::Scalar(brightnessShift);
            ir += cv::Scalar(brightnessShift);
        }
        // The result is handed back unjudged, so each test asserts it where the failing line tells
        // the step.
        const int result = detection.analyzeFrame(diff, ir, eIM_ImageDiffIR);
        detection.getState(state_);
        return result;
    }

    // Compares by name so that a failure reads as states, not numbers. The checks are not fatal: a
    // scripted sequence goes on and shows its later steps too.
    void expectState(int state, int status, const char* step) {
        EXPECT_EQ(docStateName(state_.state), docStateName(state)) << step;
        EXPECT_EQ(docStatusName(state_.status), docStatusName(status)) << step;
    }

    // Empty glass, a document sliding in, then rest until it is present (or 12 frames pass).
    void driveToPresent(VideoDetection& detection, SimScene& scene, PlacedDocument doc,
                        int status = eDocSt_Ready) {
        // Empty frames come first because a document on the very first frame would be searched for
        // at once (see FirstFrameTest) and skip the way through moving. A failed ASSERT leaves
        // only this helper, not the test that called it.
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(feed(detection, scene), 0);
        const cv::Point2f end = doc.centre;
        scene.clearDocuments();
        scene.addDocument(doc);
        // A fortieth of the width: for 640 pixels the document moves 16 across and 12 down, 20
        // pixels a frame. The loop starts two steps before the end, at (-32, -24), and its last
        // pass, i = 0, puts the document exactly on doc.centre.
        const float step = scene.settings().frameSize.width / 40.0f;
        for (int i = 2; i >= 0; --i) {
            scene.documents()[0].centre = end - cv::Point2f(step * i, step * i * 0.75f);
            ASSERT_EQ(feed(detection, scene), 0);
        }
        // The clock stood still during the slide and now gains 100 ms before each frame, at most
        // 1.2 s. The loop ends early once the document is present; if it never is, the check below
        // fails.
        for (int i = 0; i < 12 && state_.state != eDS_DocumentPresent; ++i) {
            nowMs_ += 100;
            ASSERT_EQ(feed(detection, scene), 0);
        }
        expectState(eDS_DocumentPresent, status, "driven to present");
    }

    // Reported corners are fractions of the frame, the rendered ones pixels, so truth and
    // tolerance are both divided by the side they run along: 3 pixels of 640 x 480 are 0.0047
    // across and 0.00625 down. Both lists must start at the same corner; a turned order fails.
    // Only the first document is compared.
    void expectTruthCorners(const SimScene& scene, float tolerancePx) {
        const auto truth = scene.truthCorners(0);
        const cv::Size size = const_cast<SimScene&>(scene).settings().frameSize;
        for (int i = 0; i < 4; ++i) {
            EXPECT_NEAR(state_.corners[2 * i], truth[i].x / size.width, tolerancePx / size.width)
                << "corner " << i;
            EXPECT_NEAR(state_.corners[2 * i + 1], truth[i].y / size.height,
                        tolerancePx / size.height)
                << "corner " << i;
        }
    }

    // Not zero, and that matters on a first frame: the moving time still is 0 there, so a settle
    // time of 250 ms counts as already over. FirstFrameTest sets its own clock for this reason.
    std::int64_t nowMs_ = 1000;
    VideoDetectionState state_{};
};

// The rows depend on one another: every frame moves the machine on, so a row added or taken out
// shifts the states expected after it.
TEST_F(VideoDetectionTest, ScriptedSequenceEndsPresentWithTheRenderedCorners) {
    SimScene scene(sceneOf(640, 0.13));
    VideoDetection detection;
    configure(detection, 0.13f);

    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(feed(detection, scene), 0);
        expectState(eDS_DocumentAbsent, eDocSt_NotReady, "empty glass");
    }
    scene.addDocument({sim::scene::kId1, {200, 160}, 8.0f});
    for (int i = 1; i <= 4; ++i) {
        // The first frame with the document already shows it one step on, at (216, 172); the last
        // leaves it at (264, 208), where it rests for the table below.
        scene.documents()[0].centre = cv::Point2f(200.0f + 16 * i, 160.0f + 12 * i);
        ASSERT_EQ(feed(detection, scene), 0);
        expectState(eDS_DocumentMoving, eDocSt_MovingReady, "moving by 20 pixels a frame");
    }
    // The advance is added before the row's frame. The clock read 1000 throughout the motion, so
    // the fourth row runs at 1100 and the last but two at 1250. The search comes on every second
    // frame: found at 1100 the document still waits, found at 1250 it is present, so exactly 250
    // ms are enough.
    const struct {
        const char* step;
        int advanceMs;
        int state;
        int status;
    } kStill[] = {
        {"first still frame holds moving", 0, eDS_DocumentMoving, eDocSt_MovingReady},
        {"scene at rest", 0, eDS_DocumentFix, eDocSt_MovingReady},
        {"document found, settling", 0, eDS_DocumentFixWait, eDocSt_MovingReady},
        {"settle time not over", 100, eDS_DocumentFix, eDocSt_MovingReady},
        {"found again, 100 ms", 0, eDS_DocumentFixWait, eDocSt_MovingReady},
        {"rest confirmed", 150, eDS_DocumentFix, eDocSt_MovingReady},
        {"found again after 250 ms", 0, eDS_DocumentPresent, eDocSt_Ready},
        {"stays present", 40, eDS_DocumentPresent, eDocSt_Ready},
    };
    for (const auto& s : kStill) {
        nowMs_ += s.advanceMs;
        ASSERT_EQ(feed(detection, scene), 0);
        expectState(s.state, s.status, s.step);
    }
    EXPECT_EQ(state_.docType, 0);
    EXPECT_NEAR(state_.angle, 8.0f, 0.5f);
    // The area is a share of the frame, not a count of pixels.
    EXPECT_NEAR(state_.area, 0.3646f, 0.01f);  // 421.4 x 265.8 pixels of 640 x 480
    expectTruthCorners(scene, 3.0f);
}

struct FirstFrameCase {
    const char* name;
    int settleTime;
    std::int64_t clockMs;  // the moving time is still 0
    int state;
    int status;
};

// The fixture already is a gtest Test, so the parameter comes through WithParamInterface;
// TestWithParam would bring in a second Test base.
class FirstFrameTest : public VideoDetectionTest,
                       public ::testing::WithParamInterface<FirstFrameCase> {};

// The background starts at zero, so a document on the very first frame is not absent and is
// searched for at once; once the settle time has passed since the clock's origin (the moving
// time of a new object) it is present in that same frame.
TEST_P(FirstFrameTest, DocumentOnFirstFrameIsSearchedAtOnce) {
    SimScene scene(sceneOf(640, 0.13));
    VideoDetection detection;
    configure(detection, 0.13f);
    detection.settleTime = GetParam().settleTime;
    nowMs_ = GetParam().clockMs;
    scene.addDocument({sim::scene::kId2, {330, 230}, -4.0f});
    ASSERT_EQ(feed(detection, scene), 0);
    expectState(GetParam().state, GetParam().status, GetParam().name);
    // The found position is filled as soon as the search succeeds, so the type is known in the
    // settling case too, before the document is present.
    EXPECT_EQ(detection.foundPosition().docType, 1);
}

// Elapsed time is the clock less a moving time of 0: 100 is short of 250 and waits, 1000 is past
// it, and 0 against a settle time of 0 already counts as over.
const FirstFrameCase kFirstFrameCases[] = {
    {"Settling", 250, 100, eDS_DocumentFixWait, eDocSt_MovingReady},
    {"SettledSinceStart", 250, 1000, eDS_DocumentPresent, eDocSt_Ready},
    {"NoSettleTime", 0, 0, eDS_DocumentPresent, eDocSt_Ready},
};

// The row's name becomes part of the test's name, so it must be unique in its table and hold only
// letters and digits.
INSTANTIATE_TEST_SUITE_P(SettleTimes, FirstFrameTest, ::testing::ValuesIn(kFirstFrameCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RemovalCase {
    const char* name;
    int detectMode;
    int state;
    int status;
};

class RemovalTest : public VideoDetectionTest, public ::testing::WithParamInterface<RemovalCase> {};

// Judges the single frame after the removal, where the modes part: the card's disappearance is
// itself a motion, which mode 0 still reports as moving.
TEST_P(RemovalTest, DocumentTakenAwayWhileMoving) {
    SimScene scene(sceneOf(640, 0.13));
    VideoDetection detection;
    configure(detection, 0.13f);
    detection.detectMode = GetParam().detectMode;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(feed(detection, scene), 0);
    scene.addDocument({sim::scene::kId1, {300, 220}, 0.0f});
    ASSERT_EQ(feed(detection, scene), 0);
    expectState(eDS_DocumentMoving, eDocSt_MovingReady, "document put down");

    scene.clearDocuments();
    ASSERT_EQ(feed(detection, scene), 0);
    expectState(GetParam().state, GetParam().status, "document taken away");
}

// Detect mode 8 tests absence on every motion; the others wait for the scene to rest.
const RemovalCase kRemovalCases[] = {
    {"Mode0", 0, eDS_DocumentMoving, eDocSt_MovingReady},
    {"Mode8", 8, eDS_DocumentAbsent, eDocSt_NotReady},
};

INSTANTIATE_TEST_SUITE_P(DetectModes, RemovalTest, ::testing::ValuesIn(kRemovalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// holdFrames counts the still frames that go on reporting moving; the frame after them must report
// rest.
struct HoldCase {
    const char* name;
    int width;
    int holdFrames;
};

class MovingHoldTest : public VideoDetectionTest, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(MovingHoldTest, StillSceneStaysMovingForTheHoldFrames) {
    const HoldCase& c = GetParam();
    SimScene scene(sceneOf(c.width, 0.13));
    VideoDetection detection;
    configure(detection, 0.13f);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(feed(detection, scene), 0);
    // Step and start scale with the width, so each case shows the same motion relative to its
    // frame: 16 and 12 pixels at 640, 40 and 30 at 1600.
    const float step = c.width / 40.0f;
    scene.addDocument({sim::scene::kId1, {c.width * 0.4f, c.width * 0.3f}, 0.0f});
    for (int i = 0; i < 2; ++i) {
        scene.documents()[0].centre += cv::Point2f(step, step * 0.75f);
        ASSERT_EQ(feed(detection, scene), 0);
        expectState(eDS_DocumentMoving, eDocSt_MovingReady, "moving");
    }
    for (int i = 0; i < c.holdFrames; ++i) {
        ASSERT_EQ(feed(detection, scene), 0);
        expectState(eDS_DocumentMoving, eDocSt_MovingReady, "held");
    }
    // One frame more than the hold. Together with the loop above it pins the count from both
    // sides: a hold too short fails there, one too long fails here.
    ASSERT_EQ(feed(detection, scene), 0);
    expectState(eDS_DocumentFix, eDocSt_MovingReady, "hold over");
}

// The longer hold begins somewhere above 1500 and no later than 1600 pixels; these rows do not pin
// the exact width.
const HoldCase kHoldCases[] = {
    {"Narrow640", 640, 1},
    {"Narrow1500", 1500, 1},
    {"Wide1600", 1600, 3},
};

INSTANTIATE_TEST_SUITE_P(FrameWidths, MovingHoldTest, ::testing::ValuesIn(kHoldCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The size is in millimetres. At 2133 pixels per metre 176 x 125 becomes about 375 x 267 pixels;
// at the 0.13 of the other tests it would be 866 pixels wide and leave the frame.
struct FormatCase {
    const char* name;
    sim::scene::PaperSize size;
    int onlyFormatted;
    int docType;
    int status;
};

class FormatStatusTest : public VideoDetectionTest,
                         public ::testing::WithParamInterface<FormatCase> {};

// A document at rest is ready when it is a card, a passport page or a rectangle of no listed
// size; two open pages side by side, though listed, are present of an unknown format. Either way
// its position is reported.
TEST_P(FormatStatusTest, DocumentAtRestIsReadyOrUnknownByItsFormat) {
    const FormatCase& c = GetParam();
    SimScene scene(sceneOf(640, 0.3));  // 2133 pixels per metre: two open pages fit
    VideoDetection detection;
    configure(detection, 0.3f);
    detection.onlyFormatted = c.onlyFormatted;
    driveToPresent(detection, scene, {c.size, {320, 240}, 3.0f}, c.status);
    EXPECT_EQ(state_.docType, c.docType);
    EXPECT_NEAR(state_.angle, 3.0f, 0.5f);
    expectTruthCorners(scene, 5.0f);
}

// The listed size runs with onlyFormatted set and is still reported as unknown; the unlisted one
// runs with it clear and gets type 1000.
const FormatCase kFormatCases[] = {
    {"TwoId3Pages", {176.0f, 125.0f}, 1, 5, eDocSt_UnknownDocPresent},
    {"UnlistedSize", {115.0f, 80.0f}, 0, 1000, eDocSt_Ready},
};

INSTANTIATE_TEST_SUITE_P(Formats, FormatStatusTest, ::testing::ValuesIn(kFormatCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VideoDetectionTest, DetectMode5ReportsWholeFrameCorners) {
    SimScene scene(sceneOf(640, 0.13));
    VideoDetection detection;
    configure(detection, 0.13f);
    detection.detectMode = 5;
    driveToPresent(detection, scene, {sim::scene::kId1, {320, 240}, 0.0f});

    // Pairs of x and y: (0, 1), (0, 0), (1, 0), (1, 1). The reset position in
    // CornersBeyondThreeFramesReset covers the same frame but starts from another corner, so the
    // two lists cannot be exchanged.
    const float whole[8] = {0, 1, 0, 0, 1, 0, 1, 1};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(state_.corners[i], whole[i]) << i;
    EXPECT_EQ(state_.area, 1.0f);
    EXPECT_EQ(state_.docType, 0);
}

// Gives a test the position the state machine reports.
class PlantedDetection : public VideoDetection {
public:
    // The corner is in pixels; getState() divides it by the frame's width. setMode comes first
    // because a new frame size starts the machine over and would wipe the states set below. The
    // other corners are those of the whole frame, so only the planted one can be out of range.
    void plant(float firstCornerX) {
        setMode(640, 480);
        wholeFramePosition(640, 480, nullptr, reportedPosition_);
        reportedPosition_.corners[0] = firstCornerX;
        reportedPosition_.docType = 1;
        reportedPosition_.angle = 5.0f;
        docStatus = eDocSt_Ready;
        m_docStatusInt = eDS_DocumentPresent;
    }

    // A passport page at rest whose change image is cropped to rows x 840 pixels.
    void plantPassportPage(int rows) {
        setMode(1024, 768);
        m_docStatusInt = eDS_DocumentPresent;
        // Centred in the frame, so 600 rows reach from 84 to 684 and the 840 columns from 92 to
        // 932, all inside 1024 x 768.
        documentRect_ =
            cv::RotatedRect({512, 384}, cv::Size2f(840.0f, static_cast<float>(rows)), 0);
        foundPosition_.docType = kDocTypeId3;
        // Stands in for the first frame that would set the images up. Both hold 90 everywhere, so
        // there is no change between them for checkMoving() to find.
        initialised_ = true;
        current_ = cv::Mat(768, 1024, CV_32FC1, cv::Scalar(90));
        reference_ = cv::Mat(768, 1024, CV_8UC1, cv::Scalar(90));
    }
};

TEST_F(VideoDetectionTest, CornersBeyondThreeFramesReset) {
    PlantedDetection detection;
    detection.plant(3.0f * 640);  // exactly three frame widths still counts
    detection.getState(state_);
    EXPECT_EQ(state_.corners[0], 3.0f);
    EXPECT_EQ(state_.docType, 1);

    // 2240 pixels are 3.5 widths. One corner out of range discards the whole position: the planted
    // type 1 and angle 5 go as well, while the status stays.
    detection.plant(3.5f * 640);
    detection.getState(state_);
    const float reset[8] = {0, 0, 1, 0, 1, 1, 0, 1};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(state_.corners[i], reset[i]) << i;
    EXPECT_EQ(state_.angle, 0.0f);
    EXPECT_EQ(state_.area, 1.0f);
    EXPECT_EQ(state_.docType, 0);
    EXPECT_EQ(state_.status, eDocSt_Ready);
}

TEST_F(VideoDetectionTest, UniformBrightnessChangeIsNotMotion) {
    SimScene scene(sceneOf(640, 0.13));
    VideoDetection detection;
    configure(detection, 0.13f);
    driveToPresent(detection, scene, {sim::scene::kId1, {320, 240}, -5.0f});

    ASSERT_EQ(feed(detection, scene, 40.0), 0);
    expectState(eDS_DocumentPresent, eDocSt_Ready, "40 grey levels brighter");

    // This frame also drops the 40 grey levels again, so the motion must be told from the
    // displacement while the brightness changes too.
    scene.documents()[0].centre += cv::Point2f(40, 0);
    ASSERT_EQ(feed(detection, scene), 0);
    expectState(eDS_DocumentMoving, eDocSt_MovingReady, "moved by 40 pixels");
}

TEST_F(VideoDetectionTest, StillPassportPageStaysPresent) {
    SimScene scene(sceneOf(640, 0.2));  // 3200 pixels per metre: the page is 400 x 282
    VideoDetection detection;
    configure(detection, 0.2f);
    driveToPresent(detection, scene, {sim::scene::kId3, {320, 240}, 0.0f});
    // Type 2 is the passport page. The loop then adds 500 ms, during which no frame may fall back
    // to moving.
    EXPECT_EQ(state_.docType, 2);
    for (int i = 0; i < 5; ++i) {
        nowMs_ += 100;
        ASSERT_EQ(feed(detection, scene), 0);
        expectState(eDS_DocumentPresent, eDocSt_Ready, "page at rest");
    }
    expectTruthCorners(scene, 3.0f);
}

// 600 is the row count at which 7 % is whole, 42 rows. The clearing areas computed for this crop
// must stay inside the change image for checkMoving() to get through with the page still present.
TEST_F(VideoDetectionTest, PassportPageWith600RowCropStaysPresent) {
    PlantedDetection detection;
    detection.plantPassportPage(600);
    cv::Mat changeMask;
    EXPECT_EQ(detection.checkMoving(changeMask), 0);
    EXPECT_EQ(detection.m_docStatusInt, eDS_DocumentPresent);
}

struct ClearingCase {
    const char* name;
    int columns;
    int rows;
    cv::Rect upper;
    cv::Rect lower;
};

class Id3ClearingAreaTest : public ::testing::TestWithParam<ClearingCase> {};

// The upper area ends at the last row also when 7 % of the rows is whole (600 rows).
TEST_P(Id3ClearingAreaTest, AreasLieInsideTheChangeImage) {
    const ClearingCase& c = GetParam();
    const auto areas = VideoDetection::id3ClearingAreas(c.columns, c.rows);
    EXPECT_EQ(areas[0], c.upper);
    EXPECT_EQ(areas[1], c.lower);
}

// Rectangles are x, y, width, height, with fractions cut off. For 640 x 480 the upper area starts
// at 7 %, 44.8 and 33.6 giving 44 and 33, is 86 % wide, 550.4 giving 550, and takes the remaining
// 447 rows. The lower area is the bottom half over all columns.
const ClearingCase kClearingCases[] = {
    {"Rows480", 640, 480, {44, 33, 550, 447}, {0, 240, 640, 240}},
    {"Rows600", 853, 600, {59, 42, 733, 558}, {0, 300, 853, 300}},
    {"Rows1080", 1530, 1080, {107, 75, 1315, 1005}, {0, 540, 1530, 540}},
};

INSTANTIATE_TEST_SUITE_P(Crops, Id3ClearingAreaTest, ::testing::ValuesIn(kClearingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Calls setMode() directly, without a frame, so what is checked is the start-over itself: the
// present document, its status and its rectangle are all dropped.
TEST_F(VideoDetectionTest, FrameOfNewSizeStartsOver) {
    SimScene scene(sceneOf(640, 0.13));
    VideoDetection detection;
    configure(detection, 0.13f);
    driveToPresent(detection, scene, {sim::scene::kId1, {320, 240}, 0.0f});

    EXPECT_EQ(detection.setMode(800, 600), 0);
    EXPECT_EQ(detection.m_docStatusInt, eDS_DocumentFix);
    EXPECT_EQ(detection.docStatus, eDocSt_NotReady);
    EXPECT_EQ(detection.documentRect().size.width, 0.0f);
}

// One reason for refusal each: an empty frame, three channels in place of one, and a reference of
// another size. The answer is -1, where an accepted frame gives 0.
TEST_F(VideoDetectionTest, UnusableFramesAreRefused) {
    VideoDetection detection;
    configure(detection, 0.13f);
    cv::Mat reference(480, 640, CV_8UC1, cv::Scalar(0));
    cv::Mat other(240, 320, CV_8UC1, cv::Scalar(0));
    EXPECT_EQ(detection.analyzeFrame(cv::Mat(), reference, eIM_ImageDiffIR), -1);
    EXPECT_EQ(detection.analyzeFrame(cv::Mat(480, 640, CV_8UC3), reference, eIM_ImageDiffIR), -1);
    EXPECT_EQ(detection.analyzeFrame(reference, other, eIM_ImageDiffIR), -1);
}

// With a scale this same first frame at clock 1000 would already be present, as in FirstFrameTest.
// Scale 0 is no error: the frame is accepted with 0 and the machine stays at rest without finding
// anything.
TEST_F(VideoDetectionTest, UnsetResolutionLeavesScaleZeroAndFindsNothing) {
    SimScene scene(sceneOf(640, 0.13));
    VideoDetection detection;
    configure(detection, 0.0f);
    scene.addDocument({sim::scene::kId1, {320, 240}, 0.0f});
    ASSERT_EQ(feed(detection, scene), 0);
    EXPECT_EQ(detection.scale(), 0);
    expectState(eDS_DocumentFix, eDocSt_MovingReady, "no scale, no search");
}

}  // namespace
}  // namespace vidrasense
