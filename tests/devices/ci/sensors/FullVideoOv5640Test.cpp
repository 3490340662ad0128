// The live-video presence sensor on the OV5640 driver: stopping the sensor while the driver's
// caller waits for a frame that never comes ends that wait through the abort byte, and only the
// sensor's own wait: a host grab waiting beside it keeps its own result.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FullVideoRig.h"
#include "Ov5640Fixture.h"
#include "devices/GaveUpLines.h"
#include "sensors/CCamSensorFullVideo.h"

namespace citest {
namespace ov5640test {
namespace {

using common::modularity::ModuleRegistration;
using sensortest::ModuleScript;
using sensortest::RecordingLight;
using sensortest::ScriptedModule;
using sensortest::Signal;

// What the sensor takes from its reader: the fixture's transport and I2C, the driver, a light
// that records its switches; device type 1, no reader GUID.
class SensorHub final : public EmptyReader {
public:
    SensorHub(FakeReader& reader, IVideoChip& chip, RecordingLight& light)
        : reader_(reader), chip_(chip), light_(light) {}
    IUsbDevice* GetUsbDevice() override { return reader_.GetUsbDevice(); }
    II2C* GetI2C() override { return reader_.GetI2C(); }
    IVideoChip* GetVideoChip() override { return &chip_; }
    ILight* GetLight(bool) override { return &light_; }
    int ReadDeviceParam(int id, void* data) override {
        if (id != 4)
            return -1;
        *static_cast<int*>(data) = 1;
        return 0;
    }
    int WriteDeviceParam(int, const void*) override { return 0; }
    int RestoreSettings(int, int, int, std::uint8_t) override { return 0; }

private:
    FakeReader& reader_;
    IVideoChip& chip_;
    RecordingLight& light_;
};

// Reached only by a stop that hangs: one that sits out its frame wait's twenty one-second passes
// returns well before, and says so by the frame wait's result.
constexpr auto kStopHangGuard = std::chrono::seconds(60);

class FullVideoOv5640 : public Ov5640Stream {
protected:
    void TearDown() override {
        if (sensor_)
            sensor_->Uninitialize();
        sensor_.reset();
        hub_.reset();
        light_.reset();
        registration_.reset();
        platform::clock::useVirtual(0);
        Ov5640Stream::TearDown();
    }
    // Collects log lines until one holds text (the bound only turns a hang into a failure).
    bool waitForLine(const std::string& text) { return hostsequences::waitForLine(seen_, text); }
    bool seen(const std::string& text) {
        for (const auto& line : logLines())
            seen_.push_back(line);
        return contains(seen_, text);
    }

    // JPEG frames in the sensor's preview mode, then no more: the streaming driver's callers
    // wait, on the real clock, a wait that only an abort ends before its twenty one-second
    // passes run out.
    void starveTheChip() {
        startStreaming(true, 29);
        ASSERT_EQ(capture(1296 * 968), 0);
        chip_->pause();
        reader_->sim().frames().setDefaultBehaviour(SimReadBehaviour::pending());
        camera(1).connectFrames({});
        ASSERT_EQ(setPlay(1), 0);
        platform::clock::useReal();
    }
    // The sensor runs on the chip until its thread waits for the chip's first frame.
    void runSensorUntilItsFrameWait() {
        ModuleScript::instance().reset(&signal_);
        registration_ = std::make_unique<ModuleRegistration<ScriptedModule>>();
        lock_ = reader_->GetUsbDevice()->GetMutex();
        light_ = std::make_unique<RecordingLight>(lock_, signal_);
        light_->setVersion(0);  // a controller without sensor commands
        hub_ = std::make_unique<SensorHub>(*reader_, *chip_, *light_);
        sensor_ = std::make_unique<ci::CCamSensorFullVideo>();
        ASSERT_EQ(sensor_->Initialize(hub_.get(), 1), 0);
        ASSERT_EQ(sensor_->RunSensor(), 0);
        ASSERT_TRUE(waitForLine("CamVidrasenseThread: GetFrame1 Start"));
        ASSERT_TRUE(waitForLine("CCamOV5640_2::GetRawFrame: Wait for new frame")) << [&] {
            std::string all;
            for (std::size_t i = seen_.size() > 40 ? seen_.size() - 40 : 0; i < seen_.size(); ++i)
                all += seen_[i] + "\n";
            return all;
        }();
    }

