// The live-video readers end to end: the reader library opens the plugged reader, starts it with
// the video presence sensor, the sensor reports a document placed on the glass where it lies and
// its removal, and frames under white, infrared and no light are written as images whose
// document region follows the scene's light response.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Capture.h"
#include "Watch.h"
#include "access/ModelTables.h"
#include "access/ReaderLibrary.h"
#include "bench/SimBench.h"
#include "ci/ILight.h"
#include "ci/IReaderDevice.h"
#include "ci/ISensor.h"
#include "ci/IVideoChip.h"
#include "logging/Logger.h"
#include "sensors/CCamSensorFullVideo.h"

namespace {

using readertool::RawFrame;
using readertool::SensorReport;
using sim::scene::Corners;
using sim::scene::SceneEvent;
using sim::scene::SceneStep;

// Light modes: the presence sensor's infrared is 27, the one its stored settings are kept for.
constexpr int kVideoInfrared = 27;
// How long the sensor may take to see a change, on the platform clock. The watch runs on the
// lockstep clock, as the tool's own watch does: it moves only while every thread waits, so the
// bound is the sensor's time, whatever the machine's load.
constexpr std::uint64_t kSeeWithinMs = 30000;

struct PresenceCase {
    const char* name;
    const char* bench;
    int captureMode;  // a mode the reader holds settings for
    bool jpeg;        // the chip delivers its frames as JPEG
};

void PrintTo(const PresenceCase& c, std::ostream* os) {
    *os << c.name;
}

class PresenceEndToEndTest : public ::testing::TestWithParam<PresenceCase> {
protected:
    void SetUp() override {
        platform::clock::useVirtual(0);
        char pattern[] = "/tmp/presence-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        bench_ = sim::bench::SimBench::make(GetParam().bench);
        ASSERT_NE(bench_, nullptr);
        bench_->plug();
    }
    void TearDown() override {
        collector_.reset();
        if (device_)
            ReleaseReaderDevice(std::move(device_), true);
        bench_.reset();
        platform::devices::reset();
        platform::devicetree::reset();
        platform::registry::reset();
        platform::clock::useReal();
        std::filesystem::remove_all(dir_);
    }

    sim::bench::SimBenchReader& reader() { return bench_->reader(0); }

    // Plays the step and waits until a report satisfies seen; false when none came in time.
    template <typename Seen>
    bool playAndSee(const SceneStep& step, Seen seen) {
        reader().applyStep(step);
        const std::uint64_t until = platform::clock::nowMs() + kSeeWithinMs;
        while (platform::clock::nowMs() < until) {
            for (const SensorReport& r : collector_->take(100)) {
                reports_.push_back(r);
                if (seen(r))
                    return true;
            }
        }
        return false;
    }

    // The step's document as fractions of the frames the sensor analyses: the sensor's frame
    // shows part of the scene (its view), scaled.
    Corners truthInFrame(const SceneStep& step) {
        sim::scene::SceneSettings settings;
        reader().scene().withScene(
            [&settings](sim::scene::SimScene& s) { settings = s.settings(); });
        Corners corners = sim::scene::SceneTimeline::truth(step, settings);
        const sim::camreader::SimFrameRequest view = reader().sensor().lastFrame();
        if (view.viewWidth <= 0 || view.viewHeight <= 0)
            return corners;
        for (cv::Point2f& c : corners) {
            c.x = (c.x * settings.frameSize.width - view.viewX) / view.viewWidth;
            c.y = (c.y * settings.frameSize.height - view.viewY) / view.viewHeight;
        }
        return corners;
    }

    // One frame with the light on (0: none) after the stored settings of settingsLight.
    RawFrame capture(int light, int settingsLight) {
        RawFrame frame;
        IVideoChip* chip = device_->GetVideoChip();
        ILight* lights = device_->GetLight(false);
        const int mode = GetParam().captureMode;
        std::int32_t bytes = 0;
        EXPECT_EQ(VideoModeToFrameSize(mode, &frame.width, &frame.height, &bytes), 0);
        EXPECT_EQ(chip->SetVideoMode(mode), 0);
        EXPECT_EQ(device_->RestoreSettings(mode, settingsLight, 6, 1), 0);
        EXPECT_EQ(lights->SetLight(light, 0xFF), 0);
        frame.pixels.assign(static_cast<std::size_t>(bytes), 0);
        EXPECT_EQ(chip->GetRawFrame(frame.pixels.data(), static_cast<unsigned>(bytes)), 0);
        lights->SetLight(LM_OFF, 0xFF);
        return frame;
    }

