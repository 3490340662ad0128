// The older readers' window presence sensors of device types 2 (on chips other than 0x1621) and
// 5, on a simulated reader whose window shows bars, dim bars or nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "ChipRig.h"
#include "SensorHost.h"
#include "legacy/SimLegacyTarget.h"
#include "ri/CSensorZ11.h"
#include "ri/CSensorZ16.h"

namespace ritest {
namespace {

// The reader the sensors take their parts from; it keeps the pixel widths they ask for.
class WindowHub final : public RigReader {
public:
    WindowHub() { plainEvent = true; }

    // Returns a copy made under the lock, so the caller can compare it while a sensor goes on
    // writing.
    std::vector<int> pixelModes() const {
        std::lock_guard guard(mutex_);
        return pixelModes_;
    }

    // Accepts parameter 11 alone and answers -30 to any other id. The data is read as an int
    // without a null check, so the caller must pass the address of one.
    int WriteDeviceParam(int id, const void* data) override {
        if (id != 11)
            return -30;
        std::lock_guard guard(mutex_);
        pixelModes_.push_back(*static_cast<const int*>(data));
        return 0;
    }

private:
    mutable std::mutex mutex_;
    std::vector<int> pixelModes_;
};

// Draws through the target scene and keeps the virtual time of every frame.
class StampedScene final : public sim::camreader::SimFrameRenderer {
public:
    // Keeps a reference, not a copy: the wrapped renderer belongs to the scene, so no frame may be
    // drawn through this object once the scene is gone.
    explicit StampedScene(sim::camreader::SimFrameRenderer& scene) : scene_(scene) {}
    // The scene draws before the frame is counted, so a test woken by waitFrames knows the picture
    // is finished. The lock covers just the time stamp and the wake-up, not the drawing.
    void render(const sim::camreader::SimFrameRequest& request, std::uint8_t* out) override {
        scene_.render(request, out);
        std::lock_guard guard(mutex_);
        times_.push_back(platform::clock::nowMs());
        drawn_.notify_all();
    }
    std::vector<std::uint64_t> times() const {
        std::lock_guard guard(mutex_);
        return times_;
    }
    // Waits until n frames in total have been drawn since the last forget(), not n further ones,
    // and returns at once if they already have. The limit runs in real time, unlike the stamps,
    // which are virtual; false means it ran out.
    bool waitFrames(std::size_t n) const {
        std::unique_lock guard(mutex_);
        return drawn_.wait_for(guard, std::chrono::milliseconds(kWaitMs),
                               [&] { return times_.size() >= n; });
    }
    void forget() {
        std::lock_guard guard(mutex_);
        times_.clear();
    }

private:
    sim::camreader::SimFrameRenderer& scene_;
    mutable std::mutex mutex_;
    mutable std::condition_variable drawn_;
    std::vector<std::uint64_t> times_;
};

struct Report {
    int kind;
    unsigned value;
};

// The host's callback; records what it is told and may act on the sensor, on the sensor's
// thread inside the reader's critical section.
class WindowHost : public CallbackHost<Report> {
public:
    // The callback is a plain function and ignores its context pointer, so it finds its host here.
    // That allows one host at a time: the fixture sets it in SetUp and clears it once the sensor
    // is gone.
    static WindowHost* current;
    static void WINAPI callback(HANDLE, int kind, unsigned value, void*) {
        current->record({kind, value});
    }
    // Keeps the order of the reports and drops their kind. The tests below expect 1 when the
    // target is covered and 0 when it shows again.
    std::vector<unsigned> values() const {
        std::vector<unsigned> v;
        for (const Report& r : reports())
            v.push_back(r.value);
        return v;
    }
};
WindowHost* WindowHost::current = nullptr;

class WindowSensorTest : public devicetest::LoggedDeviceTest {
protected:
    void SetUp() override {
        LoggedDeviceTest::SetUp();
        WindowHost::current = &host_;
    }
    // The sensor goes first, because its thread may still use the hub, the scene and the host. The
    // scene and the light were built on parts of the rig, so they go before it. The current host
    // is cleared after the sensor, so a late callback never meets a null pointer.
    void TearDown() override {
        sensor_.reset();
        scene_.reset();
        light_.reset();
        rig_.reset();
        WindowHost::current = nullptr;
        LoggedDeviceTest::TearDown();
    }
    // A reader of deviceType whose scene is lit by its lamps: the lights controller's, through
    // the light object, on type 2; the bridge's port on type 5. Frames are drawn by the scene and
    // stamped with their virtual time; the scene has no target yet.
    void openScene(std::uint16_t chipId, int deviceType) {
        RigConfig config;
        config.video.chipId = chipId;
        rig_ = std::make_unique<ChipRig>(config);
        ASSERT_EQ(rig_->initialize(), 0);
        // Type 5 gives the scene no lights controller and sets up no light object; its lamps hang
        // on the port.
        const bool portLamps = deviceType == 5;
        scene_ = std::make_unique<sim::legacy::SimLegacyTargetScene>(
            *rig_->video, *rig_->sim, portLamps ? nullptr : rig_->lights.get(), deviceType);
        // The wrapper stands between the frame source and the scene, so each frame passes through
        // it and gets its stamp.
        stamped_ = std::make_shared<StampedScene>(scene_->renderer());
        rig_->video->frames().setRenderer(stamped_);
        if (!portLamps) {
            light_ = std::make_unique<ri::CLight>();
            const LightInitParams params{1, 0, 0, 1, 0};
            // The light object works on the rig's own hub; the sensors get to it through hub_, set
            // on the next line.
            ASSERT_EQ(light_->Initialize(&rig_->hub, &params), 0);
            hub_.light = light_.get();
        }
        hub_.usb = &rig_->usb;
        hub_.chip = &rig_->chip;
        hub_.port = &rig_->port;
        rig_->clearLogs();
        // Called for its effect alone: the lines logged so far are taken out, so a test's own
        // logLines() starts with what its sensor writes.
        logLines();
    }
    // A type 2 reader on chip 0x96B1 with the bar target in the middle of its wide window, whose
    // list starts it at field (624, 144).
    void openZ16() {
        ASSERT_NO_FATAL_FAILURE(openScene(0x96B1, 2));
        // The target's corner lies 80 columns inside the window, at 624 + 80 = 704, and on the
        // window's first row.
        scene_->placeTarget(sim::scene::TargetPattern::BarTarget, cv::Point(624 + 80, 144), 1);
    }
    // Initialised with its thread, the host's callback set, logs and frames forgotten.
    void start(std::unique_ptr<ri::CSensor> sensor) {
        ASSERT_EQ(sensor->Initialize(&hub_, 1), 0);
        ASSERT_EQ(sensor->SetParameter(SP_CALLBACK, &callback_), 0);
        // The fixture takes the sensor over only when both calls have succeeded; after a failed
        // assertion it is destroyed on return.
        sensor_ = std::move(sensor);
        // Calibration has drawn frames of its own. Without this, times()[0] would be one of those
        // instead of the first polled frame.
        stamped_->forget();
        rig_->clearLogs();
        logLines();
    }
    std::vector<Bytes> portWrites() const { return rig_->sim->firmware().commandsWith(0xE6); }

