// The port-pin presence sensor on a simulated reader: three samples per cycle, a change only
// when all three agree, and a failed sample read that changes nothing.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LoggedDeviceTest.h"
#include "SensorRig.h"
#include "hostthread/HostThread.h"
#include "sensors/CamSensorGPIO.h"

namespace sensortest {
namespace {

constexpr std::uint32_t kHigh = 0x80;  // the document input reads high: no document
constexpr std::uint32_t kLow = 0x00;

// Answers the bridge's write-then-read requests from a script of pin words, one per sample,
// and counts them; the last word is held, and an empty script answers high.
class GpioFixture : public devicetest::LoggedDeviceTest {
protected:
    void TearDown() override {
        sensor_.reset();
        host_.reset();
        rig_.reset();
        LoggedDeviceTest::TearDown();
    }
    void start(int deviceType = 32) {
        rig_ = std::make_unique<SensorRig>(0x2C10);
        ASSERT_TRUE(rig_->opened());
        rig_->setDeviceType(deviceType);
        ASSERT_EQ(rig_->usePort(deviceType), 0);
        rig_->bridge().onRequest(0xC1, [this](const SimVendorRequest& r) {
            if (r.direction != 0)
                return SimVendorReply{};  // the write half of a sample
            std::uint32_t word = kHigh;
            {
                std::lock_guard lock(mutex_);
                if (!script_.empty()) {
                    word = script_.front();
                    if (script_.size() > 1)
                        script_.pop_front();
                }
                ++samples_;
            }
            rig_->signal().notify();
            return SimVendorReply::bytes({static_cast<std::uint8_t>(word), 0, 0, 0});
        });
        host_ = std::make_unique<Host>(rig_->signal());
        sensor_ = std::make_unique<ci::CamSensorGPIO>();
        ASSERT_EQ(sensor_->Initialize(rig_.get(), 1), 0);
        ASSERT_EQ(sensor_->SetParameter(SP_CALLBACK, &host_->function), 0);
        logLines();
    }
    void play(std::initializer_list<std::uint32_t> words) {
        std::lock_guard lock(mutex_);
        script_.insert(script_.end(), words);
    }
    // Returns once the given number of samples were taken: the cycle of the sample before has
    // then reported.
    bool waitForSamples(int n) {
        return rig_->signal().waitUntil([&] {
            std::lock_guard lock(mutex_);
            return samples_ >= n;
        });
    }

