// The camera reader's TMP75-compatible temperature sensor on the I2C bus.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "ci/DeviceAccess.h"
#include "ci/ITemperatureSensor.h"

namespace ci {

// Initialize probes the sensor and sets it to 10-bit one-shot conversions; every reading starts
// one conversion, waits for it on the platform clock under the device lock and reads the result.
// Thread-safe: the binding is published atomically before the present flag, device traffic runs
// under the reader's device lock, IsPresent takes no lock.
class CCamTemperature final : public ITemperatureSensor {
public:
    static constexpr int kDeviceId = 0x49;
    static constexpr int kNotPresent = -19630;

    CCamTemperature() = default;
    CCamTemperature(const CCamTemperature&) = delete;
    CCamTemperature& operator=(const CCamTemperature&) = delete;
    ~CCamTemperature() = default;

    int Initialize(IReaderDevice* reader) override;
    bool IsPresent() override { return present_.load(); }
    int Reserved(std::uint32_t) override { return 0; }
    // On a failed read *celsius keeps its value.
    int GetTemperatureValue(float* celsius) override;

private:
    std::atomic<std::recursive_mutex*> mutex_{nullptr};
    std::atomic<IReaderDevice*> reader_{nullptr};
    std::atomic<II2C*> i2c_{nullptr};
    std::atomic<IUsbDevice*> usb_{nullptr};
    std::atomic<bool> present_{false};
    std::atomic<float> step_{0.0f};  // degrees per unit of the fraction bits
};

}  // namespace ci
