// A simulated older reader with its sensor and frame pipe, opened through the real transport,
// and a reader hub that hands out the transport, the video chip and a port.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "LoggedDeviceTest.h"
#include "access/MakerIds.h"
#include "ci/IReaderDevice.h"
#include "legacy/SimLegacyLights.h"
#include "legacy/SimLegacyReader.h"
#include "legacy/SimLegacyVideo.h"
#include "ri/CLight.h"
#include "ri/CPort.h"
#include "ri/CUsbDevice.h"
#include "ri/CVideoChip.h"

namespace ritest {

using Bytes = std::vector<std::uint8_t>;

// The hub an older reader's components take their parts from; the parts belong to the rig.
// A test that needs device parameters overrides them.
class RigReader : public IReaderDevice {
public:
    IUsbDevice* usb = nullptr;
    IVideoChip* chip = nullptr;
    IPort* port = nullptr;
    ILight* light = nullptr;
    bool plainEvent = false;

    IUsbDevice* GetUsbDevice() override { return usb; }
    IFirmware* GetFirmware() override { return nullptr; }
    ILight* GetLight(bool) override { return light; }
    ISensor* GetSensor(bool) override { return nullptr; }
    IPort* GetPort() override { return port; }
    II2C* GetI2C() override { return nullptr; }
    IVideoChip* GetVideoChip() override { return chip; }
    IMemory* GetMemory() override { return nullptr; }
    IDisplay* GetDisplay() override { return nullptr; }
    int Initialize(int, int, bool, bool, bool) override { return 0; }
    int UnInitialize() override { return 0; }
    int SetLog(int) override { return 0; }
    int ReadDeviceParam(int, void*) override { return -30; }
    int WriteDeviceParam(int, const void*) override { return -30; }
    int IsCamReader(int* isCamReader) override {
        *isCamReader = 0;
        return 0;
    }
    int Calibrate(const CalibrateParams*) override { return -30; }
    int FastCalibrate(int, const std::uint8_t*, int, int, std::uint32_t*, int) override {
        return -30;
    }
    void GetPassportEventFlag(bool* flag) override { *flag = plainEvent; }
    int CalibrateReaderFocus(bool, std::uint8_t, const FocusEntry*) override { return -30; }
    int Synchronized() override { return 0; }
    int RestoreSettings(int, int, int, std::uint8_t) override { return -30; }
};

struct RigConfig {
    std::uint16_t productId = 0xC001;
    sim::legacy::SimLegacyVideoConfig video;
    std::uint16_t lightsVersion = 0x2510;
};

inline bool isTriggered(std::uint16_t productId) {
    return productId == 0xC006 || productId == 0xC012 || productId == 0xC018;
}

// Plugs the reader and opens its transport; the chip is bound but not initialised.
class ChipRig {
public:
    explicit ChipRig(const RigConfig& config) {
        sim::legacy::SimLegacyReaderConfig c;
        c.vendorId = devices::access::kMakerVendorId;
        c.productId = config.productId;
        sim::legacy::useXhciHost(c);
        c.records.chipId = config.video.chipId;
        c.records.lightsVersion = config.lightsVersion;
        sim = std::make_unique<sim::legacy::SimLegacyReader>(c);
        sim->plug();
        video = std::make_unique<sim::legacy::SimLegacyVideo>(*sim, config.video);
        lights = std::make_unique<sim::legacy::SimLegacyLights>(*sim);
        EXPECT_EQ(usb.Open(sim->pathA().c_str(), 0), 0);
        const PortInitParams portParams{0x0812, 1};
        EXPECT_EQ(port.Initialize(&usb, &portParams), 0);
        hub.usb = &usb;
        hub.chip = &chip;
        hub.port = &port;
    }
    ~ChipRig() {
        usb.Close();
        lights.reset();
        video.reset();
        sim.reset();
    }

    // Initialize as the reader does it; clears every log afterwards.
    int initialize(bool onlyEnumerate = false) {
        VideoChipInitParams params{};
        params.onlyEnumerate = onlyEnumerate ? 1 : 0;
        const int result = chip.Initialize(&hub, &params);
        clearLogs();
        return result;
    }
    void clearLogs() {
        platform::host::reset();
        sim->firmware().clearLog();
        sim->driver().clearLog();
        video->frames().clear();
        lights->clearLog();
    }
    // Register write commands (entries after the code) since the last clear.
    std::vector<Bytes> writes() const { return sim->firmware().commandsWith(0xE4); }

    std::unique_ptr<sim::legacy::SimLegacyReader> sim;
    std::unique_ptr<sim::legacy::SimLegacyVideo> video;
    std::unique_ptr<sim::legacy::SimLegacyLights> lights;
    ri::CUsbDevice usb;
    ri::CVideoChip chip;
    ri::CPort port;
    RigReader hub;
};

}  // namespace ritest