    std::unique_ptr<SensorRig> rig_;
    std::unique_ptr<Host> host_;
    std::unique_ptr<ci::CamSensorGPIO> sensor_;
    std::mutex mutex_;
    std::deque<std::uint32_t> script_;
    int samples_ = 0;
};

TEST_F(GpioFixture, PrepareDrivesTheSampleLineAndUninitializeReleasesIt) {
    start();
    EXPECT_EQ(rig_->light().lightSwitches(), (std::vector<int>{0, 0}));
    EXPECT_EQ(rig_->bridge().gpio().direction & 1u, 1u);
    ASSERT_EQ(sensor_->Uninitialize(), 0);
    EXPECT_EQ(rig_->bridge().gpio().direction & 1u, 0u);
}

struct SampleCase {
    const char* name;
    std::vector<std::uint32_t> first;   // the cycle that may report presence
    std::vector<std::uint32_t> second;  // the cycle after it
    std::vector<Note> notes;
    const char* line;
};
class GpioSampleTest : public GpioFixture, public ::testing::WithParamInterface<SampleCase> {};

TEST_P(GpioSampleTest, ReportsOnlyWhenAllThreeSamplesAgree) {
    const SampleCase& c = GetParam();
    start();
    for (std::uint32_t w : c.first)
        play({w});
    for (std::uint32_t w : c.second)
        play({w});
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(waitForSamples(7));  // two whole cycles and the first sample of a third
    ASSERT_EQ(sensor_->Uninitialize(), 0);
    EXPECT_EQ(host_->notes(), c.notes);
    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, c.line));
    EXPECT_TRUE(rig_->light().diodes().empty());
}
const SampleCase kSampleCases[] = {
    {"ThreeLowThenSame",
     {kLow, kLow, kLow},
     {kLow, kLow, kLow},
     {{1, 1}},
     "CamSensorGPIO::GetStateReal: Same docPresent(3)"},
    {"TwoLowChangesNothing",
     {kLow, kHigh, kLow},
     {kLow, kLow, kHigh},
     {},
     "CamSensorGPIO::GetStateReal: Same docPresent(2)"},
    {"NoneLowAfterPresentIsAbsent",
     {kLow, kLow, kLow},
     {kHigh, kHigh, kHigh},
     {{1, 1}, {1, 0}},
     "CamSensorGPIO::GetStateReal: Absent docPresent(0)"},
};
INSTANTIATE_TEST_SUITE_P(Samples, GpioSampleTest, ::testing::ValuesIn(kSampleCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GpioFixture, FailedSampleReadReportsNothing) {
    start();
    // The failed read must not be judged as a low pin: the script is played from the second
    // cycle on, and the first cycle's words would otherwise read low.
    rig_->bridge().failRequest(0xC1, ERROR_GEN_FAILURE, 1);
    play({kHigh, kHigh, kHigh});
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(waitForSamples(4));
    ASSERT_EQ(sensor_->Uninitialize(), 0);
    EXPECT_TRUE(host_->notes().empty());
    EXPECT_TRUE(contains(logLines(), "SensorThread: GetStateReal error = 0x"));
}

// Two host threads end the sensor at once while its thread is inside the host's function, which
// holds it until both ends returned: the ends run one after the other (each gives up on the
// thread the host still holds after its bound, and says so).
TEST_F(GpioFixture, TwoHostEndsRunOneAfterTheOther) {
    start();
    EndsFromTwoHosts ends(*host_, rig_->signal());
    play({kLow, kLow, kLow});
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(host_->waitForNotes(1));
    logLines();
    const std::vector<int> results = ends.run(*sensor_);
    EXPECT_TRUE(hostthread::HostThread::waitAllOver(20000)) << "the sensor thread did not end";
    const std::string order = callOrder(logLines(), "CamSensorGPIO::Uninitialize: ");
    EXPECT_EQ(order.find("SS"), std::string::npos) << "the ends overlapped: " << order;
    for (int r : results)
        EXPECT_TRUE(r == 0 || r == static_cast<int>(0x80004005u)) << r;
    EXPECT_EQ(rig_->bridge().gpio().direction & 1u, 0u) << "the sample line was kept";
}

TEST_F(GpioFixture, ParametersChangeNothingButTheHolder) {
    start();
    std::uint8_t byte = 1;
    EXPECT_EQ(sensor_->SetParameter(SP_NO_INDICATOR, &byte), 0);
    EXPECT_EQ(sensor_->SetParameter(SP_CALIBRATE_REFLECTION, &byte), 0);
    EXPECT_EQ(sensor_->SetParameter(SP_DOCUMENT_BOUNDS, &byte), -30);
    EXPECT_EQ(sensor_->SetParameter(SP_IS_VIDEO_SENSOR, &byte), 0);
    EXPECT_EQ(byte, 0);
    EXPECT_EQ(sensor_->SetParameter(SP_CALLBACK, nullptr), -2);
    EXPECT_EQ(sensor_->RunSensor(), 0);
    EXPECT_EQ(sensor_->RunSensor(), 0);
    EXPECT_TRUE(sensor_->IsRunning());
    EXPECT_EQ(sensor_->StopSensor(), 0);
    EXPECT_FALSE(sensor_->IsRunning());
    EXPECT_TRUE(rig_->light().diodes().empty());
}

}  // namespace
}  // namespace sensortest
