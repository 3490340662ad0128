// A reader object whose presence sensor polls goes away cleanly.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "LegacyReaderFixture.h"
#include "legacy/SimLegacyLights.h"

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

}  // namespace
}  // namespace ritest
