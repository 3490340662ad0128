// A simulated camera reader with the illumination controller on its bus, the real transport and
// I2C accessor opened on it, a video chip that records the light moments it is handed and a
// port that records its writes; virtual time.
#pragma once

#include <gtest/gtest.h>
#include <platform/Host.h>
#include <platform/Time.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "access/CCamI2C.h"
#include "access/COakI2C.h"
#include "access/MakerIds.h"
#include "access/UsbDeviceCommon.h"
#include "camreader/SimCameraReader.h"
#include "camreader/SimHidI2CBridge.h"
#include "camreader/SimI2CBus.h"
#include "camreader/SimLightController.h"
#include "camreader/SimReaderMemory.h"
#include "ci/CCamPort.h"
#include "ci/IPort.h"
#include "ci/IReaderDevice.h"
#include "FakeReader.h"
#include "IdleVideoChip.h"
#include "ci/IVideoChip.h"
#include "ci/TimeStamp.h"

namespace lighttest {

using Bytes = std::vector<std::uint8_t>;
using namespace sim::camreader;

// The chip's side of the light moments; every other operation is unused by the lights.
class RecordingChip final : public citest::IdleVideoChip {
public:
    std::vector<TimeStamp> stamps() const {
        std::lock_guard lock(mutex_);
        return stamps_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        stamps_.clear();
    }
    int ExecuteCommand(int code, void* data) override {
        if (code != VEC_SET_LAST_LIGHT_TIME)
            return -2;
        std::lock_guard lock(mutex_);
        stamps_.push_back(*static_cast<TimeStamp*>(data));
        return 0;
    }

private:
    mutable std::mutex mutex_;
    std::vector<TimeStamp> stamps_;
};

// The bridge port's side: writes recorded as (port, value, mask), failures on demand; once
// forwarded, the real port does the work on the simulated bridge.
using PortWrite = std::tuple<int, std::uint32_t, std::uint32_t>;
class RecordingPort final : public IPort {
public:
    void forwardTo(IPort* real) { real_ = real; }
    int Initialize(IUsbDevice*, const PortInitParams*) override { return 0; }
    int SetDirection(int port, const std::uint32_t* direction, std::uint32_t mask) override {
        return real_ != nullptr ? real_->SetDirection(port, direction, mask) : 0;
    }
    int Read(int port, std::uint32_t* value) override {
        if (real_ != nullptr)
            return real_->Read(port, value);
        *value = 0;
        return 0;
    }
    int Write(int port, std::uint32_t value, std::uint32_t mask) override {
        {
            std::lock_guard lock(mutex_);
            if (failures_ > 0) {
                --failures_;
                return -5;
            }
            writes_.emplace_back(port, value, mask);
        }
        return real_ != nullptr ? real_->Write(port, value, mask) : 0;
    }
    int WriteRead(int, std::uint32_t, std::uint32_t*, std::uint32_t) override { return -1; }
    std::vector<PortWrite> writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        writes_.clear();
    }
    void failNext(int count) {
        std::lock_guard lock(mutex_);
        failures_ = count;
    }

private:
    mutable std::mutex mutex_;
    std::vector<PortWrite> writes_;
    int failures_ = 0;
    IPort* real_ = nullptr;
};

inline constexpr std::uint16_t kFx3Product = 0xE2A5;

class LightRig : public citest::EmptyReader {
public:
    explicit LightRig(std::uint16_t version, std::uint16_t productId = kFx3Product,
                      std::uint16_t firmware = 0x3312)
        : controller_(version) {
        platform::clock::useVirtual(1000);
        platform::host::reset();
        platform::modules::reset();
        platform::devicetree::reset();
        platform::devices::reset();
        controller_.attachTo(bus_);
        SimCameraReaderConfig config;
        config.vendorId = devices::access::kMakerVendorId;
        config.productId = productId;
        config.firmwareVersion = firmware;
        sim_ = std::make_unique<SimCameraReader>(config);
        simAttachI2CBus(sim_->bridge(), bus_);
        sim_->plug();
        opened_ =
            transport_.Open(sim_->pathA().c_str(), 0) == 0 && i2c_.Initialize(&transport_) == 0;
    }
    ~LightRig() {
        if (opened_)
            transport_.Close();
        platform::clock::useReal();
    }
    bool opened() const { return opened_; }
    // The real port, set up for the device type, behind the recording one; writes cleared.
    int useRealPort(std::int32_t deviceType) {
        const PortInitParams params{sim_->config().firmwareVersion, deviceType};
        const int result = realPort_.Initialize(&transport_, &params);
        port_.forwardTo(&realPort_);
        port_.clear();
        return result;
    }
    SimBridge& bridge() { return sim_->bridge(); }
    // The controller also on a HID I2C bridge, whose accessor the lights get from now on.
    int useHidBridge() {
        hid_ = std::make_shared<SimHidI2CBridge>();
        controller_.attachTo(*hid_);
        platform::hid::addDevice(hid_);
        useHid_ = true;
        return oak_.Initialize(&transport_);
    }
    SimHidI2CBridge& hid() { return *hid_; }
    SimLightController& controller() { return controller_; }
    SimI2CBus& bus() { return bus_; }
    RecordingChip& chip() { return chip_; }
    RecordingPort& port() { return port_; }

    IUsbDevice* GetUsbDevice() override { return &transport_; }
    IPort* GetPort() override { return &port_; }
    II2C* GetI2C() override {
        if (useHid_)
            return &oak_;
        return &i2c_;
    }
    IVideoChip* GetVideoChip() override { return &chip_; }

private:
    SimI2CBus bus_;
    SimLightController controller_;
    std::unique_ptr<SimCameraReader> sim_;
    hwdevicetvk::UsbDeviceCommon transport_;
    hwdevicetvk::CCamI2C i2c_;
    std::shared_ptr<SimHidI2CBridge> hid_;
    ci::COakI2C oak_;
    bool useHid_ = false;
    RecordingChip chip_;
    ci::CCamPort realPort_;
    RecordingPort port_;
    bool opened_ = false;
};

}  // namespace lighttest