    std::unique_ptr<ChipRig> rig_;
    std::unique_ptr<ri::CLight> light_;
    std::unique_ptr<sim::legacy::SimLegacyTargetScene> scene_;
    std::shared_ptr<StampedScene> stamped_;
    // Declared before hub_ and host_, so default destruction would end it after them. TearDown
    // therefore resets it explicitly while both still exist.
    std::unique_ptr<ri::CSensor> sensor_;
    WindowHub hub_;
    WindowHost host_;
    // A member rather than a local, because SetParameter is given the address of the function
    // pointer, not the pointer itself.
    SensorCallback callback_ = &WindowHost::callback;
};

TEST_F(WindowSensorTest, Z16WindowWithoutBarsAtTheFirstPassFailsAtOnce) {
    ASSERT_NO_FATAL_FAILURE(openZ16());
    // Covered before Initialize, so the very first calibration frame already lacks the bars.
    scene_->coverTarget(true);
    ri::CSensorZ16 sensor;
    EXPECT_EQ(sensor.Initialize(&hub_, 1), -11);
    const auto lines = logLines();
    // Two codes for one failure: the calibration ends with -20, and Initialize reports it to its
    // caller as -11.
    EXPECT_TRUE(contains(lines, "CSensorZ16::Calibrate: END(-20)"));
    EXPECT_TRUE(contains(lines, "CSensorZ16::PrepareThread: ERROR - Could not callibrate sensor"));
    EXPECT_FALSE(contains(lines, "delta ="));
    // A single frame and no "delta =" line show that the calibration gave up before trying any
    // gain step.
    EXPECT_EQ(rig_->video->frames().readCount(), 1u);
    EXPECT_EQ(sensor.RunSensor(), 0);  // no thread: nothing happens
    EXPECT_FALSE(sensor.IsRunning());
}

TEST_F(WindowSensorTest, Z16GainThatNeedsMoreThanFiftyStepsFails) {
    ASSERT_NO_FATAL_FAILURE(openZ16());
    // Bars that only gain codes beyond 50 would bring into the band.
    scene_->renderer().setGainResponse(
        [](int code) { return 0.15f + static_cast<float>(code) / 400.0f; });
    ri::CSensorZ16 sensor;
    EXPECT_EQ(sensor.Initialize(&hub_, 1), -11);
    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, ",  nCurrentGain = 0"));
    EXPECT_TRUE(contains(lines, ",  nCurrentGain = 49"));
    // The codes tried are 0 to 49, which the response above maps to 0.15 up to 0.2725.
    EXPECT_FALSE(contains(lines, "nCurrentGain = 50"));
    EXPECT_TRUE(contains(
        lines, "CSensorZ16::Calibrate: Could not calibrate brightness of video detector."));
    EXPECT_TRUE(contains(lines, "CSensorZ16::Calibrate: END(-20)"));
    // The chip is left one code past the last one tried: fifty passes, one frame each, and then
    // the stop at 50.
    EXPECT_EQ(rig_->chip.GetModeOption(), 50);
    EXPECT_EQ(rig_->video->frames().readCount(), 50u);
}

