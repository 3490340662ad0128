// The calibrated sensors' drivers on simulated readers, as the calibration outcome table and the
// calibration sequences drive them: one rig per sensor, a flat scene whose level a test sets, and
// the frame analysis the MIPI calibration makes.
#pragma once

#include <gtest/gtest.h>
#include <platform/Time.h>
#include <platform/win32.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ComponentFixture.h"
#include "FirmwareHub.h"
#include "Ov5640Fixture.h"
#include "access/ModelTables.h"
#include "camreader/SimAr1335.h"
#include "camreader/SimAr1820hs.h"
#include "camreader/SimFrameOutput.h"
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
namespace calibrationrig {

using namespace sim::camreader;

enum class Sensor { Ar1335, Ar1820hs, Ov5640, Mt9t001, Mt9p031, Mt9f002, Mt9j003 };

inline const char* sensorName(Sensor s) {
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

// A flat card whose level (at the sensor's reference exposure and gains) the test changes between
// calibrations: a covered sensor, a dim card, a glare. Level 0 is a black scene: no exposure
// lifts it. A test may run a hook at one frame it draws, on the drawing thread, before the
// frame is drawn.
class SceneLevel final : public SimFrameRenderer {
public:
    explicit SceneLevel(float level) : level_(level) {}
    void set(float level) { level_.store(level); }
    float level() const { return level_.load(); }
    // The hook runs once, at the frame-th frame drawn from now on (1 the next).
    void atFrame(int frame, std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        framesToHook_ = frame;
        hook_ = std::move(hook);
    }
    void render(const SimFrameRequest& request, std::uint8_t* out) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            if (hook_ && --framesToHook_ == 0)
                hook = std::move(hook_);
        }
        if (hook)
            hook();
        SimFlatRenderer(level_.load()).render(request, out);
    }

private:
    std::atomic<float> level_;
    std::mutex mutex_;
    int framesToHook_ = 0;        // under mutex_
    std::function<void()> hook_;  // under mutex_
};

inline std::vector<std::uint8_t> loadImage(const std::string& name) {
    std::ifstream file(std::string(PELLAW_DATA_DIR) + "/coprocessor/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline SimLitGroups whiteLight() {
    SimLitGroups lit;
    lit.white = true;
    return lit;
}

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
    PortHub hub_;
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
        chip_.setFirmwareImages(loadImage("AP1302FirmwareA.bin"), loadImage("AP1302FirmwareB.bin"));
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
    SimOv5640& sensor() { return pair_.alwaysPowered(); }

private:
    SimOv5640Pair pair_;
    std::unique_ptr<ov5640test::ChipReader> hub_;
    ci::CCamOV5640_2 chip_;
};

// A frame's analysis as the MIPI calibration makes it: the plain mean of its window tells black
// and white frames; the channel means or the window's mean are what a pair's target measures.
inline ci::MipiFrameStats analyse(const std::vector<std::uint8_t>& frame, int width, int height) {
    ci::MipiFrameStats s;
    EXPECT_TRUE(ci::MipiCalibration::Analyse(frame.data(), static_cast<unsigned>(frame.size()),
                                             width, height, 0.1, &s));
    return s;
}

// A rig for the sensor, its frames drawn by scene.
inline std::unique_ptr<Rig> makeRig(Sensor sensor, FakeReader& reader,
                                    std::shared_ptr<SimFrameRenderer> scene) {
    switch (sensor) {
        case Sensor::Ar1335:
            return std::make_unique<Ar1335Rig>(reader, std::move(scene));
        case Sensor::Ar1820hs:
            return std::make_unique<Ar1820hsRig>(reader, std::move(scene));
        case Sensor::Ov5640:
            return std::make_unique<Ov5640Rig>(reader, std::move(scene));
        case Sensor::Mt9t001:
            return std::make_unique<Mt9t001Rig>(reader, std::move(scene));
        case Sensor::Mt9p031:
            return std::make_unique<Mt9p031Rig>(reader, std::move(scene));
        case Sensor::Mt9f002:
            return std::make_unique<Mt9f002Rig>(reader, std::move(scene));
        case Sensor::Mt9j003:
            return std::make_unique<Mt9j003Rig>(reader, std::move(scene));
    }
    return nullptr;
}

// The reader a rig runs on, as the table opens it.
inline FakeReaderConfig rigReaderConfig() {
    FakeReaderConfig config = fakeReaderConfig(kFx3Product);
    config.reader.speedByte = 4;
    return config;
}

}  // namespace calibrationrig
}  // namespace citest
