// A TMP75-compatible temperature sensor on the simulated reader's I2C bus.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "camreader/SimI2CDevice.h"

namespace sim::camreader {

// Registers: 0 temperature (two bytes, two's complement, left-justified), 1 configuration (one
// byte: bit 0 shut-down, bits 6-5 resolution 9 to 12 bits, bit 7 one-shot), 2 and 3 the alarm
// limits. Running, the temperature register follows the set temperature at the configured
// resolution. Shut down, it keeps its last result; writing the configuration with the one-shot
// bit starts one conversion whose result the register holds from kConversionMs of platform
// time later. The one-shot bit reads back 0. The absent variant acknowledges nothing.
// Thread-safe: one mutex guards every member.
class SimTemperatureSensor final : public SimI2CDevice {
public:
    static constexpr std::uint16_t kDeviceId = 0x0049;
    static constexpr std::uint16_t kTemperatureRegister = 0;
    static constexpr std::uint16_t kConfigurationRegister = 1;
    static constexpr std::uint16_t kLowLimitRegister = 2;
    static constexpr std::uint16_t kHighLimitRegister = 3;
    static constexpr std::uint8_t kShutDown = 0x01;
    static constexpr std::uint8_t kOneShot = 0x80;
    static constexpr std::uint64_t kConversionMs = 55;

    enum class Presence : std::uint8_t { Present, Absent };

    explicit SimTemperatureSensor(Presence presence = Presence::Present);

    // The temperature the next conversion measures, in 1/16 degree steps (rounded).
    void setCelsius(double celsius);
    // The same as the register's left-justified 16-bit form (low four bits ignored).
    void setRaw(std::uint16_t raw);
    void setPresent(bool present);

    std::uint8_t configuration() const;
    int conversionsStarted() const;

    SimI2CAck writeReg(std::uint16_t reg, const std::vector<std::uint8_t>& data) override;
    SimI2CAck readReg(std::uint16_t reg, std::size_t length,
                      std::vector<std::uint8_t>& out) override;

private:
    std::uint16_t convertedLocked() const;
    void settleLocked();

    mutable std::mutex mutex_;  // guards every member below
    bool present_;
    std::uint16_t temperature_ = 0x1900;  // 25 degrees, the set value
    std::uint16_t result_ = 0;            // the temperature register
    std::uint8_t configuration_ = 0;
    std::uint16_t lowLimit_ = 0x4B00;   // 75 degrees
    std::uint16_t highLimit_ = 0x5000;  // 80 degrees
    std::optional<std::uint64_t> conversionDoneMs_;
    int conversions_ = 0;
};

}  // namespace sim::camreader