TEST_F(WindowSensorTest, Z16CalibratesTheGainOfItsWindowAndSwitchesTheLightOffAgain) {
    ASSERT_NO_FATAL_FAILURE(openZ16());
    ri::CSensorZ16 sensor;
    // Taken before Initialize, because the calibration may change the video mode and has to put
    // this one back.
    const int before = rig_->chip.GetVideoMode();
    ASSERT_EQ(sensor.Initialize(&hub_, 1), 0);
    const auto lines = logLines();
    // The search for a gain ends on the pass whose delta is 0; the code it settles on is left open
    // here and only has to be above 0.
    EXPECT_TRUE(contains(lines, "CSensorZ16::Calibrate:   delta = 0,  nCurrentGain = "));
    EXPECT_TRUE(contains(lines, "CSensorZ16::Calibrate: END(0)"));
    EXPECT_GT(rig_->chip.GetModeOption(), 0);
    EXPECT_EQ(rig_->chip.GetVideoMode(), before);
    EXPECT_TRUE(hub_.pixelModes().empty());  // its window is 8-bit throughout
}

TEST_F(WindowSensorTest, Z16PollsWithoutAStartWaitAtItsPeriods) {
    ASSERT_NO_FATAL_FAILURE(openZ16());
    ASSERT_NO_FATAL_FAILURE(start(std::make_unique<ri::CSensorZ16>()));
    std::vector<int> seen;  // what the host reads as it hears of each change
    // Filled on the sensor's thread, so the test reads it only after StopSensor has returned.
    // Calling GetState inside the callback also shows that the state is already updated when the
    // host is told.
    host_.setAction([&] {
        int state = -1;
        sensor_->GetState(&state);
        seen.push_back(state);
    });
    ASSERT_EQ(sensor_->RunSensor(), 0);
    // The first frame must carry exactly this time, so no virtual time may pass between the start
    // and the first poll.
    const std::uint64_t started = platform::clock::nowMs();
    EXPECT_EQ(rig_->chip.GetVideoMode(), 14);
    // Frames drawn before the cover goes on give the 300 ms period of the absent state, measured
    // between the first two.
    ASSERT_TRUE(stamped_->waitFrames(3));
    scene_->coverTarget(true);
    ASSERT_TRUE(host_.waitReports(1));
    // The count includes the frame that caused the report. If that was the fourth, presentAt is 4,
    // t[3] is that frame and t[4] is the next poll.
    const std::size_t presentAt = stamped_->times().size();
    // One more frame has to be drawn while the target is still covered, or there would be no gap
    // of the present state to measure.
    ASSERT_TRUE(stamped_->waitFrames(presentAt + 1));
    scene_->coverTarget(false);
    ASSERT_TRUE(host_.waitReports(2));
    ASSERT_EQ(sensor_->StopSensor(), 0);
    EXPECT_EQ(host_.values(), (std::vector<unsigned>{1, 0}));
    EXPECT_EQ(seen, (std::vector<int>{SS_DOCUMENT_PRESENT, SS_DOCUMENT_ABSENT}));
    const std::vector<std::uint64_t> t = stamped_->times();
    EXPECT_EQ(t[0], started);
    EXPECT_EQ(t[1] - t[0], 300u);
    // Polling slows from 300 ms to 500 ms once a document is present.
    EXPECT_EQ(t[presentAt] - t[presentAt - 1], 500u);
}