    std::string dir_;
    std::unique_ptr<sim::bench::SimBench> bench_;
    std::shared_ptr<IReaderDevice> device_;
    std::unique_ptr<readertool::ReportCollector> collector_;
    std::vector<SensorReport> reports_;
};

// Mean of the frame inside the rectangle spanned by fractions (x0, y0)-(x1, y1).
double regionMean(const RawFrame& f, float x0, float y0, float x1, float y1) {
    const int c0 = static_cast<int>(x0 * f.width), c1 = static_cast<int>(x1 * f.width);
    const int r0 = static_cast<int>(y0 * f.height), r1 = static_cast<int>(y1 * f.height);
    double sum = 0;
    for (int row = r0; row < r1; ++row)
        for (int col = c0; col < c1; ++col)
            sum += f.pixels[static_cast<std::size_t>(row) * f.width + col];
    return sum / (static_cast<double>(c1 - c0) * (r1 - r0));
}

TEST_P(PresenceEndToEndTest, SensorReportsPlacedDocumentWhereItLiesAndItsRemovalThenCaptures) {
    const std::string path = reader().reader().pathA();
    device_ = OpenReaderDevice(path.c_str(), 0);
    ASSERT_NE(device_, nullptr);
    ASSERT_EQ(device_->Initialize(1, 1, true, false, false), 0);
    ISensor* sensor = device_->GetSensor(false);
    ASSERT_NE(sensor, nullptr);
    std::uint8_t video = 0;
    ASSERT_EQ(sensor->SetParameter(SP_IS_VIDEO_SENSOR, &video), 0);
    EXPECT_EQ(video, 1);

    const SceneStep empty{0, SceneEvent::Empty};
    const SceneStep placed{0, SceneEvent::Place, 0.42f, 0.48f, 4.0f};
    const SceneStep removed{0, SceneEvent::Remove};
    reader().applyStep(empty);
    ASSERT_TRUE(readertool::watchWholeFrame(*sensor));
    collector_ = std::make_unique<readertool::ReportCollector>(*sensor);
    platform::clock::useLockstep(platform::clock::nowMs());
    ASSERT_EQ(sensor->RunSensor(), 0);

    ASSERT_TRUE(playAndSee(placed, [](const SensorReport& r) {
        return r.kind == kSensorCallbackState && r.value == SS_DOCUMENT_PRESENT;
    })) << "no report of the placed document";
    // The position handed over with the first pass that found the document ready.
    ASSERT_TRUE(playAndSee(placed, [](const SensorReport& r) {
        return r.kind == ci::kSensorCallbackAll && r.status == 1 && r.hasPosition;
    })) << "no position handed over";
    const SensorReport located = reports_.back();
    const Corners truth = truthInFrame(placed);
    EXPECT_LE(sim::scene::cornerDistance(truth, located.corners), 0.01f)
        << readertool::describe(located);

    ASSERT_TRUE(playAndSee(removed, [](const SensorReport& r) {
        return r.kind == kSensorCallbackState && r.value == SS_DOCUMENT_ABSENT;
    })) << "no report of the removal";
    ASSERT_EQ(sensor->StopSensor(), 0);
    collector_.reset();
    platform::clock::useVirtual(platform::clock::nowMs());

    // Captures of the document under each light, as the host takes them after the report.
    reader().applyStep(placed);
    const RawFrame white = capture(LM_WHITE, LM_WHITE);
    const RawFrame infrared = capture(kVideoInfrared, kVideoInfrared);
    const RawFrame unlit = capture(LM_OFF, kVideoInfrared);
    const struct {
        const char* name;
        const RawFrame& frame;
    } shots[] = {{"white", white}, {"infrared", infrared}, {"unlit", unlit}};
    for (const auto& shot : shots) {
        const std::string file = dir_ + "/" + shot.name + ".png";
        ASSERT_EQ(readertool::writeFrame(shot.frame, false, file), 0) << file;
        EXPECT_GT(std::filesystem::file_size(file), 1000u) << file;
    }
    // Inside the card (around its centre) and bare glass (a corner of the frame).
    const Corners card = truthInFrame(placed);
    float cx = 0, cy = 0;
    for (const cv::Point2f& c : card) {
        cx += c.x / 4;
        cy += c.y / 4;
    }
    auto paper = [&](const RawFrame& f) {
        return regionMean(f, cx + 0.14f, cy - 0.08f, cx + 0.26f, cy + 0.08f);
    };
    auto glass = [](const RawFrame& f) { return regionMean(f, 0.02f, 0.02f, 0.12f, 0.12f); };
    // Infrared: dark glass, bright paper. White: bright glass, brighter paper. No light: both
    // at the ambient level.
    EXPECT_GT(paper(infrared), 4 * glass(infrared));
    EXPECT_GT(glass(white), 2 * glass(infrared));
    EXPECT_GT(paper(white), glass(white));
    EXPECT_LT(paper(unlit), paper(infrared) / 4);
    EXPECT_LT(std::abs(paper(unlit) - glass(unlit)), 15);
}

const PresenceCase kCases[] = {
    {"Ar1820hsRawFrames", "fx3-ar1820hs", 40, false},
    {"Ov5640StreamedFrames", "fx3-ov5640", 7, false},
};
INSTANTIATE_TEST_SUITE_P(Benches, PresenceEndToEndTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
