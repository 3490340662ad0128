// A reader object whose presence sensor polls goes away cleanly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "LegacyReaderFixture.h"
#include "ProcessThreads.h"
#include "SensorHost.h"
#include "legacy/SimLegacyLights.h"
#include "legacy/SimLegacyTarget.h"
#include "legacy/SimLegacyVideo.h"
#include "scene/TargetPatterns.h"

namespace ritest {
namespace {

using namespace legacytest;

class ReaderSensorTest : public ReaderFixture {};

TEST_F(ReaderSensorTest, DestroyingAReaderWhoseSensorPollsIsClean) {
    ASSERT_EQ(open(makerReader(0xC010)), 0);
    sim::legacy::SimLegacyLights controller(sim());
    ASSERT_EQ(reader_->Initialize(1, 1, false, true, false), 0);
    ISensor* sensor = reader_->GetSensor(true);
    ASSERT_NE(sensor, nullptr);
    controller.clearLog();
    ASSERT_EQ(sensor->RunSensor(), 0);
    // Wait for the thread's own queries, so it is mid-way when the reader goes.
    for (int i = 0; i < 20000 && controller.presenceQueries().size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(controller.presenceQueries().size(), 3u);
    reader_.reset();
    const std::size_t queries = controller.presenceQueries().size();
    platform::clock::advance(10000);
    EXPECT_EQ(controller.presenceQueries().size(), queries);
}

// The host lets the reader go from its own sensor's report, on the sensor's thread inside the
// reader's critical section: the release completes and the thread ends by itself.
TEST_F(ReaderSensorTest, TheHostMayReleaseTheReaderFromItsSensorCallback) {
    ASSERT_EQ(open(makerReader(0xC010)), 0);
    sim::legacy::SimLegacyLights controller(sim());
    ASSERT_EQ(reader_->Initialize(1, 1, false, true, false), 0);
    ISensor* sensor = reader_->GetSensor(true);
    ASSERT_NE(sensor, nullptr);
    const std::size_t threadsBefore = threadCount();
    ReportingHost host;
    ReportingHost::current = &host;
    host.setAction([&] { reader_.reset(); });  // the last reference
    SensorCallback callback = &ReportingHost::callback;
    ASSERT_EQ(sensor->SetParameter(SP_CALLBACK, &callback), 0);
    ASSERT_EQ(sensor->RunSensor(), 0);
    controller.setDocument(true);
    ASSERT_TRUE(host.waitReports(1));
    EXPECT_TRUE(waitForThreadCount(threadsBefore - 1));
    const std::size_t queries = controller.presenceQueries().size();
    platform::clock::advance(10000);
    EXPECT_EQ(controller.presenceQueries().size(), queries);
    EXPECT_EQ(host.reports().size(), 1u);
    ReportingHost::current = nullptr;
}

std::atomic<int> gLastState{-1};
void WINAPI noteState(HANDLE, int, unsigned value, void*) {
    gLastState = static_cast<int>(value);
}

// A type 5 reader on chip 0x5621 calibrates its window sensor on the strip target through the
// reader's own port and chip, and reports a document laid over the target.
TEST_F(ReaderSensorTest, Type5ReaderWatchesTheStripTargetThroughItsPortLamp) {
    gLastState = -1;
    SimLegacyReaderConfig config = makerReader(0xC010);
    config.records.deviceType = 5;
    config.records.chipId = 0x5621;
    ASSERT_EQ(open(config), 0);
    sim::legacy::SimLegacyVideoConfig videoConfig;
    videoConfig.chipId = 0x5621;
    sim::legacy::SimLegacyVideo video(sim(), videoConfig);
    {
        sim::legacy::SimLegacyTargetScene scene(video, sim(), nullptr, 5);
        scene.placeTarget(sim::scene::TargetPattern::StripTargetA, cv::Point(400, 240), 2);
        ASSERT_EQ(reader_->Initialize(1, 1, false, true, true), 0);
        ISensor* sensor = reader_->GetSensor(true);
        ASSERT_NE(sensor, nullptr);
        EXPECT_EQ(typeid(*sensor), typeid(ri::CSensorZ11));
        EXPECT_TRUE(logged("CSensorZ11::Calibrate: xmax = 200, ymax  =120"));
        // The calibration's exit leaves 10-bit pixels on, as the type 2 sensor's does.
        EXPECT_EQ(sim().firmware().records().tenBitMode, 1);
        SensorCallback callback = &noteState;
        ASSERT_EQ(sensor->SetParameter(SP_CALLBACK, &callback), 0);
        ASSERT_EQ(sensor->RunSensor(), 0);
        scene.coverTarget(true);
        for (int i = 0; i < 20000 && gLastState != SS_DOCUMENT_PRESENT; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(gLastState, SS_DOCUMENT_PRESENT);
        ASSERT_EQ(sensor->StopSensor(), 0);
    }
    reader_.reset();
}

}  // namespace
}  // namespace ritest