TEST_F(WindowSensorTest, Z16StopRestoresTheVideoModeAndShowsTheStop) {
    ASSERT_NO_FATAL_FAILURE(openZ16());
    ASSERT_NO_FATAL_FAILURE(start(std::make_unique<ri::CSensorZ16>()));
    // Read after Initialize and before RunSensor, which switches the chip to its own polling mode;
    // stopping must bring this value back.
    const int before = rig_->chip.GetVideoMode();
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(stamped_->waitFrames(1));
    ASSERT_EQ(sensor_->StopSensor(), 0);
    EXPECT_FALSE(sensor_->IsRunning());
    EXPECT_EQ(rig_->chip.GetVideoMode(), before);
    EXPECT_TRUE(contains(logLines(), "CSensorZ16::StopSensor: STOP sensor thread"));
}

enum class Missing { Usb, Chip, Light, Port };

struct InterfaceCase {
    const char* name;
    // Chooses both the device type of the reader, 5 or 2, and the class of the sensor, so the two
    // always match.
    bool z11;
    Missing missing;
    const char* line;
};

class WindowInterfaceTest : public WindowSensorTest,
                            public ::testing::WithParamInterface<InterfaceCase> {};

TEST_P(WindowInterfaceTest, MissingInterfaceGivesMinusOneAndNamesIt) {
    const InterfaceCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(openScene(0x96B1, c.z11 ? 5 : 2));
    // One of these four lines clears its pointer and the others assign the value already there, so
    // a row lacks exactly the interface it names.
    hub_.usb = c.missing == Missing::Usb ? nullptr : hub_.usb;
    hub_.chip = c.missing == Missing::Chip ? nullptr : hub_.chip;
    hub_.light = c.missing == Missing::Light ? nullptr : hub_.light;
    hub_.port = c.missing == Missing::Port ? nullptr : hub_.port;
    std::unique_ptr<ri::CSensor> sensor;
    if (c.z11)
        sensor = std::make_unique<ri::CSensorZ11>();
    else
        sensor = std::make_unique<ri::CSensorZ16>();
    EXPECT_EQ(sensor->Initialize(&hub_, 1), -1);
    EXPECT_TRUE(contains(logLines(), c.line));
    // A missing reader has a code of its own, -2, apart from the -1 for a reader that lacks a
    // part. The call also shows that a sensor whose Initialize failed can be asked again.
    EXPECT_EQ(sensor->Initialize(nullptr, 1), -2);
}

