/*
 * Simulates an I2C temperature sensor with configuration, limit and temperature registers. No
 * timer runs: each register access on a present sensor first brings the last result up to date
 * with the clock, the configuration and the temperature set from outside. A configuration write
 * may start a one-shot conversion, whose result a later access picks up once its time has passed.
 * One mutex guards the state shared by the setters and the bus calls.
 */
#include "camreader/SimTemperatureSensor.h"

#include <platform/win32.h>

#include <cmath>

namespace sim::camreader {

SimTemperatureSensor::SimTemperatureSensor(Presence presence)
    : present_(presence == Presence::Present) {}

// Rounds to sixteenths of a degree and moves them into the top 12 bits: 25.5 becomes 408, then
// 0x1980, and -0.5 becomes 0xFF80.
void SimTemperatureSensor::setCelsius(double celsius) {
    setRaw(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(celsius * 16.0)) * 16));
}

void SimTemperatureSensor::setRaw(std::uint16_t raw) {
    std::lock_guard lock(mutex_);
    temperature_ = static_cast<std::uint16_t>(raw & 0xFFF0);
}

void SimTemperatureSensor::setPresent(bool present) {
    std::lock_guard lock(mutex_);
    present_ = present;
}

std::uint8_t SimTemperatureSensor::configuration() const {
    std::lock_guard lock(mutex_);
    return configuration_;
}

int SimTemperatureSensor::conversionsStarted() const {
    std::lock_guard lock(mutex_);
    return conversions_;
}

// The set temperature cut to the configured resolution: 9 bits keep the top 9 of 16.
std::uint16_t SimTemperatureSensor::convertedLocked() const {
    // Configuration bits 5 and 6 select 9 to 12 bits. At 9 bits the mask is 0xFF80, so 0x1990
    // (25.5625 degrees) reads as 0x1980 (25.5).
    const int bits = 9 + ((configuration_ >> 5) & 0x03);
    const auto keep = static_cast<std::uint16_t>(0xFFFF << (16 - bits));
    return static_cast<std::uint16_t>(temperature_ & keep);
}

// A finished one-shot takes the temperature set at the first access after its deadline, not the
// one at its start.
void SimTemperatureSensor::settleLocked() {
    if (conversionDoneMs_ && platform::clock::nowMs() >= *conversionDoneMs_) {
        result_ = convertedLocked();
        conversionDoneMs_.reset();
    }
    // While running, the result follows the set temperature; in shut-down, or with a one-shot
    // pending, the previous result stays.
    if ((configuration_ & kShutDown) == 0 && !conversionDoneMs_)
        result_ = convertedLocked();
}

SimI2CAck SimTemperatureSensor::writeReg(std::uint16_t reg, const std::vector<std::uint8_t>& data) {
    std::lock_guard lock(mutex_);
    if (!present_ || data.empty())
        return present_ ? SimI2CAck::Ack : SimI2CAck::Nack;
    // Has to come before the configuration changes, so that entering shut-down freezes a current
    // result taken at the old resolution.
    settleLocked();
    switch (reg) {
        case kConfigurationRegister:
            // The one-shot bit is not stored, so it reads back as 0.
            configuration_ = static_cast<std::uint8_t>(data[0] & ~kOneShot);
            // A one-shot only converts in shut-down; running, conversions go on anyway.
            if ((data[0] & kOneShot) != 0 && (data[0] & kShutDown) != 0) {
                // Another one-shot before this deadline starts the wait afresh and is counted as
                // well.
                conversionDoneMs_ = platform::clock::nowMs() + kConversionMs;
                ++conversions_;
            }
            return SimI2CAck::Ack;
        case kLowLimitRegister:
            lowLimit_ = simLoadBe16(data);
            return SimI2CAck::Ack;
        case kHighLimitRegister:
            highLimit_ = simLoadBe16(data);
            return SimI2CAck::Ack;
        case kTemperatureRegister:  // read-only: acknowledged, ignored
            return SimI2CAck::Ack;
        default:
            return SimI2CAck::Nack;
    }
}

SimI2CAck SimTemperatureSensor::readReg(std::uint16_t reg, std::size_t length,
                                        std::vector<std::uint8_t>& out) {
    std::lock_guard lock(mutex_);
    if (!present_)
        return SimI2CAck::Nack;
    settleLocked();
    std::vector<std::uint8_t> value;
    switch (reg) {
        case kTemperatureRegister:
            value = simBe16(result_);
            break;
        case kConfigurationRegister:
            value = {configuration_};
            break;
        case kLowLimitRegister:
            value = simBe16(lowLimit_);
            break;
        case kHighLimitRegister:
            value = simBe16(highLimit_);
            break;
        default:
            return SimI2CAck::Nack;
    }
    // Reading on past the register repeats it, as the pointer stays put.
    out.clear();
    // A two-byte register read for three bytes gives its first, second and first byte again.
    for (std::size_t i = 0; i < length; ++i)
        out.push_back(value[i % value.size()]);
    return SimI2CAck::Ack;
}

}  // namespace sim::camreader
