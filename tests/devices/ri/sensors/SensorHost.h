// What the older readers' sensor tests share: the reader hub a sensor takes its parts from, and
// the host's side of the callback, which records the reports and may act on the sensor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "ci/IReaderDevice.h"

namespace ritest {

inline constexpr int kWaitMs = 20000;  // only reached when the code under test hangs

// Hands out the parts it is given; a test that needs device parameters overrides them.
class SensorHubBase : public IReaderDevice {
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

// Records what the host's callback is told. The action runs after each report, on the
// sensor's thread inside the reader's critical section.
template <typename Report>
class CallbackHost {
public:
    // keep false counts the report as handled without recording it.
    void record(const Report& r, bool keep = true) {
        std::function<void()> action;
        {
            std::lock_guard guard(mutex_);
            if (keep)
                reports_.push_back(r);
            action = onReport_;
        }
        if (action)
            action();
        std::lock_guard guard(mutex_);
        ++handled_;
        changed_.notify_all();
    }
    bool waitReports(std::size_t n) {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, std::chrono::milliseconds(kWaitMs),
                                 [&] { return handled_ >= n; });
    }
    std::vector<Report> reports() const {
        std::lock_guard guard(mutex_);
        return reports_;
    }
    void setAction(std::function<void()> action) {
        std::lock_guard guard(mutex_);
        onReport_ = std::move(action);
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Report> reports_;
    std::size_t handled_ = 0;
    std::function<void()> onReport_;
};

}  // namespace ritest