INSTANTIATE_TEST_SUITE_P(
    Interfaces, WindowInterfaceTest,
    ::testing::Values(InterfaceCase{"Z16Usb", false, Missing::Usb,
                                    "CSensorZ16::Initialize: ERROR - IUSBDevice interface is NULL"},
                      InterfaceCase{"Z16Chip", false, Missing::Chip,
                                    "CSensorZ16::Initialize: ERROR - VideoChip interface is NULL"},
                      InterfaceCase{"Z16Light", false, Missing::Light,
                                    "CSensorZ16::Initialize: ERROR - Light interface is NULL"},
                      InterfaceCase{"Z11Usb", true, Missing::Usb,
                                    "CSensorZ11::Initialize: ERROR - IUSBDevice interface is NULL"},
                      InterfaceCase{"Z11Chip", true, Missing::Chip,
                                    "CSensorZ11::Initialize: ERROR - IVideoChip interface is NULL"},
                      InterfaceCase{"Z11Port", true, Missing::Port,
                                    "CSensorZ11::Initialize: ERROR - IPort interface is NULL"}),
    [](const ::testing::TestParamInfo<InterfaceCase>& info) { return info.param.name; });

// The host stops or ends the sensor from its own callback, on the sensor's thread.
struct StopCase {
    const char* name;
    // True ends the sensor with Uninitialize, false with StopSensor; either call comes from inside
    // the callback.
    bool uninitialize;
};

class Z16StopInCallbackTest : public WindowSensorTest,
                              public ::testing::WithParamInterface<StopCase> {};

TEST_P(Z16StopInCallbackTest, ReturnsAndNothingFollows) {
    ASSERT_NO_FATAL_FAILURE(openZ16());
    ASSERT_NO_FATAL_FAILURE(start(std::make_unique<ri::CSensorZ16>()));
    // Atomic because the sensor's thread writes it. It starts at 99 so that the 0 expected later
    // can only come from the call made in the callback.
    std::atomic<int> result{99};
    host_.setAction([&] {
        result = GetParam().uninitialize ? sensor_->Uninitialize() : sensor_->StopSensor();
    });
    ASSERT_EQ(sensor_->RunSensor(), 0);
    scene_->coverTarget(true);
    ASSERT_TRUE(host_.waitReports(1));
    EXPECT_EQ(result, 0);
    // The reader's other callers get through: the thread left the critical section.
    EXPECT_EQ(sensor_->StopSensor(), 0);
    // Counted after the second stop, so any frame beyond this number would come from a thread that
    // is still polling.
    const std::size_t frames = stamped_->times().size();
    // Uncovering gives a surviving thread a change to report: the values would become 1, 0 instead
    // of the single 1.
    scene_->coverTarget(false);
    // Ten virtual seconds are many times the 300 ms and 500 ms polling periods, so a running
    // sensor would have to draw again.
    platform::clock::advance(10000);
    EXPECT_FALSE(sensor_->IsRunning());
    EXPECT_EQ(stamped_->times().size(), frames);
    EXPECT_EQ(host_.values(), (std::vector<unsigned>{1}));
}

