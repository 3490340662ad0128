#include "ci/CCamTemperature.h"

#include <platform/win32.h>

#include "ComponentCommon.h"
#include "access/I2CProbe.h"
#include "access/II2C.h"
#include "access/IUsbDevice.h"
#include "ci/IReaderDevice.h"
#include "logging/Log.h"

namespace ci {
namespace {

constexpr int kTemperatureRegister = 0;
constexpr int kConfigurationRegister = 1;
// Configuration: 10-bit resolution (bits 6-5 = 01), shut down between conversions (bit 0).
constexpr std::uint8_t kTenBitShutDown = 0x21;
constexpr std::uint8_t kOneShot = 0x80;
// The part converts 10 bits in at most 55 ms.
constexpr DWORD kConversionWaitMs = 60;

}  // namespace

int CCamTemperature::Initialize(IReaderDevice* reader) {
    if (reader == nullptr)
        return kBadArgument;
    reader_.store(reader);
    IUsbDevice* usb = reader->GetUsbDevice();
    if (usb == nullptr) {
        logLine("CCamTemperature::Initialize: ERROR - USBDevice interface is NULL");
        return kNoInterface;
    }
    usb_.store(usb);
    // Whichever accessor the reader hands out now: on some readers a separate I2C bridge.
    II2C* i2c = reader->GetI2C();
    if (i2c == nullptr) {
        logLine("CCamTemperature::Initialize: ERROR - I2C interface is NULL");
        return kNoInterface;
    }
    i2c_.store(i2c);
    std::recursive_mutex* mutex = usb->GetMutex();
    if (mutex == nullptr)
        return kNoDeviceLock;
    mutex_.store(mutex);
    std::lock_guard lock(*mutex);

    const int found = ProbeRegister(*i2c, kDeviceId, kConfigurationRegister);
    if (found != kOk)
        return found;
    step_.store(0.25f);
    const int r = i2c->WriteReg(kDeviceId, kConfigurationRegister, &kTenBitShutDown, 1);
    // Present even when the configuration failed: the part answered.
    present_.store(true);
    return r;
}

int CCamTemperature::GetTemperatureValue(float* celsius) {
    logLine("CCamTemperature::GetTemperatureValue: Start");
    if (!present_.load())
        return kNotPresent;
    std::recursive_mutex* mutex = mutex_.load();
    II2C* i2c = i2c_.load();
    if (mutex == nullptr || i2c == nullptr)
        return kNotPresent;
    std::lock_guard lock(*mutex);
    const std::uint8_t start = kTenBitShutDown | kOneShot;
    i2c->WriteReg(kDeviceId, kConfigurationRegister, &start,
                  1);  // a missed start reads the old value
    Sleep(kConversionWaitMs);
    std::uint8_t bytes[2] = {};
    const int r = i2c->ReadReg(kDeviceId, kTemperatureRegister, bytes, sizeof bytes);
    float value = 0.0f;
    if (r == kOk) {
        // Byte 0 is the signed whole degrees, so below zero the fraction counts upwards from it.
        value = static_cast<float>(static_cast<std::int8_t>(bytes[0])) +
                static_cast<float>(bytes[1] >> 6) * step_.load();
        if (celsius != nullptr)
            *celsius = value;
    }
    logLine("CCamTemperature::GetTemperatureValue: END %x, value = %d", r, static_cast<int>(value));
    return r;
}

}  // namespace ci
