// The contract of a reader's temperature sensor.
#pragma once

#include <cstdint>

class IReaderDevice;

class ITemperatureSensor {
public:
    virtual int Initialize(IReaderDevice* reader) = 0;
    virtual bool IsPresent() = 0;
    virtual int Reserved(std::uint32_t value) = 0;  // always 0, no effect
    virtual int GetTemperatureValue(float* celsius) = 0;

protected:
    ITemperatureSensor() = default;
    ITemperatureSensor(const ITemperatureSensor&) = default;
    ITemperatureSensor& operator=(const ITemperatureSensor&) = default;
    // The destructor is protected and not virtual, so an implementation cannot be deleted through
    // this interface: its owner destroys it by its concrete type.
    ~ITemperatureSensor() = default;
};