INSTANTIATE_TEST_SUITE_P(Stops, Z16StopInCallbackTest,
                         ::testing::Values(StopCase{"StopSensor", false},
                                           StopCase{"Uninitialize", true}),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                             return info.param.name;
                         });

struct LampCase {
    const char* name;
    std::uint16_t chipId;
    // The second byte of the port command: 0x20 on chip 0x1621 and 0x40 on the two others. The
    // byte after it is 0xF0 for each of them.
    std::uint8_t lamp;
};

class Z11LampTest : public WindowSensorTest, public ::testing::WithParamInterface<LampCase> {};

TEST_P(Z11LampTest, InitializeLightsThePortLampOfTheChip) {
    ASSERT_NO_FATAL_FAILURE(openScene(GetParam().chipId, 5));
    ri::CSensorZ11 sensor;
    // Initialised with 0, without the thread, so the scene needs no target.
    ASSERT_EQ(sensor.Initialize(&hub_, 0), 0);
    // The whole list is compared, so a second port write would fail the test as much as a wrong
    // lamp.
    EXPECT_EQ(portWrites(), (std::vector<Bytes>{{0xE6, GetParam().lamp, 0xF0}}));
}

INSTANTIATE_TEST_SUITE_P(Chips, Z11LampTest,
                         ::testing::Values(LampCase{"Mt9t001", 0x1621, 0x20},
                                           LampCase{"Ov9657", 0x9657, 0x40},
                                           LampCase{"Ov96B1", 0x96B1, 0x40}),
                         [](const ::testing::TestParamInfo<LampCase>& info) {
                             return info.param.name;
                         });

TEST_F(WindowSensorTest, Z11InitializeFailsWithTheLampsWrite) {
    ASSERT_NO_FATAL_FAILURE(openScene(0x9657, 5));
    // Armed after the reader is up. Status 4 is expected to come back from Initialize as it is.
    rig_->sim->firmware().failStatus(0xE6, 4);
    ri::CSensorZ11 sensor;
    EXPECT_EQ(sensor.Initialize(&hub_, 0), 4);
}

// A type 5 reader whose scene shows the strip target where the chip's search frame puts it at
// (x, y): half-size on most chips, 0x96B1's own SXGA frame from field (240, 16).
class Z11Test : public WindowSensorTest {
protected:
    // Turns a position in the search frame into one on the sensor field. For (200, 120), chip
    // 0x96B1 gets (240 + 200, 16 + 120) = (440, 136) at scale 1, and the others get (400, 240) at
    // scale 2.
    void openOnTarget(std::uint16_t chipId, int x, int y) {
        ASSERT_NO_FATAL_FAILURE(openScene(chipId, 5));
        if (chipId == 0x96B1)
            scene_->placeTarget(sim::scene::TargetPattern::StripTargetB, cv::Point(240 + x, 16 + y),
                                1);
        else
            scene_->placeTarget(sim::scene::TargetPattern::StripTargetA, cv::Point(2 * x, 2 * y),
                                2);
    }
    // The window registers' values in every list sent: the first column and row in steps of 8.
    std::vector<std::pair<int, int>> windowStarts() const {
        // Pairs the writes in the order they were sent: register 0x17 is remembered as the column,
        // and 0x19 completes an entry. A row that comes before any column is paired with -1.
        std::vector<std::pair<int, int>> starts;
        int column = -1;
        for (const auto& [address, value] : rig_->video->eightBit()->writes()) {
            if (address == 0x17)
                column = value;
            if (address == 0x19)
                starts.emplace_back(column, value);
        }
        return starts;
    }
};

struct PlacementCase {
    const char* name;
    std::uint16_t chipId;
    int pixelMode;  // during the search
    int windowX;    // where the window starts for a target found at (200, 120)
    int windowY;
};

