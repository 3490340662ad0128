// A simulated camera reader with the display controller, the illumination controller and its
// LED expander on its bus, the real transport, I2C accessor and light opened on it, and the
// touch calibration record kept in the hub; plus JPEG fixtures made with libjpeg-turbo.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "FakeReader.h"
#include "IdleVideoChip.h"
#include "JpegFixtures.h"
#include "access/CCamI2C.h"
#include "access/MakerIds.h"
#include "access/UsbDeviceCommon.h"
#include "camreader/SimCameraReader.h"
#include "camreader/SimDisplayController.h"
#include "camreader/SimI2CBus.h"
#include "camreader/SimIoExpander.h"
#include "camreader/SimLightController.h"
#include "camreader/SimReaderMemory.h"
#include "ci/CCamLightZ13.h"
#include "ci/ILight.h"
#include "ci/IVideoChip.h"

namespace displaytest {

using Bytes = std::vector<std::uint8_t>;
using namespace sim::camreader;

struct DisplayRigConfig {
    SimDriverVersion driver;
    bool light = false;  // the reader hands out its illumination controller's light
};

class DisplayRig final : public citest::EmptyReader {
public:
    explicit DisplayRig(const DisplayRigConfig& config = {}) {
        display_.attachTo(bus_);
        controller_.attachTo(bus_);
        bus_.attach<SimIoExpander>(SimIoExpander::kId);
        SimCameraReaderConfig reader;
        reader.vendorId = devices::access::kMakerVendorId;
        reader.productId = citest::kFx3Product;
        reader.driver = config.driver;
        sim_ = std::make_unique<SimCameraReader>(reader);
        simAttachI2CBus(sim_->bridge(), bus_);
        sim_->plug();
        opened_ =
            transport_.Open(sim_->pathA().c_str(), 0) == 0 && i2c_.Initialize(&transport_) == 0;
        if (opened_ && config.light) {
            const LightInitParams params{20, 0, 0, 0, 0};
            lightStarted_ = light_.Initialize(this, &params) == 0;
        }
    }
    ~DisplayRig() {
        if (opened_)
            transport_.Close();
    }
    DisplayRig(const DisplayRig&) = delete;
    DisplayRig& operator=(const DisplayRig&) = delete;

    bool opened() const { return opened_; }
    bool lightStarted() const { return lightStarted_; }
    SimDisplayController& display() { return display_; }
    SimLightController& lightController() { return controller_; }
    SimI2CBus& bus() { return bus_; }
    ci::CCamLightZ13& light() { return light_; }
    std::recursive_mutex& deviceLock() { return *transport_.GetMutex(); }

    // The touch calibration record (device parameter 22).
    void storeCalibration(const Bytes& block) {
        std::lock_guard lock(mutex_);
        std::memcpy(calibration_, block.data(), sizeof calibration_);
    }
    Bytes storedCalibration() const {
        std::lock_guard lock(mutex_);
        return Bytes(calibration_, calibration_ + sizeof calibration_);
    }
    int calibrationWrites() const {
        std::lock_guard lock(mutex_);
        return calibrationWrites_;
    }

    IUsbDevice* GetUsbDevice() override { return opened_ ? &transport_ : nullptr; }
    II2C* GetI2C() override { return opened_ ? &i2c_ : nullptr; }
    IVideoChip* GetVideoChip() override { return &chip_; }
    ILight* GetLight(bool) override { return lightStarted_ ? &light_ : nullptr; }
    int ReadDeviceParam(int id, void* data) override {
        if (id != 22 || data == nullptr)
            return -2;
        std::lock_guard lock(mutex_);
        std::memcpy(data, calibration_, sizeof calibration_);
        return 0;
    }
    int WriteDeviceParam(int id, const void* data) override {
        if (id != 22 || data == nullptr)
            return -2;
        std::lock_guard lock(mutex_);
        std::memcpy(calibration_, data, sizeof calibration_);
        ++calibrationWrites_;
        return 0;
    }

private:
    SimDisplayController display_;  // before the bus, which borrows it
    SimI2CBus bus_;
    SimLightController controller_{0x2B05};
    std::unique_ptr<SimCameraReader> sim_;
    hwdevicetvk::UsbDeviceCommon transport_;
    hwdevicetvk::CCamI2C i2c_;
    citest::IdleVideoChip chip_;  // the light only hands it the moments it switched
    ci::CCamLightZ13 light_;
    bool opened_ = false;
    bool lightStarted_ = false;
    mutable std::mutex mutex_;  // guards the record below
    std::uint8_t calibration_[24] = {};
    int calibrationWrites_ = 0;
};

}  // namespace displaytest
