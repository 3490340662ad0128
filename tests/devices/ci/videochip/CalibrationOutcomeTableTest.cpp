// What a user gets from a calibrated pair, on every sensor the reader calibrates: each sensor and
// video mode is calibrated on a flat card in the dark, an ordinary card, a bright card that needs
// the shortest exposure and a glare that saturates even that, and the pair is then restored in
// three orders (restored while another mode runs and the mode set after, the mode set first, and
// the driver initialised again in between). Four captures follow, with the frame source giving up
// its reads when the driver does. A pair that reports success gives frames within the driver's
// wait whose level is within its target band; a pair that cannot reach its target reports the
// failure and stores nothing.
//
// CI runs each sensor's cheapest mode; CALIBRATION_TABLE=full runs every mode.
#include <gtest/gtest.h>
#include <platform/Time.h>
#include <platform/win32.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ComponentFixture.h"
#include "FirmwareHub.h"
#include "Ov5640Fixture.h"
#include "access/ModelTables.h"
#include "camreader/SimAr1335.h"
#include "camreader/SimAr1820hs.h"
#include "camreader/SimMt9f002.h"
#include "camreader/SimMt9j003.h"
#include "camreader/SimMt9p031.h"
#include "camreader/SimMt9t001.h"
#include "chips/CCamAR1335.h"
#include "chips/CCamAR1820HS.h"
#include "chips/CCamMT9F002.h"
#include "chips/CCamMT9J003.h"
#include "chips/CCamMT9P031.h"
#include "chips/CCamMT9T001.h"
#include "chips/MipiCalibration.h"