class Z11PlacementTest : public Z11Test, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(Z11PlacementTest, PlacesTheWindowWhereTheChipFoundTheTarget) {
    const PlacementCase& c = GetParam();
    openOnTarget(c.chipId, 200, 120);
    ri::CSensorZ11 sensor;
    ASSERT_EQ(sensor.Initialize(&hub_, 1), 0);
    const auto lines = logLines();
    // The calibration logs the place in its search frame, which is the same (200, 120) for both
    // chips; only the window derived from it differs.
    EXPECT_TRUE(contains(lines, "CSensorZ11::Calibrate: xmax = 200, ymax  =120"));
    EXPECT_TRUE(contains(lines, "CSensorZ11::Calibrate: END(0)"));
    const auto starts = windowStarts();
    // The registers hold steps of 8, so (400, 240) is looked for as (50, 30) and (440, 136) as
    // (55, 17). The search goes through all the lists, since others may have been sent before the
    // final one.
    EXPECT_NE(std::find(starts.begin(), starts.end(), std::make_pair(c.windowX / 8, c.windowY / 8)),
              starts.end());
    // The calibration leaves the chip in 10-bit pixels, whatever it searched with.
    EXPECT_EQ(hub_.pixelModes(), (std::vector<int>{c.pixelMode, 1}));
}

INSTANTIATE_TEST_SUITE_P(Chips, Z11PlacementTest,
                         ::testing::Values(PlacementCase{"Ov5621", 0x5621, 0, 400, 240},
                                           PlacementCase{"Ov96B1", 0x96B1, 1, 440, 136}),
                         [](const ::testing::TestParamInfo<PlacementCase>& info) {
                             return info.param.name;
                         });

TEST_F(Z11Test, PollsAfterTheStartWaitWithThePortLampOnlyWhileRunning) {
    ASSERT_NO_FATAL_FAILURE(openOnTarget(0x5621, 200, 120));
    ASSERT_NO_FATAL_FAILURE(start(std::make_unique<ri::CSensorZ11>()));
    std::vector<int> seen;  // what the host reads as it hears of each change
    host_.setAction([&] {
        int state = -1;
        sensor_->GetState(&state);
        seen.push_back(state);
    });
    ASSERT_EQ(sensor_->RunSensor(), 0);
    // Taken as soon as RunSensor returns, so that the start wait can be measured from here to the
    // first frame.
    const std::uint64_t started = platform::clock::nowMs();
    // The lamp is already lit when RunSensor returns, before the start wait has passed.
    EXPECT_EQ(portWrites(), (std::vector<Bytes>{{0xE6, 0x40, 0xF0}}));
    // Both frames fall before the cover goes on, so their distance is the period of the absent
    // state.
    ASSERT_TRUE(stamped_->waitFrames(2));
    scene_->coverTarget(true);
    ASSERT_TRUE(host_.waitReports(1));
    scene_->coverTarget(false);
    ASSERT_TRUE(host_.waitReports(2));
    // Drops the write that lit the lamp, so the list checked next holds just what StopSensor
    // sends.
    rig_->clearLogs();
    ASSERT_EQ(sensor_->StopSensor(), 0);
    // Switching off uses the same command and last byte as switching on, with 0x00 in the lamp's
    // place.
    EXPECT_EQ(portWrites(), (std::vector<Bytes>{{0xE6, 0x00, 0xF0}}));
    EXPECT_EQ(host_.values(), (std::vector<unsigned>{1, 0}));
    EXPECT_EQ(seen, (std::vector<int>{SS_DOCUMENT_PRESENT, SS_DOCUMENT_ABSENT}));
    EXPECT_TRUE(rig_->lights->commands().empty());  // no indicator diode
    const std::vector<std::uint64_t> t = stamped_->times();
    // Here 2500 ms pass before the first poll, where the Z16 sensor draws at once; the period that
    // follows is 300 ms for both.
    EXPECT_EQ(t[0], started + 2500);
    EXPECT_EQ(t[1] - t[0], 300u);
}

}  // namespace
}  // namespace ritest