    Signal signal_;
    std::recursive_mutex* lock_ = nullptr;
    std::unique_ptr<RecordingLight> light_;
    std::unique_ptr<SensorHub> hub_;
    std::unique_ptr<ModuleRegistration<ScriptedModule>> registration_;
    std::unique_ptr<ci::CCamSensorFullVideo> sensor_;
    std::vector<std::string> seen_;
};

TEST_F(FullVideoOv5640, StopSensorEndsTheChipsFrameWait) {
    ASSERT_NO_FATAL_FAILURE(starveTheChip());
    ASSERT_NO_FATAL_FAILURE(runSensorUntilItsFrameWait());

    ASSERT_EQ(sensor_->StopSensor(), 0);
    EXPECT_FALSE(sensor_->IsRunning());
    EXPECT_TRUE(seen("CamVidrasenseThread:: GetFrame1 End nRes = ffffffcf"));
    const std::vector<int> switches = light_->lightSwitches();
    ASSERT_GE(switches.size(), 4u);
    EXPECT_EQ(switches[switches.size() - 2], 0);  // off after the stop
    EXPECT_EQ(switches[0], 1);                    // white for the grab
    EXPECT_TRUE(sensor_->threadAlive());
    EXPECT_EQ(sensor_->Uninitialize(), 0);
    EXPECT_FALSE(sensor_->threadAlive());
}

// A host's grab waits on the chip beside the sensor's own frame wait. The sensor's stop ends
// only its own wait: the grab is left to its own result, and the stop does not sit out the
// sensor's twenty one-second passes.
TEST_F(FullVideoOv5640, StopSensorLeavesAHostGrabsFrameWaitAlone) {
    ASSERT_NO_FATAL_FAILURE(starveTheChip());
    int grab = 0;
    std::thread host([&] { grab = capture(640 * 480); });
    struct Joined {
        std::thread& thread;
        ~Joined() {
            if (thread.joinable())
                thread.join();
        }
    } hostJoined{host};
    // Before the sensor exists, the only waiter is the host.
    ASSERT_TRUE(waitForLine("CCamOV5640_2::GetRawFrame: Wait for new frame"));
    ASSERT_NO_FATAL_FAILURE(runSensorUntilItsFrameWait());

    std::promise<int> stopped;
    std::future<int> stop = stopped.get_future();
    std::thread stopper([&] { stopped.set_value(sensor_->StopSensor()); });
    const bool returned = stop.wait_for(kStopHangGuard) == std::future_status::ready;
    stopper.join();
    EXPECT_TRUE(returned) << "the stop did not return";
    EXPECT_EQ(stop.get(), 0);
    // The sensor's frame wait ended by the stop's abort (-49), not by its passes running out.
    EXPECT_TRUE(seen("CamVidrasenseThread:: GetFrame1 End nRes = ffffffcf"));

    // No frame comes for the grab: it ends with the chip's own end.
    EXPECT_EQ(sensor_->Uninitialize(), 0);
    chip_->Uninitialize();
    host.join();
    EXPECT_NE(grab, -49);
}

// The reader initialised again while the sensor runs (the chip first, then the sensor, which
// keeps running): the chip's start drops the abort it held, and the sensor's own start gives it
// back to the polling thread, so a stop still ends that thread's frame wait.
TEST_F(FullVideoOv5640, AStopAfterASecondReaderInitializeEndsTheChipsFrameWait) {
    ASSERT_NO_FATAL_FAILURE(starveTheChip());
    ASSERT_NO_FATAL_FAILURE(runSensorUntilItsFrameWait());
    const VideoChipInitParams params{1, 0, 0, 0, 1};
    ASSERT_EQ(chip_->Initialize(Ov5640Driver::hub_.get(), &params), 0);  // the chip's reader
    ASSERT_EQ(sensor_->Initialize(hub_.get(), 1), 0);
    ASSERT_TRUE(sensor_->IsRunning());
    // The wait's next one-second pass looks for its abort again.
    seen_.clear();
    logLines();
    ASSERT_TRUE(waitForLine("CCamOV5640_2::GetRawFrame: From thread"));

    std::promise<int> stopped;
    std::future<int> stop = stopped.get_future();
    std::thread stopper([&] { stopped.set_value(sensor_->StopSensor()); });
    const bool returned = stop.wait_for(kStopHangGuard) == std::future_status::ready;
    stopper.join();
    EXPECT_TRUE(returned) << "the stop did not return";
    EXPECT_EQ(stop.get(), 0);
    // The sensor's frame wait ended by the stop's abort (-49), not by its passes running out.
    EXPECT_TRUE(seen("CamVidrasenseThread:: GetFrame1 End nRes = ffffffcf"));
    EXPECT_EQ(light_->currentMode(), 0);
    EXPECT_EQ(sensor_->Uninitialize(), 0);
}

}  // namespace
}  // namespace ov5640test
}  // namespace citest