namespace citest {
namespace {

using namespace sim::camreader;

enum class Sensor { Ar1335, Ar1820hs, Ov5640, Mt9t001, Mt9p031, Mt9f002, Mt9j003 };
enum class Scene { Dark, Card, Bright, Glare };
enum class Order { RestoreThenMode, ModeThenRestore, InitialiseBetween };

const char* sensorName(Sensor s) {
    switch (s) {
        case Sensor::Ar1335:
            return "Ar1335";
        case Sensor::Ar1820hs:
            return "Ar1820hs";
        case Sensor::Ov5640:
            return "Ov5640";
        case Sensor::Mt9t001:
            return "Mt9t001";
        case Sensor::Mt9p031:
            return "Mt9p031";
        case Sensor::Mt9f002:
            return "Mt9f002";
        case Sensor::Mt9j003:
            return "Mt9j003";
    }
    return "?";
}

const char* sceneName(Scene s) {
    switch (s) {
        case Scene::Dark:
            return "Dark";
        case Scene::Card:
            return "Card";
        case Scene::Bright:
            return "Bright";
        case Scene::Glare:
            return "Glare";
    }
    return "?";
}

const char* orderName(Order o) {
    switch (o) {
        case Order::RestoreThenMode:
            return "restored while another mode runs, then the mode set";
        case Order::ModeThenRestore:
            return "the mode set, then restored";
        case Order::InitialiseBetween:
            return "initialised again, restored, then the mode set";
    }
    return "?";
}

// One sensor and video mode: the light it is calibrated under (one whose target is a level),
// that target, the other mode the orders run, and the flat card's levels for the four scenes
// (the card's level at the sensor's reference exposure and gains).
struct PairCase {
    Sensor sensor;
    int mode;
    int otherMode;
    int light;
    int target;  // the level the pair's frames show
    bool byWindowMean;  // the target is the window's mean, else the channel means'
    bool inCi;          // the cheapest mode of its sensor
    float levels[4];    // dark, card, bright, glare
};

struct TableRow {
    PairCase pair;
    Scene scene;
};

// Light 20 aims the channel mean at 190 on every sensor; the AR1335 measures it with its
// co-processor's output gain at 1.15, so that its frames show 190 / 1.15 = 165. The modes that calibrate one light only
// take theirs: MT9T001 mode 15 and MT9P031 mode 21 light 27, MT9J003 mode 28 light 2 (the window
// mean at 90).
const PairCase kPairs[] = {
    {Sensor::Ar1335, 23, 50, 20, 165, false, true, {3, 60, 4000, 1e6f}},
    {Sensor::Ar1335, 49, 23, 20, 165, false, false, {3, 60, 4000, 1e6f}},
    {Sensor::Ar1335, 50, 23, 20, 165, false, false, {3, 60, 4000, 1e6f}},
    {Sensor::Ar1335, 51, 23, 20, 165, false, false, {3, 60, 4000, 1e6f}},
    {Sensor::Ar1820hs, 40, 38, 20, 190, false, true, {3, 60, 4000, 1e6f}},
    {Sensor::Ar1820hs, 39, 40, 20, 190, false, false, {3, 60, 4000, 1e6f}},
    {Sensor::Ar1820hs, 38, 40, 20, 190, false, false, {3, 60, 4000, 1e6f}},
    {Sensor::Ov5640, 6, 7, 20, 190, false, true, {3, 60, 4000, 1e6f}},
    {Sensor::Ov5640, 7, 6, 20, 190, false, false, {3, 60, 4000, 1e6f}},
    {Sensor::Mt9t001, 15, 3, 27, 150, false, true, {3, 60, 4000, 1e6f}},
    {Sensor::Mt9t001, 3, 15, 20, 190, false, false, {3, 60, 4000, 1e6f}},
    {Sensor::Mt9t001, 1, 15, 20, 190, false, false, {3, 60, 4000, 1e6f}},
    {Sensor::Mt9p031, 21, 7, 27, 170, false, true, {3, 60, 4000, 1e6f}},
    {Sensor::Mt9p031, 7, 21, 20, 190, false, false, {3, 60, 4000, 1e6f}},
    {Sensor::Mt9p031, 19, 21, 20, 190, false, false, {3, 60, 4000, 1e6f}},
    {Sensor::Mt9f002, 22, 3, 20, 190, false, true, {3, 60, 4000, 1e6f}},
    {Sensor::Mt9f002, 12, 22, 20, 190, false, false, {3, 60, 4000, 1e6f}},
    {Sensor::Mt9f002, 3, 22, 20, 190, false, false, {3, 60, 4000, 1e6f}},
    {Sensor::Mt9f002, 1, 22, 20, 190, false, false, {3, 60, 4000, 1e6f}},
    {Sensor::Mt9j003, 28, 24, 2, 90, true, true, {3, 60, 4000, 1e6f}},
    {Sensor::Mt9j003, 25, 28, 20, 190, false, false, {3, 60, 4000, 1e6f}},
    {Sensor::Mt9j003, 24, 28, 20, 190, false, false, {3, 60, 4000, 1e6f}},
};

// Levels a user cannot read: all but black, all but white.
constexpr int kBlack = 16;
constexpr int kWhite = 250;

std::vector<TableRow> tableRows() {
    const char* which = std::getenv("CALIBRATION_TABLE");
    const bool full = which != nullptr && std::string(which) == "full";
    std::vector<TableRow> rows;
    for (const PairCase& p : kPairs) {
        if (!full && !p.inCi)
            continue;
        for (Scene s : {Scene::Dark, Scene::Card, Scene::Bright, Scene::Glare})
            rows.push_back({p, s});
    }
    return rows;
}

std::vector<std::uint8_t> loadImage(const std::string& name) {
    std::ifstream file(std::string(PELLAW_DATA_DIR) + "/coprocessor/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

SimLitGroups whiteLight() {
    SimLitGroups lit;
    lit.white = true;
    return lit;
}

// The parts of a reader a video chip asks for, the port and firmware bound.
class TableHub final : public EmptyReader {
public:
    explicit TableHub(FakeReader& reader) : reader_(reader) {}
    int bind(std::int32_t deviceType) {
        const PortInitParams params{reader_.sim().config().firmwareVersion, deviceType};
        const int r = port_.Initialize(reader_.GetUsbDevice(), &params);
        return r != 0 ? r : firmware_.Initialize(this);
    }
    IUsbDevice* GetUsbDevice() override { return reader_.GetUsbDevice(); }
    II2C* GetI2C() override { return reader_.GetI2C(); }
    IMemory* GetMemory() override { return reader_.GetMemory(); }
    IFirmware* GetFirmware() override { return &firmware_; }
    IPort* GetPort() override { return &port_; }

private:
    FakeReader& reader_;
    ci::CCamFirmwareFX3 firmware_;
    ci::CCamPort port_;
};

// A sensor's driver on a simulated reader, as the table drives it.
class Rig {
public:
    virtual ~Rig() = default;
    virtual IVideoChip& chip() = 0;
    virtual int initialise() = 0;
    // The driver's wait for a frame of the running mode, in ms; 0 where the driver waits out the
    // exposure before it reads, and no read limit applies.
    virtual unsigned waitMs() = 0;
    virtual int camera() const { return 1; }
};

template <typename Chip>
class HubRig : public Rig {
public:
    HubRig(FakeReader& reader, VideoChipInitParams params) : hub_(reader), params_(params) {}
    IVideoChip& chip() override { return chip_; }
    int initialise() override { return chip_.Initialize(&hub_, &params_); }
    unsigned waitMs() override { return 3000; }

protected:
    TableHub hub_;
    VideoChipInitParams params_;
    Chip chip_;
};

class Ar1335Rig final : public HubRig<ci::CCamAR1335> {
public:
    Ar1335Rig(FakeReader& reader, std::shared_ptr<SimFrameRenderer> scene)
        : HubRig(reader, {1, 0, 0, 0, 0}) {
        camera_ = simAttachAr1335Camera(reader.bus());
        camera_.sensor->connectFrames(
            {&reader.sim().frames(), &reader.bridge(), whiteLight, std::move(scene)});
        simConnectFrameStart(reader.bridge(), camera_.sensor);
        simConnectResetLine(reader.bridge(), camera_.coProcessor);
        chip_.setFirmwareImages(loadImage("AP1302FirmwareA.bin"),
                                loadImage("AP1302FirmwareB.bin"));
    }

private:
    SimAr1335Camera camera_;
};

class Ar1820hsRig final : public HubRig<ci::CCamAR1820HS> {
public:
    Ar1820hsRig(FakeReader& reader, std::shared_ptr<SimFrameRenderer> scene)
        : HubRig(reader, {1, 0, 0, 0, 1}) {
        sensor_ = simAttachAr1820hs(reader.bus());
        sensor_->connectFrames(
            {&reader.sim().frames(), &reader.bridge(), whiteLight, std::move(scene)});
        simConnectFrameStart(reader.bridge(), sensor_);
    }
    unsigned waitMs() override {
        return static_cast<unsigned>(chip_.framePeriod() * 2 * chip_.exposeCoefficient());
    }

private:
    std::shared_ptr<SimAr1820hs> sensor_;
};

class Mt9t001Rig final : public HubRig<ci::CCamMT9T001> {
public:
    Mt9t001Rig(FakeReader& reader, std::shared_ptr<SimFrameRenderer> scene)
        : HubRig(reader, {1, 0, 0, 0, 0}) {
        sensor_ = simAttachMt9t001(reader.bus());
        sensor_->connectFrames(
            {&reader.sim().frames(), &reader.bridge(), whiteLight, std::move(scene)});
        EXPECT_EQ(hub_.bind(1), 0);
    }
    unsigned waitMs() override { return 0; }

private:
    std::shared_ptr<SimMt9t001> sensor_;
};

class Mt9p031Rig final : public HubRig<ci::CCamMT9P031> {
public:
    Mt9p031Rig(FakeReader& reader, std::shared_ptr<SimFrameRenderer> scene)
        : HubRig(reader, {1, 0x20000000, 0, 0, 0}) {
        sensor_ = simAttachMt9p031(reader.bus());
        sensor_->connectFrames(
            {&reader.sim().frames(), &reader.bridge(), whiteLight, std::move(scene)});
        EXPECT_EQ(hub_.bind(1), 0);
    }
    unsigned waitMs() override { return 0; }

private:
    std::shared_ptr<SimMt9p031> sensor_;
};

class Mt9f002Rig final : public HubRig<ci::CCamMT9F002> {
public:
    Mt9f002Rig(FakeReader& reader, std::shared_ptr<SimFrameRenderer> scene)
        : HubRig(reader, {1, 0, 0, 0, 0}) {
        sensor_ = std::dynamic_pointer_cast<SimMt9f002>(
            simAttachSensor(reader.bus(), SimSensorKind::Mt9f002));
        sensor_->connectFrames(
            {&reader.sim().frames(), &reader.bridge(), whiteLight, std::move(scene)});
        EXPECT_EQ(hub_.bind(1), 0);
    }

private:
    std::shared_ptr<SimMt9f002> sensor_;
};

class Mt9j003Rig final : public HubRig<ci::CCamMT9J003> {
public:
    Mt9j003Rig(FakeReader& reader, std::shared_ptr<SimFrameRenderer> scene)
        : HubRig(reader, {1, 0, 0, 0, 0}) {
        sensor_ = simAttachMt9j003(reader.bus());
        sensor_->connectFrames(
            {&reader.sim().frames(), &reader.bridge(), whiteLight, std::move(scene)});
        EXPECT_EQ(hub_.bind(1), 0);
    }

private:
    std::shared_ptr<SimMt9j003> sensor_;
};

class Ov5640Rig final : public Rig {
public:
    Ov5640Rig(FakeReader& reader, std::shared_ptr<SimFrameRenderer> scene)
        : pair_([] { return false; }) {
        pair_.attachTo(reader.bus());
        simConnectBlockWrites(reader.bridge(), reader.bus());
        hub_ = std::make_unique<ov5640test::ChipReader>(reader);
        pair_.alwaysPowered().connectFrames(
            {&reader.sim().frames(), &reader.bridge(), whiteLight, std::move(scene)});
        simConnectFrameStart(reader.bridge(), pair_, false);
    }
    IVideoChip& chip() override { return chip_; }
    int initialise() override {
        const VideoChipInitParams params{1, 0, 0, 0, 1};
        return chip_.Initialize(hub_.get(), &params);
    }
    unsigned waitMs() override { return 2 * chip_.readTimeout(); }

private:
    SimOv5640Pair pair_;
    std::unique_ptr<ov5640test::ChipReader> hub_;
    ci::CCamOV5640_2 chip_;
};

// A frame's analysis as the MIPI calibration makes it: the plain mean of its window tells black
// and white frames; the channel means or the window's mean are what a pair's target measures.
ci::MipiFrameStats analyse(const std::vector<std::uint8_t>& frame, int width, int height) {
    ci::MipiFrameStats s;
    EXPECT_TRUE(ci::MipiCalibration::Analyse(frame.data(), static_cast<unsigned>(frame.size()),
                                             width, height, 0.1, &s));
    return s;
}

class CalibrationOutcomeTable : public ComponentFixture,
                                public ::testing::WithParamInterface<TableRow> {
protected:
    void TearDown() override {
        rig_.reset();
        ComponentFixture::TearDown();
    }
    void start(const TableRow& row) {
        FakeReaderConfig config = fakeReaderConfig(kFx3Product);
        config.reader.speedByte = 4;
        FakeReader& reader = openReader(config);
        frames_ = &reader.sim().frames();
        auto scene =
            std::make_shared<SimFlatRenderer>(row.pair.levels[static_cast<int>(row.scene)]);
        switch (row.pair.sensor) {
            case Sensor::Ar1335:
                rig_ = std::make_unique<Ar1335Rig>(reader, scene);
                break;
            case Sensor::Ar1820hs:
                rig_ = std::make_unique<Ar1820hsRig>(reader, scene);
                break;
            case Sensor::Ov5640:
                rig_ = std::make_unique<Ov5640Rig>(reader, scene);
                break;
            case Sensor::Mt9t001:
                rig_ = std::make_unique<Mt9t001Rig>(reader, scene);
                break;
            case Sensor::Mt9p031:
                rig_ = std::make_unique<Mt9p031Rig>(reader, scene);
                break;
            case Sensor::Mt9f002:
                rig_ = std::make_unique<Mt9f002Rig>(reader, scene);
                break;
            case Sensor::Mt9j003:
                rig_ = std::make_unique<Mt9j003Rig>(reader, scene);
                break;
        }
        ASSERT_EQ(rig_->initialise(), 0);
        platform::clock::advance(10000);  // the lights settled long ago
        logLines();
    }
    // Four captures of the pair's mode with the read limit at the driver's wait: every one within
    // it, and each at the level the outcome allows.
    void captureFour(const TableRow& row, bool stored, int storedExposure) {
        IVideoChip& chip = rig_->chip();
        std::int32_t width = 0, height = 0, bytes = 0;
        ASSERT_EQ(VideoModeToFrameSize(row.pair.mode, &width, &height, &bytes), 0);
        const unsigned waitMs = rig_->waitMs();
        frames_->setReadLimitMs(waitMs);
        const std::size_t late = frames_->lateFrames();
        std::vector<std::uint8_t> frame(static_cast<std::size_t>(bytes));
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE("capture " + std::to_string(i));
            ASSERT_EQ(chip.GetRawFrame(frame.data(), static_cast<unsigned>(bytes)), 0);
            const ci::MipiFrameStats a = analyse(frame, bytes / height, height);
            if (!stored)
                continue;
            EXPECT_GT(a.avrUv, kBlack) << "a black frame from a pair that reported success";
            EXPECT_LT(a.avrUv, kWhite) << "a white frame from a pair that reported success";
            // The target band: the search's tolerance, and a whole exposure unit's step where
            // the pair needs few of them (a search out of steps keeps the last exposure it
            // measured, which may be one unit off the nearest). A dark card may stay below it at
            // the longest exposure the driver waits for, readable still.
            const int level = row.pair.byWindowMean ? a.avrUv : a.avr;
            const int band = 6 + row.pair.target / std::max(1, storedExposure - 1);
            if (row.scene != Scene::Dark || level >= row.pair.target)
                EXPECT_NEAR(level, row.pair.target, band) << "the level the pair was calibrated for";
        }
        EXPECT_EQ(frames_->lateFrames(), late) << "a frame came after the driver's wait of "
                                                << waitMs << " ms";
    }

    std::unique_ptr<Rig> rig_;
    SimFrameSource* frames_ = nullptr;
};

TEST_P(CalibrationOutcomeTable, StoredPairGivesAReadableFrameInEveryOrder) {
    const TableRow& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(row));
    IVideoChip& chip = rig_->chip();
    const int camera = rig_->camera();
    const int calibrated = chip.CalibrateV(row.pair.light, row.pair.mode, camera);
    auto* table = dynamic_cast<ci::CCamVideoChip*>(&chip);
    ASSERT_NE(table, nullptr);
    const bool stored = calibrated == 0 && table->calibrationCount() == 1;
    SCOPED_TRACE("calibrated " + std::to_string(calibrated) + ", stored exposure " +
                 (stored ? std::to_string(table->calibrationEntry(0).exposure) : "none"));
    if (calibrated != 0) {
        EXPECT_EQ(calibrated, -13) << "a pair that cannot reach its target fails as a capture does";
        EXPECT_EQ(table->calibrationCount(), 0u) << "nothing stored for a failed pair";
    } else {
        ASSERT_TRUE(stored);
        ASSERT_EQ(chip.SaveSettingsV(), 0);  // what the driver loads again when initialised
    }
    for (Order order : {Order::RestoreThenMode, Order::ModeThenRestore, Order::InitialiseBetween}) {
        SCOPED_TRACE(orderName(order));
        ASSERT_EQ(chip.SetVideoMode(row.pair.otherMode), 0);
        switch (order) {
            case Order::RestoreThenMode:
                ASSERT_EQ(chip.RestoreSettings(row.pair.mode, row.pair.light, 1, camera), 0);
                ASSERT_EQ(chip.SetVideoMode(row.pair.mode), 0);
                break;
            case Order::ModeThenRestore:
                ASSERT_EQ(chip.SetVideoMode(row.pair.mode), 0);
                ASSERT_EQ(chip.RestoreSettings(row.pair.mode, row.pair.light, 1, camera), 0);
                break;
            case Order::InitialiseBetween:
                ASSERT_EQ(chip.SetVideoMode(row.pair.mode), 0);
                ASSERT_EQ(rig_->initialise(), 0);
                ASSERT_EQ(chip.RestoreSettings(row.pair.mode, row.pair.light, 1, camera), 0);
                ASSERT_EQ(chip.SetVideoMode(row.pair.mode), 0);
                break;
        }
        ASSERT_NO_FATAL_FAILURE(
            captureFour(row, stored, stored ? table->calibrationEntry(0).exposure : 0));
    }
}

INSTANTIATE_TEST_SUITE_P(Pairs, CalibrationOutcomeTable, ::testing::ValuesIn(tableRows()),
                         [](const auto& info) {
                             const TableRow& r = info.param;
                             return std::string(sensorName(r.pair.sensor)) + "Mode" +
                                    std::to_string(r.pair.mode) + sceneName(r.scene);
                         });

}  // namespace
}  // namespace citest
